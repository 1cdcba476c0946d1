// Row notes and the row operations that write them, against the directory
// flags and the bounds of the rows they touch.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/api/dsmtrans.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/record/notefield.h"
#include "engine/storage/bmflush.h"
#include "rmfixture.h"
#include "support/forked.h"
#include "support/testdb.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace rmnote_test {
namespace {

using rmtest::kType1;
using rmtest::kType2;
using rmtest::Rm;
using rmtest::rowBytes;

// The directory flags (CONT, SPLITREC, HOLD) of each fragment of the chain
// from `rowid` as the row manager locates them, and their rowids.
std::vector<uint16_t> chainFlags(dsmContext* ctx, const omdesc& o, DBKEY rowid, std::vector<DBKEY>* ids = nullptr) {
  omdesc obj = o;
  rmObjectDefaults(ctx, &obj);
  std::vector<uint16_t> flags;
  for (int guard = 0; rowid != 0 && guard < 64; ++guard) {
    rmctl rc;
    rc.obj = obj;
    if (rmLocate(ctx, rowid, &rc, BM_SHARE) != 0) break;
    flags.push_back(rc.flags);
    if (ids) ids->push_back(rowid);
    rowid = (rc.flags & RM_SPLITREC) ? rc.nextRowid : 0;
    bmReleaseBuffer(ctx, rc.buf);
  }
  return flags;
}

// What a chain of `n` fragments carries: the first no CONT, every other
// one CONT, all but the last SPLITREC.
std::vector<uint16_t> soundChain(size_t n) {
  std::vector<uint16_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(uint16_t((i > 0 ? RM_CONT : 0) | (i + 1 < n ? RM_SPLITREC : 0)));
  return v;
}

std::vector<uint8_t> fetchRow(dsmContext* ctx, const omdesc& o, DBKEY rowid, int32_t* code = nullptr) {
  std::vector<uint8_t> buf(RM_MAX_ROW);
  const int32_t n = rmRecordFetch(ctx, o, rowid, buf.data(), int32_t(buf.size()), 0);
  if (code) *code = n;
  buf.resize(n > 0 ? size_t(n) : 0);
  return buf;
}

// A split row updated to other lengths through the record API, still
// split or no longer, each read back whole with every fragment's flags as
// the chain needs; the transaction rolled back gives the first row back
// with its flags.
TEST(RowNoteFlags, ASplitRowUpdatedToOtherLengthsKeepsItsFragmentFlags) {
  for (int32_t area : {kType1, kType2}) {
    for (const std::vector<size_t>& lengths :
         {std::vector<size_t>{20000, 9000, 20010, 40}, std::vector<size_t>{9000, 9001, 8999, 25000}}) {
      SCOPED_TRACE("area " + std::to_string(area) + " from " + std::to_string(lengths[0]));
      Rm r;
      const omdesc o = r.obj(area);
      const std::vector<uint8_t> side = rowBytes(300, 9);
      r.sp.begin();
      rmRecordCreateIt(r.ctx(), o, side.data(), 300, 0);
      const std::vector<uint8_t> first = rowBytes(lengths[0], 1);
      const DBKEY id = rmRecordCreateIt(r.ctx(), o, first.data(), int32_t(first.size()), 0);
      rmRecordCreateIt(r.ctx(), o, side.data(), 300, 0);
      r.sp.commit();
      const std::vector<uint16_t> before = chainFlags(r.ctx(), o, id);
      ASSERT_GT(before.size(), 1u);
      EXPECT_EQ(before, soundChain(before.size()));
      r.sp.begin();
      for (size_t i = 1; i < lengths.size(); ++i) {
        SCOPED_TRACE("to " + std::to_string(lengths[i]));
        const std::vector<uint8_t> row = rowBytes(lengths[i], uint32_t(10 + i));
        ASSERT_EQ(rmRecordUpdateIt(r.ctx(), o, id, row.data(), int32_t(row.size()), 0), 0);
        EXPECT_EQ(r.fetch(o, id), row);
        const std::vector<uint16_t> now = chainFlags(r.ctx(), o, id);
        EXPECT_EQ(now, soundChain(now.size()));
      }
      tmrej(r.ctx(), 0, nullptr);
      r.sp.commit();
      EXPECT_EQ(r.fetch(o, id), first);
      const std::vector<uint16_t> back = chainFlags(r.ctx(), o, id);
      EXPECT_EQ(back, soundChain(back.size()));
      r.expectBlocksValid(area);
    }
  }
}

// The same on a database on disk that a crash ends: the updates committed
// and redone by the next open, or left live (their blocks written) and
// backed out by it. Every row reads back whole as the transaction's end
// left it, each fragment with the flags its chain needs.
TEST(RowNoteFlags, SplitRowsUpdatedBeforeACrashAreRedoneOrBackedOutWithTheirFlags) {
  constexpr int32_t kArea = 8;  // Type II
  const std::vector<std::pair<size_t, size_t>> changes = {
      {20000, 9000}, {9000, 20010}, {15000, 40}, {300, 15000}, {9000, 8990}};
  for (const bool committed : {true, false}) {
    SCOPED_TRACE(committed ? "redone" : "backed out");
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeTestDb(base, 8192, daktest::typeTwoAreas()), 0);
    omdesc o{};
    o.area = kArea;
    std::vector<DBKEY> ids;
    std::vector<std::vector<uint8_t>> before, after;
    {
      daktest::TestDbConnection c(base, 0x3);
      ASSERT_EQ(c.status(), 0);
      ASSERT_EQ(dsmTransaction(c.ctx(), nullptr, DSMTXN_START, nullptr, nullptr), 0);
      for (size_t i = 0; i < changes.size(); ++i) {
        before.push_back(rowBytes(changes[i].first, uint32_t(i)));
        after.push_back(rowBytes(changes[i].second, uint32_t(100 + i)));
        ids.push_back(rmRecordCreateIt(c.ctx(), o, before[i].data(), int32_t(before[i].size()), 0));
        ASSERT_GT(ids.back(), 0);
      }
      ASSERT_EQ(dsmTransaction(c.ctx(), nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);
      EXPECT_EQ(c.disconnect(), 0);
    }
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      daktest::TestDbConnection c(base, 0x3);
      CHILD_CHECK(c.status() == 0);
      CHILD_CHECK(dsmTransaction(c.ctx(), nullptr, DSMTXN_START, nullptr, nullptr) == 0);
      for (size_t i = 0; i < ids.size(); ++i) {
        CHILD_CHECK(rmRecordUpdateIt(c.ctx(), o, ids[i], after[i].data(), int32_t(after[i].size()), 0) == 0);
      }
      if (committed) {
        CHILD_CHECK(dsmTransaction(c.ctx(), nullptr, DSMTXN_COMMIT, nullptr, nullptr) == 0);
      } else {
        bmFlushx(c.ctx(), 1);
      }
      std::printf("CRASH\n");
      std::fflush(stdout);
      daktest::childExit(0);
    });
    ASSERT_EQ(end.status, 0) << end.out;
    ASSERT_NE(end.out.find("CRASH"), std::string::npos) << end.out;
    daktest::TestDbConnection c(base, 0x3);
    ASSERT_EQ(c.status(), 0);
    const std::vector<std::vector<uint8_t>>& want = committed ? after : before;
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      EXPECT_EQ(fetchRow(c.ctx(), o, ids[i]), want[i]);
      const std::vector<uint16_t> flags = chainFlags(c.ctx(), o, ids[i]);
      EXPECT_EQ(flags, soundChain(flags.size()));
      EXPECT_EQ(flags.size() > 1, want[i].size() > 8000);
    }
    EXPECT_EQ(c.disconnect(), 0);
  }
}

