// Rolling back an object's creation and an object's deletion on a database
// on disk, through the storage-manager transaction call: the object list
// and the free-cluster list end as the rollback rules say. Read back from
// the extent file by a Python struct reader after the buffers are written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>
#include <sstream>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmtrans.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchain_format.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/objblk_format.h"
#include "support/oracle.h"
#include "support/packed.h"
#include "support/testdb.h"

using namespace dak;

// Its own namespace: the folder's test files are compiled as one unit.
namespace objrollback_test {

namespace {

constexpr int32_t kArea = 8;  // cluster size 8, 64 records a block
constexpr int32_t kBs = 8192;
constexpr int kRecbits = 6;

DBKEY dbk(int64_t block) { return block << kRecbits; }

// What Python reads from area 8's first extent: the free-cluster list's
// head and tail (blocks), the object list ("count" then "slot:block" or
// "slot:-trid"), and for each cluster asked its first block's
// transactionId and its last block's nextCluster/prevCluster (blocks).
std::string readSpace(const std::string& path, std::initializer_list<int> clusters) {
  std::ostringstream py;
  py << "import struct\nbs, rb = " << kBs << ", " << kRecbits << "\n"
     << "d = open('" << path << "', 'rb').read()\n"
     << "def blk(n): return d[n * bs:(n + 1) * bs]\n"
     << "def hs(b): return struct.unpack_from('<H', b, 18)[0]\n"
     << "o = blk(2)\n"
     << "ff, lf = struct.unpack_from('<qq', o, hs(o) + 80)\n"
     << "out = ['free=%d..%d' % (ff >> rb, lf >> rb)]\n"
     << "l = blk(6)\n"
     << "nxt, prv, num = struct.unpack_from('<qqI', l, hs(l))\n"
     << "slots = ['list=%d' % num]\n"
     << "for k in range((bs - hs(l) - 24) // 24):\n"
     << "    od, = struct.unpack_from('<q', l, hs(l) + 20 + 24 * k + 8)\n"
     << "    if od > 0: slots.append('%d:%d' % (k, od >> rb))\n"
     << "    elif od < 0: slots.append('%d:%d' % (k, od))\n"
     << "out.append(' '.join(slots))\n"
     << "for c in (";
  for (int c : clusters) py << c << ",";
  py << "):\n"
     << "    f, z = blk(c), blk(c + 7)\n"
     << "    assert hs(f) == 76 and hs(z) == 80, c\n"
     << "    t, = struct.unpack_from('<i', f, 64)\n"
     << "    n, p = struct.unpack_from('<qq', z, 64)\n"
     << "    out.append('%d:t=%d,next=%d,prev=%d' % (c, t, n >> rb, p >> rb))\n"
     << "print(' | '.join(out))\n";
  return daktest::python(py.str());
}

class Db {
 public:
  Db() {
    EXPECT_EQ(daktest::makeTestDb(base(), kBs, daktest::typeTwoAreas()), 0);
    // A full open: the before-image log too.
    conn = std::make_unique<daktest::TestDbConnection>(base(), 0x3);
    EXPECT_EQ(conn->status(), 0) << ::testing::PrintToString(conn->messages());
    bkAreaFtblGet(ctx(), kArea, nullptr, &area);
  }
  std::string base() const { return dir / "db"; }
  dsmContext* ctx() const { return conn->ctx(); }

