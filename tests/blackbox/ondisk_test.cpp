// The files a database is made of, read back by an independent reader
// (ondisk.py: Python's struct and nothing of the tool's code) after the
// installed executable made and worked them in several shapes: every block
// header against its position and area, every Type II checksum, the object
// blocks' counts against the chains and extents, the before-image ring and
// its notes' framing and headers, the extent headers' dates; and what
// describe and biscan report against what the reader decodes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "blackbox/crashsweep.h"
#include "support/child.h"
#include "support/oracle.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace ondisk_test {

namespace {

const std::string kReader = std::string(DAK_TEST_SOURCE_DIR) + "/blackbox/ondisk.py";

// What the reader decoded: its "key value" lines and its problems.
struct Reading {
  std::map<std::string, std::string> v;
  std::vector<std::string> clusters;  // "START next N prev P time T ctr C"
  std::string problems;
  std::string raw;
  std::string operator[](const std::string& k) const {
    auto it = v.find(k);
    return it == v.end() ? std::string("<none>") : it->second;
  }
};

Reading readDb(const InstallTree& t, const std::string& db, const std::string& st) {
  const RunResult r = daktest::run({DAK_TEST_PYTHON, kReader, "check", db, st}, t.env({{"TZ", "UTC"}}), "",
                                   daktest::kHangMs, t.work());
  Reading out;
  out.raw = all(r);
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "problem:")
      out.problems += line + "\n";
    else if (key == "bi.cluster")
      out.clusters.push_back(value);
    else
      out.v[key] = value;
  }
  if (r.status != 0 && out.problems.empty()) out.problems = "reader status " + std::to_string(r.status) + "\n" + all(r);
  return out;
}

// The value after "NAME : " on the line that begins with NAME in a report.
std::string field(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) != 0) continue;
    const size_t colon = line.find(": ", name.size());
    if (colon != std::string::npos) return line.substr(colon + 2);
  }
  return "<absent>";
}

// biscan's cluster lines as the reader prints them.
std::set<std::string> biscanClusters(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    long long n, blk, nxt, prv, tm, ctr;
    if (std::sscanf(line.c_str(), "Cluster: %lld Blk:%lld Nxt:%lld Prv:%lld Time:%lld Ctr:%lld", &n, &blk, &nxt,
                    &prv, &tm, &ctr) == 6)
      out.insert(std::to_string(blk) + " next " + std::to_string(nxt) + " prev " + std::to_string(prv) + " time " +
                 std::to_string(tm) + " ctr " + std::to_string(ctr));
  }
  return out;
}

RunResult runIn(const InstallTree& t, const std::string& dir, const std::vector<std::string>& words) {
  return t.dbutilIn(dir, words, {{"TZ", "UTC"}});
}

// describe's report against the reader's decoding of the master block it
// left on disk.
void describeAgrees(const InstallTree& t, const std::string& dir, const std::string& name, const std::string& st) {
  const RunResult d = runIn(t, dir, {name, "-C", "describe"});
  ASSERT_EQ(d.status, 0) << all(d);
  const Reading r = readDb(t, dir + "/" + name, st);
  EXPECT_EQ(r.problems, "") << r.raw;
  EXPECT_EQ(field(d.out, "Block Size                  "), r["blocksize"]) << d.out;
  EXPECT_EQ(field(d.out, "Largest Cluster"), r["mb_maxcluster"]) << d.out;
  EXPECT_EQ(field(d.out, "Create Date"), r["mb_crdate.text"]) << d.out;
  EXPECT_EQ(field(d.out, "Last Open Date              "), r["mb_oprdate.text"]) << d.out;
  EXPECT_EQ(field(d.out, "Prior Open Date"), r["mb_oppdate.text"]) << d.out;
  EXPECT_EQ(field(d.out, "Schema Change Date"), r["mb_timestamp.text"]) << d.out;
  EXPECT_EQ(field(d.out, "  Block Size"), r["mb_biblksize"]) << d.out;
  EXPECT_EQ(field(d.out, "  Cluster Size (16K Units)"), r["mb_rlclsize"]) << d.out;
  EXPECT_EQ(field(d.out, "  Last Open Date"), r["mb_biopen.text"]) << d.out;
  EXPECT_EQ(field(d.out, "Version"), "150.0") << d.out;
}

