// The storage-schema rows of structure create: the extent-size rounding
// against a Python model of its rules, rows built and read back through
// the engine's row reader, and the lookups, updates and deletes over the
// rows of a database `makeObjectDb` wrote through these same builders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmtrans.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/dbsvc.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxcursor.h"
#include "engine/index/cxentry.h"
#include "engine/index/syskeys.h"
#include "engine/record/recfield.h"
#include "engine/record/rm.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/mstrblk_format.h"
#include "support/oracle.h"
#include "support/testdb.h"
#include "sttest.h"
#include "utilities/structure/mvrecint.h"
#include "utilities/structure/mvrecord.h"

using namespace sttest;

namespace {

// ---- rounding --------------------------------------------------------------------------

TEST(MvRecordRounding, TheEdgeCasesOfEightKilobyteBlocks) {
  struct Case {
    uint64_t size;
    bool raw;
    uint64_t want;
  };
  const Case cases[] = {{100, false, 128}, {129, false, 128}, {137, false, 256},
                        {256, false, 256}, {300, true, 256},  {0, false, 0},
                        {0, true, 0},      {100, true, 128},  {128, true, 128}};
  for (const Case& c : cases)
    EXPECT_EQ(mvRoundExtentSize(c.size, 8192, c.raw, nullptr), c.want)
        << c.size << (c.raw ? " raw" : "");
}

TEST(MvRecordRounding, BothSidesOfEveryUnitAgainstTheModel) {
  // The model, from the rules: u = 16 blocks of k KB; a multiple stays;
  // raw above u rounds down; anything else is u * floor((size + 15k) / u).
  const char* model = R"PY(
import sys
for line in sys.stdin.read().split('\n'):
    if not line.strip(): continue
    bs, size, raw = map(int, line.split())
    k = bs // 1024; u = 16 * k
    if size % u == 0: out = size
    elif raw and size > u: out = size // u * u
    else: out = u * ((size + 15 * k) // u)
    print(out)
)PY";
  std::ostringstream in;
  std::vector<uint64_t> mine;
  for (uint32_t bs : {1024u, 2048u, 4096u, 8192u}) {
    const int64_t k = bs / 1024, u = 16 * k;
    for (int64_t m : {0, 1, 2, 7, 4096}) {
      for (int64_t d : {-k - 1, -k, int64_t{-1}, int64_t{0}, int64_t{1}, k - 1, k, k + 1, u - 1}) {
        const int64_t size = m * u + d;
        if (size < 0) continue;
        for (int raw : {0, 1}) {
          in << bs << ' ' << size << ' ' << raw << '\n';
          mine.push_back(mvRoundExtentSize(uint64_t(size), bs, raw, nullptr));
        }
      }
    }
  }
  std::istringstream out(daktest::python(model, in.str()));
  std::string line;
  size_t i = 0;
  std::istringstream cases(in.str());
  std::string caseLine;
  while (std::getline(out, line) && std::getline(cases, caseLine)) {
    ASSERT_LT(i, mine.size());
    EXPECT_EQ(std::to_string(mine[i]), line) << caseLine;
    ++i;
  }
  EXPECT_EQ(i, mine.size());
}

// ---- rows read back ----------------------------------------------------------------------

int32_t longField(const std::vector<uint8_t>& row, uint32_t len, uint32_t n) {
  int32_t v = -99999;
  uint32_t ind = 0;
  EXPECT_EQ(recGetLONG(row.data(), n, 0, &v, &ind, row.data() + len), 0) << "field " << n;
  return v;
}
int64_t long64Field(const std::vector<uint8_t>& row, uint32_t len, uint32_t n) {
  int64_t v = -99999;
  uint32_t ind = 0;
  EXPECT_EQ(recGetLONG64(row.data(), n, 0, &v, &ind, row.data() + len), 0) << "field " << n;
  return v;
}
int16_t smallField(const std::vector<uint8_t>& row, uint32_t len, uint32_t n) {
  int16_t v = -9999;
  uint32_t ind = 0;
  EXPECT_EQ(recGetSMALL(row.data(), n, 0, &v, &ind, row.data() + len), 0) << "field " << n;
  return v;
}
std::string textField(const std::vector<uint8_t>& row, uint32_t len, uint32_t n) {
  std::vector<uint8_t> text(1024);
  recBytes b{};
  b.pbytes = text.data();
  b.size = uint32_t(text.size());
  uint32_t ind = 0;
  EXPECT_EQ(recGetBYTES(row.data(), n, 0, &b, &ind, row.data() + len), 0) << "field " << n;
  return std::string(reinterpret_cast<const char*>(text.data()), b.length);
}

TEST(MvRecordRows, AreaRowsCarryTheirTableValues) {
  struct Case {
    int32_t number, type, extents;
    uint16_t recbits, cluster;
    int32_t blockSize;
    int32_t version, storedRecbits;
  };
  const Case cases[] = {
      {6, MVAREA_DATA, 1, 5, 1, 4096, 1, 5},   {8, MVAREA_DATA, 3, 6, 8, 8192, 7, 6},
      {9, MVAREA_DATA, 2, 8, 512, 1024, 7, 8}, {3, MVAREA_BI, 1, 5, 1, 8192, 1, 0},
      {30, MVAREA_AI, 1, 5, 1, 8192, 1, 0},    {4, MVAREA_TL, 2, 5, 1, 16384, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    std::vector<uint8_t> row(16000);
    uint32_t len = 0;
    const std::string name = "Area \"" + std::to_string(c.number) + "\" ÿ";
    ASSERT_EQ(mvBuildAreaRecord(row.data(), uint32_t(row.size()), &len, c.number, name.c_str(),
                                c.type, c.extents, c.recbits, c.cluster, c.blockSize),
              0);
    EXPECT_EQ(longField(row, len, 1), SYSTBL_AREA);
    EXPECT_EQ(longField(row, len, 2), c.version);
    EXPECT_EQ(longField(row, len, 3), c.number);
    EXPECT_EQ(textField(row, len, 4), name);
    EXPECT_EQ(longField(row, len, 5), c.type);
    EXPECT_EQ(long64Field(row, len, 6), 0);
    EXPECT_EQ(longField(row, len, 7), 0);
    EXPECT_EQ(smallField(row, len, 8), int16_t(c.cluster));
    EXPECT_EQ(longField(row, len, 9), c.blockSize);
    EXPECT_EQ(longField(row, len, 10), c.storedRecbits);
    EXPECT_EQ(longField(row, len, 11), c.extents);
    // Field 12 is an array of 8 empty elements.
    for (uint32_t m = 1; m <= 8; ++m) {
      uint32_t ind = 0;
      const uint8_t* at = nullptr;
      EXPECT_EQ(recGetFieldIndicator(row.data(), 12, m, &ind, &at, row.data() + len), 0) << m;
      EXPECT_NE(ind, REC_VALUE) << m;
    }
    uint32_t ind = 0;
    const uint8_t* at = nullptr;
    EXPECT_NE(recGetFieldIndicator(row.data(), 12, 9, &ind, &at, row.data() + len), 0);
  }
}

TEST(MvRecordRows, AnUnknownAreaTypeIsRefused) {
  daktest::useBuiltMessagesWithHistory();
  for (int32_t type : {0, 1, 2, 5, 8}) {
    daktest::MsgMark mark;
    std::vector<uint8_t> row(16000);
    uint32_t len = 0;
    {
      daktest::Captured out;
      EXPECT_EQ(mvBuildAreaRecord(row.data(), uint32_t(row.size()), &len, 7, "A", type, 1, 5, 1,
                                  4096),
                -1);
    }
    EXPECT_EQ(mark.numbers(), std::vector<int>{6988}) << type;
  }
}

TEST(MvRecordRows, ExtentRowsStoreTheRoundedSize) {
  daktest::useBuiltMessagesWithHistory();
  struct Case {
    int64_t size;
    int32_t flags;
    uint32_t blockSize;
    int32_t stored;
    std::vector<int> messages;
  };
  const Case cases[] = {
      {0, 1, 4096, 0, {}},
      {640, 1 | MVEXT_FIXED, 4096, 640, {}},
      {650, 1 | MVEXT_FIXED, 4096, 704, {6834, 6835}},
      {300, 1 | MVEXT_FIXED | MVEXT_RAW, 8192, 256, {6834, 6835}},
      {17, 2 | MVEXT_FIXED, 1024, 32, {6834, 6835}},
      {23, 2 | MVEXT_FIXED, 2048, 32, {6834, 6835}},
      {33, 2 | MVEXT_FIXED, 2048, 32, {6834, 6835}},
      {35, 2 | MVEXT_FIXED, 2048, 64, {6834, 6835}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    daktest::MsgMark mark;
    std::vector<uint8_t> row(16000);
    uint32_t len = 0;
    {
      daktest::Captured out;
      ASSERT_EQ(mvBuildExtentRecord(row.data(), uint32_t(row.size()), &len, 4711, 3, 8, c.size,
                                    c.flags, "/db/sales_8.d3", c.blockSize),
                0);
    }
    EXPECT_EQ(mark.numbers(), c.messages);
    EXPECT_EQ(longField(row, len, 1), SYSTBL_EXTENT);
    EXPECT_EQ(long64Field(row, len, 2), 4711);
    EXPECT_EQ(longField(row, len, 3), 1);
    EXPECT_EQ(longField(row, len, 4), 3);
    EXPECT_EQ(longField(row, len, 5), 8);
    EXPECT_EQ(longField(row, len, 6), c.flags);
    EXPECT_EQ(longField(row, len, 7), 0);
    EXPECT_EQ(longField(row, len, 8), 0);
    EXPECT_EQ(longField(row, len, 9), c.stored);
    EXPECT_EQ(textField(row, len, 10), "/db/sales_8.d3");
  }
}

// `_Extent-size` holds 32 bits: a size that fits after rounding is stored
// as it is, one past it is refused rather than stored cut to its low bits.
TEST(MvRecordRows, ExtentSizesPastTheFieldAreRefused) {
  daktest::useBuiltMessagesWithHistory();
  struct Case {
    int64_t size;
    uint32_t blockSize;
    bool stored;
  };
  const int64_t top = int64_t{INT32_MAX};
  const Case cases[] = {
      {top / 64 * 64, 4096, true},       {top / 128 * 128, 8192, true},
      {int64_t{1} << 31, 4096, false},   {top, 4096, false},  // rounds up past it
      {(int64_t{1} << 32) + 64, 4096, false},               // its low bits: 64
      {(int64_t{5} << 32) + 128, 8192, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    daktest::MsgMark mark;
    std::vector<uint8_t> row(16000);
    uint32_t len = 0;
    int rc;
    {
      daktest::Captured out;
      rc = mvBuildExtentRecord(row.data(), uint32_t(row.size()), &len, 4711, 3, 8, c.size,
                               1 | MVEXT_FIXED, "/db/sales_8.d3", c.blockSize);
    }
    if (c.stored) {
      ASSERT_EQ(rc, 0);
      EXPECT_TRUE(mark.numbers().empty());
      EXPECT_EQ(int64_t{longField(row, len, 9)}, c.size);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(mark.numbers(), std::vector<int>{13704});
    }
  }
}

TEST(MvRecordRows, ObjectRowsCarryEveryGivenField) {
  std::vector<uint8_t> row(32000);
  uint32_t len = 0;
  ASSERT_EQ(mvFormatObjectRecord(row.data(), uint32_t(row.size()), &len, int64_t{1} << 33, 2,
                                 1028, 1, -72, 1, 64, int64_t{5} << 32, 1, 7),
            0);
  EXPECT_EQ(longField(row, len, 1), SYSTBL_OBJECT);
  EXPECT_EQ(long64Field(row, len, 2), int64_t{1} << 33);
  EXPECT_EQ(longField(row, len, 3), 2);
  EXPECT_EQ(smallField(row, len, 4), 1028);
  EXPECT_EQ(longField(row, len, 5), 1);
  EXPECT_EQ(smallField(row, len, 6), -72);
  EXPECT_EQ(longField(row, len, 7), 1);
  EXPECT_EQ(long64Field(row, len, 8), 64);
  EXPECT_EQ(long64Field(row, len, 9), int64_t{5} << 32);
  EXPECT_EQ(longField(row, len, 10), 1);
  EXPECT_EQ(longField(row, len, 11), 7);
  // The limits are not written.
  uint32_t ind = 0;
  int32_t v = 0;
  recGetLONG(row.data(), 13, 0, &v, &ind, row.data() + len);
  EXPECT_NE(ind, REC_VALUE);
}

// ---- lookups over a database ---------------------------------------------------------------

constexpr uint32_t kFullOpen = DBOPEN_FILES | DBOPEN_FULL;
constexpr int32_t kBlock = 4096;

std::vector<uint8_t> controlBlock(const std::string& base) {
  std::vector<uint8_t> b(kBlock);
  const int fd = ::open((base + ".db").c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, b.data(), b.size(), kBlock), kBlock);
  ::close(fd);
  return b;
}

struct Found {
  int rc;
  int32_t number;
  int64_t recid;
  std::string name;
  int16_t recbits, cluster;
};

Found byName(dsmContext* ctx, const std::vector<uint8_t>& cb, const char* name) {
  Found f{};
  std::vector<char> buf(300);
  std::strcpy(buf.data(), name);
  f.number = 0;
  f.rc = mvAreaRowidFind(ctx, cb.data(), buf.data(), &f.number, &f.recid, nullptr, nullptr,
                         &f.recbits, &f.cluster);
  return f;
}

Found byNumber(dsmContext* ctx, const std::vector<uint8_t>& cb, int32_t number) {
  Found f{};
  char name[300] = "";
  f.number = number;
  f.rc = mvAreaRowidFind(ctx, cb.data(), name, &f.number, &f.recid, nullptr, nullptr, &f.recbits,
                         &f.cluster);
  f.name = name;
  return f;
}

class MvRecordDb : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_ / "db";
    ASSERT_EQ(daktest::makeObjectDb(base_, kBlock, daktest::typeTwoAreas()), 0);
  }
  daktest::ScratchDir dir_;
  std::string base_;
};

TEST_F(MvRecordDb, AreasAreFoundByNumberAndByNameIgnoringCase) {
  daktest::TestDbConnection c(base_, kFullOpen);
  ASSERT_EQ(c.status(), 0);
  dsmContext* ctx = c.ctx();
  const auto cb = controlBlock(base_);
  struct ByNumber {
    int32_t number;
    const char* name;
    int16_t recbits, cluster;
  };
  const ByNumber numbers[] = {{1, "Control Area", 5, 1},
                              {3, "Primary Recovery Area", 0, 1},
                              {6, "Schema Area", 5, 1},
                              {8, "Area 8", 6, 8},
                              {10, "Area 10", 6, 512}};
  for (const ByNumber& n : numbers) {
    const Found f = byNumber(ctx, cb, n.number);
    EXPECT_EQ(f.rc, 0) << n.number;
    EXPECT_EQ(f.name, n.name);
    EXPECT_EQ(f.recbits, n.recbits) << n.number;
    EXPECT_EQ(f.cluster, n.cluster) << n.number;
    EXPECT_GT(f.recid, 0);
    const Found again = byName(ctx, cb, n.name);
    EXPECT_EQ(again.rc, 0) << n.name;
    EXPECT_EQ(again.number, n.number);
    EXPECT_EQ(again.recid, f.recid);
  }
  struct ByNameCase {
    const char* name;
    int rc;
    int32_t number;
  };
  const ByNameCase names[] = {{"schema area", 0, 6}, {"AREA 9", 0, 9}, {"aReA 10", 0, 10},
                              {" Area 9", -1, 0},    {"Area 11", MVREC_NOT_FOUND, 0},
                              {"Area", MVREC_NOT_FOUND, 0}};
  for (const ByNameCase& n : names) {
    const Found f = byName(ctx, cb, n.name);
    EXPECT_EQ(f.rc, n.rc) << n.name;
    if (n.rc == 0) {
      EXPECT_EQ(f.number, n.number) << n.name;
    }
  }
  EXPECT_EQ(byNumber(ctx, cb, 5).rc, MVREC_NOT_FOUND);
  EXPECT_EQ(byNumber(ctx, cb, 11).rc, MVREC_NOT_FOUND);
}

TEST_F(MvRecordDb, TheEncryptionPolicyAreaIsMatchedExactly) {
  daktest::TestDbConnection c(base_, kFullOpen);
  ASSERT_EQ(c.status(), 0);
  dsmContext* ctx = c.ctx();
  auto cb = controlBlock(base_);
  int64_t root = 0;
  std::memcpy(&root, cb.data() + 16, 4);
  ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
  EXPECT_GT(mvAddAreaRecord(ctx, 20, kMvEncryptionAreaName, MVAREA_DATA, 0, &root, 5, 8), 0);
  EXPECT_GT(mvAddAreaRecord(ctx, 21, "Secret Keys", MVAREA_DATA, 0, &root, 5, 8), 0);
  ctx->pdbcontext->pmstrblk->mb_encPolicyArea = 20;
  EXPECT_EQ(byName(ctx, cb, "encryption policy area").rc, MVREC_NOT_FOUND);
  EXPECT_EQ(byName(ctx, cb, "ENCRYPTION POLICY AREA").rc, MVREC_NOT_FOUND);
  const Found exact = byName(ctx, cb, kMvEncryptionAreaName);
  EXPECT_EQ(exact.rc, 0);
  EXPECT_EQ(exact.number, 20);
  EXPECT_EQ(byName(ctx, cb, "secret keys").number, 21);
  // Whichever area the master block names as the policy area is compared
  // exactly.
  ctx->pdbcontext->pmstrblk->mb_encPolicyArea = 21;
  EXPECT_EQ(byName(ctx, cb, "secret keys").rc, MVREC_NOT_FOUND);
  EXPECT_EQ(byName(ctx, cb, "Secret Keys").number, 21);
  ctx->pdbcontext->pmstrblk->mb_encPolicyArea = 0;
  EXPECT_EQ(byName(ctx, cb, "secret keys").number, 21);
  ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);
}

