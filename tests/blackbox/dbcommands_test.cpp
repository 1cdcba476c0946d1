// The daklog tool (the database log cut to the lines of its last 3072 bytes,
// as Python slices them; the refusals that leave the log as it was) and the
// commands on a database through the installed executable, on databases
// that the probe's mkdb makes: truncate bi (the lock file while a test seam
// holds the open database, the log's open and close lines, the stamps of
// the open, the first open enabling feature 9), bigrow and biscan, the
// description report, the lock-file tests, the refusals of the open (each
// leaving the database byte for byte as it was), the words not built yet
// (refused before the open, every file as it was) and the database a killed
// process leaves. Every on-disk field is read by Python's struct from the
// offsets of the format headers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/oracle.h"
#include "support/testdb.h"

namespace fs = std::filesystem;
using daktest::Child;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace dbcommands_test {

namespace {

// The environment open that reads the area list from the _Area rows is
// built beside this work; until it is merged, a command cannot open a
// database made by another process.
constexpr bool kOpenBuilt = true;
#define NEED_OPEN()                                                                  \
  if (!kOpenBuilt)                                                                   \
  GTEST_SKIP() << "waits for the environment open (area load from the _Area rows)"

const std::string kProbe = std::string(DAK_TEST_BINARY_DIR) + "/smprobe";

using daktest::has;

// Runs the probe over `script` with the scratch directory `dir`.
RunResult probe(const std::string& dir, const std::string& script) {
  return daktest::run({kProbe}, {{"PATH", "/usr/bin:/bin"}}, "usedir " + dir + "\n" + script);
}

// How the commands' databases are made: by the probe's mkdb (rows written
// as the engine writes them), or by the installed `dakstrct rbcreate` (a
// closed database as a restore target starts). Both have 1024-byte blocks,
// a before-image extent and one schema extent.
const char* gMaker = "mkdb";

// A database made in `dir` as gMaker says: its path without ".db".
std::string makeDb(const std::string& dir, const std::string& name) {
  if (std::string(gMaker) == "rbcreate") {
    std::ofstream(dir + "/" + name + ".st")
        << "b " << dir << "\nd \"Schema Area\":6 " << dir << "\n";
    const std::string duz = DAK_STAGE_DIR;
    RunResult r = daktest::run({duz + "/bin/_dbutil", "dakstrct", "rbcreate", dir + "/" + name,
                                dir + "/" + name + ".st", "-blocksize", "1024"},
                               {{"PATH", "/usr/bin:/bin"}, {"DUZ", duz}}, "");
    EXPECT_EQ(r.status, 0) << all(r);
    fs::remove(dir + "/" + name + ".st");
    return dir + "/" + name;
  }
  RunResult r = probe(dir, "mkdb " + name + "\n");
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(has(r.out, "mkdb " + name + " -> 0")) << all(r);
  return dir + "/" + name;
}

}  // namespace

// Not in the anonymous namespace: in a unity build GCC warns of test
// classes deriving from one that is.
// The commands' checks run on a database of each maker.
class OnEachDb : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { gMaker = GetParam(); }
  void TearDown() override { gMaker = "mkdb"; }
};