// biscan's ring against the reader's, on the files biscan left.
void biscanAgrees(const InstallTree& t, const std::string& dir, const std::string& name, const std::string& st) {
  const RunResult b = runIn(t, dir, {name, "-C", "biscan"});
  ASSERT_EQ(b.status, 0) << all(b);
  const Reading r = readDb(t, dir + "/" + name, st);
  EXPECT_EQ(r.problems, "") << r.raw;
  const std::set<std::string> fromReader(r.clusters.begin(), r.clusters.end());
  EXPECT_EQ(biscanClusters(b.out), fromReader) << b.out << "\n" << r.raw;
  EXPECT_EQ(fromReader.size(), r.clusters.size());
}

struct Shape {
  const char* label;
  int blockSize;
  const char* seed;
  const char* st;
  int grow;  // clusters bigrow adds
};

const Shape kShapes[] = {
    {"demo", 4096, "empty", "b .\nd \"Schema Area\" .\n", 0},
    {"many", 1024, "empty1024",
     "b . f 64\nb . f 64\nb .\n"
     "d \"Schema Area\":6,32 . f 160\nd \"Schema Area\":6,32 .\n"
     "d \"Rows\":7,64 . f 64\nd \"Rows\":7,64 .\n"
     "d \"Pages\":8,64;8 . f 64\nd \"Pages\":8,64;8 . f 64\nd \"Pages\":8,64;8 .\n"
     "d \"Big\":9,32;64 .\n",
     3},
    {"wide", 8192, "empty8192", "b .\nd \"Schema Area\" .\nd \"Huge\":12,128;512 .\nd \"Small\":31000,1;8 . f 1024\n", 2},
    {"mid", 2048, "empty2048", "b . v 1024\nd \"Schema Area\":6,64 .\nd \"Ix\":100,256;8 . f 512\nd \"Ix\":100,256;8 .\n",
     1},
};

}  // namespace

// Each shape made, filled from its seed, its log grown, described and
// scanned; the reader finds every file as documented and agrees with both
// reports, before and after a truncate bi.
TEST(OnDisk, ShapesReadBackByAnIndependentReader) {
  InstallTree t;
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.label);
    const std::string dir = t.work() + "/" + s.label;
    fs::create_directories(dir);
    crashsweep::writeText(dir + "/db.st", s.st);
    const std::string st = dir + "/db.st";
    RunResult r = runIn(t, dir, {"dakstrct", "create", "db", "db.st", "-blocksize", std::to_string(s.blockSize)});
    ASSERT_EQ(r.status, 0) << all(r);
    // The void database as create leaves it.
    Reading v = readDb(t, dir + "/db", st);
    EXPECT_EQ(v.problems, "") << v.raw;
    EXPECT_EQ(v["blocksize"], std::to_string(s.blockSize));
    r = runIn(t, dir, {"dakcopy", t.path(s.seed), "db"});
    ASSERT_EQ(r.status, 0) << all(r);
    if (s.grow) {
      r = runIn(t, dir, {"db", "-C", "bigrow", std::to_string(s.grow)});
      ASSERT_EQ(r.status, 0) << all(r);
    }
    describeAgrees(t, dir, "db", st);
    biscanAgrees(t, dir, "db", st);
    const Reading g = readDb(t, dir + "/db", st);
    if (s.grow) {
      EXPECT_EQ(g.clusters.size(), size_t(4 + s.grow)) << g.raw;
    }
    r = runIn(t, dir, {"db", "-C", "truncate", "bi"});
    ASSERT_EQ(r.status, 0) << all(r);
    const Reading tr = readDb(t, dir + "/db", st);
    EXPECT_EQ(tr.problems, "") << tr.raw;
    EXPECT_EQ(tr["mb_bistate"], "19") << tr.raw;
    describeAgrees(t, dir, "db", st);
  }
}

// One byte of a file changed in place.
void poke(const std::string& path, long offset, int delta) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f) << path;
  f.seekg(offset);
  char c = 0;
  f.read(&c, 1);
  c = char(c + delta);
  f.seekp(offset);
  f.write(&c, 1);
}