TEST_F(MvRecordDb, ExtentsAndObjectsAreFound) {
  daktest::TestDbConnection c(base_, kFullOpen);
  ASSERT_EQ(c.status(), 0);
  dsmContext* ctx = c.ctx();
  const auto cb = controlBlock(base_);
  struct Ext {
    int32_t area, extent;
  };
  for (const Ext& e : {Ext{1, 1}, Ext{3, 1}, Ext{6, 1}, Ext{7, 1}, Ext{8, 1}, Ext{8, 2}, Ext{10, 1}}) {
    char path[301] = "";
    int64_t recid = 0;
    std::vector<uint8_t> row(400);
    EXPECT_EQ(mvExtentRowidFind(ctx, cb.data(), path, e.extent, e.area, &recid, row.data(), 400),
              0);
    const std::string want = e.area == 1   ? base_ + ".db"
                             : e.area == 3 ? base_ + ".b1"
                                           : daktest::extentPath(base_, e.area, e.extent);
    EXPECT_EQ(std::string(path), want);
    uint32_t len = 333;
    EXPECT_EQ(longField(row, len, 4), e.extent);
    EXPECT_EQ(longField(row, len, 5), e.area);
  }
  daktest::useBuiltMessagesWithHistory();
  {
    daktest::MsgMark mark;
    char path[301];
    int64_t recid = 0;
    daktest::Captured out;
    EXPECT_EQ(mvExtentRowidFind(ctx, cb.data(), path, 1, 9 + 2, &recid, nullptr, 0), -1);
    EXPECT_EQ(mvExtentRowidFind(ctx, cb.data(), path, 3, 8, &recid, nullptr, 0), -1);
    EXPECT_EQ(mark.numbers(), (std::vector<int>{6984, 6984}));
  }
  {
    char path[301];
    int64_t recid = 0;
    daktest::Captured out;
    // The search by path is not built: refused and said, the caller's path,
    // record id and row left as they were, even where an extent of that
    // path exists.
    const std::string existing = daktest::extentPath(base_, 8, 1);
    std::strcpy(path, existing.c_str());
    recid = 77;
    std::vector<uint8_t> row(400, 0xa5);
    EXPECT_EQ(mvExtentRowidFind(ctx, cb.data(), path, 0, 8, &recid, row.data(), 400), -1);
    EXPECT_EQ(std::string(path), existing);
    EXPECT_EQ(recid, 77);
    EXPECT_EQ(std::count(row.begin(), row.end(), 0xa5), 400);
    EXPECT_NE(out.take().find("search by extent Path NOT IMPLEMENTED YET!"), std::string::npos);
  }
  // The storage objects a new database holds: two tables and two indexes
  // in each of areas 1 and 6.
  EXPECT_EQ(mvNumberOfObjectsInArea(ctx, 1), 4);
  EXPECT_EQ(mvNumberOfObjectsInArea(ctx, 6), 4);
  EXPECT_EQ(mvNumberOfObjectsInArea(ctx, 8), 0);
}