// Mend: the record API names rows by the rowid of their first fragment;
// a continuation fragment's rowid names no row (a fetch says so, -1). An
// update or delete naming one is refused the same way (message 10831) and
// leaves the row whose fragment it is as it was. An update had rewritten
// the fragment without its CONT bit (in place through a change note, or
// moved), and a delete had put a placeholder in its slot: both cut the
// chain, and the row could no longer be read, while the call returned 0.
TEST(RowNoteFlags, AnUpdateOrDeleteNamingAContinuationIsRefusedAndTheRowStaysWhole) {
  struct Case {
    const char* name;
    int op;        // 0 update, 1 delete
    size_t which;  // the fragment named, from the first (1: the second)
    size_t len;    // the update's new length
  } cases[] = {
      {"update of the last fragment, shorter (a change note)", 0, 2, 30},
      {"update of the last fragment, longer", 0, 2, 5000},
      {"update of the last fragment, moved", 0, 2, 9000},
      {"update of a middle fragment", 0, 1, 30},
      {"delete of the last fragment", 1, 2, 0},
      {"delete of a middle fragment", 1, 1, 0},
  };
  for (int32_t area : {kType1, kType2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in area " + std::to_string(area));
      Rm r;
      const omdesc o = r.obj(area);
      r.sp.begin();
      const std::vector<uint8_t> row = rowBytes(20000, 1);
      const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
      r.sp.commit();
      std::vector<DBKEY> ids;
      const std::vector<uint16_t> flags = chainFlags(r.ctx(), o, id, &ids);
      ASSERT_EQ(flags.size(), 3u);
      ASSERT_EQ(flags, soundChain(3));
      int32_t code = 0;
      r.fetch(o, ids[c.which], &code);
      EXPECT_EQ(code, RM_NOROW) << "a fetch takes no continuation for a row";
      r.sp.begin();
      const std::vector<uint8_t> other = rowBytes(c.len, 2);
      const int got = c.op == 0 ? rmRecordUpdateIt(r.ctx(), o, ids[c.which], other.data(), int32_t(other.size()), 0)
                                : rmRecordDeleteIt(r.ctx(), o, ids[c.which]);
      r.sp.commit();
      EXPECT_EQ(got, RM_NOROW);
      EXPECT_EQ(r.sp.env().count(10831), 1);
      EXPECT_EQ(r.fetch(o, id), row);
      EXPECT_EQ(chainFlags(r.ctx(), o, id), soundChain(3));
      r.expectBlocksValid(area);
    }
  }
}