// The reader sees what it must: each kind of damage in a copy of worked
// files is named.
void readerFindsDamage(const InstallTree& t, const std::string& dir, const std::string& st) {
  const std::string base = dir + "/db";
  struct Damage {
    const char* file;
    long offset;  // in blocks of 4096 bytes, then bytes
    long byte;
    const char* named;
  };
  const Damage damage[] = {
      {".d1", 2, 16 + 96, "object block says"},       // area 6's totalBlocks
      {".d1", 1, 700, "bytes past 688"},              // the master block's tail
      {"_7.d1", 0, 18, "extent type"},                // an extent header's kind of file
      {".b1", 2, 128, "bi notes"},                    // a note's leading total (8192-byte log blocks)
      {"_7.d1", 3, 1000, "checksum"},                 // a Type II block's body
  };
  const std::string saved = t.work() + "/undamaged";
  fs::remove_all(saved);
  fs::copy(dir, saved);
  for (const Damage& d : damage) {
    SCOPED_TRACE(d.named);
    poke(base + d.file, d.offset * 4096 + d.byte, 1);
    const Reading r = readDb(t, base, st);
    EXPECT_NE(r.problems.find(d.named), std::string::npos) << r.raw;
    fs::remove_all(dir);
    fs::copy(saved, dir);
  }
}

// Rows written, a log full of notes, a crash part way, its recovery and a
// truncate bi: the reader finds each state as documented, counts the rows
// both indexes give, and biscan agrees with it on the ring. The table in a
// Type I area, and in a Type II area of 8-block clusters, where every block
// also carries its checksum.
void workCrashAndRecovery(const std::string& dataLine) {
  using namespace crashsweep;
  InstallTree t;
  const Base b = makeBase(t, "b .", dataLine);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string st = b.dir + "/db.st";
  const std::vector<Txn> txns = workload(7, 240, b.rows, 1000);
  // The rows of table 3 in its area, less the table's template row.
  const auto rowsOf = [](const Reading& r) {
    const std::string n = r["data.area7.rows.table3"];
    return n == "<none>" ? -1 : std::stoi(n) - 1;
  };
  {
    const std::string dir = copyOf(t, b, "plain");
    const Outcome o = runWorkload(dir, txns, "drop", "");
    ASSERT_EQ(o.run.status, 0) << all(o.run);
    ASSERT_EQ(o.committed, int(txns.size())) << o.run.out;
    const Reading r = readDb(t, dir + "/db", st);
    EXPECT_EQ(r.problems, "") << r.raw;
    EXPECT_GT(std::stoi(r["bi.notes"]), 100) << r.raw;
    // The notes run over more than one cluster of the ring.
    EXPECT_NE(r["bi.counters"].find(' '), std::string::npos) << r.raw;
    EXPECT_EQ(rowsOf(r), int(txns.back().after.size())) << r.raw;
    // Both indexes hold one rowid per row, each naming a row (the reader
    // checks that).
    EXPECT_EQ(r["data.area7.index10.rowids"], std::to_string(txns.back().after.size())) << r.raw;
    EXPECT_EQ(r["data.area7.index11.rowids"], std::to_string(txns.back().after.size())) << r.raw;
    EXPECT_LE(std::stoll(r["bi.maxtrid"]), std::stoll(r["mb_lasttask"])) << r.raw;
    // In a Type II area the table and its two indexes each own clusters.
    if (dataLine.find(';') != std::string::npos) {
      EXPECT_EQ(r["data.area7.objects"], "3") << r.raw;
    }
    biscanAgrees(t, dir, "db", st);
    describeAgrees(t, dir, "db", st);
    // A copy of the worked database into a target made from its own
    // description: the reader finds the target as sound with the same rows.
    const std::string to = t.work() + "/copied";
    fs::remove_all(to);
    fs::create_directories(to);
    fs::copy_file(st, to + "/db.st");
    const RunResult cp = runIn(t, to, {"dakcopy", dir + "/db", "db"});
    ASSERT_EQ(cp.status, 0) << all(cp);
    const Reading c = readDb(t, to + "/db", to + "/db.st");
    EXPECT_EQ(c.problems, "") << c.raw;
    EXPECT_EQ(rowsOf(c), rowsOf(r)) << c.raw;
    EXPECT_EQ(walkIndexes(to, b.desc).rows, txns.back().after);
    describeAgrees(t, to, "db", to + "/db.st");
    // With -exact the copy's master block is the source's, byte for byte.
    const std::string exact = t.work() + "/exact";
    fs::remove_all(exact);
    fs::create_directories(exact);
    fs::copy_file(st, exact + "/db.st");
    const RunResult ex = runIn(t, exact, {"dakcopy", dir + "/db", "db", "-exact"});
    ASSERT_EQ(ex.status, 0) << all(ex);
    EXPECT_EQ(readDb(t, exact + "/db", exact + "/db.st").problems, "");
    EXPECT_EQ(daktest::fileBytes(exact + "/db.d1").substr(4096, 4096),
              daktest::fileBytes(dir + "/db.d1").substr(4096, 4096));
    if (dataLine.find(';') != std::string::npos) readerFindsDamage(t, dir, st);
  }
  // A crash at the 30th transaction end, and at a write try part way
  // with the newest write torn.
  const std::pair<const char*, const char*> crashes[] = {{"drop", "-30"}, {"torn", "40"}};
  for (const auto& [loss, mode] : crashes) {
    SCOPED_TRACE(std::string(loss) + " " + mode);
    const std::string dir = copyOf(t, b, loss);
    const Outcome o = runWorkload(dir, txns, loss, mode);
    ASSERT_EQ(o.run.status, 0) << all(o.run);
    ASSERT_TRUE(o.crashed) << o.run.out;
    // What the crash left: the log's notes whole up to its last write.
    const Reading crashed = readDb(t, dir + "/db", st);
    EXPECT_EQ(crashed.problems, "") << crashed.raw;
    // A live log (its mark of the first change may have gone with the
    // power): the next open takes the crash road.
    EXPECT_EQ(crashed["mb_bistate"], "20") << crashed.raw;
    recoverAndCheck(t, dir, b, txns, o, "bigrow 1");
    const Reading r = readDb(t, dir + "/db", st);
    EXPECT_EQ(r.problems, "") << r.raw;
    EXPECT_EQ(r["mb_dbstate"], "2") << r.raw;
    EXPECT_LE(std::stoll(crashed["bi.maxtrid"]), std::stoll(r["mb_lasttask"])) << crashed.raw << r.raw;
    const Walk w = walkIndexes(dir, b.desc);
    EXPECT_EQ(rowsOf(r), int(w.rows.size())) << r.raw;
    describeAgrees(t, dir, "db", st);
  }
}

