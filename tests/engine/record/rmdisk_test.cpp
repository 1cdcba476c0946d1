// Rows on a database on disk: random creates, updates and deletes in a
// Type II area against a model, every row block checked after each step;
// after a clean disconnect a new process connects and finds the same rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/dsmtrans.h"
#include "engine/record/rm.h"
#include "engine/record/rmblock_format.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/bkspace.h"
#include "support/forked.h"
#include "support/testdb.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace rmdisk_test {
namespace {

constexpr int32_t kArea = 8;  // Type II, cluster size 8, 64 rows a block

using Model = std::map<DBKEY, std::vector<uint8_t>>;

// Every row block of the area up to its high-water mark passes the full
// check; the number checked.
int checkBlocks(dsmContext* ctx) {
  bkAreaDesc* a = nullptr;
  EXPECT_EQ(bkAreaFtblGet(ctx, kArea, nullptr, &a), 0);
  int checked = 0;
  for (int64_t n = 1; n <= rmHighWater(ctx, kArea); ++n) {
    uint8_t* b = nullptr;
    const QP q = bmLocateBuffer2(ctx, kArea, n << a->recbits, BM_SHARE, &b, nullptr, nullptr);
    if ((b[4] & 0x3f) == RMBLK) {
      const int32_t at = bkBodyOffsetChecked(b, int32_t(a->blockSize), true, 4);
      rmBlockError e;
      EXPECT_EQ(rmBlockValid(ctx, b, b + at, int32_t(a->blockSize) - at, kArea, 1, &e), 0)
          << "block " << n << " message " << e.msgNumber;
      ++checked;
    }
    bmReleaseBuffer(ctx, q);
  }
  return checked;
}

std::string fetchAll(dsmContext* ctx, const omdesc& o, const Model& model) {
  std::vector<uint8_t> buf(RM_MAX_ROW);
  int same = 0;
  for (const auto& [id, row] : model) {
    const int32_t n = rmRecordFetch(ctx, o, id, buf.data(), int32_t(buf.size()), 0);
    same += n == int32_t(row.size()) && std::equal(row.begin(), row.end(), buf.begin());
  }
  return "same " + std::to_string(same) + " of " + std::to_string(model.size());
}

TEST(RowsOnDisk, RandomChangesSurviveAReopenInANewProcess) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeTestDb(base, 8192, daktest::typeTwoAreas()), 0);
  omdesc o{};
  o.area = kArea;
  Model model;
  {
    daktest::TestDbConnection c(base);
    ASSERT_EQ(c.status(), 0) << ::testing::PrintToString(c.messages());
    dsmContext* ctx = c.ctx();
    std::mt19937 g(2718);
    ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
    for (int step = 0; step < 120; ++step) {
      // Half creates, a quarter each updates and deletes: the table grows.
      const unsigned pick = g() % 4;
      const unsigned op = model.size() < 5 || pick < 2 ? 0 : pick - 1;
      const size_t len = g() % 3 == 0 ? 3000 + g() % 12000 : 1 + g() % 400;
      std::vector<uint8_t> row(len);
      for (auto& b : row) b = uint8_t(g());
      if (op == 0) {
        const DBKEY id = rmRecordCreateIt(ctx, o, row.data(), int32_t(len), 0);
        ASSERT_GT(id, 0);
        ASSERT_EQ(model.count(id), 0u);
        model[id] = row;
      } else {
        auto it = model.begin();
        std::advance(it, g() % model.size());
        if (op == 1) {
          ASSERT_EQ(rmRecordUpdateIt(ctx, o, it->first, row.data(), int32_t(len), 0), 0);
          it->second = row;
        } else {
          ASSERT_EQ(rmRecordDeleteIt(ctx, o, it->first), 0);
          model.erase(it);
        }
      }
      EXPECT_GT(checkBlocks(ctx), 0);
      if (HasFailure()) return;
    }
    ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);
    EXPECT_GE(model.size(), 20u);
    EXPECT_EQ(fetchAll(ctx, o, model), "same " + std::to_string(model.size()) + " of " + std::to_string(model.size()));
    EXPECT_EQ(c.disconnect(), 0);
  }
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    daktest::installAreaList(base, daktest::typeTwoAreas());
    daktest::TestDbConnection c(base);
    if (c.status() != 0) {
      std::printf("connect %d\n", c.status());
      return;
    }
    std::printf("%s\n", fetchAll(c.ctx(), o, model).c_str());
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("same " + std::to_string(model.size()) + " of " + std::to_string(model.size())),
            std::string::npos)
      << end.out;
}

// A test database's log has one cluster of 16384 bytes, the smallest there
// is. A row of nearly a block changed in place into different bytes makes a
// difference record of both images, more than such a cluster holds: the
// change still goes through and reads back, and the database stays open.
TEST(RowsOnDisk, AChangeOfTwoWholeBlockImagesFitsTheSmallestLogCluster) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeTestDb(base, 8192, daktest::typeTwoAreas()), 0);
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    daktest::TestDbConnection c(base, 0x3);
    if (c.status() != 0) {
      std::printf("connect %d\n", c.status());
      return;
    }
    omdesc o{};
    o.area = kArea;
    std::mt19937 g(5);
    // A short row grown in place to fill its block, then changed whole.
    std::vector<uint8_t> tiny(10), first(8100), second(8090);
    for (auto* v : {&tiny, &first, &second}) {
      for (auto& b : *v) b = uint8_t(g());
    }
    dsmContext* ctx = c.ctx();
    dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr);
    const DBKEY id = rmRecordCreateIt(ctx, o, tiny.data(), int32_t(tiny.size()), 0);
    rmRecordUpdateIt(ctx, o, id, first.data(), int32_t(first.size()), 0);
    dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr);
    dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr);
    const int updated = rmRecordUpdateIt(ctx, o, id, second.data(), int32_t(second.size()), 0);
    dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr);
    Model m{{id, second}};
    std::printf("updated %d %s blocks %d\n", updated, fetchAll(ctx, o, m).c_str(), checkBlocks(ctx) > 0);
    std::printf("disconnect %d\n", c.disconnect());
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("updated 0 same 1 of 1 blocks 1"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("disconnect 0"), std::string::npos) << end.out;
}

}  // namespace
}  // namespace rmdisk_test
}  // namespace dak
