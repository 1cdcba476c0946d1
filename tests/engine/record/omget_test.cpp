// Storage-object rows found through index 1026 on databases as `mkdb`
// makes them: every storage table's and index's row read back with what
// structure create writes, the area indexes' roots taken from the control
// block (read here from the file's bytes), a table entered in the cache
// and given a row and key found by a new process, and the choice of new
// object numbers over the numbers in use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmtrans.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/index/cxentry.h"
#include "engine/index/keyformat.h"
#include "engine/index/syskeys.h"
#include "engine/record/om.h"
#include "engine/record/rm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/alloc.h"
#include "support/forked.h"
#include "support/oracle.h"
#include "support/packed.h"
#include "support/testdb.h"
#include "utilities/structure/mvrecord.h"

namespace dak {
namespace {

// Changes are logged: the files and the before-image log.
constexpr uint32_t kFullOpen = DBOPEN_FILES | DBOPEN_FULL;

// A 32-bit word of block 1 of a file, read from disk.
uint32_t blockOneWord(const std::string& path, int32_t blockSize, size_t offset) {
  uint32_t v = 0;
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return 0;
  EXPECT_EQ(::pread(fd, &v, 4, off_t(blockSize) + off_t(offset)), 4);
  ::close(fd);
  return v;
}

struct Expected {
  uint32_t type;
  int16_t number;
  int32_t area;
  uint32_t associateType;
  int16_t associate;
};

// What structure create writes for the storage tables and their indexes.
const Expected kStorage[] = {
    {OM_TABLE, -71, 1, OM_INDEX, 1027}, {OM_INDEX, 1027, 1, OM_TABLE, -71},
    {OM_TABLE, -72, 1, OM_INDEX, 1028}, {OM_INDEX, 1028, 1, OM_TABLE, -72},
    {OM_TABLE, -70, 6, OM_INDEX, 1026}, {OM_INDEX, 1026, 6, OM_TABLE, -70},
    {OM_TABLE, -67, 6, OM_INDEX, 1025}, {OM_INDEX, 1025, 6, OM_TABLE, -67},
};

TEST(ObjectLookup, EveryStorageObjectOfANewDatabase) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  constexpr int32_t kBlock = 1024;
  ASSERT_EQ(daktest::makeObjectDb(base, kBlock, daktest::typeTwoAreas(), 4242), 0);
  daktest::TestDbConnection c(base);
  ASSERT_EQ(c.status(), 0) << ::testing::PrintToString(c.messages());
  dsmContext* ctx = c.ctx();
  const uint32_t areaRoot = blockOneWord(base + ".db", kBlock, 16);
  const uint32_t extentRoot = blockOneWord(base + ".db", kBlock, 24);
  const uint32_t objectRoot = blockOneWord(daktest::extentPath(base, 6, 1), kBlock, 644);
  EXPECT_EQ(blockOneWord(daktest::extentPath(base, 6, 1), kBlock, 624), 4242u);
  std::set<std::pair<int32_t, int64_t>> roots;
  std::set<int64_t> rowids;
  for (const Expected& e : kStorage) {
    SCOPED_TRACE(std::to_string(e.type) + "/" + std::to_string(e.number));
    omdesc d{};
    ASSERT_EQ(omGet(ctx, e.type, e.number, &d), 0);
    EXPECT_EQ(d.area, e.area);
    EXPECT_EQ(d.objectNumber, e.number);
    EXPECT_EQ(d.objectAssociateType, e.associateType);
    EXPECT_EQ(d.objectAssociate, e.associate);
    const bkAreaDesc* a = bkAreaDescOf(ctx, e.area);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(d.objectBlock, int64_t{2} << a->recbits);
    // Limits not written: the defaults of a 1024-byte block.
    EXPECT_EQ(d.createLimit, 75);
    EXPECT_EQ(d.tossLimit, 150);
    EXPECT_EQ(d.objectAttributes, e.type == OM_INDEX ? OM_ATTR_UNIQUE : 0u);
    if (e.type == OM_INDEX) {
      EXPECT_GT(d.objectRoot, 0);
      EXPECT_TRUE(roots.insert({d.area, d.objectRoot}).second) << "two indexes share a root";
    }
    if (e.number == 1027) {
      EXPECT_EQ(d.objectRoot, int64_t{areaRoot});
    } else if (e.number == 1028) {
      EXPECT_EQ(d.objectRoot, int64_t{extentRoot});
    } else if (e.number == 1026) {
      EXPECT_EQ(d.objectRoot, int64_t{objectRoot});
    }
    int64_t rowid = 0;
    ASSERT_EQ(omGetObjectRowId(ctx, e.type, e.number, &rowid), 0);
    EXPECT_TRUE(rowids.insert(rowid).second) << "two objects share a row";
    int16_t number = 0;
    uint32_t type = 0;
    omdesc again{};
    ASSERT_EQ(omGetObjectRecord(ctx, rowid, &again, &number, &type), 0);
    EXPECT_EQ(number, e.number);
    EXPECT_EQ(type, e.type);
  }
  // Objects without rows, and a key of another database's recid.
  omdesc d{};
  d.area = 99;
  EXPECT_EQ(omGet(ctx, OM_TABLE, 5, &d), OM_NOT_FOUND);
  EXPECT_EQ(d.area, 0);
  EXPECT_EQ(omGet(ctx, OM_INDEX, -71, &d), OM_NOT_FOUND);
  ctx->pdbcontext->pmstrblk->mb_dbrecid = 4243;
  EXPECT_EQ(omGet(ctx, OM_TABLE, -70, &d), OM_NOT_FOUND);
  ctx->pdbcontext->pmstrblk->mb_dbrecid = 4242;
  EXPECT_EQ(omGet(ctx, OM_TABLE, -70, &d), 0);
  EXPECT_EQ(omGet(ctx, OM_TABLE, -70, nullptr), -1);
  EXPECT_EQ(omGetObjectRowId(ctx, OM_TABLE, -70, nullptr), -1);
}

void* noMemory(size_t) { return nullptr; }

// A single-user cache that cannot grow (7135) does not make a found object
// a failure: the lookup answers the row as read, the next one reads it
// again; an object without a row is still not found.
TEST(ObjectLookup, AnObjectFoundWhileTheCacheCannotGrowIsAnswered) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    if (daktest::makeObjectDb(base, 1024, daktest::typeTwoAreas(), 4242) != 0) return;
    daktest::TestDbConnection c(base);
    if (c.status() != 0) return;
    dsmContext* ctx = c.ctx();
    omdesc want{};
    if (omGet(ctx, OM_TABLE, -71, &want) != 0) return;
    omDelete(ctx, OM_TABLE, -71);
    // Every entry taken, and no memory for more.
    dbut_utsetmemfunctions(&noMemory, &std::realloc, &std::free);
    int full = 0;
    for (int32_t n = 1; n < 32000 && full == 0; ++n) {
      omdesc d{};
      d.area = 6;
      d.objectNumber = static_cast<int16_t>(n);
      full = omCreate(ctx, OM_LOB, n, &d);
    }
    omdesc got{};
    const int found = omFetch(ctx, OM_TABLE, -71, &got);
    omdesc none{};
    const int missing = omFetch(ctx, OM_TABLE, 555, &none);
    int32_t area = 0;
    int64_t block = 0;
    const int byId = omIdToArea(ctx, OM_TABLE, -72, &area, &block);
    dbut_utsetmemfunctions(&std::malloc, &std::realloc, &std::free);
    std::printf("full %d found %d same %d missing %d byId %d area %d block %d\n", full, found,
                int(got.area == want.area && got.objectBlock == want.objectBlock &&
                    got.objectAssociate == want.objectAssociate &&
                    got.objectAssociateType == want.objectAssociateType && got.objectNumber == -71),
                missing, byId, area, int(block > 0));
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("full " + std::to_string(OM_NOMEM) + " found 0 same 1 missing " +
                         std::to_string(OM_NOT_FOUND) + " byId 0 area 1 block 1\n"),
            std::string::npos)
      << end.out;
}