// While a command holds the database open: the lock file names the mode,
// the holder and this host as documented, and the files read as sound.
TEST(OnDisk, LockFileAndOpenStateWhileHeld) {
  InstallTree t;
  const std::string dir = t.work() + "/held";
  fs::create_directories(dir);
  crashsweep::writeText(dir + "/db.st", "b .\nd \"Schema Area\" .\n");
  ASSERT_EQ(runIn(t, dir, {"dakstrct", "create", "db", "db.st", "-blocksize", "1024"}).status, 0);
  ASSERT_EQ(runIn(t, dir, {"dakcopy", t.path("empty1024"), "db"}).status, 0);
  daktest::Child c;
  ASSERT_TRUE(c.start({t.exe(), "db", "-C", "truncate", "bi"}, t.env({{"DAKTESTHOLD", "1"}}), dir));
  ASSERT_TRUE(c.waitForOutput("held", daktest::kHangMs));
  const RunResult lk = daktest::run({DAK_TEST_PYTHON, kReader, "lock", dir + "/db.lk"}, t.env(), "", daktest::kHangMs, dir);
  const Reading open = readDb(t, dir + "/db", dir + "/db.st");
  const pid_t holder = c.pid();
  c.closeStdin();
  const RunResult r = c.wait();
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(lk.status, 0) << all(lk);
  char host[300] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(lk.out, "mode 1\npid " + std::to_string(holder) + "\nhost " + host + "\n");
  EXPECT_EQ(open.problems, "") << open.raw;
  // No change yet: the master block is marked open at the first one.
  EXPECT_EQ(open["mb_dbstate"], "2");
  // truncate bi's open cuts the truncated log and leaves it truncated (no
  // cluster made, no date stamped): the command cuts it again.
  EXPECT_EQ(open["mb_bistate"], "19");
  const Reading closed = readDb(t, dir + "/db", dir + "/db.st");
  EXPECT_EQ(closed.problems, "") << closed.raw;
  EXPECT_EQ(std::stoi(closed["mb_dbstate"]) & 0x3, 0x2) << closed.raw;  // DBCLOSED
  EXPECT_FALSE(fs::exists(dir + "/db.lk"));
}

