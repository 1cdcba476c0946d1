// The schema definition reader and the core metaschema file: the file's
// tables in the writer's order with dense positions, components naming
// fields of their tables, counts that agree with an independent line count
// of the file, the indexes every schema lookup reaches with their
// components, the system indexes keyed as the engine keys them; the
// reader's refusals (named by line, nothing produced) and a user set.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/cmdtest.h"
#include "engine/index/syskeys.h"
#include "engine/record/recfield.h"
#include "schema/schdef.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace schdef_test {
namespace {

// The path leads out of the test directory to the seed file in the source tree, so an edit to that
// file changes what these tests see without any copy step.
const std::string kCoreFile = std::string(DAK_TEST_SOURCE_DIR) + "/../tools/seed/core-metaschema.txt";

// Binary mode keeps line ends and byte counts as they are on disk. A file that cannot be opened
// gives an empty string rather than an error, which is why SetUp checks for empty text before
// parsing.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// gtest builds a new fixture object for each test, so `text` and `set` are read and parsed afresh
// and one test cannot disturb another. A fatal failure in SetUp keeps the test body from running
// on a half-filled set.
class CoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    text = slurp(kCoreFile);
    ASSERT_FALSE(text.empty()) << kCoreFile;
    schDefError err;
    ASSERT_EQ(schDefParse(text.data(), text.size(), "core", SCHDEF_CORE, &set, &err), 0)
        << "line " << err.line << ": " << err.reason;
  }
  // The index row of `number`, or null.
  const schIndexDef* index(int number) const {
    // The search is by the index's own number, not by its subscript in `set.indexes`. The pointer
    // returned leads into that vector and holds only while the vector is left unchanged.
    for (const schIndexDef& x : set.indexes)
      if (x.number == number) return &x;
    return nullptr;
  }
  // `table` is a row of `set.files`, counted from 0, and not a table number such as -1.
  const schFieldDef* field(int table, const char* name) const {
    // findField searches one table but returns a subscript into the field vector shared by all
    // tables, so the result is used on `set.fields` directly, with no offset for the table.
    const int f = set.findField(table, name);
    return f < 0 ? nullptr : &set.fields[size_t(f)];
  }
  std::string text;
  schDefSet set;
};

TEST_F(CoreFile, TablesInTheWritersOrder) {
  // Comparing whole vectors checks the count as well as the order: a table added, dropped or moved
  // in the seed file fails here until this list follows.
  const std::vector<int32_t> want = {-1, -2, -3, -4, -5, -6, -30, -65, -66, -67, -70, -71, -72, -80};
  std::vector<int32_t> got;
  for (const schFileDef& f : set.files) got.push_back(f.number);
  EXPECT_EQ(got, want);
  for (const schFileDef& f : set.files) {
    EXPECT_STREQ(f.type, "S") << f.name;
    // The conditional binds more loosely than == and ||, so the expected area is 1 for tables -71
    // and -72 and 6 for the others.
    EXPECT_EQ(f.area, f.number == -71 || f.number == -72 ? 1 : 6) << f.name;
    // The parse leaves these two counts at zero. Code that needs the numbers must count from
    // `set.indexes`, as the tests below do.
    EXPECT_EQ(f.indexCount, 0);
    EXPECT_EQ(f.componentTotal, 0);
  }
}

// An independent scan of the file: per table, the field lines and their
// positions, and the component lines.
struct Scan {
  // Keyed by table name and kept in file order with duplicates, so a position given twice still
  // shows when the list is compared.
  std::map<std::string, std::vector<int>> positions;
  // The total over all indexes of a table. A table without component lines gets no entry here, so
  // a reader must test for the key first.
  std::map<std::string, int> components;
  std::vector<std::string> order;
};

// Only the first word of a line, and the second for tables and fields, is looked at. Comments,
// blank lines and index rows match no kind and are passed over. `table` keeps its value between
// lines, which is how field and component rows find their owner. No code is shared with the
// parser, so a miscount there cannot cancel out here.
Scan scan(const std::string& text) {
  Scan s;
  std::istringstream in(text);
  std::string line, table;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string kind;
    w >> kind;
    if (kind == "table") {
      w >> table;
      s.order.push_back(table);
    } else if (kind == "field") {
      int pos = 0;
      w >> pos;
      s.positions[table].push_back(pos);
    } else if (kind == "component") {
      ++s.components[table];
    }
  }
  return s;
}

TEST_F(CoreFile, PositionsUniqueAndDenseAndCountsAgree) {
  const Scan s = scan(text);
  // The loop below walks both lists with one subscript, so unequal sizes must stop the test before
  // `s.order[t]` is read.
  ASSERT_EQ(s.order.size(), set.files.size());
  for (size_t t = 0; t < set.files.size(); ++t) {
    const schFileDef& f = set.files[t];
    ASSERT_EQ(s.order[t], f.name);
    // A copy is taken because it is sorted. `at` throws for a table with no field lines, which
    // ends the test as a failure.
    std::vector<int> pos = s.positions.at(f.name);
    std::sort(pos.begin(), pos.end());
    std::vector<int> dense;
    // Field positions start at 2 and fieldCount is the highest position, not the number of field
    // rows. Rows at 2, 3 and 4 give a fieldCount of 4 and the list {2, 3, 4}; a gap or a duplicate
    // makes the sorted list differ.
    for (int p = 2; p <= f.fieldCount; ++p) dense.push_back(p);
    EXPECT_EQ(pos, dense) << f.name;
    int comps = 0;
    for (const schIndexDef& x : set.indexes)
      if (x.tableRow == int(t)) comps += x.componentCount;
    // The key is tested before `at` so that a table without components compares with 0 instead of
    // throwing.
    EXPECT_EQ(comps, s.components.count(f.name) ? s.components.at(f.name) : 0) << f.name;
  }
}

