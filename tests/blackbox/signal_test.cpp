// Terminate signals at named points of a command over a database, through
// the installed executable held there by a test seam, and (the soak) at
// every millisecond of a few commands: the process ends, and what it leaves
// must not stop the next command.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/crashsweep.h"
#include "support/child.h"
#include "support/insyscall.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;
using daktest::has;

// Its own namespace: the folder's test files are compiled as one unit.
namespace signal_test {
namespace {

const char* kSchemaOnly = "b .\nd \"Schema Area\" .\n";
const char* kTwoAreas = "b .\nd \"Schema Area\" .\nd \"Data\":7,64;8 .\n";

// A copy of the empty seed made in `dir` (created) as "db" from the
// structure description `st`; its path.
std::string makeDb(const InstallTree& t, const std::string& dir, const char* st = kSchemaOnly) {
  fs::create_directories(dir);
  std::ofstream(dir + "/db.st") << st;
  EXPECT_EQ(daktest::run({t.exe(), "dakstrct", "create", "db", "db.st", "-blocksize", "4096"}, t.env(),
                         "", daktest::kHangMs, dir)
                .status,
            0);
  EXPECT_EQ(daktest::run({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env(), "", daktest::kHangMs, dir).status, 0);
  return dir + "/db";
}

struct SignalCase {
  int signal;
  const char* says;  // on the command's output; none for a hang-up, whose
                     // message goes to the database log alone (the
                     // terminal is gone)
};
const SignalCase kSignals[] = {{SIGTERM, "(298)"}, {SIGHUP, nullptr}, {SIGQUIT, "(298)"}};

// Ends the held child with `k`'s signal: the run must end (not hang), as
// the signal ends a run, status 2, saying so where the signal does.
RunResult endWith(daktest::Child& c, const SignalCase& k) {
  c.kill(k.signal);
  const RunResult r = c.wait();
  EXPECT_FALSE(r.timedOut) << "the command hung: " << all(r);
  EXPECT_EQ(r.status, 2) << all(r);
  if (k.says) {
    EXPECT_TRUE(has(all(r), k.says)) << all(r);
  }
  return r;
}

}  // namespace

// A signal that lands once the lock file exists and before its record is
// written ends the process with the record written: an empty lock file left
// behind was refused by every later open as too short (1383) until someone
// removed it by hand, where a whole one naming a process that is gone is
// taken for stale.
TEST(Signal, WhileTheLockFileIsMadeLeavesNoLockThatRefusesTheNextOpen) {
  InstallTree t;
  for (const SignalCase& k : kSignals) {
    SCOPED_TRACE(strsignal(k.signal));
    const std::string dir = t.work() + "/" + std::to_string(k.signal);
    const std::string base = makeDb(t, dir);
    const auto before = daktest::databaseFiles(base);
    daktest::Child c;
    ASSERT_TRUE(c.start({t.exe(), "db", "-C", "truncate", "bi"}, t.env({{"DAKTESTLKHOLDNEW", "1"}}),
                        dir));
    ASSERT_TRUE(c.waitForOutput("held lk", daktest::kHangMs));
    const RunResult r = endWith(c, k);
    if (r.timedOut) return;
    EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the database changed";
    const RunResult next = t.dbutil({base, "-C", "truncate", "bi"});
    EXPECT_EQ(next.status, 0) << all(next);
    EXPECT_FALSE(has(all(next), "(1383)")) << all(next);
    EXPECT_FALSE(fs::exists(base + ".lk"));
  }
}

// A terminate signal that lands while a lock file is being made (once it
// exists: before its record, or inside the lock table's latch) ends the
// command with the lock file gone, as the close removes it: the open had
// not recorded it yet, so the exit road's close left it behind, and until
// the next open took it over, holder and busy run from another host, or
// while the process id was still taken (a parent that had not reaped it,
// an id reused), said the database was in use. Checked for the opens of a
// command, of holder itself, and of both databases of a copy (its source
// is held by a lock file of its own).
TEST(Signal, OnceTheLockFileIsMadeLeavesNoLockFile) {
  InstallTree t;
  const struct {
    const char* seam;
    const char* at;
    std::vector<std::string> words;
  } points[] = {
      {"DAKTESTLKHOLDNEW", "1", {"db", "-C", "truncate", "bi"}},
      {"DAKTESTLKHOLD", "1", {"db", "-C", "truncate", "bi"}},
      {"DAKTESTLKHOLD", "1", {"db", "-C", "holder"}},
      {"DAKTESTLKHOLD", "1", {"dakcopy", "db", "db2"}},
      {"DAKTESTLKHOLD", "2", {"dakcopy", "db", "db2"}},
  };
  int n = 0;
  for (const auto& p : points) {
    for (const SignalCase& k : kSignals) {
      SCOPED_TRACE(std::string(p.seam) + "=" + p.at + " " + p.words[0] + " " + p.words.back() + " " + strsignal(k.signal));
      const std::string dir = t.work() + "/made" + std::to_string(n++);
      const std::string base = makeDb(t, dir);
      ASSERT_EQ(daktest::run({t.exe(), "dakstrct", "create", "db2", "db.st", "-blocksize", "4096"},
                             t.env(), "", daktest::kHangMs, dir)
                    .status,
                0);
      const auto before = daktest::databaseFiles(base);
      std::vector<std::string> argv = {t.exe()};
      argv.insert(argv.end(), p.words.begin(), p.words.end());
      daktest::Child c;
      ASSERT_TRUE(c.start(argv, t.env({{p.seam, p.at}}), dir));
      ASSERT_TRUE(c.waitForOutput("held lk", daktest::kHangMs));
      c.kill(k.signal);
      const RunResult r = c.wait();
      ASSERT_FALSE(r.timedOut) << all(r);
      EXPECT_EQ(r.status, 2) << all(r);
      for (const std::string& name : daktest::namesIn(dir))
        EXPECT_EQ(name.find(".lk"), std::string::npos) << name << " left: " << all(r);
      EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the database changed";
      const RunResult holder = t.dbutilIn(dir, {"db", "-C", "holder"});
      EXPECT_EQ(holder.status, 0) << all(holder);
    }
  }
}

// A kill, which no handler holds back, that lands once the lock file's
// making has begun and before its record is written leaves no lock file
// behind that refuses the next open: an empty one was refused by every later
// open as too short (1383) until someone removed it by hand. Checked for the
// first lock of a command that opens the database and for one whose open
// reads the log. The hidden file the kill leaves goes at a later open.
TEST(Signal, AKillWhileTheLockFileIsMadeLeavesNoLockThatRefusesTheNextOpen) {
  InstallTree t;
  const std::vector<std::string> commands[] = {{"-C", "truncate", "bi"},
                                               {"-C", "bigrow", "1"},
                                               {"-C", "describe"}};
  int n = 0;
  for (const auto& words : commands) {
    SCOPED_TRACE(words[1]);
    const std::string dir = t.work() + "/kill" + std::to_string(n++);
    const std::string base = makeDb(t, dir);
    const auto before = daktest::databaseFiles(base);
    std::vector<std::string> argv = {t.exe(), "db"};
    argv.insert(argv.end(), words.begin(), words.end());
    daktest::Child c;
    ASSERT_TRUE(c.start(argv, t.env({{"DAKTESTLKHOLDNEW", "1"}}), dir));
    ASSERT_TRUE(c.waitForOutput("held lk", daktest::kHangMs));
    c.kill(SIGKILL);
    const RunResult r = c.wait();
    ASSERT_FALSE(r.timedOut) << all(r);
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the database changed";
    // The lock file is either absent or whole; an empty one was left.
    if (fs::exists(base + ".lk")) {
      EXPECT_EQ(fs::file_size(base + ".lk"), 265u);
    }
    // The kill left the hidden file the record goes into; once it is older
    // than a maker elsewhere could still be at work on it, the next open
    // removes it, where it stayed for ever.
    std::vector<std::string> hidden;
    for (const std::string& name : daktest::namesIn(dir))
      if (name.rfind(".lk.", 0) == 0) hidden.push_back(name);
    EXPECT_EQ(hidden.size(), 1u);
    for (const std::string& name : hidden)
      fs::last_write_time(dir + "/" + name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const RunResult next = t.dbutil({base, "-C", "truncate", "bi"});
    EXPECT_EQ(next.status, 0) << all(next);
    EXPECT_FALSE(has(all(next), "(1383)")) << all(next);
    EXPECT_FALSE(fs::exists(base + ".lk"));
    for (const std::string& name : hidden) EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
  }
}

// A signal that lands while the command holds a lock that its exit road
// takes again ends the command once the lock is let go, where the handler
// waited on it for ever: the index cache's lock, held by a lookup (the exit
// road frees the pool, which clears the cache; the handler also ran at the
// end of any heap call the lookup made), and the I/O table's latch, held
// while an extent's slot is made (the exit road writes the pool and the log
// out through extents whose slots it may make).
TEST(Signal, InsideALockTheExitRoadTakesEndsTheCommand) {
  InstallTree t;
  const struct {
    const char* seam;
    const char* at;  // the seam's count: a point the open has passed far
                     // enough for the exit road to write the database out
    const char* held;
    const char* st;
    std::vector<std::string> words;
  } points[] = {
      {"DAKTESTCXHOLD", "1", "held cx", kSchemaOnly, {"-C", "describe"}},
      {"DAKTESTIOHOLD", "20", "held io", kTwoAreas, {"-C", "bigrow", "1"}},
  };
  for (const auto& p : points) {
    for (const SignalCase& k : kSignals) {
      SCOPED_TRACE(std::string(p.seam) + " " + strsignal(k.signal));
      const std::string base =
          makeDb(t, t.work() + "/" + p.seam + "." + std::to_string(k.signal), p.st);
      std::vector<std::string> argv = {t.exe(), base};
      argv.insert(argv.end(), p.words.begin(), p.words.end());
      daktest::Child c;
      ASSERT_TRUE(c.start(argv, t.env({{p.seam, p.at}})));
      ASSERT_TRUE(c.waitForOutput(p.held, daktest::kHangMs));
      const RunResult r = endWith(c, k);
      if (r.timedOut) return;
      EXPECT_TRUE(has(daktest::fileBytes(base + ".lg"), k.signal == SIGHUP ? "(562)" : "(298)"));
      EXPECT_FALSE(fs::exists(base + ".lk"));
      const RunResult next = t.dbutil({base, "-C", "describe"});
      EXPECT_EQ(next.status, 0) << all(next);
      EXPECT_TRUE(has(all(next), "(451)")) << all(next);
    }
  }
}

// A terminate signal that lands while the log writes the first block of a
// cluster being opened (the write under way, its buffer marked busy): the
// exit road's flush of the pool waited for that write, which in a private
// environment ends the process with a fatal trace and a core. The signal
// now waits for the write's end, and the command ends as for any other
// terminate signal: status 2, message 298, the database closed with every
// committed row. Checked for the open of an empty log by bigrow, over a
// table that committed transactions changed; truncate bi's open of the
// same log cuts it without opening a cluster, so nothing is held there and
// it ends as always.
TEST(Signal, WhileTheLogWritesAClusterOpenEndsWithoutAFatal) {
  InstallTree t;
  const crashsweep::Base b = crashsweep::makeBase(t);
  const auto txns = crashsweep::workload(7, 6, b.rows, 100);
  const crashsweep::Outcome o = crashsweep::runWorkload(b.dir, txns, "", "");
  ASSERT_EQ(o.committed, 6) << o.run.out;
  // An empty log: the next open opens its first cluster.
  const RunResult cut = daktest::run({t.exe(), "db", "-C", "truncate", "bi"}, t.env(), "", daktest::kHangMs, b.dir);
  ASSERT_EQ(cut.status, 0) << all(cut);
  const std::vector<std::string> commands[] = {{"-C", "truncate", "bi"}, {"-C", "bigrow", "1"}};
  for (const auto& words : commands) {
    SCOPED_TRACE(words[1]);
    const std::string dir = crashsweep::copyOf(t, b, words[1]);
    std::vector<std::string> argv = {t.exe(), "db"};
    argv.insert(argv.end(), words.begin(), words.end());
    daktest::Child c;
    ASSERT_TRUE(c.start(argv, t.env({{"DAKTESTBIOPENHOLD", "1"}}), dir));
    const bool opensCluster = words[1] != "truncate";
    ASSERT_EQ(c.waitForOutput("held biopen", daktest::kHangMs), opensCluster);
    if (opensCluster) c.kill(SIGTERM);
    const RunResult r = c.wait();
    ASSERT_FALSE(r.timedOut) << all(r);
    EXPECT_EQ(r.status, opensCluster ? 2 : 0) << all(r);
    EXPECT_EQ(r.signal, 0) << all(r);
    EXPECT_EQ(has(all(r), "(298)"), opensCluster) << all(r);
    EXPECT_FALSE(has(all(r), "(439)")) << "a core was written: " << all(r);
    EXPECT_FALSE(has(all(r), "cannot wait")) << all(r);
    EXPECT_FALSE(fs::exists(dir + "/db.lk"));
    const RunResult next = daktest::run({t.exe(), "db", "-C", "truncate", "bi"}, t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(next.status, 0) << all(next);
    const crashsweep::Walk w = crashsweep::walkIndexes(dir, b.desc);
    EXPECT_EQ(w.fault, "");
    EXPECT_EQ(crashsweep::dump(w.rows), crashsweep::dump(txns.back().after));
  }
}

// The long sweep (label soak, outside CI): each terminate signal sent at
// every millisecond of the first 60 of commands over a two-area database.
// Whenever it lands, the command ends within a time limit, with status 2,
// or 0 when it had finished, or by the signal itself before its handlers
// were in place; and the next command opens the database.
TEST(SignalSweepSoak, DISABLED_TerminateSignalsAtEveryMillisecond) {
  InstallTree t;
  const std::string base = makeDb(t, t.work() + "/sweep", kTwoAreas);
  const std::vector<std::vector<std::string>> commands = {
      {"-C", "describe"}, {"-C", "bigrow", "2"}, {"-C", "truncate", "bi"}};
  for (const auto& words : commands) {
    for (const SignalCase& k : kSignals) {
      for (int ms = 0; ms < 60; ++ms) {
        SCOPED_TRACE(words[1] + " " + strsignal(k.signal) + " after " + std::to_string(ms) + " ms");
        std::vector<std::string> argv = {t.exe(), base};
        argv.insert(argv.end(), words.begin(), words.end());
        daktest::Child c;
        ASSERT_TRUE(c.start(argv, t.env()));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        c.kill(k.signal);
        const RunResult r = c.wait();
        ASSERT_FALSE(r.timedOut) << "the command hung: " << all(r);
        EXPECT_TRUE(r.status == 2 || r.status == 0 || r.signal == k.signal)
            << r.status << " " << r.signal << ": " << all(r);
        const RunResult next = t.dbutil({base, "-C", "describe"});
        ASSERT_EQ(next.status, 0) << all(next);
      }
    }
  }
}

// An interrupt (SIGINT, as control-C sends it) or a terminate signal while
// dakstrct create makes a database: before its extents are formatted (the
// formatting stops at its next batch) and once they are, before the new
// database's open. The run stops with status 2, as a stop by a signal
// does (it ended 255, a failed create's), and takes back every file it
// made; a rerun makes the database. An interrupt was not looked at: the
// create went on to its end and said it had made the database, status 0.
TEST(Signal, AnInterruptStopsCreateAndTakesBackEveryFileItMade) {
  InstallTree t;
  const char* st = "b .\nd \"Schema Area\" .\nd \"Data\":7,64;8 . f 4096\nd \"Data\":7,64;8 .\n";
  const struct {
    const char* seam;
    const char* at;
    const char* held;
    const char* interrupted;  // what an interrupt there says
    bool made;                // files made before the point: their removal is said
  } points[] = {
      {"DAKTESTCREATEMAKEHOLD", "1", "held make", "(17956)", false},  // nothing made yet
      {"DAKTESTIOHOLD", "3", "held io", "(17957)", true},             // all formatted, not yet opened
  };
  int n = 0;
  for (const auto& p : points) {
    for (const int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(p.seam) + " " + strsignal(sig));
      const std::string dir = t.work() + "/made" + std::to_string(n++);
      fs::create_directories(dir);
      std::ofstream(dir + "/s.st") << st;
      const std::vector<std::string> before = daktest::namesIn(dir);
      const std::vector<std::string> create = {t.exe(), "dakstrct", "create", "db", "s.st", "-blocksize", "4096"};
      daktest::Child c;
      ASSERT_TRUE(c.start(create, t.env({{p.seam, p.at}}), dir));
      ASSERT_TRUE(c.waitForOutput(p.held, daktest::kHangMs));
      c.kill(sig);
      c.closeStdin();
      const RunResult r = c.wait();
      ASSERT_FALSE(r.timedOut) << all(r);
      EXPECT_EQ(r.signal, 0) << all(r);
      EXPECT_EQ(r.status, 2) << all(r);
      EXPECT_TRUE(has(all(r), sig == SIGINT ? p.interrupted : "(298)")) << all(r);
      // An interrupt lets the run go on to its next step, which makes files.
      EXPECT_EQ(has(all(r), "(8374)"), p.made || sig == SIGINT) << all(r);
      EXPECT_FALSE(has(all(r), "(12862)")) << "said made: " << all(r);
      EXPECT_EQ(daktest::namesIn(dir), before) << all(r);
      const RunResult again = daktest::run(create, t.env(), "", daktest::kHangMs, dir);
      EXPECT_EQ(again.status, 0) << all(again);
      EXPECT_TRUE(has(all(again), "(12862)")) << all(again);
    }
  }
}

// An interrupt or a terminate signal while bigrow grows the log by many
// clusters stops it between two steps, with status 2: every cluster it
// added is in the ring (biscan walks it round, as many as the command says
// it added), and the next commands open the database (without recovery
// after an interrupt, which closes it). An interrupt was not looked at: the
// growth went on to its end, status 0.
TEST(Signal, AnInterruptStopsBigrowWithTheLogWhole) {
  InstallTree t;
  const int asked = 3000;
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string dir = t.work() + "/grow" + std::to_string(sig);
    makeDb(t, dir);
    // The open lays out the ring's first clusters before the growth.
    const RunResult first = daktest::run({t.exe(), "db", "-C", "bigrow", "0"}, t.env(), "", daktest::kHangMs, dir);
    ASSERT_EQ(first.status, 0) << all(first);
    auto ring = [&] {
      const RunResult scan = daktest::run({t.exe(), "db", "-C", "biscan"}, t.env(), "", daktest::kHangMs, dir);
      EXPECT_EQ(scan.status, 0) << all(scan);
      return static_cast<int>(daktest::occurrences(scan.out, "Cluster: "));
    };
    const int start = ring();
    ASSERT_GT(start, 0);
    daktest::Child c;
    ASSERT_TRUE(c.start({t.exe(), "db", "-C", "bigrow", std::to_string(asked)}, t.env(), dir));
    ASSERT_TRUE(c.waitForOutput("(6600)", daktest::kHangMs));
    c.kill(sig);
    const RunResult r = c.wait();
    ASSERT_FALSE(r.timedOut) << all(r);
    EXPECT_EQ(r.signal, 0) << all(r);
    EXPECT_EQ(r.status, 2) << all(r);
    const int now = ring();
    EXPECT_LT(now, start + asked) << "grown to the end: " << all(r);
    if (sig == SIGINT) {
      EXPECT_TRUE(has(all(r), "(17958)")) << all(r);
      EXPECT_TRUE(has(all(r), "The before-image file grew by " + std::to_string(now - start) + " of the " +
                                  std::to_string(asked) + " clusters asked for (17064)."))
          << now - start << " clusters added: " << all(r);
    } else {
      EXPECT_TRUE(has(all(r), "(298)")) << all(r);
    }
    EXPECT_FALSE(fs::exists(dir + "/db.lk"));
    const RunResult more = daktest::run({t.exe(), "db", "-C", "bigrow", "1"}, t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(more.status, 0) << all(more);
    // The interrupted command closes the database; a terminate signal ends
    // the run as a fatal end does, and the next open recovers.
    if (sig == SIGINT) {
      EXPECT_FALSE(has(all(more), "(5326)")) << "the next open recovered: " << all(more);
    }
    EXPECT_EQ(ring(), now + 1);
  }
}

// A signal that lands while dakstrct create closes the database it has
// just made (its changes being written out, after the created message):
// the run takes back every file it made, the lock file too, where the
// close had already let the exit road forget the open and left the lock
// file of a database that no longer existed. A rerun makes the database.
TEST(Signal, WhileCreateClosesTheNewDatabaseLeavesNoFileOfTheRun) {
  InstallTree t;
  for (const SignalCase& k : kSignals) {
    SCOPED_TRACE(strsignal(k.signal));
    const std::string dir = t.work() + "/close." + std::to_string(k.signal);
    fs::create_directories(dir);
    std::ofstream(dir + "/s.st") << "b .\nd \"Schema Area\" .\nd \"Data\":7,64;8 . f 1024\nd \"Data\":7,64;8 .\n";
    const std::vector<std::string> before = daktest::namesIn(dir);
    daktest::Child c;
    // The ninth I/O slot the run makes is the first of the close's flush.
    ASSERT_TRUE(c.start({t.exe(), "dakstrct", "create", "db", "s.st", "-blocksize", "4096"},
                        t.env({{"DAKTESTIOHOLD", "9"}}), dir));
    ASSERT_TRUE(c.waitForOutput("held io", daktest::kHangMs));
    c.kill(k.signal);
    const RunResult r = c.wait();
    ASSERT_FALSE(r.timedOut) << all(r);
    ASSERT_TRUE(has(all(r), "(12862)")) << "not held in the close: " << all(r);
    EXPECT_EQ(r.status, 2) << all(r);
    if (k.says) {
      EXPECT_TRUE(has(all(r), "(8374)")) << all(r);
    }
    EXPECT_EQ(daktest::namesIn(dir), before) << all(r);
    const RunResult again =
        daktest::run({t.exe(), "dakstrct", "create", "db", "s.st", "-blocksize", "4096"}, t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(again.status, 0) << all(again);
    EXPECT_FALSE(fs::exists(dir + "/db.lk"));
  }
}

// A terminate signal that lands inside the close of the command's database
// (held there before the close writes anything): the close goes on to its
// end, then the process ends as for the signal, status 2. The exit road
// had found the environment marked closed and gone on without it: the
// lock file of a process that no longer ran was left behind, and what the
// close writes (the pool's blocks, the log's clean close, the session's
// end) was left for the next open's recovery, the double-write file with
// it.
TEST(Signal, InsideTheCloseTheCloseEndsAndTheLockFileGoes) {
  InstallTree t;
  for (const SignalCase& k : kSignals) {
    SCOPED_TRACE(strsignal(k.signal));
    const std::string base = makeDb(t, t.work() + "/inclose." + std::to_string(k.signal), kTwoAreas);
    daktest::Child c;
    ASSERT_TRUE(c.start({t.exe(), base, "-C", "bigrow", "1"}, t.env({{"DAKTESTCLOSEHOLD", "1"}})));
    ASSERT_TRUE(c.waitForOutput("held close", daktest::kHangMs));
    const RunResult r = endWith(c, k);
    if (r.timedOut) return;
    EXPECT_FALSE(fs::exists(base + ".lk")) << all(r);
    EXPECT_FALSE(fs::exists(base + ".dw")) << all(r);
    EXPECT_TRUE(has(daktest::fileBytes(base + ".lg"), "Bigrow session end")) << all(r);
    const RunResult next = t.dbutil({base, "-C", "truncate", "bi"});
    EXPECT_EQ(next.status, 0) << all(next);
    EXPECT_FALSE(has(all(next), "(5326)")) << "the next open recovered: " << all(next);
    EXPECT_FALSE(has(all(next), "(17720)")) << all(next);
  }
}

// A storm of trace requests (one every half millisecond, as a monitoring
// script gone wrong sends them) while a command grows the log: each trace
// takes far longer than the gap between two requests, so answering every
// one kept the process writing traces and never let the command end. It
// ends, with its work done and a trace written.
TEST(Signal, AStormOfTraceRequestsStillLetsTheCommandEnd) {
  InstallTree t;
  const std::string dir = t.work() + "/storm";
  const std::string base = makeDb(t, dir);
  daktest::Child c;
  // Held as the log's first cluster is opened, inside its session (the
  // handler is in place once the session has begun) and before the growth:
  // the storm's first request, which ends the hold, lands while the command
  // has its work before it, however fast the host or slow the build.
  ASSERT_TRUE(c.start({t.exe(), "db", "-C", "bigrow", "400"}, t.env({{"DAKTESTBIOPENHOLD", "1"}}), dir));
  ASSERT_TRUE(c.waitForOutput("held biopen", daktest::kHangMs));
  ASSERT_TRUE(c.waitForOutput("(451)", daktest::kHangMs));
  const std::string proc = "/proc/" + std::to_string(c.pid());
  const std::string trace = dir + "/daktrace." + std::to_string(c.pid());
  auto ended = [&] { return daktest::processGone(proc); };
  // Until it ends (a zombie keeps its id, so no other process is signalled)
  // or a limit far past any run of the command.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(daktest::kHangMs);
  long sent = 0;
  while (!ended() && std::chrono::steady_clock::now() < limit) {
    c.kill(SIGUSR1);
    ++sent;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const bool endedUnderStorm = ended();
  EXPECT_GT(sent, 0) << "the command ended before the storm began";
  const RunResult r = c.wait();
  EXPECT_TRUE(endedUnderStorm) << sent << " trace requests; " << all(r);
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(has(all(r), "(334)")) << all(r);
  EXPECT_TRUE(has(daktest::fileBytes(trace), "stack trace as of")) << trace;
  const RunResult next = t.dbutil({base, "-C", "describe"});
  EXPECT_EQ(next.status, 0) << all(next);
}

// The forced-access question waits for its answer without touching the
// heap: the table dump a SIGCONT asks for (DAKSIGTRACE) prints while it
// waits, where it came only once the answer had been given.
TEST(Signal, TheTraceDumpPrintsWhileTheForceQuestionWaits) {
  InstallTree t;
  const std::string dir = t.work() + "/asked";
  makeDb(t, dir);
  daktest::Child c;
  ASSERT_TRUE(c.start({t.exe(), "db", "-F", "-C", "truncate", "bi"}, t.env({{"DAKSIGTRACE", "1"}}),
                      dir));
  ASSERT_TRUE(c.waitForOutput("(y/n)?", daktest::kHangMs));
  c.kill(SIGCONT);
  const std::string dump = "Signal trace on signal " + std::to_string(SIGCONT);
  // Before the answer: a dump held back until then never comes, and the
  // wait ends at the hang bound.
  const bool dumpedWhileAsked = c.waitForOutput(dump, daktest::kHangMs);
  c.feedStdin("n\n");
  const RunResult r = c.wait();
  EXPECT_TRUE(dumpedWhileAsked) << all(r);
  EXPECT_EQ(r.status, 2) << all(r);
  const std::string out = all(r);
  ASSERT_NE(out.find("(6264)"), std::string::npos) << out;
  EXPECT_LT(out.find(dump), out.find("(6264)")) << out;
}

}  // namespace signal_test