TEST(OnDisk, WorkCrashAndRecoveryReadBackByAnIndependentReader) {
  workCrashAndRecovery("d \"Data\":7 .");
  workCrashAndRecovery("d \"Data\":7,32;8 .");
}

// Format stability. ondisk-fixture.tgz holds a database made by this
// format's tool: `dakstrct create` of its db.st with 1024-byte blocks, the
// copy of empty1024 and dbfixture's acct.rows into acct.desc's table. The
// structure file names its extents by absolute path, so the fixture lives
// at one fixed folder, taken under a lock by one run at a time. Today's
// tool must open it and read its rows, and the same steps today must give
// the same bytes but for times and the master block's path.
TEST(OnDisk, FixtureOfThisFormatOpensAndIsMadeAgainByteForByte) {
  InstallTree t;
  const std::string dir = "/tmp/dak-ondisk-fixture";
  const int lock = ::open("/tmp/dak-ondisk-fixture.lock", O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const auto unpack = [&] {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const RunResult x = daktest::run(
        {"/bin/tar", "-xzf", std::string(DAK_TEST_SOURCE_DIR) + "/blackbox/ondisk-fixture.tgz", "-C", dir},
        {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(x.status, 0) << all(x);
  };
  const auto masked = [&](const std::string& to) {
    const RunResult m = daktest::run({DAK_TEST_PYTHON, kReader, "mask", dir + "/db", to}, t.env(), "", daktest::kHangMs, dir);
    ASSERT_EQ(m.status, 0) << all(m);
  };
  unpack();
  // The reader finds the fixture as documented: the six rows and the
  // table's template in area 7, the notes of their transactions in the log.
  const Reading r = readDb(t, dir + "/db", dir + "/db.st");
  EXPECT_EQ(r.problems, "") << r.raw;
  EXPECT_EQ(r["data.area7.rows.table3"], "7") << r.raw;
  EXPECT_EQ(r["blocksize"], "1024");
  EXPECT_EQ(r["mb_bistate"], "20");
  masked(t.work() + "/fixture");

  // Today's tool opens it and reads its rows.
  const crashsweep::Walk w = crashsweep::walkIndexes(dir, dir + "/acct.desc");
  EXPECT_EQ(w.fault, "");
  const crashsweep::Rows want = {{1, {1, 10}}, {2, {2, -20}},  {3, {0, 300000}},
                                 {4, {1, 2147483647}}, {5, {2, -2147483647 - 1}}, {6, {0, 0}}};
  EXPECT_EQ(w.rows, want) << crashsweep::dump(w.rows);
  const RunResult d = runIn(t, dir, {"db", "-C", "describe"});
  EXPECT_EQ(d.status, 0) << all(d);
  EXPECT_EQ(field(d.out, "Block Size                  "), "1024") << d.out;

  // The same steps today.
  unpack();
  for (const char* f : {"db.db", "db.b1", "db.d1", "db_7.d1", "db_8.d1"}) fs::remove(dir + "/" + f);
  RunResult c = runIn(t, dir, {"dakstrct", "create", "db", "db.st", "-blocksize", "1024"});
  ASSERT_EQ(c.status, 0) << all(c);
  c = runIn(t, dir, {"dakcopy", t.path("empty1024"), "db"});
  ASSERT_EQ(c.status, 0) << all(c);
  c = daktest::run({crashsweep::kFixture, dir + "/db", dir + "/acct.desc", dir + "/acct.rows"},
                   {{"DAKMSGS", std::string(DAK_TEST_BINARY_DIR) + "/../dakmsgs"}, {"PATH", "/usr/bin:/bin"},
                    {"HOME", t.work()}});
  ASSERT_EQ(c.status, 0) << all(c);
  masked(t.work() + "/today");
  const std::string diff = daktest::compareFolders(t.work() + "/fixture", t.work() + "/today");
  EXPECT_EQ(diff.substr(0, 9), "compared ") << diff;

  fs::remove_all(dir);
  ::close(lock);
}

}  // namespace ondisk_test
