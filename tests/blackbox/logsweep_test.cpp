// Crash sweeps of the two commands that rewrite the before-image log,
// truncate bi (rlbitrnc: recovery, the blocks flushed and synced, the
// master block marked, the log cut) and bigrow (rlclxtn: new clusters
// formatted and linked into the ring). A workload dies at its last
// transaction end, so that the log holds commits whose blocks the lost page
// cache never wrote; a second probe recovers that database in a full open
// and runs the command, dying at each counted write try in turn with its
// unsynced writes lost or torn. The installed executable then opens the
// database and reruns the command, and the checker finds the rows the
// uncrashed command leaves (every returned commit) in both indexes, and
// for bigrow a whole ring.
#include "blackbox/crashsweep.h"

#include <chrono>
#include <iostream>
#include <regex>

#include <unistd.h>

// A named namespace: the unity build compiles this file with the crash
// sweep's, whose helpers have the same names.
namespace logsweep {

using namespace crashsweep;

// The crashed database, saved once and put back for every run: the
// structure file names the extents by absolute path, so each run works in
// the base's own directory.
void saveDir(const std::string& dir, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(dir)) fs::copy_file(e.path(), to + "/" + e.path().filename().string());
}

void restoreDir(const std::string& from, const std::string& dir) { saveDir(from, dir); }

// The ring as biscan lists it: each cluster's block and its links.
struct Cluster {
  long long blk, next, prev;
};

std::vector<Cluster> scanRing(const InstallTree& t, const std::string& dir, std::string* text) {
  const RunResult r = daktest::run({t.exe(), "db", "-C", "biscan"}, t.env(), "", daktest::kHangMs, dir);
  *text = all(r);
  std::vector<Cluster> ring;
  if (r.status != 0) return ring;
  static const std::regex line(R"(Cluster: \d+ Blk:(\d+) Nxt:(\d+) Prv:(\d+))");
  for (std::sregex_iterator it(text->begin(), text->end(), line), end; it != end; ++it)
    ring.push_back({std::stoll((*it)[1]), std::stoll((*it)[2]), std::stoll((*it)[3])});
  return ring;
}

// A fault in the ring: a broken link either way, a cluster listed twice,
// or a cluster between the first and the last that the ring does not
// reach (the ring's clusters are the file's first blocks; the file may hold
// spare blocks past them, which a growth takes first).
std::string ringFault(const std::vector<Cluster>& ring, long long clusterBlocks, long long fileBlocks) {
  if (ring.empty()) return "no cluster listed";
  std::set<long long> seen;
  std::string fault;
  for (size_t i = 0; i < ring.size(); ++i) {
    const Cluster& c = ring[i];
    const Cluster& n = ring[(i + 1) % ring.size()];
    if (!seen.insert(c.blk).second) fault += "cluster " + std::to_string(c.blk) + " twice\n";
    if (c.next != n.blk) fault += "cluster " + std::to_string(c.blk) + " leads to " + std::to_string(c.next) + "\n";
    if (n.prev != c.blk) fault += "cluster " + std::to_string(n.blk) + " back to " + std::to_string(n.prev) + "\n";
  }
  long long k = 0;
  for (long long blk : seen) {
    if (blk != k * clusterBlocks) fault += "cluster " + std::to_string(k * clusterBlocks) + " not in the ring\n";
    k = blk / clusterBlocks + 1;
  }
  if (k * clusterBlocks > fileBlocks)
    fault += "the ring reaches block " + std::to_string(k * clusterBlocks) + " of a file of " +
             std::to_string(fileBlocks) + "\n";
  return fault;
}

// The log's block size as biscan reports it.
long long biBlockSize(const std::string& text) {
  static const std::regex size(R"(Before-image block size: (\d+) bytes)");
  std::smatch m;
  return std::regex_search(text, m, size) ? std::stoll(m[1]) : 0;
}

struct Command {
  const char* name;
  const char* verb;   // the probe's call of the command after recovery
  const char* rerun;  // the command word the executable reruns
  bool everyLoss;     // each try under every loss, else one loss a try in turn
  std::vector<std::string> mustHit;  // crash points the sweep must reach
};

// The power losses: every unsynced write lost, the newest multi-block one
// torn, or the newest alone landed (written before the older ones).
constexpr const char* kLosses[] = {"drop", "torn", "last"};

struct SweepSize {
  int transactions;
  bool allLosses;  // every try of both commands under each loss
  int lastTry;     // a command that still crashes past this try never ends
};