// ---- handlers on a block image ---------------------------------------------------------

constexpr int32_t kBs = 8192, kAt = 64;

// An empty Type II row block (block 10 of area 8) whose body starts at kAt.
std::vector<uint8_t> emptyBlock(Rm& r) {
  std::vector<uint8_t> b(kBs);
  bkBlockHeader h{};
  h.bk_type = RMBLK;
  h.bk_frchn = NOCHN;
  h.bkHeaderSize = kAt;
  h.bkDbkey = 10 << 6;
  std::memcpy(b.data(), &h, sizeof h);
  rmFormat(r.ctx(), b.data() + kAt, kBs - kAt, kType2);
  return b;
}

std::vector<uint8_t> rowNote(uint8_t code, int slot, uint16_t flags = 0, int64_t next = 0) {
  std::vector<uint8_t> n(RL_RMCR_LEN);
  rlInitNote(n.data(), RL_RMCR_LEN, code, 3, 2);
  spacefixture::Space::address(n.data(), kType2, 10 << 6);
  notePut<uint16_t>(n.data() + RMN_FLAGS, flags);
  n[RMN_RECNUM] = uint8_t(slot);
  notePut<int64_t>(n.data() + RMN_NEXT, next);
  return n;
}

std::vector<uint8_t> changeNote(int slot, size_t oldLen, size_t newLen) {
  std::vector<uint8_t> n(RL_RMCHG_LEN);
  rlInitNote(n.data(), RL_RMCHG_LEN, RL_RMCHG, 3, 2);
  spacefixture::Space::address(n.data(), kType2, 10 << 6);
  n[RMC_RECNUM] = uint8_t(slot);
  notePut<uint16_t>(n.data() + RMC_RECSZ, uint16_t(oldLen));
  notePut<uint16_t>(n.data() + RMC_NEWSZ, uint16_t(newLen));
  return n;
}

// Runs `change` in a child over a copy of `b` in memory both share: true
// when it returned; `out` the child's output, `b` what the child left.
// The page after the block is unreadable, so that a handler reading past
// the block's end ends the child.
bool inChild(Rm& r, std::vector<uint8_t>& b, const std::function<void(uint8_t*)>& change, std::string* out) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t span = (b.size() + page - 1) / page * page;
  void* mem = ::mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(mem, MAP_FAILED);
  if (mem == MAP_FAILED) return false;
  EXPECT_EQ(::mprotect(static_cast<uint8_t*>(mem) + span, page, PROT_NONE), 0);
  uint8_t* shared = static_cast<uint8_t*>(mem) + (span - b.size());
  std::memcpy(shared, b.data(), b.size());
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    r.sp.env().echo = true;
    change(shared);
    std::printf("SURVIVED\n");
  });
  b.assign(shared, shared + b.size());
  ::munmap(mem, span + page);
  *out = end.out;
  return end.status == 0 && end.out.find("SURVIVED") != std::string::npos;
}

