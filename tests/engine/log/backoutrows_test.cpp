// Crash recovery's backout of two transactions left live by two users of
// one process: both delete rows split over several blocks, one changes a
// split row, marks a save point and rolls back to it, the other creates
// and changes rows, their operations taken in turn; a third user commits
// a row last, so that the logical backout undoes all of the live work.
// Recovery undoes both through one walk back over the log, their deleted
// rows gathered fragment by fragment between the other's notes. The rows
// afterwards are the committed ones: each table's scan gives their images
// (a std::multiset of them is the model), and each base row reads back
// whole under its own rowid. Crashed with every block on disk, so that the
// backout has the deletes to undo, and as a power loss that takes every
// write not synced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmuser.h"
#include "engine/log/rltm.h"
#include "engine/record/om.h"
#include "engine/record/rm.h"
#include "engine/storage/bmpool.h"
#include "support/forked.h"
#include "support/powerloss.h"
#include "support/testdb.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace backoutrows_test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kBlock = 4096;

// A row image of `len` bytes from `seed`; the first byte is never a large
// object's.
Bytes rowBytes(size_t len, uint32_t seed) {
  Bytes b(len);
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < len; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  b[0] = 'R';
  return b;
}

int showMessage(void*, int, const char*, int number, const char*, char*, MsgArgs) {
  std::printf("MSG %d\n", number);
  return 0;
}

// The row the third user commits after the live work.
Bytes committedRow() { return rowBytes(300, 999); }

struct BaseRow {
  size_t table;
  DBKEY rowid;
  Bytes bytes;
};

std::vector<omdesc> fetchTables(dsmContext* ctx) {
  std::vector<omdesc> v;
  for (int16_t t : {31, 33}) {
    omdesc d{};
    if (omFetch(ctx, OM_TABLE, t, &d) != 0) return {};
    rmObjectDefaults(ctx, &d);
    v.push_back(d);
  }
  return v;
}

dsmContext* connectOne(const std::string& base, int32_t users = 1) {
  dsmContext* ctx = nullptr;
  if (daktest::connectPrivateUser(base, "a", 0x3, reinterpret_cast<void (*)()>(&showMessage), nullptr, 0, &ctx,
                                  users) != 0)
    return nullptr;
  return ctx;
}

void closeOne(dsmContext* ctx) {
  omFree(ctx);
  dsmUserDisconnect(ctx, 8);
  dsmContextDelete(ctx);
}

// The base: rows of 200 to 15000 bytes in both tables (most split over
// blocks of 4096 bytes), committed; their rowids in `rows`, the tables'
// descriptors (the object cache is the connection's) in `tables`.
void makeBase(const std::string& base, std::vector<BaseRow>* rows, std::vector<omdesc>* tables) {
  ASSERT_EQ(daktest::makeTestDb(base, kBlock, daktest::splitRowAreas()), 0);
  dsmContext* ctx = connectOne(base);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(tmstrt(ctx), 0);
  ASSERT_EQ(daktest::makeTestTable(ctx, 31, 7), 0);
  ASSERT_EQ(daktest::makeTestTable(ctx, 33, 8), 0);
  ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
  const std::vector<omdesc> t = fetchTables(ctx);
  ASSERT_EQ(t.size(), 2u);
  *tables = t;
  ASSERT_EQ(tmstrt(ctx), 0);
  for (uint32_t i = 0; i < 24; ++i) {
    const size_t table = i % 2;
    Bytes b = rowBytes(200 + 640 * size_t(i), i + 1);
    const DBKEY id = rmRecordCreateIt(ctx, t[table], b.data(), int32_t(b.size()), 0);
    ASSERT_GT(id, 0) << i;
    rows->push_back({table, id, std::move(b)});
  }
  ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
  closeOne(ctx);
}