// A walk of the extent index that fails on its way (here it finds no free
// cursor, every one of the process's taken) is named as that, not as an
// extent the area lacks: only the end of the bracket says there is no row.
TEST_F(MvRecordDb, AFailedExtentWalkIsNotAMissingExtent) {
  daktest::TestDbConnection c(base_, kFullOpen);
  ASSERT_EQ(c.status(), 0);
  dsmContext* ctx = c.ctx();
  const auto cb = controlBlock(base_);
  std::vector<cxCursorId> taken;
  for (;;) {
    cxCursorId id = CX_NO_CURSOR;
    if (cxGetCursor(ctx, &id, SYSIX_EXTENT) == nullptr) break;
    taken.push_back(id);
    ASSERT_LT(taken.size(), size_t{1} << 20);
  }
  daktest::useBuiltMessagesWithHistory();
  std::vector<int> numbers;
  int rc = 0;
  {
    daktest::MsgMark mark;
    char path[301];
    int64_t recid = 0;
    daktest::Captured out;
    rc = mvExtentRowidFind(ctx, cb.data(), path, 1, 8, &recid, nullptr, 0);
    numbers = mark.numbers();
  }
  for (cxCursorId& id : taken) cxDeactivateCursor(ctx, &id);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(numbers, (std::vector<int>{17926}));
  // With a cursor to be had the same extent is found.
  char path[301];
  int64_t recid = 0;
  EXPECT_EQ(mvExtentRowidFind(ctx, cb.data(), path, 1, 8, &recid, nullptr, 0), 0);
}