namespace {

std::string schemaExtent(const std::string& base) { return daktest::extentPath(base, 6, 1); }

// Master-block fields (block 1 of the schema extent, 1024-byte blocks).
struct Master {
  long dbstate = 0, tainted = 0, oprdate = 0, oppdate = 0;
  unsigned long long enabled = 0, active = 0;
  long enabledCrc = 0, activeCrc = 0;
  long long reopenBlock = 0;
  long reopenOffset = 0, bistate = 0;
};

Master readMaster(const std::string& base) {
  const std::string out = daktest::python(
      "import struct, sys\n"
      "b = open(sys.stdin.read(), 'rb').read()[1024:1024 + 688]\n"
      "f = lambda fmt, at: struct.unpack_from(fmt, b, at)[0]\n"
      "print(f('=H', 28), f('=H', 32), f('=I', 152), f('=I', 156), f('=Q', 260), f('=Q', 252),\n"
      "      f('=H', 680), f('=H', 682), f('=q', 276), f('=I', 272), b[138])\n",
      schemaExtent(base));
  Master m;
  std::istringstream in(out);
  in >> m.dbstate >> m.tainted >> m.oprdate >> m.oppdate >> m.enabled >> m.active >>
      m.enabledCrc >> m.activeCrc >> m.reopenBlock >> m.reopenOffset >> m.bistate;
  EXPECT_FALSE(in.fail()) << out;
  return m;
}

// Rewrites master-block fields: each change is "FORMAT OFFSET PYTHON-EXPRESSION",
// the expression seeing the field's value as v and popcount as pc.
void patchMaster(const std::string& base, const std::vector<std::string>& changes) {
  std::string lines;
  for (const std::string& c : changes) lines += c + "\n";
  daktest::python(
      "import struct, sys\n"
      "path = " + std::string("'") + schemaExtent(base) + "'\n"
      "data = bytearray(open(path, 'rb').read())\n"
      "pc = lambda x: bin(x).count('1')\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    fmt, at, expr = line.split(' ', 2)\n"
      "    at = 1024 + int(at)\n"
      "    v = struct.unpack_from(fmt, data, at)[0]\n"
      "    struct.pack_into(fmt, data, at, eval(expr, {'v': v, 'pc': pc, 'data': data, 'struct': struct}))\n"
      "open(path, 'wb').write(data)\n",
      lines);
}

// The two feature bitmaps set to `enabled` and `active` (Python
// expressions over the old value v), with their check values recounted.
std::vector<std::string> bitmaps(const std::string& enabled, const std::string& active) {
  return {"=Q 260 " + enabled, "=Q 252 " + active,
          "=H 680 pc(struct.unpack_from('=Q', data, 1024 + 260)[0])",
          "=H 682 pc(struct.unpack_from('=Q', data, 1024 + 252)[0])"};
}

// Starts the probe holding the work directory's demo open single-user in
// its private environment (making it first when `make`), after the script
// lines `work`. True once it holds.
bool holdDemo(const InstallTree& t, Child* p, bool make, const std::string& work) {
  if (!p->start({kProbe}, {{"PATH", "/usr/bin:/bin"}}, t.work())) return false;
  p->feedStdin("usedir " + t.work() + (make ? "\nmkdb demo" : "") +
               "\ncreate d\ndbinit d\ncallback d\nprivate d demo single\nconnect d 0x3\n" + work + "hold\n");
  return p->waitForOutput("holding", daktest::kHangMs);
}

// The demo database (made first with `make`) left by a probe killed inside
// a transaction whose change it made: the next open recovers it. The
// probe's own lock file, which outlives it, is removed.
bool killInsideAChange(const InstallTree& t, bool make) {
  Child p;
  if (!holdDemo(t, &p, make, "txn d 1\nsetbytes d 7 4 100 0badf00d\n")) return false;
  p.kill(SIGKILL);
  p.wait();
  fs::remove(t.work() + "/demo.lk");
  return true;
}

// The lock file's open mode and process id.
std::pair<long, long> readLock(const std::string& base) {
  const std::string out = daktest::python(
      "import struct, sys\n"
      "b = open(sys.stdin.read(), 'rb').read()\n"
      "print(len(b), *struct.unpack_from('=ii', b, 0))\n",
      base + ".lk");
  std::istringstream in(out);
  long size = 0, mode = 0, pid = 0;
  in >> size >> mode >> pid;
  EXPECT_EQ(size, 265) << out;
  return {mode, pid};
}

// A whole lock-file record as an opener writes it: mode, process id and
// this host's name, NUL-padded to 257 bytes, in native byte order.
std::string lockRecord(int32_t mode, int32_t pid) {
  std::string rec(265, '\0');
  const int32_t fields[2] = {mode, pid};
  std::memcpy(rec.data(), fields, sizeof fields);
  EXPECT_EQ(::gethostname(rec.data() + 8, 256), 0);
  return rec;
}

// The structure file's date-verification flag, and each file's open date
// of the pair that flag names.
struct Stamps {
  long flag = -1;
  std::map<std::string, long> openDates;
};
Stamps extentStamps(const std::string& base) {
  Stamps out;
  const std::string stem = fs::path(base).filename().string();
  const std::string dir = fs::path(base).parent_path().string();
  std::string names;
  for (const auto& [name, bytes] : daktest::databaseFiles(base)) names += name + "\n";
  const std::string text = daktest::python(
      "import struct, sys\n"
      "d, stem, *names = sys.stdin.read().split('\\n')\n"
      "head = lambda n: open(d + '/' + n, 'rb').read()[:40]\n"
      "flag = struct.unpack_from('=H', head(stem + '.db'), 22)[0]\n"
      "print(flag)\n"
      "for n in names:\n"
      "    if n: print(n, struct.unpack_from('=II', head(n), 32)[flag & 1])\n",
      dir + "\n" + stem + "\n" + names);
  std::istringstream in(text);
  in >> out.flag;
  std::string name;
  long date = 0;
  while (in >> name >> date) out.openDates[name] = date;
  return out;
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A log of `size` bytes made of numbered lines (the last one cut short).
std::string logOf(size_t size) {
  std::string s;
  for (int n = 0; s.size() < size; ++n) s += "line " + std::to_string(n) + " of the log\n";
  s.resize(size);
  return s;
}

// What the tool keeps of `log`: its last 3072 bytes from their first line
// end on (Python's own slicing), hex-encoded.
std::string keptHex(const std::string& log) {
  return daktest::python(
      "import sys\n"
      "b = sys.stdin.buffer.read()\n"
      "t = b[-3072:]\n"
      "i = t.find(b'\\n')\n"
      "print((t[i:] if i >= 0 else b'').hex())\n",
      log);
}

int clusterLines(const std::string& text) {
  int n = 0;
  for (size_t at = 0; (at = text.find("Cluster: ", at)) != std::string::npos; ++at) ++n;
  return n;
}

}  // namespace

TEST_P(OnEachDb, TruncateBiHoldsTheLockThenClosesClean) {
  NEED_OPEN();
  InstallTree t;
  const std::string base = makeDb(t.work(), "demo");
  // Feature 9 off, as a database last used by the previous release.
  patchMaster(base, bitmaps("v & ~(1 << 9)", "v & ~(1 << 9)"));
  const Master before = readMaster(base);
  ASSERT_EQ(before.enabled & (1ull << 9), 0u);
  const Stamps stampsBefore = extentStamps(base);

  Child c;
  ASSERT_TRUE(c.start({t.exe(), base, "-C", "truncate", "bi"}, t.env({{"DAKTESTHOLD", "1"}}),
                      t.work()));
  ASSERT_TRUE(c.waitForOutput("held", daktest::kHangMs));
  const auto [mode, pid] = readLock(base);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(pid, c.pid());
  // The lock-file tests and a second open see the live single-user holder.
  EXPECT_EQ(t.dbutil({base, "-C", "holder"}).status, 14);
  EXPECT_EQ(t.dbutil({base, "-C", "busy"}).status, 6);
  RunResult second = t.dbutil({base, "-C", "truncate", "bi"});
  EXPECT_EQ(second.status, 2) << all(second);
  EXPECT_TRUE(has(all(second), "(263)")) << all(second);
  c.closeStdin();
  RunResult r = c.wait();
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(has(all(r), "(123)")) << all(r);

  EXPECT_FALSE(fs::exists(base + ".lk"));
  const std::string log = daktest::fileBytes(base + ".lg");
  EXPECT_TRUE(has(log, "(451)")) << log;
  EXPECT_TRUE(has(log, "(334)")) << log;
  EXPECT_LT(log.find("(451)"), log.rfind("(334)")) << log;
  const Master after = readMaster(base);
  EXPECT_GT(after.oppdate, before.oppdate);
  EXPECT_NE(after.enabled & (1ull << 9), 0u);
  EXPECT_NE(after.active & (1ull << 9), 0u);
  EXPECT_EQ(after.enabledCrc, __builtin_popcountll(after.enabled));
  EXPECT_EQ(after.activeCrc, __builtin_popcountll(after.active));
  EXPECT_EQ(after.dbstate & 0x2, 0x2) << "closed";
  const Stamps stampsAfter = extentStamps(base);
  ASSERT_EQ(stampsAfter.openDates.size(), stampsBefore.openDates.size());
  EXPECT_NE(stampsAfter.flag & 1, stampsBefore.flag & 1) << "the verification flag flips";
  for (const auto& [name, date] : stampsAfter.openDates)
    EXPECT_EQ(date, after.oprdate) << name << " stamped with the open date";
  // Both locks are gone: the database is free again.
  EXPECT_EQ(t.dbutil({base, "-C", "holder"}).status, 0);
  EXPECT_EQ(t.dbutil({base, "-C", "busy"}).status, 0);
  EXPECT_FALSE(fs::exists(base + ".lk"));
}

TEST_P(OnEachDb, BigrowTwiceReopensWhereTheCloseLeftTheLog) {
  NEED_OPEN();
  InstallTree t;
  const std::string base = makeDb(t.work(), "demo");
  RunResult scan0 = t.dbutil({base, "-C", "biscan"});
  ASSERT_EQ(scan0.status, 0) << all(scan0);
  RunResult g1 = t.dbutil({base, "-C", "bigrow", "2"});
  ASSERT_EQ(g1.status, 0) << all(g1);
  EXPECT_TRUE(has(all(g1), "(6600)")) << all(g1);
  RunResult scan1 = t.dbutil({base, "-C", "biscan"});
  ASSERT_EQ(scan1.status, 0) << all(scan1);
  EXPECT_EQ(clusterLines(scan1.out + scan1.err), 6) << all(scan1);
  const Master m = readMaster(base);
  EXPECT_EQ(m.bistate, 20) << "a live log kept at the close";
  EXPECT_GT(m.reopenOffset, 0);
  const std::string logBefore = daktest::fileBytes(base + ".lg");

  RunResult g2 = t.dbutil({base, "-C", "bigrow", "2"});
  ASSERT_EQ(g2.status, 0) << all(g2);
  const std::string added = daktest::fileBytes(base + ".lg").substr(logBefore.size());
  // The database log puts the number in front of the text.
  EXPECT_TRUE(has(added, "(15321) The before-image log is opened at block " +
                             std::to_string(m.reopenBlock) + " offset " +
                             std::to_string(m.reopenOffset) + "."))
      << added;
  for (const char* recovery : {"(17006)", "(17007)", "recovery"})
    EXPECT_FALSE(has(added + all(g2), recovery)) << recovery << ": " << added;
  RunResult scan2 = t.dbutil({base, "-C", "biscan"});
  EXPECT_EQ(clusterLines(scan2.out + scan2.err), 8) << all(scan2);
  // A count is required.
  RunResult none = t.dbutil({base, "-C", "bigrow"});
  EXPECT_EQ(none.status, 2) << all(none);
  // The refusal says what is missing: no count was typed, so none was
  // negative (a word "-5" is refused as an option before this).
  const std::string noCount = all(none);
  const size_t at = noCount.find("(6588)");
  ASSERT_NE(at, std::string::npos) << noCount;
  const std::string line = noCount.substr(noCount.rfind('\n', at) + 1, at - noCount.rfind('\n', at));
  EXPECT_FALSE(has(line, "negative")) << line;
  EXPECT_TRUE(has(line, "count")) << line;
  // display lists the same ring, its cluster lines unnumbered.
  RunResult display = t.dbutil({base, "-C", "biscan", "display"});
  EXPECT_EQ(display.status, 0) << all(display);
  EXPECT_EQ(clusterLines(display.out), 8) << all(display);
  EXPECT_FALSE(has(all(display), "(4714)")) << all(display);
}

// bigrow N succeeds only when the ring gained all N clusters. The log's
// growth takes first the file's bytes past the ring (appended here, whole
// clusters), then extends the file; a count past the extent's size limit
// (10601) leaves the run with only those bytes, the file not extended, and
// says how many of the clusters it added (17064, none too), with the
// database closed cleanly: the next open recovers nothing. The ring is
// counted by biscan before and after.
TEST_P(OnEachDb, BigrowEndsNonZeroWhenTheRingGainsFewerClustersThanAsked) {
  NEED_OPEN();
  struct Case {
    int spare;          // whole clusters appended past the ring
    const char* count;  // clusters asked for
    int gained;         // clusters the ring gains
    bool complete;      // every cluster asked for was added
  };
  const Case cases[] = {
      {0, "2", 2, true},        {2, "2", 2, true},
      {2, "1000000", 2, false}, {1, "1000000", 1, false},
      {0, "1000000", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.spare) + " spare, bigrow " + c.count);
    InstallTree t;
    const std::string base = makeDb(t.work(), "demo");
    // The first open lays out the ring.
    RunResult first = t.dbutil({base, "-C", "bigrow", "0"});
    ASSERT_EQ(first.status, 0) << all(first);
    RunResult scan0 = t.dbutil({base, "-C", "biscan"});
    ASSERT_EQ(scan0.status, 0) << all(scan0);
    // The cluster size in bytes, from "...cluster size: K kb (N bytes).".
    const std::string shown = all(scan0);
    const size_t end = shown.find(" bytes).", shown.find("cluster size: "));
    ASSERT_NE(end, std::string::npos) << shown;
    const size_t open = shown.rfind('(', end);
    const long clusterBytes = std::stol(shown.substr(open + 1, end - open - 1));
    ASSERT_GT(clusterBytes, 0);
    const int ring0 = clusterLines(scan0.out + scan0.err);
    ASSERT_GT(ring0, 0) << all(scan0);
    fs::resize_file(base + ".b1", fs::file_size(base + ".b1") + uint64_t(c.spare) * clusterBytes);
    const uintmax_t sizeBefore = fs::file_size(base + ".b1");

    RunResult g = t.dbutil({base, "-C", "bigrow", c.count});
    EXPECT_TRUE(has(all(g), "(6600)")) << all(g);
    const std::string logBefore = daktest::fileBytes(base + ".lg");
    RunResult scan1 = t.dbutil({base, "-C", "biscan"});
    ASSERT_EQ(scan1.status, 0) << all(scan1);
    EXPECT_EQ(clusterLines(scan1.out + scan1.err), ring0 + c.gained) << all(scan1);
    if (c.complete) {
      EXPECT_EQ(g.status, 0) << all(g);
      EXPECT_FALSE(has(all(g), "(17064)")) << all(g);
    } else {
      EXPECT_EQ(g.status, 2) << all(g);
      EXPECT_TRUE(has(all(g), "(10601)")) << all(g);
      EXPECT_FALSE(has(all(g), "(5316)")) << all(g);
      EXPECT_TRUE(has(all(g), "by " + std::to_string(c.gained) + " of the " + c.count +
                                  " clusters asked for (17064)"))
          << all(g);
      EXPECT_EQ(fs::file_size(base + ".b1"), sizeBefore) << "the file was not extended";
      // Closed cleanly: the next full open finds a log to reopen, none to
      // recover.
      const RunResult again = t.dbutil({base, "-C", "bigrow", "0"});
      EXPECT_EQ(again.status, 0) << all(again);
      const std::string added = daktest::fileBytes(base + ".lg").substr(logBefore.size());
      for (const char* recovery : {"(5326)", "(17006)", "(17007)", "redo"})
        EXPECT_FALSE(has(added + all(again), recovery)) << recovery << ": " << added;
    }
  }
}

