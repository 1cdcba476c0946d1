// Rows at the edges of a block's directory and space: a directory that
// reaches the area's rows per block while bytes remain, a row that fills
// a block to its last byte and updates of it to the same and other
// lengths, and a slot freed by a delete and taken again by a create, each
// order rolled back. Every step is checked against a model of the rows
// that should stand and every row block against the format's rules.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/log/rltm.h"
#include "rmfixture.h"
#include "support/forked.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace rmedge_test {
namespace {

using rmtest::kType1;
using rmtest::kType2;
using rmtest::Model;
using rmtest::Rm;
using rmtest::rowBytes;

void expectModel(Rm& r, const omdesc& o, const Model& m) {
  for (const auto& [id, row] : m) EXPECT_EQ(r.fetch(o, id), row) << "row " << id;
  r.expectBlocksValid(o.area);
}

// The row control of a row (its block released).
rmctl located(Rm& r, const omdesc& o, DBKEY id) {
  rmctl rc;
  rc.obj = o;
  rmObjectDefaults(r.ctx(), &rc.obj);
  EXPECT_EQ(rmLocate(r.ctx(), id, &rc, BM_SHARE), 0) << "row " << id;
  if (rc.buf) r.sp.release(rc.buf);
  return rc;
}

DBKEY blockOf(Rm& r, int32_t area, DBKEY id) { return id & ~((DBKEY{1} << r.sp.area(area)->recbits) - 1); }

// The block takes as many rows as the area's rows per block and no more,
// bytes to spare: the next row goes to another block, and the full
// block's counts say so. A row deleted there keeps its slot (a
// placeholder) for the rest of the transaction, so a create in the same
// transaction goes elsewhere too; rolled back, the row is there again.
TEST(RowEdges, ADirectoryFullWithBytesToSpareSendsTheNextRowElsewhere) {
  for (int32_t area : {kType1, kType2}) {
    SCOPED_TRACE("area " + std::to_string(area));
    Rm r;
    const omdesc o = r.obj(area);
    const int limit = rmRowLimit(r.sp.area(area)->recbits);
    Model m;
    r.sp.begin();
    DBKEY first = 0;
    for (int i = 0; i <= limit; ++i) {
      const std::vector<uint8_t> row = rowBytes(1 + i % 3, uint32_t(i));
      const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
      ASSERT_GT(id, 0);
      if (i == 0) first = blockOf(r, area, id);
      if (i < limit) {
        EXPECT_EQ(blockOf(r, area, id), first) << "row " << i;
      } else {
        EXPECT_NE(blockOf(r, area, id), first) << "the row past the limit";
      }
      m[id] = row;
    }
    r.sp.commit();
    const rmctl rc = located(r, o, first);
    EXPECT_EQ(rmNumdir(rc.body), limit);
    EXPECT_EQ(rmFreedir(rc.body), 0);
    // Each row takes 6 bytes (a row of 1 to 3 bytes and its length) and its entry 2.
    EXPECT_EQ(rmFreeBytes(rc.body), rc.bodySize - RMB_HEADER - 8 * limit);
    EXPECT_GT(rmFreeBytes(rc.body), 100);
    expectModel(r, o, m);

    const DBKEY gone = first + limit / 2;
    r.sp.begin();
    ASSERT_EQ(rmRecordDeleteIt(r.ctx(), o, gone), 0);
    const std::vector<uint8_t> row = rowBytes(2, 99);
    const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), 2, 0);
    EXPECT_NE(blockOf(r, area, id), first) << "a live placeholder's slot was taken";
    tmrej(r.ctx(), 0, nullptr);
    r.sp.commit();
    expectModel(r, o, m);
    int32_t code = 0;
    r.fetch(o, id, &code);
    EXPECT_EQ(code, RM_NOROW);
  }
}

