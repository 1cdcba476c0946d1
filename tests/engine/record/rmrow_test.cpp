// Rows by rowid: random creates, updates and deletes against a model in
// both area kinds with every row block checked after each step and every
// insert note's undo checked to give the block back; the length limit; the
// note traces as the log file holds them (read back by the log's Python
// reader); placeholders; rollback of each kind of change.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/log/logtest.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/storage/notecheck.h"
#include "rmfixture.h"
#include "support/txeview.h"

namespace dak {
namespace {

using rmtest::Rm;
using rmtest::kType1;
using rmtest::kType2;
using rmtest::rowBytes;

TEST(Rows, RandomChangesAgainstAModel) {
  for (int32_t area : {kType1, kType2}) {
    SCOPED_TRACE(area);
    Rm r(256);
    const omdesc o = r.obj(area);
    std::map<DBKEY, std::vector<uint8_t>> model;
    std::mt19937 g(area * 1000 + 7);
    auto length = [&] {
      switch (g() % 4) {
        case 0: return size_t(1 + g() % 8);
        case 1: return size_t(20 + g() % 300);
        case 2: return size_t(1000 + g() % 4000);
        default: return size_t(6000 + g() % 14000);
      }
    };
    auto pick = [&] {
      auto it = model.begin();
      std::advance(it, g() % model.size());
      return it;
    };
    notecheck::NoteCheck check({RL_RMCR, RL_RMNXTF});
    r.sp.begin();
    for (int step = 0; step < 160; ++step) {
      const unsigned op = model.empty() ? 0 : g() % 3;
      if (op == 0) {
        const std::vector<uint8_t> row = rowBytes(length(), uint32_t(step));
        const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
        ASSERT_GT(id, 0);
        ASSERT_EQ(model.count(id), 0u) << "rowid handed out twice: " << id;
        model[id] = row;
      } else if (op == 1) {
        auto it = pick();
        const std::vector<uint8_t> row = rowBytes(length(), uint32_t(step + 50000));
        ASSERT_EQ(rmRecordUpdateIt(r.ctx(), o, it->first, row.data(), int32_t(row.size()), 0), 0);
        it->second = row;
      } else {
        auto it = pick();
        const DBKEY id = it->first;
        ASSERT_EQ(rmRecordDeleteIt(r.ctx(), o, id), 0);
        model.erase(it);
        int32_t code = 0;
        r.fetch(o, id, &code);
        EXPECT_EQ(code, RM_NOROW);
      }
      r.expectBlocksValid(area);
      if (HasFailure()) return;
    }
    for (const auto& [id, row] : model) EXPECT_EQ(r.fetch(o, id), row) << id;
    r.sp.commit();
    EXPECT_EQ(check.failures(), "");
    EXPECT_GT(check.codes().size(), 100u);
  }
}

TEST(Rows, TheLengthLimit) {
  Rm r;
  const omdesc o = r.obj(kType2);
  r.sp.begin();
  const std::vector<uint8_t> row = rowBytes(RM_MAX_ROW, 1);
  const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), RM_MAX_ROW, 0);
  ASSERT_GT(id, 0);
  EXPECT_EQ(r.fetch(o, id), row);
  // Fetching only single-fragment rows refuses it; a short buffer gets
  // the length needed.
  std::vector<uint8_t> small(100);
  EXPECT_EQ(rmRecordFetch(r.ctx(), o, id, small.data(), 100, 1), RM_SPLIT);
  EXPECT_EQ(rmRecordFetch(r.ctx(), o, id, small.data(), 100, 0), RM_MAX_ROW);
  const size_t notes = r.sp.lp.readBack().notes.size();
  const std::vector<uint8_t> longer = rowBytes(RM_MAX_ROW + 1, 2);
  EXPECT_EQ(rmRecordCreateIt(r.ctx(), o, longer.data(), RM_MAX_ROW + 1, 0), RM_TOOLONG);
  EXPECT_EQ(rmRecordUpdateIt(r.ctx(), o, id, longer.data(), RM_MAX_ROW + 1, 0), RM_TOOLONG);
  EXPECT_EQ(r.sp.lp.readBack().notes.size(), notes) << "a refused row logs nothing";
  EXPECT_EQ(r.fetch(o, id), row);
  r.sp.commit();
}