// bigrow's one word is a whole number of clusters that fits the count. Any
// other word, or a second one, is refused by the parser (417, status 4)
// before the database is opened: read as a number it gave 0 clusters, or a
// count wrapped past 32 bits, and the run ended 0 having grown something
// else than asked.
TEST_P(OnEachDb, BigrowRefusesAWordThatIsNotItsCount) {
  NEED_OPEN();
  InstallTree t;
  const std::string base = makeDb(t.work(), "demo");
  RunResult first = t.dbutil({base, "-C", "bigrow", "1"});
  ASSERT_EQ(first.status, 0) << all(first);
  const auto before = daktest::databaseFiles(base);
  struct Case {
    std::vector<std::string> words;
    const char* refused;
  };
  const Case cases[] = {
      {{"abc"}, "abc"},
      {{"2x"}, "2x"},
      {{"2", "extra"}, "extra"},
      {{"2", "3"}, "3"},
      {{"4294967298"}, "4294967298"},  // 2^32 + 2
      {{"2147483648"}, "2147483648"},  // one past the largest count
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {base, "-C", "bigrow"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(c.refused);
    RunResult r = t.dbutil(args);
    EXPECT_EQ(r.status, 4) << all(r);
    EXPECT_TRUE(has(all(r), "The word " + std::string(c.refused) + " is not valid")) << all(r);
    EXPECT_FALSE(has(all(r), "(6600)")) << all(r);
    EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the database is left as it was";
  }
  // The largest count is still a count: it reaches the log's growth.
  RunResult largest = t.dbutil({base, "-C", "bigrow", "2147483647"});
  EXPECT_TRUE(has(all(largest), "by 2147483647 clusters (6600)")) << all(largest);
}

// A startup option whose value goes into a 16-bit field, on the command
// line or in a parameter file, is refused past the field before the
// database is opened: the field kept the value's low bits and the command
// ran with status 0 (-bibufs 65539 as 3 buffers, 32768 as a negative count).
TEST_P(OnEachDb, AValuePastASixteenBitFieldIsRefusedBeforeTheOpen) {
  NEED_OPEN();
  InstallTree t;
  const std::string base = makeDb(t.work(), "demo");
  const std::string pf = t.work() + "/narrow.pf";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"-bibufs", "65539"}, "The value 65539 of -bibufs is outside the range 1 to 32767 (17104)."},
      {{"-bibufs", "32768"}, "The value 32768 of -bibufs is outside the range 1 to 32767 (17104)."},
      {{"-aibufs", "4294967"}, "The value 4294967 of -aibufs is outside the range 1 to 32767 (17104)."},
      {{"-Mf", "65536"}, "The value 65536 of -Mf is outside the range 0 to 32767 (17104)."},
      {{"-pf", pf}, "The value 70000 of -bibufs is outside the range 1 to 32767 (17104)."},
  };
  std::ofstream(pf) << "-bibufs 70000\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto before = daktest::databaseFiles(base);
    std::vector<std::string> args = {base};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-C", "truncate", "bi"});
    const RunResult r = t.dbutil(args);
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(has(all(r), c.says)) << all(r);
    EXPECT_FALSE(has(all(r), "(123)")) << all(r);
    EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the database is left as it was";
  }
  // The largest value the field holds is taken. Its 32,767 buffers take
  // a second or two of processor time and a few hundred megabytes: on a
  // shared core or under the sanitizers that is more than the usual wait.
  const RunResult largest =
      t.dbutil({base, "-bibufs", "32767", "-C", "truncate", "bi"}, {}, "", daktest::kHangMs);
  EXPECT_EQ(largest.status, 0) << all(largest);
  EXPECT_TRUE(has(all(largest), "(123)")) << all(largest);
}

// This program reads no server group: -servergroup ends the start-up with
// the readers' text and status 2 before the database is opened, instead of
// running the command with none of the group's settings applied.
TEST_P(OnEachDb, AServerGroupIsRefusedBeforeTheOpen) {
  NEED_OPEN();
  InstallTree t;
  const std::string base = makeDb(t.work(), "demo");
  const auto before = daktest::databaseFiles(base);
  const RunResult r = t.dbutil({base, "-servergroup", "grp", "-C", "truncate", "bi"});
  EXPECT_EQ(r.status, 2) << all(r);
  EXPECT_TRUE(has(all(r), "Error reading server group grp out of")) << all(r);
  EXPECT_TRUE(has(all(r), "server groups are not available in this program")) << all(r);
  EXPECT_FALSE(has(all(r), "(123)")) << all(r);
  EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the database is left as it was";
}