TEST_F(MvRecordDb, RowsAreUpdatedAndDeleted) {
  {
    daktest::TestDbConnection c(base_, kFullOpen);
    ASSERT_EQ(c.status(), 0);
    dsmContext* ctx = c.ctx();
    const auto cb = controlBlock(base_);
    ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
    const Found nine = byNumber(ctx, cb, 9);
    ASSERT_EQ(nine.rc, 0);
    EXPECT_EQ(mvUpdateRecord(ctx, nine.recid, SYSTBL_AREA, 5, 11), 0);
    EXPECT_EQ(mvUpdateRecordText(ctx, nine.recid, SYSTBL_AREA, "Orders And Their Lines", 4), 0);
    char path[301];
    int64_t extent = 0;
    ASSERT_EQ(mvExtentRowidFind(ctx, cb.data(), path, 2, 8, &extent, nullptr, 0), 0);
    EXPECT_EQ(mvDeleteExtentRecord(ctx, extent, 2, 8, path, "test"), 0);
    const Found ten = byNumber(ctx, cb, 10);
    EXPECT_EQ(mvDeleteAreaRecord(ctx, ten.recid, 10, "Area 10", "test"), 0);
    EXPECT_EQ(mvUpdObjectRecord(ctx), 0);
    ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);
    ASSERT_EQ(c.disconnect(), 0);
  }
  // What a later connection finds (one that does not open the log, which
  // the changes left to be truncated).
  daktest::TestDbConnection c(base_);
  ASSERT_EQ(c.status(), 0) << ::testing::PrintToString(c.messages());
  dsmContext* ctx = c.ctx();
  const auto cb = controlBlock(base_);
  const Found renamed = byName(ctx, cb, "orders and their lines");
  EXPECT_EQ(renamed.rc, 0);
  EXPECT_EQ(renamed.number, 9);
  std::vector<uint8_t> row(288);
  uint32_t len = 0;
  int32_t nine = 9;
  int64_t recid = 0;
  ASSERT_EQ(mvAreaRowidFind(ctx, cb.data(), nullptr, &nine, &recid, row.data(), &len, nullptr,
                            nullptr),
            0);
  EXPECT_EQ(longField(row, len, 11), 5);
  EXPECT_EQ(byNumber(ctx, cb, 10).rc, MVREC_NOT_FOUND);
  char path[301];
  daktest::useBuiltMessagesWithHistory();
  daktest::Captured out;
  EXPECT_EQ(mvExtentRowidFind(ctx, cb.data(), path, 2, 8, &recid, nullptr, 0), -1);
  EXPECT_EQ(mvExtentRowidFind(ctx, cb.data(), path, 1, 8, &recid, nullptr, 0), 0);
  EXPECT_EQ(std::string(path), daktest::extentPath(base_, 8, 1));
}

