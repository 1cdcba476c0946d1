// The before-image log as it fills, grows and wraps under the rows of a
// fixture table: a long transaction that the log cannot hold (past
// -bithold, or past the maximum size of the log's variable extent) is
// stopped with numbered messages, the installed executable's next open
// rolls it back, and the database opens; bigrow under -bithold grows the
// log up to the threshold the option names; a ring that wrapped many times
// (-G 0 on a database whose age floor is spent) under short commits keeps
// every commit through a long transaction that spans the wrap, rolled
// back, killed or committed, and through bigrow and truncate bi after. The
// model is the test's own: the rows each committed transaction leaves,
// compared with both indexes' walks (crashsweep.h); the ring is read back
// by biscan.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "blackbox/crashsweep.h"
#include "support/child.h"

// A named namespace: the unity build compiles this file with the other
// sweeps, whose helpers have the same names.
namespace logfull {

using namespace crashsweep;
using daktest::Child;

std::string n(long v) { return std::to_string(v); }

// A new row with both index entries.
std::string createLines(int id, int k, int v) {
  const std::string r = "r" + n(id);
  return "row " + r + " " + n(kTable) + " " + n(id) + " " + n(k) + " " + n(v) + "\nrowcreate c " + r + "\nkey c a " +
         n(kById) + " " + n(id) + "\nkeyadd c a " + n(kTable) + " " + r + "\nkey c b " + n(kByK) + " " + n(k) +
         "\nkeyadd c b " + n(kTable) + " " + r + "\n";
}
std::string updateLines(int id, int v) {
  return "rowput r" + n(id) + " 4 " + n(v) + "\nrowupdate c r" + n(id) + "\n";
}

// What a case runs, in two probe runs: rows 10 to 19 made, then
// `shortTxns` commits of ten updates each over them; then one transaction
// of `longRows` new rows and as many updates, ended by `end`.
enum class End { kCommit, kRollback, kKilled };
struct Script {
  std::string shortText, longText;
  Rows committed;  // what every commit that can return leaves
  Rows longWhole;  // the long transaction committed as well
};

Script makeScript(const std::string& dir, const std::vector<std::string>& tags, const Rows& start, int shortTxns,
                  int longRows, End end) {
  Script s;
  std::string open = "usedir " + dir + "\ncreate c\ndbinit c\ncallback c\nprivate c db single\n";
  for (const std::string& tag : tags) open += "setlong c " + tag + "\n";
  open += "connect c 0x3\n";
  const std::string close = "disconnect c\ndelete c\n";
  s.shortText = open;
  Rows rows = start;
  for (int id = 10; id < 20; ++id) {
    s.shortText += "txn c 1\n" + createLines(id, id % 40, id * 7) + "txn c 65\n";
    rows[id] = {id % 40, id * 7};
  }
  for (int j = 0; j < shortTxns; ++j) {
    s.shortText += "txn c 1\n";
    for (int id = 10; id < 20; ++id) {
      const int v = j * 10 + id;
      s.shortText += updateLines(id, v);
      rows[id].second = v;
    }
    s.shortText += "txn c 65\n";
  }
  s.shortText += close;
  s.committed = rows;
  // The second run finds rows 10 to 19 again (each as the script's row of
  // that name, with its rowid) through the unique index.
  s.longText = open;
  for (int id = 10; id < 20; ++id)
    s.longText += "cursor c r" + n(id) + " " + n(kTable) + " " + n(kById) + "\nfind c r" + n(id) + " " + n(kById) +
                  " 1 eq " + n(id) + "\n";
  s.longText += "txn c 1\n";
  for (int i = 0; i < longRows; ++i) {
    const int id = 1000 + i;
    s.longText += createLines(id, id % 40, id * 3);
    rows[id] = {id % 40, id * 3};
  }
  for (int i = 0; i < longRows; ++i) {
    s.longText += updateLines(10 + i % 10, -i);
    rows[10 + i % 10].second = -i;
  }
  s.longWhole = rows;
  switch (end) {
    case End::kCommit: s.longText += "txn c 65\n" + close; break;
    case End::kRollback: s.longText += "txn c 82 0\n" + close; break;
    case End::kKilled: s.longText += "checkpoint c 1\nhold\n"; break;
  }
  return s;
}

// The log's cluster size in bytes as biscan reports it (0, with a
// failure, when it does not).
uintmax_t clusterBytes(const InstallTree& t, const std::string& dir) {
  const RunResult scan = daktest::run({t.exe(), "db", "-C", "biscan"}, t.env(), "", daktest::kHangMs, dir);
  std::smatch m;
  static const std::regex size(R"(cluster size: \d+ kb \((\d+) bytes\))");
  if (!std::regex_search(scan.out, m, size)) {
    ADD_FAILURE() << all(scan);
    return 0;
  }
  return std::stoull(m[1]);
}

RunResult probe(const std::string& script) {
  return daktest::run({kProbe}, {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}}, script, daktest::kHangMs);
}