TEST_F(CoreFile, ComponentsNameFieldsOfTheirTableInSequence) {
  // The subscript where the next index's components must begin. Runs lie end to end: an index
  // starting at 0 with two components means the following one starts at 2.
  int next = 0;
  for (const schIndexDef& x : set.indexes) {
    EXPECT_EQ(x.firstComponent, next) << x.name;
    ASSERT_GT(x.componentCount, 0) << x.name;
    for (int i = 0; i < x.componentCount; ++i) {
      const schIndexCompDef& c = set.components[size_t(x.firstComponent + i)];
      // Sequences count from 1 within their index, while the loop counts from 0.
      EXPECT_EQ(c.sequence, i + 1);
      EXPECT_STREQ(c.tableName, set.files[size_t(x.tableRow)].name);
      // The lookup is limited to the index's own table, so a field of the same name in another
      // table does not satisfy it.
      EXPECT_NE(field(x.tableRow, c.fieldName), nullptr) << x.name << " " << c.fieldName;
      EXPECT_EQ(c.descending, 0);
      EXPECT_EQ(c.abbreviate, 0);
    }
    next = x.firstComponent + x.componentCount;
  }
  // After the last index the running subscript must equal the vector's size, otherwise some
  // component would belong to no index.
  EXPECT_EQ(size_t(next), set.components.size());
}

TEST_F(CoreFile, OnePrimaryIndexPerTable) {
  for (size_t t = 0; t < set.files.size(); ++t) {
    int primaries = 0;
    // Uniqueness is a rule of the core file and not of the reader: UserSet below has a primary
    // index without `unique` that is accepted.
    for (const schIndexDef& x : set.indexes)
      if (x.tableRow == int(t) && x.primary) {
        ++primaries;
        EXPECT_EQ(x.unique, 1) << x.name;
      }
    EXPECT_EQ(primaries, 1) << set.files[t].name;
  }
}

// The indexes the schema lookups, the copy and the security layer reach,
// by number: table and components.
TEST_F(CoreFile, IndexesTheLookupsReach) {
  struct Want {
    int number;
    int32_t table;
    std::vector<const char*> components;
  };
  // The order of the components matters as much as their names. Indexes 2 and 3 hold the same two
  // fields of table -2 in opposite order, so each serves lookups that start from a different
  // field.
  const Want want[] = {
      {1, -1, {"_File-Name"}},
      {1022, -1, {"_Db-recid", "_File-Name", "_Owner"}},
      {1024, -1, {"_Db-recid", "_Dump-name", "_Owner"}},
      {1032, -1, {"_File-Number"}},
      {2, -2, {"_File-recid", "_Field-Name"}},
      {3, -2, {"_Field-Name", "_File-recid"}},
      {4, -2, {"_File-recid", "_Order"}},
      {1087, -2, {"_File-recid", "_Field-Physpos"}},
      {5, -3, {"_File-recid", "_Index-Name"}},
      {999, -3, {"_Index-Name"}},
      {1033, -3, {"_idx-num"}},
      {6, -4, {"_Index-recid", "_Index-Seq"}},
      {7, -4, {"_Field-recid"}},
      {0, -5, {"_Userid", "_Domain-Name"}},
      {1023, -6, {"_Db-name"}},
      {994, -30, {"_View-Name"}},
      {1000, -65, {"_File-Recid", "_Event"}},
      {1020, -66, {"_Field-Recid"}},
      {1021, -66, {"_File-Recid", "_Field-Rpos", "_Event"}},
      {1025, -67, {"_Db-recid", "_Seq-Name"}},
      {1026, -70, {"_Db-recid", "_Object-type", "_Object-number"}},
      {1027, -71, {"_Area-number"}},
      {1028, -72, {"_Area-number", "_Extent-number"}},
      {1031, -80, {"_Owner", "_Viewname", "_Seq"}},
  };
  // The numbers in the list are all different and each must be found below, so equal sizes also
  // prove that the file holds no index missing from this list.
  EXPECT_EQ(set.indexes.size(), std::size(want));
  for (const Want& w : want) {
    const schIndexDef* x = index(w.number);
    ASSERT_NE(x, nullptr) << w.number;
    // tableRow is a subscript into `set.files`; the table's negative number has to be fetched
    // through it.
    EXPECT_EQ(set.files[size_t(x->tableRow)].number, w.table) << w.number;
    // This must be fatal: the loop below takes its length from the expected list and would
    // otherwise read components of the next index, or past the vector's end.
    ASSERT_EQ(size_t(x->componentCount), w.components.size()) << w.number;
    for (size_t i = 0; i < w.components.size(); ++i)
      EXPECT_STREQ(set.components[size_t(x->firstComponent) + i].fieldName, w.components[i])
          << w.number;
  }
}