// Structure changes move the area indexes' roots in the control block and
// leave their rows alone: omGet answers the control block's root, while
// the row read by its rowid still holds the one it was written with.
TEST(ObjectLookup, AreaIndexRootsComeFromTheControlBlock) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  constexpr int32_t kBlock = 2048;
  ASSERT_EQ(daktest::makeObjectDb(base, kBlock, daktest::typeOneAreas()), 0);
  const uint32_t areaRoot = blockOneWord(base + ".db", kBlock, 16);
  const uint32_t extentRoot = blockOneWord(base + ".db", kBlock, 24);
  // Other roots, as a structure change would leave them.
  const uint32_t moved[2] = {areaRoot + 64, extentRoot + 96};
  {
    const int fd = ::open((base + ".db").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &moved[0], 4, kBlock + 16), 4);
    ASSERT_EQ(::pwrite(fd, &moved[1], 4, kBlock + 24), 4);
    ::close(fd);
  }
  daktest::TestDbConnection c(base);
  ASSERT_EQ(c.status(), 0);
  for (int i = 0; i < 2; ++i) {
    const int16_t index = i == 0 ? SYSIX_AREA : SYSIX_EXTENT;
    SCOPED_TRACE(index);
    omdesc d{};
    ASSERT_EQ(omGet(c.ctx(), OM_INDEX, index, &d), 0);
    EXPECT_EQ(d.objectRoot, int64_t{moved[i]});
    int64_t rowid = 0;
    ASSERT_EQ(omGetObjectRowId(c.ctx(), OM_INDEX, index, &rowid), 0);
    omdesc row{};
    ASSERT_EQ(omGetObjectRecord(c.ctx(), rowid, &row, nullptr, nullptr), 0);
    EXPECT_EQ(row.objectRoot, int64_t{i == 0 ? areaRoot : extentRoot});
  }
  // Index 1026 keeps its row's root.
  omdesc d{};
  ASSERT_EQ(omGet(c.ctx(), OM_INDEX, SYSIX_OBJECT, &d), 0);
  EXPECT_EQ(d.objectRoot, int64_t{c.ctx()->pdbcontext->pmstrblk->mb_objectRoot});
}

