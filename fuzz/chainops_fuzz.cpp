// Fuzz target: the chain operations (take a chain's first block, add a
// block at a chain's head or end, finish a cut add, move the record-manager
// chain's first block to its end, take it off when first) over an object
// block and chain blocks taken from the input, as a damaged area holds
// them. An area of 64 blocks (Type I and Type II), block 2 its object
// block, every block resident (the edits are never written).
//
// Input: byte 0: bit 0 the area kind, bits 1-3 the operation, bits 4-5 the
// chain; byte 1: the block the operation is given (selector mod 64, plus
// 1); then the object block's first, last and count of each of the three
// chains and its high-water block (dbkey selectors, below); then per block
// 1 to 64 but the object block: a type byte, a chain byte (mod 5: the three
// chains, none, or the byte as it is), a next-pointer selector and, in a
// Type II area, a header-size byte (0xF0 and above: a size that leaves the
// block no room, else the size the area made). A selector below 0xF0 names
// block (selector mod 80), 0 none and 65 to 79 past the area's end; 0xF0
// and above take the 8 raw bytes that follow.
//
// Checks: every call ends (the run's timeout) and gives back every block
// lock but the one it hands over; nothing is read or written outside the
// pool's blocks; the object block is never handed out, nor a block outside
// the area; a block handed out is off every chain, of the type asked for,
// and no longer the chain's head; the finish says it changed something
// exactly when the object block changed; an operation never links a block
// to itself. The ends of the process the operations make by design (a
// block on a chain given to an add, 419; a first block of a chain that no
// refill feeds that is damaged, no block of the area or linked to itself,
// or whose next pointer cannot become the head, 17902, 17886, 17887,
// 17924) are filtered out first, and so are the
// refills of the free chain (they grow the area, which a run over one
// resident pool cannot undo).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/storage/bmtest.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkspace.h"
#include "fuzzsupport.h"

namespace {

using dakfuzz::check;
using namespace dak;

constexpr int64_t kBlocks = 64;
constexpr int64_t kObjBlock = 2;

using dakfuzz::Input;

// A selector names block 1 to 64 of the area, 0 for none, 65 to 79 past
// the area's end.
constexpr int64_t kSelectorSpan = 80;
int64_t dbkey(Input& in) { return in.dbkey(kSelectorSpan, bmtest::dbk); }

bmtest::Pool* running = nullptr;

// An end of the process the filters did not foresee: the run aborts, so
// that libFuzzer keeps the input, naming the messages that led to it.
void abortingExit(int, int status) {
  std::fprintf(stderr, "fuzz: the process would end here (status %d); messages:", status);
  if (running)
    for (const auto& m : running->env.messages) std::fprintf(stderr, " %d", m.number);
  std::fprintf(stderr, "\n");
  std::abort();
}

bmtest::Pool& pool(bool type2) {
  static bmtest::Pool* pools[2] = {};
  bmtest::Pool*& p = pools[type2];
  if (!p) {
    bmtest::Options o;
    o.version = type2 ? 2 : 1;
    o.blocks = kBlocks;
    o.bufNum = 80;
    p = new bmtest::Pool(o);
    p->area->clusterSize = type2 ? 8 : 1;
    dsmContextSetVoidFunction(p->env.ctx, DSM_TAGCONTEXT_EXIT_CALLBACK,
                              reinterpret_cast<dsmVoidFunction>(&abortingExit));
  }
  running = p;
  return *p;
}

template <class F>
void edit(bmtest::Pool& p, int64_t n, F f) {
  const QP q = p.lock(0, n, BM_EXCL);
  f(p.buf(q)->bt_pblk);
  p.release(0, q);
}

std::vector<uint8_t> image(bmtest::Pool& p, int64_t n) {
  const QP q = p.lock(0, n, BM_SHARE);
  const uint8_t* b = p.buf(q)->bt_pblk;
  std::vector<uint8_t> v(b, b + p.area->blockSize);
  p.release(0, q);
  return v;
}

enum Op : uint8_t { takeFirst, addHead, addEnd, finish, moveToEnd, removeIfFirst, kOps };

// The block's state as the operations read it.
struct Blk {
  uint8_t type = 0, chain = NOCHN;
  int64_t next = 0;
  bool roomless = false;  // a header size that leaves no room in the block
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Input in{data, size};
  const uint8_t head = in.byte();
  const bool type2 = head & 1;
  const Op op = static_cast<Op>(((head >> 1) & 7) % kOps);
  const uint8_t chain = static_cast<uint8_t>((head >> 4) & 3) % 3;  // free, record manager, lock
  const int64_t given = 1 + in.byte() % kBlocks;
  bmtest::Pool& p = pool(type2);
  bkAreaDesc* a = p.area;
  const uint16_t hs = type2 ? 64 : 16;