// A rewrite of a row deleted earlier in the transaction: the row is read
// before it is rewritten, and the read finds the delete's placeholder no
// row, so the rewrite is refused with its read message and the placeholder
// stays; rewritten, the deleted area's row would come back, with no entry
// naming it, once the caller commits.
TEST_F(MvRecordDb, ARewriteOfADeletedRowIsRefusedAndBringsNothingBack) {
  daktest::TestDbConnection c(base_, kFullOpen);
  ASSERT_EQ(c.status(), 0);
  dsmContext* ctx = c.ctx();
  const auto cb = controlBlock(base_);
  ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
  const Found ten = byNumber(ctx, cb, 10);
  ASSERT_EQ(ten.rc, 0);
  ASSERT_EQ(mvDeleteAreaRecord(ctx, ten.recid, 10, "Area 10", "test"), 0);
  daktest::useBuiltMessagesWithHistory();
  std::string said;
  {
    daktest::Captured out;
    EXPECT_EQ(mvUpdateRecord(ctx, ten.recid, SYSTBL_AREA, 5, 11), -1);
    EXPECT_EQ(mvUpdateRecordText(ctx, ten.recid, SYSTBL_AREA, "Back Again", 4), -1);
    said = out.take();
  }
  EXPECT_NE(said.find("6977"), std::string::npos) << said;
  EXPECT_NE(said.find("6980"), std::string::npos) << said;
  ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);
  omdesc d{};
  ASSERT_TRUE(mvTableDesc(ctx, SYSTBL_AREA, SYSIX_AREA_AREA, &d));
  std::vector<uint8_t> row(RM_MAX_ROW);
  EXPECT_EQ(rmRecordFetch(ctx, d, ten.recid, row.data(), RM_MAX_ROW, 0), RM_NOROW);
  EXPECT_EQ(byNumber(ctx, cb, 10).rc, MVREC_NOT_FOUND);
}