// The master and control blocks of a new database read by Python's
// struct from the files: the roots name index blocks of the right areas,
// the bitmaps are a new database's features (0, 9, 10 and 11 with the
// initialised bit) and each check value counts its bitmap's bits.
TEST(ObjectLookup, MasterBlockReadByAnIndependentReader) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  for (int32_t blockSize : {1024, 8192}) {
    SCOPED_TRACE(blockSize);
    const std::string db = base + std::to_string(blockSize);
    ASSERT_EQ(daktest::makeObjectDb(db, blockSize, daktest::typeOneAreas(), 99), 0);
    const std::string script = R"(
import struct, sys
db, d1, bs = sys.argv[1], sys.argv[2], int(sys.argv[3])
def block(path, n):
    with open(path, 'rb') as f:
        f.seek(n * bs)
        return f.read(bs)
mb = block(d1, 1)
content, enabled = struct.unpack_from('<QQ', mb, 252)
recid, = struct.unpack_from('<I', mb, 624)
root, = struct.unpack_from('<I', mb, 644)
ecrc, ccrc = struct.unpack_from('<HH', mb, 680)
cb = block(db, 1)
aroot, = struct.unpack_from('<I', cb, 16)
xroot, = struct.unpack_from('<I', cb, 24)
new = (1 << 63) | (1 << 0) | (1 << 9) | (1 << 10) | (1 << 11)
print('enabled', enabled == new, 'active', content == new)
print('crc', ecrc == bin(enabled).count('1'), ccrc == bin(content).count('1'))
print('recid', recid)
# Every root is an index block (type 2) carrying its own dbkey; area 6 and
# area 1 both keep 32 rows a block here.
for name, path, r in (('1026', d1, root), ('1027', db, aroot), ('1028', db, xroot)):
    b = block(path, r >> 5)
    print(name, r > 0 and r % 32 == 0, b[4] & 0x3f, struct.unpack_from('<i', b, 0)[0] == r)
)";
    const std::string out = daktest::python(
        "import sys; sys.argv = ['x', '" + db + ".db', '" + daktest::extentPath(db, 6, 1) +
        "', '" + std::to_string(blockSize) + "']\n" + script);
    EXPECT_EQ(out,
              "enabled True active True\ncrc True True\nrecid 99\n"
              "1026 True 2 True\n1027 True 2 True\n1028 True 2 True\n");
  }
}