  OBJBLK o{};
  for (int c = 0; c < 3; ++c) {
    o.chainFirst[c] = dbkey(in);
    o.chainLast[c] = dbkey(in);
    o.numBlocksOnChain[c] = dbkey(in) >> bmtest::kRecbits;
  }
  o.hiWaterBlock = dbkey(in) >> bmtest::kRecbits;
  a->hiWaterBlock = o.hiWaterBlock;
  std::vector<Blk> blocks(kBlocks + 1);
  for (int64_t n = 1; n <= kBlocks; ++n) {
    Blk& b = blocks[size_t(n)];
    if (n == kObjBlock) {
      b.type = OBJECTBLK;
      continue;
    }
    b.type = in.byte();
    const uint8_t c = in.byte();
    b.chain = c % 5 < 3 ? c % 5 : c % 5 == 3 ? uint8_t{NOCHN} : c;
    b.next = dbkey(in);
    if (type2) b.roomless = in.byte() >= 0xF0;
  }
  for (int64_t n = 1; n <= kBlocks; ++n) {
    const Blk& b = blocks[size_t(n)];
    edit(p, n, [&](uint8_t* blk) {
      std::memset(blk + 4, 0, a->blockSize - 4u);
      bkSetBlockDbkey(blk, bmtest::dbk(n), type2);
      blk[offsetof(bkBlockHeader, bk_type)] = b.type;
      blk[offsetof(bkBlockHeader, bk_frchn)] = b.chain;
      if (type2) {
        const uint16_t size = b.roomless ? uint16_t(a->blockSize) : hs;
        std::memcpy(blk + offsetof(bkBlockHeader, bkHeaderSize), &size, 2);
      }
      bkSetNextf(blk, n == kObjBlock ? 0 : b.next, type2);
      if (n == kObjBlock) std::memcpy(blk + hs, &o, sizeof o);
    });
  }
  if (!type2) {
    a->freeChainFirst = o.chainFirst[FREECHN];
    a->rmChainFirst = o.chainFirst[RMCHN];
    a->lockChainFirst = o.chainFirst[LOCKCHN];
    a->freeChainCount = o.numBlocksOnChain[FREECHN];
    a->rmChainCount = o.numBlocksOnChain[RMCHN];
    a->lockChainCount = o.numBlocksOnChain[LOCKCHN];
  }

  const auto inArea = [&](int64_t d) {
    return d >= bmtest::dbk(1) && d < a->endDbkey && (d & ((1 << bmtest::kRecbits) - 1)) == 0;
  };
  const auto blockOf = [&](int64_t d) -> const Blk& { return blocks[size_t(d >> bmtest::kRecbits)]; };
  const int64_t first = o.chainFirst[chain];
  const DBKEY objDbkey = bmtest::dbk(kObjBlock);

  // The filters: the ends by design, and the refills.
  const uint8_t wanted = chain == LOCKCHN ? uint8_t{IDXBLK} : uint8_t{RMBLK};
  // A first block whose next pointer cannot become the head (no block of
  // the area, the object block, itself, or 0 while the object block names
  // another last block, or a block while it names this one) stays: the free
  // chain is refilled, the lock chain's take ends by design (17924).
  const auto badNext = [&](int64_t f) {
    const int64_t nx = blockOf(f).next;
    const bool last = o.chainLast[chain] == f;
    return nx == 0 ? !last : nx == f || !inArea(nx) || nx == objDbkey || last;
  };
  if (op == takeFirst) {
    if (chain == RMCHN) return 0;  // no caller takes from the record-manager chain
    if (chain == FREECHN) {
      if (!inArea(first) || blockOf(first).roomless || blockOf(first).chain != FREECHN ||
          (first >> bmtest::kRecbits) > o.hiWaterBlock || blockOf(first).next == first || badNext(first))
        return 0;
    }
    if (chain == LOCKCHN && first != 0 && inArea(first) && blockOf(first).roomless) return 0;
    // A lock-chain head that is no block of the area, the object block, or
    // one that links to itself ends the take by design (17886, 17887).
    if (chain == LOCKCHN && first != 0 && (!inArea(first) || first == objDbkey || blockOf(first).next == first))
      return 0;
    if (chain == LOCKCHN && first != 0 && badNext(first)) return 0;
    // An index's high-water block at the head is moved or a cluster added.
    if (wanted == IDXBLK && type2 && first == int64_t(uint64_t(o.hiWaterBlock) << bmtest::kRecbits)) return 0;
  }
  if ((op == addHead || op == addEnd) && blocks[size_t(given)].chain != NOCHN) return 0;
  // Every caller hands over a chain block, never the object block itself.
  if (op != takeFirst && given == kObjBlock) return 0;