struct Sweep {
  InstallTree t;
  Base b;
  std::string crashed;  // the saved database the workload's crash left
  Rows expected;        // what recovery of that crash alone leaves
  long long clusterBlocks = 0;
};

long long fileBlocks(const std::string& path, long long blockSize) {
  return static_cast<long long>(fs::file_size(path)) / blockSize;
}

// After a crash in the command (or none): the executable opens the
// database, recovering it if it must, and reruns the command; a second
// open finds nothing to recover; the rows are the expected ones in both
// indexes and, after bigrow, the ring is whole.
void checkAfter(Sweep& s, const Command& c, const Outcome& o, const std::string& tag) {
  const std::string& dir = s.b.dir;
  std::vector<std::string> words = {s.t.exe(), "db", "-C"};
  std::istringstream cw(c.rerun);
  for (std::string w; cw >> w;) words.push_back(w);
  const RunResult r = daktest::run(words, s.t.env(), "", daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << tag << ": " << all(r) << "\nprobe:\n" << tail(o.run.out);
  const std::string lg = dir + "/db.lg";
  const std::string mid = daktest::fileBytes(lg);
  const RunResult again = daktest::run(words, s.t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(again.status, 0) << tag << ": " << all(again);
  const std::string second = daktest::fileBytes(lg).substr(mid.size());
  for (const char* n : {"(5326)", "(7161)", "(7163)", "(7162)"})
    EXPECT_EQ(second.find(n), std::string::npos) << tag << ": " << n << " at the second open: " << second;
  if (std::string(c.rerun).rfind("bigrow", 0) == 0 && s.clusterBlocks > 0) {
    std::string text;
    const auto ring = scanRing(s.t, dir, &text);
    const long long bs = biBlockSize(text);
    ASSERT_GT(bs, 0) << tag << ":\n" << text;
    EXPECT_EQ(ringFault(ring, s.clusterBlocks, fileBlocks(dir + "/db.b1", bs)), "") << tag << ":\n" << text;
  }
  const Walk w = walkIndexes(dir, s.b.desc);
  EXPECT_EQ(w.fault, "") << tag;
  EXPECT_EQ(w.rows, s.expected) << tag << ": rows " << dump(w.rows) << "\nexpected " << dump(s.expected)
                                << "\nprobe:\n" << tail(o.run.out);
}

// Sweeps one command: a run without a crash, then a crash at write try 2,
// 3, ... until a run ends without one. Returns the points hit; counts the
// tries that crashed and the crashed runs.
std::set<std::string> sweepCommand(Sweep& s, const Command& c, const SweepSize& size, int* tries, int* runs) {
  std::set<std::string> points;
  const std::vector<Txn> call = {Txn{std::string(c.verb) + "\n", {}}};
  {
    restoreDir(s.crashed, s.b.dir);
    const Outcome o = runWorkload(s.b.dir, call, "drop", "");
    EXPECT_EQ(o.run.status, 0) << all(o.run);
    EXPECT_EQ(o.failedCall, "") << o.run.out;
    EXPECT_FALSE(o.crashed) << o.run.out;
    checkAfter(s, c, o, std::string(c.name) + " without a crash");
    if (::testing::Test::HasFailure()) return points;
  }
  bool ended = false;
  for (int n = 2; !ended; ++n) {
    if (n > size.lastTry) {
      ADD_FAILURE() << c.name << ": still crashing at try " << n;
      break;
    }
    for (int l = 0; l < 3; ++l) {
      if (!size.allLosses && !c.everyLoss && l != n % 3) continue;
      const char* loss = kLosses[l];
      const std::string tag = std::string(c.name) + " crashed at try " + std::to_string(n) + " " + loss;
      SCOPED_TRACE(tag);
      restoreDir(s.crashed, s.b.dir);
      const Outcome o = runWorkload(s.b.dir, call, loss, std::to_string(n));
      EXPECT_EQ(o.run.status, 0) << all(o.run);
      EXPECT_EQ(o.failedCall, "") << o.run.out;
      if (::testing::Test::HasFailure()) return points;
      if (!o.crashed) {  // past the command's (and its close's) last write try
        ended = true;
        break;
      }
      points.insert(o.point);
      *tries = n - 1;  // tries 2 to n
      ++*runs;
      checkAfter(s, c, o, tag);
      if (::testing::Test::HasFailure()) return points;
    }
  }
  return points;
}

void sweep(const SweepSize& size, uint32_t seed) {
  Sweep s;
  s.b = makeBase(s.t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::vector<Txn> txns = workload(seed, size.transactions, s.b.rows, 1000);
  // The workload dies at its last transaction end: its commits are in the
  // log, their blocks only in the lost cache, the last one in flight.
  const std::string dir = copyOf(s.t, s.b, "workload");
  const Outcome w = runWorkload(dir, txns, "drop", "-" + std::to_string(size.transactions));
  ASSERT_EQ(w.run.status, 0) << all(w.run);
  ASSERT_TRUE(w.crashed) << w.run.out;
  ASSERT_EQ(w.committed, size.transactions - 1) << w.run.out;
  s.crashed = s.t.work() + "/crashed";
  saveDir(dir, s.crashed);
  // The oracle: the rows recovery of the untouched crash leaves (a full
  // open and close by a probe), which must be every returned commit, the
  // one in flight whole or absent.
  {
    const Walk r = walkIndexes(dir, s.b.desc);
    ASSERT_EQ(r.fault, "");
    const Rows& committed = txns[size_t(w.committed) - 1].after;
    ASSERT_TRUE(r.rows == committed || r.rows == txns[size_t(w.committed)].after)
        << "rows " << dump(r.rows) << "\ncommitted " << dump(committed);
    s.expected = r.rows;
  }
  // The cluster size in blocks, from the ring of the recovered database.
  {
    std::string text;
    const auto ring = scanRing(s.t, dir, &text);
    ASSERT_GE(ring.size(), 2u) << text;
    std::set<long long> blks;
    for (const Cluster& c : ring) blks.insert(c.blk);
    s.clusterBlocks = *std::next(blks.begin()) - *blks.begin();
    ASSERT_GT(s.clusterBlocks, 0);
    ASSERT_GT(biBlockSize(text), 0) << text;
    ASSERT_EQ(ringFault(ring, s.clusterBlocks, fileBlocks(dir + "/db.b1", biBlockSize(text))), "") << text;
  }
  // Truncation has few tries: each is swept under every loss. Growth
  // formats a whole cluster: one loss a try in turn, every loss in the soak.
  // The points that must be reached: for truncation the flush of the
  // blocks recovery redid and the cut, for growth the new blocks written
  // and the flush before the link.
  for (const Command& c : {Command{"truncate bi", "bitrunc c", "truncate bi", true, {"bkWrite", "bktrunc"}},
                           Command{"bigrow", "bigrow c 1", "bigrow 1", false, {"bkxtnwrite", "rlclins"}}}) {
    int tries = 0, runs = 0;
    const std::set<std::string> points = sweepCommand(s, c, size, &tries, &runs);
    if (::testing::Test::HasFailure()) return;
    EXPECT_GT(runs, 0) << c.name;
    for (const std::string& p : c.mustHit) EXPECT_TRUE(points.count(p)) << c.name << ": " << p;
    std::string seen;
    for (const auto& p : points) seen += p + " ";
    ::testing::Test::RecordProperty(std::string(c.name) == "bigrow" ? "bigrow" : "truncate", seen);
    std::cout << c.name << ": " << tries << " crashing write tries, " << runs << " crashed runs, every one recovered: "
              << seen << "\n";
  }
}

// truncate bi's own open of a log truncated at a clean close only cuts it
// (RLOPEN_TRUNCATE: no growth, no stamp) before the command cuts it again
// to the size asked for. A crash at each counted write try of that open
// and the cut, under every loss: the next full open of the installed
// executable (without any limit) opens it with every commit, a second
// truncate bi works, and an open after that finds nothing to recover.
// The trap: the log truncated to 512 KiB clusters, then cut back to 128
// KiB under a file-size limit of 1 MiB that four clusters of 512 KiB pass
// (the probe under that limit, its signal ignored); after each crash the
// installed executable's truncation under the limit gets out of it too.
struct CutCase {
  const char* name;
  std::vector<std::string> first;  // the truncate bi that leaves the log truncated
  const char* verb;                // the probe's truncation in the cut-only open
  long limitKib;                   // the probe's file-size limit, 0: none
  const char* cluster;             // biscan's cluster size after the truncation
  const char* block;               // and its block size, when asked for
};

std::vector<std::string> underLimit(long kib) {
  if (kib <= 0) return {};
  std::vector<std::string> argv;
  if (::geteuid() == 0) argv = {"/usr/bin/setpriv", "--bounding-set", "-sys_resource", "--inh-caps", "-sys_resource"};
  argv.insert(argv.end(),
              {"/bin/bash", "-c", "trap '' XFSZ; ulimit -f " + std::to_string(kib) + " && exec \"$0\" \"$@\""});
  return argv;
}

// The installed executable's run of `words` after "db -C" in `dir`, and the
// database log's lines it added.
RunResult runIn(const InstallTree& t, const std::string& dir, const std::vector<std::string>& words,
                std::string* logged) {
  std::vector<std::string> argv = {t.exe(), "db", "-C"};
  argv.insert(argv.end(), words.begin(), words.end());
  const std::string lg = dir + "/db.lg";
  const size_t before = daktest::fileBytes(lg).size();
  const RunResult r = daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
  *logged = daktest::fileBytes(lg).substr(before);
  return r;
}

void checkAfterCut(const InstallTree& t, const Base& b, const Rows& expected, const Outcome& o,
                   const std::string& tag) {
  const std::string& dir = b.dir;
  std::string logged;
  const RunResult open = runIn(t, dir, {"bigrow", "0"}, &logged);
  ASSERT_EQ(open.status, 0) << tag << ": the next full open: " << all(open) << "\nprobe:\n" << tail(o.run.out);
  const RunResult cut = runIn(t, dir, {"truncate", "bi"}, &logged);
  ASSERT_EQ(cut.status, 0) << tag << ": truncate bi again: " << all(cut);
  const RunResult again = runIn(t, dir, {"bigrow", "0"}, &logged);
  EXPECT_EQ(again.status, 0) << tag << ": " << all(again);
  for (const char* n : {"(5326)", "(7161)", "(7163)", "(7162)"})
    EXPECT_EQ(logged.find(n), std::string::npos) << tag << ": " << n << " after the second truncate bi: " << logged;
  std::string text;
  const auto ring = scanRing(t, dir, &text);
  EXPECT_FALSE(ring.empty()) << tag << ":\n" << text;
  const Walk w = walkIndexes(dir, b.desc);
  EXPECT_EQ(w.fault, "") << tag;
  EXPECT_EQ(w.rows, expected) << tag << ": rows " << dump(w.rows) << "\nexpected " << dump(expected) << "\nprobe:\n"
                              << tail(o.run.out);
}

void cutSweep(const CutCase& c, int transactions, uint32_t seed, int lastTry) {
  SCOPED_TRACE(c.name);
  if (c.limitKib > 0 && ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "root without setpriv would lift the limit";
  InstallTree t;
  Base b = makeBase(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Every transaction committed and the database closed; then its log
  // truncated by the installed executable.
  const std::vector<Txn> txns = workload(seed, transactions, b.rows, 1000);
  const std::string dir = copyOf(t, b, "workload");
  const Outcome w = runWorkload(dir, txns, "", "");
  ASSERT_EQ(w.run.status, 0) << all(w.run);
  ASSERT_EQ(w.failedCall, "") << w.run.out;
  ASSERT_EQ(w.committed, transactions) << w.run.out;
  const Rows expected = txns.back().after;
  std::string logged;
  const RunResult first = runIn(t, dir, c.first, &logged);
  ASSERT_EQ(first.status, 0) << all(first);
  {
    // The sizes asked for are not those the log has.
    std::string text;
    scanRing(t, dir, &text);
    ASSERT_EQ(text.find(c.cluster), std::string::npos) << text;
    if (*c.block) {
      ASSERT_EQ(text.find(c.block), std::string::npos) << text;
    }
  }
  const std::string saved = t.work() + "/truncated";
  saveDir(dir, saved);
  const std::vector<Txn> call = {Txn{std::string(c.verb) + "\n", {}}};
  const std::vector<std::string> wrap = underLimit(c.limitKib);
  const std::string cutOnly = "0x1000003";  // the open's mode with RLOPEN_TRUNCATE, as truncate bi's
  // Without a crash: the cut-only open and the truncation, under the limit.
  {
    restoreDir(saved, dir);
    const Outcome o = runWorkload(dir, call, "drop", "", "2718604429", "", cutOnly, wrap);
    ASSERT_EQ(o.run.status, 0) << all(o.run);
    ASSERT_EQ(o.failedCall, "") << o.run.out;
    ASSERT_FALSE(o.crashed) << o.run.out;
    std::string text;
    scanRing(t, dir, &text);
    EXPECT_NE(text.find(c.cluster), std::string::npos) << text;
    EXPECT_NE(text.find(c.block), std::string::npos) << text;
    checkAfterCut(t, b, expected, o, "without a crash");
    if (::testing::Test::HasFailure()) return;
  }
  std::set<std::string> points;
  int runs = 0;
  bool ended = false;
  for (int n = 2; !ended; ++n) {
    if (n > lastTry) {
      ADD_FAILURE() << "still crashing at try " << n;
      break;
    }
    for (const char* loss : kLosses) {
      const std::string tag = "crashed at try " + std::to_string(n) + " " + loss;
      SCOPED_TRACE(tag);
      restoreDir(saved, dir);
      const Outcome o = runWorkload(dir, call, loss, std::to_string(n), "2718604429", "", cutOnly, wrap);
      EXPECT_EQ(o.run.status, 0) << all(o.run);
      EXPECT_EQ(o.failedCall, "") << o.run.out;
      if (::testing::Test::HasFailure()) return;
      if (!o.crashed) {
        ended = true;
        break;
      }
      points.insert(o.point);
      ++runs;
      // In the trap the disk may still be full: the same truncation under
      // the same limit takes the crashed database back too.
      if (c.limitKib > 0) {
        const std::string keep = t.work() + "/crashed";
        saveDir(dir, keep);
        std::vector<std::string> argv = underLimit(c.limitKib);
        argv.insert(argv.end(), {t.exe(), "db", "-C", "truncate", "bi", "-bi", "128"});
        const RunResult u = daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
        EXPECT_EQ(u.status, 0) << "truncate bi -bi 128 again under the limit: " << all(u);
        std::string text;
        scanRing(t, dir, &text);
        EXPECT_NE(text.find(c.cluster), std::string::npos) << text;
        restoreDir(keep, dir);
      }
      checkAfterCut(t, b, expected, o, tag);
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(runs, 0);
  // The cut itself was reached, and the master block's write before it.
  EXPECT_TRUE(points.count("bktrunc")) << "bktrunc";
  std::string seen;
  for (const auto& p : points) seen += p + " ";
  std::cout << c.name << ": " << runs << " crashed runs, every one opened with every commit: " << seen << "\n";
}

const CutCase kCutCases[] = {
    {"truncate bi -bi 256 after a truncate bi", {"truncate", "bi"}, "bitrunc c 16", 0,
     "cluster size: 256 kb (262144 bytes)", ""},
    {"truncate bi -bi 64 -biblocksize 4 after a truncate bi -biblocksize 16",
     {"truncate", "bi", "-biblocksize", "16"}, "bitrunc c 4 4096", 0, "cluster size: 64 kb (65536 bytes)",
     "block size: 4096 bytes"},
    {"the cluster trap: truncate bi -bi 128 under a limit four 512 KiB clusters pass",
     {"truncate", "bi", "-bi", "512"}, "bitrunc c 8", 1024, "cluster size: 128 kb (131072 bytes)", ""},
};

uint32_t seedOf(uint32_t fallback) {
  const char* s = std::getenv("CRASHSWEEP_SEED");
  return s && *s ? uint32_t(std::strtoul(s, nullptr, 10)) : fallback;
}

TEST(LogRewriteSweep, ACrashAtEveryTryOfTruncateAndGrowthRecovers) {
  sweep({8, false, 1000}, seedOf(20261216));
}

// The long soak (label soak, outside CI): every loss at every try, a
// longer workload.
TEST(LogRewriteSweepSoak, DISABLED_EveryLossAtEveryTry) {
  const uint32_t seed = seedOf(uint32_t(std::chrono::system_clock::now().time_since_epoch().count()));
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::cout << "log rewrite sweep soak seed " << seed << "\n";
  sweep({40, true, 10000}, seed);
}

TEST(LogRewriteSweep, ACrashAtEveryTryOfTruncateBiOnATruncatedLogLeavesItOpening) {
  for (const CutCase& c : kCutCases) {
    cutSweep(c, 6, seedOf(20261217), 200);
    if (HasFailure()) return;
  }
}

// The soak: a longer workload, a random seed.
TEST(LogRewriteSweepSoak, DISABLED_ACrashAtEveryTryOfTruncateBiOnATruncatedLog) {
  const uint32_t seed = seedOf(uint32_t(std::chrono::system_clock::now().time_since_epoch().count()));
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::cout << "truncate bi sweep soak seed " << seed << "\n";
  for (const CutCase& c : kCutCases) {
    cutSweep(c, 40, seed, 2000);
    if (HasFailure()) return;
  }
}

}  // namespace logsweep
