// The `_StorageObject` row of an index after its delete is rolled back: a
// database on disk with its object rows, an index of three levels deleted
// and rolled back, and a new process that finds the index's row naming the
// new root, under which the same entries stand.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cxtreetest.h"
#include "engine/api/dsmtrans.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxblock.h"
#include "engine/index/cxbtree.h"
#include "engine/index/cxtree.h"
#include "engine/record/om.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/objblk_format.h"
#include "engine/env/dbenv.h"
#include "support/forked.h"
#include "support/testdb.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace cxcreateanchor_test {
namespace {

using cxtreetest::Bytes;
using cxtreetest::leafKey;
using cxtreetest::proper;

constexpr int32_t kArea = 6;
constexpr int16_t kIndex = 5;  // the key propers of cxtreetest name index 5

// The entries under `root`, leaf by leaf (full key and tag); the depth.
void collect(dsmContext* ctx, DBKEY dbkey, int level, std::multiset<Bytes>* out, int* depth) {
  cxBlockHandle h{};
  cxGetIndexBlock(ctx, &h, kArea, dbkey, BM_SHARE);
  ASSERT_NE(h.buffer, 0u);
  ASSERT_EQ(h.ixblk->ih_ixnum, kIndex);
  const bool leaf = h.ixblk->ih_bot == 1;
  std::vector<DBKEY> kids;
  for (const cxtreetest::BlockEntry& x : cxtreetest::blockEntries(h.ixblk)) {
    if (!leaf) {
      kids.push_back(x.child);
    } else if (!x.key.empty()) {
      for (int t : x.tags) {
        Bytes b = x.key;
        b.push_back(static_cast<uint8_t>(t));
        out->insert(b);
      }
    }
  }
  bmReleaseBuffer(ctx, h.buffer);
  if (leaf) *depth = level + 1;
  for (DBKEY c : kids) collect(ctx, c, level + 1, out, depth);
}

TEST(IndexAnchor, RolledBackDeleteNamesTheNewRootInTheObjectRow) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  const auto areas = daktest::typeOneAreas();
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, areas, 3), 0);
  std::multiset<Bytes> model;
  DBKEY oldRoot = 0, newRoot = 0;
  {
    daktest::TestDbConnection c(base, DBOPEN_FILES | DBOPEN_FULL);
    ASSERT_EQ(c.status(), 0);
    dsmContext* ctx = c.ctx();
    const DBKEY obj = int64_t{BK_AREA_OBJBLOCK} << bkAreaDescOf(ctx, kArea)->recbits;
    ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
    ASSERT_EQ(cxCreateIndex(ctx, kIndex, kArea, obj, &oldRoot, 1), kIndex);
    omdesc d{};
    d.area = kArea;
    d.objectNumber = kIndex;
    d.objectBlock = obj;
    d.objectRoot = oldRoot;
    d.objectAssociate = 3;
    d.objectAssociateType = OM_TABLE;
    ASSERT_EQ(daktest::addObjectRow(ctx, OM_INDEX, kIndex, d), 0);
    dsmKey key;
    std::memset(static_cast<void*>(&key), 0, sizeof key);
    key.root = static_cast<uint64_t>(oldRoot);
    key.objectBlock = static_cast<uint64_t>(obj);
    key.index = kIndex;
    key.area = kArea;
    std::mt19937 rng(1026);
    int depth = 0;
    for (int64_t rowid = 100; depth < 3; rowid += 1) {
      ASSERT_LT(rowid, 5000) << "no three levels";
      std::string t(80 + rng() % 40, ' ');
      for (char& ch : t) ch = static_cast<char>('a' + rng() % 26);
      cxtreetest::LeafKey k = leafKey(proper(t), rowid);
      cxIndexOp o = cxtreetest::leafOp(k, &key, CX_OP_TAGS);
      ASSERT_EQ(cxPut(ctx, &o, 0), 0);
      model.insert(cxtreetest::walked(k));
      if (rowid % 50 == 0) {
        std::multiset<Bytes> seen;
        collect(ctx, oldRoot, 0, &seen, &depth);
      }
    }
    ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);

    // Deleted, then rolled back with the freed blocks partly taken.
    ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
    ASSERT_EQ(cxIndexDelete(ctx, kArea, obj, oldRoot, kIndex, 0, nullptr), 0);
    for (int i = 0; i < 2; ++i) {
      cxBlockHandle h{};
      ASSERT_EQ(cxGetNewBlock(ctx, kArea, obj, &h), 0);
      bmReleaseBuffer(ctx, h.buffer);
    }
    int32_t whole = 0;
    ASSERT_EQ(dsmTransaction(ctx, &whole, DSMTXN_UNSAVE, nullptr, nullptr), 0);
    omdesc after{};
    ASSERT_EQ(omGet(ctx, OM_INDEX, kIndex, &after), 0);
    newRoot = after.objectRoot;
    EXPECT_NE(newRoot, oldRoot);
    // The other fields of the row are as they were.
    EXPECT_EQ(after.area, kArea);
    EXPECT_EQ(after.objectBlock, obj);
    EXPECT_EQ(after.objectAssociate, 3);
    EXPECT_EQ(after.objectAssociateType, OM_TABLE);
    std::multiset<Bytes> rebuilt;
    depth = 0;
    collect(ctx, newRoot, 0, &rebuilt, &depth);
    EXPECT_EQ(depth, 3);
    EXPECT_EQ(rebuilt, model);
    EXPECT_EQ(c.disconnect(), 0);
  }
  ASSERT_NE(newRoot, 0);

  // A new process reads the row and walks the tree under it.
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    daktest::installAreaList(base, areas);
    daktest::TestDbConnection c(base);
    if (c.status() != 0) {
      std::printf("connect %d\n", c.status());
      return;
    }
    omdesc d{};
    const int rc = omGet(c.ctx(), OM_INDEX, kIndex, &d);
    std::multiset<Bytes> seen;
    int depth = 0;
    if (rc == 0) collect(c.ctx(), d.objectRoot, 0, &seen, &depth);
    std::printf("omGet %d root %lld depth %d same %d\n", rc, static_cast<long long>(d.objectRoot),
                depth, seen == model ? 1 : 0);
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_EQ(end.out, "omGet 0 root " + std::to_string(newRoot) + " depth 3 same 1\n");
}

}  // namespace
}  // namespace cxcreateanchor_test
}  // namespace dak
