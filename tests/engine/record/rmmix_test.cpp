// A long mix of row changes in several objects of both area kinds, in
// rounds that commit or roll back, checked after every round against a
// model of the committed rows and against the space of each area: every
// chain walked from its object block (length, tail, chain byte, block type
// and owner, each block on one chain only, none past the high-water mark),
// every block that says it is on a chain found on one, every row block's
// free count and directory matching its rows, every stored fragment
// reached from a row of the model (or a placeholder), every block past the
// mark never used, and a rowid deleted by a transaction never handed out
// again before it ends. Once in the scratch areas of the space fixture
// (every block size), once in a database on disk closed and opened again
// between rounds, whose areas grow by extension and span extents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/api/dsmtrans.h"
#include "engine/record/om.h"
#include "engine/storage/bmflush.h"
#include "rmfixture.h"
#include "support/testdb.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace rmmix_test {
namespace {

using rmtest::rowBytes;

// Where the mix runs: a context, transactions, the extent files, and a
// close and open of the database between rounds where there is one.
class Store {
 public:
  virtual ~Store() = default;
  virtual dsmContext* ctx() = 0;
  virtual void begin() = 0;
  virtual void end(bool rollback) = 0;
  // The extent files of an area in order.
  virtual std::vector<std::string> extents(int32_t area) = 0;
  // Closes the database and opens it again: false when it cannot.
  virtual bool reopen() { return true; }
};

class FixtureStore : public Store {
 public:
  // A log cluster large enough for the longest transaction of the mix.
  FixtureStore(int64_t blocks, uint32_t shift) : r(blocks, shift, 512) {}
  dsmContext* ctx() override { return r.ctx(); }
  void begin() override { r.sp.begin(); }
  void end(bool rollback) override {
    if (rollback) tmrej(r.ctx(), 0, nullptr);
    r.sp.commit();
  }
  std::vector<std::string> extents(int32_t area) override { return {r.sp.path(area)}; }
  rmtest::Rm r;
};

class DiskStore : public Store {
 public:
  explicit DiskStore(std::vector<daktest::TestDbArea> areas) : areas_(std::move(areas)) {
    base_ = dir_ / "db";
    made_ = daktest::makeTestDb(base_, 8192, areas_);
    if (made_ == 0) conn_ = std::make_unique<daktest::TestDbConnection>(base_, kFullOpen);
  }
  bool ok() const { return made_ == 0 && conn_ && conn_->status() == 0; }
  dsmContext* ctx() override { return conn_->ctx(); }
  void begin() override {
    int32_t sp = 0;
    EXPECT_EQ(dsmTransaction(ctx(), &sp, DSMTXN_START, nullptr, nullptr), 0);
  }
  void end(bool rollback) override {
    int32_t sp = 0;
    EXPECT_EQ(dsmTransaction(ctx(), &sp, rollback ? DSMTXN_UNSAVE : DSMTXN_COMMIT, nullptr, nullptr), 0);
  }
  std::vector<std::string> extents(int32_t area) override {
    std::vector<std::string> v;
    for (const daktest::TestDbArea& a : areas_) {
      for (size_t i = 0; a.number == area && i < a.extentBlocks.size(); ++i) {
        v.push_back(daktest::extentPath(base_, area, int(i + 1)));
      }
    }
    return v;
  }
  bool reopen() override {
    omFree(ctx());
    EXPECT_EQ(conn_->disconnect(), 0);
    conn_.reset();
    conn_ = std::make_unique<daktest::TestDbConnection>(base_, kFullOpen);
    return conn_->status() == 0;
  }