// An index entry whose key names another row than the one it leads to (a
// damaged index, or a row rewritten under an entry it no longer matches):
// the lookups refuse it, said, rather than answer another area's row, or a
// row of another table, as the one asked for, or count it as a storage
// object. The sound entries beside them are still found.
TEST_F(MvRecordDb, AnEntryLeadingToAnotherRowIsRefused) {
  daktest::TestDbConnection c(base_, kFullOpen);
  ASSERT_EQ(c.status(), 0);
  dsmContext* ctx = c.ctx();
  const auto cb = controlBlock(base_);
  const Found nine = byNumber(ctx, cb, 9);
  ASSERT_EQ(nine.rc, 0);
  char path[301];
  int64_t extent81 = 0;
  ASSERT_EQ(mvExtentRowidFind(ctx, cb.data(), path, 1, 8, &extent81, nullptr, 0), 0);
  ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
  auto plant = [&](int16_t index, int32_t table, std::vector<int64_t> key, int64_t recid) {
    dsmKey k;
    const bool objects = index == SYSIX_OBJECT;
    const int64_t root = objects ? int64_t(ctx->pdbcontext->pmstrblk->mb_objectRoot)
                                 : mvControlRoot(cb.data(), index);
    ASSERT_EQ(sysKeyBuild(ctx, &k, index, objects ? SYSIX_OBJECT_AREA : SYSIX_AREA_AREA, root,
                          key.data(), int(key.size()), 0),
              0);
    const cxRecRef ref{table, recid};
    dbInService busy(ctx);
    const uint8_t saved = ctx->pusrctl->uc_schemaUpdate;
    ctx->pusrctl->uc_schemaUpdate = 1;
    ASSERT_EQ(cxAddEntry(ctx, &k, &ref, "test", 0), 0);
    ctx->pusrctl->uc_schemaUpdate = saved;
  };
  plant(SYSIX_AREA, SYSTBL_AREA, {40}, nine.recid);   // area 9's row under 40
  plant(SYSIX_AREA, SYSTBL_AREA, {41}, extent81);     // an extent row as an area
  plant(SYSIX_EXTENT, SYSTBL_EXTENT, {8, 5}, extent81);  // extent 1's row as 5
  plant(SYSIX_EXTENT, SYSTBL_EXTENT, {9, 7}, nine.recid);  // an area row as an extent
  // An area row stored in the schema area, where the storage objects are,
  // under an entry of their index.
  std::vector<uint8_t> stray(kMvAreaRowDefault);
  uint32_t strayLen = 0;
  ASSERT_EQ(mvBuildAreaRecord(stray.data(), uint32_t(stray.size()), &strayLen, 12, "Stray",
                              MVAREA_DATA, 1, 6, 8, kBlock),
            0);
  omdesc desc{};
  ASSERT_TRUE(mvTableDesc(ctx, SYSTBL_AREA, SYSIX_OBJECT_AREA, &desc));
  int64_t strayRow = 0;
  {
    dbInService busy(ctx);
    strayRow = rmRecordCreateIt(ctx, desc, stray.data(), int32_t(strayLen), 0);
  }
  ASSERT_GT(strayRow, 0);
  plant(SYSIX_OBJECT, SYSTBL_OBJECT, {ctx->pdbcontext->pmstrblk->mb_dbrecid, 1, 9999}, strayRow);
  daktest::useBuiltMessagesWithHistory();
  struct AreaCase {
    int32_t number;
    int message;
  };
  for (const AreaCase& a : {AreaCase{40, 17978}, AreaCase{41, 17981}}) {
    daktest::MsgMark mark;
    daktest::Captured out;
    const Found f = byNumber(ctx, cb, a.number);
    EXPECT_EQ(f.rc, -1) << a.number;
    EXPECT_EQ(mark.numbers(), std::vector<int>{a.message}) << a.number << out.take();
  }
  struct ExtentCase {
    int32_t area, extent;
    int message;
  };
  for (const ExtentCase& e : {ExtentCase{8, 5, 17979}, ExtentCase{9, 7, 17981}}) {
    daktest::MsgMark mark;
    daktest::Captured out;
    int64_t recid = 0;
    std::vector<uint8_t> row(400);
    EXPECT_EQ(mvExtentRowidFind(ctx, cb.data(), path, e.extent, e.area, &recid, row.data(), 400),
              -1)
        << e.area << "/" << e.extent;
    EXPECT_EQ(recid, 0) << e.area << "/" << e.extent;
    EXPECT_EQ(mark.numbers(), std::vector<int>{e.message}) << e.area << "/" << e.extent
                                                           << out.take();
  }
  {
    // A walk by name that meets the extent row refuses rather than read
    // its fields as an area's; one that finds its name before it answers.
    daktest::MsgMark mark;
    daktest::Captured out;
    EXPECT_EQ(byName(ctx, cb, "Area 11").rc, -1);
    EXPECT_EQ(mark.numbers(), std::vector<int>{17981}) << out.take();
  }
  {
    // Counted, the stray row would add an object to whichever area its
    // seventh field names; the count is refused instead.
    daktest::MsgMark mark;
    daktest::Captured out;
    std::vector<int> perArea;
    EXPECT_EQ(mvObjectsPerArea(ctx, &perArea), -1);
    EXPECT_EQ(mvNumberOfObjectsInArea(ctx, 6), -1);
    EXPECT_EQ(mark.numbers(), (std::vector<int>{17981, 17981})) << out.take();
  }
  const Found again = byName(ctx, cb, "area 9");
  EXPECT_EQ(again.rc, 0);
  EXPECT_EQ(again.number, 9);
  EXPECT_EQ(again.recid, nine.recid);
  EXPECT_EQ(byNumber(ctx, cb, 9).rc, 0);
  int64_t recid = 0;
  EXPECT_EQ(mvExtentRowidFind(ctx, cb.data(), path, 1, 8, &recid, nullptr, 0), 0);
  EXPECT_EQ(recid, extent81);
  ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);
}