// The row notes of one operation as the log file holds them: code, header
// flags, and for the row notes the directory flags and data length.
struct Traced {
  int code;
  int hdrFlags;
  int dirFlags;
  size_t dataLen;
  bool operator==(const Traced&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Traced& t) {
  return o << "{" << t.code << " h" << t.hdrFlags << " d" << std::hex << t.dirFlags << std::dec << " n"
           << t.dataLen << "}";
}

std::vector<Traced> rowNotes(Rm& r, size_t from, std::vector<logtest::Rec>* all = nullptr) {
  const logtest::ReadBack rb = r.sp.lp.readBack();
  std::vector<Traced> v;
  for (size_t i = from; i < rb.notes.size(); ++i) {
    const logtest::Rec& n = rb.notes[i];
    if (n.code != 18 && n.code != 19 && n.code != 23 && n.code != 28 && n.code != 70 && n.code != 71) continue;
    int dir = 0;
    if (n.code == 18 || n.code == 19) {
      const std::vector<uint8_t> note = logtest::unhex(n.noteHex);
      dir = note[36] | note[37] << 8;
    }
    // The jump flag is the log's own chain bookkeeping.
    v.push_back({n.code, n.flags & ~RL_JMPFLD, dir, n.dataHex.size() / 2});
    if (all) all->push_back(n);
  }
  return v;
}

TEST(Rows, NoteTraces) {
  Rm r;
  const omdesc o = r.obj(kType2);
  rmSetLogOpMarking(r.ctx(), true);
  r.sp.begin();
  auto mark = [](int code) { return Traced{code, 3, 0, 0}; };
  size_t at = r.sp.lp.readBack().notes.size();
  auto since = [&](std::vector<logtest::Rec>* all = nullptr) {
    std::vector<Traced> v = rowNotes(r, at, all);
    at = r.sp.lp.readBack().notes.size();
    return v;
  };
  const std::vector<uint8_t> row = rowBytes(300, 3);
  const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), 300, 0);
  ASSERT_GT(id, 0);
  EXPECT_EQ(since(), (std::vector<Traced>{mark(70), {18, 3, 0, 300}, mark(71)}));

  // An identical update: one change note whose difference has two empty spans.
  ASSERT_EQ(rmRecordUpdateIt(r.ctx(), o, id, row.data(), 300, 0), 0);
  EXPECT_EQ(since(), (std::vector<Traced>{mark(70), {28, 3, 0, 10}, mark(71)}));

  // A middle change: neither span holds the common prefix or suffix.
  std::vector<uint8_t> mid = row;
  mid[100] ^= 0xff;
  mid[102] ^= 0xff;
  std::vector<logtest::Rec> all;
  ASSERT_EQ(rmRecordUpdateIt(r.ctx(), o, id, mid.data(), 300, 0), 0);
  EXPECT_EQ(since(&all), (std::vector<Traced>{mark(70), {28, 3, 0, 16}, mark(71)}));
  ASSERT_EQ(all.size(), 3u);
  const std::vector<uint8_t> dif = logtest::unhex(all[1].dataHex);
  EXPECT_EQ(std::vector<uint8_t>(dif.begin() + 10, dif.begin() + 13),
            std::vector<uint8_t>(row.begin() + 100, row.begin() + 103));
  EXPECT_EQ(std::vector<uint8_t>(dif.begin() + 13, dif.end()),
            std::vector<uint8_t>(mid.begin() + 100, mid.begin() + 103));

  // An update that no longer fits its block: delete, rewrite into the same
  // slot split, the rest as a new fragment, the pointer set.
  const std::vector<uint8_t> big = rowBytes(12000, 4);
  ASSERT_EQ(rmRecordUpdateIt(r.ctx(), o, id, big.data(), 12000, 0), 0);
  std::vector<Traced> t = since();
  ASSERT_GE(t.size(), 6u);
  EXPECT_EQ(t.front(), mark(70));
  EXPECT_EQ(t[1], (Traced{19, 3, 0, 300}));
  EXPECT_EQ(t[2].code, 18);
  EXPECT_EQ(t[2].hdrFlags, 2);
  EXPECT_EQ(t[2].dirFlags, RM_SPLITREC);
  EXPECT_EQ(t[3].code, 18);
  EXPECT_EQ(t[3].dirFlags & RM_CONT, RM_CONT);
  EXPECT_EQ(t[t.size() - 2].code, 23);
  EXPECT_EQ(t.back(), mark(71));
  EXPECT_EQ(r.fetch(o, id), big);

  // Marks: none for area 1, none without a transaction.
  EXPECT_EQ(rmMarkLogicalOp(r.ctx(), RL_LOGOP_START, 1, 1, 1, 99), 0);
  EXPECT_TRUE(since().empty());
  r.sp.commit();
  EXPECT_EQ(rmMarkLogicalOp(r.ctx(), RL_LOGOP_START, 1, 1, kType2, 99), RM_NOTRANS);
  EXPECT_TRUE(since().empty());
  rmSetLogOpMarking(r.ctx(), false);
}

