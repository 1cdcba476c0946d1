// dakstrct create through the installed executable: every file of a new
// database with the size a model of the formatting rules gives, the open
// and close lines of its log, the storage schema's rows found through
// their indexes, the void state that other commands refuse, and the
// refusals that leave no file of the run behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/mstrblk_format.h"
#include "blackbox/probekill.h"
#include "support/child.h"
#include "support/oracle.h"
#include "support/testdb.h"
#include "utilities/structure/mvrecord.h"
#include "utilities/structure/sttest.h"
#include "support/packed.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;
using sttest::numbersIn;

// Its own namespace: the folder's test files are compiled as one unit.
namespace create_test {

namespace {

// The file sizes a structure gives, from the formatting rules alone: the
// control area max(32 KB, a schema cluster); a fixed extent its size; a
// variable data extent 32 KB worth of blocks (at least a cluster) in whole
// groups of 16; a variable before-image extent 32 KB; an after-image
// extent 128 KB. Input: "BLOCKSIZE" then "NAME KIND FIXEDKB CLUSTER" lines.
const char* kSizeModel = R"(
import sys
lines = sys.stdin.read().split("\n")
bs = int(lines[0])
for l in lines[1:]:
    if not l.strip():
        continue
    name, kind, fixed, cluster = l.split()
    fixed, cluster = int(fixed), int(cluster)
    if kind == "db":
        size = max(32768 // bs, cluster) * bs
    elif fixed:
        size = fixed * 1024
    elif kind == "d":
        blocks = max(32768 // bs, cluster)
        size = (blocks + 15) // 16 * 16 * bs
    elif kind == "b":
        size = 32768
    else:
        size = 131072
    print(name, size)
)";

struct Made {
  std::string name;
  std::string kind;
  int fixedKb;
  int cluster;
};

std::map<std::string, long long> modelSizes(int blockSize, const std::vector<Made>& files) {
  std::ostringstream in;
  in << blockSize << "\n";
  for (const Made& m : files) in << m.name << " " << m.kind << " " << m.fixedKb << " " << m.cluster << "\n";
  std::istringstream out(daktest::python(kSizeModel, in.str()));
  std::map<std::string, long long> sizes;
  std::string name;
  long long size = 0;
  while (out >> name >> size) sizes[name] = size;
  return sizes;
}

// Reads the master block (block 1 of the schema extent) of a database file.
dak::MSTRBLK masterOf(const std::string& d1, int blockSize) {
  dak::MSTRBLK mb{};
  std::ifstream in(d1, std::ios::binary);
  in.seekg(blockSize);
  in.read(reinterpret_cast<char*>(&mb), sizeof mb);
  return mb;
}

}  // namespace

TEST(Create, MakesEveryFileTheSchemaRowsAndAVoidDatabase) {
  InstallTree t;
  std::ofstream(t.work() + "/sales.st") << "b .\n"
                                           "d \"Schema Area\":6,32 .\n"
                                           "d \"Orders\":7,64 . f 1024\n"
                                           "d \"Orders\":7,64 .\n"
                                           "a .\n";
  const RunResult r =
      t.dbutil({"dakstrct", "create", "sales", "sales.st", "-blocksize", "4096"});
  ASSERT_EQ(r.status, 0) << all(r);
  // The session lines of the open and the close frame the result.
  EXPECT_EQ(numbersIn(all(r)), (std::vector<int>{451, 12862, 334})) << all(r);
  EXPECT_NE(all(r).find("sales.st"), std::string::npos) << all(r);
  EXPECT_NE(all(r).find("4096"), std::string::npos) << all(r);

  const std::vector<Made> made = {{"sales.db", "db", 0, 1},   {"sales.b1", "b", 0, 1},
                                  {"sales.d1", "d", 0, 1},    {"sales_7.d1", "d", 1024, 1},
                                  {"sales_7.d2", "d", 0, 1},  {"sales.a1", "a", 0, 1}};
  const auto want = modelSizes(4096, made);
  ASSERT_EQ(want.size(), made.size());
  for (const Made& m : made) {
    SCOPED_TRACE(m.name);
    struct stat st {};
    ASSERT_EQ(::stat((t.work() + "/" + m.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, want.at(m.name));
    // Database files: read and write for owner and group at most.
    EXPECT_EQ(st.st_mode & 0007, 0u);
  }
  EXPECT_FALSE(fs::exists(t.work() + "/sales.lk"));
  // The control area, read with Python's struct from the layouts: the
  // structure file's header, the control block naming the schema extent
  // and holding both index roots, the object block, and every other block
  // stamped with its dbkey (32 records a block).
  const std::string layout = daktest::python(R"(
import struct, sys
path, d1 = sys.stdin.read().split()
b = open(path, "rb").read()
bs = 4096
ver, typ = struct.unpack_from("<HH", b, 16)
c0, c1, o0 = struct.unpack_from("<III", b, 24)
print("header", ver, typ, int(c0 == c1 and o0 >= c0))
dbkey, btype = struct.unpack_from("<iB", b, bs)
aroot, xroot = struct.unpack_from("<I4xI", b, bs + 16)
name = b[bs + 32: bs + 32 + 256].split(b"\0")[0].decode()
print("control", dbkey, btype, int(aroot != 0), int(xroot != 0), int(name == d1))
dbkey, btype, chain = struct.unpack_from("<iBB", b, 2 * bs)
total, hiwater = struct.unpack_from("<qq", b, 2 * bs + 16 + 96)
print("object", dbkey, btype, chain, total, int(hiwater >= 2))
print("stamped", int(all(struct.unpack_from("<i", b, n * bs)[0] == n << 5
                         for n in range(len(b) // bs) if n > 0)))
)",
                                             t.work() + "/sales.db " + t.work() + "/sales.d1\n");
  EXPECT_EQ(layout,
            "header 4246 32 1\ncontrol 32 13 1 1 1\nobject 64 12 0 7 1\nstamped 1\n");

  // The master block: void, with the highest area and the largest cluster.
  const dak::MSTRBLK mb = masterOf(t.work() + "/sales.d1", 4096);
  EXPECT_TRUE(mb.mb_dbstate & dak::DBVOID);
  EXPECT_EQ(daktest::byValue(mb.mb_maxcluster), 1);
  EXPECT_NE(daktest::byValue(mb.mb_objectRoot), 0u);

  // The rows, through their indexes.
  {
    const std::string base = t.work() + "/sales";
    daktest::TestDbConnection c(base, 0x8000 | 0x200000 | 0x1);
    ASSERT_EQ(c.status(), 0) << ::testing::PrintToString(c.messages());
    dak::dsmContext* ctx = c.ctx();
    std::vector<uint8_t> cb(4096);
    {
      std::ifstream in(base + ".db", std::ios::binary);
      in.seekg(4096);
      in.read(reinterpret_cast<char*>(cb.data()), 288);
    }
    // Area, its name, its type and its extents with their paths.
    struct Area {
      int32_t number;
      const char* name;
      std::vector<std::string> paths;
    } areas[] = {{1, "Control Area", {base + ".db"}},
                 {3, "Primary Recovery Area", {base + ".b1"}},
                 {6, "Schema Area", {base + ".d1"}},
                 {7, "Orders", {base + "_7.d1", base + "_7.d2"}},
                 {8, "After Image Area 1", {base + ".a1"}}};
    for (const Area& a : areas) {
      SCOPED_TRACE(a.number);
      char name[300] = "";
      int32_t number = a.number;
      int64_t recid = 0;
      std::vector<uint8_t> row(288);
      uint32_t len = 288;
      ASSERT_EQ(dak::mvAreaRowidFind(ctx, cb.data(), name, &number, &recid, row.data(), &len,
                                     nullptr, nullptr),
                0);
      if (a.number != 8) {
        EXPECT_STREQ(name, a.name);
      }
      for (size_t e = 0; e < a.paths.size(); ++e) {
        char path[301] = "";
        int64_t x = 0;
        EXPECT_EQ(dak::mvExtentRowidFind(ctx, cb.data(), path, int32_t(e + 1), a.number, &x,
                                         nullptr, 0),
                  0);
        EXPECT_EQ(std::string(path), a.paths[e]);
      }
      daktest::Captured quiet;
      char path[301] = "";
      int64_t x = 0;
      EXPECT_EQ(dak::mvExtentRowidFind(ctx, cb.data(), path, int32_t(a.paths.size() + 1),
                                       a.number, &x, nullptr, 0),
                -1);
    }
    // No other area.
    for (int32_t n : {2, 4, 5, 9}) {
      int32_t number = n;
      int64_t recid = 0;
      EXPECT_EQ(dak::mvAreaRowidFind(ctx, cb.data(), nullptr, &number, &recid, nullptr, nullptr,
                                     nullptr, nullptr),
                dak::MVREC_NOT_FOUND)
          << n;
    }
    // Two tables and two indexes in each of the control and schema areas.
    EXPECT_EQ(dak::mvNumberOfObjectsInArea(ctx, 1), 4);
    EXPECT_EQ(dak::mvNumberOfObjectsInArea(ctx, 6), 4);
    EXPECT_EQ(dak::mvNumberOfObjectsInArea(ctx, 7), 0);
  }

  // A void database is refused by the commands that open it.
  const RunResult d = t.dbutil({"sales", "-C", "describe"});
  EXPECT_NE(d.status, 0) << all(d);
  const std::vector<int> dn = numbersIn(all(d));
  EXPECT_NE(std::find(dn.begin(), dn.end(), 613), dn.end()) << all(d);
  EXPECT_FALSE(fs::exists(t.work() + "/sales.lk"));
}

// The structure tool lists each extent as it is formatted: a heading and
// its columns, then, in the order the extents are made (before-image,
// schema area, the others), the extent's blocks (its header included),
// area name and path, ended by the time the run has taken. The blocks are
// held to the size of each file the run left.
TEST(Create, TheRunListsEveryExtentItFormats) {
  InstallTree t;
  std::ofstream(t.work() + "/list.st") << "d \"Orders\":7,64;8 . f 1024\n"
                                          "d \"Orders\":7,64;8 .\n"
                                          "a .\n"
                                          "b .\n"
                                          "d \"Schema Area\" .\n";
  const RunResult r = t.dbutil({"dakstrct", "create", "list", "list.st", "-blocksize", "8192"});
  ASSERT_EQ(r.status, 0) << all(r);
  std::istringstream in(r.out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const auto heading = std::find(lines.begin(), lines.end(), "Formatting the extents of the new database:");
  ASSERT_NE(heading, lines.end()) << r.out;
  ASSERT_LT(heading + 1, lines.end()) << r.out;
  EXPECT_EQ(heading[1], " blocks                area name path") << r.out;
  struct Listed {
    std::string area, file;
  };
  const std::vector<Listed> want = {{"Primary Recovery Area", "list.b1"}, {"Schema Area", "list.d1"},
                                    {"Orders", "list_7.d1"},            {"Orders", "list_7.d2"},
                                    {"After Image Area 1", "list.a1"}};
  ASSERT_GE(lines.end() - heading, ptrdiff_t(2 + want.size())) << r.out;
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string& l = heading[ptrdiff_t(2 + i)];
    SCOPED_TRACE(l);
    // "%7d %24s %s" and a blank, then hh:mm:ss.
    ASSERT_GT(l.size(), size_t(7 + 1 + 24 + 1 + 9));
    const long long blocks = std::stoll(l.substr(0, 7));
    EXPECT_EQ(l.substr(8, 24), std::string(24 - want[i].area.size(), ' ') + want[i].area);
    const std::string rest = l.substr(33);
    const std::string clock = rest.substr(rest.size() - 8);
    const std::string path = rest.substr(0, rest.size() - 9);
    EXPECT_EQ(rest[rest.size() - 9], ' ');
    for (const size_t at : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{6}, size_t{7}})
      EXPECT_TRUE(clock[at] >= '0' && clock[at] <= '9') << clock;
    EXPECT_EQ(clock[2], ':');
    EXPECT_EQ(clock[5], ':');
    EXPECT_EQ(fs::path(path).filename().string(), want[i].file);
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(t.work()));
    EXPECT_EQ(static_cast<long long>(fs::file_size(t.work() + "/" + want[i].file)), blocks * 8192);
  }
}

TEST(Create, RbcreateLeavesAClosedDatabaseWithoutTheClosingMessage) {
  InstallTree t;
  std::ofstream(t.work() + "/sales.st") << "b .\nd \"Schema Area\":6,64 .\nd \"Items\":9,64;8 .\n";
  const RunResult r = t.dbutil({"dakstrct", "rbcreate", "sales", "sales.st", "-blocksize", "8192"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(numbersIn(all(r)), (std::vector<int>{451, 334})) << all(r);
  const dak::MSTRBLK mb = masterOf(t.work() + "/sales.d1", 8192);
  EXPECT_EQ(mb.mb_dbstate & (dak::DBVOID | dak::DBCLOSED), dak::DBCLOSED);
  EXPECT_EQ(daktest::byValue(mb.mb_shmid), -1);
  EXPECT_EQ(daktest::byValue(mb.mb_maxcluster), 8);
  EXPECT_EQ(daktest::byValue(mb.mb_areaHWM), 9u);
  // (The control area of 8192-byte blocks has only block 3 free: the rows
  // grow it, so its size is not the formatted one.)
  const auto want = modelSizes(8192, {{"sales_9.d1", "d", 0, 8}});
  EXPECT_EQ(fs::file_size(t.work() + "/sales_9.d1"), uint64_t(want.at("sales_9.d1")));
  daktest::TestDbConnection c(t.work() + "/sales", 0x8000 | 0x1);
  ASSERT_EQ(c.status(), 0) << ::testing::PrintToString(c.messages());
  EXPECT_EQ(dak::mvNumberOfObjectsInArea(c.ctx(), 6), 4);
}

TEST(Create, AVariableExtentPastTheLargeFileBoundEnablesLargeFiles) {
  InstallTree t;
  struct Case {
    const char* line;
    bool large;
  } cases[] = {{"d \"Big\":7 . v 2097088", false}, {"d \"Big\":7 . v 4194304", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    for (const auto& e : fs::directory_iterator(t.work())) fs::remove_all(e.path());
    std::ofstream(t.work() + "/sales.st") << "b .\nd .\n" << k.line << "\n";
    const RunResult r = t.dbutil({"dakstrct", "create", "sales", "sales.st"});
    ASSERT_EQ(r.status, 0) << all(r);
    const dak::MSTRBLK mb = masterOf(t.work() + "/sales.d1", 4096);
    // Large files above 0x1fffff KB (2097088 is the last 64 KB multiple
    // below it).
    EXPECT_EQ(mb.mb_largeFilesEnabled != 0, k.large);
    EXPECT_EQ((mb.mb_fmaDBEnabled >> 5) & 1, k.large ? 1u : 0u);
    EXPECT_EQ(daktest::byValue(mb.mb_fmaEnabledCRC), __builtin_popcountll(mb.mb_fmaDBEnabled));
  }
}

// The extent header of a database file (its first 40 bytes).
struct Header {
  uint16_t dbVersion, extentType;
  uint32_t created[2], opened[2];
};
Header headerOf(const std::string& path) {
  unsigned char b[40] = {};
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(b), sizeof b);
  Header h{};
  std::memcpy(&h.dbVersion, b + 16, 2);
  std::memcpy(&h.extentType, b + 18, 2);
  std::memcpy(h.created, b + 24, 8);
  std::memcpy(h.opened, b + 32, 8);
  return h;
}

TEST(Create, BuilddbRebuildsALostStructureFile) {
  InstallTree t;
  std::ofstream(t.work() + "/sales.st") << "b .\nd \"Schema Area\":6,32 .\nd \"Orders\":7,64 . f 512\n"
                                           "d \"Orders\":7,64 .\na .\n";
  ASSERT_EQ(t.dbutil({"dakstrct", "create", "sales", "sales.st", "-blocksize", "2048"}).status, 0);
  const Header d1 = headerOf(t.work() + "/sales.d1");
  fs::remove(t.work() + "/sales.db");
  // A different default block size does not matter: the extent says 2048.
  const RunResult r = t.dbutil({"dakstrct", "builddb", "sales", "sales.st"});
  ASSERT_EQ(r.status, 0) << all(r);
  const std::vector<int> n = numbersIn(all(r));
  EXPECT_EQ(std::count(n.begin(), n.end(), 12861), 1) << all(r);
  EXPECT_EQ(std::count(n.begin(), n.end(), 12862), 0) << all(r);
  const Header db = headerOf(t.work() + "/sales.db");
  EXPECT_EQ(db.dbVersion, 2048 + 150);
  EXPECT_EQ(db.extentType, 32);
  EXPECT_EQ(db.created[0], d1.created[0]);
  EXPECT_EQ(db.created[1], d1.created[1]);
  EXPECT_FALSE(fs::exists(t.work() + "/sales.lk"));
  {
    const std::string base = t.work() + "/sales";
    daktest::TestDbConnection c(base, 0x200000 | 0x1);
    ASSERT_EQ(c.status(), 0) << ::testing::PrintToString(c.messages());
    std::vector<uint8_t> cb(288);
    std::ifstream(base + ".db", std::ios::binary).seekg(2048).read(reinterpret_cast<char*>(cb.data()), 288);
    for (int32_t area : {1, 3, 6, 7, 8}) {
      int32_t number = area;
      int64_t recid = 0;
      EXPECT_EQ(dak::mvAreaRowidFind(c.ctx(), cb.data(), nullptr, &number, &recid, nullptr,
                                     nullptr, nullptr, nullptr),
                0)
          << area;
    }
    char path[301] = "";
    int64_t x = 0;
    EXPECT_EQ(dak::mvExtentRowidFind(c.ctx(), cb.data(), path, 2, 7, &x, nullptr, 0), 0);
    EXPECT_EQ(std::string(path), base + "_7.d2");
    EXPECT_EQ(dak::mvNumberOfObjectsInArea(c.ctx(), 1), 4);
  }
  // An existing structure file is never rebuilt over.
  const std::string kept = daktest::fileBytes(t.work() + "/sales.db");
  const RunResult again = t.dbutil({"dakstrct", "builddb", "sales", "sales.st"});
  EXPECT_NE(again.status, 0) << all(again);
  EXPECT_EQ(numbersIn(all(again)), (std::vector<int>{6917})) << all(again);
  EXPECT_EQ(daktest::fileBytes(t.work() + "/sales.db"), kept);
}

// builddb takes the extents it finds as they are: a description whose
// sizes disagree with them would have the rows address an area's blocks
// elsewhere than its files hold them. A fixed extent given smaller than its
// file was taken, and the next open grew the variable extent after it by
// the difference (64 KB to 576 KB), the blocks past the given size then
// read from the wrong file; one given larger, or a variable extent whose
// area has a further extent file, likewise. Each is refused before anything
// is written: every file stays byte for byte and no structure file is
// left. A description that matches (a size that rounds to the file's too)
// rebuilds the database, whose next open leaves every extent its size.
TEST(Create, BuilddbRefusesExtentsWhoseSizesDisagreeWithTheDescription) {
  const std::string head = "b .\nd \"Schema Area\":6,32 .\n";
  const std::string made = head + "d \"Orders\":7,64 . f 1024\nd \"Orders\":7,64 .\n";
  const struct {
    std::string st;
    std::vector<int> says;  // the refusal's messages; none when rebuilt
  } cases[] = {
      {head + "d \"Orders\":7,64 . f 512\nd \"Orders\":7,64 .\n", {6817, 17374, 6819}},
      {head + "d \"Orders\":7,64 . f 2048\nd \"Orders\":7,64 .\n", {6817, 9444, 6819}},
      {head + "d \"Orders\":7,64 .\n", {6817, 6842, 6819}},
      {made, {}},
      // Rounded to 16 blocks (1024 KB) in the extent's row, as create made it.
      {head + "d \"Orders\":7,64 . f 1000\nd \"Orders\":7,64 .\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.st);
    InstallTree t;
    const std::string base = t.work() + "/sales";
    std::ofstream(base + ".st") << made;
    ASSERT_EQ(t.dbutil({"dakstrct", "create", "sales", "sales.st", "-blocksize", "4096"}).status, 0);
    ASSERT_EQ(t.dbutil({"dakcopy", t.path("empty"), "sales"}).status, 0);
    ASSERT_EQ(fs::file_size(base + "_7.d1"), 1024u * 1024);
    ASSERT_EQ(fs::file_size(base + "_7.d2"), 64u * 1024);
    fs::remove(base + ".db");
    std::ofstream(t.work() + "/run.st") << c.st;
    const auto before = daktest::databaseFiles(base);

    const RunResult r = t.dbutil({"dakstrct", "builddb", "sales", "run.st"});
    if (!c.says.empty()) {
      EXPECT_EQ(r.status, 255) << all(r);
      EXPECT_EQ(numbersIn(all(r)), c.says) << all(r);
      // The line refused is the area's first (line 3), and a size refused
      // names its file.
      const std::string line3 = c.st.substr(head.size(), c.st.find('\n', head.size()) - head.size());
      EXPECT_TRUE(daktest::has(all(r), "refused: " + line3 + " (6817)")) << all(r);
      EXPECT_TRUE(daktest::has(all(r), "line 3 ")) << all(r);
      if (c.says[1] != 6842) {
        EXPECT_TRUE(daktest::has(all(r), base + "_7.d1")) << all(r);
      }
      EXPECT_FALSE(fs::exists(base + ".db")) << all(r);
      EXPECT_TRUE(daktest::databaseFiles(base) == before) << "a file changed: " << all(r);
      // The right description then rebuilds it.
      const RunResult rebuilt = t.dbutil({"dakstrct", "builddb", "sales", "sales.st"});
      EXPECT_EQ(rebuilt.status, 0) << all(rebuilt);
    } else {
      EXPECT_EQ(r.status, 0) << all(r);
      const std::vector<int> n = numbersIn(all(r));
      EXPECT_EQ(std::count(n.begin(), n.end(), 12861), 1) << all(r);
    }
    // An open for change after the rebuild keeps the extents as made.
    const RunResult opened = t.dbutil({"sales", "-C", "truncate", "bi"});
    EXPECT_EQ(opened.status, 0) << all(opened);
    EXPECT_EQ(fs::file_size(base + "_7.d1"), 1024u * 1024);
    EXPECT_EQ(fs::file_size(base + "_7.d2"), 64u * 1024);
  }
}

// builddb refuses a description that leaves out an extent of an area,
// wherever that extent's file lies: the area's object block says how many
// blocks its extents hold, and the extents the lines give must hold them.
// A fixed last extent with the area's next file beside it was taken (the
// rebuild said it was done, and every open then refused the database), and
// so was a variable one whose next file lies in another folder (the open
// then grew it over the blocks that file holds, reading them as empty).
// Each is refused before anything is written; the whole description then
// rebuilds the database.
TEST(Create, BuilddbRefusesADescriptionThatLeavesOutAnExtent) {
  const std::string head = "b .\nd \"Schema Area\":6,32 .\n";
  const struct {
    std::string made;  // the description the database is made from
    std::string run;   // the one builddb is given
    std::string last;  // the area's last extent the refusal names
  } cases[] = {
      {head + "d \"Orders\":7,64 . f 1024\nd \"Orders\":7,64 .\n", head + "d \"Orders\":7,64 . f 1024\n", "sales_7.d1"},
      {head + "d \"Orders\":7,64 x f 1024\nd \"Orders\":7,64 y\n", head + "d \"Orders\":7,64 x f 1024\n", "x/sales_7.d1"},
      {head + "d \"Orders\":7,64 x f 1024\nd \"Orders\":7,64 y\n", head + "d \"Orders\":7,64 x\n", "x/sales_7.d1"},
      {head + "d \"Orders\":7,64 . f 512\nd \"Orders\":7,64 . f 512\nd \"Orders\":7,64 y\n",
       head + "d \"Orders\":7,64 . f 512\nd \"Orders\":7,64 . f 512\n", "sales_7.d2"},
      // The schema area too.
      {"b .\nd \"Schema Area\":6,32 . f 256\nd \"Schema Area\":6,32 y\n", "b .\nd \"Schema Area\":6,32 . f 256\n",
       "sales.d1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    InstallTree t;
    const std::string base = t.work() + "/sales";
    fs::create_directories(t.work() + "/x");
    fs::create_directories(t.work() + "/y");
    std::ofstream(base + ".st") << c.made;
    ASSERT_EQ(t.dbutil({"dakstrct", "create", "sales", "sales.st"}).status, 0);
    ASSERT_EQ(t.dbutil({"dakcopy", t.path("empty"), "sales"}).status, 0);
    fs::remove(base + ".db");
    std::ofstream(t.work() + "/run.st") << c.run;
    const auto files = [&] {
      std::map<std::string, std::string> all;
      for (const auto& e : fs::recursive_directory_iterator(t.work()))
        if (e.is_regular_file()) all[e.path().string()] = daktest::fileBytes(e.path().string());
      return all;
    };
    const auto before = files();
    const RunResult r = t.dbutil({"dakstrct", "builddb", "sales", "run.st"});
    EXPECT_EQ(r.status, 255) << all(r);
    EXPECT_EQ(numbersIn(all(r)), (std::vector<int>{6840, 17782})) << all(r);
    EXPECT_TRUE(daktest::has(all(r), " end at " + t.work() + "/" + c.last + " ")) << all(r);
    EXPECT_TRUE(files() == before) << "a file changed: " << all(r);
    const RunResult rebuilt = t.dbutil({"dakstrct", "builddb", "sales", "sales.st"});
    ASSERT_EQ(rebuilt.status, 0) << all(rebuilt);
    const RunResult opened = t.dbutil({"sales", "-C", "truncate", "bi"});
    EXPECT_EQ(opened.status, 0) << all(opened);
  }
}

// builddb refuses a description that leaves out a whole area of the
// database: the rebuild said it was done, the area's files were left
// behind and its tables' rows were out of reach for good. The database's
// highest area (its master block's), an area whose first extent lies at
// its default name with the database's dates, and an area that holds a
// table wherever its files lie are each found; the first two before
// anything is written, the last once the database is open. No structure
// file is left, the refused rebuilds leave the files the next needs, and
// the whole description then rebuilds a database whose table is there.
TEST(Create, BuilddbRefusesADescriptionThatLeavesOutAnArea) {
  const std::string head = "b .\nd \"Schema Area\":6,32 .\n";
  const std::string orders = "d \"Orders\":7,64 x\n";
  const std::string stock = "d \"Stock\":8,64 .\n";
  const std::string spare = "d \"Spare\":9,64 .\n";
  const struct {
    std::string run;      // the description builddb is given
    int says;             // the refusal
    bool untouched;       // refused before any file is written
  } cases[] = {
      {head + orders + stock, 17976, true},   // the highest area, empty
      {head + orders + spare, 17974, true},   // area 8, empty, at its default name
      {head + stock + spare, 17975, false},   // area 7 holds the table, in x/
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    InstallTree t;
    const std::string base = t.work() + "/sales";
    fs::create_directories(t.work() + "/x");
    std::ofstream(base + ".st") << head + orders + stock + spare;
    ASSERT_EQ(t.dbutil({"dakstrct", "create", "sales", "sales.st"}).status, 0);
    ASSERT_EQ(t.dbutil({"dakcopy", t.path("empty"), "sales"}).status, 0);
    std::ofstream(t.work() + "/acct.desc") << "table acct 3 7 S\nfield 2 id integer mandatory\n"
                                              "index 10 byacct unique primary area=7\ncomponent id\n";
    std::ofstream(t.work() + "/acct.rows") << "acct 1\nacct 2\nacct 3\n";
    const std::string fixture = std::string(DAK_TEST_BINARY_DIR) + "/dbfixture";
    ASSERT_EQ(daktest::run({fixture, base, t.work() + "/acct.desc", t.work() + "/acct.rows"}, t.env(), "",
                           daktest::kHangMs, t.work())
                  .status,
              0);
    fs::remove(base + ".db");
    std::ofstream(t.work() + "/run.st") << c.run;
    const auto files = [&] {
      std::map<std::string, std::string> all;
      for (const auto& e : fs::recursive_directory_iterator(t.work()))
        if (e.is_regular_file() && e.path().extension() != ".lg")
          all[e.path().string()] = daktest::fileBytes(e.path().string());
      return all;
    };
    const auto before = files();
    const RunResult r = t.dbutil({"dakstrct", "builddb", "sales", "run.st"});
    EXPECT_EQ(r.status, 255) << all(r);
    const std::vector<int> n = numbersIn(all(r));
    EXPECT_EQ(std::count(n.begin(), n.end(), c.says), 1) << all(r);
    EXPECT_EQ(std::count(n.begin(), n.end(), 12861), 0) << all(r);
    EXPECT_FALSE(fs::exists(base + ".db")) << all(r);
    EXPECT_FALSE(fs::exists(base + ".lk")) << all(r);
    if (c.untouched) {
      EXPECT_TRUE(files() == before) << "a file changed: " << all(r);
    }
    const RunResult rebuilt = t.dbutil({"dakstrct", "builddb", "sales", "sales.st"});
    ASSERT_EQ(rebuilt.status, 0) << all(rebuilt);
    const RunResult opened = t.dbutil({"sales", "-C", "truncate", "bi"});
    EXPECT_EQ(opened.status, 0) << all(opened);
    // The table is still in area 7.
    const std::string orderFile = t.work() + "/x/sales_7.d1";
    daktest::TestDbConnection conn(base, 0x200000 | 0x1);
    ASSERT_EQ(conn.status(), 0) << ::testing::PrintToString(conn.messages());
    EXPECT_EQ(dak::mvNumberOfObjectsInArea(conn.ctx(), 7), 2) << orderFile;
  }
}

// builddb takes the extents it finds: a line naming an extent no file is
// at (another folder than the area's files, a misspelt name) is refused
// before anything is written, naming the file. The rebuild said it was
// done and wrote rows naming the missing file, the area's real files out
// of reach; or, for the area's first extent, went on with an area whose
// object block it never read.
TEST(Create, BuilddbRefusesAnExtentThatIsNotThere) {
  const std::string head = "b .\nd \"Schema Area\":6,32 .\n";
  const struct {
    std::string run;      // the description builddb is given
    std::string missing;  // the file it names that is not there
  } cases[] = {
      {head + "d \"Orders\":7,64 z\n", "z/sales_7.d1"},
      {head + "d \"Orders\":7,64 x f 1024\nd \"Orders\":7,64 z\n", "z/sales_7.d2"},
      {"b z\nd \"Schema Area\":6,32 .\nd \"Orders\":7,64 x f 1024\nd \"Orders\":7,64 y\n", "z/sales.b1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    InstallTree t;
    const std::string base = t.work() + "/sales";
    for (const char* d : {"/x", "/y", "/z"}) fs::create_directories(t.work() + d);
    std::ofstream(base + ".st") << head + "d \"Orders\":7,64 x f 1024\nd \"Orders\":7,64 y\n";
    ASSERT_EQ(t.dbutil({"dakstrct", "create", "sales", "sales.st"}).status, 0);
    ASSERT_EQ(t.dbutil({"dakcopy", t.path("empty"), "sales"}).status, 0);
    fs::remove(base + ".db");
    std::ofstream(t.work() + "/run.st") << c.run;
    const auto files = [&] {
      std::map<std::string, std::string> all;
      for (const auto& e : fs::recursive_directory_iterator(t.work()))
        if (e.is_regular_file() && e.path().extension() != ".lg")
          all[e.path().string()] = daktest::fileBytes(e.path().string());
      return all;
    };
    const auto before = files();
    const RunResult r = t.dbutil({"dakstrct", "builddb", "sales", "run.st"});
    EXPECT_NE(r.status, 0) << all(r);
    const std::vector<int> n = numbersIn(all(r));
    EXPECT_EQ(std::count(n.begin(), n.end(), 12861), 0) << all(r);
    EXPECT_TRUE(daktest::has(all(r), t.work() + "/" + c.missing)) << all(r);
    EXPECT_FALSE(fs::exists(base + ".db")) << all(r);
    EXPECT_FALSE(fs::exists(t.work() + "/" + c.missing)) << all(r);
    EXPECT_TRUE(files() == before) << "a file changed: " << all(r);
    const RunResult rebuilt = t.dbutil({"dakstrct", "builddb", "sales", "sales.st"});
    ASSERT_EQ(rebuilt.status, 0) << all(rebuilt);
    const RunResult opened = t.dbutil({"sales", "-C", "truncate", "bi"});
    EXPECT_EQ(opened.status, 0) << all(opened);
  }
}

// builddb refused part way: a structure file it began is not left as if
// the rebuild had worked (the next builddb would refuse to start over it).
TEST(Create, BuilddbRefusedLeavesNoStructureFile) {
  InstallTree t;
  std::ofstream(t.work() + "/sales.st") << "b .\nd \"Schema Area\":6,32 .\nd \"Orders\":7,64 .\n";
  ASSERT_EQ(t.dbutil({"dakstrct", "create", "sales", "sales.st"}).status, 0);
  fs::remove(t.work() + "/sales.db");
  fs::remove(t.work() + "/sales_7.d1");
  RunResult r = t.dbutil({"dakstrct", "builddb", "sales", "sales.st"});
  EXPECT_NE(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("sales_7.d1"), std::string::npos) << all(r);
  EXPECT_FALSE(fs::exists(t.work() + "/sales.db"));
}

// A read that comes back short with no system error, the file ending
// before the bytes asked for, says so: it said "errno 0", and builddb's
// read of the first extent's header "Input/output error", neither true.
TEST(Create, AReadThatEndsShortSaysTheFileEnds) {
  InstallTree t;
  std::ofstream(t.work() + "/cut.st") << "b .\nd \"Schema Area\":6,32 .\n";
  ASSERT_EQ(t.dbutil({"dakstrct", "create", "cut", "cut.st"}).status, 0);
  const std::string d1 = t.work() + "/cut.d1";
  const std::string says =
      "Unable to read " + d1 + ", end of file before all the bytes asked for (3543).";
  struct Case {
    off_t size;  // the schema extent cut to
    std::vector<std::string> args;
  };
  // One block, short of the area's object block; then short of one header.
  const Case cases[] = {{4096, {"cut", "-C", "truncate", "bi"}},
                        {20, {"cut", "-C", "truncate", "bi"}},
                        {20, {"dakstrct", "builddb", "cut", "cut.st"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2] + " at " + std::to_string(c.size));
    ASSERT_EQ(::truncate(d1.c_str(), c.size), 0);
    if (c.args[0] == "dakstrct") fs::remove(t.work() + "/cut.db");
    const RunResult r = t.dbutil(c.args);
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_NE(all(r).find(says), std::string::npos) << all(r);
    EXPECT_EQ(all(r).find("errno"), std::string::npos) << all(r);
  }
}

// builddb takes the database's block size from the schema extent's header:
// a header that names none a database can have (zeros, a block size no
// create makes) is refused, saying so (4521), before anything is made or
// written. It ended with status 255 and no word (zeros), went on with a
// size of 16 KB, or, with 15872, read 16 KB blocks into a buffer of the
// size read and ended in the heap's abort, its structure file and mark
// left behind.
TEST(Create, BuilddbRefusesAFirstExtentWhoseHeaderNamesNoBlockSize) {
  InstallTree t;
  std::ofstream(t.work() + "/bad.st") << "b .\nd \"Schema Area\":6,32 .\n";
  ASSERT_EQ(t.dbutil({"dakstrct", "create", "bad", "bad.st"}).status, 0);
  fs::remove(t.work() + "/bad.db");
  const std::string d1 = t.work() + "/bad.d1";
  const std::string sound = daktest::fileBytes(d1);
  // dbVersion, at byte 16 of the header.
  for (const uint16_t version :
       {uint16_t(0), uint16_t(16384 + 150), uint16_t(0x3e00 + 150), uint16_t(512 + 150)}) {
    SCOPED_TRACE(version);
    std::string bytes = sound;
    std::memcpy(bytes.data() + 16, &version, 2);
    { std::ofstream(d1, std::ios::binary | std::ios::trunc) << bytes; }
    const std::vector<std::string> before = daktest::namesIn(t.work());
    const RunResult r = t.dbutil({"dakstrct", "builddb", "bad", "bad.st"});
    EXPECT_EQ(r.status, 255) << all(r);
    EXPECT_EQ(numbersIn(all(r)), (std::vector<int>{4521})) << all(r);
    EXPECT_TRUE(daktest::has(all(r), d1)) << all(r);
    EXPECT_EQ(daktest::namesIn(t.work()), before);
    EXPECT_EQ(daktest::fileBytes(d1), bytes);
  }
  // Its sound header back, the same builddb rebuilds the database.
  { std::ofstream(d1, std::ios::binary | std::ios::trunc) << sound; }
  const RunResult r = t.dbutil({"dakstrct", "builddb", "bad", "bad.st"});
  EXPECT_EQ(r.status, 0) << all(r);
}

namespace {
// The files of `dir` whose bytes hold the text `folder`, by name.
std::string filesNaming(const std::string& dir, const std::string& folder) {
  std::string found;
  for (const auto& f : fs::directory_iterator(dir))
    if (daktest::fileBytes(f.path().string()).find(folder) != std::string::npos)
      found += f.path().filename().string() + " ";
  return found;
}
}  // namespace

// With relative paths (RODAVEZI_RELATIVE) an extent is recorded as "./"
// and its name, which every open finds beside the structure file: the
// create makes it there too, whatever the working directory. It made the
// files in the working directory instead: the database in another folder
// failed at its open, or, where a deleted database had left its schema
// extent, took that file over (master block and rows written into it) and
// said it was made, its own files left in the working directory.
TEST(Create, RelativePathsMakeTheExtentsBesideTheStructureFile) {
  InstallTree t;
  const auto env = t.env({{"RODAVEZI_RELATIVE", "1"}});
  std::ofstream(t.work() + "/s.st") << "b .\nd \"Schema Area\" .\nd \"Orders\":7 .\n";
  fs::create_directories(t.work() + "/other");
  const std::vector<std::string> top = daktest::namesIn(t.work());
  RunResult r = daktest::run({t.exe(), "dakstrct", "create", "other/db", "s.st"}, env, "",
                             daktest::kHangMs, t.work());
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(daktest::namesIn(t.work()), top);
  EXPECT_EQ(daktest::namesIn(t.work() + "/other"),
            (std::vector<std::string>{"db.b1", "db.d1", "db.db", "db.lg", "db_7.d1"}));
  r = daktest::run({t.exe(), "dakcopy", t.path("empty"), "other/db"}, t.env(), "", daktest::kHangMs,
                   t.work());
  EXPECT_EQ(r.status, 0) << all(r);
  r = daktest::run({t.exe(), "db", "-C", "describe"}, t.env(), "", daktest::kHangMs,
                   t.work() + "/other");
  EXPECT_EQ(r.status, 0) << all(r);

  // A schema extent a deleted database left there is not this run's.
  fs::create_directories(t.work() + "/left");
  fs::copy_file(t.work() + "/other/db.d1", t.work() + "/left/db.d1");
  const std::string left = daktest::fileBytes(t.work() + "/left/db.d1");
  r = daktest::run({t.exe(), "dakstrct", "create", "left/db", "s.st"}, env, "", daktest::kHangMs,
                   t.work());
  EXPECT_EQ(r.status, 255) << all(r);
  EXPECT_EQ(numbersIn(all(r)), (std::vector<int>{6817, 6844, 6819})) << all(r);
  EXPECT_EQ(daktest::fileBytes(t.work() + "/left/db.d1"), left);
  EXPECT_EQ(daktest::namesIn(t.work() + "/left"), (std::vector<std::string>{"db.d1"}));
  std::vector<std::string> want = top;
  want.push_back("left");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(daktest::namesIn(t.work()), want);
}

// A database made with relative paths records every path relative to its
// structure file, the control area's own row too: moved to another folder
// whole, it opens there and recovers a transaction a killed process left
// live. The control area's row kept the folder it was made in, and every
// open from the new folder was refused (598). Made by create, by rbcreate
// and by a copy that makes its target; each then rebuilt by builddb and
// moved again. No file holds the folder it was made or rebuilt in.
TEST(Create, ARelativeDatabaseMovedToAnotherFolderOpensAndRecoversThere) {
  const std::string probe = std::string(DAK_TEST_BINARY_DIR) + "/smprobe";
  const std::string st = "b .\nd \"Schema Area\" .\nd \"Orders\":7 .\n";
  for (const std::string road : {"create", "rbcreate", "copy"}) {
    SCOPED_TRACE(road);
    InstallTree t;
    const auto rel = t.env({{"RODAVEZI_RELATIVE", "1"}});
    std::ofstream(t.work() + "/s.st") << st;
    fs::create_directories(t.work() + "/a");
    auto run = [&](const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
      return daktest::run(args, env, "", daktest::kHangMs, t.work());
    };
    if (road == "copy") {
      std::ofstream(t.work() + "/a/db.st") << st;
      const RunResult r = run({t.exe(), "dakcopy", t.path("empty"), "a/db"}, rel);
      ASSERT_EQ(r.status, 0) << all(r);
    } else {
      RunResult r = run({t.exe(), "dakstrct", road, "a/db", "s.st"}, rel);
      ASSERT_EQ(r.status, 0) << all(r);
      // rbcreate's database is closed, not void: the copy overwrites it.
      r = run({t.exe(), "dakcopy", t.path("empty"), "a/db", "-R"}, t.env());
      ASSERT_EQ(r.status, 0) << all(r);
    }
    // No file of the database names the folder it was made in.
    EXPECT_EQ(filesNaming(t.work() + "/a", t.work() + "/a"), "");

    // A process killed inside a transaction whose change is on disk.
    RunResult killed;
    ASSERT_NO_FATAL_FAILURE(daktest::killInsideATransaction(
        probe, t.work(), "create d\ndbinit d\ncallback d\nprivate d a/db single\n", &killed));
    const auto holds = [&](const std::string& base) {
      return daktest::python(
                 "import sys\n"
                 "print(int(bytes.fromhex('0badf00d') in open(sys.stdin.read().strip(), 'rb').read()))\n",
                 daktest::extentPath(base, 7, 1))
          .substr(0, 1);
    };
    ASSERT_EQ(holds(t.work() + "/a/db"), "1");
    fs::rename(t.work() + "/a", t.work() + "/b");
    const std::string logBefore = daktest::fileBytes(t.work() + "/b/db.lg");
    RunResult r = run({t.exe(), "b/db", "-C", "truncate", "bi"}, t.env());
    ASSERT_EQ(r.status, 0) << all(r);
    // Recovered in the new folder: redo, then the killed transaction backed out.
    const std::string added = daktest::fileBytes(t.work() + "/b/db.lg").substr(logBefore.size());
    EXPECT_TRUE(daktest::has(added, "(5326)") && daktest::has(added, "(7162)")) << added;
    EXPECT_EQ(holds(t.work() + "/b/db"), "0");

    // builddb in the new folder, then moved once more.
    fs::remove(t.work() + "/b/db.db");
    r = run({t.exe(), "dakstrct", "builddb", "b/db", "s.st"}, rel);
    ASSERT_EQ(r.status, 0) << all(r);
    EXPECT_EQ(filesNaming(t.work() + "/b", t.work() + "/b"), "");
    fs::rename(t.work() + "/b", t.work() + "/c");
    r = run({t.exe(), "c/db", "-C", "truncate", "bi"}, t.env());
    EXPECT_EQ(r.status, 0) << all(r);
    r = run({t.exe(), "c/db", "-C", "describe"}, t.env());
    EXPECT_EQ(r.status, 0) << all(r);
  }
}

// Message 17147 sends -relative from before the tool word to after the
// tool's own words: there create, rbcreate and builddb read it as the
// environment's setting is read. It was refused as an invalid argument
// by create and rbcreate and dropped (6912) by builddb, so only the
// environment made a relative database. Made with the option alone, no
// file names the folder it was made in, and the database opens where it
// is moved to.
TEST(Create, RelativeAfterTheToolWordIsReadByCreateRbcreateAndBuilddb) {
  const std::string st = "b .\nd \"Schema Area\" .\nd \"Orders\":7 .\n";
  for (const std::string road : {"create", "rbcreate"}) {
    SCOPED_TRACE(road);
    InstallTree t;
    std::ofstream(t.work() + "/s.st") << st;
    fs::create_directories(t.work() + "/a");
    auto run = [&](const std::vector<std::string>& args) {
      return daktest::run(args, t.env(), "", daktest::kHangMs, t.work());
    };
    RunResult r = run({t.exe(), "dakstrct", road, "a/db", "s.st", "-relative"});
    ASSERT_EQ(r.status, 0) << all(r);
    EXPECT_FALSE(daktest::has(all(r), "(6912)")) << all(r);
    EXPECT_EQ(daktest::namesIn(t.work() + "/a"),
              (std::vector<std::string>{"db.b1", "db.d1", "db.db", "db.lg", "db_7.d1"}));
    EXPECT_EQ(filesNaming(t.work() + "/a", t.work() + "/a"), "");
    r = run({t.exe(), "dakcopy", t.path("empty"), "a/db", "-R"});
    ASSERT_EQ(r.status, 0) << all(r);
    fs::remove(t.work() + "/a/db.db");
    r = run({t.exe(), "dakstrct", "builddb", "a/db", "s.st", "-relative"});
    ASSERT_EQ(r.status, 0) << all(r);
    EXPECT_FALSE(daktest::has(all(r), "(6912)")) << all(r);
    EXPECT_EQ(filesNaming(t.work() + "/a", t.work() + "/a"), "");
    fs::rename(t.work() + "/a", t.work() + "/b");
    r = run({t.exe(), "b/db", "-C", "describe"});
    EXPECT_EQ(r.status, 0) << all(r);
  }
}

// A description that never ends a line (a device of zeros, a file of NUL
// bytes without a line end) is refused once a line passes any sane length:
// the run ends, says so and makes no file. It was read for ever. A
// description piped through /dev/stdin is still read.
TEST(Create, ADescriptionWithoutALineEndIsRefused) {
  InstallTree t;
  std::ofstream(t.work() + "/zeros.st", std::ios::binary) << std::string(1 << 20, '\0');
  const struct {
    std::vector<std::string> words;
    std::vector<int> says;
  } cases[] = {
      {{"dakstrct", "create", "db", "/dev/zero"}, {17781}},
      {{"dakstrct", "create", "db", "/dev/zero", "-validate"}, {17781}},
      {{"dakstrct", "rbcreate", "db", "/dev/zero"}, {17781}},
      {{"dakstrct", "create", "db", "zeros.st"}, {17781}},
      // builddb's search for the schema area's extent reads it first.
      {{"dakstrct", "builddb", "db", "/dev/zero"}, {17781, 6926}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[1] + " " + c.words[3]);
    const std::vector<std::string> before = daktest::namesIn(t.work());
    std::vector<std::string> argv{t.exe()};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const RunResult r = daktest::run(argv, t.env(), "", 20000, t.work());
    ASSERT_FALSE(r.timedOut) << all(r);
    EXPECT_EQ(r.status, 255) << all(r);
    const std::vector<int> n = numbersIn(all(r));
    std::vector<int> refusals;
    for (int m : n)
      if (m != 451 && m != 334) refusals.push_back(m);  // the session lines
    EXPECT_EQ(refusals, c.says) << all(r);
    EXPECT_TRUE(daktest::has(all(r), "Line 1 of " + c.words[3] + " holds more than 65536 characters")) << all(r);
    EXPECT_EQ(daktest::namesIn(t.work()), before);
  }
  const RunResult r = daktest::run({t.exe(), "dakstrct", "create", "db", "/dev/stdin"}, t.env(),
                                   "b .\nd \"Schema Area\" .\n", 20000, t.work());
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(fs::exists(t.work() + "/db.d1"));
}

// A device named without a size is refused at its line with the size's
// minimum: a device is used fixed at the size its line gives. The create
// failed after the read with only "not every extent could be made".
TEST(Create, ADeviceWithoutASizeIsRefusedAtItsLine) {
  InstallTree t;
  std::ofstream(t.work() + "/s.st") << "b .\nd \"Schema Area\" .\nd \"Orders\":7 /dev/null\n";
  const std::vector<std::string> before = daktest::namesIn(t.work());
  const RunResult r = t.dbutil({"dakstrct", "create", "db", "s.st"});
  EXPECT_EQ(r.status, 255) << all(r);
  EXPECT_EQ(numbersIn(all(r)), (std::vector<int>{6817, 6832, 6819})) << all(r);
  EXPECT_TRUE(daktest::has(all(r), "refused: d \"Orders\":7 /dev/null (6817)")) << all(r);
  EXPECT_EQ(daktest::namesIn(t.work()), before);
}

// A create run from a working directory removed under it: the extent
// line's relative folder cannot be made absolute, said as that (17927),
// not as a path too long (6856), and nothing is made.
TEST(Create, AWorkingDirectoryThatIsGoneIsNotAPathTooLong) {
  InstallTree t;
  std::ofstream(t.work() + "/s.st") << "b .\nd \"Schema Area\" .\n";
  const std::vector<std::string> before = daktest::namesIn(t.work());
  const RunResult r = daktest::run(
      {"/bin/sh", "-c", "mkdir gone && cd gone && rmdir ../gone && exec \"$0\" \"$@\"", t.exe(),
       "dakstrct", "create", t.work() + "/db", t.work() + "/s.st"},
      t.env(), "", daktest::kHangMs, t.work());
  EXPECT_NE(r.status, 0) << all(r);
  const std::vector<int> numbers = numbersIn(all(r));
  EXPECT_NE(std::find(numbers.begin(), numbers.end(), 17927), numbers.end()) << all(r);
  EXPECT_EQ(std::find(numbers.begin(), numbers.end(), 6856), numbers.end()) << all(r);
  EXPECT_EQ(daktest::namesIn(t.work()), before);
}

// One device under two names (here a symbolic link beside the database)
// gives two extents on the same bytes, each from the device's first: the
// create is refused at the second line (6848) and makes nothing. It made
// the database, formatting the one device twice.
TEST(Create, TwoExtentsOnOneDeviceUnderTwoNamesAreRefused) {
  InstallTree t;
  fs::create_symlink("/dev/null", t.work() + "/nul");
  std::ofstream(t.work() + "/s.st") << "b .\nd \"Schema Area\" .\nd \"Orders\":7 /dev/null f 1024\n"
                                       "d \"Orders\":7 nul f 1024\n";
  const std::vector<std::string> before = daktest::namesIn(t.work());
  const RunResult r = t.dbutil({"dakstrct", "create", "db", "s.st"});
  EXPECT_EQ(r.status, 255) << all(r);
  EXPECT_EQ(numbersIn(all(r)), (std::vector<int>{6817, 6848, 6819})) << all(r);
  EXPECT_TRUE(daktest::has(all(r), "refused: d \"Orders\":7 nul f 1024 (6817)")) << all(r);
  EXPECT_EQ(daktest::namesIn(t.work()), before);
}

// A rebuilt structure file ends replication: the replication fields go to
// 0, and with after-imaging on the after-image fields too; the others stay.
TEST(Create, BuilddbTurnsReplicationOff) {
  // The master block's fields, by offset and width, as Python's struct reads them.
  const char* kFields = R"(
import struct, sys
path, bs, mode = sys.stdin.read().split()
bs = int(bs)
fields = {"replEnabled": (202, "B"), "replRET": (204, "I"), "aisync": (136, "B"),
          "aiwrtloc": (108, "I"), "aiwrtloc64": (220, "q"), "aictr": (112, "I"),
          "aiflgs": (116, "B"), "aibusy": (618, "H"), "aibegin": (88, "I"),
          "ainew": (92, "I"), "aigennbr": (96, "I"), "aiopen": (100, "I"),
          "replaibegin": (48, "I"), "aiblksize": (230, "H")}
b = bytearray(open(path, "rb").read())
if mode != "read":
    ainew = 2000 if mode == "aion" else 0
    vals = {"replEnabled": 1, "replRET": 9, "aisync": 1, "aiwrtloc": 77, "aiwrtloc64": 78,
            "aictr": 5, "aiflgs": 1, "aibusy": 1, "aibegin": 1000, "ainew": ainew,
            "aigennbr": 3, "aiopen": 4000, "replaibegin": 55}
    for k, v in vals.items():
        off, f = fields[k]
        struct.pack_into("<" + f, b, bs + off, v)
    open(path, "wb").write(b)
for k in sorted(fields):
    off, f = fields[k]
    print(k, struct.unpack_from("<" + f, b, bs + off)[0])
)";
  struct Case {
    const char* mode;
    const char* after;  // the fields after builddb
  } cases[] = {
      {"aion",
       "aibegin 0\naiblksize 8192\naibusy 0\naictr 0\naiflgs 0\naigennbr 0\nainew 0\naiopen 0\n"
       "aisync 0\naiwrtloc 0\naiwrtloc64 0\nreplEnabled 0\nreplRET 0\nreplaibegin 55\n"},
      {"aioff",
       "aibegin 1000\naiblksize 8192\naibusy 1\naictr 5\naiflgs 1\naigennbr 3\nainew 0\n"
       "aiopen 4000\naisync 1\naiwrtloc 77\naiwrtloc64 78\nreplEnabled 0\nreplRET 0\n"
       "replaibegin 55\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    InstallTree t;
    std::ofstream(t.work() + "/sales.st") << "b .\nd \"Schema Area\":6,32 .\na .\n";
    ASSERT_EQ(t.dbutil({"dakstrct", "create", "sales", "sales.st", "-blocksize", "4096"}).status, 0);
    const std::string d1 = t.work() + "/sales.d1";
    daktest::python(kFields, d1 + " 4096 " + c.mode + "\n");
    fs::remove(t.work() + "/sales.db");
    const RunResult r = t.dbutil({"dakstrct", "builddb", "sales", "sales.st"});
    ASSERT_EQ(r.status, 0) << all(r);
    const std::vector<int> n = numbersIn(all(r));
    EXPECT_EQ(std::count(n.begin(), n.end(), 12861), 1) << all(r);
    EXPECT_EQ(daktest::python(kFields, d1 + " 4096 read\n"), c.after);
  }
}

TEST(Create, TheLogHoldsTheSessionLines) {
  InstallTree t;
  std::ofstream(t.work() + "/sales.st") << "b .\nd .\n";
  const RunResult r = t.dbutil({"dakstrct", "create", "sales", "sales.st"});
  ASSERT_EQ(r.status, 0) << all(r);
  const std::string log = daktest::fileBytes(t.work() + "/sales.lg");
  const size_t open = log.find("(451)"), close = log.find("(334)");
  EXPECT_NE(open, std::string::npos) << log;
  EXPECT_NE(close, std::string::npos) << log;
  EXPECT_LT(open, close) << log;
}

TEST(Create, RefusalsLeaveNoFileOfTheRun) {
  InstallTree t;
  fs::create_directories(t.work() + "/kept");
  std::ofstream(t.work() + "/good.st") << "b .\nd .\n";
  std::ofstream(t.work() + "/kept/sales.db") << "keep";
  // An extent file left where the new database's schema extent would go.
  std::ofstream(t.work() + "/taken.d1") << "keep";
  // A directory no file can be made in.
  std::ofstream(t.work() + "/bad.st") << "b .\nd .\nd \"A\":7 /proc\n";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string dir;  // the directory that must hold no new file
    int message;
  } cases[] = {
      {"existing structure file", {"dakstrct", "create", "kept/sales", "good.st"}, "kept", 6917},
      {"unreadable description", {"dakstrct", "create", "other", "missing.st"}, "", 6918},
      {"missing directory", {"dakstrct", "create", "nowhere/sales", "good.st"}, "", 12611},
      {"an extent that cannot be made", {"dakstrct", "create", "bad", "bad.st"}, "", 8372},
      {"an existing extent file, create", {"dakstrct", "create", "taken", "good.st"}, "", 6844},
      {"an existing extent file, rbcreate", {"dakstrct", "rbcreate", "taken", "good.st"}, "", 6844},
      {"inside the installation", {"dakstrct", "create", t.duz() + "/sales", "good.st"}, "dz",
       1379},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = c.dir == "dz" ? t.duz() : t.work() + (c.dir.empty() ? "" : "/" + c.dir);
    const std::vector<std::string> before = daktest::namesIn(dir);
    const std::vector<std::string> work = daktest::namesIn(t.work());
    const RunResult r = t.dbutil(c.args);
    EXPECT_NE(r.status, 0) << all(r);
    const std::vector<int> n = numbersIn(all(r));
    EXPECT_NE(std::find(n.begin(), n.end(), c.message), n.end()) << all(r);
    EXPECT_EQ(daktest::namesIn(dir), before);
    EXPECT_EQ(daktest::namesIn(t.work()), work);
  }
  EXPECT_EQ(daktest::fileBytes(t.work() + "/kept/sales.db"), "keep");
  EXPECT_EQ(daktest::fileBytes(t.work() + "/taken.d1"), "keep");
}

// The control block holds the schema area's first extent's path with its
// terminating NUL in 256 bytes: a path of 255 characters makes a database,
// one of 256 is refused (6914). It was taken, and the master block then
// read and written through the path cut by its last character: another
// file there was overwritten.
TEST(Create, TheSchemaExtentPathFitsTheControlBlockWithItsEnd) {
  InstallTree t;
  for (const size_t length : {size_t{255}, size_t{256}}) {
    SCOPED_TRACE(length);
    const std::string name = "p" + std::to_string(length);
    // The extent in work/<folder>/<name>.d1, the folder's name filling the
    // rest; the database in the work folder.
    const size_t rest = length - t.work().size() - 2 - name.size() - 3;
    const std::string folder = t.work() + "/" + std::string(rest, 'f');
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string d1 = folder + "/" + name + ".d1";
    ASSERT_EQ(d1.size(), length);
    std::ofstream(t.work() + "/" + name + ".st") << "b .\nd " << folder << "\n";
    const std::string other(65536, 'o');
    std::ofstream(d1.substr(0, length - 1), std::ios::binary) << other;
    const RunResult r = t.dbutil({"dakstrct", "create", name, name + ".st"});
    EXPECT_TRUE(daktest::fileBytes(d1.substr(0, length - 1)) == other) << "the other file changed";
    if (length == 255) {
      EXPECT_EQ(r.status, 0) << all(r);
      EXPECT_TRUE(fs::exists(d1));
    } else {
      EXPECT_NE(r.status, 0) << all(r);
      EXPECT_TRUE(daktest::has(all(r), "The path of 256 characters is longer than 255: " + d1 + " (6914)"))
          << all(r);
      EXPECT_FALSE(fs::exists(d1));
      EXPECT_FALSE(fs::exists(t.work() + "/" + name + ".db"));
    }
  }
}

// A structure file the user cannot read still exists: the run refuses it
// with 6917 as it refuses a readable one, and never removes it (taken for
// absent, the failed run removed the structure file of another user's
// database from a folder both may write in).
TEST(Create, AStructureFileTheUserCannotReadIsRefusedAndKept) {
  const std::vector<std::string> asOther = daktest::asOtherUser();
  if (asOther.empty()) GTEST_SKIP() << "this process may not run a command as another user";
  InstallTree t;
  t.openToOthers();
  std::ofstream(t.work() + "/good.st") << "b .\nd .\n";
  fs::permissions(t.work() + "/good.st", fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
  const std::string db = t.work() + "/sales.db";
  std::ofstream(db) << "keep";
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<std::string> work = daktest::namesIn(t.work());
  std::vector<std::string> args = asOther;
  args.insert(args.end(), {t.exe(), "dakstrct", "create", "sales", "good.st"});
  const RunResult r = daktest::run(args, t.env(), "", daktest::kHangMs, t.work());
  EXPECT_NE(r.status, 0) << all(r);
  const std::vector<int> n = numbersIn(all(r));
  EXPECT_NE(std::find(n.begin(), n.end(), 6917), n.end()) << all(r);
  EXPECT_EQ(daktest::fileBytes(db), "keep");
  EXPECT_EQ(daktest::namesIn(t.work()), work);
}

// A name of the run where a symbolic link to nothing stands (which the
// checks before the run take for an absent file) is refused with 1295 when
// the run comes to make that file: nothing is made where the link points,
// no file of the run is left, and the link stays.
TEST(Create, AFileOfTheRunIsNotMadeThroughAPlantedLink) {
  InstallTree t;
  fs::create_directories(t.work() + "/elsewhere");
  std::ofstream(t.work() + "/good.st") << "b .\nd .\n";
  const std::vector<std::string> files = {"sales.db", "sales.b1", "sales.d1"};
  for (const std::string& planted : files) {
    SCOPED_TRACE(planted);
    const std::string link = t.work() + "/" + planted;
    fs::create_symlink(t.work() + "/elsewhere/" + planted, link);
    const RunResult r = t.dbutil({"dakstrct", "create", "sales", "good.st"});
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_NE(all(r).find(planted + ", errno " + std::to_string(ELOOP)), std::string::npos) << all(r);
    const std::vector<int> n = numbersIn(all(r));
    EXPECT_NE(std::find(n.begin(), n.end(), 1295), n.end()) << all(r);
    EXPECT_EQ(daktest::namesIn(t.work() + "/elsewhere"), std::vector<std::string>{});
    // The link is not the run's: it stays (one to a structure file on a
    // file system not mounted yet was removed with the files of the run).
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "the planted link was removed";
    for (const std::string& other : files) {
      if (other == planted) continue;
      EXPECT_FALSE(fs::exists(fs::symlink_status(t.work() + "/" + other))) << other;
    }
    // Each case starts from the same folders.
    for (const std::string& f : files) fs::remove(t.work() + "/" + f);
    fs::remove_all(t.work() + "/elsewhere");
    fs::create_directories(t.work() + "/elsewhere");
  }
}

// A symbolic link at the database log's name is not the run's either: a
// create that fails (refused after the read, or at the log's open, which
// makes no log through a link) leaves it, and nothing of its own.
TEST(Create, ALinkPlantedAtTheLogsNameStaysAfterAFailedCreate) {
  InstallTree t;
  fs::create_directories(t.work() + "/elsewhere");
  const std::string link = t.work() + "/sales.lg";
  for (const char* st : {"b . v 64\nd .\n", "b .\nd .\n"}) {
    SCOPED_TRACE(st);
    std::ofstream(t.work() + "/s.st") << st;
    fs::create_symlink(t.work() + "/elsewhere/sales.lg", link);
    const std::vector<std::string> before = daktest::namesIn(t.work());
    const RunResult r = t.dbutil({"dakstrct", "create", "sales", "s.st"});
    EXPECT_EQ(r.status, 255) << all(r);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "the planted link was removed: " << all(r);
    EXPECT_EQ(daktest::namesIn(t.work()), before) << all(r);
    EXPECT_EQ(daktest::namesIn(t.work() + "/elsewhere"), std::vector<std::string>{});
    fs::remove(link);
  }
}

}  // namespace create_test

namespace create_test {

// A create whose write passes the file-size limit part way fails there,
// naming the extent (9423), leaves no file of the run, says so (8374), and
// the same command run again makes the database.
TEST(Create, ARunEndedByTheFileSizeLimitLeavesNoFileAndARerunMakesTheDatabase) {
  InstallTree t;
  // The schema extent is 64 KB, the fixed data extent 1 MB.
  std::ofstream(t.work() + "/s.st") << "b .\nd \"Schema Area\" .\nd \"Data\":7,64;8 . f 1024\n"
                                       "d \"Data\":7,64;8 .\n";
  struct Case {
    std::string what;
    std::string command;
    long long limitBytes;  // a multiple of the 512-byte units the shell counts in
    const char* file;      // the extent that could not be written
  } cases[] = {
      {"in the schema area's first extent", "create", 40960, "db.d1"},
      {"in the fixed data extent", "create", 600064, "db_7.d1"},
      {"rbcreate, in the fixed data extent", "rbcreate", 600064, "db_7.d1"},
  };
  const std::vector<std::string> before = daktest::namesIn(t.work());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hard limit too: the utility raises its soft limit to the hard one.
    const std::string limit = "ulimit -f " + std::to_string(c.limitBytes / 512) + " && exec \"$0\" \"$@\"";
    const RunResult r = daktest::run({"/bin/sh", "-c", limit, t.exe(), "dakstrct", c.command, "db",
                                      "s.st", "-blocksize", "4096"},
                                     t.env(), "", daktest::kHangMs, t.work());
    EXPECT_EQ(r.status, 255) << all(r);
    EXPECT_EQ(r.signal, 0) << all(r);
    const std::vector<int> n = numbersIn(all(r));
    EXPECT_NE(std::find(n.begin(), n.end(), 9423), n.end()) << all(r);
    EXPECT_NE(std::find(n.begin(), n.end(), 8374), n.end()) << all(r);
    EXPECT_TRUE(daktest::has(all(r), t.work() + "/" + c.file)) << all(r);
    EXPECT_EQ(daktest::namesIn(t.work()), before);

    const RunResult again = t.dbutil({"dakstrct", c.command, "db", "s.st", "-blocksize", "4096"});
    EXPECT_EQ(again.status, 0) << all(again);
    EXPECT_TRUE(fs::exists(t.work() + "/db_7.d2")) << all(again);
    for (const std::string& name : daktest::namesIn(t.work()))
      if (name != "s.st") fs::remove(t.work() + "/" + name);
  }
}

// A builddb whose structure file passes the limit takes back only the
// structure file it began: the extents it was given stay byte for byte, and the rerun
// rebuilds the structure file.
TEST(Create, ABuilddbEndedByTheFileSizeLimitKeepsTheExtentsAndARerunRebuilds) {
  InstallTree t;
  std::ofstream(t.work() + "/sales.st") << "b .\nd \"Schema Area\":6,32 .\nd \"Orders\":7,64 .\n";
  ASSERT_EQ(t.dbutil({"dakstrct", "create", "sales", "sales.st", "-blocksize", "2048"}).status, 0);
  fs::remove(t.work() + "/sales.db");
  fs::remove(t.work() + "/sales.lg");
  const std::vector<std::string> names = daktest::namesIn(t.work());
  std::map<std::string, std::string> extents;
  for (const std::string& name : names) extents[name] = daktest::fileBytes(t.work() + "/" + name);

  // The structure file is 64 KB: its write passes the 16 KB limit.
  const RunResult r = daktest::run({"/bin/sh", "-c", "ulimit -f 32 && exec \"$0\" \"$@\"", t.exe(),
                                    "dakstrct", "builddb", "sales", "sales.st"},
                                   t.env(), "", daktest::kHangMs, t.work());
  EXPECT_EQ(r.status, 255) << all(r);
  EXPECT_EQ(r.signal, 0) << all(r);
  const std::vector<int> n = numbersIn(all(r));
  EXPECT_NE(std::find(n.begin(), n.end(), 6923), n.end()) << all(r);
  EXPECT_TRUE(daktest::has(all(r), t.work() + "/sales.db")) << all(r);
  fs::remove(t.work() + "/sales.lg");
  EXPECT_EQ(daktest::namesIn(t.work()), names);
  for (const auto& [name, bytes] : extents)
    EXPECT_EQ(daktest::fileBytes(t.work() + "/" + name), bytes) << name;

  const RunResult again = t.dbutil({"dakstrct", "builddb", "sales", "sales.st"});
  EXPECT_EQ(again.status, 0) << all(again);
  const std::vector<int> m = numbersIn(all(again));
  EXPECT_NE(std::find(m.begin(), m.end(), 12861), m.end()) << all(again);
}

}  // namespace create_test

namespace create_test {

// A run over a database whose structure file is lost while a process still
// holds it open is refused with the holder's mode (263) before any file of
// the database is touched: builddb wrote the master block of the held
// database (the highest area of a description naming one more) before its
// own open found the lock. Every file stays byte for byte, no structure
// file is made and the holder's lock stays; once the holder has closed,
// builddb rebuilds the structure file.
// A builddb mark beside a database a live process holds, its structure
// file there, does not make builddb take that file for one a killed run
// began: the holder is found first (263) and no file is removed or
// changed.
TEST(Create, AMarkBesideAHeldDatabaseMakesBuilddbRemoveNothing) {
  InstallTree t;
  const std::string base = t.work() + "/sales";
  std::ofstream(base + ".st") << "b .\nd \"Schema Area\" .\n";
  ASSERT_EQ(t.dbutil({"dakstrct", "create", "sales", "sales.st", "-blocksize", "4096"}).status, 0);
  ASSERT_EQ(t.dbutil({"dakcopy", t.path("empty"), "sales"}).status, 0);
  daktest::Child holder;
  ASSERT_TRUE(holder.start({t.exe(), base, "-C", "truncate", "bi"},
                           t.env({{"DAKTESTHOLD", "1"}}), t.work()));
  ASSERT_TRUE(holder.waitForOutput("held", daktest::kHangMs));
  std::ofstream(base + ".builddb") << "";
  const auto before = daktest::databaseFiles(base);
  ASSERT_TRUE(before.count("sales.db"));
  const RunResult r = t.dbutil({"dakstrct", "builddb", "sales", "sales.st"});
  EXPECT_NE(r.status, 0) << all(r);
  EXPECT_TRUE(daktest::has(all(r), "(263)")) << all(r);
  EXPECT_FALSE(daktest::has(all(r), "(17731)")) << all(r);
  EXPECT_TRUE(daktest::databaseFiles(base) == before) << "a file of the held database changed: " << all(r);
  fs::remove(base + ".builddb");
  holder.closeStdin();
  EXPECT_EQ(holder.wait().status, 0);
}

TEST(Create, ARunOverADatabaseInUseIsRefusedAndTouchesNoFile) {
  const std::string plain = "b .\nd \"Schema Area\" .\n";
  const struct {
    const char* word;
    std::string st;
  } cases[] = {
      {"create", plain},
      {"rbcreate", plain},
      {"builddb", plain},
      {"builddb", plain + "d \"Orders\":9,64 .\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + c.st);
    InstallTree t;
    const std::string base = t.work() + "/sales";
    std::ofstream(base + ".st") << plain;
    ASSERT_EQ(t.dbutil({"dakstrct", "create", "sales", "sales.st", "-blocksize", "4096"}).status, 0);
    // Made usable (not void) by a copy of the empty seed.
    ASSERT_EQ(t.dbutil({"dakcopy", t.path("empty"), "sales"}).status, 0);
    std::ofstream(t.work() + "/run.st") << c.st;

    daktest::Child holder;
    ASSERT_TRUE(holder.start({t.exe(), base, "-C", "truncate", "bi"},
                             t.env({{"DAKTESTHOLD", "1"}}), t.work()));
    ASSERT_TRUE(holder.waitForOutput("held", daktest::kHangMs));
    ASSERT_TRUE(fs::exists(base + ".lk"));
    fs::remove(base + ".db");  // lost; the holder keeps its descriptor
    const auto before = daktest::databaseFiles(base);

    const RunResult r = t.dbutil({"dakstrct", c.word, "sales", "run.st"});
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_TRUE(daktest::has(all(r), "(263)")) << all(r);
    EXPECT_FALSE(fs::exists(base + ".db")) << all(r);
    const auto after = daktest::databaseFiles(base);
    std::string changed;
    for (const auto& [name, bytes] : before)
      if (!after.count(name) || after.at(name) != bytes) changed += name + " ";
    for (const auto& [name, bytes] : after)
      if (!before.count(name)) changed += name + " (new) ";
    EXPECT_EQ(changed, "") << all(r);
    EXPECT_TRUE(fs::exists(base + ".lk")) << "the holder's lock stays";

    // The holder's structure file went while it ran: its close says so and
    // it does not end as if all it wrote were kept.
    holder.closeStdin();
    const RunResult held = holder.wait();
    EXPECT_EQ(held.status, 2) << all(held);
    EXPECT_TRUE(daktest::has(all(held), "(17880)")) << all(held);
    if (std::string(c.word) == "builddb") {
      const RunResult rebuilt = t.dbutil({"dakstrct", "builddb", "sales", "sales.st"});
      EXPECT_EQ(rebuilt.status, 0) << all(rebuilt);
      EXPECT_TRUE(fs::exists(base + ".db"));
    }
  }
}

}  // namespace create_test

namespace create_test {

// A create killed outright (no handler runs) at each of its first I/O
// slots, its files formatted and its schema rows not all written: every
// later open refuses what is left as an unfinished database (17586), the
// copy onto it with 12, describe with 2; none walks into the missing rows
// and ends as fatal with a core message and a trace file. Its files
// removed, the same create then makes the database.
TEST(Create, ACreateKilledAtAnyEarlyPointLeavesADatabaseEveryOpenRefuses) {
  InstallTree t;
  for (int slot = 1; slot <= 8; ++slot) {
    SCOPED_TRACE("killed at I/O slot " + std::to_string(slot));
    const std::string dir = t.work() + "/killed" + std::to_string(slot);
    fs::create_directories(dir);
    std::ofstream(dir + "/s.st") << "b .\nd \"Schema Area\" .\nd \"Data\":7,64;8 . f 1024\nd \"Data\":7,64;8 .\n";
    daktest::Child c;
    ASSERT_TRUE(c.start({t.exe(), "dakstrct", "create", "db", "s.st", "-blocksize", "4096"},
                        t.env({{"DAKTESTIOHOLD", std::to_string(slot)}}), dir));
    ASSERT_TRUE(c.waitForOutput("held io", daktest::kHangMs));
    c.kill(SIGKILL);
    const RunResult killed = c.wait();
    ASSERT_FALSE(killed.timedOut) << all(killed);
    ASSERT_TRUE(fs::exists(dir + "/db.d1"));
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"dakcopy", t.path("empty"), "db"}, {"db", "-C", "describe"},
          {"db", "-C", "truncate", "bi"}}) {
      SCOPED_TRACE(words[0] + " " + words[words.size() - 1]);
      std::vector<std::string> argv = {t.exe()};
      argv.insert(argv.end(), words.begin(), words.end());
      const RunResult r = daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
      EXPECT_EQ(r.status, words[0] == "dakcopy" ? 12 : 2) << all(r);
      EXPECT_FALSE(daktest::has(all(r), "(439)")) << all(r);
      for (const std::string& name : daktest::namesIn(dir)) EXPECT_NE(name.rfind("daktrace", 0), 0u) << name;
    }
    for (const std::string& name : daktest::namesIn(dir))
      if (name != "s.st") fs::remove(dir + "/" + name);
    const RunResult again = daktest::run({t.exe(), "dakstrct", "create", "db", "s.st", "-blocksize", "4096"},
                                         t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(again.status, 0) << all(again);
  }
}


// A create that fails once it has made the structure file (here: the
// flush of the structure file refused, EIO) takes the file away
// before it lets go of the lock it holds on it: let go first, a lock-file
// test in between found a half-made database that nobody held and said it
// was not in use. Held once the worker has returned: what is left there
// is either gone or still said to be in use; afterwards nothing of the run
// is left, and a create from a sound description then makes the database.
TEST(Create, AFailedCreateIsNeverANotInUseHalfMadeDatabase) {
  InstallTree t;
  const std::string dir = t.work() + "/failed";
  fs::create_directories(dir);
  std::ofstream(dir + "/db.st") << "b .\nd \"Schema Area\" .\n";
  const std::vector<std::string> before = daktest::namesIn(dir);
  daktest::Child c;
  ASSERT_TRUE(c.start({t.exe(), "dakstrct", "create", "db", "db.st", "-blocksize", "4096"},
                      t.env({{"DAKTESTCREATEENDHOLD", "1"},
                             {"LD_PRELOAD", DAK_REFUSEIO_LIB},
                             {"DAKTEST_REFUSE_CALL", "fdatasync"},
                             {"DAKTEST_REFUSE_ERRNO", "EIO"},
                             {"DAKTEST_REFUSE_PATH", "db.db"}}),
                      dir));
  ASSERT_TRUE(c.waitForOutput("held createend", daktest::kHangMs));
  const bool structureLeft = fs::exists(dir + "/db.db");
  const RunResult holder = t.dbutilIn(dir, {"db", "-C", "holder"});
  const RunResult busy = t.dbutilIn(dir, {"db", "-C", "busy"});
  c.closeStdin();
  const RunResult r = c.wait();
  EXPECT_NE(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("(6923)"), std::string::npos) << all(r);
  EXPECT_FALSE(structureLeft) << "the failed run's structure file was still there";
  if (structureLeft) {
    EXPECT_NE(holder.status, 0) << "a half-made database said not in use: " << all(holder);
    EXPECT_NE(busy.status, 0) << "a half-made database said not in use: " << all(busy);
  }
  EXPECT_EQ(daktest::namesIn(dir), before) << all(r);
  const RunResult again =
      daktest::run({t.exe(), "dakstrct", "create", "db", "db.st", "-blocksize", "4096"}, t.env(),
                   "", daktest::kHangMs, dir);
  EXPECT_EQ(again.status, 0) << all(again);
}

// A database deleted by hand after a session that did not close it (its
// extents removed, its double-write file not) leaves that file beside
// the structure file of a new database of the same name. The create takes
// it away before it writes anything, so that its images, of extents that no
// longer exist, are never written into the new ones and no open of the new
// database is refused for it. Killed outright before its close, the create
// left the file, and the next open refused the new database for a session
// it never had (17723) instead of saying it was never finished; run to its
// end, the create's own close removed it.
TEST(Create, ADoubleWriteFileADeletedDatabaseLeftIsDiscardedByTheCreate) {
  InstallTree t;
  const int kRunsToItsEnd = 0;
  for (const int killedAt : {1, 3, kRunsToItsEnd}) {
    SCOPED_TRACE(killedAt ? "killed at I/O slot " + std::to_string(killedAt) : std::string("run to its end"));
    const std::string dir = t.work() + "/strayddw" + std::to_string(killedAt);
    fs::create_directories(dir);
    std::ofstream(dir + "/db.st") << "b .\nd \"Schema Area\" .\n";
    auto run = [&](const std::vector<std::string>& words, const std::map<std::string, std::string>& env = {}) {
      std::vector<std::string> argv = {t.exe()};
      argv.insert(argv.end(), words.begin(), words.end());
      return daktest::run(argv, t.env(env), "", daktest::kHangMs, dir);
    };
    const std::vector<std::string> create = {"dakstrct", "create", "db", "db.st", "-blocksize", "4096"};
    // The old database, its last session killed with blocks in its file.
    ASSERT_EQ(run(create).status, 0);
    ASSERT_EQ(run({"dakcopy", t.path("empty"), "db"}).status, 0);
    {
      daktest::Child holder;
      ASSERT_TRUE(holder.start({t.exe(), "db", "-C", "truncate", "bi"}, t.env({{"DAKTESTHOLD", "1"}}), dir));
      ASSERT_TRUE(holder.waitForOutput("held", daktest::kHangMs));
      ASSERT_TRUE(holder.kill(SIGKILL));
      holder.wait();
    }
    const std::string dw = dir + "/db.dw";
    ASSERT_FALSE(daktest::fileBytes(dw).empty());
    for (const char* ext : {".db", ".d1", ".b1", ".lk"}) fs::remove(dir + "/db" + ext);

    if (killedAt != kRunsToItsEnd) {
      daktest::Child c;
      ASSERT_TRUE(c.start({t.exe(), "dakstrct", "create", "db", "db.st", "-blocksize", "4096"},
                          t.env({{"DAKTESTIOHOLD", std::to_string(killedAt)}}), dir));
      ASSERT_TRUE(c.waitForOutput("held io", daktest::kHangMs));
      c.kill(SIGKILL);
      ASSERT_FALSE(c.wait().timedOut);
      ASSERT_TRUE(fs::exists(dir + "/db.db"));
      EXPECT_FALSE(fs::exists(dw));
      // The new database's own state is what the open refuses: void, or
      // unfinished once the create had opened it.
      const RunResult opened = run({"db", "-C", "truncate", "bi"});
      EXPECT_EQ(opened.status, 2) << all(opened);
      EXPECT_TRUE(daktest::has(all(opened), "(613)") || daktest::has(all(opened), "(17586)")) << all(opened);
      EXPECT_FALSE(daktest::has(all(opened), "(17723)") || daktest::has(all(opened), "(17721)")) << all(opened);
      continue;
    }
    const RunResult made = run(create);
    EXPECT_EQ(made.status, 0) << all(made);
    EXPECT_FALSE(fs::exists(dw));
    // The void database: an open for change refuses it for what it is;
    // the copy fills it, and the copy then opens without a block written
    // back.
    const RunResult voidOpen = run({"db", "-C", "truncate", "bi"});
    EXPECT_EQ(voidOpen.status, 2) << all(voidOpen);
    EXPECT_TRUE(daktest::has(all(voidOpen), "(613)")) << all(voidOpen);
    const RunResult copied = run({"dakcopy", t.path("empty"), "db"});
    EXPECT_EQ(copied.status, 0) << all(copied);
    const RunResult opened = run({"db", "-C", "truncate", "bi"});
    EXPECT_EQ(opened.status, 0) << all(opened);
    EXPECT_FALSE(daktest::has(all(opened), "(17720)")) << all(opened);
    EXPECT_FALSE(fs::exists(dw));
  }
}

}  // namespace create_test