// Mend: a change of another length takes the row out and puts it back in
// its slot with the flags its directory entry had (a split row is refused
// before). For a row without flags, what a sound note does to its block is
// what it always did: the block equals the one a delete and an insert with
// flags 0 make (forward, then backward to the first image). A row with
// CONT or HOLD keeps it; the change had put the row back with flags 0.
TEST(RowNoteFlags, AChangeOfAnotherLengthKeepsTheRowsFlags) {
  Rm r;
  const uint16_t hold = rmDirBitsFor(kBs).hold;
  for (const uint16_t flags : {uint16_t{0}, RM_CONT, hold, uint16_t(hold | RM_CONT)}) {
    for (const auto& lens : {std::pair<size_t, size_t>{40, 41}, {40, 3}, {3, 40}, {200, 2}, {1, 1000}}) {
      SCOPED_TRACE("flags " + std::to_string(flags) + " from " + std::to_string(lens.first) + " to " +
                   std::to_string(lens.second));
      std::vector<uint8_t> b = emptyBlock(r);
      // Neighbours above and below, so that rows move.
      const std::vector<uint8_t> side = rowBytes(50, 7), oldRow = rowBytes(lens.first, 8),
                                 newRow = rowBytes(lens.second, 9);
      std::vector<uint8_t> n0 = rowNote(RL_RMCR, 0), n1 = rowNote(RL_RMCR, 1, flags), n2 = rowNote(RL_RMCR, 2);
      rmDoInsert(r.ctx(), n0.data(), b.data(), uint32_t(side.size()), side.data());
      rmDoInsert(r.ctx(), n1.data(), b.data(), uint32_t(oldRow.size()), oldRow.data());
      rmDoInsert(r.ctx(), n2.data(), b.data(), uint32_t(side.size()), side.data());
      // The oracle: the row deleted and inserted again with its flags.
      std::vector<uint8_t> want = b;
      std::vector<uint8_t> del = rowNote(RL_RMDEL, 1, flags), ins = rowNote(RL_RMCR, 1, flags);
      rmDoDelete(r.ctx(), del.data(), want.data(), uint32_t(oldRow.size()), oldRow.data());
      rmDoInsert(r.ctx(), ins.data(), want.data(), uint32_t(newRow.size()), newRow.data());
      std::vector<uint8_t> dif(RM_DIFF_HEAD + oldRow.size() + newRow.size());
      dif.resize(size_t(rmGenDif(oldRow.data(), int32_t(oldRow.size()), newRow.data(), int32_t(newRow.size()), dif.data())));
      std::vector<uint8_t> c = changeNote(1, oldRow.size(), newRow.size());
      rmDoChange(r.ctx(), c.data(), b.data(), uint32_t(dif.size()), dif.data());
      EXPECT_TRUE(b == want) << "forward";
      EXPECT_EQ(rmDirEntry(b.data() + kAt, 1) & ~0x1fff, flags);
      rmUndoChange(r.ctx(), c.data(), b.data(), uint32_t(dif.size()), dif.data());
      // Backward the row is taken out and put back at the lowest place
      // again, with its flags.
      std::vector<uint8_t> back = want;
      std::vector<uint8_t> del2 = rowNote(RL_RMDEL, 1, flags);
      rmDoDelete(r.ctx(), del2.data(), back.data(), uint32_t(newRow.size()), newRow.data());
      rmDoInsert(r.ctx(), ins.data(), back.data(), uint32_t(oldRow.size()), oldRow.data());
      EXPECT_TRUE(b == back) << "backward";
      EXPECT_EQ(rmDirEntry(b.data() + kAt, 1) & ~0x1fff, flags);
    }
  }
}

// A note read back from the log (redo or undo) that its block refuses:
// the process ends saying first that the block and its note disagree and
// recovery cannot pass it until the block is repaired (17953), then the
// note's own refusal (17292, or 822 for room). The refusal had only blamed
// the note. A new note's refusal, which its writer checks before logging,
// says only the latter.
TEST(RowNoteFlags, ARefusalOfANoteFromTheLogSaysTheBlockStopsRecovery) {
  Rm r;
  const std::vector<uint8_t> big = rowBytes(100, 4);
  struct Case {
    const char* name;
    uint8_t code;
    int32_t freeDelta;
    int message;
  } cases[] = {
      {"delete, free count too high", RL_RMDEL, 40, 17292},
      {"insert, free count too high", RL_RMCR, 40, 17292},
      {"insert, no room", RL_RMCR, 0, 822},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = emptyBlock(r);
    for (int s = 0; s < 3; ++s) {
      std::vector<uint8_t> n = rowNote(RL_RMCR, s);
      rmDoInsert(r.ctx(), n.data(), b.data(), uint32_t(big.size()), big.data());
    }
    uint8_t* body = b.data() + kAt;
    rmSetFree(body, uint16_t(c.message == 822 ? 50 : rmFreeBytes(body) + c.freeDelta));
    std::vector<uint8_t> n = rowNote(c.code, c.code == RL_RMDEL ? 1 : 3);
    std::string out;
    const bool returned = inChild(r, b, [&](uint8_t* block) {
      if (c.code == RL_RMDEL) {
        rmDoDelete(r.ctx(), n.data(), block, uint32_t(big.size()), big.data());
      } else {
        rmDoInsert(r.ctx(), n.data(), block, uint32_t(big.size()), big.data());
      }
    }, &out);
    EXPECT_FALSE(returned) << out;
    const size_t said = out.find("MSG 17953"), own = out.find("MSG " + std::to_string(c.message));
    EXPECT_NE(said, std::string::npos) << out;
    EXPECT_NE(own, std::string::npos) << out;
    EXPECT_LT(said, own) << out;
  }
}