// The deleted row's slot takes each place the directory scan for
// placeholders reads differently: each 16-bit lane of its 64-bit steps,
// and the entries after the last whole step.
TEST(Rows, APlaceholderKeepsTheRowidUntilItsTransactionEnds) {
  for (const int deleted : {4, 0, 3, 5, 7, 8, 9}) {
  SCOPED_TRACE(deleted);
  Rm r;
  const omdesc o = r.obj(kType2);
  r.sp.begin();
  std::vector<DBKEY> ids;
  for (int i = 0; i < 10; ++i) {
    const std::vector<uint8_t> row = rowBytes(50, uint32_t(i));
    ids.push_back(rmRecordCreateIt(r.ctx(), o, row.data(), 50, 0));
  }
  ASSERT_EQ(ids[9] - ids[0], 9) << "one block";
  r.sp.commit();
  r.sp.begin();
  const DBKEY gone = ids[size_t(deleted)];
  ASSERT_EQ(rmRecordDeleteIt(r.ctx(), o, gone), 0);
  int32_t code = 0;
  r.fetch(o, gone, &code);
  EXPECT_EQ(code, RM_NOROW);
  EXPECT_EQ(rmRecordDeleteIt(r.ctx(), o, gone), RM_NOROW);
  for (int i = 0; i < 40; ++i) {
    const std::vector<uint8_t> row = rowBytes(30, uint32_t(100 + i));
    EXPECT_NE(rmRecordCreateIt(r.ctx(), o, row.data(), 30, 0), gone);
  }
  r.sp.commit();
  r.sp.begin();
  bool reused = false;
  for (int i = 0; i < 40 && !reused; ++i) {
    const std::vector<uint8_t> row = rowBytes(30, uint32_t(200 + i));
    reused = rmRecordCreateIt(r.ctx(), o, row.data(), 30, 0) == gone;
  }
  EXPECT_TRUE(reused) << "the placeholder of an ended transaction is cleared";
  r.sp.commit();
  r.expectBlocksValid(kType2);
  }
}

// The rows an area's row blocks hold, each by its block and slot.
int rowSlotsInUse(Rm& r, int32_t area) {
  bkAreaDesc* a = r.sp.area(area);
  int used = 0;
  for (int64_t n = 1; n <= rmHighWater(r.ctx(), area); ++n) {
    uint8_t* b = nullptr;
    const QP q = r.sp.lock(area, n, BM_SHARE, &b);
    if ((b[4] & 0x3f) == RMBLK) {
      const uint8_t* body = b + bkBodyOffsetChecked(b, int32_t(a->blockSize), true, 4);
      for (int s = 0; s < rmNumdir(body); ++s) used += rmDirEntry(body, s) != 0;
    }
    r.sp.release(q);
  }
  return used;
}

// The free bytes of the row block that holds `rowid`.
int freeBytesAround(Rm& r, int32_t area, DBKEY rowid) {
  bkAreaDesc* a = r.sp.area(area);
  uint8_t* b = nullptr;
  const QP q = r.sp.lock(area, rowid >> a->recbits, BM_SHARE, &b);
  const int free = rmFreeBytes(b + bkBodyOffsetChecked(b, int32_t(a->blockSize), true, 4));
  r.sp.release(q);
  return free;
}

