// Rows of real tables in a Type II area, each with its own object block
// and clusters: a table scan that follows one table's clusters between
// another's, and logical undo that finds the table through the object
// cache.
#include <gtest/gtest.h>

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

// A row image of table `table` with one text field, `pad` bytes long.
std::vector<uint8_t> tableRow(int32_t table, size_t pad) {
  std::vector<uint8_t> buf(pad + 64);
  uint32_t len = 0;
  EXPECT_EQ(recRecordNew(table, buf.data(), uint32_t(buf.size()), &len, 2, 0), 0);
  buf.resize(len);
  buf.insert(buf.end() - 1, pad, 0x41);
  return buf;
}

// An RL_RMCR note as the create of `id` wrote it, but naming object
// `objnum`.
std::vector<uint8_t> createNote(Rm& r, const omdesc& o, DBKEY id, int16_t objnum) {
  rmctl rc;
  rc.obj = o;
  EXPECT_EQ(rmLocate(r.ctx(), id, &rc, BM_SHARE), 0);
  std::vector<uint8_t> n(RL_RMCR_LEN);
  rlInitNote(n.data(), RL_RMCR_LEN, RL_RMCR, RM_NOTE_LOGICAL, 2);
  spacefixture::Space::address(n.data(), kType2, id - rc.slot);
  n[RMN_RECNUM] = uint8_t(rc.slot);
  std::memcpy(&n[RMN_OBJNUM], &objnum, 2);
  std::memcpy(&n[RMN_OBJ], &o.objectBlock, 8);
  r.sp.release(rc.buf);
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

}  // namespace
}  // namespace rmtable_test
}  // namespace dak