// The row notes of creates, changes, a rewrite of a split row and deletes,
// each checked by its writer before it was logged, read back from the log
// and applied again to their blocks as they stood before (what redo
// does): over the sound blocks they give the blocks the operations left;
// over a block damaged where the note lands (its free count for an
// insert, the row's entry for the others) the handler refuses it as for
// any note from the log (17953 first), though its writer had found the
// block sound.
TEST(RowNoteFlags, NotesTheirWritersCheckedAreCheckedAgainWhenReadBack) {
  Rm r;
  const omdesc o = r.obj(kType2);
  const bkAreaDesc* a = r.sp.area(kType2);
  const int32_t bs = int32_t(a->blockSize);
  r.sp.begin();
  const std::vector<uint8_t> big = rowBytes(20000, 21), big2 = rowBytes(19000, 22), small = rowBytes(80, 23);
  const DBKEY bigId = rmRecordCreateIt(r.ctx(), o, big.data(), int32_t(big.size()), 0);
  ASSERT_GT(bigId, 0);
  // Room in blocks that stand already for a split row made below.
  const std::vector<uint8_t> spare = rowBytes(30000, 24), split = rowBytes(15000, 25);
  const DBKEY spareId = rmRecordCreateIt(r.ctx(), o, spare.data(), int32_t(spare.size()), 0);
  ASSERT_GT(spareId, 0);
  ASSERT_EQ(rmRecordDeleteIt(r.ctx(), o, spareId), 0);
  r.sp.commit();
  std::map<long long, std::vector<uint8_t>> images;
  for (int64_t n = 1; n <= rmHighWater(r.ctx(), kType2); ++n) images[n << a->recbits] = r.sp.image(kType2, n);
  const size_t from = r.sp.lp.readBack().notes.size();
  r.sp.begin();
  const DBKEY smallId = rmRecordCreateIt(r.ctx(), o, small.data(), int32_t(small.size()), 0);
  ASSERT_GT(smallId, 0);
  std::vector<uint8_t> changed = small;
  changed[10] ^= 0xff;
  ASSERT_EQ(rmRecordUpdateIt(r.ctx(), o, smallId, changed.data(), int32_t(changed.size()), 0), 0);
  const DBKEY splitId = rmRecordCreateIt(r.ctx(), o, split.data(), int32_t(split.size()), 0);
  ASSERT_GT(splitId, 0);
  ASSERT_EQ(rmRecordUpdateIt(r.ctx(), o, bigId, big2.data(), int32_t(big2.size()), 0), 0);
  ASSERT_EQ(rmRecordDeleteIt(r.ctx(), o, smallId), 0);
  ASSERT_EQ(rmRecordDeleteIt(r.ctx(), o, bigId), 0);
  ASSERT_EQ(rmRecordDeleteIt(r.ctx(), o, splitId), 0);
  r.sp.commit();
  ASSERT_EQ(rmHighWater(r.ctx(), kType2) << a->recbits, images.rbegin()->first) << "no block was added";
  const logtest::ReadBack rb = r.sp.lp.readBack();
  std::map<int, int> refusedByCode;
  for (size_t i = from; i < rb.notes.size(); ++i) {
    const logtest::Rec& rec = rb.notes[i];
    const int code = rec.code;
    if (code != RL_RMCR && code != RL_RMDEL && code != RL_RMNXTF && code != RL_RMCHG) continue;
    SCOPED_TRACE("note " + std::to_string(i) + " code " + std::to_string(code));
    std::vector<uint8_t> note = logtest::unhex(rec.noteHex);
    const std::vector<uint8_t> data = logtest::unhex(rec.dataHex);
    ASSERT_EQ(images.count(rec.dbkey), 1u);
    std::vector<uint8_t>& img = images[rec.dbkey];
    const auto apply = [&](uint8_t* block) {
      const uint32_t n = uint32_t(data.size());
      if (code == RL_RMCR) rmDoInsert(r.ctx(), note.data(), block, n, data.data());
      if (code == RL_RMDEL) rmDoDelete(r.ctx(), note.data(), block, n, data.data());
      if (code == RL_RMNXTF) rmDoNextFrag(r.ctx(), note.data(), block, n, data.data());
      if (code == RL_RMCHG) rmDoChange(r.ctx(), note.data(), block, n, data.data());
    };
    std::vector<uint8_t> damaged = img;
    uint8_t* body = damaged.data() + bkBodyOffsetChecked(damaged.data(), bs, true, RMB_HEADER);
    const int slot = note[code == RL_RMNXTF ? RMX_RECNUM : code == RL_RMCHG ? RMC_RECNUM : RMN_RECNUM];
    if (code == RL_RMCR) {
      rmSetFree(body, 0);
    } else {
      rmSetDirEntry(body, slot, 0);
    }
    std::string out;
    EXPECT_FALSE(inChild(r, damaged, apply, &out)) << out;
    const size_t said = out.find("MSG 17953"), own = out.find(code == RL_RMCR ? "MSG 822" : "MSG 17292");
    EXPECT_NE(said, std::string::npos) << out;
    EXPECT_LT(said, own) << out;
    ++refusedByCode[code];
    apply(img.data());
  }
  EXPECT_EQ(refusedByCode.size(), 4u) << "every row note met";
  for (const auto& [dbk, img] : images) {
    const std::vector<uint8_t> now = r.sp.image(kType2, dbk >> a->recbits);
    const int32_t at = bkBodyOffsetChecked(now.data(), bs, true, RMB_HEADER);
    if ((now[4] & 0x3f) != RMBLK) continue;
    EXPECT_TRUE(std::equal(img.begin() + at, img.end(), now.begin() + at)) << "block " << (dbk >> a->recbits);
  }
}