// The engine keys its system indexes from syskeys.h: the file's fields
// must store the same types at the same positions.
TEST_F(CoreFile, SystemIndexesKeyedAsTheEngineKeysThem) {
  // Two descriptions of the same keys are compared, one compiled into the engine and one read from
  // the seed file. A change to either side alone fails here.
  for (int16_t number : {SYSIX_SEQUENCE, SYSIX_OBJECT, SYSIX_AREA, SYSIX_EXTENT}) {
    int count = 0;
    const sysKeyComponent* comps = sysKeyComponents(number, &count);
    const schIndexDef* x = index(number);
    ASSERT_NE(x, nullptr);
    // The loop runs over the engine's count, so the counts must agree before either array is
    // subscripted.
    ASSERT_EQ(x->componentCount, count) << number;
    for (int i = 0; i < count; ++i) {
      const schIndexCompDef& c = set.components[size_t(x->firstComponent + i)];
      EXPECT_STREQ(c.fieldName, comps[i].field) << number;
      const schFieldDef* f = field(x->tableRow, c.fieldName);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(uint32_t(f->position), comps[i].position) << number << " " << c.fieldName;
      // The file gives a schema data type and the engine's table a record type, so schRecType has
      // to translate before the two can be compared.
      EXPECT_EQ(schRecType(f->dataType), comps[i].type) << number << " " << c.fieldName;
    }
  }
}

// Positions that the schema readers, the writer and the copy address
// directly.
TEST_F(CoreFile, PositionsTheReadersAddress) {
  struct Want {
    const char* table;
    int position;
    const char* name;
    int32_t type;
  };
  // Moving a field in the seed file breaks code that fetches it by number. This list pins both the
  // position and the type, since a fetch by position relies on the two together.
  const Want want[] = {
      {"_File", 2, "_File-Name", SCH_DT_CHARACTER}, {"_File", 3, "_Prime-Index", SCH_DT_RECID},
      {"_File", 4, "_File-Number", SCH_DT_INTEGER}, {"_File", 9, "_Template", SCH_DT_RECID},
      {"_File", 10, "_numfld", SCH_DT_INTEGER},     {"_File", 16, "_Db-recid", SCH_DT_RECID},
      {"_File", 21, "_Last-change", SCH_DT_INTEGER}, {"_File", 25, "_Dump-name", SCH_DT_CHARACTER},
      {"_File", 54, "_Owner", SCH_DT_CHARACTER},    {"_File", 57, "_Tbl-Type", SCH_DT_CHARACTER},
      {"_Field", 2, "_File-recid", SCH_DT_RECID},   {"_Field", 5, "_dtype", SCH_DT_INTEGER},
      {"_Field", 11, "_field-rpos", SCH_DT_INTEGER}, {"_Field", 13, "_Order", SCH_DT_INTEGER},
      {"_Field", 16, "_Extent", SCH_DT_INTEGER},    {"_Field", 52, "_Width", SCH_DT_INTEGER},
      {"_Field", 53, "_Field-Physpos", SCH_DT_INTEGER},
      {"_Index", 6, "_idx-num", SCH_DT_INTEGER},    {"_Index", 16, "_ianum", SCH_DT_INTEGER},
      {"_Index-Field", 4, "_Field-recid", SCH_DT_RECID},
      {"_User", 2, "_Userid", SCH_DT_CHARACTER},    {"_User", 3, "_Password", SCH_DT_CHARACTER},
      {"_Db", 2, "_Db-name", SCH_DT_CHARACTER},     {"_Db", 14, "_Db-xl-name", SCH_DT_CHARACTER},
      {"_Db", 15, "_Db-collate", SCH_DT_RAW},       {"_Db", 16, "_Db-coll-name", SCH_DT_CHARACTER},
      {"_Sequence", 10, "_Db-recid", SCH_DT_RECID}, {"_StorageObject", 9, "_Object-root", SCH_DT_INT64},
      {"_AreaExtent", 10, "_Extent-path", SCH_DT_CHARACTER},
      {"_Sysviews", 6, "_Viewtext", SCH_DT_CHARACTER},
  };
  for (const Want& w : want) {
    const int t = set.findTable(w.table);
    ASSERT_GE(t, 0) << w.table;
    // The lookup ignores case, so what is pinned here is position and type; a name that changed
    // only in case would still be found.
    const schFieldDef* f = field(t, w.name);
    ASSERT_NE(f, nullptr) << w.table << " " << w.name;
    EXPECT_EQ(f->position, w.position) << w.name;
    EXPECT_EQ(f->dataType, w.type) << w.name;
  }
  // Placeholders are reserved integers named by their position, unknown.
  for (const schFieldDef& f : set.fields)
    if (std::strncmp(f.name, "_Res", 4) == 0) {
      EXPECT_EQ(f.reserved, 1) << f.name;
      EXPECT_EQ(f.dataType, SCH_DT_INTEGER);
      EXPECT_STREQ(f.initial, "?");
      // A placeholder at position 12 must be called _Res12, so moving one means renaming it too.
      EXPECT_EQ(std::string(f.name), "_Res" + std::to_string(f.position));
    }
  // The create rows' field counts: _Area 12, _AreaExtent 11, _StorageObject 14.
  EXPECT_EQ(set.files[size_t(set.findTable("_Area"))].fieldCount, 12);
  // The count includes position 1, which no field row may take: 11 here stands for field positions
  // 2 to 11, ten rows.
  EXPECT_EQ(set.files[size_t(set.findTable("_AreaExtent"))].fieldCount, 11);
  EXPECT_EQ(set.files[size_t(set.findTable("_StorageObject"))].fieldCount, 14);
}

// ---- refusals -------------------------------------------------------------------------

struct Bad {
  const char* what;
  std::string text;
  // Bit flags for the table kinds the parse accepts. They can be combined, as LimitsAreInclusive
  // does to mix core and user tables in one text.
  int kinds;
  // Counted from 1, comments included. 0 means the refusal belongs to no single line, as for a
  // file without tables.
  int line;
  const char* reason;  // a part of the reason
};