TEST_P(OnEachDb, DescribeReportsAndChangesNothing) {
  NEED_OPEN();
  InstallTree t;
  const std::string base = makeDb(t.work(), "demo");
  // Without a database log: the single-user open makes one.
  fs::remove(base + ".lg");
  // The prior open a day before the last, so that the report tells the two
  // dates apart.
  patchMaster(base, {"=I 156 v - 86400 if v >= 86400 else v + 86400"});
  const auto before = daktest::databaseFiles(base);
  RunResult r = t.dbutil({base, "-C", "describe"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(daktest::databaseFiles(base), before) << "describe changed the database";
  EXPECT_FALSE(fs::exists(base + ".lk"));
  // The report as Python makes it from the master block's bytes.
  const std::string want = daktest::python(
      "import struct, sys, time, os\n"
      "base = sys.stdin.read()\n"
      "b = open(base + '.d1', 'rb').read()[1024:1024 + 688]\n"
      "f = lambda fmt, at: struct.unpack_from(fmt, b, at)[0]\n"
      "d = lambda t: time.ctime(t)\n"
      "vers = f('=H', 16)\n"
      "lines = [' ', 'Vellamar Database Description', ' ',\n"
      "  'Database Name               : ' + os.path.abspath(base),\n"
      "  'Version                     : %d.%d' % (vers & 0x1ff, f('=i', 20)),\n"
      "  'Block Size                  : %d' % (vers & ~0x1ff),\n"
      "  'Largest Cluster             : %d' % f('=H', 684),\n"
      "  'Create Date                 : ' + d(f('=I', 148)),\n"
      "  'Last Open Date              : ' + d(f('=I', 152)),\n"
      "  'Prior Open Date             : ' + d(f('=I', 156)),\n"
      "  'Schema Change Date          : ' + d(f('=I', 632)),\n"
      "  ' ', 'Before Imaging information',\n"
      "  '  Block Size                : %d' % f('=H', 228),\n"
      "  '  Cluster Size (16K Units)  : %d' % f('=H', 132),\n"
      "  '  Last Open Date            : ' + d(f('=I', 120)),\n"
      "  ' ', 'Backup Information',\n"
      "  '  Last Full Backup Date     : *** Not yet backed up ***',\n"
      "  '  Last Incremental Backup   : *** Not yet performed ***',\n"
      "  ' ', 'Database Features', ' ',\n"
      "  '   ID   Feature                            Active  Details',\n"
      "  '  ----  ---------------------------------  ------  -------']\n"
      "names = {9: '64 Bit DBKEYS', 10: 'Large Keys', 11: '64 Bit Sequences'}\n"
      "en, act = f('=Q', 260), f('=Q', 252)\n"
      "for i in sorted(names):\n"
      "    if en >> i & 1:\n"
      "        lines.append('  %4d  %-32.32s   %-6.3s  %s' % (i, names[i], 'Yes' if act >> i & 1 else 'No', ' '))\n"
      "lines.append(' ')\n"
      "print('\\n'.join(lines))\n",
      base);
  // Every line of the report, in order.
  const std::string out = r.out + r.err;
  size_t at = 0;
  std::istringstream lines(want);
  for (std::string line; std::getline(lines, line);) {
    if (line == " ") continue;
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing: " << line << "\n" << out;
    at = found + line.size();
  }
  // And no other line among them: a section shown for what the database
  // does not have (after-imaging, two-phase commit) is as wrong as a
  // missing one.
  std::vector<std::string> shown;
  std::istringstream outLines(out);
  for (std::string line; std::getline(outLines, line);) shown.push_back(line);
  std::vector<std::string> wanted;
  std::istringstream wantLines(want);
  for (std::string line; std::getline(wantLines, line);) wanted.push_back(line);
  const auto head = std::find(shown.begin(), shown.end(), wanted.at(1));
  ASSERT_NE(head, shown.end()) << out;
  ASSERT_GE(shown.end() - head, static_cast<long>(wanted.size() - 1)) << out;
  EXPECT_EQ(std::vector<std::string>(head, head + static_cast<long>(wanted.size() - 1)),
            std::vector<std::string>(wanted.begin() + 1, wanted.end()))
      << out;
}

TEST_P(OnEachDb, RefusedOpensLeaveTheDatabaseAsItWas) {
  NEED_OPEN();
  struct Case {
    const char* what;
    std::vector<std::string> patch;
    const char* says;
  } cases[] = {
      {"void", {"=H 28 v | 0x10"}, "(613)"},
      {"conversion under way", {"=H 28 v | 0x200"}, "(1115)"},
      {"enabled bit of no feature", bitmaps("v | (1 << 20)", "v"), "(11810)"},
      {"active bit of no feature", bitmaps("v", "v | (1 << 20)"), "(11813)"},
      {"enabled check value", {"=H 680 v + 1"}, "(11812)"},
      {"active check value", {"=H 682 v + 1"}, "(11811)"},
      {"enabled outside the code's support", bitmaps("v | (1 << 4)", "v"), "(11638)"},
      {"active outside the code's support", bitmaps("v", "v | (1 << 4)"), "(11640)"},
      {"a required feature not active", bitmaps("v", "v & ~1"), "(11644)"},
  };
  InstallTree t;
  for (const Case& c : cases) {
    const std::string base = makeDb(t.work(), "refused");
    patchMaster(base, c.patch);
    const auto before = daktest::databaseFiles(base);
    RunResult r = t.dbutil({base, "-C", "truncate", "bi"});
    EXPECT_EQ(r.status, 2) << c.what << ": " << all(r);
    EXPECT_TRUE(has(all(r), c.says)) << c.what << ": " << all(r);
    EXPECT_EQ(daktest::databaseFiles(base), before) << c.what << ": the database changed";
    EXPECT_FALSE(fs::exists(base + ".lk")) << c.what;
    for (const auto& [name, bytes] : before) fs::remove(t.work() + "/" + name);
    fs::remove(base + ".lg");
  }
  // Inside the installation directory: refused unless -zallowduz is given
  // or the open is read-only.
  fs::create_directories(t.path("dbs"));
  const std::string inside = makeDb(t.path("dbs"), "duz");
  const auto before = daktest::databaseFiles(inside);
  RunResult r = t.dbutil({inside, "-C", "truncate", "bi"});
  EXPECT_EQ(r.status, 2) << all(r);
  EXPECT_TRUE(has(all(r), "(1379)")) << all(r);
  EXPECT_EQ(daktest::databaseFiles(inside), before);
  EXPECT_FALSE(fs::exists(inside + ".lk"));
  // describe opens read-only, which the check lets through; so does -RO,
  // which refuses only the commands that may change a database (it refused
  // describe too, 1611 and status 4, though describe only reads).
  RunResult readOnly = t.dbutil({inside, "-C", "describe"});
  EXPECT_EQ(readOnly.status, 0) << all(readOnly);
  EXPECT_EQ(daktest::databaseFiles(inside), before);
  RunResult roOption = t.dbutil({inside, "-RO", "-C", "describe"});
  EXPECT_EQ(roOption.status, 0) << all(roOption);
  EXPECT_FALSE(has(all(roOption), "(1611)")) << all(roOption);
  auto created = [](const std::string& out) {
    const size_t at = out.find("Create Date");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };
  EXPECT_FALSE(created(roOption.out).empty()) << all(roOption);
  EXPECT_EQ(created(roOption.out), created(readOnly.out));
  EXPECT_EQ(daktest::databaseFiles(inside), before);
  EXPECT_FALSE(fs::exists(inside + ".lk"));
  RunResult allowed = t.dbutil({inside, "-zallowduz", "-C", "truncate", "bi"});
  EXPECT_EQ(allowed.status, 0) << all(allowed);
  // A folder beside the installation, its name the installation's but for
  // the last letter, is not inside it.
  const std::string duz = t.duz();
  const std::string beside = duz.substr(0, duz.size() - 1) + (duz.back() == 'y' ? 'x' : 'y');
  fs::create_directories(beside);
  const std::string near = makeDb(beside, "near");
  RunResult nearBy = t.dbutil({near, "-C", "truncate", "bi"});
  EXPECT_EQ(nearBy.status, 0) << all(nearBy);
  EXPECT_FALSE(has(all(nearBy), "(1379)")) << all(nearBy);
}

// A named pipe where a file of the database belongs (an extent, the
// structure file, the database log or a lock file) is refused at once, by
// the commands that open it and by a copy into it: its open never waits for
// a writer, which held the command, and the lock file it had made, until it
// was killed. Once the file is back the database
// opens, as it was.
TEST_P(OnEachDb, ANamedPipeInAFilesPlaceIsRefusedWithoutWaiting) {
  NEED_OPEN();
  InstallTree t;
  const std::string base = makeDb(t.work(), "piped");
  RunResult first = t.dbutil({base, "-C", "truncate", "bi"});
  ASSERT_EQ(first.status, 0) << all(first);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : daktest::databaseFiles(base)) names.push_back(name);
  names.push_back("piped.lg");
  names.push_back("piped.lk");
  const auto before = daktest::databaseFiles(base);
  for (const std::string& name : names) {
    const std::string path = t.work() + "/" + name;
    const bool there = fs::exists(path);
    if (there) fs::rename(path, path + ".aside");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << name;
    const std::vector<std::vector<std::string>> runs = {
        {base, "-C", "describe"},
        {base, "-C", "truncate", "bi"},
        {"dakcopy", t.path("empty1024"), base, "-R"},
    };
    for (const auto& args : runs) {
      const std::string word = args[0] == base ? args[2] : args[0];
      RunResult r = t.dbutil(args, {}, "", 20000);
      EXPECT_FALSE(r.timedOut) << name << ", " << word << ": " << all(r);
      if (word == "dakcopy")
        EXPECT_NE(r.status, 0) << name << ", " << word << ": " << all(r);
      else
        EXPECT_EQ(r.status, 2) << name << ", " << word << ": " << all(r);
      EXPECT_TRUE(has(all(r), "not a regular file")) << name << ", " << word << ": " << all(r);
    }
    fs::remove(path);
    if (there) fs::rename(path + ".aside", path);
    EXPECT_FALSE(fs::exists(base + ".lk")) << name;
    EXPECT_EQ(daktest::databaseFiles(base), before) << name << ": the database changed";
  }
  RunResult after = t.dbutil({base, "-C", "describe"});
  EXPECT_EQ(after.status, 0) << all(after);
}

// truncate bi with crash protection off (-i) zeroes the log's first block
// instead of cutting the file. A log already truncated (every new database,
// and the one a first -i run leaves) is cut by the command's own open, so
// that block is not there: the command still truncates, without a fatal
// end, a core or a trace file. Each step is checked by the master block's
// state, biscan (no cluster with a counter: the log holds no note) and a
// full open that lays the ring out again.
TEST_P(OnEachDb, TruncateBiWithoutCrashProtectionOnEveryLogState) {
  NEED_OPEN();
  InstallTree t;
  const std::string base = makeDb(t.work(), "demo");
  const auto noteless = [&](const char* step) {
    const RunResult scan = t.dbutil({base, "-C", "biscan"});
    EXPECT_EQ(scan.status, 0) << step << ": " << all(scan);
    EXPECT_EQ(all(scan).find("Ctr:-"), std::string::npos) << step << ": " << all(scan);
    for (size_t at = 0; (at = all(scan).find("Ctr:", at)) != std::string::npos; ++at)
      EXPECT_EQ(all(scan).compare(at, 6, "Ctr:0\n"), 0) << step << ": " << all(scan);
  };
  struct Step {
    const char* what;
    std::vector<std::string> before;  // a command that leaves the log in this state
  } steps[] = {
      {"the log as made", {}},
      {"a log the last -i run truncated", {}},
      {"a live log", {"-C", "bigrow", "1"}},
      {"a live log grown again", {"-C", "bigrow", "3"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (!s.before.empty()) {
      std::vector<std::string> args = {base};
      args.insert(args.end(), s.before.begin(), s.before.end());
      const RunResult prep = t.dbutil(args);
      ASSERT_EQ(prep.status, 0) << all(prep);
      ASSERT_NE(readMaster(base).bistate, 19) << "the log is live";
    }
    const RunResult cut = t.dbutil({base, "-C", "truncate", "bi", "-i", "-G", "0"});
    EXPECT_EQ(cut.status, 0) << all(cut);
    EXPECT_TRUE(has(all(cut), "(123)")) << all(cut);
    for (const char* fatal : {"(612)", "(2329)", "(439)"}) EXPECT_FALSE(has(all(cut), fatal)) << all(cut);
    // A trace file is what a fatal end writes; each step is judged alone.
    std::vector<fs::path> traces;
    for (const auto& entry : fs::directory_iterator(t.work()))
      if (entry.path().filename().string().rfind("daktrace", 0) == 0) traces.push_back(entry.path());
    EXPECT_TRUE(traces.empty()) << traces.front();
    for (const fs::path& p : traces) fs::remove(p);
    EXPECT_EQ(readMaster(base).bistate, 19);
    noteless(s.what);
  }
  // The next full open lays out a fresh ring and closes it cleanly.
  const RunResult open = t.dbutil({base, "-C", "bigrow", "0"});
  EXPECT_EQ(open.status, 0) << all(open);
  const RunResult scan = t.dbutil({base, "-C", "biscan"});
  EXPECT_EQ(scan.status, 0) << all(scan);
  EXPECT_GE(clusterLines(scan.out + scan.err), 4) << all(scan);
}

INSTANTIATE_TEST_SUITE_P(DbCommands, OnEachDb, ::testing::Values("mkdb", "rbcreate"),
                         [](const auto& info) { return std::string(info.param); });

// bigrow N on a log whose clusters are smaller than the file's unit of
// growth (16 blocks): the ring takes every cluster the file gained, more
// than asked, and the run says how many (17693) after the count it was
// asked for (6600); where the unit holds whole clusters it gains exactly N
// and says nothing more. The gain is counted by biscan and by the file's
// size.
TEST(DbCommands, BigrowSaysHowManyClustersTheRingGainedWhenItIsMoreThanAsked) {
  InstallTree t;
  struct Case {
    const char* bi;     // truncate bi -bi: the cluster size in kilobytes
    const char* count;  // clusters asked for
  };
  const Case cases[] = {{"16", "5"}, {"16", "8"}, {"16", "1"}, {"128", "2"}, {"128", "3"}};
  int more = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("-bi ") + c.bi + ", bigrow " + c.count);
    const std::string dir = t.work() + "/grow" + c.bi + "_" + c.count;
    fs::create_directories(dir);
    std::ofstream(dir + "/db.st") << "b .\nd \"Schema Area\" .\n";
    RunResult r = daktest::run({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env(), "", daktest::kHangMs, dir);
    ASSERT_EQ(r.status, 0) << all(r);
    const std::string base = dir + "/db";
    ASSERT_EQ(t.dbutil({base, "-C", "truncate", "bi", "-bi", c.bi}).status, 0);
    ASSERT_EQ(t.dbutil({base, "-C", "bigrow", "0"}).status, 0);  // lays out the ring
    const RunResult scan0 = t.dbutil({base, "-C", "biscan"});
    const std::string shown = all(scan0);
    const size_t end = shown.find(" bytes).", shown.find("cluster size: "));
    ASSERT_NE(end, std::string::npos) << shown;
    const size_t open = shown.rfind('(', end);
    const long clusterBytes = std::stol(shown.substr(open + 1, end - open - 1));
    const int ring0 = clusterLines(shown);
    const uintmax_t size0 = fs::file_size(base + ".b1");

    const RunResult g = t.dbutil({base, "-C", "bigrow", c.count});
    EXPECT_EQ(g.status, 0) << all(g);
    const RunResult scan1 = t.dbutil({base, "-C", "biscan"});
    const int gained = clusterLines(all(scan1)) - ring0;
    const int asked = std::stoi(c.count);
    EXPECT_GE(gained, asked) << all(scan1);
    EXPECT_EQ(static_cast<long long>(fs::file_size(base + ".b1") - size0),
              static_cast<long long>(gained) * clusterBytes);
    const std::string out = all(g);
    EXPECT_TRUE(has(out, "by " + std::string(c.count) + " clusters (6600)")) << out;
    if (gained > asked) {
      ++more;
      EXPECT_TRUE(has(out, "grew by " + std::to_string(gained) + " clusters, more than the " + c.count +
                               " asked for"))
          << out;
      EXPECT_LT(out.find("(6600)"), out.find("(17693)")) << out;
    } else {
      EXPECT_FALSE(has(out, "(17693)")) << out;
    }
  }
  // 16 KB clusters in 8 KB blocks: 5 clusters are 10 blocks, and the file
  // takes 16.
  EXPECT_GE(more, 1);
}

// truncate bi -biblocksize N: N kilobytes, 0 for 1, past 16 taken as 16
// (17670); then a block no smaller than the database's (4096 bytes here)
// that divides the cluster (16 KB, or 48 KB with -bi 48), the largest not
// above the request. Any size other than the one asked for is said
// (17669), unless the block layer's refusal of a size says it (1084). The
// size the log takes is read back by biscan.
TEST(DbCommands, TruncateBiSaysWhenItTakesAnotherBlockSizeThanAsked) {
  InstallTree t;
  struct Case {
    const char* n;
    const char* bi;  // -bi in kilobytes, or none
    int taken;       // bytes
    std::vector<int> said, unsaid;
  };
  const Case cases[] = {
      {"0", nullptr, 4096, {17669}, {17670}},
      {"1", nullptr, 4096, {17669}, {17670}},
      {"2", nullptr, 4096, {17669}, {17670}},
      {"3", nullptr, 4096, {17669}, {17670}},
      {"4", nullptr, 4096, {}, {17669, 17670}},
      {"8", nullptr, 8192, {}, {17669, 17670}},
      {"16", nullptr, 16384, {}, {17669, 17670}},
      {"17", nullptr, 16384, {17670}, {17669}},
      {"32", nullptr, 16384, {17670}, {17669}},
      {"10", "48", 8192, {17669}, {17670}},
      {"16", "48", 16384, {}, {17669, 17670}},
      {"12", "48", 4096, {1084}, {17669, 17670}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("-biblocksize ") + c.n + (c.bi ? std::string(" -bi ") + c.bi : ""));
    const std::string dir = t.work() + "/bs" + c.n + (c.bi ? c.bi : "");
    fs::create_directories(dir);
    std::ofstream(dir + "/db.st") << "b .\nd \"Schema Area\" .\n";
    RunResult r = daktest::run({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env(), "", daktest::kHangMs, dir);
    ASSERT_EQ(r.status, 0) << all(r);
    std::vector<std::string> words = {dir + "/db", "-C", "truncate", "bi", "-biblocksize", c.n};
    if (c.bi) words.insert(words.end(), {"-bi", c.bi});
    r = t.dbutil(words);
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), "(123)")) << all(r);
    for (int m : c.said) EXPECT_TRUE(has(all(r), "(" + std::to_string(m) + ")")) << m << ": " << all(r);
    for (int m : c.unsaid) EXPECT_FALSE(has(all(r), "(" + std::to_string(m) + ")")) << m << ": " << all(r);
    // The refusal names the file that cannot take the size.
    if (std::find(c.said.begin(), c.said.end(), 1084) != c.said.end()) {
      EXPECT_TRUE(has(all(r), "file " + dir + "/db.b1 cannot take blocks of 12288 bytes")) << all(r);
    }
    const RunResult scan = t.dbutil({dir + "/db", "-C", "biscan"});
    EXPECT_TRUE(has(all(scan), "block size: " + std::to_string(c.taken) + " bytes")) << all(scan);
  }
}

