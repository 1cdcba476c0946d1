// Rows of real tables in a Type II area, each with its own object block
// and clusters: a table scan that follows one table's clusters between
// another's, and logical undo that finds the table through the object
// cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/record/om.h"
#include "engine/record/rec.h"
#include "rmfixture.h"
#include "support/forked.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace rmtable_test {
namespace {

using rmtest::kType2;
using rmtest::Rm;
using rmtest::rowBytes;

using rmtest::CacheGuard;
using rmtest::Model;
using rmtest::scanAll;

TEST(TableRows, AScanFollowsItsTablesClustersAndSkipsWhatIsNoRow) {
  Rm r(512);
  const omdesc t1 = r.table(301), t2 = r.table(302);
  ASSERT_NE(t1.objectBlock, t2.objectBlock);
  Model m1, m2;
  r.sp.begin();
  // The two tables grow in turn, so their clusters interleave.
  for (int i = 0; i < 700; ++i) {
    const bool first = i % 2 == 0;
    const omdesc& o = first ? t1 : t2;
    std::vector<uint8_t> row = rowBytes(i % 37 == 0 ? 9000 : 60 + (i * 7) % 300, uint32_t(i));
    row[0] = uint8_t(i % 11 == 0 ? 234 + i % 4 : row[0] % 200);  // some large-object rows
    const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
    ASSERT_GT(id, 0);
    if (row[0] < 234) (first ? m1 : m2)[id] = row;
  }
  // Placeholders of rows deleted by the live transaction.
  for (Model* m : {&m1, &m2}) {
    for (int i = 0; i < 20; ++i) {
      auto it = m->begin();
      std::advance(it, i * 5);
      ASSERT_EQ(rmRecordDeleteIt(r.ctx(), m == &m1 ? t1 : t2, it->first), 0);
      m->erase(it);
    }
  }
  for (const auto& [o, m] : {std::pair{t1, &m1}, std::pair{t2, &m2}}) {
    SCOPED_TRACE(o.objectNumber);
    Model seen;
    EXPECT_EQ(scanAll(r, o, &seen), RM_ENDSCAN);
    EXPECT_TRUE(seen == *m) << seen.size() << " rows seen of " << m->size();
  }
  EXPECT_EQ(r.sp.env().find(0), nullptr) << "no block of another table was met";
  r.sp.commit();
  r.expectBlocksValid(kType2);
}

// A row of 1500 bytes from `seed` that a scan returns (no large-object
// first byte).
std::vector<uint8_t> scanRow(uint32_t seed) {
  std::vector<uint8_t> row = rowBytes(1500, seed);
  row[0] &= 0x7f;
  return row;
}

// Fills `o` with rows until it has `clusters` more
// clusters than before, each row kept in `m`.
void growByClusters(Rm& r, const omdesc& o, int clusters, Model* m, uint32_t seed) {
  const bkAreaDesc* a = r.sp.area(kType2);
  const int64_t before = rmHighWater(r.ctx(), kType2);
  for (int i = 0; rmHighWater(r.ctx(), kType2) < before + int64_t(clusters) * a->clusterSize; ++i) {
    ASSERT_LT(i, 10000);
    const std::vector<uint8_t> row = scanRow(seed + uint32_t(i));
    const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
    ASSERT_GT(id, 0);
    (*m)[id] = row;
  }
}

// Mend: a table's next cluster may lie below the one before it (a cluster
// another table gave back is taken again), and the scan follows it there.
// The scan had taken a next cluster below the current one for the chain's
// end, and the rows in it and after it were never returned.
TEST(TableRows, AScanFollowsANextClusterBelowTheCurrentOne) {
  Rm r(512);
  const omdesc t1 = r.table(311), t2 = r.table(312);
  Model m1, m2;
  r.sp.begin();
  growByClusters(r, t1, 2, &m1, 100);
  growByClusters(r, t2, 1, &m2, 200);
  r.sp.commit();
  // The second table's clusters, all above the first's first cluster,
  // given back; the first table then grows into them.
  const int64_t t2Block = t2.objectBlock >> r.sp.area(kType2)->recbits;
  r.sp.begin();
  bkClistAddEntry(r.ctx(), kType2, r.sp.dbkey(kType2, BK_AREA_OBJBLOCK), t2.objectBlock, 0);
  r.sp.commit();
  const bkAreaDesc* a = r.sp.area(kType2);
  const int64_t hw = rmHighWater(r.ctx(), kType2);
  r.sp.begin();
  bool below = false;
  for (int i = 0; !below; ++i) {
    ASSERT_LT(i, 1000) << "the first table never grew into the clusters given back";
    const std::vector<uint8_t> row = scanRow(300 + uint32_t(i));
    const DBKEY id = rmRecordCreateIt(r.ctx(), t1, row.data(), int32_t(row.size()), 0);
    ASSERT_GT(id, 0);
    m1[id] = row;
    const int64_t at = id >> a->recbits;
    below = at >= t2Block && at < t2Block + a->clusterSize;
  }
  // A few more, so that rows follow in that cluster too.
  for (int i = 0; i < 10; ++i) {
    const std::vector<uint8_t> row = scanRow(2000 + uint32_t(i));
    const DBKEY id = rmRecordCreateIt(r.ctx(), t1, row.data(), int32_t(row.size()), 0);
    ASSERT_GT(id, 0);
    m1[id] = row;
  }
  r.sp.commit();
  EXPECT_EQ(rmHighWater(r.ctx(), kType2), hw) << "the rows went into the clusters given back";
  Model seen;
  EXPECT_EQ(scanAll(r, t1, &seen), RM_ENDSCAN);
  EXPECT_TRUE(seen == m1) << seen.size() << " rows seen of " << m1.size();
}

// A damaged next-cluster link of a table's last cluster: back to its
// first cluster or to itself, to a block inside a cluster, past the
// area's mark, or to a cluster that names another as its previous one.
// The scan returns every row once and ends there, saying so (17990).
TEST(TableRows, AScanEndsAtADamagedClusterLinkHavingReturnedEachRowOnce) {
  struct Case {
    const char* name;
    int to;  // 0 the first cluster, 1 the last itself, 2 inside a cluster, 3 past the mark, 4 the middle one
  } cases[] = {{"back to the first cluster", 0}, {"to itself", 1}, {"inside a cluster", 2},
               {"past the area's mark", 3}, {"back to the middle cluster", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rm r(512);
    const omdesc t = r.table(321);
    const bkAreaDesc* a = r.sp.area(kType2);
    const int R = a->recbits;
    const int64_t cs = a->clusterSize;
    Model m;
    r.sp.begin();
    growByClusters(r, t, 2, &m, 400);
    r.sp.commit();
    std::vector<int64_t> clusters{t.objectBlock >> R};
    for (;;) {
      uint8_t* b = nullptr;
      const QP q = r.sp.lock(kType2, clusters.back() + cs - 1, BM_SHARE, &b);
      DBKEY next = 0;
      std::memcpy(&next, b + BK_NEXTCLUSTER, 8);
      r.sp.release(q);
      if (next == 0) break;
      clusters.push_back(next >> R);
      ASSERT_LT(clusters.size(), 10u);
    }
    ASSERT_EQ(clusters.size(), 3u);
    const int64_t to[] = {clusters[0], clusters[2], clusters[0] + 2, rmHighWater(r.ctx(), kType2) + 1, clusters[1]};
    uint8_t* b = nullptr;
    const QP q = r.sp.lock(kType2, clusters[2] + cs - 1, BM_EXCL, &b);
    const DBKEY link = DBKEY(to[c.to]) << R;
    std::memcpy(b + BK_NEXTCLUSTER, &link, 8);
    r.sp.release(q);
    r.sp.env().messages.clear();
    Model seen;
    EXPECT_EQ(scanAll(r, t, &seen), RM_ENDSCAN);
    EXPECT_TRUE(seen == m) << seen.size() << " rows seen of " << m.size();
    EXPECT_EQ(r.sp.env().count(17990), 1);
  }
}

// A row image of table `table` with one text field, `pad` bytes long.
std::vector<uint8_t> tableRow(int32_t table, size_t pad) {
  std::vector<uint8_t> buf(pad + 64);
  uint32_t len = 0;
  EXPECT_EQ(recRecordNew(table, buf.data(), uint32_t(buf.size()), &len, 2, 0), 0);
  buf.resize(len);
  buf.insert(buf.end() - 1, pad, 0x41);
  return buf;
}

// A logical note of `len` bytes and `code` for row `id` of table `o`: the
// row's block as its address and the row's slot at byte `slotAt`.
std::vector<uint8_t> rowNote(Rm& r, const omdesc& o, DBKEY id, uint8_t len, uint8_t code, size_t slotAt) {
  rmctl rc;
  rc.obj = o;
  EXPECT_EQ(rmLocate(r.ctx(), id, &rc, BM_SHARE), 0);
  std::vector<uint8_t> n(len);
  rlInitNote(n.data(), len, code, RM_NOTE_LOGICAL, 2);
  spacefixture::Space::address(n.data(), kType2, id - rc.slot);
  n[slotAt] = uint8_t(rc.slot);
  r.sp.release(rc.buf);
  return n;
}

// An RL_RMCR note as the create of `id` wrote it, but naming object
// `objnum`.
std::vector<uint8_t> createNote(Rm& r, const omdesc& o, DBKEY id, int16_t objnum) {
  std::vector<uint8_t> n = rowNote(r, o, id, RL_RMCR_LEN, RL_RMCR, RMN_RECNUM);
  std::memcpy(&n[RMN_OBJNUM], &objnum, 2);
  std::memcpy(&n[RMN_OBJ], &o.objectBlock, 8);
  return n;
}

// An RL_RMCHG note of a logical change of row `id` of table `o` from
// `recsz` to `newsz` bytes, for the row where it now stands.
std::vector<uint8_t> changeNote(Rm& r, const omdesc& o, DBKEY id, uint16_t recsz, uint16_t newsz) {
  std::vector<uint8_t> n = rowNote(r, o, id, RL_RMCHG_LEN, RL_RMCHG, RMC_RECNUM);
  std::memcpy(&n[RMC_RECSZ], &recsz, 2);
  std::memcpy(&n[RMC_NEWSZ], &newsz, 2);
  std::memcpy(&n[RMC_OBJNUM], &o.objectNumber, 2);
  std::memcpy(&n[RMC_OBJ], &o.objectBlock, 8);
  return n;
}

TEST(TableRows, UndoOfACreateTakesTheCachedTableOverAWrongObjectNumber) {
  Rm r;
  CacheGuard guard{r.ctx()};
  omdesc t = r.table(301);
  ASSERT_EQ(omCreateEntry(r.ctx(), OM_TABLE, 301, &t, OM_LRU), 0);
  const std::vector<uint8_t> row = tableRow(301, 500);
  ASSERT_EQ(recGetTableNum(row.data(), row.data() + row.size()), 301);
  r.sp.begin();
  const DBKEY id = rmRecordCreateIt(r.ctx(), t, row.data(), int32_t(row.size()), 0);
  ASSERT_GT(id, 0);
  r.sp.commit();
  // The note names object 77, whose rowids the table's blocks would refuse;
  // the image's table number finds the table in the cache.
  std::vector<uint8_t> note = createNote(r, t, id, 77);
  r.sp.begin();
  rmUndoLogicalCreate(r.ctx(), note.data(), uint32_t(row.size()), row.data());
  r.sp.commit();
  int32_t code = 0;
  r.fetch(t, id, &code);
  EXPECT_EQ(code, RM_NOROW);
  r.expectBlocksValid(kType2);
}

TEST(TableRows, WithoutTheCachedTableTheNotesObjectDecides) {
  const auto end = daktest::forkChild([] {
    Rm r;
    r.sp.env().echo = true;
    const omdesc t = r.table(301);
    const std::vector<uint8_t> row = tableRow(301, 500);
    r.sp.begin();
    const DBKEY id = rmRecordCreateIt(r.ctx(), t, row.data(), int32_t(row.size()), 0);
    r.sp.commit();
    // The right object number: undone from the note alone.
    std::vector<uint8_t> note = createNote(r, t, id, 301);
    r.sp.begin();
    rmUndoLogicalCreate(r.ctx(), note.data(), uint32_t(row.size()), row.data());
    r.sp.commit();
    std::printf("UNDONE %d\n", int(r.fetch(t, id).size()));
    // A wrong one cannot be undone: fatal.
    r.sp.begin();
    const DBKEY again = rmRecordCreateIt(r.ctx(), t, row.data(), int32_t(row.size()), 0);
    r.sp.commit();
    note = createNote(r, t, again, 77);
    r.sp.begin();
    rmUndoLogicalCreate(r.ctx(), note.data(), uint32_t(row.size()), row.data());
    std::printf("RETURNED\n");
  });
  EXPECT_NE(end.out.find("UNDONE 0"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("MSG 10565"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
}

// The row notes as written: code, directory flags and object number.
struct LoggedRow {
  int code;
  uint16_t flags;
  int16_t objnum;
};
std::vector<LoggedRow>& loggedRows() {
  static std::vector<LoggedRow> v;
  return v;
}
const rldisp* realRowTable = nullptr;
void recordRowNote(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data) {
  uint16_t flags = 0;
  int16_t objnum = 0;
  std::memcpy(&flags, note + RMN_FLAGS, 2);
  std::memcpy(&objnum, note + RMN_OBJNUM, 2);
  loggedRows().push_back({rlNoteCode(note), flags, objnum});
  realRowTable[rlNoteCode(note)].doFn(ctx, note, block, dlen, data);
}

// Every create and delete note of a table's rows names the table's object
// (a continued fragment's create, which no logical undo reads, names none):
// the undo of a row whose image gives no cached table finds its blocks by it.
TEST(TableRows, RowNotesNameTheTablesObject) {
  Rm r;
  const omdesc t = r.table(302);
  rldisp table[RL_ROWS];
  const rldisp* saved = prldisp;
  std::memcpy(static_cast<void*>(table), saved, sizeof table);
  realRowTable = saved;
  table[RL_RMCR].doFn = recordRowNote;
  table[RL_RMDEL].doFn = recordRowNote;
  prldisp = table;
  struct Restore {
    const rldisp* saved;
    ~Restore() { prldisp = saved; }
  } restore{saved};
  loggedRows().clear();
  r.sp.begin();
  const std::vector<uint8_t> small = tableRow(302, 40), wide = tableRow(302, 20000);
  const DBKEY a = rmRecordCreateIt(r.ctx(), t, small.data(), int32_t(small.size()), 0);
  const DBKEY b = rmRecordCreateIt(r.ctx(), t, wide.data(), int32_t(wide.size()), 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(rmRecordUpdateIt(r.ctx(), t, a, wide.data(), int32_t(wide.size()), 0), 0);
  EXPECT_EQ(rmRecordDeleteIt(r.ctx(), t, b), 0);
  r.sp.commit();
  int creates = 0, deletes = 0;
  for (const LoggedRow& n : loggedRows()) {
    if (n.code == RL_RMCR) {
      ++creates;
      EXPECT_EQ(n.objnum, (n.flags & RM_CONT) ? 0 : 302) << "create, flags " << n.flags;
    } else {
      ++deletes;
      EXPECT_EQ(n.objnum, 302) << "delete, flags " << n.flags;
    }
  }
  EXPECT_GE(creates, 4);
  EXPECT_GE(deletes, 3);
}

// The logical undo of a change that meets a row of another length than the
// change left is fatal (11105) with the row as it stands: here a shrink to
// a prefix, whose difference names none of the current bytes, so nothing
// later would notice the row made from bytes that are not there.
TEST(TableRows, UndoOfAChangeOverARowOfAnotherLengthIsFatal) {
  const auto end = daktest::forkChild([] {
    Rm r;
    r.sp.env().echo = true;
    const omdesc t = r.table(303);
    const std::vector<uint8_t> old = rowBytes(60, 1), now = rowBytes(45, 2);
    const std::vector<uint8_t> shrunk(old.begin(), old.begin() + 20);
    r.sp.begin();
    const DBKEY id = rmRecordCreateIt(r.ctx(), t, old.data(), 60, 0);
    r.sp.commit();
    r.sp.begin();
    CHILD_CHECK(rmRecordUpdateIt(r.ctx(), t, id, now.data(), 45, 0) == 0);
    r.sp.commit();
    // The note of the change of `old` into `shrunk`.
    std::vector<uint8_t> dif(RM_DIFF_HEAD + 80);
    const int32_t dlen = rmGenDif(old.data(), 60, shrunk.data(), 20, dif.data());
    std::vector<uint8_t> n = changeNote(r, t, id, 60, 20);
    r.sp.begin();
    rmUndoLogicalChange(r.ctx(), n.data(), uint32_t(dlen), dif.data());
    std::printf("RETURNED %d\n", r.fetch(t, id) == now ? 1 : 0);
  });
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("MSG 11105"), std::string::npos) << end.out;
}

// The cache's descriptor of the image's table serves a logical undo only
// when it names the note's object block too: a stale entry (the table's
// object since made elsewhere) would put the restored row's fragments on
// another object's chains.
TEST(TableRows, UndoTakesTheCachedTableOnlyWithTheNotesObjectBlock) {
  Rm r(256);
  CacheGuard guard{r.ctx()};
  const omdesc t1 = r.table(304), t2 = r.table(305);
  omdesc stale = t1;
  stale.objectBlock = t2.objectBlock;
  ASSERT_EQ(omCreateEntry(r.ctx(), OM_TABLE, 304, &stale, OM_LRU), 0);
  const std::vector<uint8_t> wide = tableRow(304, 20000), small = tableRow(304, 40);
  r.sp.begin();
  const DBKEY id = rmRecordCreateIt(r.ctx(), t1, small.data(), int32_t(small.size()), 0);
  ASSERT_GT(id, 0);
  r.sp.commit();
  // The note of a change of `wide` into `small`: its undo writes the wide
  // row back, in fragments.
  std::vector<uint8_t> dif(RM_DIFF_HEAD + wide.size() + small.size());
  const int32_t dlen = rmGenDif(wide.data(), int32_t(wide.size()), small.data(), int32_t(small.size()), dif.data());
  std::vector<uint8_t> n = changeNote(r, t1, id, uint16_t(wide.size()), uint16_t(small.size()));
  r.sp.begin();
  rmUndoLogicalChange(r.ctx(), n.data(), uint32_t(dlen), dif.data());
  r.sp.commit();
  EXPECT_EQ(r.fetch(t1, id), wide);
  Model seen1, seen2;
  EXPECT_EQ(scanAll(r, t1, &seen1), RM_ENDSCAN);
  EXPECT_EQ(seen1.size(), 1u);
  EXPECT_EQ(scanAll(r, t2, &seen2), RM_ENDSCAN);
  EXPECT_TRUE(seen2.empty()) << seen2.size() << " rows in the other table";
  EXPECT_EQ(r.sp.env().find(0), nullptr) << "no block of another table was met";
  r.expectBlocksValid(kType2);
}

}  // namespace
}  // namespace rmtable_test
}  // namespace dak