// A row of 4 to 9 bytes deleted from a Type II block with no byte to
// spare: its placeholder stays in the row's own space, whatever its size,
// and takes no fragment of another block; rolled back, the row comes back.
TEST(Rows, APlaceholderInAFullBlockFitsTheRowItReplaces) {
  for (const int length : {4, 5, 6, 7, 8, 9}) {
    SCOPED_TRACE(length);
    Rm r;
    const omdesc o = r.obj(kType2);
    bkAreaDesc* a = r.sp.area(kType2);
    r.sp.begin();
    const std::vector<uint8_t> small = rowBytes(size_t(length), 1);
    const DBKEY id = rmRecordCreateIt(r.ctx(), o, small.data(), length, 0);
    ASSERT_GT(id, 0);
    // A second row beside it, then grown in place until the block has no
    // byte to spare.
    std::vector<uint8_t> other = rowBytes(20, 2);
    const DBKEY beside = rmRecordCreateIt(r.ctx(), o, other.data(), 20, 0);
    ASSERT_EQ(beside >> a->recbits, id >> a->recbits);
    const int free = freeBytesAround(r, kType2, id);
    other = rowBytes(size_t(20 + free), 3);
    ASSERT_EQ(rmRecordUpdateIt(r.ctx(), o, beside, other.data(), int32_t(other.size()), 0), 0);
    ASSERT_EQ(freeBytesAround(r, kType2, id), 0);
    r.sp.commit();
    const int before = rowSlotsInUse(r, kType2);
    // Rolled back, the row comes back into its space; committed, its
    // placeholder keeps that space alone.
    r.sp.begin();
    ASSERT_EQ(rmRecordDeleteIt(r.ctx(), o, id), 0);
    EXPECT_EQ(rowSlotsInUse(r, kType2), before) << "the placeholder took a fragment elsewhere";
    tmrej(r.ctx(), 0, nullptr);
    r.sp.commit();
    EXPECT_EQ(r.fetch(o, id), small);
    EXPECT_EQ(rowSlotsInUse(r, kType2), before);
    r.sp.begin();
    ASSERT_EQ(rmRecordDeleteIt(r.ctx(), o, id), 0);
    r.sp.commit();
    EXPECT_EQ(rowSlotsInUse(r, kType2), before) << "the placeholder took a fragment elsewhere";
    r.expectBlocksValid(kType2);
  }
}

TEST(Rows, RollbackRestoresCreatedUpdatedAndDeletedRows) {
  for (int32_t area : {kType1, kType2}) {
    SCOPED_TRACE(area);
    Rm r;
    const omdesc o = r.obj(area);
    r.sp.begin();
    const std::vector<uint8_t> c0 = rowBytes(200, 1), d0 = rowBytes(150, 2), e0 = rowBytes(20000, 3),
                               f0 = rowBytes(9000, 4);
    const DBKEY c = rmRecordCreateIt(r.ctx(), o, c0.data(), 200, 0);
    const DBKEY d = rmRecordCreateIt(r.ctx(), o, d0.data(), 150, 0);
    const DBKEY e = rmRecordCreateIt(r.ctx(), o, e0.data(), 20000, 0);  // three fragments
    const DBKEY f = rmRecordCreateIt(r.ctx(), o, f0.data(), 9000, 0);
    r.sp.commit();
    r.sp.begin();
    const std::vector<uint8_t> a1 = rowBytes(80, 5), b1 = rowBytes(18000, 6), c1 = rowBytes(200, 7),
                               d1 = rowBytes(7000, 8), f1 = rowBytes(40, 9);
    const DBKEY a = rmRecordCreateIt(r.ctx(), o, a1.data(), 80, 0);
    const DBKEY b = rmRecordCreateIt(r.ctx(), o, b1.data(), 18000, 0);
    ASSERT_EQ(rmRecordUpdateIt(r.ctx(), o, c, c1.data(), 200, 0), 0);   // in place
    ASSERT_EQ(rmRecordUpdateIt(r.ctx(), o, d, d1.data(), 7000, 0), 0);  // moves into fragments
    ASSERT_EQ(rmRecordUpdateIt(r.ctx(), o, f, f1.data(), 40, 0), 0);    // shrinks to one fragment
    ASSERT_EQ(rmRecordDeleteIt(r.ctx(), o, e), 0);
    EXPECT_EQ(r.fetch(o, d), d1);
    tmrej(r.ctx(), 0, nullptr);
    r.sp.commit();
    for (DBKEY gone : {a, b}) {
      int32_t code = 0;
      r.fetch(o, gone, &code);
      EXPECT_EQ(code, RM_NOROW) << gone;
    }
    EXPECT_EQ(r.fetch(o, c), c0);
    EXPECT_EQ(r.fetch(o, d), d0);
    EXPECT_EQ(r.fetch(o, e), e0);
    EXPECT_EQ(r.fetch(o, f), f0);
    r.expectBlocksValid(area);
  }
}

