// The installed seed databases: each one closed, not void, its
// before-image log truncated (the master block read with Python's struct),
// nothing but the structure file and the extents shipped; a copy of each
// described by the installed executable; in a copy, the metaschema rows
// found through every index of the core tables, in process and through
// the storage-manager probe (each row by its key values through each of
// its table's indexes, with the values the writer gives it); and one
// SOURCE_DATE_EPOCH giving byte-identical seeds.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/api/dsmcursor.h"
#include "engine/api/dsmkey.h"
#include "engine/api/dsmobject.h"
#include "engine/api/dsmrecord.h"
#include "engine/api/dsmtrans.h"
#include "engine/env/dbenv.h"
#include "engine/index/keyformat.h"
#include "engine/record/om.h"
#include "engine/record/recfield.h"
#include "schema/schdef.h"
#include "schema/schwrite.h"
#include "utilities/structure/mvclose.h"
#include "blackbox/proberows.h"
#include "support/child.h"
#include "support/oracle.h"
#include "support/testdb.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace seed_test {

namespace {

struct Seed {
  const char* name;
  int blockSize;
};
const Seed kSeeds[] = {{"empty", 4096}, {"empty1024", 1024}, {"empty2048", 2048}, {"empty8192", 8192}};

using daktest::has;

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
    // By its full path, and by names relative to the working directory
    // (the seeds record their extents relative to the database's folder).
    for (const std::string& db : {dir + "/" + s.name, std::string(s.name) + "/" + s.name,
                                  "./" + std::string(s.name) + "/../" + s.name + "/" + s.name}) {
      SCOPED_TRACE(db);
      const RunResult r = t.dbutil({db, "-C", "describe"});
      EXPECT_EQ(r.status, 0) << all(r);
      EXPECT_FALSE(has(all(r), "(598)")) << all(r);
    }
    // The seed in the tree is never written.
    EXPECT_FALSE(fs::exists(t.path(std::string(s.name) + ".lk")));
    EXPECT_FALSE(fs::exists(t.path(std::string(s.name) + ".lg")));
  }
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
      EXPECT_EQ(daktest::indexRows(ctx, table, x.number).size(), rows[table]) << "index " << x.number;
    }
    // One _File row per core table through 1032, in number order, with a
    // template outside the control area.
    const std::vector<daktest::IndexRow> files = daktest::indexRows(ctx, -1, 1032);
    ASSERT_EQ(files.size(), set.files.size());
    for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(longAt(files[i - 1].row, 4), longAt(files[i].row, 4));
    for (const daktest::IndexRow& f : files) {
      const std::string name = textAt(f.row, 2);
      const int k = set.findTable(name.c_str());
      ASSERT_GE(k, 0) << name;
      int64_t tmpl = 0;
      uint32_t ind = 0;
      ASSERT_EQ(dak::recGetLONG64(f.row.data(), 9, 0, &tmpl, &ind, f.row.data() + f.row.size()), 0);
      EXPECT_EQ(tmpl != 0, set.files[size_t(k)].area != 1) << name;
    }
    // The own _Db row names the default code page and collation.
    const std::vector<daktest::IndexRow> db = daktest::indexRows(ctx, -6, 1023);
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