  int32_t begin() {
    EXPECT_EQ(dsmTransaction(ctx(), nullptr, DSMTXN_START, nullptr, nullptr), 0);
    int32_t trid = 0;
    dsmTransactionInfo(ctx(), &trid, nullptr, nullptr, nullptr);
    return trid;
  }
  void commit() { EXPECT_EQ(dsmTransaction(ctx(), nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0); }
  // Rolls the whole transaction back and ends it.
  void rollBack() {
    int32_t sp = 0;
    EXPECT_EQ(dsmTransaction(ctx(), &sp, DSMTXN_UNSAVE, nullptr, nullptr), 0);
    int32_t active = -1;
    dsmTransactionInfo(ctx(), nullptr, nullptr, nullptr, &active);
    EXPECT_EQ(active, 0);
  }

  // An object of `clusters` clusters, as creation makes it: its first
  // cluster for its object block, further ones for its rows, its entry
  // added to the object list. The entry.
  objListEntry create(uint16_t id, int clusters) {
    objListEntry e{};
    e.serialNumber = 500 + id;
    e.objectType = 1;
    e.objectId = id;
    QP q = bkGetFromFreeChain(ctx(), area, &e, dbk(BK_AREA_OBJBLOCK), 0, OBJECTBLK, BK_TAKE_FIRST,
                              BK_RMCOUNT_NONE);
    EXPECT_NE(q, 0u);
    e.objDbkey = bmBuf(ctx(), q)->bt_dbkey;
    bmReleaseBuffer(ctx(), q);
    for (int i = 1; i < clusters; ++i) {
      q = bkGetFromFreeChain(ctx(), area, &e, e.objDbkey, 0, RMBLK, BK_TAKE_FIRST, BK_RMCOUNT_NONE);
      EXPECT_NE(q, 0u);
      bmReleaseBuffer(ctx(), q);
    }
    bkObjListAddEntry(ctx(), kArea, dbk(BK_AREA_OBJBLOCK), &e);
    return e;
  }
  // Deletion: the entry leaves the list and the run joins the free list.
  void remove(const objListEntry& e, int32_t trid) {
    bkObjListRemoveEntry(ctx(), kArea, dbk(BK_AREA_OBJBLOCK), e.objDbkey);
    bkClistAddEntry(ctx(), kArea, dbk(BK_AREA_OBJBLOCK), e.objDbkey, trid);
  }

  // The area's high-water block, from its area object block.
  int64_t mark() {
    uint8_t* data = nullptr;
    int32_t length = 0;
    const QP q = bmLocateBuffer2(ctx(), kArea, dbk(BK_AREA_OBJBLOCK), BM_SHARE, nullptr, &data,
                                 &length);
    OBJBLK o{};
    std::memcpy(&o, data, sizeof o);
    bmReleaseBuffer(ctx(), q);
    return o.hiWaterBlock;
  }

  std::string disk(std::initializer_list<int> clusters) {
    bmFlushx(ctx(), 1);
    return readSpace(daktest::extentPath(base(), kArea, 1), clusters);
  }

  daktest::ScratchDir dir;
  std::unique_ptr<daktest::TestDbConnection> conn;
  bkAreaDesc* area = nullptr;
};

}  // namespace

TEST(ObjectRollback, CreationAndDeletionRolledBackLeaveTheListsAsTheRulesSay) {
  Db db;
  ASSERT_EQ(db.conn->status(), 0);
  ASSERT_NE(db.area, nullptr);
  db.begin();
  const objListEntry x = db.create(10, 2);  // clusters 8 and 16
  db.commit();
  ASSERT_EQ(daktest::byValue(x.objDbkey), dbk(8));

  // A creation rolled back: the slot keeps minus the transaction, the
  // object's cluster joins the free list stamped with it.
  const int32_t b = db.begin();
  const objListEntry y = db.create(11, 1);  // cluster 24
  ASSERT_EQ(daktest::byValue(y.objDbkey), dbk(24));
  EXPECT_EQ(db.disk({24}), "free=0..0 | list=3 0:2 1:8 2:24 | 24:t=0,next=0,prev=0\n");
  db.rollBack();
  EXPECT_EQ(db.disk({8, 16, 24}), "free=24..24 | list=2 0:2 1:8 2:-" + std::to_string(b) +
                                      " | 8:t=0,next=16,prev=0 | 16:t=0,next=0,prev=8 | 24:t=" +
                                      std::to_string(b) + ",next=0,prev=0\n");

  // A deletion rolled back: the entry again in its slot, the two-cluster
  // run out of the free list behind cluster 24, whose link is cut again;
  // the run's own links and stamp as before.
  const int32_t c = db.begin();
  db.remove(x, c);
  EXPECT_EQ(db.disk({8, 16, 24}), "free=24..16 | list=1 0:2 1:-" + std::to_string(c) + " 2:-" +
                                      std::to_string(b) + " | 8:t=" + std::to_string(c) +
                                      ",next=16,prev=24 | 16:t=0,next=0,prev=8 | 24:t=" +
                                      std::to_string(b) + ",next=8,prev=0\n");
  db.rollBack();
  EXPECT_EQ(db.disk({8, 16, 24}), "free=24..24 | list=2 0:2 1:8 2:-" + std::to_string(b) +
                                      " | 8:t=0,next=16,prev=0 | 16:t=0,next=0,prev=8 | 24:t=" +
                                      std::to_string(b) + ",next=0,prev=0\n");
  EXPECT_EQ(db.conn->disconnect(), 0);
}

// The clusters of a rolled-back creation are reused by the next creation,
// whatever its number: the same number made again (the number a new
// object gets next) included, which the walk would pass over while the
// first block still said it was that object's. Oracles: the object block
// the new object gets, the area's mark (no growth), and the free list
// read back by Python.
TEST(ObjectRollback, ClustersOfARolledBackCreationAreReused) {
  struct Case {
    const char* what;
    uint16_t againId;
    int clusters;
  };
  const Case cases[] = {
      {"the same number, one cluster", 11, 1},
      {"another number, one cluster", 12, 1},
      {"the same number, two clusters", 11, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Db db;
    ASSERT_EQ(db.conn->status(), 0);
    db.begin();
    const objListEntry x = db.create(10, 1);  // cluster 8
    db.commit();
    ASSERT_EQ(daktest::byValue(x.objDbkey), dbk(8));
    db.begin();
    const objListEntry y = db.create(11, c.clusters);  // from cluster 16
    ASSERT_EQ(daktest::byValue(y.objDbkey), dbk(16));
    const int64_t mark = db.mark();
    db.rollBack();
    const std::string freed = c.clusters == 1 ? "free=16..16" : "free=16..24";
    EXPECT_EQ(db.disk({}).substr(0, freed.size()), freed);

    db.begin();
    const objListEntry again = db.create(c.againId, c.clusters);
    db.commit();
    EXPECT_EQ(daktest::byValue(again.objDbkey), daktest::byValue(y.objDbkey));
    EXPECT_EQ(db.mark(), mark);
    EXPECT_EQ(db.disk({}).substr(0, 10), "free=0..0 ");
    EXPECT_EQ(db.conn->disconnect(), 0);
  }
}

namespace {

// A block's image as the pool holds it.
std::vector<uint8_t> poolImage(Db& db, int64_t block) {
  uint8_t* b = nullptr;
  const QP q = bmLocateBuffer2(db.ctx(), kArea, dbk(block), BM_SHARE, &b, nullptr, nullptr);
  std::vector<uint8_t> v(b, b + kBs);
  bmReleaseBuffer(db.ctx(), q);
  return v;
}

// Changes a block in the pool, as damage on disk would show there.
template <class F>
void damage(Db& db, int64_t block, F f) {
  uint8_t* b = nullptr;
  const QP q = bmLocateBuffer2(db.ctx(), kArea, dbk(block), BM_EXCL, &b, nullptr, nullptr);
  f(b);
  bmMarkModified(db.ctx(), q, 0);
  bmReleaseBuffer(db.ctx(), q);
}

}  // namespace

// The rollback of a deletion takes the dead object's run back off the
// free-cluster list through its object block's mark and the links its
// first and last clusters carry, all from disk. Each is checked before
// anything is written: a run that cannot be taken back safely leaves every
// other object's blocks as they were, empties the list (its space unused
// until the area is repaired, 17963, a warning: crash recovery runs this
// undo too, and must go on) rather than leave the restored object's
// clusters where the next allocation would hand them out, and the object
// comes back into the object list.
TEST(ObjectRollback, ADeletionWhoseRunCannotBeTakenBackSafelyWritesNoOtherObjectsBlocks) {
  struct Case {
    const char* what;
    int64_t block;  // the block of the deleted object (clusters 8, 16) damaged
    int field;      // -1: its object block's mark; else a cluster link's offset
    int64_t value;  // the mark, or the link's dbkey
  };
  const Case cases[] = {
      {"a mark on the other object's cluster", 8, -1, 39},
      {"a mark inside the other object's cluster", 8, -1, 35},
      {"a mark on the area's own first cluster", 8, -1, 7},
      {"a mark past every dbkey", 8, -1, INT64_MAX},
      {"a back link to the other object's cluster", 15, int(BK_PREVCLUSTER), dbk(32)},
      {"a next link to the other object's cluster", 23, int(BK_NEXTCLUSTER), dbk(32)},
      {"a next link inside the other object's cluster", 23, int(BK_NEXTCLUSTER), dbk(33)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Db db;
    ASSERT_EQ(db.conn->status(), 0);
    db.begin();
    const objListEntry x = db.create(10, 2);  // clusters 8 and 16
    db.create(12, 3);                         // clusters 24, 32 and 40
    db.commit();
    const int32_t t = db.begin();
    db.remove(x, t);
    damage(db, c.block, [&](uint8_t* b) {
      if (c.field >= 0) {
        std::memcpy(b + c.field, &c.value, 8);
        return;
      }
      uint16_t hs = 0;
      std::memcpy(&hs, b + 18, 2);
      std::memcpy(b + hs + offsetof(OBJBLK, hiWaterBlock), &c.value, 8);
    });
    // The other object's blocks, and the last block of the area's first
    // cluster.
    std::vector<int64_t> others = {7};
    for (int64_t n = 24; n <= 47; ++n) others.push_back(n);
    std::vector<std::vector<uint8_t>> before;
    for (int64_t n : others) before.push_back(poolImage(db, n));
    db.rollBack();
    for (size_t i = 0; i < others.size(); ++i) EXPECT_EQ(poolImage(db, others[i]), before[i]) << "block " << others[i];
    const std::vector<int>& m = db.conn->messages();
    EXPECT_EQ(std::count(m.begin(), m.end(), 17963), 1);
    // The first extent holds clusters 8 to 24.
    const std::string seen = db.disk({24});
    EXPECT_EQ(seen.substr(0, 10), "free=0..0 ") << seen;
    EXPECT_NE(seen.find(" 1:8 "), std::string::npos) << seen;
    EXPECT_NE(seen.find("| 24:t=0,next=32,prev=0\n"), std::string::npos) << seen;
    EXPECT_EQ(db.conn->disconnect(), 0);
  }
}

namespace {

// The area's blocks as images read back from its extent files: each
// extent's blocks after its header block, block 1 first.
struct Extents {
  std::vector<uint8_t> bytes;
  explicit Extents(const std::string& base) {
    for (int x = 1;; ++x) {
      std::ifstream in(daktest::extentPath(base, kArea, x), std::ios::binary);
      if (!in) break;
      std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
      if (file.size() > size_t{kBs}) bytes.insert(bytes.end(), file.begin() + kBs, file.end());
    }
  }
  static const uint8_t* read(void* arg, DBKEY d) {
    auto* x = static_cast<Extents*>(arg);
    const int64_t n = d >> kRecbits;
    if (d <= 0 || (d & ((DBKEY{1} << kRecbits) - 1)) != 0 ||
        n * kBs > static_cast<int64_t>(x->bytes.size()))
      return nullptr;
    return x->bytes.data() + (n - 1) * kBs;
  }
};

}  // namespace

// Objects as creation, deletion and their rollbacks leave them pass every
// check of the walk over the area's copy on disk: back links, counts, and
// each object block against its slot.
TEST(ObjectRollback, TheListTheyLeaveWalksSound) {
  Db db;
  ASSERT_EQ(db.conn->status(), 0);
  db.begin();
  const objListEntry x = db.create(10, 2);
  db.create(12, 1);
  db.commit();
  db.begin();
  db.create(11, 1);
  db.rollBack();
  const int32_t c = db.begin();
  db.remove(x, c);
  db.commit();
  db.begin();
  db.create(13, 1);
  db.commit();
  const std::string seen = db.disk({});
  Extents e(db.base());
  bkObjListFault fault;
  fault.status = -1;
  const int64_t objects = bkObjListWalk(&Extents::read, &e, dbk(6), kBs, true, 8, &fault);
  EXPECT_EQ(fault.status, BK_OLIST_SOUND) << "at " << fault.block << " slot " << fault.slot;
  // The area's own entry and the objects 12 and 13, as Python counts them;
  // object 13 lies in the area's second extent.
  EXPECT_EQ(objects, 3);
  EXPECT_NE(seen.find("list=3 0:2 1:32 2:24 "), std::string::npos) << seen;
  EXPECT_EQ(db.conn->disconnect(), 0);
}

// A creation that grew the list by a block, rolled back: the new block
// stays linked (the link's note has no logical undo) and must still be a
// list block that links back to the block before it, so that the list
// walks sound. The first block's free slots are held by the creating
// transaction's own mark (freed by a transaction still running), so the
// entry cannot go there.
TEST(ObjectRollback, AGrowthOfTheListRolledBackLeavesItSound) {
  Db db;
  ASSERT_EQ(db.conn->status(), 0);
  const int32_t t = db.begin();
  {
    uint8_t* b = nullptr;
    const QP q = bmLocateBuffer2(db.ctx(), kArea, dbk(6), BM_EXCL, &b, nullptr, nullptr);
    uint16_t hs = 0;
    std::memcpy(&hs, b + 18, 2);
    const int32_t slots = (kBs - hs - 24) / 24;
    const DBKEY mark = -DBKEY{t};
    for (int32_t k = 1; k < slots; ++k) std::memcpy(b + hs + 20 + 24 * k + 8, &mark, 8);
    bmMarkModified(db.ctx(), q, 0);
    bmReleaseBuffer(db.ctx(), q);
  }
  db.create(10, 1);
  const std::string grown = db.disk({});
  db.rollBack();
  bmFlushx(db.ctx(), 1);
  Extents e(db.base());
  bkObjListFault fault;
  fault.status = -1;
  const int64_t objects = bkObjListWalk(&Extents::read, &e, dbk(6), kBs, true, 8, &fault);
  EXPECT_EQ(fault.status, BK_OLIST_SOUND)
      << "at " << fault.block << " slot " << fault.slot << "; grown: " << grown;
  EXPECT_EQ(objects, 1);
  EXPECT_EQ(fault.blocks, 2) << grown;
  EXPECT_EQ(db.conn->disconnect(), 0);
}

}  // namespace objrollback_test
