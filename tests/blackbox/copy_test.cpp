// dakcopy through the installed executable: each seed copied into a new
// database of its block size (the blocks compared with Python's struct, the
// seed's files compared byte for byte before and after, the core tables
// read through their indexes in the copy), -exact, a source whose
// before-image log is live, a target made from its own structure
// description, every refusal leaving the target's files as they were, and
// an interrupted copy redone in overwrite mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/dsmcursor.h"
#include "engine/api/dsmrecord.h"
#include "engine/index/keyformat.h"
#include "schema/schdef.h"
#include "blackbox/crashsweep.h"
#include "blackbox/proberows.h"
#include "support/child.h"
#include "support/oracle.h"
#include "support/testdb.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace copy_test {

namespace {

struct Seed {
  const char* name;
  int blockSize;
};
const Seed kSeeds[] = {{"empty", 4096}, {"empty1024", 1024}, {"empty2048", 2048}, {"empty8192", 8192}};

using daktest::has;

const char* kPlainSt = "b .\nd \"Schema Area\" .\n";

// Creates database `name` in `dir` from `st` (written as NAME.st) with
// the block size given; the path without ".db".
std::string createDb(const InstallTree& t, const std::string& dir, const std::string& name,
                     const std::string& st, int blockSize) {
  fs::create_directories(dir);
  const std::string base = dir + "/" + name;
  {
    FILE* f = std::fopen((base + ".st").c_str(), "w");
    std::fputs(st.c_str(), f);
    std::fclose(f);
  }
  const RunResult r = daktest::run({t.exe(), "dakstrct", "create", name, name + ".st", "-blocksize",
                                    std::to_string(blockSize)},
                                   t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(r.status, 0) << all(r);
  return base;
}

RunResult copy(const InstallTree& t, const std::vector<std::string>& words, const std::string& cwd,
               const std::string& input = "", const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv = {t.exe(), "dakcopy"};
  argv.insert(argv.end(), words.begin(), words.end());
  return daktest::run(argv, t.env(env), input, daktest::kHangMs, cwd);
}

// Database `name` of `dir` made from `st` and filled from the empty seed by
// a copy; its base path.
std::string seededDb(const InstallTree& t, const std::string& dir, const std::string& name, const std::string& st) {
  const std::string base = createDb(t, dir, name, st, 4096);
  const RunResult r = copy(t, {t.path("empty"), name}, dir);
  EXPECT_EQ(r.status, 0) << all(r);
  return base;
}

// The blocks of the first schema extents that differ, block by block, from
// 1 to the source's high-water mark, with the offsets that differ; the
// object block's body starts after the 16-byte header of a Type I area.
std::string differences(const std::string& source, const std::string& target, int blockSize) {
  return daktest::python(
      "import struct, sys\n"
      "src, dst, bs = sys.stdin.read().split(); bs = int(bs)\n"
      "a = open(src, 'rb').read(); b = open(dst, 'rb').read()\n"
      "hw, = struct.unpack_from('<q', a, 2 * bs + 16 + 104)\n"
      "out = []\n"
      "for blk in range(1, hw + 1):\n"
      "    x = a[blk * bs:(blk + 1) * bs]; y = b[blk * bs:(blk + 1) * bs]\n"
      "    if len(y) != bs: out.append('%d:short' % blk); continue\n"
      "    d = [i for i in range(bs) if x[i] != y[i]]\n"
      "    if d: out.append('%d:%s' % (blk, ','.join(map(str, d))))\n"
      "print(hw > 3, ' '.join(out))\n",
      source + " " + target + " " + std::to_string(blockSize));
}

// The master block's state word and before-image state.
std::string masterState(const std::string& d1, int blockSize) {
  return daktest::python(
      "import struct, sys\n"
      "p, bs = sys.stdin.read().split()\n"
      "b = open(p, 'rb').read()[int(bs):int(bs) + 688]\n"
      "print(hex(struct.unpack_from('<H', b, 28)[0]), b[138])\n",
      d1 + " " + std::to_string(blockSize));
}

// Copies the empty seed into `folder` and leaves its log live, as a full
// open and close does.
void liveSource(const InstallTree& t, const std::string& folder) {
  fs::create_directories(folder);
  for (const char* ext : {".db", ".b1", ".d1"}) {
    fs::copy_file(t.path(std::string("empty") + ext), folder + "/empty" + ext);
    fs::permissions(folder + "/empty" + ext, fs::perms::owner_write, fs::perm_options::add);
  }
  const RunResult grown =
      daktest::run({t.exe(), "empty", "-C", "bigrow", "2"}, t.env(), "", daktest::kHangMs, folder);
  EXPECT_EQ(grown.status, 0) << all(grown);
}

// The before-image blocks a live log's ring uses in the file `b1`, as
// Python finds them: from block 0, whose header names the first cluster,
// to the end of the highest cluster the forward links reach (8 KB log
// blocks after the extent's header, 16 to a cluster, the link at byte 24).
long long ringBlocks(const std::string& b1) {
  return std::stoll(daktest::python(
      "import struct, sys\n"
      "b = open(sys.stdin.read(), 'rb').read()[8192:]\n"
      "nxt = lambda n: struct.unpack_from('<Q', b, n * 8192 + 24)[0]\n"
      "start = nxt(0); at = start; high = start\n"
      "while True:\n"
      "    at = nxt(at); high = max(high, at)\n"
      "    if at == start: break\n"
      "print(high + 16)\n",
      b1));
}

}  // namespace

TEST(Copy, EachSeedIntoANewDatabaseOfItsBlockSize) {
  InstallTree t;
  dak::schDefSet set;
  ASSERT_EQ(dak::schDefRead((std::string(DAK_TEST_SOURCE_DIR) + "/../tools/seed/core-metaschema.txt").c_str(),
                            dak::SCHDEF_CORE, &set),
            0);
  for (const Seed& s : kSeeds) {
    SCOPED_TRACE(s.name);
    const std::string dir = t.work() + "/" + s.name;
    const std::string base = createDb(t, dir, "mydb", kPlainSt, s.blockSize);
    const auto seedBefore = daktest::databaseFiles(t.path(s.name));
    ASSERT_EQ(seedBefore.size(), 3u);
    const RunResult r = copy(t, {t.path(s.name), "mydb"}, dir);
    ASSERT_EQ(r.status, 0) << all(r);
    for (const char* n : {"(6715)", "(6720)", "(6722)"}) EXPECT_TRUE(has(all(r), n)) << n << all(r);
    EXPECT_FALSE(has(all(r), "(6723)")) << "a truncated log has no blocks in use";
    // The seed never changes and gets no lock file.
    EXPECT_EQ(daktest::databaseFiles(t.path(s.name)), seedBefore);
    EXPECT_FALSE(fs::exists(t.path(std::string(s.name) + ".lk")));
    EXPECT_FALSE(fs::exists(base + ".lk"));
    // Blocks 1 to the high-water mark: the same bytes but the master
    // block's create and open dates (148-155) and the object block's two
    // totals (body offsets 0 and 96 after the 16-byte header).
    const std::string d = differences(t.path(std::string(s.name) + ".d1"), base + ".d1", s.blockSize);
    EXPECT_TRUE(d.rfind("True ", 0) == 0) << d;
    const std::string rest = d.substr(5);
    // The object block's total is the copy's own size: the extent's blocks
    // after its header.
    EXPECT_EQ(daktest::python("import struct, sys, os\n"
                              "p, bs = sys.stdin.read().split(); bs = int(bs)\n"
                              "b = open(p, 'rb').read()\n"
                              "old, = struct.unpack_from('<I', b, 2 * bs + 16)\n"
                              "new, = struct.unpack_from('<q', b, 2 * bs + 16 + 96)\n"
                              "n = os.path.getsize(p) // bs - 1\n"
                              "print(old == n, new == n)\n",
                              base + ".d1 " + std::to_string(s.blockSize)),
              "True True\n");
    // Every difference lies in those fields.
    const std::string fields = daktest::python(
        "import sys\n"
        "ok = set(range(148, 156))\n"
        "for item in sys.stdin.read().split():\n"
        "    blk, offs = item.split(':')\n"
        "    allowed = ok if blk == '1' else set(range(16, 20)) | set(range(112, 120)) if blk == '2' else set()\n"
        "    bad = [o for o in offs.split(',') if o == 'short' or int(o) not in allowed]\n"
        "    if bad: print(blk, bad)\n",
        rest);
    EXPECT_EQ(fields, "") << rest;
    EXPECT_EQ(masterState(base + ".d1", s.blockSize), "0x2 19\n");

    // The core tables through their indexes.
    {
      daktest::TestDbConnection c(base, 0x1 | 0x2);
      ASSERT_EQ(c.status(), 0) << ::testing::PrintToString(c.messages());
      const std::map<int32_t, size_t> rows = {{-1, set.files.size()},
                                              {-2, set.fields.size()},
                                              {-3, set.indexes.size()},
                                              {-4, set.components.size()}};
      for (const dak::schIndexDef& x : set.indexes) {
        const int32_t table = set.files[size_t(x.tableRow)].number;
        if (!rows.count(table)) continue;
        EXPECT_EQ(daktest::indexRows(c.ctx(), table, x.number).size(), rows.at(table)) << "index " << x.number;
      }
    }
    // The same through the probe, walking each of those indexes.
    {
      const std::map<int32_t, size_t> rows = {{-1, set.files.size()},
                                              {-2, set.fields.size()},
                                              {-3, set.indexes.size()},
                                              {-4, set.components.size()}};
      const std::string metaschema = std::string(DAK_TEST_SOURCE_DIR) + "/../tools/seed/core-metaschema.txt";
      std::string script = daktest::probeOpen(dir, "mydb", {{metaschema, "core"}});
      std::vector<std::pair<int, size_t>> expected;
      for (const dak::schIndexDef& x : set.indexes) {
        const int32_t table = set.files[size_t(x.tableRow)].number;
        if (!rows.count(table)) continue;
        script += "ixwalk c " + std::to_string(x.number) + "\n";
        expected.emplace_back(x.number, rows.at(table));
      }
      script += daktest::probeClose();
      std::string raw;
      const std::vector<daktest::ProbeCall> calls = daktest::runProbe(script, &raw);
      for (const auto& [index, count] : expected) {
        const std::string line = "ixwalk c " + std::to_string(index);
        size_t seen = 0, walked = 0;
        for (const daktest::ProbeCall& c : calls)
          if (c.text == line) {
            ++seen;
            walked = c.rows.size();
            EXPECT_EQ(c.result.rfind("0", 0), 0u) << line << ": " << c.result;
          }
        EXPECT_EQ(seen, 1u) << line << "\n" << raw;
        EXPECT_EQ(walked, count) << line;
      }
    }
    // Commands run on the copy as on a copy of the seed's files.
    const RunResult described = daktest::run({t.exe(), "mydb", "-C", "describe"}, t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(described.status, 0) << all(described);
    const std::string plain = t.work() + "/plain" + s.name;
    fs::create_directories(plain);
    for (const char* ext : {".db", ".b1", ".d1"})
      fs::copy_file(t.path(std::string(s.name) + ext), plain + "/" + s.name + ext);
    const RunResult onSeed = daktest::run({t.exe(), s.name, "-C", "truncate", "bi"}, t.env(), "", daktest::kHangMs, plain);
    const RunResult onCopy = daktest::run({t.exe(), "mydb", "-C", "truncate", "bi"}, t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(onCopy.status, onSeed.status) << all(onCopy) << "\n---\n" << all(onSeed);
    EXPECT_EQ(onCopy.status, 0) << all(onCopy);
    EXPECT_TRUE(has(all(onCopy), "(15321)")) << "the copy's log opens: " << all(onCopy);
    EXPECT_FALSE(has(all(onCopy), "recovery")) << all(onCopy);
  }
}

TEST(Copy, ExactKeepsTheMasterBlockByteForByte) {
  InstallTree t;
  const std::string dir = t.work() + "/exact";
  const std::string base = createDb(t, dir, "mydb", kPlainSt, 4096);
  const RunResult r = copy(t, {"-exact", t.path("empty"), "mydb"}, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  const std::string seed = daktest::fileBytes(t.path("empty.d1"));
  const std::string mine = daktest::fileBytes(base + ".d1");
  ASSERT_GE(mine.size(), 2u * 4096);
  EXPECT_TRUE(seed.compare(4096, 4096, mine, 4096, 4096) == 0) << "master blocks differ";
  EXPECT_EQ(differences(t.path("empty.d1"), base + ".d1", 4096), "True 2:16,112\n");
}

TEST(Copy, ALiveBeforeImageLogIsCopiedAndOpensWithoutRecovery) {
  InstallTree t;
  const std::string src = t.work() + "/src";
  liveSource(t, src);
  ASSERT_EQ(masterState(src + "/empty.d1", 4096), "0x2 20\n");
  const std::string dir = t.work() + "/live";
  const std::string base = createDb(t, dir, "mydb", kPlainSt, 4096);
  const RunResult r = copy(t, {src + "/empty", "mydb"}, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(has(all(r), "(6723)")) << all(r);
  EXPECT_EQ(masterState(base + ".d1", 4096), "0x2 20\n");
  // Every before-image block after the extent header as the source's.
  const std::string a = daktest::fileBytes(src + "/empty.b1");
  const std::string b = daktest::fileBytes(base + ".b1");
  ASSERT_EQ(a.size(), b.size());
  EXPECT_TRUE(a.compare(8192, std::string::npos, b, 8192, std::string::npos) == 0);
  // The copy's log opens where it ended, without recovery, as the
  // source's does.
  const RunResult opened = daktest::run({t.exe(), "mydb", "-C", "bigrow", "1"}, t.env(), "", daktest::kHangMs, dir);
  const RunResult onSource = daktest::run({t.exe(), "empty", "-C", "bigrow", "1"}, t.env(), "", daktest::kHangMs, src);
  EXPECT_EQ(opened.status, onSource.status) << all(opened) << "\n---\n" << all(onSource);
  EXPECT_EQ(opened.status, 0) << all(opened);
  EXPECT_TRUE(has(all(opened), "(15321)")) << all(opened);
  EXPECT_TRUE(has(all(opened), "(15109)")) << all(opened);
  EXPECT_FALSE(has(all(opened), "recovery")) << all(opened);
}

// The master block's flags that describe a session rather than the
// database (an online after-image enable left unfinished, an add of
// extents under way, a partial roll forward, crash protection off) do not
// go over to the copy, whose after-imaging is off and which no session has
// opened; those of the database itself (64-bit sequences, the virtual
// tables updated, the kept log's position, a roll forward without
// integrity) do, in the normal and in the exact copy. A copy that carried
// the unfinished enable could not be opened (the after-image switch-off
// it would need).
TEST(Copy, TheCopyKeepsOnlyTheMasterBlockFlagsOfTheDatabase) {
  InstallTree t;
  const std::string src = t.work() + "/flagged";
  fs::create_directories(src);
  for (const char* ext : {".db", ".b1", ".d1"}) {
    fs::copy_file(t.path(std::string("empty") + ext), src + "/empty" + ext);
    fs::permissions(src + "/empty" + ext, fs::perms::owner_write, fs::perm_options::add);
  }
  auto flags = [](const std::string& d1) {
    return daktest::python("import struct, sys\n"
                           "b = open(sys.stdin.read(), 'rb').read()\n"
                           "print(hex(struct.unpack_from('<H', b, 4096 + 34)[0]))\n",
                           d1);
  };
  // Set by Python's struct, as a session would have left them.
  daktest::python("import struct, sys\n"
                  "p = sys.stdin.read(); b = bytearray(open(p, 'rb').read())\n"
                  "v, = struct.unpack_from('<H', b, 4096 + 34)\n"
                  "struct.pack_into('<H', b, 4096 + 34, v | 0x800 | 0x100 | 0x80 | 0x8 | 0x4 | 0x200 | 0x40)\n"
                  "open(p, 'wb').write(b)\n",
                  src + "/empty.d1");
  ASSERT_EQ(flags(src + "/empty.d1"), "0x6bcc\n");
  for (const bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "-exact" : "plain");
    const std::string dir = t.work() + (exact ? "/exactflags" : "/plainflags");
    const std::string base = createDb(t, dir, "mydb", kPlainSt, 4096);
    std::vector<std::string> words = {src + "/empty", "mydb"};
    if (exact) words.insert(words.begin(), "-exact");
    const RunResult r = copy(t, words, dir);
    ASSERT_EQ(r.status, 0) << all(r);
    EXPECT_EQ(flags(base + ".d1"), "0x6240\n");
    const RunResult opened =
        daktest::run({t.exe(), "mydb", "-C", "bigrow", "1"}, t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(opened.status, 0) << all(opened);
    EXPECT_FALSE(has(all(opened), "(17260)")) << all(opened);
  }
}

// A source whose before-image log lies in a fixed extent far larger than
// its ring (a short live log in a 4 MB extent) hands over the blocks its
// ring uses, not the whole file: a target whose variable extent may grow
// to 1 MB takes the copy (the whole file was refused, 17672), its log
// starts with the source's blocks byte for byte, its ring, as biscan walks
// it, is the source's, and it opens where the source's log ended, without
// recovery.
TEST(Copy, ALiveLogGoesOverAsFarAsItsRingReaches) {
  InstallTree t;
  const std::string src = t.work() + "/fixedlog";
  createDb(t, src, "db", "b . f 4096\nb .\nd \"Schema Area\" .\n", 4096);
  ASSERT_EQ(copy(t, {t.path("empty"), "db"}, src).status, 0);
  const RunResult grown = daktest::run({t.exe(), "db", "-C", "bigrow", "1"}, t.env(), "", daktest::kHangMs, src);
  ASSERT_EQ(grown.status, 0) << all(grown);
  ASSERT_EQ(masterState(src + "/db.d1", 4096), "0x2 20\n");
  auto ring = [&](const std::string& dir, const std::string& name) {
    const RunResult scan = daktest::run({t.exe(), name, "-C", "biscan"}, t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(scan.status, 0) << all(scan);
    static const std::regex line(R"(Cluster: \d+ Blk:.*)");
    std::string lines;
    const std::string text = all(scan);
    for (auto i = std::sregex_iterator(text.begin(), text.end(), line); i != std::sregex_iterator(); ++i)
      lines += i->str() + "\n";
    return lines;
  };
  const std::string sourceRing = ring(src, "db");
  const int64_t blocks = ringBlocks(src + "/db.b1");
  ASSERT_LT((blocks + 1) * 8192, static_cast<int64_t>(fs::file_size(src + "/db.b1")) / 4)
      << "the fixed extent must be far larger than the ring";

  const std::string dir = t.work() + "/small";
  const std::string base = createDb(t, dir, "mydb", "b . v 1024\nd \"Schema Area\" .\n", 4096);
  const RunResult r = copy(t, {"-R", src + "/db", "mydb"}, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_FALSE(has(all(r), "(17672)")) << all(r);
  EXPECT_TRUE(has(all(r), "(6723)")) << all(r);
  const std::string a = daktest::fileBytes(src + "/db.b1");
  const std::string b = daktest::fileBytes(base + ".b1");
  ASSERT_GE(b.size(), static_cast<size_t>((blocks + 1) * 8192));
  EXPECT_LE(b.size(), static_cast<size_t>((blocks + 1 + 16) * 8192)) << "no more than the ring, padded";
  EXPECT_TRUE(a.compare(8192, blocks * 8192, b, 8192, blocks * 8192) == 0);
  EXPECT_EQ(ring(dir, "mydb"), sourceRing);
  const RunResult opened = daktest::run({t.exe(), "mydb", "-C", "bigrow", "1"}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(opened.status, 0) << all(opened);
  EXPECT_TRUE(has(all(opened), "(15321)")) << all(opened);
  EXPECT_FALSE(has(all(opened), "recovery")) << all(opened);
}

// A target whose log was long (worked on in small clusters, so that its
// ring grew far) takes a source's short live log: the copy writes the
// source's blocks over the first of its own, and the blocks past them keep
// the target's old clusters, notes and counters, higher than the copied
// ones. No reader may take them for log: the target's next sessions grow
// their ring over them (a transaction load larger than the copied ring),
// die at counted write tries and at transaction ends with their unflushed
// writes lost, and every recovery gives the rows of the copy and of the
// commits that returned, nothing of the old log redone or backed out (its
// rows have ids from 1000, the new ones from 5000).
TEST(Copy, ATargetsOldLogPastTheCopiedOneIsNeverRecovered) {
  using namespace crashsweep;
  InstallTree t;
  auto smallClusters = [&](const std::string& dir) {
    const RunResult r = daktest::run({t.exe(), "db", "-C", "truncate", "bi", "-bi", "16", "-biblocksize", "4"},
                                     t.env(), "", daktest::kHangMs, dir);
    ASSERT_EQ(r.status, 0) << all(r);
  };
  const Base s = makeBase(t, "b .", "d \"Data\":7 .", t.work() + "/src");
  ASSERT_FALSE(::testing::Test::HasFailure());
  smallClusters(s.dir);
  const std::vector<Txn> few = workload(3, 5, s.rows, 100);
  ASSERT_EQ(runWorkload(s.dir, few, "", "").committed, 5);
  Base b = makeBase(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  smallClusters(b.dir);
  const std::vector<Txn> old = workload(7, 800, b.rows, 1000);
  ASSERT_EQ(runWorkload(b.dir, old, "", "").committed, 800);
  const auto sourceLog = fs::file_size(s.dir + "/db.b1");
  const auto oldLog = fs::file_size(b.dir + "/db.b1");
  ASSERT_GT(oldLog, 4 * sourceLog) << "the target's log must reach far past the source's";
  // The clusters of a ring as biscan lists them.
  auto clusters = [&](const std::string& dir) {
    const RunResult scan = daktest::run({t.exe(), "db", "-C", "biscan"}, t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(scan.status, 0) << all(scan);
    static const std::regex line(R"(Cluster: \d+ Blk:)");
    const std::string text = all(scan);
    return std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator());
  };

  const RunResult r = copy(t, {"-R", s.dir + "/db", "db"}, b.dir);
  ASSERT_EQ(r.status, 0) << all(r);
  ASSERT_TRUE(has(all(r), "(6723)")) << "the source's log is live: " << all(r);
  b.rows = few.back().after;
  {
    const Walk w = walkIndexes(b.dir, b.desc);
    ASSERT_EQ(w.fault, "");
    ASSERT_EQ(w.rows, b.rows) << dump(w.rows);
  }
  // The copy's blocks at the log's start, the old ones past them.
  ASSERT_EQ(fs::file_size(b.dir + "/db.b1"), oldLog);
  const auto copied = clusters(b.dir);

  constexpr int kTxns = 500;
  const std::vector<Txn> txns = workload(11, kTxns, b.rows, 5000);
  {
    const std::string dir = copyOf(t, b, "plain");
    const Outcome o = runWorkload(dir, txns, "drop", "");
    ASSERT_EQ(o.committed, kTxns) << o.run.out;
    const Walk w = walkIndexes(dir, b.desc);
    EXPECT_EQ(w.fault, "");
    EXPECT_EQ(w.rows, txns.back().after) << dump(w.rows);
    // The load grew the ring over the old blocks.
    ASSERT_GT(clusters(dir), copied + 2) << "old log " << oldLog << " bytes, copied " << sourceLog;
  }
  // Counted tries over the whole load, and transaction ends on either side
  // of the ring's growth past the copied clusters.
  std::vector<int> modes = {2, 300, 700, 1100, 1500, 2000, 2600, 3200, 4000};
  for (int m : {-150, -300, -450, -kTxns + 1}) modes.push_back(m);
  int crashed = 0;
  for (const int mode : modes) {
    SCOPED_TRACE("crash mode " + std::to_string(mode));
    const std::string dir = copyOf(t, b, "run");
    const Outcome o = runWorkload(dir, txns, mode % 2 ? "torn" : "drop", std::to_string(mode));
    ASSERT_EQ(o.run.status, 0) << all(o.run);
    EXPECT_EQ(o.failedCall, "") << o.run.out;
    if (!o.crashed) continue;  // past the load's last try
    ++crashed;
    recoverAndCheck(t, dir, b, txns, o, "truncate bi");
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(crashed, 6);
}

TEST(Copy, AnAbsentTargetIsMadeFromItsOwnStructureDescription) {
  InstallTree t;
  const std::string dir = t.work() + "/absent";
  fs::create_directories(dir);
  {
    FILE* f = std::fopen((dir + "/mine.st").c_str(), "w");
    std::fputs(kPlainSt, f);
    std::fclose(f);
  }
  const RunResult r = copy(t, {t.path("empty"), "mine"}, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(masterState(dir + "/mine.d1", 4096), "0x2 19\n");
  EXPECT_EQ(daktest::run({t.exe(), "mine", "-C", "describe"}, t.env(), "", daktest::kHangMs, dir).status, 0);
  // Without one it is refused and nothing is made: the description would
  // be written from the source's structure, which structure list is to
  // give.
  const RunResult none = copy(t, {t.path("empty"), "other"}, dir);
  EXPECT_EQ(none.status, 12) << all(none);
  EXPECT_TRUE(has(all(none), "(17001)")) << all(none);
  EXPECT_TRUE(has(all(none), "(17490)")) << all(none);
  EXPECT_FALSE(fs::exists(dir + "/other.st"));
  EXPECT_FALSE(fs::exists(dir + "/other.db"));
}

// The schema area always takes the records per block of its block size's
// default, as the seed it is copied from has them; a structure line that
// names another value is told that its value is not used, and the copy
// goes on. A line that names the default, or none, says nothing.
TEST(Copy, ATargetsSchemaLineNamingOtherRecordsPerBlockIsWarnedAndKeepsTheDefault) {
  InstallTree t;
  struct Case {
    const char* seed;
    const char* numbering;
    const char* warning;  // "" for none
  } cases[] = {
      {"empty", ":6,64", "The Schema Area keeps 32 records per block, the default for the block "
                         "size; the 64 on line 2 of the structure description are not used (17667)."},
      {"empty8192", ":6,32;1", "The Schema Area keeps 64 records per block, the default for the "
                               "block size; the 32 on line 2 of the structure description are not "
                               "used (17667)."},
      // 100 is rounded up first; the rounding itself is not reported for
      // this area.
      {"empty1024", ",100", "The Schema Area keeps 32 records per block, the default for the block "
                            "size; the 128 on line 2 of the structure description are not used (17667)."},
      {"empty2048", ":6,32", ""},
      {"empty8192", ":6,64", ""},
      {"empty", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.seed) + " " + c.numbering);
    const std::string dir = t.work() + "/rpb" + std::to_string(n++);
    fs::create_directories(dir);
    std::ofstream(dir + "/mine.st") << "b .\nd \"Schema Area\"" << c.numbering << " .\n";
    const RunResult r = copy(t, {t.path(c.seed), "mine"}, dir);
    ASSERT_EQ(r.status, 0) << all(r);
    if (*c.warning) {
      EXPECT_TRUE(has(all(r), c.warning)) << all(r);
    } else {
      EXPECT_FALSE(has(all(r), "(17667)")) << all(r);
    }
    EXPECT_FALSE(has(all(r), "(7097)")) << all(r);
    EXPECT_EQ(daktest::run({t.exe(), "mine", "-C", "describe"}, t.env(), "", daktest::kHangMs, dir).status,
              0);
  }
}

// The copy's own session opens the source and is logged there; the two
// connections it makes to the target are the target's sessions and are
// logged in the target's log, not in the source's.
TEST(Copy, EachDatabaseLogsItsOwnSessions) {
  InstallTree t;
  const std::string dir = t.work() + "/logs";
  seededDb(t, dir, "src", kPlainSt);
  createDb(t, dir, "dst", kPlainSt, 4096);
  // Only what this copy logs.
  for (const char* lg : {"/src.lg", "/dst.lg"}) std::ofstream(dir + lg, std::ios::trunc);
  const RunResult r = copy(t, {"src", "dst"}, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  // The session lines, each without its time and process fields and
  // without the user and terminal.
  auto sessions = [&](const std::string& lg) {
    std::istringstream in(daktest::fileBytes(dir + lg));
    std::string got;
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(": (");
      if (at == std::string::npos || !(has(line, "(451)") || has(line, "(334)"))) continue;
      const std::string text = line.substr(at + 2);
      got += text.substr(0, text.find(" for ")) + "\n";
    }
    return got;
  };
  EXPECT_EQ(sessions("/src.lg"),
            "(451)   Dakcopy session begin\n"
            "(334)   Dakcopy session end.\n");
  EXPECT_EQ(sessions("/dst.lg"),
            "(451)   dakcopy target session begin\n"
            "(334)   dakcopy target session end.\n"
            "(451)   dakcopy session begin\n"
            "(334)   dakcopy session end.\n");
}

// An absent target whose making fails part way (a write past the file-size
// limit in its fixed schema extent, named) is not left half made: only its
// description remains, and the same copy run again makes it whole.
TEST(Copy, AnAbsentTargetCutShortWhileMadeLeavesNoFileAndARerunMakesIt) {
  InstallTree t;
  const std::string dir = t.work() + "/cut";
  fs::create_directories(dir);
  std::ofstream(dir + "/mine.st") << "b .\nd \"Schema Area\" . f 1024\n";
  // 1172 units of 512 bytes: past the 64 KB files, inside the 1 MB extent.
  const RunResult cut = daktest::run({"/bin/sh", "-c", "ulimit -f 1172 && exec \"$0\" \"$@\"",
                                      t.exe(), "dakcopy", t.path("empty"), "mine"},
                                     t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(cut.status, 12) << all(cut);
  EXPECT_EQ(cut.signal, 0) << all(cut);
  EXPECT_TRUE(has(all(cut), "A write to " + dir + "/mine.d1 failed")) << all(cut);
  EXPECT_TRUE(has(all(cut), "(8374)")) << all(cut);
  EXPECT_EQ(daktest::namesIn(dir), (std::vector<std::string>{"mine.st"}));
  const RunResult again = copy(t, {t.path("empty"), "mine"}, dir);
  ASSERT_EQ(again.status, 0) << all(again);
  EXPECT_EQ(masterState(dir + "/mine.d1", 4096), "0x2 19\n");
  EXPECT_EQ(daktest::run({t.exe(), "mine", "-C", "describe"}, t.env(), "", daktest::kHangMs, dir).status, 0);
}

// Each refusal leaves the target's structure file and extents as they were.
TEST(Copy, RefusalsLeaveTheTargetAsItWas) {
  InstallTree t;
  const std::string dir = t.work() + "/refused";
  // A source with a Type II data area (area 7, 64 records a block, 8-block
  // clusters), filled from the seed.
  seededDb(t, dir, "src7", "b .\nd \"Schema Area\" .\nd \"Data\":7,64;8 .\n");
  const std::string voidDb = createDb(t, dir, "void", kPlainSt, 4096);
  (void)voidDb;
  // A target that is not void.
  seededDb(t, dir, "full", kPlainSt);
  // A source whose master block says it is open, not closed.
  seededDb(t, dir, "open", kPlainSt);
  daktest::python(
      "import struct, sys\n"
      "p = sys.stdin.read()\n"
      "b = bytearray(open(p, 'rb').read())\n"
      "struct.pack_into('=H', b, 4096 + 28, 1)\n"
      "open(p, 'wb').write(b)\n",
      dir + "/open.d1");
  // Sources whose master block names a before-image block size that no log
  // can have (the target's log would be emptied to it): one that is not a
  // power of two, one below the smallest.
  for (const auto& [name, size] : {std::pair<std::string, int>{"bi3", 3}, {"bi256", 256}}) {
    seededDb(t, dir, name, kPlainSt);
    daktest::python(
        "import struct, sys\n"
        "p, v = sys.stdin.read().split()\n"
        "b = bytearray(open(p, 'rb').read())\n"
        "struct.pack_into('<H', b, 4096 + 228, int(v))\n"
        "open(p, 'wb').write(b)\n",
        dir + "/" + name + ".d1 " + std::to_string(size));
  }

  struct Case {
    const char* what;
    std::string target;  // database name in dir
    std::string st;      // its structure ("" when made above)
    int blockSize;
    std::vector<std::string> words;  // before the two names
    std::string source;
    std::string input;
    std::string message;
    int status;
  };
  const std::vector<Case> cases = {
      {"another block size", "b1k", kPlainSt, 1024, {}, t.path("empty"), "", "(6737)", 255},
      {"other records per block", "rpb", "b .\nd \"Schema Area\" .\nd \"Data\":7,32;8 .\n", 4096, {},
       dir + "/src7", "", "(8017)", 255},
      {"other cluster size", "cls", "b .\nd \"Schema Area\" .\nd \"Data\":7,64;64 .\n", 4096, {},
       dir + "/src7", "", "(11056)", 255},
      {"no area 7", "noarea", kPlainSt, 4096, {}, dir + "/src7", "", "(6731)", 255},
      {"not void, answered n", "full", "", 4096, {}, t.path("empty"), "n\n", "Overwrite it (y/n)?", 255},
      // Only y or Y overwrites.
      {"not void, answered N", "full", "", 4096, {}, t.path("empty"), "N\n", "Overwrite it (y/n)?", 255},
      {"not void, answered otherwise", "full", "", 4096, {}, t.path("empty"), "x\n", "Overwrite it (y/n)?", 255},
      {"not void, an empty answer", "full", "", 4096, {}, t.path("empty"), "\n", "Overwrite it (y/n)?", 255},
      {"not void, never overwrite", "full", "", 4096, {"-N"}, t.path("empty"), "", "(17138)", 255},
      // -R overwrites without asking: only the word itself says so. A word
      // that only begins with it (a capitalised -relative) overwrote the
      // target unasked; other words after -r and -s were dropped.
      {"a word that only begins with -R", "full", "", 4096, {"-Relative"}, t.path("empty"), "",
       "-Relative is not a valid option here (6707).", 2},
      {"the start-up option -RO before the names", "full", "", 4096, {"-RO"}, t.path("empty"), "",
       "-RO is not a valid option here (6707).", 2},
      {"a word that only begins with -r", "full", "", 4096, {"-relativ"}, t.path("empty"), "",
       "-relativ is not a valid option here (6707).", 2},
      {"a word that only begins with -s", "full", "", 4096, {"-silnt"}, t.path("empty"), "",
       "-silnt is not a valid option here (6707).", 2},
      {"a void source", "full", "", 4096, {}, dir + "/void", "", "(6740)", 255},
      {"a source not closed", "full", "", 4096, {}, dir + "/open", "", "(6741)", 255},
      {"a source's log block size not a power of two", "full", "", 4096, {"-R"}, dir + "/bi3", "",
       "(17870)", 255},
      {"a source's log block size below the smallest", "full", "", 4096, {"-R"}, dir + "/bi256", "",
       "(17870)", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.st.empty()) createDb(t, dir, c.target, c.st, c.blockSize);
    const auto before = daktest::databaseFiles(dir + "/" + c.target);
    ASSERT_GE(before.size(), 3u);
    std::vector<std::string> words = c.words;
    words.push_back(c.source);
    words.push_back(c.target);
    const RunResult r = copy(t, words, dir, c.input);
    EXPECT_EQ(r.status, c.status) << all(r);
    EXPECT_TRUE(has(all(r), c.message)) << all(r);
    EXPECT_FALSE(has(all(r), "(6722)")) << all(r);
    EXPECT_EQ(daktest::databaseFiles(dir + "/" + c.target), before);
    EXPECT_FALSE(fs::exists(dir + "/" + c.target + ".lk"));
  }

  // A target inside the installation directory: refused before anything
  // is made there.
  {
    FILE* f = std::fopen(t.path("inside.st").c_str(), "w");
    std::fputs(kPlainSt, f);
    std::fclose(f);
    const RunResult r = copy(t, {t.path("empty"), t.path("inside")}, dir);
    EXPECT_EQ(r.status, 255) << all(r);
    EXPECT_TRUE(has(all(r), "(1379)")) << all(r);
    EXPECT_FALSE(fs::exists(t.path("inside.db")));
    EXPECT_FALSE(fs::exists(t.path("inside.d1")));
  }
}

// The count of blocks copied is every block written from the source's
// areas: blocks 1 to each area's high-water mark, the master block among
// them. Python adds up the marks from the source's object blocks (after
// the 16-byte header in the Type I schema area, after the header length
// the block names in a Type II area).
TEST(Copy, TheBlocksCopiedAreEveryBlockUpToEachAreasHighWaterMark) {
  InstallTree t;
  const std::string dir = t.work() + "/count";
  const std::string twoAreas = "b .\nd \"Schema Area\" .\nd \"Data\":7,64;8 .\n";
  seededDb(t, dir, "src7", twoAreas);
  struct Case {
    const char* what;
    std::string target;
    std::string source;
    std::string st;
    std::string areas;  // first extent of each area and its header kind
  };
  const std::vector<Case> cases = {
      {"the schema area alone", "one", t.path("empty"), kPlainSt, t.path("empty.d1") + ":1"},
      {"a Type II area beside it", "two", dir + "/src7", twoAreas,
       dir + "/src7.d1:1 " + dir + "/src7_7.d1:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    createDb(t, dir, c.target, c.st, 4096);
    const std::string marks = daktest::python(
        "import struct, sys\n"
        "bs = 4096\n"
        "total = 0\n"
        "for item in sys.stdin.read().split():\n"
        "    path, kind = item.rsplit(':', 1)\n"
        "    blk = open(path, 'rb').read()[2 * bs:3 * bs]\n"
        "    body = 16 if kind == '1' else struct.unpack_from('<H', blk, 18)[0]\n"
        "    total += struct.unpack_from('<q', blk, body + 104)[0]\n"
        "print(total)\n",
        c.areas);
    const long long want = std::stoll(marks);
    ASSERT_GT(want, 3);
    const RunResult r = copy(t, {c.source, c.target}, dir);
    ASSERT_EQ(r.status, 0) << all(r);
    // The whole number, at the start of its line.
    EXPECT_TRUE(has(all(r), "\n" + std::to_string(want) + " blocks copied (6720).")) << all(r);
  }
}

// A source any process holds is refused (255) before the target is looked at.
// The refusals no other case takes: each names its cause, ends with status
// 255, leaves no lock file and leaves the target's files as they were.
TEST(Copy, TheRemainingRefusalsNameTheirCause) {
  InstallTree t;
  const std::string dir = t.work() + "/remaining";
  seededDb(t, dir, "src7", "b .\nd \"Schema Area\" .\nd \"Data\":7,64;8 .\n");
  const auto source = daktest::databaseFiles(dir + "/src7");
  fs::create_directories(dir + "/folder.db");

  struct Case {
    const char* what;
    std::string target;
    std::string st;  // "" when the target is not made
    std::vector<std::string> after;  // words after the two names
    std::string source;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a new identity", "newid", kPlainSt, {"-newinstance"}, t.path("empty"), "(17492)"},
      {"no area 7 below area 8", "gap", "b .\nd \"Schema Area\" .\nd \"Other\":8,64;8 .\n", {},
       dir + "/src7", "The target has no area 7 (6732)"},
      {"a folder named as the control area", "folder", "", {}, t.path("empty"),
       "folder.db is a directory, not a database (9128)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> before;
    if (!c.st.empty()) {
      createDb(t, dir, c.target, c.st, 4096);
      before = daktest::databaseFiles(dir + "/" + c.target);
      ASSERT_GE(before.size(), 3u);
    }
    std::vector<std::string> words = {c.source, c.target};
    words.insert(words.end(), c.after.begin(), c.after.end());
    const RunResult r = copy(t, words, dir);
    EXPECT_EQ(r.status, 255) << all(r);
    EXPECT_TRUE(has(all(r), c.message)) << all(r);
    EXPECT_FALSE(has(all(r), "(6722)")) << all(r);
    EXPECT_FALSE(fs::exists(dir + "/" + c.target + ".lk"));
    EXPECT_FALSE(fs::exists(dir + "/src7.lk"));
    EXPECT_EQ(daktest::databaseFiles(dir + "/src7"), source);
    if (c.st.empty()) {
      // Nothing made beside the folder, and the folder left empty.
      EXPECT_TRUE(fs::is_empty(dir + "/folder.db"));
      EXPECT_FALSE(fs::exists(dir + "/folder.d1"));
      EXPECT_FALSE(fs::exists(dir + "/folder.b1"));
    } else {
      EXPECT_EQ(daktest::databaseFiles(dir + "/" + c.target), before);
    }
  }
}

// The installation directory reached through a symbolic link is still the
// installation directory: a target named through a linked folder, or by
// its real path while DUZ names a link, is
// refused (1379, status 255) with the seed's files as they were, and so is
// an open for change under the same names (truncate bi, status 2). The
// check compared the spelling only, and the copy wrote the seed over.
TEST(Copy, ATargetInTheInstallationReachedThroughALinkIsRefused) {
  InstallTree t;
  const std::string dir = t.work() + "/links";
  fs::create_directories(dir);
  const std::string src = seededDb(t, dir, "src", kPlainSt);
  fs::create_directory_symlink(t.duz(), dir + "/duz");
  struct Case {
    const char* what;
    std::string target;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"a linked folder", "duz/empty", {}},
      {"a linked folder, its full path", dir + "/duz/empty", {}},
      {"DUZ naming a link", t.path("empty"), {{"DUZ", dir + "/duz"}}},
  };
  const auto seed = daktest::databaseFiles(t.path("empty"));
  ASSERT_GE(seed.size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = copy(t, {"-R", src, c.target}, dir, "", c.env);
    EXPECT_EQ(r.status, 255) << all(r);
    EXPECT_TRUE(has(all(r), "(1379)")) << all(r);
    EXPECT_FALSE(has(all(r), "(6722)")) << all(r);
    EXPECT_TRUE(daktest::databaseFiles(t.path("empty")) == seed) << "the seed changed";
    const RunResult bi =
        daktest::run({t.exe(), c.target, "-C", "truncate", "bi"}, t.env(c.env), "", daktest::kHangMs, dir);
    EXPECT_EQ(bi.status, 2) << all(bi);
    EXPECT_TRUE(has(all(bi), "(1379)")) << all(bi);
    EXPECT_TRUE(daktest::databaseFiles(t.path("empty")) == seed) << "the seed changed";
    EXPECT_FALSE(fs::exists(t.path("empty.lk")));
  }
  // A folder of the user's is no installation, DUZ naming a link or not.
  createDb(t, dir, "tgt", kPlainSt, 4096);
  const RunResult r = copy(t, {src, "tgt"}, dir, "", {{"DUZ", dir + "/duz"}});
  EXPECT_EQ(r.status, 0) << all(r);
}

// A source whose last session ended without closing it (its flushes
// refused part way through a load of rows, so that the process ended in
// the middle of a transaction) can keep a master block that says closed,
// but its before-image log is live without the mark of a clean close: its
// next open recovers. Such a source is refused (6741, status 255) with the
// target's files as they were; the copy had taken it for sound, and the
// target's recovery then met a log naming blocks past what the copy had
// copied (14684, a core). Once the source's own open has recovered it, it
// is copied, and the copy opens for change. Python reads the master block
// (state, flags, before-image state) of every run that the refusal ends.
TEST(Copy, ASourceWhoseLastSessionNeedsRecoveryIsRefused) {
  InstallTree t;
  const std::string dir = t.work() + "/crashed";
  const std::string st = "b .\nd \"Schema Area\" .\nd \"Rows\":7,64;8 .\n";
  const std::string src = seededDb(t, dir, "src", st);
  const std::string fixture = std::string(DAK_TEST_BINARY_DIR) + "/dbfixture";
  const auto load = [&](const std::string& table, int number, int index, int first,
                        const std::map<std::string, std::string>& env) {
    std::ofstream(dir + "/" + table + ".desc")
        << "table " << table << " " << number << " 7 S\nfield 2 id integer mandatory\nfield 3 name character\n"
        << "index " << index << " by" << table << " unique primary area=7\ncomponent id\n";
    std::string rows;
    for (int id = first; id < first + 300; ++id)
      rows += table + " " + std::to_string(id) + " \"name " + std::string(size_t(id % 90), 'y') + "\"\n";
    std::ofstream(dir + "/" + table + ".rows") << rows;
    return daktest::run({fixture, src, dir + "/" + table + ".desc", dir + "/" + table + ".rows"}, env, "",
                        daktest::kHangMs, dir);
  };
  ASSERT_EQ(load("acct", 3, 10, 1, t.env()).status, 0);
  const auto loaded = daktest::databaseFiles(src);
  // The master block's state word, whether its flags hold the mark, and the
  // before-image state.
  const auto master = [&] {
    return daktest::python(
        "import struct, sys\n"
        "b = open(sys.stdin.read(), 'rb').read()[4096:8192]\n"
        "mark = struct.unpack_from('<H', b, 34)[0] & 0x4000\n"
        "print(hex(struct.unpack_from('<H', b, 28)[0]), 'mark' if mark else 'no mark', b[138])\n",
        src + ".d1");
  };
  // The first refused flush from which the load ends with the master block
  // closed and the log live without the mark of a clean close (0x4000).
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  bool found = false;
  for (int from = 1; from <= 60 && !found; ++from) {
    for (const auto& [name, bytes] : loaded) {
      std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
    }
    for (const char* left : {"/src.lk", "/src.dw"}) fs::remove(dir + left);
    const RunResult r = load("more", 4, 11, 1000,
                             t.env({{"LD_PRELOAD", DAK_REFUSEIO_LIB},
                                    {"ASAN_OPTIONS", asan},
                                    {"DAKTEST_REFUSE_CALL", "fdatasync"},
                                    {"DAKTEST_REFUSE_ERRNO", "EIO"},
                                    {"DAKTEST_REFUSE_PATH", dir + "/src"},
                                    {"DAKTEST_REFUSE_FROM", std::to_string(from)}}));
    found = r.status != 0 && master() == "0x2 no mark 20\n";
  }
  ASSERT_TRUE(found) << "no refused flush left a closed master block over a live log";
  fs::remove(src + ".lk");  // the ended load's, naming a process that is gone
  const std::string target = createDb(t, dir, "tgt", st, 4096);
  const auto before = daktest::databaseFiles(target);
  RunResult r = copy(t, {src, "tgt"}, dir);
  EXPECT_EQ(r.status, 255) << all(r);
  EXPECT_TRUE(has(all(r), "(6741)")) << all(r);
  EXPECT_FALSE(has(all(r), "(6715)")) << all(r);
  EXPECT_TRUE(daktest::databaseFiles(target) == before) << "the target changed";
  EXPECT_FALSE(fs::exists(target + ".lk"));
  EXPECT_FALSE(fs::exists(src + ".lk"));
  // The source's own open recovers it; then it is copied, and the copy opens.
  r = daktest::run({t.exe(), src, "-C", "truncate", "bi"}, t.env(), "", daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(has(all(r), "(5326)")) << all(r);
  r = copy(t, {src, "tgt"}, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  r = daktest::run({t.exe(), "tgt", "-C", "truncate", "bi"}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_FALSE(has(all(r), "(5326)")) << all(r);
}

// A target area grown by the copy: its variable last extent ends on a whole
// 16-block unit (as every extension leaves it) with the object block's
// total naming the blocks the file holds; one given a maximum too small for
// the source's blocks is refused (6743, 17672) before the copy writes, so
// its file never passes that maximum and the target is left as it was.
// Python reads the file's size and the totals.
TEST(Copy, AGrownLastExtentEndsOnAWholeUnitAndNeverPassesItsMaximum) {
  InstallTree t;
  const std::string dir = t.work() + "/grown";
  struct Case {
    const char* what;
    std::string st;
    int status;
  };
  const std::vector<Case> cases = {
      {"no maximum", kPlainSt, 0},
      {"a maximum of 64 KB", "b .\nd \"Schema Area\" . v 64\n", 255},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "grown" + std::to_string(n++);
    const std::string base = createDb(t, dir, name, c.st, 4096);
    const std::string stateBefore = masterState(base + ".d1", 4096);
    const RunResult r = copy(t, {t.path("empty"), name}, dir);
    EXPECT_EQ(r.status, c.status) << all(r);
    // File blocks, whether they are whole units, the 64-bit total, the
    // source's high-water mark.
    const std::string got = daktest::python(
        "import struct, sys\n"
        "src, dst = sys.stdin.read().split()\n"
        "bs = 4096\n"
        "d = open(dst, 'rb').read(); s = open(src, 'rb').read()\n"
        "hw, = struct.unpack_from('<q', s, 2 * bs + 16 + 104)\n"
        "total, = struct.unpack_from('<q', d, 2 * bs + 16 + 96)\n"
        "print(len(d) // bs, len(d) % (16 * bs) == 0, total, hw)\n",
        t.path("empty.d1") + " " + base + ".d1");
    std::istringstream in(got);
    long long blocks = 0, total = 0, hw = 0;
    std::string whole;
    in >> blocks >> whole >> total >> hw;
    ASSERT_GT(hw, 16) << got;  // the copy must grow a new database's area
    if (c.status == 0) {
      EXPECT_EQ(whole, "True") << got;
      EXPECT_EQ(total, blocks - 1) << got;
      EXPECT_GT(blocks, hw) << got;
    } else {
      EXPECT_TRUE(has(all(r), "Unable to extend the " + name + " by the blocks needed (6743)")) << all(r);
      EXPECT_LE(blocks, 16) << "the file passed its maximum: " << got;
      EXPECT_TRUE(has(all(r), "(17672)")) << all(r);
      EXPECT_EQ(masterState(base + ".d1", 4096), stateBefore);
    }
  }
}

namespace {

// Each file of database `base` (NAME.* beside it) with its SHA-256, one a
// line, from Python's hashlib; not its log, where every run, a refused one
// too, writes its session lines.
std::string fileHashes(const std::string& base) {
  return daktest::python(
      "import glob, hashlib, os, sys\n"
      "for p in sorted(glob.glob(glob.escape(sys.stdin.read()) + '.*')):\n"
      "    if not p.endswith('.lg'):\n"
      "        print(os.path.basename(p), hashlib.sha256(open(p, 'rb').read()).hexdigest())\n",
      base);
}

}  // namespace

// A target whose area cannot take the source's blocks (its fixed extents
// too few, its variable last extent capped below them; before-image
// extents so capped below a live log's blocks) is refused before anything
// of it is written: every file of it keeps its bytes, the area is
// named with the blocks it holds and the blocks it needs (Python counts
// both: extent files' blocks after their headers, the source's high-water
// mark). Found only at the area's end, the copy had left the target void.
// A target whose fixed extents are large enough takes the copy.
TEST(Copy, ATargetTooSmallForTheSourceIsRefusedBeforeItIsWritten) {
  InstallTree t;
  const std::string dir = t.work() + "/toosmall";
  // The blocks after their headers of the files `pattern` names.
  auto blocks = [](const std::string& pattern, int blockSize) {
    return std::stoll(daktest::python(
        "import glob, os, sys\n"
        "pattern, bs = sys.stdin.read().split()\n"
        "print(sum(os.path.getsize(p) // int(bs) - 1 for p in glob.glob(pattern)))\n",
        pattern + " " + std::to_string(blockSize)));
  };
  const long long hw = std::stoll(daktest::python(
      "import struct, sys\n"
      "b = open(sys.stdin.read(), 'rb').read()\n"
      "print(struct.unpack_from('<q', b, 2 * 4096 + 16 + 104)[0])\n",
      t.path("empty.d1")));
  // No schema case below holds more than 30 blocks, grown or not (15 in a
  // 64 KB extent after its header).
  ASSERT_GT(hw, 30);
  // A source whose log is live, in 8 KB log blocks: its ring uses more
  // than a fixed 640 KB extent and a variable one capped at 64 KB hold
  // (79 + 7).
  const std::string live = t.work() + "/live";
  liveSource(t, live);
  ASSERT_EQ(masterState(live + "/empty.d1", 4096), "0x2 20\n");
  const long long biUsed = ringBlocks(live + "/empty.b1");
  ASSERT_GT(biUsed, 640 / 8 - 1 + 64 / 8 - 1);

  struct Case {
    const char* what;
    std::string target;
    std::string st;
    std::string source;
    int area;
    long long needed;
    std::string label;  // what 6743 names
  };
  const Case cases[] = {
      {"one fixed extent", "one", "b .\nd \"Schema Area\" . f 64\n", t.path("empty"), 6, hw, "one"},
      {"two fixed extents", "two", "b .\nd \"Schema Area\" . f 64\nd \"Schema Area\" . f 64\n",
       t.path("empty"), 6, hw, "two"},
      {"a variable last extent capped", "capped",
       "b .\nd \"Schema Area\" . f 64\nd \"Schema Area\" . v 64\n", t.path("empty"), 6, hw, "capped"},
      {"before-image extents capped below a live log", "smallbi",
       "b . f 640\nb . v 64\nd \"Schema Area\" .\n", live + "/empty", 3, biUsed, "before-image files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = createDb(t, dir, c.target, c.st, 4096);
    const long long room = c.area == 3 ? blocks(base + ".b[0-9]*", 8192) : blocks(base + ".d[0-9]*", 4096);
    const std::string before = fileHashes(base);
    ASSERT_TRUE(has(before, c.target + ".d1 ") && has(before, c.target + ".b1 ")) << before;
    for (int run = 0; run < 2; ++run) {
      // Void as made, and still after the first refusal: asked nothing.
      const RunResult r = copy(t, {c.source, c.target}, dir);
      EXPECT_FALSE(has(all(r), "Overwrite it")) << all(r);
      EXPECT_EQ(r.status, 255) << all(r);
      EXPECT_TRUE(has(all(r), "Unable to extend the " + c.label + " by the blocks needed (6743)"))
          << all(r);
      EXPECT_EQ(has(all(r), "(6744)"), c.area == 3) << all(r);
      EXPECT_TRUE(has(all(r), "The target's area " + std::to_string(c.area) + " holds " +
                                  std::to_string(room) + " blocks, fewer than the " +
                                  std::to_string(c.needed) + " the source's area holds"))
          << all(r);
      EXPECT_FALSE(has(all(r), "(6715)")) << all(r);
      EXPECT_EQ(fileHashes(base), before);
      EXPECT_FALSE(fs::exists(base + ".lk"));
    }
  }
  // Large enough: the copy goes on as ever.
  const std::string base = createDb(t, dir, "roomy", "b .\nd \"Schema Area\" . f 1024\n", 4096);
  const RunResult r = copy(t, {t.path("empty"), "roomy"}, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(has(all(r), "(6722)")) << all(r);
  EXPECT_EQ(masterState(base + ".d1", 4096), "0x2 19\n");
  const std::string d = differences(t.path("empty.d1"), base + ".d1", 4096);
  EXPECT_TRUE(d.rfind("True 1:", 0) == 0) << d;
}

// A live log whose cluster links do not make a ring the file holds (a link
// into a cluster, past the file, or round a cycle that never comes back to
// the first cluster) is refused before anything of the target changes,
// naming the block where the walk left the ring: its copy could not be
// opened.
TEST(Copy, ALiveLogWhoseLinksMakeNoRingIsRefusedBeforeTheTargetChanges) {
  InstallTree t;
  const std::string dir = t.work() + "/badring";
  const std::string base = createDb(t, dir, "mydb", kPlainSt, 4096);
  const std::string before = fileHashes(base);
  struct Case {
    const char* what;
    int cluster;          // whose forward link is set
    long long link;
    const char* at;       // the block the message names
  } cases[] = {
      {"a link into a cluster", 0, 5, "block 0)"},
      {"a link past the file", 16, 1 << 20, "block 16)"},
      {"a cycle that never comes back", 16, 16, "block 16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string src = t.work() + "/live" + std::to_string(&c - cases);
    liveSource(t, src);
    ASSERT_GT(ringBlocks(src + "/empty.b1"), 32);
    daktest::python("import struct, sys\n"
                    "p, at, link = sys.stdin.read().split()\n"
                    "b = bytearray(open(p, 'rb').read())\n"
                    "struct.pack_into('<Q', b, 8192 + int(at) * 8192 + 24, int(link))\n"
                    "open(p, 'wb').write(b)\n",
                    src + "/empty.b1 " + std::to_string(c.cluster) + " " + std::to_string(c.link));
    const RunResult r = copy(t, {"-R", src + "/empty", "mydb"}, dir);
    EXPECT_EQ(r.status, 255) << all(r);
    EXPECT_TRUE(has(all(r), "(17879)")) << all(r);
    EXPECT_TRUE(has(all(r), std::string("(at its ") + c.at)) << all(r);
    EXPECT_EQ(fileHashes(base), before);
    EXPECT_FALSE(fs::exists(base + ".lk"));
  }
}

// A target whose log blocks are of another size than a live source's:
// the copy gives the target's log the source's block size, emptying its
// extents first, so the room counted is what they hold once emptied, in
// the source's blocks (a fixed extent keeps its bytes less a header, a
// variable last one is cut to its header and grows up to its cap). Too
// little is refused before anything of the target changes; enough takes
// the copy.
TEST(Copy, ALogOfAnotherBlockSizeIsCountedAsTheCopyWillLeaveIt) {
  InstallTree t;
  const std::string dir = t.work() + "/otherbi";
  const std::string live = t.work() + "/live";
  liveSource(t, live);
  ASSERT_EQ(masterState(live + "/empty.d1", 4096), "0x2 20\n");
  // Blocks after the header of file `path` in blocks of `bs` bytes.
  auto blocksOf = [](const std::string& path, int bs) {
    return std::stoll(daktest::python(
        "import os, sys\np, bs = sys.stdin.read().split()\nprint(os.path.getsize(p) // int(bs) - 1)\n",
        path + " " + std::to_string(bs)));
  };
  // The blocks the source's ring uses, which the copy hands over.
  const long long biUsed = ringBlocks(live + "/empty.b1");
  ASSERT_GT(biUsed, 640 / 8 - 1 + 64 / 8 - 1);
  // A database with the seed in it and its log in 16 KB blocks.
  auto make = [&](const std::string& name, const std::string& st) {
    const std::string base = seededDb(t, dir, name, st);
    const RunResult r = daktest::run({t.exe(), name, "-C", "truncate", "bi", "-biblocksize", "16"}, t.env(), "",
                                     daktest::kHangMs, dir);
    EXPECT_EQ(r.status, 0) << all(r);
    return base;
  };
  {
    const std::string base = make("smallbi", "b . f 640\nb . v 64\nd \"Schema Area\" .\n");
    const long long room = blocksOf(base + ".b1", 8192);  // the fixed extent; the variable one holds none
    ASSERT_LT(room, biUsed);
    const std::string before = fileHashes(base);
    const RunResult r = copy(t, {live + "/empty", "smallbi"}, dir, "y\n");
    EXPECT_EQ(r.status, 255) << all(r);
    EXPECT_TRUE(has(all(r), "Unable to extend the before-image files by the blocks needed (6743)")) << all(r);
    EXPECT_TRUE(has(all(r), "(6744)")) << all(r);
    EXPECT_TRUE(has(all(r), "The target's area 3 holds " + std::to_string(room) + " blocks, fewer than the " +
                                std::to_string(biUsed) + " the source's area holds"))
        << all(r);
    EXPECT_EQ(fileHashes(base), before);
    EXPECT_FALSE(fs::exists(base + ".lk"));
  }
  for (const char* st : {"b . f 2048\nb . v 64\nd \"Schema Area\" .\n", "b . f 640\nb .\nd \"Schema Area\" .\n"}) {
    SCOPED_TRACE(st);
    const std::string base = make("roomybi", st);
    const RunResult r = copy(t, {live + "/empty", "roomybi"}, dir, "y\n");
    ASSERT_EQ(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), "(6723)")) << all(r);
    EXPECT_EQ(masterState(base + ".d1", 4096), "0x2 20\n");
    for (const char* ext : {".db", ".d1", ".b1", ".b2", ".lg"}) fs::remove(base + ext);
  }
}

TEST(Copy, ASourceInUseIsRefused) {
  InstallTree t;
  const std::string dir = t.work() + "/inuse";
  const std::string src = seededDb(t, dir, "src", kPlainSt);
  const std::string base = createDb(t, dir, "mydb", kPlainSt, 4096);
  const auto before = daktest::databaseFiles(base);

  // Single-user: a live process holding the database open (the probe).
  {
    daktest::Child holder;
    ASSERT_TRUE(holder.start({std::string(DAK_TEST_BINARY_DIR) + "/smprobe"}, {{"PATH", "/usr/bin:/bin"}}, dir));
    holder.feedStdin("usedir " + dir + "\ncreate d\ndbinit d\ncallback d\nprivate d src single\n"
                     "connect d 0x5\nhold\n");
    ASSERT_TRUE(holder.waitForOutput("holding", daktest::kHangMs));
    const RunResult r = copy(t, {src, "mydb"}, dir);
    EXPECT_EQ(r.status, 255) << all(r);
    EXPECT_TRUE(has(all(r), "(263)")) << all(r);
    holder.kill(SIGKILL);
    holder.wait();
    fs::remove(src + ".lk");
  }
  // Multi-user: a server's lock file that this live process holds.
  for (int mode : {2, 5}) {
    SCOPED_TRACE(mode);
    fs::remove(src + ".lk");
    daktest::python(
        "import struct, sys, socket\n"
        "path, mode, pid = sys.stdin.read().split()\n"
        "open(path, 'wb').write(struct.pack('=ii257s', int(mode), int(pid),\n"
        "                                    socket.gethostname().encode()))\n",
        src + ".lk " + std::to_string(mode) + " " + std::to_string(::getpid()));
    const int fd = ::open((src + ".lk").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const RunResult r = copy(t, {src, "mydb"}, dir);
    EXPECT_EQ(r.status, 255) << all(r);
    EXPECT_TRUE(has(all(r), "(276)")) << all(r);
    ::close(fd);
    fs::remove(src + ".lk");
  }
  EXPECT_EQ(daktest::databaseFiles(base), before);
}

// The test before the copy, for every lock-file state it tells apart: each
// refuses (255) with its own message before anything of the target is
// written, and leaves the lock file in place. A source in the installation
// tree takes no hold of its own (nothing may change there), so there the
// test alone stands between a database in use and a copy of it taken
// under its writer; in a folder of the user's the hold follows it.
TEST(Copy, EachLockFileStateRefusesTheCopyBeforeAnyWrite) {
  InstallTree t;
  const std::string dir = t.work() + "/lockmodes";
  const std::string own = seededDb(t, dir, "own", kPlainSt);
  const std::string target = createDb(t, dir, "mydb", kPlainSt, 4096);
  const auto before = daktest::databaseFiles(target);
  struct Case {
    const char* what;
    std::string fields;  // mode, pid, host ("-" none) as Python packs them; "short" two bytes
    std::vector<std::string> messages;  // {} for the path of the database, | for the lock file's
  };
  const std::string pid = std::to_string(::getpid());
  const std::vector<Case> cases = {
      {"single-user", "1 " + pid + " host", {"in use in single-user mode (263)"}},
      {"multi-user, as a server rewrites it", "2 " + pid + " host", {"in use in multi-user mode (276)"}},
      {"multi-user, as created", "5 " + pid + " host", {"in use in multi-user mode (276)"}},
      {"no host name", "1 " + pid + " -",
       {"holds no host name (528)", "(529)", "(530)", "(531)", "(532)"}},
      {"too short for its mode", "short", {"too short to hold its mode (1383)"}},
      {"a mode no opener writes", "9 " + pid + " host", {"holds the mode 9, which no opener writes", "unknown mode of use (331)"}},
  };
  for (const std::string& source : {t.path("empty"), own}) {
    const auto sourceFiles = daktest::databaseFiles(source);
    for (const Case& c : cases) {
      SCOPED_TRACE(source + ": " + c.what);
      daktest::python(
          "import struct, sys, socket\n"
          "words = sys.stdin.read().split()\n"
          "path = words[0]\n"
          "if words[1] == 'short':\n"
          "    open(path, 'wb').write(b'\\x01\\x00')\n"
          "else:\n"
          "    mode, pid, host = int(words[1]), int(words[2]), words[3]\n"
          "    name = socket.gethostname().encode() if host == 'host' else b''\n"
          "    open(path, 'wb').write(struct.pack('=ii257s', mode, pid, name))\n",
          source + ".lk " + c.fields);
      const std::string lock = daktest::fileBytes(source + ".lk");
      ASSERT_FALSE(lock.empty());
      // Held as its owner holds it: a record whose flock nobody holds
      // names no live owner, whatever its process id.
      const int held = ::open((source + ".lk").c_str(), O_RDONLY);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
      const RunResult r = copy(t, {source, "mydb"}, dir);
      ::close(held);
      EXPECT_EQ(r.status, 255) << all(r);
      for (const std::string& m : c.messages) EXPECT_TRUE(has(all(r), m)) << m << "\n" << all(r);
      if (c.messages.size() == 1 && c.messages[0].find("(1383)") == std::string::npos) {
        EXPECT_TRUE(has(all(r), "database " + source + " is")) << all(r);
      }
      EXPECT_FALSE(has(all(r), "(6722)")) << all(r);
      EXPECT_TRUE(daktest::databaseFiles(target) == before) << "the target changed";
      EXPECT_FALSE(fs::exists(target + ".lk"));
      EXPECT_TRUE(daktest::fileBytes(source + ".lk") == lock) << "the lock file was changed or removed";
      fs::remove(source + ".lk");
    }
    EXPECT_TRUE(daktest::databaseFiles(source) == sourceFiles) << "the source changed";
  }
}

namespace {

const char* kTwoAreasSt = "b .\nd \"Schema Area\" .\nd \"Data\":7,64;8 .\n";

// The lock file's mode and process id, as the engine writes them.
std::pair<long, long> lockOf(const std::string& base) {
  const std::string out = daktest::python(
      "import struct, sys\n"
      "b = open(sys.stdin.read(), 'rb').read()\n"
      "print(*struct.unpack_from('=ii', b, 0))\n",
      base + ".lk");
  long mode = 0, pid = 0;
  std::istringstream(out) >> mode >> pid;
  return {mode, pid};
}

// A source of two areas (the schema area and a Type II area 7) filled from
// the seed, and a void target of the same layout; the source's path.
std::string twoAreaSource(const InstallTree& t, const std::string& dir) {
  const std::string src = seededDb(t, dir, "src", kTwoAreasSt);
  createDb(t, dir, "mydb", kTwoAreasSt, 4096);
  return src;
}

// Starts dakcopy src mydb in `dir`, held once the schema area is copied and
// before area 7 is.
bool startHeld(const InstallTree& t, daktest::Child& c, const std::string& dir, const std::string& src) {
  return c.start({t.exe(), "dakcopy", src, "mydb"}, t.env({{"DAKTESTCOPYHOLD", "1"}}), dir) &&
         c.waitForOutput("held", daktest::kHangMs);
}

}  // namespace

// The copy holds its source from the test before it to its end: part way
// through, every command that opens or changes the source is refused as
// for a database in use, and holder and busy see a live single-user holder.
TEST(Copy, TheSourceIsHeldForTheWholeCopy) {
  InstallTree t;
  const std::string dir = t.work() + "/held";
  const std::string src = twoAreaSource(t, dir);
  const auto before = daktest::databaseFiles(src);
  ASSERT_GE(before.size(), 4u);
  daktest::Child c;
  ASSERT_TRUE(startHeld(t, c, dir, src));
  ASSERT_TRUE(fs::exists(src + ".lk"));
  EXPECT_EQ(lockOf(src), (std::pair<long, long>{1, c.pid()}));
  EXPECT_EQ(t.dbutil({src, "-C", "holder"}).status, 14);
  EXPECT_EQ(t.dbutil({src, "-C", "busy"}).status, 6);
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{src, "-C", "truncate", "bi"}, 2},
      {{src, "-C", "bigrow", "2"}, 2},
      {{"dakcopy", src, dir + "/mydb"}, 255},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args[1] + " " + k.args[2]);
    const RunResult r = t.dbutil(k.args);
    EXPECT_EQ(r.status, k.status) << all(r);
    EXPECT_TRUE(has(all(r), "(263)")) << all(r);
    EXPECT_TRUE(daktest::databaseFiles(src) == before) << "the source changed";
  }
  c.closeStdin();
  const RunResult done = c.wait();
  EXPECT_EQ(done.status, 0) << all(done);
  EXPECT_FALSE(fs::exists(src + ".lk"));
  EXPECT_TRUE(daktest::databaseFiles(src) == before) << "the source changed";
  EXPECT_EQ(daktest::run({t.exe(), "mydb", "-C", "describe"}, t.env(), "", daktest::kHangMs, dir).status, 0);
  // Let go, the source is free again.
  EXPECT_EQ(t.dbutil({src, "-C", "truncate", "bi"}).status, 0);

  // A seed in the installation directory, which no open may change, is
  // copied without a lock there.
  createDb(t, dir, "fromseed", kPlainSt, 4096);
  daktest::Child s;
  ASSERT_TRUE(s.start({t.exe(), "dakcopy", t.path("empty"), "fromseed"}, t.env({{"DAKTESTCOPYHOLD", "0"}}),
                      dir));
  ASSERT_TRUE(s.waitForOutput("held", daktest::kHangMs));
  EXPECT_FALSE(fs::exists(t.path("empty.lk")));
  s.closeStdin();
  EXPECT_EQ(s.wait().status, 0);
}

// Whichever way the copy ends, its hold on the source goes with it.
TEST(Copy, EveryWayOutOfTheCopyLetsTheSourceGo) {
  InstallTree t;
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    int signal;            // sent while held, 0 for none
    std::string target;    // the database copied into
    std::string limit;     // a file-size limit in 512-byte units, "" for none
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"completed", {{"DAKTESTCOPYHOLD", "1"}}, 0, "mydb", "", 0, "(6722)"},
      {"interrupted", {{"DAKTESTCOPYSTOP", "1"}}, 0, "mydb", "", 2, "(17493)"},  // a stop, as signals end
      {"terminated", {{"DAKTESTCOPYHOLD", "1"}}, SIGTERM, "mydb", "", 2, "(298)"},
      {"target of another block size", {}, 0, "b1k", "", 255, "(6737)"},
      // A write past the file-size limit while an absent target is made:
      // the making fails, naming the extent.
      {"file-size limit while making the target", {}, 0, "made", "1172", 12, "(9423)"},
      // A fatal signal from outside (the CPU-time limit's): a fatal
      // message, then the exit road.
      {"fatal", {{"DAKTESTCOPYHOLD", "1"}}, SIGXCPU, "mydb", "", 2, "(3696)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string dir = t.work() + "/" + std::to_string(&k - cases.data());
    const std::string src = twoAreaSource(t, dir);
    createDb(t, dir, "b1k", kTwoAreasSt, 1024);
    std::ofstream(dir + "/made.st") << "b .\nd \"Schema Area\" . f 1024\nd \"Data\":7,64;8 .\n";
    const auto before = daktest::databaseFiles(src);
    std::vector<std::string> argv = {t.exe(), "dakcopy", src, k.target};
    if (!k.limit.empty())
      argv.insert(argv.begin(), {"/bin/sh", "-c", "ulimit -f " + k.limit + " && exec \"$0\" \"$@\""});
    daktest::Child c;
    ASSERT_TRUE(c.start(argv, t.env(k.env), dir));
    if (k.env.count("DAKTESTCOPYHOLD")) {
      ASSERT_TRUE(c.waitForOutput("held", daktest::kHangMs));
      EXPECT_TRUE(fs::exists(src + ".lk"));
      if (k.signal) c.kill(k.signal);
    }
    c.closeStdin();
    const RunResult r = c.wait();
    EXPECT_EQ(r.status, k.status) << all(r);
    EXPECT_TRUE(has(all(r), k.says)) << all(r);
    EXPECT_FALSE(fs::exists(src + ".lk")) << all(r);
    EXPECT_TRUE(daktest::databaseFiles(src) == before) << "the source changed";
    EXPECT_EQ(t.dbutil({src, "-C", "truncate", "bi"}).status, 0);
  }
}

// A terminate signal that lands while the copy is inside the lock-file
// table (making the target's lock, the source's held) ends the copy once
// the table is let go: the exit road removes the source's lock through the
// same table, and ran into its latch, held by the code it interrupted, for
// ever.
TEST(Copy, ASignalWhileTheTargetsLockIsMadeEndsTheCopy) {
  InstallTree t;
  const struct {
    int signal;
    const char* says;
  } cases[] = {{SIGTERM, "(298)"}, {SIGHUP, "(562)"}, {SIGQUIT, "(298)"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(strsignal(k.signal));
    const std::string dir = t.work() + "/" + std::to_string(k.signal);
    const std::string src = twoAreaSource(t, dir);
    const auto before = daktest::databaseFiles(src);
    daktest::Child c;
    // The source's lock is the first this process makes, the target's the second.
    ASSERT_TRUE(c.start({t.exe(), "dakcopy", src, "mydb"}, t.env({{"DAKTESTLKHOLD", "2"}}), dir));
    ASSERT_TRUE(c.waitForOutput("held lk", daktest::kHangMs));
    EXPECT_TRUE(fs::exists(src + ".lk"));
    c.kill(k.signal);
    const RunResult r = c.wait();
    ASSERT_FALSE(r.timedOut) << "the copy hung on its exit road: " << all(r);
    EXPECT_EQ(r.status, 2) << all(r);
    // A hang-up's message goes to the database log alone (the terminal is gone).
    EXPECT_TRUE(has(all(r) + daktest::fileBytes(src + ".lg"), k.says)) << all(r);
    EXPECT_FALSE(fs::exists(src + ".lk")) << all(r);
    EXPECT_TRUE(daktest::databaseFiles(src) == before) << "the source changed";
    // Neither lock stops the next commands: the source opens, and the copy
    // is redone over the target it left.
    EXPECT_EQ(t.dbutil({src, "-C", "truncate", "bi"}).status, 0);
    const RunResult again = copy(t, {src, "mydb"}, dir);
    EXPECT_EQ(again.status, 0) << all(again);
    EXPECT_FALSE(fs::exists(dir + "/mydb.lk"));
  }
}

// A hang-up during a copy ends it with the target void and standard output
// gone; its message went to the source's log alone, which a copy from an
// installed seed never writes, so nothing said why the target was void.
// The target's log records it too, once, between its session lines; the
// source's log keeps what it held (its own line among it), and the next
// copy overwrites the void target without asking.
TEST(Copy, AHangUpDuringACopyIsRecordedInTheTargetsLog) {
  InstallTree t;
  const std::string dir = t.work() + "/hup";
  const std::string mine = seededDb(t, dir, "src", kPlainSt);
  const std::string sources[] = {t.path("empty"), mine};
  for (const std::string& src : sources) {
    SCOPED_TRACE(src);
    const std::string base = createDb(t, dir, "mydb", kPlainSt, 4096);
    std::ofstream(base + ".lg", std::ios::trunc).close();
    daktest::Child c;
    ASSERT_TRUE(c.start({t.exe(), "dakcopy", src, "mydb"}, t.env({{"DAKTESTCOPYHOLD", "0"}}), dir));
    ASSERT_TRUE(c.waitForOutput("held", daktest::kHangMs));
    c.kill(SIGHUP);
    const RunResult r = c.wait();
    ASSERT_FALSE(r.timedOut) << all(r);
    EXPECT_EQ(r.status, 2) << all(r);
    const std::string log = daktest::fileBytes(base + ".lg");
    const size_t hup = log.find("(562)   HANGUP signal received");
    EXPECT_NE(hup, std::string::npos) << log;
    EXPECT_EQ(log.find("(562)", hup + 1), std::string::npos) << log;
    EXPECT_LT(log.find("(451)   dakcopy session begin"), hup) << log;
    EXPECT_GT(log.find("(334)   dakcopy session end"), hup) << log;
    // The source's own log, where it is written, as before; the
    // installation's seed has none.
    if (src == mine) {
      const std::string own = daktest::fileBytes(mine + ".lg");
      EXPECT_TRUE(has(own, "(562)   HANGUP signal received")) << own;
    } else {
      EXPECT_FALSE(fs::exists(src + ".lg"));
    }
    const RunResult again = copy(t, {src, "mydb"}, dir, "n\n");
    EXPECT_EQ(again.status, 0) << all(again);
    for (const char* ext : {".db", ".d1", ".b1", ".lg", ".st"}) fs::remove(base + ext);
  }
}

// A copy killed outright leaves its lock file; the next command finds its
// process gone and takes the lock for stale, as after any dead holder.
TEST(Copy, ALockLeftByAKilledCopyIsStaleForTheNextCommand) {
  InstallTree t;
  const std::vector<std::vector<std::string>> next = {
      {"-C", "holder"}, {"-C", "truncate", "bi"}, {"dakcopy"}};
  for (const auto& words : next) {
    SCOPED_TRACE(words.back());
    const std::string dir = t.work() + "/" + words.back();
    const std::string src = twoAreaSource(t, dir);
    daktest::Child c;
    ASSERT_TRUE(startHeld(t, c, dir, src));
    const pid_t pid = c.pid();
    c.kill(SIGKILL);
    EXPECT_EQ(c.wait().signal, SIGKILL);
    ASSERT_TRUE(fs::exists(src + ".lk"));
    EXPECT_EQ(lockOf(src), (std::pair<long, long>{1, pid}));
    std::vector<std::string> args;
    if (words[0] == "dakcopy") {
      args = {"dakcopy", "-R", src, dir + "/mydb"};
    } else {
      args = {src};
      args.insert(args.end(), words.begin(), words.end());
    }
    const RunResult r = t.dbutil(args);
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_FALSE(has(all(r), "(263)")) << all(r);
    EXPECT_FALSE(fs::exists(src + ".lk"));
  }
}

// A source in a folder the user cannot write in cannot be locked: it is
// copied as before, after the test of its lock file alone.
TEST(Copy, ASourceInAFolderTheUserCannotWriteInIsCopiedWithoutALock) {
  const std::vector<std::string> asOther = daktest::asOtherUser();
  if (asOther.empty()) GTEST_SKIP() << "this process may not run a command as another user";
  InstallTree t;
  t.openToOthers();
  const std::string ro = t.work() + "/ro";
  const std::string src = seededDb(t, ro, "src", kPlainSt);
  for (const auto& e : fs::directory_iterator(ro))
    fs::permissions(e.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const auto before = daktest::databaseFiles(src);
  const std::vector<std::string> names = daktest::namesIn(ro);
  const std::string rw = t.work() + "/rw";
  fs::create_directories(rw);
  fs::permissions(rw, fs::perms::all);
  std::ofstream(rw + "/mine.st") << kPlainSt;
  std::vector<std::string> args = asOther;
  args.insert(args.end(), {t.exe(), "dakcopy", src, "mine"});
  const RunResult r = daktest::run(args, t.env(), "", daktest::kHangMs, rw);
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_FALSE(has(all(r), "(43)")) << all(r);
  EXPECT_EQ(masterState(rw + "/mine.d1", 4096), "0x2 19\n");
  EXPECT_EQ(daktest::namesIn(ro), names);
  EXPECT_TRUE(daktest::databaseFiles(src) == before) << "the source changed";
}

// A target this user cannot write (its folder, which takes the lock file,
// or one of its files) is refused before the overwrite question, which
// was asked and answered before the open for the copy failed on the lock
// file (43): the answer could not make the copy possible. Nothing of the
// target changes.
TEST(Copy, ATargetTheUserCannotWriteIsRefusedBeforeTheQuestion) {
  const std::vector<std::string> asOther = daktest::asOtherUser();
  if (asOther.empty()) GTEST_SKIP() << "this process may not run a command as another user";
  InstallTree t;
  t.openToOthers();
  const fs::perms readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const fs::perms enter = readOnly | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  const struct {
    const char* what;
    fs::perms folder;
    const char* readOnlyFile;  // "" every file writable to all
  } cases[] = {{"a read-only folder", enter, ""}, {"a read-only extent", fs::perms::all, "mydb.d1"},
               {"a read-only structure file", fs::perms::all, "mydb.db"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = t.work() + "/target" + std::to_string(n++);
    const std::string base = seededDb(t, dir, "mydb", kPlainSt);
    for (const auto& e : fs::directory_iterator(dir))
      fs::permissions(e.path(), e.path().filename() == c.readOnlyFile ? readOnly : fs::perms::all);
    fs::permissions(dir, c.folder);
    const auto before = daktest::databaseFiles(base);
    const std::vector<std::string> names = daktest::namesIn(dir);
    std::vector<std::string> args = asOther;
    args.insert(args.end(), {t.exe(), "dakcopy", t.path("empty"), base});
    const RunResult r = daktest::run(args, t.env(), "y\n", daktest::kHangMs, t.work());
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), "(17955)")) << all(r);
    EXPECT_FALSE(has(all(r), "(y/n)")) << "asked first: " << all(r);
    EXPECT_FALSE(has(all(r), "(43)")) << all(r);
    EXPECT_EQ(daktest::namesIn(dir), names);
    EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the target changed";
    fs::permissions(dir, fs::perms::all);
  }
}

// An interrupt during the block copy stops the command with status 2, as a
// stop by a signal ends (it ended 255, a failed copy's), and leaves a void
// target; a copy in overwrite mode then completes it.
TEST(Copy, AnInterruptedCopyIsRedoneInOverwriteMode) {
  InstallTree t;
  const std::string dir = t.work() + "/stop";
  const std::string base = createDb(t, dir, "mydb", kPlainSt, 4096);
  // A first complete copy, so that the interrupted one overwrites a target
  // that is not void.
  ASSERT_EQ(copy(t, {t.path("empty"), "mydb"}, dir).status, 0);
  const RunResult stopped =
      copy(t, {"-R", t.path("empty"), "mydb"}, dir, "", {{"DAKTESTCOPYSTOP", "0"}});
  EXPECT_EQ(stopped.status, 2) << all(stopped);
  EXPECT_TRUE(has(all(stopped), "(17493)")) << all(stopped);
  EXPECT_FALSE(has(all(stopped), "(6722)")) << all(stopped);
  EXPECT_EQ(masterState(base + ".d1", 4096), "0x10 19\n") << "void until a copy completes";
  EXPECT_FALSE(fs::exists(base + ".lk"));
  const RunResult redone = copy(t, {"-R", t.path("empty"), "mydb"}, dir);
  ASSERT_EQ(redone.status, 0) << all(redone);
  EXPECT_EQ(masterState(base + ".d1", 4096), "0x2 19\n");
  EXPECT_EQ(daktest::run({t.exe(), "mydb", "-C", "describe"}, t.env(), "", daktest::kHangMs, dir).status, 0);
}

// -relative records the made target's extents beside its structure file as
// "./name" (the target typed with its full name), so the folder can move;
// -silent drops the progress and completion lines but not the copy itself.
TEST(Copy, RelativeTargetMovesWithItsFolderAndSilentCopiesQuietly) {
  InstallTree t;
  const std::string dir = t.work() + "/rel";
  fs::create_directories(dir);
  for (const char* st : {"/mine.st", "/two.st"}) {
    FILE* f = std::fopen((dir + st).c_str(), "w");
    std::fputs(kPlainSt, f);
    std::fclose(f);
  }
  const RunResult r = copy(t, {"-relative", t.path("empty"), dir + "/mine"}, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  // Every extent path the control area records, read from the structure
  // file's bytes: relative, and naming this database's files.
  const std::string paths = daktest::python(
      "import re, sys\n"
      "b = open(sys.stdin.read().strip(), 'rb').read()\n"
      "found = sorted(set(m.decode() for m in re.findall(rb'[./A-Za-z0-9_]*mine\\.[a-z][0-9]+', b)))\n"
      "print(' '.join(found))\n",
      dir + "/mine.db");
  EXPECT_EQ(paths, "./mine.b1 ./mine.d1\n");
  const std::string moved = t.work() + "/elsewhere";
  fs::rename(dir, moved);
  const RunResult d = daktest::run({t.exe(), "elsewhere/mine", "-C", "describe"}, t.env(), "", daktest::kHangMs, t.work());
  EXPECT_EQ(d.status, 0) << all(d);

  const RunResult s = copy(t, {"-silent", t.path("empty"), "two"}, moved);
  ASSERT_EQ(s.status, 0) << all(s);
  for (const char* quiet : {"(6715)", "(6719)", "(6720)", "(6722)"})
    EXPECT_FALSE(has(all(s), quiet)) << quiet << all(s);
  EXPECT_EQ(masterState(moved + "/two.d1", 4096), "0x2 19\n");
  EXPECT_EQ(daktest::run({t.exe(), "two", "-C", "describe"}, t.env(), "", daktest::kHangMs, moved).status, 0);
}

// A database name longer than a tool takes is refused whole: cut to its
// first bytes it would name another database ("./" steps lead the cut
// onto "tgt"), which the copy would overwrite and the compare would read.
// A name of exactly the limit still reaches its database.
TEST(Copy, ANameLongerThanTheToolTakesIsRefusedNotCut) {
  InstallTree t;
  const std::string dir = t.work() + "/long";
  const std::string tgt = createDb(t, dir, "tgt", kPlainSt, 4096);
  auto steps = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "./";
    return s;
  };
  const std::string copyAtLimit = steps(126) + "tgt";        // 255 bytes
  const std::string compareCut = steps(148) + "/tgt" + "x";  // 301 bytes, 300 name tgt
  ASSERT_EQ(copyAtLimit.size(), 255u);
  ASSERT_EQ(compareCut.size(), 301u);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"copy target", {"dakcopy", t.path("empty"), copyAtLimit + "x"},
       "The database name " + copyAtLimit + "x is longer than 255 bytes (17101)."},
      {"copy source", {"dakcopy", steps(126) + "/" + "tgt", "other"},
       "The database name " + steps(126) + "/tgt is longer than 255 bytes (17101)."},
      {"compare first", {"cmpdb", compareCut, t.path("empty")},
       "The database name " + compareCut + " is longer than 300 bytes (17101)."},
      {"compare second", {"cmpdb", t.path("empty"), compareCut},
       "The database name " + compareCut + " is longer than 300 bytes (17101)."},
  };
  const auto before = daktest::databaseFiles(tgt);
  ASSERT_GE(before.size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {t.exe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(has(all(r), c.says)) << all(r);
    EXPECT_FALSE(has(all(r), "(6715)")) << all(r);
    EXPECT_EQ(daktest::databaseFiles(tgt), before);
    EXPECT_FALSE(fs::exists(dir + "/other.db"));
  }
  const RunResult r = copy(t, {t.path("empty"), copyAtLimit}, dir);
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(masterState(tgt + ".d1", 4096), "0x2 19\n");
}

}  // namespace copy_test

namespace copy_test {

// The copy's modes after the names, where the other words are start-up
// options (-exact, -relative and -silent mean the same there): -R was
// taken for the start-up option of raw I/O, which the copy then resets,
// and the copy asked its question anyway, so a script that said -R ended
// on the question with 255 (or, answering "y" to every question, ignored
// an -A meant to make it ask). -R there overwrites without asking; -A
// after -N asks.
TEST(Copy, ACopyModeAfterTheNamesIsHonoured) {
  InstallTree t;
  const std::string dir = t.work() + "/late";
  const std::string target = seededDb(t, dir, "full", kPlainSt);

  RunResult r = copy(t, {t.path("empty"), "full", "-R"}, dir, "n\n");
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_FALSE(has(all(r), "Overwrite")) << all(r);
  EXPECT_TRUE(has(all(r), "(6722)")) << all(r);

  const auto before = daktest::databaseFiles(target);
  r = copy(t, {"-N", t.path("empty"), "full", "-B", "100", "-A"}, dir, "n\n");
  EXPECT_EQ(r.status, 255) << all(r);
  EXPECT_TRUE(has(all(r), "Overwrite it (y/n)?")) << all(r);
  EXPECT_FALSE(has(all(r), "(6722)")) << all(r);
  EXPECT_EQ(daktest::databaseFiles(target), before);
  EXPECT_FALSE(fs::exists(target + ".lk"));
}

}  // namespace copy_test

namespace copy_test {

// The overwrite question waits for its answer through signals that only
// interrupt the wait: a trace request (SIGUSR1) while the question is up
// was taken for a "no", and the copy was refused with 255 though the
// administrator then answered y.
TEST(Copy, ATraceRequestWhileTheQuestionWaitsIsNoAnswer) {
  InstallTree t;
  const std::string dir = t.work() + "/asked";
  seededDb(t, dir, "full", kPlainSt);

  daktest::Child c;
  ASSERT_TRUE(c.start({t.exe(), "dakcopy", t.path("empty"), "full"}, t.env(), dir));
  ASSERT_TRUE(c.waitForOutput("Overwrite it (y/n)?", daktest::kHangMs));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.kill(SIGUSR1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  c.feedStdin("y\n");
  const RunResult r = c.wait();
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(has(all(r), "(6722)")) << all(r);
}


// Features 5 (large files) and 9 of a master block as Python's struct reads
// them: enabled and active, each bit 0 or 1, and whether each check value
// counts its bitmap's set bits.
std::string featureState(const std::string& d1, int blockSize) {
  return daktest::python(
      "import struct, sys\n"
      "p, bs = sys.stdin.read().split()\n"
      "b = open(p, 'rb').read()[int(bs):int(bs) + 688]\n"
      "ac, en = struct.unpack_from('<QQ', b, 252)\n"
      "ec, cc = struct.unpack_from('<HH', b, 680)\n"
      "print('5:%d%d 9:%d%d checks:%s' % (en >> 5 & 1, ac >> 5 & 1, en >> 9 & 1, ac >> 9 & 1,\n"
      "      ec == bin(en).count('1') and cc == bin(ac).count('1')))\n",
      d1 + " " + std::to_string(blockSize));
}

// A copy into a database whose files are large takes the large-files
// feature on, enabled and active as enabling it makes it, so the
// description lists it as active; a copy of that database into one of
// small files takes it off again, active state too.
TEST(Copy, TheLargeFilesFeatureACopySwitchesIsActiveWithIt) {
  InstallTree t;
  const std::string dir = t.work() + "/large";
  // A schema extent that may grow to 4 GiB: large files.
  const std::string big = createDb(t, dir, "big", "b .\nd \"Schema Area\" . v 4194304\n", 4096);
  EXPECT_EQ(featureState(big + ".d1", 4096), "5:11 9:11 checks:True\n");
  RunResult r = copy(t, {t.path("empty"), "big"}, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(featureState(big + ".d1", 4096), "5:11 9:11 checks:True\n");
  const std::regex active(R"(\n +5 +Large Files +Yes)");
  RunResult d = daktest::run({t.exe(), "big", "-C", "describe"}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(d.status, 0) << all(d);
  EXPECT_TRUE(std::regex_search(all(d), active)) << all(d);

  const std::string small = createDb(t, dir, "small", kPlainSt, 4096);
  r = copy(t, {"big", "small"}, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(featureState(small + ".d1", 4096), "5:00 9:11 checks:True\n");
  d = daktest::run({t.exe(), "small", "-C", "describe"}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(d.status, 0) << all(d);
  EXPECT_FALSE(has(all(d), "Large Files")) << all(d);
}

// The before-image log's open date: a copy keeps its source's, and
// truncate bi, which opens the log, stamps the time of that open in the
// master block (read with Python's struct), so the description no longer
// shows the seed's. The log stays truncated and opens as ever after.
TEST(Copy, TruncatingTheCopysLogStampsTheTimeItWasOpened) {
  InstallTree t;
  const std::string dir = t.work() + "/biopen";
  const std::string base = seededDb(t, dir, "mydb", kPlainSt);
  auto dates = [](const std::string& d1) {
    return daktest::python(
        "import struct, sys\n"
        "b = open(sys.stdin.read(), 'rb').read()[4096:4096 + 688]\n"
        "print(*struct.unpack_from('<II', b, 120), b[138])\n",
        d1);
  };
  const std::string seed = dates(t.path("empty.d1"));
  EXPECT_EQ(dates(base + ".d1"), seed);
  auto biLine = [&](const std::string& db, const std::string& cwd) {
    const RunResult d = daktest::run({t.exe(), db, "-C", "describe"}, t.env(), "", daktest::kHangMs, cwd);
    EXPECT_EQ(d.status, 0) << all(d);
    std::smatch m;
    const std::string text = all(d);
    EXPECT_TRUE(std::regex_search(text, m, std::regex(R"(Before Imaging information[\s\S]*?Last Open Date +: ([^\n]*))")))
        << text;
    return m.empty() ? std::string() : m[1].str();
  };
  const std::string seedLine = biLine(t.path("empty"), t.work());

  const long long before = static_cast<long long>(std::time(nullptr));
  const RunResult r = daktest::run({t.exe(), "mydb", "-C", "truncate", "bi"}, t.env(), "", daktest::kHangMs, dir);
  const long long after = static_cast<long long>(std::time(nullptr));
  ASSERT_EQ(r.status, 0) << all(r);
  std::istringstream in(dates(base + ".d1"));
  long long opened = 0, prev = -1, state = 0;
  in >> opened >> prev >> state;
  EXPECT_GE(opened, before) << seed;
  EXPECT_LE(opened, after);
  EXPECT_EQ(prev, 0);
  EXPECT_EQ(state, 19) << "the log stays truncated";
  EXPECT_NE(biLine("mydb", dir), seedLine);

  const RunResult again = daktest::run({t.exe(), "mydb", "-C", "bigrow", "1"}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(again.status, 0) << all(again);
  EXPECT_FALSE(has(all(again), "(877)")) << all(again);
}

}  // namespace copy_test

namespace copy_test {

// The target's double-write file belongs to the target until the copy is
// sure to rewrite it: a copy refused because the target is in use, or
// because the administrator will not overwrite it, leaves the file of the
// session using it, or of the session a crash ended, as it was (that
// session's blocks are written back from it at the next open); a copy that
// goes ahead takes it away.
TEST(Copy, ARefusedCopyLeavesTheTargetsDoubleWriteFile) {
  InstallTree t;
  const std::string dir = t.work() + "/dwkept";
  const std::string base = seededDb(t, dir, "mine", kPlainSt);
  const std::string dw = base + ".dw";
  struct Case {
    const char* what;
    bool crashed;  // the holder killed before the copy, else still holding
    std::string input;
    bool copied;
  };
  const Case cases[] = {{"a target in use", false, "y\n", false},
                        {"a crashed target, answered n", true, "n\n", false},
                        {"a crashed target, answered y", true, "y\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::Child holder;
    ASSERT_TRUE(holder.start({t.exe(), "mine", "-C", "truncate", "bi"}, t.env({{"DAKTESTHOLD", "1"}}), dir));
    ASSERT_TRUE(holder.waitForOutput("held", daktest::kHangMs));
    ASSERT_TRUE(fs::exists(dw)) << "the open wrote no block through the double-write file";
    if (c.crashed) {
      ASSERT_TRUE(holder.kill(SIGKILL));
      holder.wait();
    }
    const std::string before = daktest::fileBytes(dw);
    ASSERT_FALSE(before.empty());
    const RunResult r = copy(t, {t.path("empty"), "mine"}, dir, c.input);
    if (c.copied) {
      // Every block rewritten: the crashed session's images would overwrite the copy.
      EXPECT_EQ(r.status, 0) << all(r);
      EXPECT_FALSE(fs::exists(dw)) << all(r);
      const RunResult again = daktest::run({t.exe(), "mine", "-C", "truncate", "bi"}, t.env(), "",
                                           daktest::kHangMs, dir);
      EXPECT_EQ(again.status, 0) << all(again);
      EXPECT_FALSE(has(all(again), "(17720)")) << all(again);
      continue;
    }
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), c.crashed ? "Overwrite it (y/n)?" : "(263)")) << all(r);
    EXPECT_TRUE(fs::exists(dw)) << all(r);
    EXPECT_TRUE(daktest::fileBytes(dw) == before) << "the refused copy changed " << dw;
    if (!c.crashed) {
      holder.closeStdin();
      const RunResult h = holder.wait();
      EXPECT_EQ(h.status, 0) << all(h);
    } else {
      // The next open writes the crashed session's blocks back.
      const RunResult again = daktest::run({t.exe(), "mine", "-C", "truncate", "bi"}, t.env(), "",
                                           daktest::kHangMs, dir);
      EXPECT_EQ(again.status, 0) << all(again);
      EXPECT_TRUE(has(all(again), "(17720)")) << all(again);
    }
    EXPECT_FALSE(fs::exists(dw));
  }
}

// A target another process has open is refused before anything is asked
// or opened: the copy asked whether to overwrite it, and an administrator
// who answered yes was then told it was in use; meanwhile the question's
// open had written its session into the target's log. Refused with the
// lock file's answer and status 12, the target's files as they were.
TEST(Copy, ATargetInUseIsRefusedBeforeTheQuestion) {
  InstallTree t;
  const std::string dir = t.work() + "/inuse";
  const std::string base = seededDb(t, dir, "mine", kPlainSt);
  daktest::Child holder;
  ASSERT_TRUE(holder.start({t.exe(), "mine", "-C", "truncate", "bi"}, t.env({{"DAKTESTHOLD", "1"}}), dir));
  ASSERT_TRUE(holder.waitForOutput("held", daktest::kHangMs));
  const auto before = daktest::databaseFiles(base);
  for (const char* mode : {"", "-R"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {t.path("empty"), "mine"};
    if (*mode) args.push_back(mode);
    const RunResult r = copy(t, args, dir, "y\n");
    EXPECT_EQ(r.status, 12) << all(r);
    EXPECT_TRUE(has(all(r), "(263)")) << all(r);
    EXPECT_FALSE(has(all(r), "Overwrite it (y/n)?")) << all(r);
    EXPECT_FALSE(has(all(r), "dakcopy target session")) << all(r);
    EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the refused copy changed the target";
  }
  holder.closeStdin();
  const RunResult h = holder.wait();
  EXPECT_EQ(h.status, 0) << all(h);
  EXPECT_FALSE(fs::exists(base + ".lk"));
}

}  // namespace copy_test

namespace copy_test {

// builddb over the extents of a session that ended without closing: the
// blocks its double-write file holds go back before the rebuilt database
// is stamped with a session of its own, so that the database opens (its
// log recovered) instead of refusing the file as another session's.
TEST(DoubleWriteLeft, BuilddbAfterACrashWritesTheBlocksBackAndTheDatabaseOpens) {
  InstallTree t;
  const std::string dir = t.work() + "/dwbuild";
  const std::string base = seededDb(t, dir, "mine", kPlainSt);
  const std::string dw = base + ".dw";
  daktest::Child holder;
  ASSERT_TRUE(holder.start({t.exe(), "mine", "-C", "truncate", "bi"}, t.env({{"DAKTESTHOLD", "1"}}), dir));
  ASSERT_TRUE(holder.waitForOutput("held", daktest::kHangMs));
  ASSERT_TRUE(holder.kill(SIGKILL));
  holder.wait();
  ASSERT_TRUE(fs::exists(dw));
  // The newest image of the block furthest into its file (read with
  // Python from the documented layout; "./NAME" is the database folder's
  // file NAME), and that block torn at its middle:
  // the second half of the block never reached the disk.
  const std::string newest = daktest::python(
      "import os, struct, sys, zlib\n"
      "dw = sys.stdin.read().strip()\n"
      "b = open(dw, 'rb').read()\n"
      "at, best = 512, {}\n"
      "while at + 296 <= len(b):\n"
      "    e = b[at:]\n"
      "    ver, plen, seq, off, n, crc = struct.unpack('>HHqqiI', e[4:32])\n"
      "    if e[:4] != b'DKDW' or n < 512 or zlib.crc32(e[:28] + e[32:296 + n]) != crc:\n"
      "        at += 512; continue\n"
      "    name = e[40:40 + plen].decode()\n"
      "    name = os.path.dirname(dw) + name[1:] if name.startswith('./') else name\n"
      "    key = (name, off)\n"
      "    if key not in best or best[key][0] < seq: best[key] = (seq, n, e[296:296 + n].hex())\n"
      "    at += (296 + n + 511) // 512 * 512\n"
      "(p, off), (seq, n, img) = max(best.items(), key=lambda kv: kv[0][1])\n"
      "f = open(p, 'r+b'); f.seek(off + n // 2); f.write(b'\\x5a' * (n // 2)); f.close()\n"
      "print(p, off, n, img)\n",
      dw);
  std::istringstream fields(newest);
  std::string path, image;
  long long offset = 0;
  int length = 0;
  ASSERT_TRUE(fields >> path >> offset >> length >> image) << newest;
  auto blockNow = [&] {
    return daktest::python(
        "import sys\n"
        "p, o, n = sys.stdin.read().split()\n"
        "f = open(p, 'rb'); f.seek(int(o)); print(f.read(int(n)).hex())\n",
        path + " " + std::to_string(offset) + " " + std::to_string(length)).substr(0, size_t(length) * 2);
  };
  ASSERT_FALSE(blockNow() == image);
  fs::remove(base + ".db");
  fs::remove(base + ".lk");
  const RunResult built =
      daktest::run({t.exe(), "dakstrct", "builddb", "mine", "mine.st"}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(built.status, 0) << all(built);
  EXPECT_TRUE(has(all(built), "(17720)")) << all(built);
  EXPECT_FALSE(fs::exists(dw));
  // Its torn half is whole again (the master block's first bytes are
  // builddb's own, written after).
  const size_t half = size_t(length);  // hex digits of half the block
  EXPECT_TRUE(blockNow().substr(half) == image.substr(half)) << path << " at " << offset;
  const RunResult opened =
      daktest::run({t.exe(), "mine", "-C", "truncate", "bi"}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(opened.status, 0) << all(opened);
  EXPECT_FALSE(has(all(opened), "(17723)")) << all(opened);
}

}  // namespace copy_test