// The rows and continuation fragments every row block of the area holds
// (directory slots in use but for placeholders, which a rolled-back create
// leaves until its transaction's end is seen), read block by block whatever
// chains say.
int slotsInUse(Rm& r, int32_t area) {
  bkAreaDesc* a = r.sp.area(area);
  const uint16_t hold = rmDirBitsFor(int32_t(a->blockSize)).hold;
  int used = 0;
  for (int64_t n = 1; n <= rmHighWater(r.ctx(), area); ++n) {
    uint8_t* b = nullptr;
    const QP q = r.sp.lock(area, n, BM_SHARE, &b);
    if ((b[4] & 0x3f) == RMBLK) {
      const int32_t at = a->version > 1 ? bkBodyOffsetChecked(b, int32_t(a->blockSize), true, 4) : 16;
      const uint8_t* body = b + at;
      for (int s = 0; s < rmNumdir(body); ++s) {
        const uint16_t e = rmDirEntry(body, s);
        used += e != 0 && !(e & hold);
      }
    }
    r.sp.release(q);
  }
  return used;
}

// A rolled-back change leaves no fragment behind: a row grown into a chain,
// grown by more fragments, shrunk out of its chain or changed twice, with
// rows created after each change, is rolled back; the area holds as many
// rows and fragments as before.
TEST(Rows, RolledBackChangesLeaveNoFragmentBehind) {
  struct Case {
    const char* name;
    size_t from;
    std::vector<size_t> to;  // the lengths it is changed to in turn
  } cases[] = {
      {"grown into fragments", 150, {7000}},
      {"grown by fragments", 9000, {20000}},
      {"shrunk out of its fragments", 20000, {40}},
      {"grown within a block", 40, {400}},
      {"grown twice", 150, {7000, 20000}},
      {"shrunk then grown", 20000, {40, 9000}},
      {"grown then shrunk", 900, {15000, 10}},
  };
  for (int32_t area : {kType1, kType2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in area " + std::to_string(area));
      Rm r;
      const omdesc o = r.obj(area);
      const std::vector<uint8_t> before = rowBytes(c.from, 11);
      r.sp.begin();
      // Neighbours before and after it, so that its blocks are shared.
      const std::vector<uint8_t> side = rowBytes(300, 10);
      rmRecordCreateIt(r.ctx(), o, side.data(), 300, 0);
      const DBKEY id = rmRecordCreateIt(r.ctx(), o, before.data(), int32_t(c.from), 0);
      rmRecordCreateIt(r.ctx(), o, side.data(), 300, 0);
      r.sp.commit();
      const int slots = slotsInUse(r, area);
      r.sp.begin();
      uint32_t seed = 12;
      for (size_t n : c.to) {
        const std::vector<uint8_t> after = rowBytes(n, seed++);
        ASSERT_EQ(rmRecordUpdateIt(r.ctx(), o, id, after.data(), int32_t(n), 0), 0);
        rmRecordCreateIt(r.ctx(), o, side.data(), 300, 0);
      }
      tmrej(r.ctx(), 0, nullptr);
      r.sp.commit();
      EXPECT_EQ(r.fetch(o, id), before);
      EXPECT_EQ(slotsInUse(r, area), slots);
      r.expectBlocksValid(area);
    }
  }
}

