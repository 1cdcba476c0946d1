// The installed seed databases: each one closed, not void, its
// before-image log truncated (the master block read with Python's struct),
// nothing but the structure file and the extents shipped; a copy of each
// described by the installed executable; in a copy, the metaschema rows
// found through every index of the core tables; and one SOURCE_DATE_EPOCH
// giving byte-identical seeds.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/api/dsmcursor.h"
#include "engine/api/dsmobject.h"
#include "engine/api/dsmrecord.h"
#include "engine/index/keyformat.h"
#include "engine/record/om.h"
#include "engine/record/recfield.h"
#include "schema/schdef.h"
#include "support/child.h"
#include "support/oracle.h"
#include "support/testdb.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

namespace {

struct Seed {
  const char* name;
  int blockSize;
};
const Seed kSeeds[] = {{"empty", 4096}, {"empty1024", 1024}, {"empty2048", 2048}, {"empty8192", 8192}};

std::string all(const RunResult& r) { return r.out + r.err; }

// The seed's files copied into `dir`, under the same names.
void copySeed(const InstallTree& t, const std::string& name, const std::string& dir) {
  fs::create_directories(dir);
  for (const char* ext : {".db", ".b1", ".d1"})
    fs::copy_file(t.path(name + ext), dir + "/" + name + ext, fs::copy_options::overwrite_existing);
}

TEST(Seeds, ClosedNotVoidTruncatedAndNothingElseShipped) {
  InstallTree t;
  for (const Seed& s : kSeeds) {
    SCOPED_TRACE(s.name);
    for (const char* ext : {".db", ".b1", ".d1"}) EXPECT_TRUE(fs::exists(t.path(std::string(s.name) + ext)));
    for (const char* ext : {".lg", ".lk", ".st"}) EXPECT_FALSE(fs::exists(t.path(std::string(s.name) + ext)));
    // Master block: block 1 of the schema extent. dbstate at 28 (DBCLOSED
    // 0x2, DBVOID 0x10, DBOPEN 0x1), bistate at 138, dbrecid at 624,
    // objectRoot at 644.
    const std::string got = daktest::python(
        "import struct, sys\n"
        "path, bs = sys.stdin.read().split()\n"
        "b = open(path, 'rb').read()[int(bs):int(bs) + 688]\n"
        "state, = struct.unpack_from('<H', b, 28)\n"
        "bi = b[138]\n"
        "recid, = struct.unpack_from('<i', b, 624)\n"
        "root, = struct.unpack_from('<I', b, 644)\n"
        "print(state & 0x1, state & 0x2, state & 0x10, bi, recid > 0, root > 0)\n",
        t.path(std::string(s.name) + ".d1") + " " + std::to_string(s.blockSize));
    EXPECT_EQ(got, "0 2 0 19 True True\n");
  }
}

TEST(Seeds, ACopyIsDescribed) {
  InstallTree t;
  for (const Seed& s : kSeeds) {
    SCOPED_TRACE(s.name);
    const std::string dir = t.work() + "/" + s.name;
    copySeed(t, s.name, dir);
    const RunResult r = t.dbutil({dir + "/" + s.name, "-C", "describe"});
    EXPECT_EQ(r.status, 0) << all(r);
    // The seed in the tree is never written.
    EXPECT_FALSE(fs::exists(t.path(std::string(s.name) + ".lk")));
    EXPECT_FALSE(fs::exists(t.path(std::string(s.name) + ".lg")));
  }
}

// Every entry of `index` of `table`, with its row.
struct Found {
  int64_t rowid;
  std::vector<uint8_t> row;
};
std::vector<Found> walk(dak::dsmContext* ctx, int32_t table, int16_t index, int count = 0,
                        const dak::recFieldValue* const* values = nullptr, int op = dak::KEY_WHOLE) {
  using namespace dak;
  std::vector<Found> out;
  dsmKey low, high;
  std::memset(static_cast<void*>(&low), 0, sizeof low);
  std::memset(static_cast<void*>(&high), 0, sizeof high);
  if (keyBracketBuild(1, ctx, index, count, op, values, nullptr, kKeyBufferRoom, &low, kKeyBufferRoom,
                      &high) != 0)
    return out;
  cxCursorId id = -1;
  if (dsmCursorCreate(ctx, table, index, &id, 0) != 0) return out;
  for (int mode = 1;; mode = 3) {
    std::vector<uint8_t> buf(32000);
    dsmRecord rec{};
    rec.pbuffer = buf.data();
    rec.maxLength = uint32_t(buf.size());
    int32_t t = 0;
    int64_t rowid = 0;
    if (dsmCursorFindAndGet(ctx, &id, &low, &high, 0, mode, 0, &t, &rowid, nullptr, &rec) != 0) break;
    buf.resize(rec.recLength);
    out.push_back({rowid, buf});
  }
  dsmCursorDelete(ctx, &id, 0);
  return out;
}

int32_t longAt(const std::vector<uint8_t>& row, uint32_t pos) {
  int32_t v = 0;
  uint32_t ind = 0;
  if (dak::recGetLONG(row.data(), pos, 0, &v, &ind, row.data() + row.size()) != 0 || ind) return INT32_MIN;
  return v;
}
std::string textAt(const std::vector<uint8_t>& row, uint32_t pos) {
  uint8_t b[512];
  dak::recBytes v{b, sizeof b, 0};
  uint32_t ind = 0;
  if (dak::recGetBYTES(row.data(), pos, 0, &v, &ind, row.data() + row.size()) != 0) return "<error>";
  if (ind == dak::REC_UNKNOWN) return "<unknown>";
  return std::string(reinterpret_cast<char*>(b), v.length);
}

TEST(Seeds, RowsThroughEveryIndex) {
  InstallTree t;
  dak::schDefSet set;
  ASSERT_EQ(dak::schDefRead((std::string(DAK_TEST_SOURCE_DIR) + "/../tools/seed/core-metaschema.txt").c_str(),
                            dak::SCHDEF_CORE, &set),
            0);
  for (const Seed& s : kSeeds) {
    SCOPED_TRACE(s.name);
    const std::string dir = t.work() + "/rows" + s.name;
    copySeed(t, s.name, dir);
    daktest::TestDbConnection c(dir + "/" + s.name, 0x1 | 0x2);
    ASSERT_EQ(c.status(), 0) << ::testing::PrintToString(c.messages());
    dak::dsmContext* ctx = c.ctx();
    std::map<int32_t, size_t> rows = {{-1, set.files.size()},
                                      {-2, set.fields.size()},
                                      {-3, set.indexes.size()},
                                      {-4, set.components.size()},
                                      {-6, 1},
                                      {-70, set.files.size() + set.indexes.size()}};
    for (const dak::schIndexDef& x : set.indexes) {
      const int32_t table = set.files[size_t(x.tableRow)].number;
      if (!rows.count(table)) continue;
      EXPECT_EQ(walk(ctx, table, x.number).size(), rows[table]) << "index " << x.number;
    }
    // One _File row per core table through 1032, in number order, with a
    // template outside the control area.
    const std::vector<Found> files = walk(ctx, -1, 1032);
    ASSERT_EQ(files.size(), set.files.size());
    for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(longAt(files[i - 1].row, 4), longAt(files[i].row, 4));
    for (const Found& f : files) {
      const std::string name = textAt(f.row, 2);
      const int k = set.findTable(name.c_str());
      ASSERT_GE(k, 0) << name;
      int64_t tmpl = 0;
      uint32_t ind = 0;
      ASSERT_EQ(dak::recGetLONG64(f.row.data(), 9, 0, &tmpl, &ind, f.row.data() + f.row.size()), 0);
      EXPECT_EQ(tmpl != 0, set.files[size_t(k)].area != 1) << name;
    }
    // The own _Db row names the default code page and collation.
    const std::vector<Found> db = walk(ctx, -6, 1023);
    ASSERT_EQ(db.size(), 1u);
    EXPECT_EQ(textAt(db[0].row, 2), "<unknown>");
    EXPECT_EQ(textAt(db[0].row, 14), "ISO8859-1");
    EXPECT_EQ(textAt(db[0].row, 16), "basic");
    // A live root for every stored table's indexes.
    for (const dak::schIndexDef& x : set.indexes) {
      int64_t root = 0;
      EXPECT_EQ(dak::dsmObjectInfo(ctx, x.number, dak::DSMOBJECT_MIXINDEX, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, &root),
                0);
      EXPECT_GT(root, 0) << x.number;
    }
  }
}

// Two builds under one SOURCE_DATE_EPOCH give the same bytes; another
// epoch gives other bytes (the dates are in them).
TEST(Seeds, OneEpochGivesIdenticalSeeds) {
  const std::string tool = std::string(DAK_TEST_BINARY_DIR) + "/../tools/seed/seedbuild";
  const std::string metaschema = std::string(DAK_TEST_SOURCE_DIR) + "/../tools/seed/core-metaschema.txt";
  ASSERT_TRUE(fs::exists(tool));
  InstallTree t;
  auto build = [&](const std::string& dir, const std::string& epoch) {
    fs::create_directories(dir);
    const RunResult r = daktest::run({tool, metaschema, dir, "empty", "2048"},
                                     {{"SOURCE_DATE_EPOCH", epoch},
                                      {"DAKMSGS", std::string(DAK_TEST_BINARY_DIR) + "/../dakmsgs"},
                                      {"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 0) << all(r);
  };
  build(t.work() + "/a", "1700000000");
  build(t.work() + "/b", "1700000000");
  build(t.work() + "/c", "1600000000");
  bool someDiffer = false;
  for (const char* f : {"empty.db", "empty.b1", "empty.d1"}) {
    const std::string a = daktest::fileBytes(t.work() + "/a/" + f);
    EXPECT_FALSE(a.empty()) << f;
    EXPECT_EQ(a, daktest::fileBytes(t.work() + "/b/" + f)) << f;
    if (a != daktest::fileBytes(t.work() + "/c/" + f)) someDiffer = true;
  }
  EXPECT_TRUE(someDiffer);
}

}  // namespace