// A row of exactly the room of an empty block (its length and directory
// entry taken) is stored whole and leaves no free byte; an update to the
// same length changes it in place; one byte more splits it in its slot,
// and back to the room it is whole in its block again. Rolled back, the
// first image stands, whole.
TEST(RowEdges, ARowThatFillsABlockAndUpdatesAroundItsLength) {
  for (uint32_t shift : {10u, 13u}) {
    for (int32_t area : {kType1, kType2}) {
      SCOPED_TRACE("area " + std::to_string(area) + " block size " + std::to_string(1 << shift));
      int32_t bodySize = 0;
      {
        Rm probe(64, shift);
        const std::vector<uint8_t> row = rowBytes(1, 1);
        probe.sp.begin();
        const DBKEY id = rmRecordCreateIt(probe.ctx(), probe.obj(area), row.data(), 1, 0);
        probe.sp.commit();
        bodySize = located(probe, probe.obj(area), id).bodySize;
      }
      ASSERT_GT(bodySize, 0);
      const int32_t room = bodySize - RMB_HEADER - 2 - 2;
      Rm r(64, shift);
      const omdesc o = r.obj(area);
      const std::vector<uint8_t> full = rowBytes(size_t(room), 2);
      r.sp.begin();
      const DBKEY id = rmRecordCreateIt(r.ctx(), o, full.data(), room, 0);
      r.sp.commit();
      ASSERT_GT(id, 0);
      rmctl rc = located(r, o, id);
      EXPECT_FALSE(rc.flags & RM_SPLITREC) << "the row was split";
      EXPECT_EQ(rmFreeBytes(rc.body), 0);
      expectModel(r, o, {{id, full}});

      r.sp.begin();
      struct Step {
        int32_t len;
        bool split;
      } steps[] = {{room, false}, {room + 1, true}, {room, false}, {room - 1, false}, {room, false}};
      uint32_t seed = 10;
      for (const Step& s : steps) {
        SCOPED_TRACE("to " + std::to_string(s.len));
        const std::vector<uint8_t> row = rowBytes(size_t(s.len), ++seed);
        ASSERT_EQ(rmRecordUpdateIt(r.ctx(), o, id, row.data(), s.len, 0), 0);
        rc = located(r, o, id);
        EXPECT_EQ(bool(rc.flags & RM_SPLITREC), s.split);
        if (!s.split) {
          EXPECT_EQ(rmFreeBytes(rc.body), room - s.len);
        }
        expectModel(r, o, {{id, row}});
      }
      tmrej(r.ctx(), 0, nullptr);
      r.sp.commit();
      expectModel(r, o, {{id, full}});
      EXPECT_FALSE(located(r, o, id).flags & RM_SPLITREC);
    }
  }
}

// A slot freed by a delete and taken by a create: the delete committed and
// the create rolled back, the create and a delete of its row rolled back,
// a delete and a create in one transaction rolled back, in either order.
// The committed rows stand, the rowid freed holds no row, and the slot is
// taken again by the next create.
TEST(RowEdges, ASlotFreedAndTakenAgainRolledBackInEitherOrder) {
  struct Case {
    const char* name;
    bool deleteCommitted;  // the row of slot 2 deleted in a transaction of its own first
    const char* steps;     // in the rolled-back transaction: d delete row 2, c create, x delete the created row
  } cases[] = {
      {"delete committed, then a create rolled back", true, "c"},
      {"delete committed, then a create and its delete rolled back", true, "cx"},
      {"a delete then a create rolled back", false, "dc"},
      {"a create then a delete rolled back", false, "cd"},
      {"a delete, a create and its delete rolled back", false, "dcx"},
  };
  for (int32_t area : {kType1, kType2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in area " + std::to_string(area));
      Rm r;
      const omdesc o = r.obj(area);
      Model m;
      std::vector<DBKEY> ids;
      r.sp.begin();
      for (uint32_t i = 0; i < 5; ++i) {
        const std::vector<uint8_t> row = rowBytes(30 + 10 * i, i);
        ids.push_back(rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0));
        ASSERT_GT(ids.back(), 0);
        m[ids.back()] = row;
      }
      r.sp.commit();
      const DBKEY freed = ids[2];
      if (c.deleteCommitted) {
        r.sp.begin();
        ASSERT_EQ(rmRecordDeleteIt(r.ctx(), o, freed), 0);
        r.sp.commit();
        m.erase(freed);
      }
      const Model committed = m;
      r.sp.begin();
      DBKEY created = 0;
      for (const char* s = c.steps; *s; ++s) {
        if (*s == 'd') {
          ASSERT_EQ(rmRecordDeleteIt(r.ctx(), o, freed), 0);
        } else if (*s == 'x') {
          ASSERT_EQ(rmRecordDeleteIt(r.ctx(), o, created), 0);
        } else {
          const std::vector<uint8_t> row = rowBytes(35, 77);
          created = rmRecordCreateIt(r.ctx(), o, row.data(), 35, 0);
          ASSERT_GT(created, 0);
          // A placeholder of an ended transaction gives its slot back; one of
          // this transaction keeps it.
          if (c.deleteCommitted) {
            EXPECT_EQ(created, freed) << "the freed slot was not taken again";
          } else {
            EXPECT_NE(created, freed) << "a live placeholder's slot was taken";
          }
        }
      }
      tmrej(r.ctx(), 0, nullptr);
      r.sp.commit();
      expectModel(r, o, committed);
      for (DBKEY id : {freed, created}) {
        if (committed.count(id)) continue;
        int32_t code = 0;
        r.fetch(o, id, &code);
        EXPECT_EQ(code, RM_NOROW) << "rowid " << id;
      }
      // The next transaction's create takes a slot of the block again and
      // stands.
      r.sp.begin();
      const std::vector<uint8_t> row = rowBytes(40, 88);
      const DBKEY next = rmRecordCreateIt(r.ctx(), o, row.data(), 40, 0);
      r.sp.commit();
      ASSERT_GT(next, 0);
      EXPECT_EQ(blockOf(r, area, next), blockOf(r, area, ids[0]));
      m = committed;
      m[next] = row;
      expectModel(r, o, m);
    }
  }
}