 private:
  static constexpr uint32_t kFullOpen = 0x3;  // the files and the before-image log
  daktest::ScratchDir dir_;
  std::string base_;
  std::vector<daktest::TestDbArea> areas_;
  int made_ = -1;
  std::unique_ptr<daktest::TestDbConnection> conn_;
};

// A row of the model: the object it belongs to and its bytes.
struct Row {
  size_t object;
  std::vector<uint8_t> bytes;
};
using Key = std::pair<int32_t, DBKEY>;  // area, rowid
using Rows = std::map<Key, Row>;

QP lockBlock(dsmContext* ctx, int32_t area, int64_t n, uint8_t** b) {
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  return bmLocateBuffer2(ctx, area, n << a->recbits, BM_SHARE, b, nullptr, nullptr);
}

// The space checks of one area holding `objects`; `rows` must stand.
void checkArea(Store& st, int32_t area, const std::vector<omdesc>& objects, const Rows& rows) {
  SCOPED_TRACE("area " + std::to_string(area));
  dsmContext* ctx = st.ctx();
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  const bool t2 = a->version > 1;
  const int R = a->recbits;
  const int64_t hw = rmHighWater(ctx, area);
  const int32_t bs = int32_t(a->blockSize);
  // Each object block once, the area's own among them, with its owner.
  std::map<DBKEY, int16_t> objectBlocks = {{BK_AREA_OBJBLOCK << R, 0}};
  for (const omdesc& o : objects) {
    if (o.area == area) objectBlocks[o.objectBlock] = o.objectNumber;
  }
  std::map<int64_t, int> onChain;  // block -> chain it was found on
  for (const auto& [objectBlock, owner] : objectBlocks) {
    uint8_t* ob = nullptr;
    const QP oq = lockBlock(ctx, area, objectBlock >> R, &ob);
    const OBJBLK head = *bkObjBlk(a, ob);
    bmReleaseBuffer(ctx, oq);
    for (int c = 0; c < OBJ_CHAINS; ++c) {
      SCOPED_TRACE("object block " + std::to_string(objectBlock >> R) + " chain " + std::to_string(c));
      int64_t count = 0;
      DBKEY last = 0;
      for (DBKEY at = head.chainFirst[c]; at != 0;) {
        const int64_t n = at >> R;
        ASSERT_TRUE(n >= 1 && n <= hw) << "chain block " << n << " past the mark " << hw;
        ASSERT_EQ(onChain.count(n), 0u) << "block " << n << " on two chains";
        ASSERT_LE(++count, hw);
        onChain[n] = c;
        uint8_t* b = nullptr;
        const QP q = lockBlock(ctx, area, n, &b);
        EXPECT_EQ(b[5], c) << "chain byte of block " << n;
        if (c == RMCHN) {
          EXPECT_EQ(b[4] & 0x3f, RMBLK) << "block " << n;
        }
        if (c == FREECHN) {
          EXPECT_EQ(b[4] & 0x3f, FREEBLK) << "block " << n;
        }
        if (t2) {
          bkBlockHeader h;
          std::memcpy(&h, b, sizeof h);
          EXPECT_EQ(int16_t(h.objectId), owner) << "owner of block " << n;
        }
        last = at;
        at = bkGetNextf(b, t2);
        bmReleaseBuffer(ctx, q);
      }
      // Copies: the packed block head's fields may sit unaligned, and the
      // checks below take their arguments by reference.
      const auto onChain = head.numBlocksOnChain[c];
      const DBKEY chainLast = head.chainLast[c];
      EXPECT_EQ(count, onChain);
      EXPECT_EQ(last, chainLast);
    }
  }
  // The fragments the model's rows reach.
  std::set<DBKEY> reached;
  for (const auto& [key, row] : rows) {
    if (key.first != area) continue;
    DBKEY at = key.second;
    for (int guard = 0; at != 0; ++guard) {
      ASSERT_LT(guard, 64) << "fragment chain of " << key.second;
      rmctl rc;
      rc.obj = objects[row.object];
      ASSERT_EQ(rmLocate(ctx, at, &rc, BM_SHARE), 0) << "fragment " << at << " of " << key.second;
      ASSERT_TRUE(reached.insert(at).second) << "fragment " << at << " reached twice";
      at = rc.nextRowid;
      bmReleaseBuffer(ctx, rc.buf);
    }
  }
  const rmDirBits bits = rmDirBitsFor(bs);
  for (int64_t n = 1; n <= hw; ++n) {
    uint8_t* b = nullptr;
    const QP q = lockBlock(ctx, area, n, &b);
    if (b[5] != NOCHN) {
      EXPECT_EQ(onChain.count(n), 1u) << "block " << n << " says chain " << int(b[5]);
    }
    if ((b[4] & 0x3f) == RMBLK) {
      const int32_t at = t2 ? bkBodyOffsetChecked(b, bs, true, 4) : 16;
      uint8_t* body = b + at;
      const int32_t bodySize = bs - at;
      rmBlockError e;
      EXPECT_EQ(rmBlockValid(ctx, b, body, bodySize, area, 1, &e), 0) << "block " << n << " message " << e.msgNumber;
      int lowest = bs, holes = 0;
      int64_t used = 0;
      for (int s = 0; s < rmNumdir(body); ++s) {
        const uint16_t d = rmDirEntry(body, s);
        if (d == 0) {
          ++holes;
          continue;
        }
        rmctl rc;
        rmRCtl(ctx, b, body, bodySize, s, &rc);
        lowest = std::min<int>(lowest, rc.offset);
        used += rc.space;
        EXPECT_TRUE(reached.count((n << R) + s) || (d & bits.hold))
            << "slot " << s << " of block " << n << " is no row's and no placeholder";
      }
      EXPECT_EQ(rmFreeBytes(body), lowest - (at + RMB_HEADER + 2 * rmNumdir(body))) << "free count of block " << n;
      EXPECT_EQ(used, bs - lowest) << "rows of block " << n << " are not packed";
      EXPECT_EQ(rmNumdir(body) + rmFreedir(body), rmRowLimit(R) + holes) << "block " << n;
    }
    bmReleaseBuffer(ctx, q);
  }
  // Past the mark the extents hold only blocks never used: as formatted or
  // as an extension wrote them (zeros). Block numbers run on across the
  // extents, each of which starts with its header block.
  bmFlushx(ctx, 1);
  int64_t first = 1, past = 0;
  std::vector<char> b(static_cast<size_t>(bs));
  for (const std::string& path : st.extents(area)) {
    std::ifstream f(path, std::ios::binary);
    int64_t i = 1;
    for (; f.seekg(i * bs) && f.read(b.data(), bs); ++i) {
      const int64_t n = first + i - 1;
      if (n <= hw) continue;
      ++past;
      const int type = b[4] & 0x3f;
      EXPECT_TRUE(type == EMPTYBLK || type == 0) << "block " << n << " past the mark " << hw << " has type " << type;
    }
    first += i - 1;
  }
  EXPECT_GE(first - 1, hw) << "the mark lies past the extents";
  (void)past;
}

// Every row of the model reads back; every object but a Type II area's
// own (which has no clusters to follow) scans to its rows.
void checkRows(Store& st, const std::vector<omdesc>& objects, const Rows& rows) {
  std::vector<uint8_t> buf(RM_MAX_ROW);
  for (const auto& [key, row] : rows) {
    const int32_t n = rmRecordFetch(st.ctx(), objects[row.object], key.second, buf.data(), int32_t(buf.size()), 0);
    ASSERT_EQ(n, int32_t(row.bytes.size())) << "row " << key.second << " area " << key.first;
    EXPECT_TRUE(std::equal(row.bytes.begin(), row.bytes.end(), buf.begin())) << "row " << key.second;
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    const omdesc& o = objects[i];
    if (bkAreaDescOf(st.ctx(), o.area)->version > 1 && o.objectNumber == 0) continue;
    std::map<DBKEY, std::vector<uint8_t>> seen, want;
    for (const auto& [key, row] : rows) {
      // A Type I area's tables share its row blocks; a row whose first
      // byte is 234 to 237 is a large object's, which scans pass over.
      const bool sameBlocks = objects[row.object].area == o.area && objects[row.object].objectBlock == o.objectBlock;
      const bool largeObject = row.bytes[0] >= 234 && row.bytes[0] <= 237;
      if (sameBlocks && !largeObject) want[key.second] = row.bytes;
    }
    rmScan scan;
    scan.obj = o;
    int mode = 1, code = 0;
    for (size_t guard = 0; guard <= rows.size(); ++guard) {
      rmFound f;
      f.buf = buf.data();
      f.size = int32_t(buf.size());
      code = rmRecordFind(st.ctx(), &scan, mode, 0, &f);
      mode = 0;
      if (code != 0) break;
      EXPECT_EQ(seen.count(f.rowid), 0u) << "returned twice: " << f.rowid;
      seen[f.rowid].assign(buf.begin(), buf.begin() + f.length);
      ++scan.slot;
    }
    EXPECT_EQ(code, RM_ENDSCAN);
    EXPECT_TRUE(seen == want) << "object " << i << ": " << seen.size() << " rows scanned of " << want.size();
  }
}

// Lengths from one byte to three blocks, weighted to the edges of a block.
size_t length(std::mt19937& g, int32_t blockSize) {
  switch (g() % 6) {
    case 0: return 1 + g() % 8;
    case 1: return 9 + g() % 200;
    case 2: return 200 + g() % 2000;
    case 3: return size_t(blockSize) - 160 + g() % 160;  // about one block
    case 4: return 2 * size_t(blockSize) - 200 + g() % 400;
    default: return std::min<size_t>(RM_MAX_ROW, 3 * size_t(blockSize) + g() % 2000);
  }
}

struct MixShape {
  uint32_t seed;
  int rounds;
  int steps;         // changes a round
  bool reopen;       // close and open the database between rounds
};

// The committed rows after `shape.rounds` rounds over `objects`.
Rows runMix(Store& st, const std::vector<omdesc>& objects, const MixShape& shape) {
  std::mt19937 g(shape.seed);
  Rows committed;
  std::set<int32_t> areas;
  for (const omdesc& o : objects) areas.insert(o.area);
  uint32_t serial = shape.seed * 1000003u;
  int rollbacks = 0;
  for (int round = 0; round < shape.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Rows rows = committed;
    std::set<Key> deletedHere;
    st.begin();
    for (int step = 0; step < shape.steps; ++step) {
      const size_t object = g() % objects.size();
      const omdesc& o = objects[object];
      std::vector<Key> mine;
      for (const auto& [key, row] : rows) {
        if (row.object == object) mine.push_back(key);
      }
      const unsigned op = mine.size() < 4 ? 0 : g() % 5;  // 0, 4 create; 1, 2 update; 3 delete
      const int32_t bs = int32_t(bkAreaDescOf(st.ctx(), o.area)->blockSize);
      if (op == 0 || op == 4) {
        const std::vector<uint8_t> row = rowBytes(length(g, bs), ++serial);
        const DBKEY id = rmRecordCreateIt(st.ctx(), o, row.data(), int32_t(row.size()), 0);
        EXPECT_GT(id, 0);
        if (id <= 0) return committed;
        const Key key{o.area, id};
        EXPECT_EQ(rows.count(key), 0u) << "rowid handed out twice: " << id;
        EXPECT_EQ(deletedHere.count(key), 0u) << "rowid " << id << " deleted by this transaction handed out again";
        if (::testing::Test::HasFailure()) return committed;
        rows[key] = {object, row};
      } else {
        const Key key = mine[g() % mine.size()];
        if (op <= 2) {
          // Grow or shrink to a new length, or keep it with a few bytes changed.
          std::vector<uint8_t> row = rows[key].bytes;
          if (g() % 3 == 0) {
            for (int k = 0; k < 3; ++k) row[g() % row.size()] ^= uint8_t(1 + g() % 255);
          } else {
            row = rowBytes(length(g, bs), ++serial);
          }
          EXPECT_EQ(rmRecordUpdateIt(st.ctx(), o, key.second, row.data(), int32_t(row.size()), 0), 0);
          rows[key].bytes = row;
        } else {
          EXPECT_EQ(rmRecordDeleteIt(st.ctx(), o, key.second), 0);
          rows.erase(key);
          deletedHere.insert(key);
        }
        if (::testing::Test::HasFailure()) return committed;
      }
    }
    const bool rollback = g() % 3 == 0;
    rollbacks += rollback;
    st.end(rollback);
    if (!rollback) committed = rows;
    if (shape.reopen && !st.reopen()) {
      ADD_FAILURE() << "the database does not open again";
      return committed;
    }
    checkRows(st, objects, committed);
    for (int32_t area : areas) checkArea(st, area, objects, committed);
    if (::testing::Test::HasFailure()) return committed;
  }
  EXPECT_GT(rollbacks, 0);
  return committed;
}

TEST(RowMix, RoundsInTheScratchAreasOfEveryBlockSize) {
  for (uint32_t shift : {10u, 11u, 12u, 13u}) {
    SCOPED_TRACE("block size " + std::to_string(1 << shift));
    FixtureStore st(1024, shift);
    rmtest::CacheGuard cache{st.ctx()};
    std::vector<omdesc> objects = {st.r.obj(rmtest::kType1), st.r.obj(rmtest::kType2)};
    for (int16_t t = 1; t <= 3; ++t) objects.push_back(st.r.table(t));
    for (omdesc& o : objects) rmObjectDefaults(st.ctx(), &o);
    const Rows rows = runMix(st, objects, {shift, 12, 50, false});
    if (HasFailure()) return;
    EXPECT_GT(rows.size(), 50u);
  }
}

// Objects of a database on disk: the Type I area 7 with its own rows and a
// table sharing its blocks, two tables of the Type II area 8 (two extents)
// and one of area 9.
std::vector<omdesc> diskObjects(DiskStore& st) {
  std::vector<omdesc> objects;
  omdesc own{};
  own.area = 7;
  objects.push_back(own);
  st.begin();
  const std::pair<int16_t, int32_t> tables[] = {{21, 7}, {22, 8}, {23, 8}, {24, 9}};
  for (const auto& [table, area] : tables) {
    EXPECT_EQ(daktest::makeTestTable(st.ctx(), table, area), 0);
    omdesc d{};
    EXPECT_EQ(omFetch(st.ctx(), OM_TABLE, table, &d), 0);
    objects.push_back(d);
  }
  st.end(false);
  for (omdesc& o : objects) rmObjectDefaults(st.ctx(), &o);
  return objects;
}

TEST(RowMix, RoundsOverADatabaseClosedAndOpenedBetweenThem) {
  DiskStore st(daktest::typeTwoAreas());
  ASSERT_TRUE(st.ok());
  const std::vector<omdesc> objects = diskObjects(st);
  ASSERT_FALSE(HasFailure());
  const Rows rows = runMix(st, objects, {7, 10, 50, true});
  EXPECT_GT(rows.size(), 80u);
}

// The long form: more rounds, seeds and block sizes (label soak).
TEST(RowMixSoak, DISABLED_ManySeeds) {
  for (uint32_t seed = 1; seed <= 40 && !HasFailure(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    {
      FixtureStore st(2048, 10 + seed % 4);
      rmtest::CacheGuard cache{st.ctx()};
      std::vector<omdesc> objects = {st.r.obj(rmtest::kType1), st.r.obj(rmtest::kType2)};
      for (int16_t t = 1; t <= 3; ++t) objects.push_back(st.r.table(t));
      for (omdesc& o : objects) rmObjectDefaults(st.ctx(), &o);
      runMix(st, objects, {seed, 12, 50, false});
    }
    DiskStore st(daktest::typeTwoAreas());
    ASSERT_TRUE(st.ok());
    const std::vector<omdesc> objects = diskObjects(st);
    runMix(st, objects, {seed + 1000, 30, 60, true});
  }
}

}  // namespace
}  // namespace rmmix_test
}  // namespace dak