// An array and not a pointer, so that sizeof covers the bytes after the embedded zero. A string
// built from the bare pointer would stop at that zero and lose the fault.
const char kNul[] = "table t 1 7 S\nfield 2 a\0 integer\n";
const char kHead[] = "table t 1 7 S\nfield 2 a integer\nindex 10 i unique primary\ncomponent a\n";

TEST(SchDefParse, RefusesMalformedRowsNamingTheLine) {
  const Bad cases[] = {
      {"unknown kind", "tabel t 1 7 S\n", SCHDEF_USER, 1, "unknown row kind"},
      {"field first", "# c\nfield 2 a integer\n", SCHDEF_USER, 2, "before any table"},
      {"short table", "table t 1 7\n", SCHDEF_USER, 1, "needs"},
      {"bad number", "table t x 7 S\n", SCHDEF_USER, 1, "bad table number"},
      {"number zero", "table t 0 7 S\n", SCHDEF_USER, 1, "bad table number"},
      {"number too big", "table t 40000 7 S\n", SCHDEF_USER, 1, "bad table number"},
      {"core in user set", "table t -1 6 S\n", SCHDEF_USER, 1, "negative"},
      {"user in core set", "table t 1 7 S\n", SCHDEF_CORE, 1, "positive"},
      {"user area", "table t 1 6 S\n", SCHDEF_USER, 1, "area from 7"},
      {"core area", "table t -1 7 S\n", SCHDEF_CORE, 1, "area 0, 1 or 6"},
      {"kind", "table t 1 7 X\n", SCHDEF_USER, 1, "S or V"},
      {"position 1", "table t 1 7 S\nfield 1 a integer\n", SCHDEF_USER, 2, "bad field position"},
      {"duplicate position", "table t 1 7 S\nfield 2 a integer\nfield 2 b integer\n", SCHDEF_USER, 3,
       "given twice"},
      {"duplicate field", "table t 1 7 S\nfield 2 a integer\nfield 3 a integer\n", SCHDEF_USER, 3,
       "given twice"},
      {"gap", "table t 1 7 S\nfield 2 a integer\nfield 4 b integer\nindex 10 i primary\ncomponent a\n",
       SCHDEF_USER, 1, "lacks position 3"},
      {"no fields", "table t 1 7 S\n", SCHDEF_USER, 1, "no fields"},
      {"unknown type", "table t 1 7 S\nfield 2 a text\n", SCHDEF_USER, 2, "unknown data type"},
      {"unknown attribute", "table t 1 7 S\nfield 2 a integer colour=red\n", SCHDEF_USER, 2,
       "unknown field attribute"},
      {"bad extent", "table t 1 7 S\nfield 2 a integer extent=-1\n", SCHDEF_USER, 2, "bad extent"},
      // One past each bound (LimitsAreInclusive takes the bounds).
      {"33-character name", "table " + std::string(33, 'n') + " 1 7 S\n", SCHDEF_USER, 1, "bad table name"},
      {"position 4001", "table t 1 7 S\nfield 4001 a integer\n", SCHDEF_USER, 2, "bad field position"},
      {"extent 28001", "table t 1 7 S\nfield 2 a integer extent=28001\n", SCHDEF_USER, 2, "bad extent"},
      {"decimals 11", "table t 1 7 S\nfield 2 a decimal decimals=11\n", SCHDEF_USER, 2, "bad decimals"},
      {"core area 2", "table t -1 2 S\n", SCHDEF_CORE, 1, "area 0, 1 or 6"},
      {"index area 32001", "table t 1 7 S\nfield 2 a integer\nindex 10 i primary area=32001\n", SCHDEF_USER, 3,
       "bad index area"},
      // The areas below 7 are the system's: control, logs and the schema.
      {"user index area 1", "table t 1 7 S\nfield 2 a integer\nindex 10 i primary area=1\ncomponent a\n",
       SCHDEF_USER, 3, "index lies in an area from 7"},
      {"user index area 6", "table t 1 7 S\nfield 2 a integer\nindex 10 i primary area=6\ncomponent a\n",
       SCHDEF_USER, 3, "index lies in an area from 7"},
      {"index area 0 off area 0", "table t -1 6 S\nfield 2 a integer\nindex 10 i primary area=0\n", SCHDEF_CORE,
       3, "bad index area"},
      {"initial of 5001 bytes", "table t 1 7 S\nfield 2 a character initial=" + std::string(5001, 'i') + "\n",
       SCHDEF_USER, 2, "initial value too long"},
      {"lob-size of an integer", "table t 1 7 S\nfield 2 a integer lob-size=5\n", SCHDEF_USER, 2,
       "lob-size belongs"},
      {"lob extent", "table t 1 7 S\nfield 2 a blob extent=2\n", SCHDEF_USER, 2, "no extent"},
      {"decimals", "table t 1 7 S\nfield 2 a integer decimals=2\n", SCHDEF_USER, 2, "decimals"},
      {"reserved name", "table t 1 7 S\nfield 2 _Res3 integer reserved\n", SCHDEF_USER, 2, "_Res"},
      {"unclosed quote", "table t 1 7 S\nfield 2 a character format=\"x(8)\n", SCHDEF_USER, 2,
       "unclosed quote"},
      {"bad escape", "table t 1 7 S\nfield 2 a character format=\"\\q\"\n", SCHDEF_USER, 2, "escape"},
      {"control byte", "table t 1 7 S\nfield 2 a\x01 integer\n", SCHDEF_USER, 2, "control"},
      {"nul byte", std::string(kNul, sizeof kNul - 1), SCHDEF_USER, 2, ""},
      {"no primary", "table t 1 7 S\nfield 2 a integer\nindex 10 i unique\ncomponent a\n", SCHDEF_USER,
       1, "no primary index"},
      {"no primary at -16384", "table t -16384 6 S\nfield 2 a integer\n", SCHDEF_CORE, 1, "no primary index"},
      {"two primaries",
       "table t 1 7 S\nfield 2 a integer\nindex 10 i primary\ncomponent a\nindex 11 j primary\n",
       SCHDEF_USER, 5, "second primary"},
      {"index -1 primary", "table t 1 7 S\nfield 2 a integer\nindex -1 i primary\n", SCHDEF_USER, 3,
       "-1"},
      {"component field", "table t 1 7 S\nfield 2 a integer\nindex 10 i primary\ncomponent b\n",
       SCHDEF_USER, 4, "no field of t"},
      {"component first", "table t 1 7 S\nfield 2 a integer\ncomponent a\n", SCHDEF_USER, 3,
       "before any index"},
      {"empty index", "table t 1 7 S\nfield 2 a integer\nindex 10 i primary\nindex 11 j\ncomponent a\n",
       SCHDEF_USER, 3, "without components"},
      {"empty last index", "table t 1 7 S\nfield 2 a integer\nindex 10 i primary\n", SCHDEF_USER, 3,
       "without components"},
      {"field after index", "table t 1 7 S\nfield 2 a integer\nindex 10 i primary\ncomponent a\nfield 3 b integer\n",
       SCHDEF_USER, 5, "after the table's indexes"},
      {"duplicate index number", "table t 1 7 S\nfield 2 a integer\nindex 10 i primary\ncomponent a\nindex 10 j\n",
       SCHDEF_USER, 5, "given twice"},
      {"duplicate table", std::string(kHead) + kHead, SCHDEF_USER, 5, "given twice"},
      {"seventeen components",
       "table t 1 7 S\nfield 2 a integer\nindex 10 i primary\ncomponent a\ncomponent a\ncomponent a\n"
       "component a\ncomponent a\ncomponent a\ncomponent a\ncomponent a\ncomponent a\ncomponent a\n"
       "component a\ncomponent a\ncomponent a\ncomponent a\ncomponent a\ncomponent a\ncomponent a\n",
       SCHDEF_USER, 20, "more than 16"},
      {"empty file", "# nothing\n", SCHDEF_USER, 0, "no table"},
      // A file cut short loses its last line's newline: what is left of
      // that line may still read as a row (here a component of an index
      // that had two), so the row is refused rather than taken.
      {"no last newline", std::string(kHead).substr(0, sizeof kHead - 2), SCHDEF_USER, 4, "newline"},
      {"no newline after a comment", std::string(kHead) + "# end", SCHDEF_USER, 5, "newline"},
  };
  for (const Bad& c : cases) {
    const std::string& text = c.text;
    schDefSet set;
    set.files.push_back(schFileDef{});  // emptied by the parse
    schDefError err;
    // The length is passed explicitly, so the text with the embedded zero byte reaches the parser
    // whole.
    EXPECT_EQ(schDefParse(text.data(), text.size(), "x", c.kinds, &set, &err), -1) << c.what;
    EXPECT_EQ(err.line, c.line) << c.what << ": " << err.reason;
    // An empty expected reason is found in any string, so the zero byte case checks only the
    // result and the line.
    EXPECT_NE(err.reason.find(c.reason), std::string::npos) << c.what << ": " << err.reason;
    // Rows accepted before the fault must go as well. In the case of seventeen components a table,
    // a field, an index and sixteen components had been read before the refusal.
    EXPECT_TRUE(set.files.empty() && set.fields.empty() && set.indexes.empty() &&
                set.components.empty() && set.texts.empty())
        << c.what;
  }
}