// The 1026 key that omBuildKey builds is the one the key builder makes
// from the components the system-key header gives.
TEST(ObjectLookup, KeyComponentsAreTheSystemKeyTable) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 4096, daktest::typeOneAreas(), 7), 0);
  daktest::TestDbConnection c(base);
  ASSERT_EQ(c.status(), 0);
  dsmKey built;
  ASSERT_EQ(omBuildKey(c.ctx(), &built, OM_INDEX, 1026), 0);
  // Independent bytes: LONG64 7 is 0x57, LONG 2 is 0x52, SMALL 1026 the
  // two-byte form 0x64 0x02, each component ended by 0x00.
  const uint8_t proper[] = {0x00, 0x00, 0x04, 0x02, 0x57, 0x00, 0x52, 0x00, 0x64, 0x02, 0x00};
  ASSERT_EQ(built.keyLength, int16_t(sizeof proper));
  EXPECT_EQ(std::memcmp(built.keystr + 6, proper, sizeof proper), 0);
  EXPECT_EQ(built.index, SYSIX_OBJECT);
  EXPECT_EQ(built.area, 6);
  EXPECT_EQ(built.unique, 1);
  EXPECT_EQ(built.root, daktest::byValue(c.ctx()->pdbcontext->pmstrblk->mb_objectRoot));
  EXPECT_EQ(omBuildKey(c.ctx(), nullptr, OM_INDEX, 1026), -1);
}

TEST(ObjectLookup, ATableMadeInOneProcessIsFoundByTheNext) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  const auto areas = daktest::typeTwoAreas();
  ASSERT_EQ(daktest::makeObjectDb(base, 8192, areas, 11), 0);
  constexpr int16_t kTable = 12;
  constexpr int32_t kArea = 8;
  omdesc made{};
  int64_t userRow = 0;
  const std::vector<uint8_t> row = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
  {
    daktest::TestDbConnection c(base, kFullOpen);
    ASSERT_EQ(c.status(), 0);
    dsmContext* ctx = c.ctx();
    ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
    int32_t number = 0;
    ASSERT_EQ(omGetNewObjectNumber(ctx, OM_TABLE, &number), 0);
    EXPECT_EQ(number, 1);
    ASSERT_EQ(daktest::makeTestTable(ctx, kTable, kArea), 0);
    ASSERT_EQ(omFetch(ctx, OM_TABLE, kTable, &made), 0);
    ASSERT_EQ(daktest::addObjectRow(ctx, OM_TABLE, kTable, made), 0);
    userRow = rmRecordCreateIt(ctx, made, row.data(), int32_t(row.size()), 0);
    ASSERT_GT(userRow, 0);
    ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);
    ASSERT_EQ(omGetNewObjectNumber(ctx, OM_TABLE, &number), 0);
    EXPECT_EQ(number, kTable + 1);
    EXPECT_EQ(c.disconnect(), 0);
  }
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    daktest::installAreaList(base, areas);
    daktest::TestDbConnection c(base);
    if (c.status() != 0) {
      std::printf("connect %d\n", c.status());
      return;
    }
    omdesc d{};
    const int rc = omGet(c.ctx(), OM_TABLE, kTable, &d);
    std::printf("omGet %d area %d block %lld attrib %u\n", rc, d.area,
                static_cast<long long>(d.objectBlock), d.objectAttributes);
    omdesc cached{};
    std::printf("omFetch %d\n", omFetch(c.ctx(), OM_TABLE, kTable, &cached));
    uint8_t buf[64];
    const int32_t n = rmRecordFetch(c.ctx(), cached, userRow, buf, sizeof buf, 0);
    std::printf("row %s\n", n == 5 && std::memcmp(buf, row.data(), 5) == 0 ? "same" : "differs");
  });
  EXPECT_EQ(end.status, 0) << end.out;
  const std::string want = "omGet 0 area 8 block " + std::to_string(made.objectBlock) +
                           " attrib " + std::to_string(OM_ATTR_TYPE2) + "\nomFetch 0\nrow same\n";
  EXPECT_EQ(end.out, want);
}

// The numbers in use, and the number a new object of the type gets.
struct NumberCase {
  const char* what;
  uint32_t type;
  std::vector<std::pair<int32_t, int32_t>> inUse;  // ranges, both ends included
  int expectRc;
  int32_t expect;
};