// truncate bi -biblocksize with crash protection off (-i), which zeroes the
// log's first block instead of cutting the file: the file must still take
// the block size the master block now records. A log already truncated is
// a header block of the old size alone, shorter than a header of a larger
// new size; the next open refused such a file (17681) for good. Each run is
// followed by a full open and biscan, which must read the new size.
TEST(DbCommands, TruncateBiWithoutCrashProtectionTakesANewBlockSize) {
  InstallTree t;
  struct Case {
    bool live;         // the log holds a ring (a full open ran first)
    const char* size;  // -biblocksize, kilobytes
    const char* bi;    // -bi, or none
    int taken;         // bytes
  };
  // The seed's log has 8192-byte blocks over a 4096-byte database block.
  const Case cases[] = {
      {false, "16", nullptr, 16384}, {false, "4", nullptr, 4096}, {false, "16", "64", 16384},
      {false, "8", nullptr, 8192},   {true, "16", nullptr, 16384}, {true, "4", nullptr, 4096},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.live ? "live" : "truncated") + " log, -biblocksize " + c.size +
                 (c.bi ? std::string(" -bi ") + c.bi : ""));
    const std::string dir = t.work() + "/noi" + std::to_string(n++);
    fs::create_directories(dir);
    std::ofstream(dir + "/db.st") << "b .\nd \"Schema Area\" .\n";
    RunResult r = daktest::run({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env(), "", daktest::kHangMs, dir);
    ASSERT_EQ(r.status, 0) << all(r);
    if (c.live) {
      ASSERT_EQ(t.dbutil({dir + "/db", "-C", "bigrow", "1"}).status, 0);
    }
    std::vector<std::string> words = {dir + "/db", "-C", "truncate", "bi", "-i", "-G", "0", "-biblocksize", c.size};
    if (c.bi) words.insert(words.end(), {"-bi", c.bi});
    r = t.dbutil(words);
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), "(123)")) << all(r);
    const RunResult open = t.dbutil({dir + "/db", "-C", "bigrow", "0"});
    EXPECT_EQ(open.status, 0) << all(open);
    EXPECT_FALSE(has(all(open), "(17681)")) << all(open);
    const RunResult scan = t.dbutil({dir + "/db", "-C", "biscan"});
    EXPECT_EQ(scan.status, 0) << all(scan);
    EXPECT_TRUE(has(all(scan), "block size: " + std::to_string(c.taken) + " bytes")) << all(scan);
    EXPECT_GE(clusterLines(scan.out + scan.err), 4) << all(scan);
  }
}

TEST(DbCommands, AnAreaCutBeforeItsObjectBlockIsRefused) {
  NEED_OPEN();
  InstallTree t;
  // Area 7's only extent (variable) cut to its header block, or to that
  // and the area block: the object block (file block 2) is gone.
  for (const off_t blocks : {1, 2}) {
    SCOPED_TRACE(blocks);
    const std::string base = makeDb(t.work(), "cut" + std::to_string(blocks));
    const std::string extent = daktest::extentPath(base, 7, 1);
    ASSERT_EQ(t.dbutil({base, "-C", "describe"}).status, 0) << "the whole database";
    ASSERT_EQ(::truncate(extent.c_str(), blocks * 1024), 0);
    RunResult r = t.dbutil({base, "-C", "describe"});
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), "Unable to read " + extent)) << all(r);
    EXPECT_TRUE(has(all(r), "(3543)")) << all(r);
    EXPECT_FALSE(has(all(r), "Dbdes session end")) << all(r);
    EXPECT_EQ(fs::file_size(extent), uintmax_t(blocks) * 1024);
  }
}

TEST(DbCommands, AnAreaWhoseBlockTwoIsNotAnObjectBlockIsRefused) {
  NEED_OPEN();
  InstallTree t;
  const std::string base = makeDb(t.work(), "notobj");
  const std::string extent = daktest::extentPath(base, 7, 1);
  ASSERT_EQ(t.dbutil({base, "-C", "describe"}).status, 0) << "the whole database";
  // Area 7's block 2 marked as a row block (type 3, the header's fifth byte).
  {
    std::fstream f(extent, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2 * 1024 + 4);
    f.put(char(3));
    ASSERT_TRUE(f.good());
  }
  const auto blockTwo = [&] { return daktest::fileBytes(extent).substr(2 * 1024, 1024); };
  const std::string before = blockTwo();
  RunResult r = t.dbutil({base, "-C", "describe"});
  EXPECT_NE(r.status, 0) << all(r);
  EXPECT_TRUE(has(all(r), "Unable to read the area object block of " + extent + " (6854)")) << all(r);
  EXPECT_FALSE(has(all(r), "Dbdes session end")) << all(r);
  EXPECT_TRUE(blockTwo() == before);
}