// The result the probe printed for the last `call` line: "0 ..." when it
// succeeded.
std::string lastResult(const std::string& out, const std::string& call) {
  const size_t at = out.rfind("\n" + call);
  if (at == std::string::npos) return "missing";
  const size_t arrow = out.find("-> ", at);
  if (arrow == std::string::npos) return "missing";
  return out.substr(arrow + 3, out.find('\n', arrow) - arrow - 3);
}

// The ring as biscan lists it, in ring order: a fault unless it closes on
// itself and holds each cluster once; its size and the highest cluster
// counter (one more at every cluster opened).
struct Ring {
  std::string fault;
  long long clusters = 0, highest = 0;
};
Ring scanRing(const InstallTree& t, const std::string& dir) {
  Ring ring;
  const RunResult r = daktest::run({t.exe(), "db", "-C", "biscan"}, t.env(), "", daktest::kHangMs, dir);
  if (r.status != 0) {
    ring.fault = "biscan: " + all(r);
    return ring;
  }
  static const std::regex line(R"(Cluster: \d+ Blk:(\d+) Nxt:(\d+) Prv:(\d+) Time:\d+ Ctr:(\d+))");
  std::vector<std::array<long long, 3>> list;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), e; it != e; ++it) {
    list.push_back({std::stoll((*it)[1]), std::stoll((*it)[2]), std::stoll((*it)[3])});
    ring.highest = std::max(ring.highest, std::stoll((*it)[4]));
  }
  ring.clusters = static_cast<long long>(list.size());
  if (list.empty()) ring.fault = "no cluster listed: " + all(r);
  std::set<long long> seen;
  for (size_t i = 0; i < list.size() && ring.fault.empty(); ++i) {
    const auto& c = list[i];
    const auto& next = list[(i + 1) % list.size()];
    if (!seen.insert(c[0]).second || c[1] != next[0] || next[2] != c[0])
      ring.fault = "broken at block " + n(c[0]) + ": " + all(r);
  }
  return ring;
}

// The installed executable opens the crashed database (recovery), with the
// words `extra` after the command; its status and the log's new lines.
struct Open {
  RunResult run;
  std::string logged;
};
Open openWith(const InstallTree& t, const std::string& dir, const std::vector<std::string>& words) {
  const std::string lg = dir + "/db.lg";
  const std::string before = daktest::fileBytes(lg);
  std::vector<std::string> argv = {t.exe(), "db", "-C"};
  argv.insert(argv.end(), words.begin(), words.end());
  Open o;
  o.run = daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
  o.logged = daktest::fileBytes(lg).substr(before.size());
  return o;
}

// Each of `numbers`, as "(N)", in `text` in this order.
bool inOrder(const std::string& text, const std::vector<int>& numbers) {
  std::vector<std::string> tags;
  for (int x : numbers) tags.push_back("(" + n(x) + ")");
  return crashsweep::inOrder(text, tags);
}

// The ring whole, a truncate bi that needs no recovery, and both indexes
// naming exactly `rows`.
void expectLogWholeAndRows(const InstallTree& t, const Base& b, const Rows& rows) {
  EXPECT_EQ(scanRing(t, b.dir).fault, "");
  const Open trunc = openWith(t, b.dir, {"truncate", "bi"});
  EXPECT_EQ(trunc.run.status, 0) << all(trunc.run);
  EXPECT_EQ(trunc.logged.find("(5326)"), std::string::npos) << trunc.logged;
  const Walk w = walkIndexes(b.dir, b.desc);
  EXPECT_EQ(w.fault, "");
  EXPECT_EQ(dump(w.rows), dump(rows));
}