  dsmContext* ctx = p.as(0);
  p.env.messages.clear();
  const std::vector<uint8_t> objBefore = image(p, kObjBlock);
  QP gq = op == takeFirst ? 0 : p.lock(0, given, BM_EXCL);
  switch (op) {
    case takeFirst: {
      const QP q = bkAcRemove1stEntry(ctx, a->areaNumber, objDbkey, wanted, chain, BK_RMCOUNT_NONE, nullptr);
      check(ctx->pusrctl->uc_bufStackDepth == (q ? 1 : 0));
      if (q) {
        const DBKEY got = p.buf(q)->bt_dbkey;
        const uint8_t* b = p.buf(q)->bt_pblk;
        p.release(0, q);
        check(got != objDbkey && inArea(got));
        check(got == first);
        check(b[offsetof(bkBlockHeader, bk_frchn)] == NOCHN && b[offsetof(bkBlockHeader, bk_type)] == wanted);
        const std::vector<uint8_t> ob = image(p, kObjBlock);
        OBJBLK after;
        std::memcpy(&after, ob.data() + hs, sizeof after);
        check(after.chainFirst[chain] != got);
        // The new head is the end of the chain or another block of the area.
        const int64_t head = after.chainFirst[chain];
        check(head == 0 || (inArea(head) && head != objDbkey));
      }
      break;
    }
    case addHead:
      bkAcAddEntry(ctx, gq, objDbkey, chain, 0);
      break;
    case addEnd:
      bkAcAddToEnd(ctx, gq, objDbkey, chain);
      break;
    case finish: {
      const bool changed = bkAcAddFinish(ctx, gq, objDbkey, chain);
      check(changed == (image(p, kObjBlock) != objBefore));
      break;
    }
    case moveToEnd:
      bkAcMoveToEnd(ctx, gq, objDbkey);
      break;
    case removeIfFirst:
      bkAcRemoveIfFirst(ctx, gq, objDbkey);
      break;
    case kOps:
      break;
  }
  if (gq) {
    check(ctx->pusrctl->uc_bufStackDepth == 1);
    p.release(0, gq);
  }
  check(ctx->pusrctl->uc_bufStackDepth == 0);
  // No block the operation changed names itself as its next, and the
  // object block never becomes a chain's block.
  for (int64_t n = 1; n <= kBlocks; ++n) {
    const std::vector<uint8_t> b = image(p, n);
    const bool changed = n == kObjBlock ? b != objBefore
                                        : bkGetNextf(b.data(), type2) != blocks[size_t(n)].next ||
                                              b[offsetof(bkBlockHeader, bk_frchn)] != blocks[size_t(n)].chain;
    if (!changed || n == kObjBlock) continue;
    check(bkGetNextf(b.data(), type2) != bmtest::dbk(n));
  }
  const std::vector<uint8_t> ob = image(p, kObjBlock);
  check(ob[offsetof(bkBlockHeader, bk_frchn)] == NOCHN);
  OBJBLK after;
  std::memcpy(&after, ob.data() + hs, sizeof after);
  // A head taken off gives its next block the chain: the object block
  // becomes the head only where a damaged link on disk names it (the next
  // take refuses it).
  bool linkNamesObject = false;
  for (const Blk& b : blocks) linkNamesObject = linkNamesObject || b.next == objDbkey;
  for (int c = 0; c < 3; ++c) {
    if (after.chainFirst[c] != o.chainFirst[c]) check(after.chainFirst[c] != objDbkey || linkNamesObject);
    if (after.chainLast[c] != o.chainLast[c]) check(after.chainLast[c] != objDbkey);
  }
  return 0;
}