// Table, field and index names are one name whatever their case: two that
// differ only in case are refused as given twice (in Latin-1 letters past
// ASCII too), a component finds its field and a lookup its table or field
// in another case. The reader compared bytes, and took them for two names.
TEST(SchDefParse, NamesDifferingOnlyInCaseAreOneName) {
  const std::string head = "table Orders 1 7 S\nfield 2 Id integer\nindex 10 Pk unique primary\ncomponent id\n";
  // In Latin-1, \xc9 and \xe9 are the capital and small form of one accented letter. The two names
  // in the last case swap the case of every letter, so a comparison that folds only ASCII would
  // take them as different.
  const Bad cases[] = {
      {"table", head + "table ORDERS 2 7 S\n", SCHDEF_USER, 5, "given twice"},
      {"field", "table t 1 7 S\nfield 2 Id integer\nfield 3 iD integer\n", SCHDEF_USER, 3, "given twice"},
      {"index", head + "index 11 PK\ncomponent ID\n", SCHDEF_USER, 5, "given twice"},
      {"Latin-1 field", "table t 1 7 S\nfield 2 \xc9t\xe9 integer\nfield 3 \xe9T\xc9 integer\n", SCHDEF_USER, 3,
       "given twice"},
  };
  for (const Bad& c : cases) {
    schDefSet set;
    schDefError err;
    EXPECT_EQ(schDefParse(c.text.data(), c.text.size(), "x", c.kinds, &set, &err), -1) << c.what;
    EXPECT_EQ(err.line, c.line) << c.what << ": " << err.reason;
    EXPECT_NE(err.reason.find(c.reason), std::string::npos) << c.what << ": " << err.reason;
  }
  schDefSet set;
  schDefError err;
  const std::string ok = "table Orders 1 7 S\nfield 2 Id integer\nfield 3 \xc9t\xe9 integer\n"
                         "index 10 Pk unique primary\ncomponent ID\ncomponent \xe9T\xc9\n";
  ASSERT_EQ(schDefParse(ok.data(), ok.size(), "x", SCHDEF_USER, &set, &err), 0) << err.reason;
  EXPECT_EQ(set.findTable("orders"), 0);
  EXPECT_EQ(set.findTable("ORDERS"), 0);
  // The whole name must match: `order` is only the beginning of `Orders`, and `ids` below is one
  // character longer than `Id`. Neither is found.
  EXPECT_EQ(set.findTable("order"), -1);
  EXPECT_EQ(set.findField(0, "iD"), 0);
  EXPECT_EQ(set.findField(0, "\xe9t\xe9"), 1);
  EXPECT_EQ(set.findField(0, "ids"), -1);
  // The names stay as written.
  EXPECT_STREQ(set.components[0].fieldName, "ID");
  // The component keeps `ID` from its own row although the field is `Id`, so joining the two by a
  // plain byte comparison would miss.
  EXPECT_STREQ(set.fields[0].name, "Id");
}