// The two users' work, taken in turn, both transactions left live. Rows
// are named by their place in the base (even: table 0, odd: table 1).
// Status 0 when every step went as asked; *first the first user's context.
int liveWork(const std::string& base, const std::vector<BaseRow>& rows, const std::vector<omdesc>& tables,
             dsmContext** first) {
  dsmContext* a = connectOne(base, 4);
  if (!a) return 3;
  *first = a;
  dsmContext* b = nullptr;
  if (dsmContextCopy(a, &b, DSM_COPY_CALLBACKS | DSM_COPY_DBCONTEXT) != 0) return 5;
  if (dsmUserSecureConnect(b, "b", 0x8000, nullptr) != 0) return 6;
  const std::vector<omdesc>& ta = tables;
  const std::vector<omdesc>& tb = tables;
  int bad = 0;
  auto del = [&](dsmContext* c, const std::vector<omdesc>& t, size_t n) {
    bad += rmRecordDeleteIt(c, t[rows[n].table], rows[n].rowid) != 0;
  };
  auto upd = [&](dsmContext* c, const std::vector<omdesc>& t, size_t n, size_t len, uint32_t seed) {
    const Bytes v = rowBytes(len, seed);
    bad += rmRecordUpdateIt(c, t[rows[n].table], rows[n].rowid, v.data(), int32_t(v.size()), 0) != 0;
  };
  auto create = [&](dsmContext* c, const std::vector<omdesc>& t, size_t table, size_t len, uint32_t seed) {
    const Bytes v = rowBytes(len, seed);
    bad += rmRecordCreateIt(c, t[table], v.data(), int32_t(v.size()), 0) <= 0;
  };
  bad += tmstrt(a) != 0;
  del(a, ta, 23);          // 14920 bytes: four fragments
  upd(a, ta, 20, 9000, 101);
  int32_t sp = 2;
  bad += tmMarkSavePoint(a, &sp, TM_SP_MARK, nullptr, 0, 0) != 0;
  del(a, ta, 18);
  bad += tmstrt(b) != 0;
  del(b, tb, 21);
  create(b, tb, 1, 11000, 202);
  del(a, ta, 16);
  sp = 2;
  tmrej(a, 0, &sp);        // the deletes of 18 and 16 undone online
  del(a, ta, 19);
  upd(b, tb, 22, 13000, 203);
  del(b, tb, 17);
  del(a, ta, 15);
  create(a, ta, 0, 7000, 104);
  del(b, tb, 12);
  // A third user's commit last: the physical backout stops at its end
  // note, and everything of the two live transactions before it is undone
  // by the logical backout.
  dsmContext* c = nullptr;
  if (dsmContextCopy(a, &c, DSM_COPY_CALLBACKS | DSM_COPY_DBCONTEXT) != 0) return 5;
  if (dsmUserSecureConnect(c, "c", 0x8000, nullptr) != 0) return 6;
  bad += tmstrt(c) != 0;
  const Bytes last = committedRow();
  bad += rmRecordCreateIt(c, tables[0], last.data(), int32_t(last.size()), 0) <= 0;
  bad += tmend(c, TM_COMMIT, nullptr, 0) != 0;
  return bad == 0 ? 0 : 4;
}

// Each table's rows as a scan finds them.
std::vector<std::multiset<Bytes>> scanTables(dsmContext* ctx, const std::vector<omdesc>& t) {
  std::vector<std::multiset<Bytes>> out(t.size());
  Bytes buf(RM_MAX_ROW);
  for (size_t i = 0; i < t.size(); ++i) {
    rmScan scan;
    scan.obj = t[i];
    int mode = 1;
    for (int guard = 0; guard < 1000; ++guard) {
      rmFound f;
      f.buf = buf.data();
      f.size = int32_t(buf.size());
      if (rmRecordFind(ctx, &scan, mode, 0, &f) != 0) break;
      mode = 0;
      out[i].insert(Bytes(buf.begin(), buf.begin() + f.length));
      ++scan.slot;
    }
  }
  return out;
}

}  // namespace

TEST(BackoutRows, TwoLiveTransactionsOfOneProcessDeletingSplitRowsAreBackedOutWhole) {
  for (const bool powerLoss : {false, true}) {
    SCOPED_TRACE(powerLoss ? "a power loss" : "every block on disk");
    daktest::ScratchDir dir;
    const std::string live = dir / "live";
    fs::create_directories(live);
    const std::string base = live + "/db";
    std::vector<BaseRow> rows;
    std::vector<omdesc> t;
    ASSERT_NO_FATAL_FAILURE(makeBase(base, &rows, &t));
    std::vector<std::multiset<Bytes>> want(2);
    for (const BaseRow& r : rows) want[r.table].insert(r.bytes);
    want[0].insert(committedRow());

    const daktest::ForkedEnd crashed = daktest::forkChild([&] {
      if (powerLoss) daktest::powerLossOn();
      dsmContext* a = nullptr;
      const int rc = liveWork(base, rows, t, &a);
      if (rc != 0) daktest::childExit(rc);
      if (powerLoss) daktest::powerLossNow();
      bmFlushx(a, 1);
      std::printf("\nCRASHED\n");
      std::fflush(stdout);
      daktest::childExit(0);
    });
    ASSERT_EQ(crashed.status, 0) << crashed.out;
    ASSERT_NE(crashed.out.find("CRASHED"), std::string::npos) << crashed.out;

    const daktest::ForkedEnd recovered = daktest::forkChild([&] {
      dsmContext* ctx = connectOne(base);
      if (!ctx) daktest::childExit(3);
      const std::vector<std::multiset<Bytes>> got = scanTables(ctx, t);
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i].size(), want[i].size()) << "table " << i;
        EXPECT_TRUE(got[i] == want[i]) << "table " << i << " holds other rows than the committed ones";
      }
      Bytes buf(RM_MAX_ROW);
      for (size_t n = 0; n < rows.size(); ++n) {
        const BaseRow& r = rows[n];
        const int32_t len = rmRecordFetch(ctx, t[r.table], r.rowid, buf.data(), int32_t(buf.size()), 0);
        EXPECT_EQ(len, int32_t(r.bytes.size())) << "row " << n;
        EXPECT_TRUE(len == int32_t(r.bytes.size()) && std::equal(r.bytes.begin(), r.bytes.end(), buf.begin()))
            << "row " << n;
      }
      const bool failed = ::testing::Test::HasFailure();
      closeOne(ctx);
      std::fflush(stdout);
      daktest::childExit(failed ? 1 : 0);
    });
    EXPECT_EQ(recovered.status, 0) << recovered.out << "\nthe crashed run:\n" << crashed.out;

  }
}

}  // namespace backoutrows_test
}  // namespace dak