// Through the probe, in three runs (each needs the rowids the one before
// found): every core table's _File row by name (1), by number (1032) and
// by database, name and owner (1022), one row each with the table's
// values; the own _Db row under 1023's unknown key; every _Field row
// through 2, 3 and 4; every _Index row through 5, 999 and 1033; every
// _Index-Field row through 6 and 7, _User's index 0 over _Userid, then
// _Domain-Name; a storage-object row for each table and index, the
// indexes' with a live root; no _Sysviews row (the core has no views).
TEST(Seeds, ProbeFindsEachRowThroughEachIndex) {
  using daktest::probeQuoted;
  InstallTree t;
  const std::string core = std::string(DAK_TEST_SOURCE_DIR) + "/../tools/seed/core-metaschema.txt";
  dak::schDefSet set;
  ASSERT_EQ(dak::schDefRead(core.c_str(), dak::SCHDEF_CORE, &set), 0);
  const std::vector<std::pair<std::string, std::string>> schemas = {{core, "core"}};
  // The one row a call found, or an empty vector after a failure.
  auto one = [](const std::vector<daktest::ProbeCall>& calls, const std::string& call) {
    for (const daktest::ProbeCall& c : calls)
      if (c.text == call) {
        EXPECT_EQ(c.result, "0 rows=1") << call;
        if (c.rows.size() == 1) return c.rows[0];
        ADD_FAILURE() << call << ": " << c.rows.size() << " rows";
        return std::vector<std::string>();
      }
    ADD_FAILURE() << call << ": not run";
    return std::vector<std::string>();
  };
  // Token of field position p (position 2 is token 1; token 0 the rowid).
  auto at = [](const std::vector<std::string>& row, int p) {
    return size_t(p - 1) < row.size() ? row[size_t(p - 1)] : std::string("<none>");
  };
  for (const Seed& s : kSeeds) {
    SCOPED_TRACE(s.name);
    const std::string dir = t.work() + "/probe" + s.name;
    copySeed(t, s.name, dir);

    // Run 1: the own _Db row; each _File row by name and by number.
    std::string script = daktest::probeOpen(dir, s.name, schemas) + "ixfind c 1023 eq ?\nixwalk c 1031\n";
    for (const dak::schFileDef& f : set.files)
      script += std::string("ixfind c 1 eq ") + f.name + "\nixfind c 1032 eq " + std::to_string(f.number) +
                "\nobjrow c table " + std::to_string(f.number) + "\n";
    for (const dak::schIndexDef& x : set.indexes) script += "objrow c index " + std::to_string(x.number) + "\n";
    script += daktest::probeClose();
    std::string raw;
    std::vector<daktest::ProbeCall> calls = daktest::runProbe(script, &raw);
    const std::vector<std::string> db = one(calls, "ixfind c 1023 eq ?");
    ASSERT_FALSE(db.empty()) << raw;
    const std::string dbRecid = db[0];
    EXPECT_EQ(at(db, 2), "?");
    EXPECT_EQ(at(db, 10), "yes");
    EXPECT_EQ(at(db, 14), probeQuoted("ISO8859-1"));
    EXPECT_EQ(at(db, 16), probeQuoted("basic"));
    // A storage-object row for every table and index, an index's with a
    // live root, keyed under the own _Db row.
    auto objrow = [&](const std::string& call) {
      for (const daktest::ProbeCall& c : calls)
        if (c.text == call) return c.result;
      return std::string("not run");
    };
    for (const dak::schFileDef& f : set.files)
      EXPECT_EQ(objrow("objrow c table " + std::to_string(f.number)).rfind("0 rowid=", 0), 0u) << f.name;
    for (const dak::schIndexDef& x : set.indexes) {
      const std::string r = objrow("objrow c index " + std::to_string(x.number));
      EXPECT_EQ(r.rfind("0 rowid=", 0), 0u) << x.name << ": " << r;
      const size_t root = r.find(" root=");
      EXPECT_TRUE(root != std::string::npos && std::stoll(r.substr(root + 6)) > 0) << x.name << ": " << r;
    }
    // The core has no views: _Sysviews holds no row.
    bool walked = false;
    for (const daktest::ProbeCall& c : calls)
      if (c.text == "ixwalk c 1031") {
        walked = true;
        EXPECT_EQ(c.result, "0 rows=0");
      }
    EXPECT_TRUE(walked);
    std::map<std::string, std::string> fileRecid;  // table name: its _File rowid
    for (size_t k = 0; k < set.files.size(); ++k) {
      const dak::schFileDef& f = set.files[k];
      SCOPED_TRACE(f.name);
      const std::vector<std::string> byName = one(calls, std::string("ixfind c 1 eq ") + f.name);
      const std::vector<std::string> byNumber = one(calls, "ixfind c 1032 eq " + std::to_string(f.number));
      ASSERT_FALSE(byName.empty());
      EXPECT_EQ(byName, byNumber);
      fileRecid[f.name] = byName[0];
      // The table's values as the generator's step 4 gives them.
      int keys = 0, comps = 0;
      std::set<std::string> keyFields;
      for (const dak::schIndexDef& x : set.indexes) {
        if (x.tableRow != int(k)) continue;
        ++keys;
        comps += x.componentCount;
        for (int c = 0; c < x.componentCount; ++c) keyFields.insert(set.components[size_t(x.firstComponent + c)].fieldName);
      }
      const bool early = f.number >= -4 || f.number == -6;
      const std::map<int, std::string> want = {
          {2, probeQuoted(f.name)}, {4, std::to_string(f.number)}, {5, "no"},
          {6, std::to_string(keys)}, {7, std::to_string(keyFields.size())}, {8, std::to_string(comps)},
          {10, std::to_string(f.fieldCount)}, {11, probeQuoted("*")}, {12, probeQuoted("*")},
          {13, probeQuoted("*")}, {14, probeQuoted("*")}, {15, probeQuoted(f.description ? f.description : "")},
          {16, dbRecid}, {18, probeQuoted("")}, {21, early ? "617740379" : "463860476"}, {22, "0"},
          {23, "yes"}, {24, "yes"}, {42, probeQuoted("*")}, {43, probeQuoted("*")}, {47, "0"},
          {54, probeQuoted("PUB")}, {57, probeQuoted("S")}};
      for (const auto& [p, v] : want) EXPECT_EQ(at(byName, p), v) << "position " << p;
      EXPECT_EQ(at(byName, 9) != "0", f.area != 1) << "template";
    }

    // Run 2: each _File row by database, name and owner; each _Field row
    // through 2, 3 and 4; each _Index row through 5, 999 and 1033.
    script = daktest::probeOpen(dir, s.name, schemas);
    for (const dak::schFileDef& f : set.files)
      script += "ixfind c 1022 eq " + dbRecid + " " + f.name + " PUB\n";
    for (const dak::schFieldDef& d : set.fields) {
      const std::string& table = fileRecid[set.files[size_t(d.tableRow)].name];
      script += "ixfind c 2 eq " + table + " " + d.name + "\nixfind c 3 eq " + d.name + " " + table +
                "\nixfind c 4 eq " + table + " " + std::to_string(d.position) + "\n";
    }
    for (const dak::schIndexDef& x : set.indexes) {
      const std::string& table = fileRecid[set.files[size_t(x.tableRow)].name];
      script += "ixfind c 5 eq " + table + " " + x.name + "\nixfind c 999 eq " + x.name + "\nixfind c 1033 eq " +
                std::to_string(x.number) + "\n";
    }
    script += daktest::probeClose();
    calls = daktest::runProbe(script, &raw);
    for (const dak::schFileDef& f : set.files)
      EXPECT_EQ(one(calls, "ixfind c 1022 eq " + dbRecid + " " + f.name + " PUB").at(0), fileRecid[f.name]) << f.name;
    std::map<std::pair<std::string, std::string>, std::string> fieldRecid;  // (table, field): rowid
    for (const dak::schFieldDef& d : set.fields) {
      const std::string tableName = set.files[size_t(d.tableRow)].name;
      const std::string& table = fileRecid[tableName];
      SCOPED_TRACE(tableName + "." + d.name);
      const std::vector<std::string> a = one(calls, "ixfind c 2 eq " + table + " " + d.name);
      ASSERT_FALSE(a.empty());
      EXPECT_EQ(one(calls, "ixfind c 3 eq " + std::string(d.name) + " " + table), a);
      EXPECT_EQ(one(calls, "ixfind c 4 eq " + table + " " + std::to_string(d.position)), a);
      fieldRecid[{tableName, d.name}] = a[0];
      const std::map<int, std::string> want = {
          {2, table}, {3, probeQuoted(d.name)}, {5, std::to_string(d.dataType)},
          {8, d.mandatory ? "yes" : "no"}, {10, d.systemField ? "yes" : "no"},
          {11, std::to_string(d.position)}, {13, std::to_string(d.position)},
          {16, std::to_string(d.extent)}, {53, std::to_string(d.position)},
          {9, probeQuoted(d.format ? d.format : "")}};
      for (const auto& [p, v] : want) EXPECT_EQ(at(a, p), v) << "position " << p;
      EXPECT_NE(at(a, 51), "?") << "fetch type";  // every core type has one
      EXPECT_NE(at(a, 52), "?") << "width";
    }
    std::map<int, std::string> indexRecid;
    for (const dak::schIndexDef& x : set.indexes) {
      const std::string& table = fileRecid[set.files[size_t(x.tableRow)].name];
      SCOPED_TRACE(x.name);
      const std::vector<std::string> a = one(calls, "ixfind c 5 eq " + table + " " + x.name);
      ASSERT_FALSE(a.empty());
      EXPECT_EQ(one(calls, "ixfind c 1033 eq " + std::to_string(x.number)), a);
      // An index name may be used by more than one table: the row is among them.
      bool byName = false;
      for (const daktest::ProbeCall& c : calls)
        if (c.text == "ixfind c 999 eq " + std::string(x.name))
          for (const std::vector<std::string>& r : c.rows) byName = byName || r == a;
      EXPECT_TRUE(byName);
      indexRecid[x.number] = a[0];
      const std::map<int, std::string> want = {
          {2, table}, {3, probeQuoted(x.name)}, {4, x.unique ? "yes" : "no"},
          {5, std::to_string(x.componentCount)}, {6, std::to_string(x.number)},
          {9, x.active ? "yes" : "no"}, {16, std::to_string(x.area)}};
      for (const auto& [p, v] : want) EXPECT_EQ(at(a, p), v) << "position " << p;
    }

    // Run 3: each _Index-Field row through 6 (index, sequence) and 7 (field).
    script = daktest::probeOpen(dir, s.name, schemas);
    for (const dak::schIndexDef& x : set.indexes)
      for (int c = 0; c < x.componentCount; ++c) {
        const dak::schIndexCompDef& comp = set.components[size_t(x.firstComponent + c)];
        script += "ixfind c 6 eq " + indexRecid[x.number] + " " + std::to_string(comp.sequence) + "\n" +
                  "ixfind c 7 eq " + fieldRecid[{set.files[size_t(x.tableRow)].name, comp.fieldName}] + "\n";
      }
    script += daktest::probeClose();
    calls = daktest::runProbe(script, &raw);
    std::vector<std::string> userIndex;  // index 0's component fields in sequence
    for (const dak::schIndexDef& x : set.indexes)
      for (int c = 0; c < x.componentCount; ++c) {
        const dak::schIndexCompDef& comp = set.components[size_t(x.firstComponent + c)];
        const std::string field = fieldRecid[{set.files[size_t(x.tableRow)].name, comp.fieldName}];
        SCOPED_TRACE(std::string(x.name) + " " + comp.fieldName);
        const std::vector<std::string> a =
            one(calls, "ixfind c 6 eq " + indexRecid[x.number] + " " + std::to_string(comp.sequence));
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(at(a, 2), indexRecid[x.number]);
        EXPECT_EQ(at(a, 3), std::to_string(comp.sequence));
        EXPECT_EQ(at(a, 4), field);
        EXPECT_EQ(at(a, 5), "yes");
        // A field in several indexes has an _Index-Field row for each.
        bool byField = false;
        for (const daktest::ProbeCall& pc : calls)
          if (pc.text == "ixfind c 7 eq " + field)
            for (const std::vector<std::string>& r : pc.rows) byField = byField || r == a;
        EXPECT_TRUE(byField);
        if (x.number == 0) userIndex.push_back(comp.fieldName);
      }
    EXPECT_EQ(userIndex, (std::vector<std::string>{"_Userid", "_Domain-Name"}));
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

// Until user rows can be checked, a command over a database runs for the
// operating-system user only while the database has no user row: on a
// seed's copy it runs, unless a user name is given; once _User holds an
// entry it is refused (17003, status 255) and nothing of it runs.
TEST(Seeds, CommandsRunUntilTheDatabaseHasAUserRow) {
  InstallTree t;
  const std::string dir = t.work() + "/users";
  copySeed(t, "empty", dir);
  for (const char* ext : {".db", ".b1", ".d1"})
    fs::permissions(dir + "/empty" + ext, fs::perms::owner_write, fs::perm_options::add);
  const RunResult before = daktest::run({t.exe(), "empty", "-C", "truncate", "bi"}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(before.status, 0) << all(before);
  EXPECT_TRUE(has(all(before), "(123)")) << all(before);
  // A user name cannot be checked yet: refused even without user rows.
  const RunResult named =
      daktest::run({t.exe(), "empty", "-C", "truncate", "bi", "-userid", "someone"}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(named.status, 255) << all(named);
  EXPECT_TRUE(has(all(named), "(17003)")) << all(named);
  EXPECT_FALSE(has(all(named), "(123)")) << all(named);

  dak::schDefSet set;
  ASSERT_EQ(dak::schDefRead((std::string(DAK_TEST_SOURCE_DIR) + "/../tools/seed/core-metaschema.txt").c_str(),
                            dak::SCHDEF_CORE, &set),
            0);
  const int user = set.findTable("_User");
  ASSERT_GE(user, 0);
  int primary = -1;
  for (size_t x = 0; x < set.indexes.size(); ++x)
    if (set.indexes[x].tableRow == user && set.indexes[x].number == 0) primary = int(x);
  ASSERT_GE(primary, 0);
  {
    dak::dsmContext* ctx = dak::mvOfflineContext((dir + "/empty").c_str());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(dak::mvDbOpen(ctx, "user row", dak::DBOPEN_FULL, 0), 0);
    int32_t sp = 0;
    ASSERT_EQ(dak::dsmTransaction(ctx, &sp, dak::DSMTXN_START, nullptr, nullptr), 0);
    std::vector<uint8_t> image;
    ASSERT_EQ(dak::schTemplateImage(set, user, &image), 0);
    dak::dsmRecord rec{};
    rec.table = -5;
    rec.pbuffer = image.data();
    rec.recLength = uint32_t(image.size());
    rec.maxLength = uint32_t(image.size());
    ASSERT_EQ(dak::dsmRecordCreate(ctx, &rec, 0), 0);
    auto key = std::make_unique<dak::dsmKey>();
    ASSERT_EQ(dak::schIndexKey(ctx, set, primary, image.data(), uint32_t(image.size()), dak::schWriteLanguage{},
                               key.get()),
              0);
    ASSERT_EQ(dak::dsmKeyCreate(ctx, key.get(), -5, rec.recid, "user row"), 0);
    ASSERT_EQ(dak::dsmTransaction(ctx, &sp, dak::DSMTXN_COMMIT, nullptr, nullptr), 0);
    dak::mvDbClose(ctx, int(dak::DBOPEN_FULL));
    dak::dsmContextDelete(ctx);
  }
  const RunResult after = daktest::run({t.exe(), "empty", "-C", "truncate", "bi"}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(after.status, 255) << all(after);
  EXPECT_TRUE(has(all(after), "(17003)")) << all(after);
  EXPECT_FALSE(has(all(after), "(123)")) << all(after);
}

// A command that only reads its database in an environment of its own, or
// a copy whose source is only read, checks no user row either; but a user
// name and password given to it cannot be checked, so they are refused
// like those of a command that changes its database, before the command
// runs: no description printed, no block of the copy written.
TEST(Seeds, AUserNameIsRefusedByCommandsThatOnlyReadTheirDatabase) {
  InstallTree t;
  const std::string dir = t.work() + "/named";
  copySeed(t, "empty", dir);
  copySeed(t, "empty", dir + "/target");
  for (const std::string& base : {dir + "/empty", dir + "/target/empty"})
    for (const char* ext : {".db", ".b1", ".d1"})
      fs::permissions(base + ext, fs::perms::owner_write, fs::perm_options::add);
  struct Case {
    std::vector<std::string> words;
    const char* ranText;  // what the command says once it runs
    std::string input;
  };
  const Case cases[] = {
      {{"empty", "-C", "describe"}, "Database Description", ""},
      {{"empty", "-C", "biscan"}, "Before-image block size", ""},
      {{"dakcopy", dir + "/empty", dir + "/target/empty"}, "(6722)", "y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words.back());
    std::vector<std::string> argv = {t.exe()};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    std::vector<std::string> named = argv;
    for (const char* w : {"-userid", "someone", "-password", "wrong"}) named.push_back(w);
    const std::string before = daktest::fileBytes(dir + "/target/empty.d1");
    const RunResult refused = daktest::run(named, t.env(), c.input, daktest::kHangMs, dir);
    EXPECT_EQ(refused.status, 255) << all(refused);
    EXPECT_TRUE(has(all(refused), "(17003)")) << all(refused);
    EXPECT_FALSE(has(all(refused), c.ranText)) << all(refused);
    EXPECT_TRUE(daktest::fileBytes(dir + "/target/empty.d1") == before) << "the copy's target was written";
    // The operating-system user still runs it.
    const RunResult plain = daktest::run(argv, t.env(), c.input, daktest::kHangMs, dir);
    EXPECT_EQ(plain.status, 0) << all(plain);
    EXPECT_TRUE(has(all(plain), c.ranText)) << all(plain);
  }
}

}  // namespace

}  // namespace seed_test