TEST(SchDefParse, LongLinesAndTextsAreRefused) {
  // Both texts exceed 5000 bytes, one bare and one quoted. The check accepts any reason with the
  // words `longer than`, so it holds for a bound on the line and a bound on the text alike.
  const std::string longLine = "table t 1 7 S desc=" + std::string(9000, 'a') + "\n";
  const std::string longText = "table t 1 7 S desc=\"" + std::string(6000, 'a') + "\"\n";
  for (const std::string& text : {longLine, longText}) {
    schDefSet set;
    schDefError err;
    EXPECT_EQ(schDefParse(text.data(), text.size(), "x", SCHDEF_USER, &set, &err), -1);
    EXPECT_EQ(err.line, 1);
    EXPECT_NE(err.reason.find("longer than"), std::string::npos) << err.reason;
  }
}

// A text's bound holds however the text is written: bare, quoted, or
// both in one token. A bare text of any length up to the line's bound was
// taken, and the same text written quoted was then refused.
TEST(SchDefParse, TextBoundHoldsWhateverTheQuoting) {
  const std::string head = "table t 1 7 S";
  const std::string rest = "\nfield 2 a integer\nindex 10 i primary\ncomponent a\n";
  // The third form quotes the first half and leaves the rest bare. For 5001 that is 2500 quoted
  // and 2501 bare, each part within the bound, so only a check on the joined text refuses it. The
  // quotes do not count towards the length.
  const auto forms = [](size_t n) {
    const std::string a(n, 'a');
    return std::vector<std::string>{a, "\"" + a + "\"", "\"" + a.substr(0, n / 2) + "\"" + a.substr(n / 2)};
  };
  for (const size_t n : {size_t(5000), size_t(5001)}) {
    for (const std::string& form : forms(n)) {
      // Each form is tried as a table's description and as a field's label, because the bound must
      // hold for both kinds of row.
      for (const std::string& text : {head + " desc=" + form + rest,
                                      head + "\nfield 2 a integer label=" + form + "\nindex 10 i primary\ncomponent a\n"}) {
        SCOPED_TRACE(std::to_string(n) + " " + text.substr(0, 40));
        schDefSet set;
        schDefError err;
        const int rc = schDefParse(text.data(), text.size(), "x", SCHDEF_USER, &set, &err);
        if (n > 5000) {
          EXPECT_EQ(rc, -1);
          EXPECT_NE(err.reason.find("longer than 5000"), std::string::npos) << err.reason;
          EXPECT_EQ(err.line, text.compare(0, head.size() + 6, head + " desc=") == 0 ? 1 : 2);
        } else {
          ASSERT_EQ(rc, 0) << err.reason;
          // A description that was not given is null and not an empty string, which is how the two
          // texts are told apart here.
          const char* got = set.files[0].description ? set.files[0].description : set.fields[0].label;
          ASSERT_NE(got, nullptr);
          EXPECT_EQ(std::string(got), std::string(n, 'a'));
        }
      }
    }
  }
}

// Every bound is taken: a name of 32 characters, position 4000, an extent
// of 28000, 10 decimals, an initial value of 5000 bytes, a core table in
// area 0, and an index name another table uses.
TEST(SchDefParse, LimitsAreInclusive) {
  std::string text = "table " + std::string(32, 'n') + " 1 7 S\n"
                     "field 2 f2 decimal decimals=10\n"
                     "field 3 f3 integer extent=28000\n"
                     "field 4 f4 character initial=" + std::string(5000, 'i') + "\n";
  // Positions must be dense, so reaching 4000 takes a row for each position from 5 upwards;
  // leaving one out would be refused as a gap.
  for (int p = 5; p <= 4000; ++p) text += "field " + std::to_string(p) + " f" + std::to_string(p) + " integer\n";
  // Area 0 is accepted for the second index only because its table lies there too. Table -20000
  // has no primary index and still passes, whereas -16384 without one is refused above, so the
  // demand for a primary does not reach every core number.
  text += "index 10 i primary area=32000\ncomponent f5\n"
          "table c -20000 0 S\nfield 2 x integer\nindex 11 i area=0\ncomponent x\n";
  schDefSet set;
  schDefError err;
  // Both flags are needed: the text holds a positive and a negative table number, and either kind
  // alone would refuse one of them.
  ASSERT_EQ(schDefParse(text.data(), text.size(), "x", SCHDEF_CORE | SCHDEF_USER, &set, &err), 0)
      << err.line << " " << err.reason;
  ASSERT_EQ(set.files.size(), 2u);
  EXPECT_EQ(std::strlen(set.files[0].name), 32u);
  EXPECT_EQ(set.files[0].fieldCount, 4000);
  EXPECT_EQ(set.fields[size_t(set.findField(0, "f2"))].decimals, 10);
  EXPECT_EQ(set.fields[size_t(set.findField(0, "f3"))].extent, 28000);
  EXPECT_EQ(set.fields[size_t(set.findField(0, "f4000"))].position, 4000);
  EXPECT_EQ(std::strlen(set.fields[size_t(set.findField(0, "f4"))].initial), 5000u);
  EXPECT_EQ(set.files[1].area, 0);
  ASSERT_EQ(set.indexes.size(), 2u);
  EXPECT_STREQ(set.indexes[1].name, "i");
  // An index may name its table's own area, area 0 of a core table too.
  EXPECT_EQ(set.indexes[0].area, 32000);
  EXPECT_EQ(set.indexes[1].area, 0);
}