TEST(ObjectNumbers, ChosenFromTheNumbersInUse) {
  const NumberCase cases[] = {
      {"no user index", OM_INDEX, {}, 0, 1},
      {"above the highest", OM_INDEX, {{1, 5}}, 0, 6},
      {"a gap is left for later", OM_INDEX, {{1, 3}, {7, 9}}, 0, 10},
      {"993 taken: past the system's numbers", OM_INDEX, {{1, 993}}, 0, 1094},
      {"993 and 1094 taken", OM_INDEX, {{1, 993}, {1094, 1094}}, 0, 1095},
      {"993 and the top taken: the lowest past the system's", OM_INDEX, {{1, 993}, {32767, 32767}}, 0, 1094},
      {"994 taken: the gap below it", OM_INDEX, {{1, 499}, {501, 994}}, 0, 500},
      {"994 taken, nothing below", OM_INDEX, {{994, 994}}, 0, 1},
      {"every number to 994 taken: past the system's numbers", OM_INDEX, {{1, 994}}, 0, 1094},
      {"every number to 994 and 1094 taken", OM_INDEX, {{1, 994}, {1094, 1094}}, 0, 1095},
      {"every number to 994 and the top taken", OM_INDEX, {{1, 994}, {32767, 32767}}, 0, 1094},
      {"the top number taken: the gap", OM_TABLE, {{1, 10}, {32767, 32767}}, 0, 11},
      {"only the top number taken", OM_TABLE, {{32767, 32767}}, 0, 1},
      {"tables count apart from indexes", OM_TABLE, {}, 0, 1},
  };
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  // Room in the schema area for a thousand rows and their keys.
  auto areas = daktest::typeOneAreas();
  areas[0].extentBlocks = {512};
  ASSERT_EQ(daktest::makeObjectDb(base, 4096, areas), 0);
  daktest::TestDbConnection c(base, kFullOpen);
  ASSERT_EQ(c.status(), 0) << ::testing::PrintToString(c.messages());
  dsmContext* ctx = c.ctx();
  for (const NumberCase& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
    for (auto [lo, hi] : k.inUse) {
      for (int32_t n = lo; n <= hi; ++n) {
        omdesc d{};
        d.area = 6;
        d.objectBlock = 2 << 5;
        ASSERT_EQ(daktest::addObjectRow(ctx, k.type, int16_t(n), d), 0) << n;
      }
    }
    int32_t number = -5;
    const size_t said = c.messages().size();
    EXPECT_EQ(omGetNewObjectNumber(ctx, k.type, &number), k.expectRc);
    if (k.expectRc == 0) {
      EXPECT_EQ(number, k.expect);
      // A number found is no failure: nothing is said.
      EXPECT_EQ(c.messages().size(), said) << ::testing::PrintToString(c.messages());
    }
    // Rolled back: the next case starts from the storage tables alone.
    int32_t whole = 0;
    ASSERT_EQ(dsmTransaction(ctx, &whole, DSMTXN_UNSAVE, nullptr, nullptr), 0);
    int64_t rowid = 0;
    if (!k.inUse.empty()) {
      EXPECT_EQ(omGetObjectRowId(ctx, k.type, k.inUse[0].first, &rowid), OM_NOT_FOUND);
    }
  }
}