TEST(DbCommands, AKilledProcessLeavesADatabaseThatRecoversOrTheForceRoadOpens) {
  NEED_OPEN();
  InstallTree t;
  ASSERT_TRUE(killInsideAChange(t, true));
  const std::string base = t.work() + "/demo";
  const auto before = daktest::databaseFiles(base);
  RunResult d = t.dbutil({base, "-C", "describe"});
  EXPECT_EQ(d.status, 0) << all(d);
  EXPECT_TRUE(has(all(d), "Vellamar Database Description")) << all(d);
  EXPECT_EQ(daktest::databaseFiles(base), before);
  // A confirmed -F takes the force road: the truncation runs.
  RunResult f = t.dbutil({base, "-F", "-C", "truncate", "bi"}, {}, "y\n");
  EXPECT_EQ(f.status, 0) << all(f);
  EXPECT_TRUE(has(all(f), "(123)")) << all(f);
  EXPECT_FALSE(fs::exists(base + ".lk"));
  // Killed again: the full open recovers without -F (redo ran).
  ASSERT_TRUE(killInsideAChange(t, false));
  RunResult r = t.dbutil({base, "-C", "truncate", "bi"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_FALSE(has(all(r), "(17006)")) << all(r);
  EXPECT_TRUE(has(daktest::fileBytes(base + ".lg"), "(7161)"));
  EXPECT_FALSE(fs::exists(base + ".lk"));
}

// A log command whose words are wrong is refused before the database is
// touched: on a database a killed process left, whose open would run crash
// recovery, take the lock file and write the log, every refusal leaves the
// files, the database log and the lock file's absence as they were. bigrow
// without its count opened the database (and so recovered it) before it
// said that the count was missing.
TEST(DbCommands, BadWordsOfALogCommandAreRefusedBeforeTheOpen) {
  NEED_OPEN();
  InstallTree t;
  ASSERT_TRUE(killInsideAChange(t, true));
  const std::string base = t.work() + "/demo";
  const auto files = daktest::databaseFiles(base);
  const std::string log = daktest::fileBytes(base + ".lg");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{base, "-C", "bigrow"}, 2, "(6588)"},
      {{base, "-C", "bigrow", "many"}, 4, "(417)"},
      {{base, "-C", "biscan", "check", "everything"}, 4, "(417)"},
      {{base, "-C", "truncate", "bi", "now"}, 4, "(417)"},
      {{base, "-C", "truncate", "logs"}, 4, "(417)"},
      {{"daklog"}, 2, "(1370)"},
      {{"daklog", base, "-online", "again"}, 2, "Usage is"},
      {{"daklog", base, "now"}, 2, "Usage is"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    const RunResult r = t.dbutil(c.args);
    EXPECT_EQ(r.status, c.status) << all(r);
    EXPECT_TRUE(has(all(r), c.says)) << all(r);
    EXPECT_FALSE(has(all(r), "(6600)")) << all(r);
    EXPECT_TRUE(daktest::databaseFiles(base) == files) << "the database changed";
    EXPECT_EQ(daktest::fileBytes(base + ".lg"), log) << "the database log changed";
    EXPECT_FALSE(fs::exists(base + ".lk"));
  }
  // The same database is changed by a command that runs: the comparison
  // above would see an open.
  const RunResult grow = t.dbutil({base, "-C", "bigrow", "0"});
  EXPECT_EQ(grow.status, 0) << all(grow);
  EXPECT_FALSE(daktest::databaseFiles(base) == files) << "the open recovered nothing";
}

TEST(DbCommands, HolderAndBusyOfAServerLock) {
  NEED_OPEN();
  InstallTree t;
  const std::string base = makeDb(t.work(), "demo");
  // A multi-user lock file that this live process holds, as a server's:
  // as it was created (mode 5, being started) and after the server's
  // rewrite (mode 2).
  struct Case {
    int mode, holder, busy;
  } cases[] = {{5, 16, 64}, {2, 16, 6}};
  for (const Case& c : cases) {
    fs::remove(base + ".lk");
    daktest::python(
        "import struct, sys, socket\n"
        "path, mode, pid = sys.stdin.read().split()\n"
        "open(path, 'wb').write(struct.pack('=ii257s', int(mode), int(pid),\n"
        "                                    socket.gethostname().encode()))\n",
        base + ".lk " + std::to_string(c.mode) + " " + std::to_string(::getpid()));
    const int fd = ::open((base + ".lk").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::string lock = daktest::fileBytes(base + ".lk");
    EXPECT_EQ(t.dbutil({base, "-C", "holder"}).status, c.holder) << c.mode;
    EXPECT_EQ(t.dbutil({base, "-C", "busy"}).status, c.busy) << c.mode;
    // An open is refused without calling the server a single-user holder (263).
    const RunResult d = t.dbutil({base, "-C", "describe"});
    EXPECT_NE(d.status, 0) << all(d);
    EXPECT_FALSE(has(all(d), "(263)")) << all(d);
    EXPECT_EQ(daktest::fileBytes(base + ".lk"), lock) << "another's lock file is left alone";
    ::close(fd);
  }
}

// Every command that opens the database, run while another process holds
// it open in its private environment, names the holder's lock and ends
// non-zero, changing nothing; the lock tests report the holder. The
// description's road (the one that may attach to a running server) once
// ended 2 without a word on a lock still marked as being started.
TEST(DbCommands, EveryOpeningCommandSaysWhyAHeldDatabaseIsRefused) {
  NEED_OPEN();
  InstallTree t;
  Child p;
  ASSERT_TRUE(holdDemo(t, &p, true, ""));
  const std::string base = t.work() + "/demo";
  const auto [mode, pid] = readLock(base);
  ASSERT_EQ(pid, p.pid());
  // What the lock tests answer for each mode a holder writes.
  const std::map<long, std::pair<int, int>> lockTests = {{1, {14, 6}}, {2, {16, 6}}, {5, {16, 64}}};
  ASSERT_TRUE(lockTests.count(mode)) << mode;
  const std::string named = mode == 1 ? "(263)" : "(276)";
  const auto before = daktest::databaseFiles(base);
  const std::string lock = daktest::fileBytes(base + ".lk");
  struct Case {
    std::vector<std::string> words;
    std::string input;
  };
  const Case cases[] = {
      {{"-C", "describe"}, ""},
      {{"-C", "truncate", "bi"}, ""},
      {{"-C", "bigrow", "1"}, ""},
      {{"-C", "biscan"}, ""},
      {{"-F", "-C", "truncate", "bi"}, "y\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{base};
    args.insert(args.end(), c.words.begin(), c.words.end());
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    SCOPED_TRACE(line);
    RunResult r = t.dbutil(args, {}, c.input);
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), named)) << all(r);
    EXPECT_EQ(daktest::databaseFiles(base), before);
    EXPECT_TRUE(daktest::fileBytes(base + ".lk") == lock) << "the holder's lock file is kept";
  }
  EXPECT_EQ(t.dbutil({base, "-C", "holder"}).status, lockTests.at(mode).first);
  EXPECT_EQ(t.dbutil({base, "-C", "busy"}).status, lockTests.at(mode).second);
  p.closeStdin();
  p.kill(SIGKILL);
  p.wait();
}