// A long transaction that the log cannot hold is stopped with numbered
// messages; its commit never returns success. The next open backs it out
// (a full open that then grows the ring: bigrow after the ring has grown),
// and every commit before it is there, nothing of it; the ring is whole.
TEST(LogFull, ATransactionTheLogCannotHoldIsStoppedAndRolledBack) {
  struct Case {
    const char* name;
    const char* biLine;
    std::vector<std::string> tags;
    int longRows;
    std::vector<int> stopped;      // the probe's messages where it stops
    std::vector<std::string> thresholdOpen;  // a first open still under the limit, refused after recovery
    const char* grow;  // clusters bigrow adds once the log is recovered
  } cases[] = {
      // The variable extent may not pass 1 MiB (the fixture's log is 640
      // KiB): recovery passes it, and the ring cannot grow after.
      {"extent maximum", "b . v 1024", {}, 6000, {10601, 854}, {}, "0"},
      // -bithold 3: three megabytes less a cluster.
      {"threshold", "b .", {"60 3"}, 14000, {9239, 5316}, {"-bithold", "3"}, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree t;
    const Base b = makeBase(t, c.biLine);
    if (HasFailure()) return;
    const Script s = makeScript(b.dir, c.tags, b.rows, 2, c.longRows, End::kCommit);
    const RunResult first = probe(s.shortText);
    ASSERT_EQ(first.status, 0) << tail(first.out);
    ASSERT_EQ(first.out.find("-> -"), std::string::npos) << tail(first.out);
    const RunResult p = probe(s.longText);
    size_t at = 0;
    for (int m : c.stopped) {
      at = p.out.find("msg 1 " + n(m) + " ", at);
      ASSERT_NE(at, std::string::npos) << "message " << m << " where the log stops:\n" << tail(p.out);
    }
    EXPECT_NE(lastResult(p.out, "txn c 65").rfind("0", 0), 0u) << "the stopped transaction's commit returned";
    if (!c.thresholdOpen.empty()) {
      std::vector<std::string> words = {"truncate", "bi"};
      words.insert(words.end(), c.thresholdOpen.begin(), c.thresholdOpen.end());
      const Open o = openWith(t, b.dir, words);
      EXPECT_EQ(o.run.status, 2) << all(o.run);
      EXPECT_TRUE(inOrder(o.logged, {5326, 7161, 7163, 5331, 12095, 6566, 6567})) << o.logged;
    }
    const Open grow = openWith(t, b.dir, {"bigrow", c.grow});
    ASSERT_EQ(grow.run.status, 0) << all(grow.run) << "\nprobe:\n" << tail(p.out);
    if (c.thresholdOpen.empty()) {
      EXPECT_TRUE(inOrder(grow.logged, {5326, 7161, 7163, 5331, 12095})) << grow.logged;
    }
    expectLogWholeAndRows(t, b, s.committed);
  }
}

// -bithold comes in megabytes and the open turns it into log blocks (three
// megabytes less a cluster); the value set again once the database is open
// must mean the same. bigrow under -bithold 3 grows the 640 KiB log of
// 128 KiB clusters without a word up to 80 % of the threshold, then warns
// (9485 at the open, 9240 at the growth) and still grows; the cluster that
// would reach the threshold is refused (9239, 17064, status 2).
TEST(LogFull, BigrowUnderAThresholdGrowsUpToIt) {
  InstallTree t;
  const Base b = makeBase(t);
  if (HasFailure()) return;
  const uintmax_t cluster = clusterBytes(t, b.dir);
  ASSERT_GT(cluster, 0u);
  ASSERT_EQ(cluster, 131072u) << "the steps below are sized for 128 KiB clusters";
  struct Step {
    const char* count;
    uintmax_t added;  // clusters
    std::vector<int> warned, silent;
  } steps[] = {
      {"5", 5, {}, {9485, 9240, 9239, 5316}},     // 640 KiB to 1.25 MiB
      {"12", 12, {}, {9485, 9240, 9239, 5316}},   // to 2.75 MiB, 2.9 MB at 80 % before growing
      {"1", 1, {9485, 9240}, {9239, 5316}},       // past 90 % at the open, 80 % at the growth
      {"1", 0, {9485, 9239, 17064}, {5316}},      // one more cluster would reach it
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(std::string("bigrow ") + st.count);
    const uintmax_t before = fs::file_size(b.dir + "/db.b1");
    const Open o = openWith(t, b.dir, {"bigrow", st.count, "-bithold", "3"});
    EXPECT_EQ(o.run.status, st.added == std::stoull(st.count) ? 0 : 2) << all(o.run);
    EXPECT_EQ(fs::file_size(b.dir + "/db.b1"), before + st.added * cluster);
    const std::string said = o.run.out + o.run.err;
    for (int x : st.warned) EXPECT_NE(said.find("(" + n(x) + ")"), std::string::npos) << x << "\n" << said;
    for (int x : st.silent) EXPECT_EQ(said.find("(" + n(x) + ")"), std::string::npos) << x << "\n" << said;
    if (!st.warned.empty()) {
      EXPECT_NE(said.find("threshold of 2.9   MBytes"), std::string::npos) << said;
    }
  }
  EXPECT_EQ(scanRing(t, b.dir).fault, "");
}

// bigrow under -bithold adds only the clusters that keep the log below the
// threshold, however many it is asked for: it names the threshold (9239)
// and the clusters it could add (17064), ends with status 2, never shuts
// the database down (5316) nor stalls under -bistall, and leaves a whole
// ring that the next open under the same option accepts (no 6566). The
// threshold is the test's own: three megabytes less a cluster, in bytes,
// against the clusters biscan lists.
TEST(LogFull, BigrowStopsBelowTheThreshold) {
  InstallTree t;
  const Base b = makeBase(t);
  if (HasFailure()) return;
  const uintmax_t cluster = clusterBytes(t, b.dir);
  ASSERT_GT(cluster, 0u);
  const uintmax_t threshold = 3 * 1048576 - cluster;
  const std::string file = b.dir + "/db.b1";
  struct Step {
    const char* name;
    std::vector<std::string> words;
  } steps[] = {
      {"far past it", {"bigrow", "40", "-bithold", "3"}},
      {"at it", {"bigrow", "1", "-bithold", "3"}},
      {"at it, stalling", {"bigrow", "2", "-bithold", "3", "-bistall"}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    const uintmax_t before = fs::file_size(file);
    const Open o = openWith(t, b.dir, st.words);
    EXPECT_EQ(o.run.status, 2) << all(o.run);
    const std::string said = o.run.out + o.run.err;
    EXPECT_NE(said.find("reached its threshold of 2.9   MBytes (9239)"), std::string::npos) << said;
    EXPECT_NE(said.find("(17064)"), std::string::npos) << said;
    EXPECT_EQ(said.find("(5316)"), std::string::npos) << said;
    const uintmax_t after = fs::file_size(file);
    EXPECT_GE(after, before);
    EXPECT_EQ((after - before) % cluster, 0u) << after;
    // The log, the clusters of its ring: below the threshold, and one
    // cluster more would reach it.
    const Ring ring = scanRing(t, b.dir);
    EXPECT_EQ(ring.fault, "");
    const uintmax_t log = static_cast<uintmax_t>(ring.clusters) * cluster;
    EXPECT_LT(log, threshold);
    EXPECT_GE(log + cluster, threshold);
    const Open again = openWith(t, b.dir, {"bigrow", "0", "-bithold", "3"});
    EXPECT_EQ(again.run.status, 0) << all(again.run);
    EXPECT_EQ(again.logged.find("(6566)"), std::string::npos) << again.logged;
    EXPECT_EQ(again.logged.find("(5326)"), std::string::npos) << again.logged;
  }
}

// The installed executable with `words` after "db -C" in `dir`, under a
// file-size limit of `kib` KiB that it may not raise (root drops the right
// first); the limit's signal is left to the executable, which ignores it.
Open openUnderFsize(const InstallTree& t, const std::string& dir, long kib, const std::vector<std::string>& words) {
  std::vector<std::string> argv;
  if (::geteuid() == 0) argv = {"/usr/bin/setpriv", "--bounding-set", "-sys_resource", "--inh-caps", "-sys_resource"};
  argv.insert(argv.end(), {"/bin/bash", "-c", "ulimit -f " + n(kib) + " && exec \"$0\" \"$@\"", t.exe(), "db", "-C"});
  argv.insert(argv.end(), words.begin(), words.end());
  const std::string lg = dir + "/db.lg";
  const std::string before = daktest::fileBytes(lg);
  Open o;
  o.run = daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
  o.logged = daktest::fileBytes(lg).substr(before.size());
  return o;
}

// A database already in the cluster-size trap: its log truncated, on a
// roomy disk, to clusters that the disk then cannot hold four of (here the
// process's file-size limit, 1 MiB against 4 x 512 KiB). Every open that
// makes the log's clusters fails and keeps failing (3646, 2292); truncate
// bi itself makes none, so it takes the log back to a size that fits, and
// says why when the size it would leave still does not (17738, the log as
// it was). Every commit is there after, and the ring is whole.
TEST(LogFull, ADatabaseInTheClusterTrapIsTruncatedBackToClustersThatFit) {
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "root without setpriv would lift the limit";
  InstallTree t;
  const Base b = makeBase(t);
  if (HasFailure()) return;
  const Script s = makeScript(b.dir, {}, b.rows, 3, 0, End::kCommit);
  const RunResult committed = probe(s.shortText);
  ASSERT_EQ(committed.status, 0) << tail(committed.out);
  ASSERT_EQ(committed.out.find("-> -"), std::string::npos) << tail(committed.out);
  // The trap, made as an older build or a disk filling after the truncate
  // would leave it: no limit at the truncate.
  const Open trap = openWith(t, b.dir, {"truncate", "bi", "-bi", "512"});
  ASSERT_EQ(trap.run.status, 0) << all(trap.run);
  ASSERT_EQ(clusterBytes(t, b.dir), 524288u);

  constexpr long kLimit = 1024;
  const std::string file = b.dir + "/db.b1";
  struct Step {
    const char* name;
    std::vector<std::string> words;
    bool ok;
    std::vector<int> said, unsaid;
    uintmax_t cluster;  // biscan's cluster size after the step
  } steps[] = {
      // An open that needs the four clusters still cannot have them.
      {"bigrow", {"bigrow", "0"}, false, {2292}, {123}, 524288},
      // A truncation to the same size would leave the trap as it is.
      // The refusal before ended the session, which settled its
      // double-write file: nothing says it ended before its close (17720).
      {"truncate, same size", {"truncate", "bi"}, false, {17738}, {123, 2292, 3646, 17720}, 524288},
      {"truncate, another size too large", {"truncate", "bi", "-bi", "384"}, false, {17738},
       {123, 2292, 3646, 17720}, 524288},
      // The way back.
      {"truncate, a size that fits", {"truncate", "bi", "-bi", "128"}, true, {1620, 123}, {2292, 3646, 17738},
       131072},
      {"bigrow after", {"bigrow", "1"}, true, {}, {2292, 3646}, 131072},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    const Open o = openUnderFsize(t, b.dir, kLimit, st.words);
    EXPECT_EQ(o.run.signal, 0) << all(o.run);
    if (st.ok) {
      EXPECT_EQ(o.run.status, 0) << all(o.run);
    } else {
      EXPECT_NE(o.run.status, 0) << all(o.run);
    }
    const std::string said = o.run.out + o.run.err;
    for (int x : st.said) EXPECT_NE(said.find("(" + n(x) + ")"), std::string::npos) << x << "\n" << said;
    for (int x : st.unsaid) EXPECT_EQ(said.find("(" + n(x) + ")"), std::string::npos) << x << "\n" << said;
    // Nothing for the next open to recover, whatever the step did.
    EXPECT_EQ(o.logged.find("(5326)"), std::string::npos) << o.logged;
    EXPECT_FALSE(fs::exists(b.dir + "/db.lk"));
    EXPECT_FALSE(fs::exists(b.dir + "/db.dw"));
    EXPECT_EQ(clusterBytes(t, b.dir), st.cluster);
  }
  // The ring the last step left: five clusters of 128 KiB, within the limit.
  const Ring ring = scanRing(t, b.dir);
  EXPECT_EQ(ring.fault, "");
  EXPECT_EQ(ring.clusters, 5);
  EXPECT_LE(fs::file_size(file), uintmax_t{kLimit} * 1024);
  expectLogWholeAndRows(t, b, s.committed);
}

// A truncate bi of a database in the cluster-size trap, killed while it
// holds the database open, leaves it marked open with the log still
// truncated: nothing to recover. The next truncate bi still takes the log
// back to a size that fits, as it would had the first not been killed.
TEST(LogFull, ATrapTruncationKilledPartWayCanBeRunAgain) {
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "root without setpriv would lift the limit";
  InstallTree t;
  const Base b = makeBase(t);
  if (HasFailure()) return;
  const Open trap = openWith(t, b.dir, {"truncate", "bi", "-bi", "512"});
  ASSERT_EQ(trap.run.status, 0) << all(trap.run);
  ASSERT_EQ(clusterBytes(t, b.dir), 524288u);
  Child held;
  ASSERT_TRUE(held.start({t.exe(), "db", "-C", "truncate", "bi", "-bi", "128"}, t.env({{"DAKTESTHOLD", "1"}}),
                         b.dir));
  ASSERT_TRUE(held.waitForOutput("held", daktest::kHangMs));
  ASSERT_EQ(::kill(held.pid(), SIGKILL), 0);
  held.wait();
  const Open o = openUnderFsize(t, b.dir, 1024, {"truncate", "bi", "-bi", "128"});
  EXPECT_EQ(o.run.status, 0) << all(o.run);
  EXPECT_EQ(o.run.signal, 0) << all(o.run);
  const std::string said = o.run.out + o.run.err;
  for (int x : {2292, 3646}) EXPECT_EQ(said.find("(" + n(x) + ")"), std::string::npos) << x << "\n" << said;
  EXPECT_EQ(clusterBytes(t, b.dir), 131072u);
  // The log it left grows within the limit.
  const Open grow = openUnderFsize(t, b.dir, 1024, {"bigrow", "1"});
  EXPECT_EQ(grow.run.status, 0) << all(grow.run);
  EXPECT_EQ(scanRing(t, b.dir).fault, "");
}

// A log that cannot grow (its variable extent at its maximum, the file at
// the process's file-size limit) under a transaction that filled it: the
// run that wrote it stops (854), and recovery, which must log the undo of
// what it backs out, finds the oldest cluster held by that transaction and
// no room to add one. It waits and tries again five times, then ends with
// status 2, saying why: the file it could not grow and the cause (3646,
// at every try), then 854, in the database log and on the terminal. A
// full disk or a file-size limit is no fault of the program: no stack
// trace, no trace file, no core. Nothing is half-written: once the limit
// is gone the next open recovers, with every commit and nothing of the
// transaction. `env` adds to the run's environment (the test build's
// shorter wait between tries).
void recoveryThatCannotGrowTheLog(const std::map<std::string, std::string>& env) {
  for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/prlimit", "/usr/bin/perl"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is needed";
  if (::geteuid() != 0) GTEST_SKIP() << "dropping the right to raise the limit needs root";
  InstallTree t;
  const Base b = makeBase(t, "b . v 1024");
  if (::testing::Test::HasFailure()) return;
  const Script s = makeScript(b.dir, {}, b.rows, 2, 6000, End::kCommit);
  const RunResult first = probe(s.shortText);
  ASSERT_EQ(first.status, 0) << tail(first.out);
  const RunResult p = probe(s.longText);
  ASSERT_NE(p.out.find("msg 1 854 "), std::string::npos) << tail(p.out);
  // Recovery may pass the extent's maximum, never the file-size limit: the
  // limit is the log's size, without the right to raise it, and with the
  // limit's signal blocked a write past it fails as a short growth.
  const std::string limit = std::to_string(fs::file_size(b.dir + "/db.b1"));
  const std::string lg = b.dir + "/db.lg";
  const std::string before = daktest::fileBytes(lg);
  Open o;
  o.run = daktest::run({"/usr/bin/setpriv", "--bounding-set", "-sys_resource", "--inh-caps", "-sys_resource",
                        "/usr/bin/prlimit", "--fsize=" + limit + ":" + limit, "--", "/usr/bin/perl", "-MPOSIX", "-e",
                        "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGXFSZ)); exec @ARGV or exit 127", t.exe(), "db",
                        "-C", "bigrow", "0"},
                       t.env(env), "", 300000, b.dir);
  o.logged = daktest::fileBytes(lg).substr(before.size());
  EXPECT_EQ(o.run.status, 2) << all(o.run);
  EXPECT_EQ(o.run.signal, 0) << all(o.run);
  EXPECT_TRUE(inOrder(o.logged, {5326, 7161, 3646, 854})) << o.logged;
  const std::string said = o.run.out + o.run.err;
  // One try and five more.
  const std::string cause = "Unable to extend " + b.dir + "/db.b1, errno 27 (File too large) (3646)";
  size_t tries = 0;
  for (size_t at = said.find(cause); at != std::string::npos; at = said.find(cause, at + 1)) ++tries;
  EXPECT_EQ(tries, 6u) << said;
  EXPECT_NE(said.find("(854)"), std::string::npos) << said;
  // The cause is the environment's: no trace, no core.
  EXPECT_EQ(said.find("(439)"), std::string::npos) << said;
  for (const std::string& name : daktest::namesIn(b.dir)) {
    EXPECT_NE(name.rfind("daktrace", 0), 0u) << name;
    EXPECT_NE(name.rfind("core", 0), 0u) << name;
  }
  // The end came inside the open, before the connection was made: the
  // lock file the run made goes as at a normal close (it was left, naming
  // a process that is gone, for the next open to take over).
  EXPECT_FALSE(fs::exists(b.dir + "/db.lk")) << "the fatal end left its lock file";
  // Without the limit the same open recovers and grows the log past it.
  const Open again = openWith(t, b.dir, {"bigrow", "0"});
  ASSERT_EQ(again.run.status, 0) << all(again.run);
  EXPECT_TRUE(inOrder(again.logged, {5326, 7161, 7163, 5331, 12095})) << again.logged;
  EXPECT_GT(fs::file_size(b.dir + "/db.b1"), std::stoull(limit));
  expectLogWholeAndRows(t, b, s.committed);
}

// With the test build's wait of 10 ms between the tries.
TEST(LogFull, ARecoveryThatCannotGrowTheLogSaysWhy) { recoveryThatCannotGrowTheLog({{"DAKTESTRETRYMS", "10"}}); }

// The same with the real waits of 15 s: more than a minute, label soak.
TEST(LogFullSoak, DISABLED_ARecoveryThatCannotGrowTheLogSaysWhy) { recoveryThatCannotGrowTheLog({}); }

// With -G 0 on a database whose age floor is spent (the fixture's open
// spent it) closed clusters are reused at once: after truncate bi to the
// smallest cluster (16 KiB, of four blocks, two or one) short commits wrap
// the ring many times, then a long transaction spans the wrap and makes the
// ring grow. Rolled back, or killed and recovered by the installed
// executable, it leaves every commit and nothing of itself; committed, all
// of it.
TEST(LogFull, ARingThatWrappedKeepsEveryCommit) {
  struct Case {
    const char* name;
    const char* blockSize;  // -biblocksize in KB (up to the database's 4 KB: its block)
    End end;
  } cases[] = {{"rollback, four blocks", "1", End::kRollback},
               {"killed, one block", "16", End::kKilled},
               {"commit, two blocks", "8", End::kCommit}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree t;
    const Base b = makeBase(t);
    if (HasFailure()) return;
    const Open small = openWith(t, b.dir, {"truncate", "bi", "-bi", "16", "-biblocksize", c.blockSize});
    ASSERT_EQ(small.run.status, 0) << all(small.run);
    const Script s = makeScript(b.dir, {"24 0"}, b.rows, 1200, 3000, c.end);
    const RunResult first = probe(s.shortText);
    ASSERT_EQ(first.status, 0) << tail(first.out);
    ASSERT_EQ(first.out.find("-> -"), std::string::npos) << tail(first.out);
    const Ring wrapped = scanRing(t, b.dir);
    EXPECT_EQ(wrapped.fault, "");
    // Every cluster opened more than twice on average: the ring wrapped.
    EXPECT_GT(wrapped.highest, 2 * wrapped.clusters);
    if (c.end == End::kKilled) {
      Child p;
      ASSERT_TRUE(p.start({kProbe}, {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}}, t.work()));
      p.feedStdin(s.longText);
      ASSERT_TRUE(p.waitForOutput("holding", daktest::kHangMs));
      p.kill(SIGKILL);
      const RunResult r = p.wait();
      ASSERT_EQ(r.signal, SIGKILL) << tail(r.out);
    } else {
      const RunResult p = probe(s.longText);
      ASSERT_EQ(p.status, 0) << tail(p.out);
      EXPECT_EQ(lastResult(p.out, c.end == End::kCommit ? "txn c 65" : "txn c 82 0").rfind("0", 0), 0u)
          << tail(p.out);
    }
    EXPECT_EQ(scanRing(t, b.dir).fault, "");
    // bigrow over the wrapped ring (after recovering it, when killed); the
    // next open reads the ring it left.
    const Open o = openWith(t, b.dir, {"bigrow", "1"});
    ASSERT_EQ(o.run.status, 0) << all(o.run);
    if (c.end == End::kKilled) {
      EXPECT_TRUE(inOrder(o.logged, {5326, 7161, 7163, 5331, 12095})) << o.logged;
    }
    expectLogWholeAndRows(t, b, c.end == End::kCommit ? s.longWhole : s.committed);
  }
}

}  // namespace logfull
