// Fuzz target: the record-manager chain check and dump over an object
// block and chain blocks taken from the input, as a damaged area holds
// them. An area of 64 blocks (Type I and Type II), block 2 its object block.
// Input: byte 0, bit 0 the area kind; then the object block's chainFirst,
// chainLast and numBlocksOnChain of the record-manager chain, each a
// selector byte (below); then one selector per block 1 to 64, its next
// pointer. A selector below 0xF0 names block (selector mod 80), 0 none and
// 65 to 79 past the area's end; 0xF0 and above take the 8 raw bytes that
// follow (any dbkey: negative, unaligned, huge). Then one byte: in a Type
// II area, 0xF0 and above give the object block a header size that leaves
// its body no room in the block.
//
// Checks: both calls end (the run's timeout), every block lock is given
// back, nothing is read outside the pool's blocks (an object block whose
// body has no room in it is inconsistent and the dump lists nothing of
// it); the check says
// consistent exactly when the chain from chainFirst reaches chainLast
// through numBlocksOnChain distinct blocks of the area and chainLast's next
// pointer is 0 (or the chain is empty: both ends and the count 0); the dump
// lists the chain as the links give it, marks each listing of chainLast,
// ends at a next pointer of 0 or outside the area or else says it quit,
// and lists at most the area's size plus 20 blocks, whatever the count.
// The dbkeys planted past the area's end, huge or negative, never reach the
// pool: both walks stop before them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/bmtest.h"
#include "engine/log/rldisp.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkspace.h"
#include "fuzzsupport.h"