// A user set: every type, an array, defaults, escapes, a descending
// component, CRLF line ends and an index in another area.
TEST(SchDefParse, UserSet) {
  // CRLF and LF ends are mixed on purpose, and one row is indented. The doubled backslashes are
  // for C++: the reader receives a backslash before the quote and before the t, and has to resolve
  // these escapes itself.
  std::string text =
      "# user tables\r\n"
      "table orders 3 7 S desc=\"the \\\"orders\\\"\\ttable\"\r\n"
      "  field 2 id integer mandatory\r\n"
      "field 3 name character case initial=\"n a\" format=\"x(20)\" label=Name\n"
      "field 4 amount decimal decimals=2\n"
      "field 5 due date\n"
      "field 6 done logical\n"
      "field 7 big int64\n"
      "field 8 tags character extent=3\n"
      "field 9 stamp datetime-tz\n"
      "field 10 pic blob lob-size=1000\n"
      "field 11 memo character initial=- help=\"-\"\n"
      "index 20 pk unique primary\n"
      "component id\n"
      "index 21 byname area=8\n"
      "component name descending\n"
      "component due abbreviate\n"
      "table empty 4 9 S\n"
      "field 2 x short\n"
      "index 22 k primary\n"
      "component x\n";
  schDefSet set;
  schDefError err;
  ASSERT_EQ(schDefParse(text.data(), text.size(), "x", SCHDEF_USER, &set, &err), 0)
      << err.line << " " << err.reason;
  ASSERT_EQ(set.files.size(), 2u);
  EXPECT_STREQ(set.files[0].description, "the \"orders\"\ttable");
  // Ten field rows at positions 2 to 11 give 11, and the single field of the second table gives 2.
  EXPECT_EQ(set.files[0].fieldCount, 11);
  EXPECT_EQ(set.files[1].fieldCount, 2);
  EXPECT_EQ(set.files[1].area, 9);
  struct WantField {
    const char* name;
    int32_t type;
    int32_t recType;
    const char* initial;
    const char* format;
  };
  // Only `name` sets its own initial value and format; the other rows show the defaults by type.
  // Numbers start at 0, logicals at no, characters at an empty string, and dates, timestamps and
  // blobs at the unknown value `?`.
  const WantField fields[] = {
      {"id", SCH_DT_INTEGER, REC_LONG, "0", "->,>>>,>>9"},
      {"name", SCH_DT_CHARACTER, REC_BYTES, "n a", "x(20)"},
      {"amount", SCH_DT_DECIMAL, REC_DECIMAL, "0", "->>,>>9.99"},
      {"due", SCH_DT_DATE, REC_DATE, "?", "99/99/99"},
      {"done", SCH_DT_LOGICAL, REC_BOOL, "no", "yes/no"},
      {"big", SCH_DT_INT64, REC_LONG64, "0", "->,>>>,>>9"},
      {"tags", SCH_DT_CHARACTER, REC_BYTES, "", "x(8)"},
      {"stamp", SCH_DT_DATETIME_TZ, REC_TIMESTAMP_TZ, "?", "99/99/9999 HH:MM:SS.SSS+HH:MM"},
      {"pic", SCH_DT_BLOB, REC_BYTES, "?", "x(8)"},
  };
  for (const WantField& w : fields) {
    const int f = set.findField(0, w.name);
    ASSERT_GE(f, 0) << w.name;
    const schFieldDef& d = set.fields[size_t(f)];
    EXPECT_EQ(d.dataType, w.type) << w.name;
    EXPECT_EQ(schRecType(d.dataType), w.recType) << w.name;
    EXPECT_STREQ(d.initial, w.initial) << w.name;
    EXPECT_STREQ(d.format, w.format) << w.name;
  }
  const schFieldDef& name = set.fields[size_t(set.findField(0, "name"))];
  EXPECT_EQ(name.caseSensitive, 1);
  EXPECT_STREQ(name.label, "Name");
  EXPECT_EQ(set.fields[size_t(set.findField(0, "id"))].mandatory, 1);
  EXPECT_EQ(set.fields[size_t(set.findField(0, "amount"))].decimals, 2);
  // -1 marks decimals that were not given, which keeps them apart from an explicit 0.
  EXPECT_EQ(set.fields[size_t(set.findField(0, "id"))].decimals, -1);
  EXPECT_EQ(set.fields[size_t(set.findField(0, "tags"))].extent, 3);
  // The size is kept as the text that was written, not as a number.
  EXPECT_STREQ(set.fields[size_t(set.findField(0, "pic"))].lobSize, "1000");
  const schFieldDef& memo = set.fields[size_t(set.findField(0, "memo"))];
  EXPECT_EQ(memo.initial, nullptr);  // a bare '-' is the absent text
  EXPECT_STREQ(memo.help, "-");      // a quoted one is a text
  ASSERT_EQ(set.indexes.size(), 3u);
  // Without an area attribute an index takes its table's area, here 7; the next index names 8 and
  // lies apart from its table.
  EXPECT_EQ(set.indexes[0].area, 7);
  EXPECT_EQ(set.indexes[1].area, 8);
  EXPECT_EQ(set.indexes[1].unique, 0);
  EXPECT_EQ(set.indexes[1].componentCount, 2);
  // Components of all indexes share one vector: `id` is at 0, `name` at 1, `due` at 2 and `x` at
  // 3. Each attribute belongs to its own component row and does not carry over to the next.
  EXPECT_EQ(set.components[1].descending, 1);
  EXPECT_EQ(set.components[1].abbreviate, 0);
  EXPECT_EQ(set.components[2].descending, 0);
  EXPECT_EQ(set.components[2].abbreviate, 1);
  // The sequence restarts with each index, so `due` is third in the vector but second in its
  // index.
  EXPECT_EQ(set.components[2].sequence, 2);
  EXPECT_EQ(set.indexes[2].tableRow, 1);
  // One component of the first index and two of the second come before it, 1 + 2 = 3.
  EXPECT_EQ(set.indexes[2].firstComponent, 3);
}