// A name or path longer than the buffer it is read into is refused, never
// cut: a path cut to 300 bytes names another file, a name cut to 256
// another area.
TEST_F(MvRecordDb, AFieldLongerThanItsBufferIsRefusedNotCut) {
  daktest::TestDbConnection c(base_, kFullOpen);
  ASSERT_EQ(c.status(), 0);
  dsmContext* ctx = c.ctx();
  const auto cb = controlBlock(base_);
  ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
  const std::string longName(300, 'N');
  const std::string longPath = dir_ / std::string(320, 'p');
  int64_t areaRoot = mvControlRoot(cb.data(), SYSIX_AREA);
  int64_t extentRoot = mvControlRoot(cb.data(), SYSIX_EXTENT);
  const int64_t area40 =
      mvAddAreaRecord(ctx, 40, longName.c_str(), MVAREA_DATA, 1, &areaRoot, 5, 1);
  ASSERT_GT(area40, 0);
  ASSERT_EQ(mvAddExtentRecord(ctx, area40, 1, 40, 0, 0, MVST_KIND_DATA, longPath.c_str(),
                              &extentRoot),
            0);
  daktest::useBuiltMessagesWithHistory();
  std::vector<uint8_t> row(1000);
  {
    daktest::MsgMark mark;
    daktest::Captured out;
    char path[301] = "";
    int64_t recid = 0;
    EXPECT_EQ(mvExtentRowidFind(ctx, cb.data(), path, 1, 40, &recid, row.data(), 1000), -1);
    EXPECT_EQ(mark.numbers(), std::vector<int>{17988}) << out.take();
  }
  {
    daktest::MsgMark mark;
    daktest::Captured out;
    char name[300] = "";
    int32_t number = 40;
    int64_t recid = 0;
    uint32_t len = 1000;
    EXPECT_EQ(mvAreaRowidFind(ctx, cb.data(), name, &number, &recid, row.data(), &len, nullptr,
                              nullptr),
              -1);
    EXPECT_EQ(mark.numbers(), std::vector<int>{17989}) << out.take();
  }
  {
    // By name the row is not the area of its first 256 characters.
    std::string asked = longName.substr(0, 256);
    int32_t number = 0;
    int64_t recid = 0;
    uint32_t len = 1000;
    EXPECT_EQ(mvAreaRowidFind(ctx, cb.data(), asked.data(), &number, &recid, row.data(), &len,
                              nullptr, nullptr),
              MVREC_NOT_FOUND);
    EXPECT_EQ(number, 0);
  }
  ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);
}