// Rollback of a deleted row whose notes have the older, shorter head: the
// row is gathered however long it is.
TEST(Rows, RollbackOfShortHeadDeleteNotesOfALongRow) {
  Rm r;
  const omdesc o = r.obj(kType2);
  r.sp.begin();
  const std::vector<uint8_t> row = rowBytes(3000, 11);
  const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), 3000, 0);
  const std::vector<uint8_t> other = rowBytes(10, 12);
  ASSERT_EQ(rmRecordUpdateIt(r.ctx(), o, id, other.data(), 10, 0), 0);
  r.sp.commit();
  // The forged notes: a 40-byte head holding flags and slot, the row in
  // two fragments, the last first as rollback reads them.
  rmctl rc;
  rc.obj = o;
  rmObjectDefaults(r.ctx(), &rc.obj);
  ASSERT_EQ(rmLocate(r.ctx(), id, &rc, BM_SHARE), 0);
  const DBKEY blockKey = id - rc.slot;
  const int slot = rc.slot;
  r.sp.release(rc.buf);
  auto forged = [&](uint16_t flags) {
    std::vector<uint8_t> n(40);
    rlInitNote(n.data(), 40, RL_RMDEL, 3, 2);
    spacefixture::Space::address(n.data(), kType2, blockKey);
    std::memcpy(&n[RMN_FLAGS], &flags, 2);
    n[RMN_RECNUM] = uint8_t(slot);
    return n;
  };
  r.sp.begin();
  std::vector<uint8_t> last = forged(RM_CONT), first = forged(RM_SPLITREC);
  rmUndoLogicalDelete(r.ctx(), last.data(), 2500, row.data() + 500);
  rmUndoLogicalDelete(r.ctx(), first.data(), 500, row.data());
  r.sp.commit();
  EXPECT_EQ(r.fetch(o, id), row);
  r.expectBlocksValid(kType2);
}

}  // namespace
}  // namespace dak