TEST(SchDefType, NamesAndCodesRoundTrip) {
  // The range takes in codes that have no type. For those the name is null and the record type 0;
  // a named code must map back to itself and have a record type. A type added to one table but not
  // the other fails here.
  for (int32_t code = 0; code < 64; ++code) {
    const char* name = schDataTypeName(code);
    if (name == nullptr) {
      EXPECT_EQ(schRecType(code), 0) << code;
      continue;
    }
    EXPECT_EQ(schDataTypeCode(name), code) << name;
    EXPECT_NE(schRecType(code), 0) << name;
  }
  EXPECT_EQ(schDataTypeCode("datetime"), SCH_DT_TIMESTAMP);
  // Type names are matched by exact case, unlike table and field names. 0 is the answer for an
  // unknown name and for null, so it cannot serve as a real type code.
  EXPECT_EQ(schDataTypeCode("Integer"), 0);
  EXPECT_EQ(schDataTypeCode(nullptr), 0);
}

// The file reader: the refusal message names the file and the line; an
// unreadable file is its own message.
TEST(SchDefRead, MessagesNameFileAndLine) {
  daktest::useBuiltMessagesWithHistory();
  // mkdtemp writes the generated name over the six X characters, so this must be a writable array
  // and not a pointer to a literal.
  char dir[] = "/tmp/schdef.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string bad = std::string(dir) + "/bad.txt";
  {
    // The stream lives in its own block so that it is flushed and closed before schDefRead opens
    // the file.
    std::ofstream out(bad);
    out << kHead << "field 3 b integer\n";
  }
  schDefSet set;
  std::string text;
  {
    daktest::Captured cap;
    EXPECT_EQ(schDefRead(bad.c_str(), SCHDEF_USER, &set), -1);
    text = cap.take();
  }
  EXPECT_NE(text.find(bad + " is refused at line 5"), std::string::npos) << text;
  // The message number tells a refused file from one that cannot be read, which has 17471; the
  // return value is -1 in both cases.
  EXPECT_NE(text.find("(17470)"), std::string::npos) << text;
  EXPECT_TRUE(set.files.empty());
  {
    daktest::Captured cap;
    EXPECT_EQ(schDefRead((std::string(dir) + "/none.txt").c_str(), SCHDEF_USER, &set), -1);
    text = cap.take();
  }
  EXPECT_NE(text.find("(17471)"), std::string::npos) << text;
  // A file of 16 MB is read (these comments then name no table); one byte
  // more is refused whole.
  const std::string big = std::string(dir) + "/big.txt";
  // The sizes are 16777216 and 16777217 bytes, the last one accepted and the first one refused.
  for (const size_t size : {size_t{16} << 20, (size_t{16} << 20) + 1}) {
    SCOPED_TRACE(size);
    {
      std::ofstream out(big, std::ios::binary);
      std::string line(99, '#');
      line += '\n';
      for (size_t at = 0; at + 100 <= size; at += 100) out << line;
      // After the lines of 100 bytes, 16 or 17 bytes remain, written as 15 or 16 marks and a
      // newline. The remainder must not be 0: the subtraction is unsigned and would wrap to a huge
      // length.
      out << std::string(size % 100 - 1, '#') << '\n';  // every line ends with its newline
    }
    ASSERT_EQ(std::filesystem::file_size(big), size);
    daktest::Captured cap;
    // Both sizes return -1, the smaller because a file of comments has no table. Only the reason
    // in the message shows whether the size bound was what refused it.
    EXPECT_EQ(schDefRead(big.c_str(), SCHDEF_USER, &set), -1);
    text = cap.take();
    // The reason must be present for the larger file and absent for the smaller; comparing two
    // booleans checks both directions in one line.
    EXPECT_EQ(text.find("file larger than 16 MB") != std::string::npos, size > (size_t{16} << 20)) << text;
    EXPECT_EQ(text.find("no table") != std::string::npos, size == (size_t{16} << 20)) << text;
  }
  ::unlink(big.c_str());
  ::unlink(bad.c_str());
  ::rmdir(dir);
  // The same set is used again after several refusals, which shows that a failed read leaves it
  // fit for the next one.
  EXPECT_EQ(schDefRead(kCoreFile.c_str(), SCHDEF_CORE, &set), 0);
  EXPECT_EQ(set.files.size(), 14u);
}

}  // namespace
}  // namespace schdef_test
}  // namespace dak