// Sequences are not loaded yet: a database that holds a `_Sequence` row
// (its entry in index 1025 under this database's recid) is refused by a
// full open with 17810, rather than opened with its sequences taken as
// absent; a row of another database's recid, or none, opens as before. The
// sequence block is set in each case, as structure create sets it.
TEST(SequenceRows, AFullOpenRefusesADatabaseHoldingSequences) {
  struct Case {
    const char* name;
    int64_t recidDelta;  // of the planted row's key; no row when < 0
    bool refused;
    bool rootOutside = false;  // index 1025's row names a root past its area
  } cases[] = {{"no row", -1, false},
               {"a row of this database", 0, true},
               {"a row of another database", 1, false},
               {"an index root outside the schema area", -1, true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeObjectDb(base, 4096, daktest::typeOneAreas(), 7), 0);
    {
      daktest::TestDbConnection c(base, kFullOpen);
      ASSERT_EQ(c.status(), 0);
      dsmContext* ctx = c.ctx();
      MSTRBLK* mb = ctx->pdbcontext->pmstrblk;
      mb->mb_seqblk = uint32_t(3) << bkAreaDescOf(ctx, DSMAREA_SCHEMA)->recbits;
      if (k.recidDelta >= 0) {
        ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
        omdesc table{}, index{};
        ASSERT_EQ(omGet(ctx, OM_TABLE, SYSTBL_SEQUENCE, &table), 0);
        ASSERT_EQ(omGet(ctx, OM_INDEX, SYSIX_SEQUENCE, &index), 0);
        const std::vector<uint8_t> row = daktest::valueRow(int16_t(SYSTBL_SEQUENCE), 1);
        const int64_t rowid = rmRecordCreateIt(ctx, table, row.data(), int32_t(row.size()), 0);
        ASSERT_GT(rowid, 0);
        recFieldValue v[2] = {};
        v[0].type = REC_LONG64;
        v[0].value.long64Value = int64_t{mb->mb_dbrecid} + k.recidDelta;
        uint8_t name[] = "NEXT-ORDER";
        v[1].type = REC_BYTES;
        v[1].value.text = recBytes{name, sizeof name, sizeof name - 1};
        const recFieldValue* p[2] = {&v[0], &v[1]};
        dsmKey key{};
        key.root = uint64_t(index.objectRoot);
        key.objectBlock = uint64_t(index.objectBlock);
        key.area = index.area;
        key.index = SYSIX_SEQUENCE;
        key.unique = 1;
        key.count = 2;
        ASSERT_EQ(keyBuild(KEY_KIND_ENTRY, ctx, p, int(sizeof key.keystr), &key), 0);
        const cxRecRef ref{SYSTBL_SEQUENCE, rowid};
        ASSERT_EQ(cxAddEntry(ctx, &key, &ref, "test", 0), 0);
        ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);
      }
      if (k.rootOutside) {
        omdesc index{}, objects{};
        int64_t objectRow = 0;
        ASSERT_EQ(omGet(ctx, OM_INDEX, SYSIX_SEQUENCE, &index), 0);
        ASSERT_EQ(omGet(ctx, OM_TABLE, SYSTBL_OBJECT, &objects), 0);
        ASSERT_EQ(omGetObjectRowId(ctx, OM_INDEX, SYSIX_SEQUENCE, &objectRow), 0);
        std::vector<uint8_t> row(512);
        uint32_t len = 0;
        const int64_t outside = bkAreaDescOf(ctx, DSMAREA_SCHEMA)->endDbkey;
        ASSERT_EQ(mvFormatObjectRecord(row.data(), uint32_t(row.size()), &len, mb->mb_dbrecid,
                                       OM_INDEX, SYSIX_SEQUENCE, OM_TABLE, SYSTBL_SEQUENCE,
                                       index.area, index.objectBlock, outside,
                                       int32_t(index.objectAttributes), 0),
                  0);
        ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
        ASSERT_EQ(rmRecordUpdateIt(ctx, objects, objectRow, row.data(), int32_t(len), 0), 0);
        ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);
      }
      EXPECT_EQ(c.disconnect(), 0);
    }
    daktest::TestDbConnection again(base, kFullOpen);
    const auto& seen = again.messages();
    const int refusal = k.rootOutside ? 17811 : 17810;  // the index unread, or a row found
    const bool said = std::find(seen.begin(), seen.end(), refusal) != seen.end();
    EXPECT_EQ(said, k.refused);
    EXPECT_EQ(again.status() != 0, k.refused) << again.status();
    EXPECT_EQ(std::find(seen.begin(), seen.end(), refusal == 17810 ? 17811 : 17810), seen.end());
    if (!k.refused) continue;
    // The refused open ends as any open cut short after its log is open:
    // the next one recovers from the log and is refused for the same
    // reason, never opened with the sequences taken as absent.
    daktest::TestDbConnection third(base, kFullOpen);
    EXPECT_NE(third.status(), 0);
    const auto& later = third.messages();
    EXPECT_NE(std::find(later.begin(), later.end(), refusal), later.end());
    EXPECT_EQ(std::find(later.begin(), later.end(), 17006), later.end());
  }
}

}  // namespace
}  // namespace dak