// A search by name reads every area's row on its way: a row of another
// area longer than the caller's buffer is not the row asked for and does
// not end the search (it answered -1 with that row's length, and the
// caller's one retry with a larger buffer could meet a longer one still).
// Only the row found must fit, its length given back when it does not.
TEST_F(MvRecordDb, ASearchByNameWalksPastLongerRowsOfOtherAreas) {
  daktest::TestDbConnection c(base_, kFullOpen);
  ASSERT_EQ(c.status(), 0);
  dsmContext* ctx = c.ctx();
  const auto cb = controlBlock(base_);
  ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
  int64_t root = mvControlRoot(cb.data(), SYSIX_AREA);
  // The longest name a search by name still matches (255 bytes), which
  // makes a row longer than the default buffer.
  const std::string longName(255, 'L');
  ASSERT_GT(mvAddAreaRecord(ctx, 40, longName.c_str(), MVAREA_DATA, 1, &root, 5, 1), 0);
  ASSERT_GT(mvAddAreaRecord(ctx, 41, "After The Long One", MVAREA_DATA, 1, &root, 6, 8), 0);
  // Without a row buffer, and with one of the default length.
  const Found bare = byName(ctx, cb, "after the long one");
  EXPECT_EQ(bare.rc, 0);
  EXPECT_EQ(bare.number, 41);
  EXPECT_EQ(bare.recbits, 6);
  EXPECT_EQ(bare.cluster, 8);
  std::vector<uint8_t> row(kMvAreaRowDefault);
  uint32_t len = 0;
  int32_t number = 0;
  int64_t recid = 0;
  char asked[] = "AFTER THE LONG ONE";
  EXPECT_EQ(mvAreaRowidFind(ctx, cb.data(), asked, &number, &recid, row.data(), &len, nullptr,
                            nullptr),
            0);
  EXPECT_EQ(number, 41);
  EXPECT_EQ(recid, bare.recid);
  EXPECT_EQ(longField(row, len, 3), 41);
  EXPECT_EQ(byName(ctx, cb, "Area 11").rc, MVREC_NOT_FOUND);
  // The long row itself, asked for by name or number with a buffer too
  // small: -1 and its length, and found with a buffer of that length.
  for (const bool byNum : {false, true}) {
    int32_t n = byNum ? 40 : 0;
    uint32_t room = 0;
    int64_t id = 0;
    std::vector<char> nameBuf(512, '\0');
    if (!byNum) std::memcpy(nameBuf.data(), longName.c_str(), longName.size() + 1);
    EXPECT_EQ(mvAreaRowidFind(ctx, cb.data(), byNum ? nullptr : nameBuf.data(), &n, &id,
                              row.data(), &room, nullptr, nullptr),
              -1)
        << byNum;
    ASSERT_GT(room, kMvAreaRowDefault) << byNum;
    std::vector<uint8_t> big(room);
    EXPECT_EQ(mvAreaRowidFind(ctx, cb.data(), byNum ? nullptr : nameBuf.data(), &n, &id,
                              big.data(), &room, nullptr, nullptr),
              0)
        << byNum;
    EXPECT_EQ(n, 40);
    EXPECT_EQ(textField(big, room, 4), longName);
  }
  ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);
}

// A walk of the storage objects that fails on its way (here no cursor is
// left to walk with) is no count: answered as one, builddb would find an
// area holding tables empty and rebuild a database without it.
TEST_F(MvRecordDb, AWalkThatFailsIsNoCount) {
  daktest::TestDbConnection c(base_, kFullOpen);
  ASSERT_EQ(c.status(), 0);
  dsmContext* ctx = c.ctx();
  std::vector<cxCursorId> taken;
  for (;;) {
    cxCursorId id = CX_NO_CURSOR;
    if (cxGetCursor(ctx, &id, 0) == nullptr) break;
    taken.push_back(id);
  }
  ASSERT_FALSE(taken.empty());
  std::vector<int> perArea;
  const int rc = mvObjectsPerArea(ctx, &perArea);
  const int inSix = mvNumberOfObjectsInArea(ctx, 6);
  for (cxCursorId& id : taken) cxDeactivateCursor(ctx, &id);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(inSix, -1);
  // The same walk with cursors to be had counts them all.
  EXPECT_EQ(mvObjectsPerArea(ctx, &perArea), 0);
  EXPECT_EQ(mvNumberOfObjectsInArea(ctx, 6), 4);
}

TEST_F(MvRecordDb, ABlockIsReadAsTheFileHoldsIt) {
  daktest::TestDbConnection c(base_, kFullOpen);
  ASSERT_EQ(c.status(), 0);
  std::vector<uint8_t> block(kBlock);
  // Block 2 of area 8 (64 records a block): the area's object block.
  ASSERT_EQ(mvReadBlock(c.ctx(), 8, 1, int64_t{2} << 6, block.data(), 0), 0);
  std::vector<uint8_t> disk(kBlock);
  const int fd = ::open(daktest::extentPath(base_, 8, 1).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pread(fd, disk.data(), disk.size(), off_t{2} * kBlock), kBlock);
  ::close(fd);
  EXPECT_EQ(block[4], OBJECTBLK);
  EXPECT_EQ(block, disk);
}

}  // namespace
