// Databases that crashed under startup options that change recovery,
// through the installed executable: a command holding the open database (the DAKTESTHOLD seam)
// is killed, then the database is opened again. A crash with crash
// protection off (-i) cannot be recovered (509, fatal 510) at this open or
// any later one; a crash with unreliable writes (-r) is recovered with 517
// and 518 and the database stays marked (514 at every later open); a
// confirmed force option (-F) throws the log away (33, 4790) and marks the
// database for good (37 later); a log over -bithold after recovery ends
// the run (6566, 6567); behind the crash tests' access code the write count
// (-Z) ends a run at that write try. Each step's exit status and its lines
// in the database log are checked; master-block fields are read by
// Python's struct.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "blackbox/probekill.h"
#include "support/child.h"
#include "support/oracle.h"
#include "support/testdb.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace crashoptions_test {

namespace {

const std::string kProbe = std::string(DAK_TEST_BINARY_DIR) + "/smprobe";

using daktest::has;

// A database made by the probe's mkdb (1024-byte blocks): its path without
// ".db".
std::string makeDb(const InstallTree& t, const std::string& name) {
  const RunResult r = daktest::run({kProbe}, {{"PATH", "/usr/bin:/bin"}},
                                   "usedir " + t.work() + "\nmkdb " + name + "\n");
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(has(r.out, "mkdb " + name + " -> 0")) << all(r);
  return t.work() + "/" + name;
}

// What a run of the database may have been started with, as the probe
// sets it: the startup parameters' context tags.
enum class CrashedRun { kPlain, kNoInteg, kUnreliable };
std::string tagsOf(CrashedRun run) {
  switch (run) {
    case CrashedRun::kNoInteg: return "setlong d 27 0\n";     // -i: crash protection off
    case CrashedRun::kUnreliable: return "setlong d 23 1\n";  // -r: writes not reliable
    case CrashedRun::kPlain: break;
  }
  return "";
}

// A probe opens the database in full under `run`, changes a block of area
// 7 in a transaction, writes the log and the block (a full checkpoint) and
// is killed while it holds all that, as a crash of the machine would leave
// it: the master block says open with the run's flags.
void crashInsideATransaction(const InstallTree& t, const std::string& name, CrashedRun run) {
  RunResult r;
  ASSERT_NO_FATAL_FAILURE(daktest::killInsideATransaction(
      kProbe, t.work(),
      "create d\ndbinit d\ncallback d\narealist " + name + "\nprivate d " + name + " single\n" + tagsOf(run), &r));
  EXPECT_TRUE(has(r.out, "setbytes d 7 4 100 0badf00d\n")) << all(r);
}

// Master-block fields of block 1 of the schema extent: state, tainted,
// flags.
struct Master {
  long state = -1, tainted = -1, flags = -1;
};
Master readMaster(const std::string& base) {
  const std::string out = daktest::python(
      "import struct, sys\n"
      "b = open(sys.stdin.read(), 'rb').read()[1024:1024 + 688]\n"
      "print(*struct.unpack_from('=HHHH', b, 28))\n",
      daktest::extentPath(base, 6, 1));
  Master m;
  long cfil = 0;
  if (std::sscanf(out.c_str(), "%ld %ld %ld %ld", &m.state, &cfil, &m.tainted, &m.flags) != 4)
    ADD_FAILURE() << out;
  return m;
}

// Each message number of `want` appears in `text`, in this order.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<int>& want) {
  size_t at = 0;
  for (int n : want) {
    const std::string tag = "(" + std::to_string(n) + ")";
    const size_t found = text.find(tag, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing " << tag << " in order:\n" << text;
    at = found + tag.size();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult noneOf(const std::string& text, const std::vector<int>& numbers) {
  for (int n : numbers)
    if (has(text, "(" + std::to_string(n) + ")"))
      return ::testing::AssertionFailure() << "unexpected (" << n << "):\n" << text;
  return ::testing::AssertionSuccess();
}

// One run of the executable on the database after the crash: its options,
// what it reads on standard input, its exit status and the messages it
// must show (in order) and must not show. `opens` is false for a run that
// ends before it opens the database (the dead holder's lock file stays).
struct Step {
  std::vector<std::string> opts;
  std::string input;
  int status;
  std::vector<int> shown, absent;
  bool opens = true;
};

// Shown on the terminal only: the warnings of the taint report, and the
// refusal of the force question, which comes before the database log is
// opened.
bool terminalOnly(int n) { return n == 37 || n == 514 || n == 6264; }

// Runs `step` and checks it against its output and against the lines it
// added to the database log.
void runStep(const InstallTree& t, const std::string& base, const Step& step) {
  const std::string logBefore = daktest::fileBytes(base + ".lg");
  const std::string lockBefore = daktest::fileBytes(base + ".lk");
  std::vector<std::string> args = {base, "-C", "truncate", "bi"};
  args.insert(args.end(), step.opts.begin(), step.opts.end());
  const RunResult r = t.dbutil(args, {}, step.input);
  const std::string log = daktest::fileBytes(base + ".lg");
  ASSERT_GE(log.size(), logBefore.size());
  const std::string added = log.substr(logBefore.size());
  std::vector<int> logged;
  for (int n : step.shown)
    if (!terminalOnly(n)) logged.push_back(n);
  EXPECT_EQ(r.status, step.status) << all(r);
  EXPECT_TRUE(inOrder(all(r), step.shown)) << "output";
  EXPECT_TRUE(inOrder(added, logged)) << "database log";
  EXPECT_TRUE(noneOf(all(r), step.absent)) << "output";
  EXPECT_TRUE(noneOf(added, step.absent)) << "database log";
  if (step.opens) {
    EXPECT_FALSE(fs::exists(base + ".lk")) << "the run left its lock file";
  } else {
    EXPECT_EQ(daktest::fileBytes(base + ".lk"), lockBefore) << "the run touched the lock file";
  }
}

// Recovery's lines: redo, the physical and the transaction backout.
const std::vector<int> kRecovery = {5326, 7161, 7163, 5331, 7162, 11231, 12095};

// Whether the killed transaction's bytes are in the blocks of area 7, as
// Python finds them.
bool changeInBlocks(const std::string& base) {
  return daktest::python(
             "import sys\n"
             "print(int(bytes.fromhex('0badf00d') in open(sys.stdin.read().strip(), 'rb').read()))\n",
             daktest::extentPath(base, 7, 1))
             .substr(0, 1) == "1";
}

}  // namespace

// Each crash, its first open and two later ones. The -i crash stays
// unrecoverable: every open ends fatally before recovery or any mark, the
// killed transaction's change left in its block. The -r crash is
// recovered and marked; a -F open throws the crashed log away, the change
// with it unrecovered, and marks the database with ARGFORCE and the
// crashed run's flags; neither mark ever goes, and the database needs no
// recovery later.
TEST(CrashOptions, EachCrashIsReportedAtItsOpenAndMarkedForLaterOnes) {
  struct Case {
    const char* name;
    CrashedRun crashed;
    Step first, later;
    bool forced, changeKept;
  } cases[] = {
      {"crash protection off", CrashedRun::kNoInteg,
       {{}, "", 2, {509, 510}, {5326, 514, 37}},
       {{}, "", 2, {509, 510}, {5326, 514, 37}},
       false, true},
      {"unreliable writes", CrashedRun::kUnreliable,
       {{}, "", 0, {517, 518, 5326, 7161, 7163, 12095, 514}, {509, 510, 37}},
       {{}, "", 0, {514}, {517, 518, 5326, 7161, 37}},
       false, false},
      {"forced open of a crashed database", CrashedRun::kPlain,
       {{"-F"}, "y\n", 0, {33, 4790, 37}, {5326, 7161, 509, 517}},
       {{}, "", 0, {37}, {33, 4790, 5326, 7161}},
       true, true},
      {"forced open of a database crashed with unreliable writes", CrashedRun::kUnreliable,
       {{"-F"}, "y\n", 0, {33, 4790, 37}, {517, 518, 5326, 7161}},
       {{}, "", 0, {37}, {33, 4790, 514, 517, 5326}},
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree t;
    const std::string base = makeDb(t, "demo");
    crashInsideATransaction(t, "demo", c.crashed);
    if (HasFatalFailure()) return;
    const Master crashed = readMaster(base);
    ASSERT_NE(crashed.state & 0x1, 0) << "the killed run marked the database open";
    ASSERT_TRUE(changeInBlocks(base));
    {
      SCOPED_TRACE("first open");
      runStep(t, base, c.first);
    }
    const Master first = readMaster(base);
    if (c.crashed == CrashedRun::kNoInteg) {
      // The refused open leaves the crash as it found it.
      EXPECT_EQ(first.state, crashed.state);
      EXPECT_EQ(first.flags, crashed.flags);
      EXPECT_EQ(first.tainted, crashed.tainted);
    } else {
      // The force mark carries every flag of the run that crashed; a -r
      // crash recovered moves its flag to the taint.
      const long want = c.forced ? (crashed.tainted | (crashed.flags + 1)) : (crashed.tainted | 0x4);
      EXPECT_EQ(first.tainted, want);
      EXPECT_EQ(first.state & 0x1, 0) << "closed after the open";
    }
    EXPECT_EQ(changeInBlocks(base), c.changeKept);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("later open " + std::to_string(round));
      runStep(t, base, c.later);
    }
    EXPECT_EQ(readMaster(base).tainted, first.tainted) << "the mark stays";
  }
}

// A -F open whose question is not answered with the single letter y ends
// with status 2 after 6264, before anything is opened: the crashed
// database is byte for byte as it was and the next open recovers it.
TEST(CrashOptions, ARefusedForceChangesNothingAndRecoveryFollows) {
  for (const char* answer : {"n\n", "yes\n", ""}) {
    SCOPED_TRACE(answer);
    InstallTree t;
    const std::string base = makeDb(t, "demo");
    crashInsideATransaction(t, "demo", CrashedRun::kPlain);
    if (HasFatalFailure()) return;
    const auto before = daktest::databaseFiles(base);
    runStep(t, base, {{"-F"}, answer, 2, {6264}, {33, 4790, 5326}, false});
    EXPECT_TRUE(before == daktest::databaseFiles(base)) << "the refused force changed the database";
    runStep(t, base, {{}, "", 0, kRecovery, {33, 4790, 37}});
    EXPECT_FALSE(changeInBlocks(base));
  }
}

// A log that recovery leaves at or over -bithold ends the run (6566, 6567)
// with the failure status once the database is recovered and closed: the
// next open, without the threshold, has nothing to recover. An open of a
// database closed cleanly with such a log is refused the same way (it
// spent its kept position, so the next open runs redo over the log, with
// nothing live to back out). The log is made long by -C bigrow
// (16384-byte clusters, a ring of 4 before); -bithold 3 is three
// megabytes less one cluster.
TEST(CrashOptions, ALogOverItsThresholdEndsTheRun) {
  struct Case {
    const char* name;
    int grow;  // clusters added to the ring of 4
    bool crash;
    Step withThreshold, after;
  } cases[] = {
      {"crashed, log over", 200, true,
       {{"-bithold", "3"}, "", 2, {5326, 7161, 7163, 12095, 6566, 6567}, {123}},
       {{}, "", 0, {123}, {5326, 7161, 7163, 6566}}},
      {"clean, log over", 200, false,
       {{"-bithold", "3"}, "", 2, {6566, 6567}, {5326, 7163, 123}},
       {{}, "", 0, {123}, {7163, 6566}}},
      {"crashed, log under", 10, true,
       {{"-bithold", "3"}, "", 0, {5326, 7161, 7163, 12095, 123}, {6566, 6567}},
       {{}, "", 0, {123}, {5326, 7161, 7163, 6566}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree t;
    const std::string base = makeDb(t, "demo");
    const RunResult grow = t.dbutil({base, "-C", "bigrow", std::to_string(c.grow)});
    ASSERT_EQ(grow.status, 0) << all(grow);
    EXPECT_GE(fs::file_size(base + ".b1"), uint64_t(4 + c.grow) * 16384) << "bigrow kept its clusters";
    if (c.crash) crashInsideATransaction(t, "demo", CrashedRun::kPlain);
    if (HasFatalFailure()) return;
    runStep(t, base, c.withThreshold);
    EXPECT_FALSE(changeInBlocks(base));
    runStep(t, base, c.after);
    EXPECT_EQ(readMaster(base).state & 0x1, 0);
  }
}

// The crash-test write count reaches the connection's forced-crash record:
// behind the access code the run ends at its Nth write try as a forced
// crash ends it (status 2, as a fatal end: it ended with 0, which a script
// took for a truncation done), the truncation not done, and the next run
// opens the database and truncates; without the code -Z changes nothing.
TEST(CrashOptions, TheWriteCountEndsTheRunAtThatWriteBehindTheAccessCode) {
  struct Case {
    const char* code;  // BKCRASHNUMBER ("" unset)
    int writes;
    bool crashes;
  } cases[] = {
      {"2718604429", 2, true}, {"2718604429", 4, true}, {"", 2, false}, {"2718604428", 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " -Z " + std::to_string(c.writes));
    InstallTree t;
    const std::string base = makeDb(t, "demo");
    const std::map<std::string, std::string> env = {{"BKCRASHNUMBER", c.code}};
    const RunResult r = t.dbutil({base, "-C", "truncate", "bi", "-Z", std::to_string(c.writes)}, env);
    EXPECT_EQ(r.status, c.crashes ? 2 : 0) << all(r);
    const std::string out = all(r);
    const size_t at = out.find("Forced crash before ");
    EXPECT_EQ(at != std::string::npos, c.crashes) << out;
    EXPECT_EQ(has(out, "(123)"), !c.crashes) << out;
    if (at != std::string::npos) {
      const std::string line = out.substr(at, out.find('\n', at) - at);
      const std::string tries = " " + std::to_string(c.writes);
      EXPECT_EQ(line.substr(line.size() - tries.size()), tries) << line;
    }
    const RunResult next = t.dbutil({base, "-C", "truncate", "bi"}, env);
    EXPECT_EQ(next.status, 0) << all(next);
    EXPECT_TRUE(has(all(next), "(123)")) << all(next);
  }
}

}  // namespace crashoptions_test