namespace {

using dakfuzz::check;

constexpr int64_t kBlocks = 64;
constexpr int64_t kObjBlock = 2;

using dakfuzz::Input;

// A selector names block 1 to 64 of the area, 0 for none, 65 to 79 past
// the area's end.
constexpr int64_t kSelectorSpan = 80;
int64_t dbkey(Input& in) { return in.dbkey(kSelectorSpan, bmtest::dbk); }

bmtest::Pool& pool(bool type2) {
  // One pool per area kind for the whole run: the blocks stay resident
  // (more buffers than blocks), so the edits are never written.
  static bmtest::Pool* pools[2] = {};
  bmtest::Pool*& p = pools[type2];
  if (!p) {
    bmtest::Options o;
    o.version = type2 ? 2 : 1;
    o.blocks = kBlocks;
    o.bufNum = 80;
    p = new bmtest::Pool(o);
  }
  return *p;
}

template <class F>
void edit(bmtest::Pool& p, int64_t n, F f) {
  const dak::QP q = p.lock(0, n, dak::BM_EXCL);
  f(p.buf(q)->bt_pblk);
  p.release(0, q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Input in{data, size};
  const bool type2 = in.byte() & 1;
  bmtest::Pool& p = pool(type2);
  const int64_t first = dbkey(in), last = dbkey(in);
  const int64_t recorded = dbkey(in);
  // Each block's next pointer as the walk reads it back.
  std::vector<int64_t> next(kBlocks + 1, 0);
  for (int64_t n = 1; n <= kBlocks; ++n) {
    const int64_t v = dbkey(in);
    edit(p, n, [&](uint8_t* b) {
      dak::bkSetNextf(b, v, type2);
      next[size_t(n)] = dak::bkGetNextf(b, type2);
    });
  }
  // A Type II object block's header size as the area made it, put back
  // before each input's edit; then, for a selector of 0xF0 or above, one
  // that leaves no room for the body in the block (damage the walks must
  // not follow past the block's end).
  static uint16_t madeSize[2] = {};
  const uint8_t sizeSelector = in.byte();
  const bool noBody = type2 && sizeSelector >= 0xF0;
  edit(p, kObjBlock, [&](uint8_t* b) {
    uint16_t* hs = reinterpret_cast<uint16_t*>(b + offsetof(dak::bkBlockHeader, bkHeaderSize));
    if (madeSize[type2] == 0) madeSize[type2] = *hs;
    *hs = madeSize[type2];
    dak::OBJBLK* o = dak::bkObjBlk(p.area, b);
    std::memset(o, 0, sizeof *o);
    o->chainFirst[dak::RMCHN] = first;
    o->chainLast[dak::RMCHN] = last;
    o->numBlocksOnChain[dak::RMCHN] = recorded;
    if (noBody) *hs = static_cast<uint16_t>(p.area->blockSize - (sizeSelector - 0xF0));
  });
  const int64_t end = p.area->endDbkey;
  const auto inArea = [&](int64_t d) { return d >= bmtest::dbk(1) && d < end; };
  const auto nextOf = [&](int64_t d) { return next[size_t(d >> bmtest::kRecbits)]; };
  dak::dsmContext* ctx = p.as(0);

  // The check, against a walk that stops on the first repeated dbkey; an
  // object block without room for its body holds no chain to check.
  bool consistent;
  if (noBody) {
    consistent = false;
  } else if (first == 0) {
    consistent = last == 0 && recorded == 0;
  } else {
    std::set<int64_t> seen;
    int64_t d = first, count = 0;
    bool reached = false;
    while (d != 0 && inArea(d) && seen.insert(d).second) {
      ++count;
      if (d == last) {
        reached = true;
        break;
      }
      d = nextOf(d);
    }
    consistent = reached && count == recorded && nextOf(last) == 0;
  }
  p.env.messages.clear();
  const int rc = dak::rlCheckRmChainCount(ctx, p.opt.areaNumber, bmtest::dbk(kObjBlock));
  check(rc == (consistent ? 1 : 0));
  check(p.env.messages.size() == 1);
  check(p.env.messages[0].format ==
        (consistent ? "%LChain is consistent" : "%L****ERROR: Chain inconsistency -- dumping RM chain"));
  check(ctx->pusrctl->uc_bufStackDepth == 0);

  // The dump.
  p.env.messages.clear();
  dak::rlDumpRMChain(ctx, p.opt.areaNumber, bmtest::dbk(kObjBlock));
  check(ctx->pusrctl->uc_bufStackDepth == 0);
  if (noBody) {
    check(p.env.messages.size() == 1);
    check(p.env.messages[0].format == "%L    **** end of RM chain dump - numBlocks = %j ***********");
    return 0;
  }
  std::vector<int64_t> listed;
  size_t marks = 0, expectMarks = 0;
  bool quit = false;
  for (const auto& m : p.env.messages) {
    if (m.format == "%L    dbkey: %j        next: %j") {
      listed.push_back(std::stoll(m.args[0]));
      check(std::stoll(m.args[1]) == nextOf(listed.back()));
      if (listed.back() == last) ++expectMarks;
    }
    if (m.format.find("thought to be last") != std::string::npos) {
      ++marks;
      check(!listed.empty() && listed.back() == last && std::stoll(m.args[0]) == int64_t(listed.size()));
    }
    if (m.format.find("quit dumping") != std::string::npos) quit = true;
  }
  check(marks == expectMarks);
  check(!p.env.messages.empty());
  const auto& tail = p.env.messages.back();
  check(tail.format == "%L    **** end of RM chain dump - numBlocks = %j ***********");
  check(tail.args.size() == 1 && std::stoll(tail.args[0]) == int64_t(listed.size()));
  // The listing follows the links from chainFirst.
  int64_t d = first;
  for (int64_t b : listed) {
    check(b == d && inArea(d));
    d = nextOf(d);
  }
  // It ends where the chain does, or says it gave up: ten blocks past the
  // recorded last block or past the count (so at least ten, unless a
  // damaged count is negative).
  if (!quit) check(d == 0 || !inArea(d));
  if (quit) check(!listed.empty() && (listed.size() >= 10 || recorded < 0));
  check(int64_t(listed.size()) <= kBlocks + 20);
  return 0;
}
