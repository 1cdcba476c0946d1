// Rows at the limits of the block format, for every block size and for the
// fewest and the most rows a block may hold: the longest row a block takes
// whole and the lengths around it, rows that must span many blocks up to
// the row limit, blocks filled to their last slot. Each step is checked
// against a model of the rows that should stand (every row read back whole,
// every row block structurally valid, a table scan returning each row
// once), and a rolled-back transaction of changes at the same limits must
// leave the committed rows as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/log/rltm.h"
#include "engine/record/row_format.h"
#include "rmfixture.h"

namespace dak {
namespace {

using rmtest::Model;
using rmtest::Rm;
using rmtest::kType1;
using rmtest::kType2;
using rmtest::rowBytes;

struct Shape {
  uint32_t shift;   // block size 1 << shift
  uint16_t recbits; // rows per block: 1 << recbits, at most 255
};

// Every row of the model read back whole, nothing else found by a scan.
void expectModel(Rm& r, const omdesc& o, const Model& model) {
  for (const auto& [id, row] : model) {
    int32_t code = 0;
    const std::vector<uint8_t> got = r.fetch(o, id, &code);
    EXPECT_EQ(code, int32_t(row.size())) << "rowid " << id;
    EXPECT_TRUE(got == row) << "rowid " << id << " read back other bytes";
  }
  // A table scan passes over large-object rows (first byte 234 to 237).
  Model scanned;
  for (const auto& [id, row] : model)
    if (row[0] < 234 || row[0] > 237) scanned[id] = row;
  Model seen;
  EXPECT_EQ(rmtest::scanAll(r, o, &seen), RM_ENDSCAN);
  EXPECT_TRUE(seen == scanned) << "the scan found " << seen.size() << " rows, " << scanned.size() << " expected";
}

// The lengths worth storing in a block of `bodySize` bytes: around the
// room of an empty block (one directory entry and the length field taken),
// around half of it, and rows of many blocks up to the row limit.
std::vector<int32_t> limitLengths(int32_t bodySize) {
  const int32_t room = bodySize - RMB_HEADER - 2 - 2;
  std::vector<int32_t> v;
  for (int32_t d = -3; d <= 3; ++d) v.push_back(room + d);
  for (int32_t d = -1; d <= 1; ++d) v.push_back(room / 2 + d);
  for (int32_t n : {2, 3, 7})
    if (n * room + 1 < RM_MAX_ROW) v.push_back(n * room + 1);
  for (int32_t d : {-1, 0}) v.push_back(RM_MAX_ROW + d);
  v.push_back(1);
  return v;
}

int32_t bodyOf(Rm& r, int32_t area) {
  const bkAreaDesc* a = r.sp.area(area);
  // A Type II row block's body starts after the full block header.
  return int32_t(a->blockSize) - (a->version > 1 ? int32_t(sizeof(bkBlockHeader)) : int32_t(BKHDR_TYPE1_SIZE));
}

TEST(RowLimits, EveryBlockSizeStoresItsLongestRowsAndFillsItsLastSlot) {
  for (const Shape s : {Shape{10, 1}, Shape{10, 8}, Shape{11, 8}, Shape{12, 2}, Shape{12, 8}, Shape{13, 8}}) {
    for (int32_t area : {kType1, kType2}) {
      SCOPED_TRACE(testing::Message() << "block " << (1 << s.shift) << " recbits " << s.recbits << " area "
                                      << area);
      spacefixture::Options opt = rmtest::options(int64_t{1} << (21 - s.shift));  // 2 MB
      opt.shift = s.shift;
      opt.recbits1 = s.recbits;
      opt.recbits2 = s.recbits;
      opt.buffers = 256;
      Rm r(opt);
      // Rows of a table of its own in the Type II area: a scan follows the
      // table's clusters.
      const omdesc o = area == kType1 ? r.obj(area) : r.table(301);
      const int32_t limit = rmRowLimit(s.recbits);
      Model model;
      uint32_t seed = s.shift * 100000 + s.recbits * 1000 + uint32_t(area);

      // Short rows until several blocks are full to their last slot, then
      // rows at the length limits.
      r.sp.begin();
      for (int n = 0; n < 3 * limit + 2; ++n) {
        const std::vector<uint8_t> row = rowBytes(size_t(1 + n % 3), ++seed);
        const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
        ASSERT_GT(id, 0);
        ASSERT_EQ(model.count(id), 0u) << "rowid handed out twice: " << id;
        model[id] = row;
      }
      std::map<DBKEY, int> perBlock;
      for (const auto& [id, row] : model) ++perBlock[id >> s.recbits];
      for (const auto& [block, n] : perBlock) EXPECT_LE(n, limit) << "block " << block;
      // Where the body holds the row limit of the shortest rows (6 bytes
      // and a directory entry each) beside the room kept free for growth,
      // some block must reach its last slot.
      const int32_t createRoom = int32_t(rmDefaultCreateLimit(int32_t(1) << s.shift));
      if (RMB_HEADER + limit * (RM_MIN_ROW_SPACE + 2) + createRoom < bodyOf(r, area)) {
        EXPECT_TRUE(std::any_of(perBlock.begin(), perBlock.end(), [&](const auto& e) { return e.second == limit; }))
            << "no block was filled to its last slot";
      }
      for (int32_t len : limitLengths(bodyOf(r, area))) {
        SCOPED_TRACE(len);
        const std::vector<uint8_t> row = rowBytes(size_t(len), ++seed);
        const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), len, 0);
        ASSERT_GT(id, 0);
        ASSERT_EQ(model.count(id), 0u) << "rowid handed out twice: " << id;
        model[id] = row;
      }
      // One byte past the row limit is refused, and nothing is written.
      const std::vector<uint8_t> over = rowBytes(size_t(RM_MAX_ROW) + 1, ++seed);
      EXPECT_EQ(rmRecordCreateIt(r.ctx(), o, over.data(), RM_MAX_ROW + 1, 0), RM_TOOLONG);
      EXPECT_EQ(rmRecordUpdateIt(r.ctx(), o, model.begin()->first, over.data(), RM_MAX_ROW + 1, 0), RM_TOOLONG);
      r.sp.commit();
      r.expectBlocksValid(area);
      expectModel(r, o, model);
      if (HasFailure()) return;

      // Changes at the same limits: every row takes another length of the
      // table (growing into many blocks, shrinking to one), every third is
      // deleted; then the same again rolled back.
      const std::vector<int32_t> lengths = limitLengths(bodyOf(r, area));
      auto change = [&](Model& m) {
        std::mt19937 g(seed);
        std::vector<DBKEY> ids;
        for (const auto& e : m) ids.push_back(e.first);
        for (size_t i = 0; i < ids.size(); ++i) {
          const DBKEY id = ids[i];
          if (i % 3 == 2) {
            ASSERT_EQ(rmRecordDeleteIt(r.ctx(), o, id), 0) << id;
            m.erase(id);
            continue;
          }
          const int32_t len = i % 2 ? lengths[g() % lengths.size()] : int32_t(1 + g() % 40);
          const std::vector<uint8_t> row = rowBytes(size_t(len), ++seed);
          const int rc = rmRecordUpdateIt(r.ctx(), o, id, row.data(), len, 0);
          if (rc == RM_LOBNOGROW) {
            // Random bytes that begin as a large object's data record
            // does, short, in a full block of a Type II area: such a
            // record cannot grow, and stays as it was.
            const std::vector<uint8_t>& was = m[id];
            ASSERT_TRUE(area == kType2 && !was.empty() && (was[0] == BLOB_RES_2 || was[0] == CLOB_RES_2) &&
                        was.size() <= 7 && size_t(len) > was.size())
                << id << " to " << len;
            ASSERT_EQ(r.fetch(o, id), was) << id;
            continue;
          }
          ASSERT_EQ(rc, 0) << id << " to " << len;
          m[id] = row;
        }
      };
      const Model committed = model;
      r.sp.begin();
      Model undone = model;
      change(undone);
      if (HasFailure()) return;
      expectModel(r, o, undone);
      tmrej(r.ctx(), 0, nullptr);
      r.sp.commit();
      r.expectBlocksValid(area);
      expectModel(r, o, committed);
      if (HasFailure()) return;

      r.sp.begin();
      change(model);
      if (HasFailure()) return;
      r.sp.commit();
      r.expectBlocksValid(area);
      expectModel(r, o, model);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace dak