// A row of 1 to 3 bytes still takes 6 (its length and the row's least
// space) and a new slot its directory entry: with a create limit of 1 (a
// large object's may be) a block with 6 free bytes on the table's chain
// is no place for it, and the row goes elsewhere. The search had counted
// its length and 2 bytes only, and the insert ended the database (817).
// Run in a child, where such an end shows as its status.
TEST(RowEdges, AShortRowNeedsItsLeastSpaceAndEntryFromTheBlockItIsGiven) {
  for (int32_t area : {kType1, kType2}) {
    for (const int32_t len : {1, 2, 3}) {
      SCOPED_TRACE("area " + std::to_string(area) + ", " + std::to_string(len) + " bytes");
      // The child counts only its own failures, not those it inherits.
      const int earlier = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        Rm r;
        omdesc o = r.obj(area);
        o.createLimit = 1;
        o.tossLimit = 2;
        Model m;
        r.sp.begin();
        const std::vector<uint8_t> a = rowBytes(40, 1);
        const DBKEY first = rmRecordCreateIt(r.ctx(), o, a.data(), int32_t(a.size()), 0);
        CHILD_CHECK(first > 0);
        m[first] = a;
        // A second row leaves the block 6 bytes: its entry and length take 4.
        const std::vector<uint8_t> b = rowBytes(size_t(rmFreeBytes(located(r, o, first).body)) - 10, 2);
        const DBKEY second = rmRecordCreateIt(r.ctx(), o, b.data(), int32_t(b.size()), 0);
        CHILD_CHECK(blockOf(r, area, second) == blockOf(r, area, first));
        m[second] = b;
        CHILD_CHECK(rmFreeBytes(located(r, o, first).body) == 6);
        const std::vector<uint8_t> c = rowBytes(size_t(len), 3);
        const DBKEY third = rmRecordCreateIt(r.ctx(), o, c.data(), len, 0);
        std::printf("\nCREATE %d\n", third > 0 ? 1 : 0);
        m[third] = c;
        r.sp.commit();
        expectModel(r, o, m);
        const int parts = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        std::printf("\nFAILURES %d\n", parts - earlier);
      });
      EXPECT_EQ(end.status, 0) << end.out;
      EXPECT_NE(end.out.find("\nCREATE 1\n"), std::string::npos) << end.out;
      EXPECT_NE(end.out.find("\nFAILURES 0\n"), std::string::npos) << end.out;
    }
  }
}

}  // namespace
}  // namespace rmedge_test
}  // namespace dak