// The description of a database whose lock file holds what no opener
// leaves, or nothing: a mode no opener writes is refused with a plain
// message and a non-zero exit, not a fatal end with a core and a trace
// file; an empty file is refused while it may still be being made, and
// taken over once older than any making takes (its maker is gone). A
// refused run leaves the lock file and the database as they were.
TEST(DbCommands, DescribeOnALockFileOfGarbageOrOfNothing) {
  NEED_OPEN();
  InstallTree t;
  const std::string base = makeDb(t.work(), "demo");
  struct Case {
    const char* what;
    std::string bytes;  // the lock file's contents
    bool aged;          // written two minutes in the past
    bool refused;
    std::vector<std::string> messages;
  };
  std::string garbage(265, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = char(0x9d + 37 * i);
  // Mode 9, process 1, this host: a whole record but for its mode.
  const std::string badModeBytes = lockRecord(9, 1);
  const Case cases[] = {
      {"bytes of no record", garbage, false, true, {"which no opener writes", "unknown mode of use (331)"}},
      {"a mode no opener writes", badModeBytes, true, true, {"holds the mode 9, which no opener writes", "(331)"}},
      {"empty, fresh", "", false, true, {"too short to hold its mode (1383)"}},
      {"empty, old", "", true, false, {"(451)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = daktest::databaseFiles(base);
    writeAll(base + ".lk", c.bytes);
    if (c.aged) {
      const struct timespec past[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (base + ".lk").c_str(), past, 0), 0);
    }
    const RunResult r = t.dbutil({base, "-C", "describe"});
    for (const std::string& m : c.messages) EXPECT_TRUE(has(all(r), m)) << m << "\n" << all(r);
    EXPECT_FALSE(has(all(r), "(439)")) << all(r);
    for (const std::string& name : daktest::namesIn(t.work())) EXPECT_NE(name.rfind("daktrace", 0), 0u) << name;
    if (c.refused) {
      EXPECT_NE(r.status, 0) << all(r);
      EXPECT_TRUE(daktest::fileBytes(base + ".lk") == c.bytes) << "the lock file was changed or removed";
      EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the refused run changed the database";
    } else {
      EXPECT_EQ(r.status, 0) << all(r);
      EXPECT_FALSE(fs::exists(base + ".lk"));
    }
    fs::remove(base + ".lk");
  }
  // A folder in the lock file's place is said to be no file (316), as a
  // named pipe there is, not taken for a lock too short for its mode (1383).
  const auto before = daktest::databaseFiles(base);
  fs::create_directory(base + ".lk");
  const RunResult r = t.dbutil({base, "-C", "describe"});
  EXPECT_NE(r.status, 0) << all(r);
  EXPECT_TRUE(has(all(r), "demo.lk, not a regular file (316)")) << all(r);
  EXPECT_FALSE(has(all(r), "(1383)") || has(all(r), "(439)")) << all(r);
  EXPECT_TRUE(fs::is_directory(base + ".lk"));
  EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the refused run changed the database";
}

// A power loss leaves the lock file of the process that had the database
// open, its record whole; after the restart its process id is soon another
// process's, and within one boot too ids are handed out again. A lock file
// whose flock nobody holds is stale whatever its process id names now and
// whenever it was written: it was refused as in use (263) until someone
// removed it by hand. One whose flock is held is still refused.
TEST(DbCommands, ALockWhoseFlockNobodyHoldsIsStaleThoughItsProcessIdIsAlive) {
  NEED_OPEN();
  InstallTree t;
  const std::string base = makeDb(t.work(), "demo");
  struct timespec real {}, boot {};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &real), 0);
  ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &boot), 0);
  const time_t booted = real.tv_sec - boot.tv_sec;
  struct Case {
    const char* what;
    time_t written;
    bool held;
    bool takenOver;
  } cases[] = {
      {"before this boot", booted - 3600, false, true},
      {"before this boot, held", booted - 3600, true, false},
      {"since this boot", real.tv_sec, false, true},
      {"since this boot, held", real.tv_sec, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Single-user, this process (alive), this host.
    const std::string rec = lockRecord(1, int32_t(::getpid()));
    writeAll(base + ".lk", rec);
    const struct timespec when[2] = {{c.written, 0}, {c.written, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (base + ".lk").c_str(), when, 0), 0);
    const int fd = ::open((base + ".lk").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    if (c.held) {
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    const auto before = daktest::databaseFiles(base);
    const RunResult r = t.dbutil({base, "-C", "describe"});
    ::close(fd);
    if (c.takenOver) {
      EXPECT_EQ(r.status, 0) << all(r);
      EXPECT_FALSE(fs::exists(base + ".lk"));
    } else {
      EXPECT_NE(r.status, 0) << all(r);
      EXPECT_TRUE(has(all(r), "in use in single-user mode (263)")) << all(r);
      EXPECT_TRUE(daktest::fileBytes(base + ".lk") == rec) << "the lock file was changed or removed";
      EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the refused run changed the database";
    }
    fs::remove(base + ".lk");
  }
}

// The open of a command that may attach to a running server tests the lock
// first, making the lock file for the test: a structure file it then cannot
// open (a folder in its place) ends the run, the lock file gone again.
TEST(DbCommands, AStructureFileThatWillNotOpenLeavesNoLockFile) {
  NEED_OPEN();
  InstallTree t;
  const std::string base = makeDb(t.work(), "demo");
  fs::remove(base + ".db");
  fs::create_directory(base + ".db");
  RunResult r = t.dbutil({base, "-C", "describe"});
  EXPECT_NE(r.status, 0) << all(r);
  EXPECT_FALSE(fs::exists(base + ".lk")) << all(r);
}

// A database whose files this user may only read (its folder open, so that
// the lock file and the log can be made): describe reads it, and nothing of
// it changes.
TEST(DbCommands, DescribeNeedsOnlyTheRightToReadTheDatabase) {
  NEED_OPEN();
  const std::vector<std::string> asOther = daktest::asOtherUser();
  if (asOther.empty()) GTEST_SKIP() << "this process may not run a command as another user";
  InstallTree t;
  t.openToOthers();
  const std::string dir = t.work() + "/readonly";
  fs::create_directories(dir);
  const std::string base = makeDb(dir, "demo");
  fs::remove(base + ".lg");
  for (const auto& e : fs::directory_iterator(dir))
    fs::permissions(e.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir, fs::perms::all);
  const auto before = daktest::databaseFiles(base);
  std::vector<std::string> args = asOther;
  args.insert(args.end(), {t.exe(), base, "-C", "describe"});
  const RunResult r = daktest::run(args, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(has(all(r), "Vellamar Database Description")) << all(r);
  EXPECT_FALSE(has(all(r), "(43)")) << all(r);
  EXPECT_TRUE(daktest::databaseFiles(base) == before) << "describe changed the database";
  EXPECT_FALSE(fs::exists(base + ".lk"));
}

// A symbolic link in the database log's place (to a file of someone
// else's, or to one that does not exist) is never written through: the
// commands that write the log and daklog, which rewrites it, refuse it with
// the reason, and the file it names stays as it was or absent.
TEST(DbCommands, ASymbolicLinkInTheLogsPlaceIsNeverWrittenThrough) {
  NEED_OPEN();
  InstallTree t;
  const std::string base = makeDb(t.work(), "demo");
  const std::string victim = t.work() + "/victim";
  const std::string absent = t.work() + "/absent";
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "a line of someone else's file " + std::to_string(i) + "\n";
  struct Case {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{base, "-C", "describe"}, "(2257)"},
      {{base, "-C", "bigrow", "1"}, "(2257)"},
      {{"daklog", base}, "(43)"},
  };
  for (const Case& c : cases) {
    for (const std::string& target : {victim, absent}) {
      SCOPED_TRACE(c.words[c.words.size() > 3 ? 2 : 0] + " " + c.words.back() + " -> " + target);
      writeAll(victim, lines);
      fs::remove(absent);
      fs::remove(base + ".lg");
      fs::create_symlink(target, base + ".lg");
      const RunResult r = t.dbutil(c.words);
      EXPECT_NE(r.status, 0) << all(r);
      if (target == victim) {
        EXPECT_TRUE(has(all(r), c.message)) << all(r);
      }
      EXPECT_EQ(daktest::fileBytes(victim), lines) << all(r);
      EXPECT_FALSE(fs::exists(absent)) << all(r);
      EXPECT_TRUE(fs::is_symlink(base + ".lg"));
      EXPECT_FALSE(fs::exists(base + ".lk")) << all(r);
    }
  }
  // The database itself was never touched, and opens with a log of its own:
  // describe, which only reads, makes none; the next open for change does.
  fs::remove(base + ".lg");
  const RunResult r = t.dbutil({base, "-C", "describe"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_FALSE(fs::exists(base + ".lg"));
  const RunResult changed = t.dbutil({base, "-C", "truncate", "bi"});
  EXPECT_EQ(changed.status, 0) << all(changed);
  EXPECT_TRUE(fs::is_regular_file(base + ".lg"));
}

TEST(Daklog, KeepsTheLinesOfTheLastBytes) {
  InstallTree t;
  const std::string db = t.work() + "/demo";
  // A log far longer than the tail, one of exactly the tail, and one whose
  // last 3072 bytes hold no line end at all (nothing of it is kept).
  const std::string noNewline = "start\n" + std::string(4000, 'x');
  for (const std::string& log : {logOf(10000), logOf(3072), noNewline}) {
    writeAll(db + ".lg", log);
    RunResult r = t.dbutil({"daklog", db});
    ASSERT_EQ(r.status, 0) << log.size() << ": " << all(r);
    EXPECT_NE(r.out.find("The status of the log file for"), std::string::npos) << all(r);
    EXPECT_NE(r.out.find("is now:"), std::string::npos) << all(r);
    const std::string after = daktest::fileBytes(db + ".lg");
    std::string want = keptHex(log);
    while (!want.empty() && want.back() == '\n') want.pop_back();
    // The kept bytes come first; the tool's own end mark may follow them.
    const std::string got = daktest::hexOf(after);
    ASSERT_GE(got.size(), want.size()) << log.size();
    EXPECT_EQ(got.substr(0, want.size()), want) << log.size();
    const std::string rest = after.substr(want.size() / 2);
    EXPECT_TRUE(rest.empty() || rest.find("dakutil log end") != std::string::npos) << rest;
    // Nothing of the old log follows the kept lines: a tail without a line
    // end keeps nothing, not the piece of a line.
    EXPECT_EQ(rest.find(log.substr(log.size() - 32)), std::string::npos) << log.size();
    // The status headings are shown, not logged: in the log a heading would
    // stand without the status line it introduces.
    EXPECT_EQ(rest.find("The status of the log file"), std::string::npos) << rest;
    // The status lines name the log, before and after the cut.
    const size_t first = r.out.find(db + ".lg");
    ASSERT_NE(first, std::string::npos) << all(r);
    EXPECT_NE(r.out.find(db + ".lg", first + 1), std::string::npos) << all(r);
  }
}

TEST(Daklog, RefusalsLeaveTheLogAsItWas) {
  InstallTree t;
  const std::string db = t.work() + "/demo";
  struct Case {
    const char* what;
    std::string log;          // the log's bytes ("" with noLog: none)
    bool noLog, lock, online, fifo;
    int status;
    const char* says;
  } cases[] = {
      {"short by one byte", logOf(3071), false, false, false, false, 1,
       "is less than 3072 bytes - truncation aborted."},
      {"empty", "", false, false, false, false, 1, "is less than 3072 bytes"},
      {"lock file", logOf(8000), false, true, false, false, 2, "This indicates one of"},
      {"no log", "", true, false, false, false, 2, "You do not have a log file -- "},
      {"not a regular file", "", true, false, false, true, 2, "You do not have a log file -- "},
  };
  for (const Case& c : cases) {
    fs::remove(db + ".lg");
    fs::remove(db + ".lk");
    if (!c.noLog) writeAll(db + ".lg", c.log);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo((db + ".lg").c_str(), 0600), 0);
    }
    if (c.lock) writeAll(db + ".lk", "held");
    std::vector<std::string> args{"daklog", db};
    if (c.online) args.push_back("-online");
    RunResult r = t.dbutil(args, {}, "", daktest::kHangMs);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << all(r);
    EXPECT_NE(all(r).find(c.says), std::string::npos) << c.what << ": " << all(r);
    EXPECT_NE(all(r).find("(12866)"), std::string::npos) << c.what << ": " << all(r);
    if (!c.noLog) {
      EXPECT_EQ(daktest::fileBytes(db + ".lg"), c.log) << c.what;
    }
    if (c.lock) {
      // All eight advice lines, the lock file named in the first and seventh.
      for (const char* line : {"The database is in use by another user.",
                               "The last session terminated abnormally.",
                               "To truncate the log file while the database",
                               "is running, use the daklog -online option.",
                               "If you are CERTAIN the database is not in use",
                               "and try again."})
        EXPECT_NE(all(r).find(line), std::string::npos) << line;
      EXPECT_NE(all(r).find("The file " + db + ".lk exists."), std::string::npos) << all(r);
      EXPECT_NE(all(r).find("simply remove the " + db + ".lk"), std::string::npos) << all(r);
    }
  }
  // -online goes on beside the lock file.
  fs::remove(db + ".lg");
  writeAll(db + ".lg", logOf(8000));
  writeAll(db + ".lk", "held");
  RunResult r = t.dbutil({"daklog", db, "-online"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_LT(fs::file_size(db + ".lg"), 8000u);
}

// A cut ended between its two steps (writing the kept lines, cutting the
// file to them) loses none of the kept lines: they stand at the front of
// the log and again at its end, and the next cut keeps them.
TEST(Daklog, ACutEndedPartWayKeepsTheLinesItKeeps) {
  InstallTree t;
  const std::string db = t.work() + "/demo";
  const std::string log = logOf(10000);
  const std::string hex = keptHex(log);
  std::string kept;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) kept += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  ASSERT_GT(kept.size(), 3000u);
  writeAll(db + ".lg", log);
  Child c;
  ASSERT_TRUE(c.start({t.exe(), "daklog", db}, t.env({{"DAKTESTLOGCUTHOLD", "1"}}), t.work()));
  ASSERT_TRUE(c.waitForOutput("held logcut", daktest::kHangMs));
  c.kill(SIGKILL);
  const RunResult r = c.wait();
  ASSERT_EQ(r.signal, SIGKILL) << all(r);
  EXPECT_TRUE(has(daktest::fileBytes(db + ".lg"), kept)) << "the kept lines were lost";
  const RunResult again = t.dbutil({"daklog", db});
  EXPECT_EQ(again.status, 0) << all(again);
  const std::string after = daktest::fileBytes(db + ".lg");
  // The last whole line of the old log survives both runs.
  const std::string last = log.substr(0, log.rfind('\n'));
  EXPECT_TRUE(has(after, last.substr(last.rfind('\n') + 1) + "\n")) << after;
  EXPECT_LT(after.size(), 8000u);
}

// A name whose last part is empty names no database: its log would be the
// hidden file ".lg" of that folder (a user's own file), which daklog must
// leave as it is.
TEST(Daklog, ANameWithoutALastPartIsRefusedAsMissing) {
  InstallTree t;
  fs::create_directories(t.work() + "/sub");
  const std::string log = logOf(8000);
  writeAll(t.work() + "/sub/.lg", log);
  writeAll(t.work() + "/.lg", log);
  for (const std::string& name : std::vector<std::string>{"sub/", "sub/.db", t.work() + "/sub//", ""}) {
    SCOPED_TRACE(name);
    RunResult r = t.dbutil({"daklog", name});
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_NE(all(r).find("A database name is required (300)."), std::string::npos) << all(r);
    EXPECT_TRUE(daktest::fileBytes(t.work() + "/sub/.lg") == log) << "sub/.lg changed";
    EXPECT_TRUE(daktest::fileBytes(t.work() + "/.lg") == log) << ".lg changed";
  }
}

// No backup is built, and no online backup: the backup tool word (or its
// synonym), offline, incremental or with the word "online" that no parser
// makes the online row of, is refused before any volume is made and with
// the database files byte for byte as they were; nothing says a backup ran,
// nor that an online one was cut short.
TEST(Backup, TheToolWordIsRefusedWithoutAVolumeOrAChange) {
  InstallTree t;
  const std::string dir = t.work() + "/bk";
  fs::create_directories(dir);
  std::ofstream(dir + "/db.st") << "b .\nd \"Schema Area\" .\n";
  RunResult r = daktest::run({t.exe(), "dakstrct", "create", "db", "db.st"}, t.env(), "", daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  r = daktest::run({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env(), "", daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  auto files = [&] {
    std::map<std::string, std::string> bytes;
    for (const auto& f : fs::directory_iterator(dir))
      if (f.path().extension() != ".lg") bytes[f.path().filename()] = daktest::fileBytes(f.path());
    return bytes;
  };
  const auto before = files();
  struct Case {
    std::vector<std::string> words;
    int status;
    const char* says;
  } cases[] = {
      {{"zudoraz", "db", "dev.bak"}, 4, "The command Zudoraz is not available in this version of dakutil (17001)."},
      {{"dakbkup", "db", "dev.bak"}, 4, "(17001)"},
      {{"zudoraz", "incremental", "db", "dev.bak"}, 4, "(17001)"},
      {{"zudoraz", "online", "db", "dev.bak"}, 2, "(8563)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[1]);
    std::vector<std::string> args = {t.exe()};
    args.insert(args.end(), c.words.begin(), c.words.end());
    r = daktest::run(args, t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(r.status, c.status) << all(r);
    EXPECT_TRUE(has(all(r), c.says)) << all(r);
    EXPECT_FALSE(has(all(r), "(1617)")) << all(r);
    EXPECT_FALSE(fs::exists(dir + "/dev.bak"));
    EXPECT_EQ(files(), before);
  }
}

// A command word this build knows but cannot run yet is refused before
// anything on disk changes, whatever its open would be (for change,
// single-user files, attached to a server, read-only, the client's): no
// byte of the structure file, an extent or the database log changes, no
// file is made (lock file, double-write file), no session is said. The
// open for change stamped the master block and the extents, started the
// before-image log that the seed left truncated and wrote a session into
// the log before the refusal; attached to a server it left the lock file.
// A database that is not there is still said as the open says it.
TEST(DbCommands, ACommandNotBuiltYetRefusesWithTheDatabaseAsItWas) {
  InstallTree t;
  const std::string dir = t.work() + "/nb";
  fs::create_directories(dir);
  std::ofstream(dir + "/db.st") << "b .\nd \"Schema Area\" .\n";
  RunResult r = daktest::run({t.exe(), "dakstrct", "create", "db", "db.st"}, t.env(), "", daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  r = daktest::run({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env(), "", daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  // Every file of the folder, the log and the structure description too.
  auto files = [&] {
    std::map<std::string, std::string> bytes;
    for (const auto& f : fs::directory_iterator(dir)) bytes[f.path().filename()] = daktest::fileBytes(f.path());
    return bytes;
  };
  const auto before = files();
  ASSERT_TRUE(before.count("db.lg"));
  const std::vector<std::vector<std::string>> words = {
      {"viewB2"},           {"enableB2"},         {"updateschema"},     {"2phase", "begin"},
      {"2phase", "end"},    {"iotest"},           {"iostats"},          {"mvschema"},
      {"enablelargefiles"}, {"disablesitereplication"}, {"replstatus"}, {"aiarchiver", "start"},
      {"revert"},           {"dbanalys"},         {"enableseq64"},      {"dump", "t"},
  };
  for (const auto& w : words) {
    std::vector<std::string> args = {t.exe(), "db", "-C"};
    args.insert(args.end(), w.begin(), w.end());
    SCOPED_TRACE(w[0] + (w.size() > 1 ? " " + w[1] : ""));
    r = daktest::run(args, t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(r.status, 4) << all(r);
    EXPECT_TRUE(has(all(r), "is not available in this version of dakutil (17001).")) << all(r);
    EXPECT_FALSE(has(all(r), "(451)")) << all(r);
    EXPECT_TRUE(files() == before) << "the database changed\n" << all(r);
  }
  // dbrpr with -F refuses before its forced-access question, which was
  // asked (and a yes read) only to be told the command is not there.
  r = daktest::run({t.exe(), "db", "-F", "-C", "dbrpr"}, t.env(), "y\n", daktest::kHangMs, dir);
  EXPECT_EQ(r.status, 4) << all(r);
  EXPECT_TRUE(has(all(r), "is not available in this version of dakutil (17001).")) << all(r);
  EXPECT_FALSE(has(all(r), "(y/n)")) << "asked first: " << all(r);
  EXPECT_TRUE(files() == before) << "the database changed\n" << all(r);
  // No database there: said as every open says it, and nothing is made.
  r = daktest::run({t.exe(), "none", "-C", "viewB2"}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(r.status, 2) << all(r);
  EXPECT_TRUE(has(all(r), "Unable to open " + dir + "/none.db, errno 2")) << all(r);
  EXPECT_FALSE(has(all(r), "(17001)")) << all(r);
  EXPECT_TRUE(files() == before) << all(r);
}

// biscan only reads the log: no byte of the structure file or an extent
// changes, on a truncated log and on one that holds clusters. Its open
// stamped the open dates into the master block and every extent's header.
TEST(DbCommands, BiscanLeavesTheDatabaseAsItWas) {
  InstallTree t;
  const std::string dir = t.work() + "/scan";
  fs::create_directories(dir);
  std::ofstream(dir + "/db.st") << "b .\nd \"Schema Area\" .\n";
  RunResult r = daktest::run({t.exe(), "dakstrct", "create", "db", "db.st"}, t.env(), "", daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  r = daktest::run({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env(), "", daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  const std::string base = dir + "/db";
  for (const char* log : {"truncated", "grown"}) {
    SCOPED_TRACE(log);
    if (std::string(log) == "grown") {
      r = daktest::run({t.exe(), "db", "-C", "bigrow", "2"}, t.env(), "", daktest::kHangMs, dir);
      ASSERT_EQ(r.status, 0) << all(r);
    }
    const auto before = daktest::databaseFiles(base);
    // The cluster lines a run shows.
    auto clusters = [](const std::string& out) {
      std::string lines;
      for (size_t at = out.find("Cluster: "); at != std::string::npos; at = out.find("Cluster: ", at + 1))
        lines += out.substr(at, out.find('\n', at) - at) + "\n";
      return lines;
    };
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{}, {"check"}, {"display"}, {"check", "display"}}) {
      // Under -RO too: biscan only reads, and -RO refused it (1611).
      std::string shown;
      for (const bool ro : {false, true}) {
        SCOPED_TRACE(ro ? "-RO" : "");
        std::vector<std::string> args = {t.exe(), "db"};
        if (ro) args.push_back("-RO");
        args.insert(args.end(), {"-C", "biscan"});
        args.insert(args.end(), words.begin(), words.end());
        // The clock moves on between two runs: a stamp would show.
        ::sleep(1);
        r = daktest::run(args, t.env(), "", daktest::kHangMs, dir);
        EXPECT_EQ(r.status, 0) << all(r);
        EXPECT_FALSE(has(all(r), "(1611)")) << all(r);
        EXPECT_TRUE(daktest::databaseFiles(base) == before) << "biscan changed the database\n" << all(r);
        EXPECT_FALSE(fs::exists(base + ".lk"));
        if (!ro) shown = clusters(all(r));
        else
          EXPECT_EQ(clusters(all(r)), shown);
      }
      if (std::string(log) == "grown") {
        EXPECT_FALSE(shown.empty());
      }
    }
  }
}

}  // namespace dbcommands_test

#undef NEED_OPEN