// Mend: an insert goes just below the lowest row, at the place the free
// count gives. A count that places it above the lowest row (a damaged
// block or note) is refused (17292) before a byte is written; the insert
// had written the new row over the rows the count hid. Sound blocks are
// taken, up to a row that fills the free gap to its last byte.
TEST(RowNoteFlags, AnInsertOverARowTheFreeCountHidesIsFatalAndWritesNothing) {
  Rm r;
  const std::vector<uint8_t> small = rowBytes(20, 3), big = rowBytes(100, 4);
  struct Case {
    const char* name;
    int rows;           // rows of 100 bytes in slots 0.. before the insert
    int32_t freeDelta;  // added to the block's free count
    int entryShift;     // added to the offset of slot 0's entry (rows > 0)
    int slot;           // the insert's slot
    int32_t len;        // its data length; -1: the free gap to its last byte
    bool refused;
  } cases[] = {
      {"an empty block", 0, 0, 0, 0, 20, false},
      {"a block with rows", 3, 0, 0, 3, 20, false},
      {"a slot past the directory", 3, 0, 0, 7, 20, false},
      {"a hole in the directory", 3, 0, 0, 1, 20, false},
      {"a row that fills the gap", 3, 0, 0, 3, -1, false},
      {"an empty block filled", 0, 0, 0, 0, -1, false},
      {"one byte too many", 3, 1, 0, 3, 20, true},
      {"two bytes too many", 3, 2, 0, 3, 20, true},
      {"a row's space too many", 3, 102, 0, 3, 20, true},
      {"as if the rows were not there", 3, 3 * 102, 0, 3, 20, true},
      {"a hole, one byte too many", 3, 1, 0, 1, 20, true},
      {"an entry inside the free gap", 3, 0, -30, 3, 20, true},
      {"an entry one byte into the gap", 3, 0, -1, 3, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = emptyBlock(r);
    for (int s = 0; s < c.rows; ++s) {
      std::vector<uint8_t> n = rowNote(RL_RMCR, s);
      rmDoInsert(r.ctx(), n.data(), b.data(), uint32_t(big.size()), big.data());
    }
    uint8_t* body = b.data() + kAt;
    if (std::string(c.name).find("hole") != std::string::npos) {
      std::vector<uint8_t> n = rowNote(RL_RMDEL, 1);
      rmDoDelete(r.ctx(), n.data(), b.data(), uint32_t(big.size()), big.data());
    }
    rmSetFree(body, uint16_t(rmFreeBytes(body) + c.freeDelta));
    if (c.entryShift != 0) {
      // The lowest row's entry moved into the gap (the row bytes left as
      // they are): the gap the free count gives now overlaps it.
      int lowest = 0;
      for (int s = 0; s < rmNumdir(body); ++s) {
        const uint16_t e = rmDirEntry(body, s);
        if (e != 0 && (e & 0x1fff) < (rmDirEntry(body, lowest) & 0x1fff)) lowest = s;
      }
      rmSetDirEntry(body, lowest, uint16_t(rmDirEntry(body, lowest) + c.entryShift));
    }
    const int32_t gap = rmFreeBytes(body) - (c.slot >= rmNumdir(body) ? 2 * (c.slot - rmNumdir(body) + 1) : 0);
    const std::vector<uint8_t> data = c.len < 0 ? rowBytes(size_t(gap - 2), 5) : small;
    const std::vector<uint8_t> before = b;
    std::vector<uint8_t> n = rowNote(RL_RMCR, c.slot);
    std::string out;
    const bool returned =
        inChild(r, b, [&](uint8_t* block) { rmDoInsert(r.ctx(), n.data(), block, uint32_t(data.size()), data.data()); }, &out);
    if (c.refused) {
      EXPECT_FALSE(returned) << out;
      EXPECT_NE(out.find("MSG 17292"), std::string::npos) << out;
      EXPECT_TRUE(b == before) << "the refused insert wrote";
      continue;
    }
    ASSERT_TRUE(returned) << out;
    if (c.len < 0) {
      EXPECT_EQ(rmFreeBytes(b.data() + kAt), 0);
    }
    rmBlockError e;
    EXPECT_EQ(rmBlockValid(r.ctx(), b.data(), b.data() + kAt, kBs - kAt, kType2, 1, &e), 0)
        << "message " << e.msgNumber << " value " << e.value;
    // Every row reads back: the new one and those there before.
    rmctl rc;
    rmRCtl(r.ctx(), b.data(), b.data() + kAt, kBs - kAt, c.slot, &rc);
    EXPECT_EQ(std::vector<uint8_t>(rc.data, rc.data + rc.length), data);
    for (int s = 0; s < c.rows; ++s) {
      if (s == c.slot || rmDirEntry(b.data() + kAt, s) == 0) continue;
      rmRCtl(r.ctx(), b.data(), b.data() + kAt, kBs - kAt, s, &rc);
      EXPECT_EQ(std::vector<uint8_t>(rc.data, rc.data + rc.length), big) << "slot " << s;
    }
  }
}

// Mend: a next pointer is written where the split row's entry says, when
// the pointer and the row's length lie inside the block. A row with a
// 4-byte pointer and fewer than 2 data bytes at the block's very end is
// sound and takes the new pointer forward and back; the check of 8 bytes
// had refused it. What passes the block's end is still refused (17292)
// and writes nothing.
TEST(RowNoteFlags, ANextPointerAtTheBlocksVeryEndIsWritten) {
  Rm r;
  struct Case {
    const char* name;
    size_t len;      // the split row's data length
    bool wide;       // an 8-byte pointer
    int32_t moveTo;  // 0: where the insert put it; else the entry's offset, from the block's end
    bool refused;
  } cases[] = {
      {"4-byte pointer, no data", 0, false, 0, false},
      {"4-byte pointer, one data byte", 1, false, 0, false},
      {"4-byte pointer, two data bytes", 2, false, 0, false},
      {"8-byte pointer, no data", 0, true, 0, false},
      {"4-byte pointer whose length passes the end", 0, false, 5, true},
      {"4-byte pointer passing the end", 0, false, 3, true},
      {"8-byte pointer passing the end", 0, true, 7, true},
      {"8-byte pointer's length passing the end", 0, true, 9, true},
      {"the block's last byte", 0, false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = emptyBlock(r);
    const int64_t old = c.wide ? int64_t(uint64_t{1} << 63 | 4000) : 4000;
    std::vector<uint8_t> ins = rowNote(RL_RMCR, 0, RM_SPLITREC, old);
    const std::vector<uint8_t> d = rowBytes(c.len, 6);
    rmDoInsert(r.ctx(), ins.data(), b.data(), uint32_t(d.size()), d.data());
    uint8_t* body = b.data() + kAt;
    const int32_t width = c.wide ? 8 : 4;
    ASSERT_EQ(rmDirEntry(body, 0) & 0x1fff, kBs - width - 2 - int32_t(c.len));
    if (c.moveTo != 0) {
      const int32_t off = kBs - c.moveTo;
      rmSetDirEntry(body, 0, uint16_t(RM_SPLITREC | off));
      b[size_t(off)] = c.wide ? RM_PTR8_MARK : 0;
    }
    const int32_t off = rmDirEntry(body, 0) & 0x1fff;
    std::vector<uint8_t> n(RL_RMNXTF_LEN);
    rlInitNote(n.data(), RL_RMNXTF_LEN, RL_RMNXTF, 2, 2);
    spacefixture::Space::address(n.data(), kType2, 10 << 6);
    const int64_t next = c.wide ? int64_t(uint64_t{1} << 63 | 0x123456789) : 0x7654321;
    notePut<int64_t>(n.data() + RMX_NEXT, next);
    notePut<int64_t>(n.data() + RMX_PREV, old);
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(forward ? "forward" : "backward");
      const std::vector<uint8_t> before = b;
      std::string out;
      const bool returned = inChild(
          r, b, [&](uint8_t* block) { (forward ? rmDoNextFrag : rmUndoNextFrag)(r.ctx(), n.data(), block, 0, nullptr); },
          &out);
      if (c.refused) {
        EXPECT_FALSE(returned) << out;
        EXPECT_NE(out.find("MSG 17292"), std::string::npos) << out;
        EXPECT_TRUE(b == before) << "the refused pointer was written";
        continue;
      }
      ASSERT_TRUE(returned) << out;
      // Only the pointer changed, to the value asked for.
      std::vector<uint8_t> want = before;
      const uint64_t v = uint64_t(forward ? next : old);
      if (c.wide) {
        rmPut64be(want.data() + off, v | uint64_t{1} << 63);
      } else {
        rmPut32be(want.data() + off, uint32_t(v));
      }
      EXPECT_TRUE(b == want);
      rmctl rc;
      rmRCtl(r.ctx(), b.data(), body, kBs - kAt, 0, &rc);
      EXPECT_EQ(rc.nextRowid, int64_t(v & ~(uint64_t{1} << 63)));
      EXPECT_EQ(std::vector<uint8_t>(rc.data, rc.data + rc.length), d);
    }
  }
}

// A delete's handler reads the row where its entry says only inside the
// block, and refuses (17292, nothing written) a row whose pointer and
// length pass the block's end or a free count that places the gap above
// a row: the rows it moves up would leave that row's first bytes behind.
// The handler had read an 8-byte pointer's length past the block's end,
// and moved the rows a too-large free count hid, the lowest row's entry
// then naming bytes shifted by one. Sound rows at the block's very end
// are taken.
TEST(RowNoteFlags, ADeleteReadsItsRowOnlyInsideTheBlockAndOverSoundFreeBytes) {
  Rm r;
  const std::vector<uint8_t> big = rowBytes(100, 4);
  struct Case {
    const char* name;
    int slot;           // the deleted slot: 0 to 2 rows of 100 bytes, 3 the split row
    int32_t moveTo;     // 0: the split row where the insert put it; else its offset from the end
    bool wide;          // the split row's pointer has 8 bytes
    int32_t freeDelta;  // added to the block's free count
    bool refused;
  } cases[] = {
      {"the lowest row", 2, 0, false, 0, false},
      {"a row above others", 1, 0, false, 0, false},
      {"a 4-byte pointer with no data at the block's end", 3, 6, false, 0, false},
      {"an 8-byte pointer with no data at the block's end", 3, 10, true, 0, false},
      {"an 8-byte pointer's length past the end", 3, 3, true, 0, true},
      {"an 8-byte pointer past the end", 3, 7, true, 0, true},
      {"a 4-byte pointer past the end", 3, 5, false, 0, true},
      {"a free count one byte over the lowest row", 1, 0, false, 1, true},
      {"a free count over the lowest row, which goes", 2, 0, false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = emptyBlock(r);
    uint8_t* body = b.data() + kAt;
    // The split row first, so that it may be moved to the block's end
    // (the rows below it keep their own places).
    const int64_t next = c.wide ? int64_t(uint64_t{1} << 63 | 4000) : 4000;
    std::vector<uint8_t> ins = rowNote(RL_RMCR, 3, RM_SPLITREC, next);
    rmDoInsert(r.ctx(), ins.data(), b.data(), 0, nullptr);
    if (c.moveTo != 0) {
      const int32_t off = kBs - c.moveTo;
      std::memset(b.data() + off, 0, size_t(c.moveTo));
      b[size_t(off)] = c.wide ? RM_PTR8_MARK : 0;
      rmSetDirEntry(body, 3, uint16_t(RM_SPLITREC | off));
    }
    for (int s = 0; s < 3; ++s) {
      std::vector<uint8_t> n = rowNote(RL_RMCR, s);
      rmDoInsert(r.ctx(), n.data(), b.data(), uint32_t(big.size()), big.data());
    }
    rmSetFree(body, uint16_t(rmFreeBytes(body) + c.freeDelta));
    const std::vector<uint8_t> before = b;
    const std::vector<uint8_t> data = c.slot == 3 ? std::vector<uint8_t>{} : big;
    std::vector<uint8_t> n = rowNote(RL_RMDEL, c.slot, c.slot == 3 ? RM_SPLITREC : 0, c.slot == 3 ? next : 0);
    std::string out;
    const bool returned = inChild(
        r, b, [&](uint8_t* block) { rmDoDelete(r.ctx(), n.data(), block, uint32_t(data.size()), data.data()); }, &out);
    if (c.refused) {
      EXPECT_FALSE(returned) << out;
      EXPECT_NE(out.find("MSG 17292"), std::string::npos) << out;
      EXPECT_TRUE(b == before) << "the refused delete wrote";
      continue;
    }
    ASSERT_TRUE(returned) << out;
    EXPECT_EQ(rmDirEntry(body, c.slot), 0);
    rmBlockError e;
    EXPECT_EQ(rmBlockValid(r.ctx(), b.data(), body, kBs - kAt, kType2, 1, &e), 0)
        << "message " << e.msgNumber << " value " << e.value;
    // Every other row reads back whole where its entry now says.
    for (int s = 0; s < 3; ++s) {
      if (s == c.slot) continue;
      rmctl rc;
      rmRCtl(r.ctx(), b.data(), body, kBs - kAt, s, &rc);
      EXPECT_EQ(std::vector<uint8_t>(rc.data, rc.data + rc.length), big) << "slot " << s;
    }
  }
}

}  // namespace
}  // namespace rmnote_test
}  // namespace dak