namespace dak {
namespace {

// In a Type II area a scan follows the table's own clusters, which only a
// real table has: the fixture's rows belong to the area's object block.
TEST(Rows, ATableScanReturnsEachRowOnceAndEnds) {
  for (int32_t area : {rmtest::kType1}) {
    SCOPED_TRACE(area);
    rmtest::Rm r;
    const omdesc o = r.obj(area);
    std::map<DBKEY, std::vector<uint8_t>> model;
    r.sp.begin();
    for (int i = 0; i < 60; ++i) {
      std::vector<uint8_t> row = rmtest::rowBytes(i % 7 == 0 ? 9000 : 40 + i, uint32_t(i));
      row[0] = uint8_t(i % 5 == 0 ? 234 + i % 4 : row[0] % 200);  // some large-object rows
      const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
      ASSERT_GT(id, 0);
      if (row[0] < 234) model[id] = row;
    }
    // Placeholders of rows deleted by the live transaction.
    for (int i = 0; i < 8; ++i) {
      auto it = model.begin();
      std::advance(it, i * 3);
      ASSERT_EQ(rmRecordDeleteIt(r.ctx(), o, it->first), 0);
      model.erase(it);
    }
    rmtest::Model seen;
    EXPECT_EQ(rmtest::scanAll(r, o, &seen), RM_ENDSCAN);
    EXPECT_TRUE(seen == model) << seen.size() << " rows seen of " << model.size();
    // A scan that asks for rowids only reads no row: it returns the same
    // rows, and never a split row's continuation fragment.
    std::vector<DBKEY> rowids, want;
    for (const auto& [id, row] : model) want.push_back(id);
    rmScan scan;
    scan.obj = o;
    int code = 0;
    for (int mode = 1, guard = 0; guard < 5000; ++guard, mode = 0) {
      rmFound f;
      code = rmRecordFind(r.ctx(), &scan, mode, 0, &f);
      if (code != 0) break;
      rowids.push_back(f.rowid);
      ++scan.slot;
    }
    EXPECT_EQ(code, RM_ENDSCAN);
    EXPECT_EQ(rowids, want);
    r.sp.commit();
  }
}

// A scan told to skip a rowid passes over that row alone.
TEST(Rows, AScanPassesOverTheRowidItIsToldToSkip) {
  rmtest::Rm r;
  const omdesc o = r.obj(rmtest::kType1);
  std::vector<DBKEY> ids;
  r.sp.begin();
  for (int i = 0; i < 5; ++i) {
    std::vector<uint8_t> row = rmtest::rowBytes(40 + i, uint32_t(i));
    row[0] = uint8_t(row[0] % 200);  // no large-object row
    const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
    ASSERT_GT(id, 0);
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (size_t skipped = 0; skipped < ids.size(); ++skipped) {
    SCOPED_TRACE(skipped);
    std::vector<DBKEY> got, want = ids;
    want.erase(want.begin() + std::ptrdiff_t(skipped));
    rmScan scan;
    scan.obj = o;
    scan.skip = ids[skipped];
    int code = 0;
    for (int mode = 1, guard = 0; guard < 100; ++guard, mode = 0) {
      rmFound f;
      code = rmRecordFind(r.ctx(), &scan, mode, 0, &f);
      if (code != 0) break;
      got.push_back(f.rowid);
      ++scan.slot;
    }
    EXPECT_EQ(code, RM_ENDSCAN);
    EXPECT_EQ(got, want);
  }
  r.sp.commit();
}

// Each row operation holds the transaction-end lock for itself and leaves
// the caller holding what it held before (nothing, or share), with the
// granted counts as they were and another user's commit free to go. A row
// split over blocks and a delete write every note under update.
TEST(Rows, OperationsLeaveTheCallerWhatItHeld) {
  enum Op { kCreate, kCreateSplit, kUpdateRewrite, kDelete };
  struct Case {
    Op op;
    int prior;
  };
  const Case cases[] = {{kCreate, 0},          {kCreate, TXE_SHARE},       {kCreateSplit, 0},
                        {kCreateSplit, TXE_SHARE}, {kUpdateRewrite, 0},    {kUpdateRewrite, TXE_SHARE},
                        {kDelete, 0},          {kDelete, TXE_SHARE}};
  static const char* const kOp[] = {"create", "split create", "rewriting update", "delete"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kOp[c.op]) + ", caller held " + std::to_string(c.prior));
    Rm r(256);
    const omdesc o = r.obj(kType2);
    ASSERT_TRUE(daktest::txeDecides(r.ctx()));
    r.sp.begin();
    const std::vector<uint8_t> small = rowBytes(40, 1);
    const DBKEY id = rmRecordCreateIt(r.ctx(), o, small.data(), int32_t(small.size()), 0);
    ASSERT_GT(id, 0);
    // Fills the row's block, so that the row grown in place does not fit.
    for (int i = 0; i < 3; ++i) {
      const std::vector<uint8_t> filler = rowBytes(2000, uint32_t(10 + i));
      ASSERT_GT(rmRecordCreateIt(r.ctx(), o, filler.data(), int32_t(filler.size()), 0), 0);
    }
    if (c.prior) rlTXElock(r.ctx(), c.prior, 6);
    const daktest::TxeView before = daktest::txeView(r.ctx());
    ASSERT_TRUE(daktest::commitWouldGo(r.ctx()));
    int structuralBelowUpdate = 0;
    std::string noteTrace;  // code/mode of each note
    {
      daktest::TxeAtNotes notes;
      const std::vector<uint8_t> big = rowBytes(c.op == kCreateSplit ? 20000 : 3000, 2);
      switch (c.op) {
        case kCreate:
          EXPECT_GT(rmRecordCreateIt(r.ctx(), o, small.data(), int32_t(small.size()), 0), 0);
          break;
        case kCreateSplit:
          EXPECT_GT(rmRecordCreateIt(r.ctx(), o, big.data(), int32_t(big.size()), 0), 0);
          structuralBelowUpdate = notes.below(TXE_UPDATE), noteTrace = notes.trace();
          break;
        case kUpdateRewrite:
          EXPECT_EQ(rmRecordUpdateIt(r.ctx(), o, id, big.data(), int32_t(big.size()), 0), 0);
          EXPECT_EQ(r.fetch(o, id), big);
          break;
        case kDelete:
          EXPECT_EQ(rmRecordDeleteIt(r.ctx(), o, id), 0);
          structuralBelowUpdate = notes.below(TXE_UPDATE), noteTrace = notes.trace();
          break;
      }
      EXPECT_FALSE(notes.modes().empty());
    }
    EXPECT_EQ(structuralBelowUpdate, 0) << noteTrace;
    EXPECT_EQ(daktest::txeView(r.ctx()), before);
    EXPECT_TRUE(daktest::commitWouldGo(r.ctx()));
    if (c.prior && r.ctx()->pusrctl->uc_txelk != 0) rlTXEunlock(r.ctx());
    EXPECT_EQ(daktest::txeView(r.ctx()), daktest::TxeView{});
    r.sp.commit();
  }
}

}  // namespace
}  // namespace dak
