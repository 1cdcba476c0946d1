// An administrator's bad day with the installed executable: a disk that
// fills under a create, a rebuild or the open that grows a truncated log,
// a file system remounted read-only, an extent made immutable, and
// terminate signals at any moment of a copy or a rebuild. Whatever stops a
// run, it says why, ends with a status that is not 0, leaves nothing
// half-written, and once the trouble is gone the next run works and the
// database reads back as a run that was never stopped leaves it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "blackbox/smalldisk.h"
#include "support/child.h"
#include "support/oracle.h"

namespace fs = std::filesystem;
using daktest::all;
using daktest::has;
using daktest::InstallTree;
using daktest::RunResult;
using daktest::SmallDisk;

// Its own namespace: the folder's test files are compiled as one unit.
namespace badday_test {
namespace {

const std::string kReader = std::string(DAK_TEST_SOURCE_DIR) + "/blackbox/ondisk.py";

RunResult runIn(const InstallTree& t, const std::string& dir, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extra = {}) {
  std::vector<std::string> argv = {t.exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return daktest::run(argv, t.env(extra), "", daktest::kHangMs, dir);
}

// Makes the demo database `db` in `dir` and fills it from the seed.
void makeDb(const InstallTree& t, const std::string& dir) {
  fs::copy_file(t.path("samples/demo.st"), dir + "/db.st", fs::copy_options::overwrite_existing);
  ASSERT_EQ(runIn(t, dir, {"dakstrct", "create", "db", "db.st"}).status, 0);
  ASSERT_EQ(runIn(t, dir, {"dakcopy", t.path("empty"), "db"}).status, 0);
}

// The independent reader's problems with database `dir`/db ("" when none).
std::string readerProblems(const InstallTree& t, const std::string& dir) {
  const RunResult r = daktest::run({DAK_TEST_PYTHON, kReader, "check", dir + "/db", dir + "/db.st"}, t.env(), "",
                                   daktest::kHangMs, dir);
  if (r.status == 0) return "";
  return all(r).empty() ? "reader status " + std::to_string(r.status) : all(r);
}

// A create the full disk stops takes back every file it made and says
// which file the disk refused; a copy that makes its target the same way
// ends with the copy's status for a target it cannot make. Once there is
// room, both are run again and the database describes.
TEST(BadDay, ACreateTheDiskStopsTakesBackItsFilesAndIsMadeOnceThereIsRoom) {
  InstallTree t;
  const std::string dir = t.work() + "/disk";
  SmallDisk disk(dir);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  fs::copy_file(t.path("samples/demo.st"), dir + "/db.st");
  const struct {
    const char* what;
    std::vector<std::string> words;
    int status;
  } runs[] = {
      {"create", {"dakstrct", "create", "db", "db.st"}, 255},
      {"copy into a target it makes", {"dakcopy", t.path("empty"), "db"}, 12},
  };
  for (const auto& run : runs) {
    for (const size_t room : {size_t(0), size_t(16 * 1024), size_t(64 * 1024)}) {
      SCOPED_TRACE(std::string(run.what) + " with " + std::to_string(room) + " bytes of room");
      ASSERT_TRUE(disk.fill(room));
      const auto before = daktest::namesIn(dir);
      const RunResult r = runIn(t, dir, run.words);
      EXPECT_EQ(r.status, run.status) << all(r);
      // The disk's refusal, naming the file it refused.
      EXPECT_TRUE(has(all(r), "No space left on device") || has(all(r), "(9423)")) << all(r);
      EXPECT_TRUE(has(all(r), dir + "/db.")) << all(r);
      EXPECT_FALSE(has(all(r), "(12862)")) << all(r);
      EXPECT_FALSE(has(all(r), "(6722)")) << all(r);
      // Nothing of the run is left but the lines of its log.
      std::vector<std::string> left = daktest::namesIn(dir);
      std::erase(left, "db.lg");
      std::vector<std::string> expect = before;
      std::erase(expect, "db.lg");
      EXPECT_EQ(left, expect) << all(r);
      disk.unfill();
      const RunResult again = runIn(t, dir, run.words);
      EXPECT_EQ(again.status, 0) << all(again);
      if (run.words[0] == "dakstrct") {
        EXPECT_EQ(runIn(t, dir, {"dakcopy", t.path("empty"), "db"}).status, 0);
      }
      EXPECT_EQ(runIn(t, dir, {"db", "-C", "describe"}).status, 0);
      EXPECT_EQ(readerProblems(t, dir), "");
      for (const char* ext : {".db", ".d1", ".b1", ".lg"}) fs::remove(dir + "/db" + ext);
    }
  }
}

// A rebuild of a lost structure file that the full disk stops writes no
// structure file and leaves the extents as they were, with nothing that
// refuses the rebuild once there is room.
TEST(BadDay, ABuilddbTheDiskStopsKeepsTheExtentsAndRebuildsOnceThereIsRoom) {
  InstallTree t;
  const std::string dir = t.work() + "/disk";
  SmallDisk disk(dir);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  makeDb(t, dir);
  if (HasFatalFailure()) return;
  fs::remove(dir + "/db.db");
  const std::string extents[] = {"db.d1", "db.b1"};
  std::map<std::string, std::string> kept;
  for (const auto& e : extents) kept[e] = daktest::fileBytes(dir + "/" + e);
  for (const size_t room : {size_t(0), size_t(4096), size_t(16 * 1024)}) {
    SCOPED_TRACE(std::to_string(room) + " bytes of room");
    ASSERT_TRUE(disk.fill(room));
    const RunResult r = runIn(t, dir, {"dakstrct", "builddb", "db", "db.st"});
    disk.unfill();
    EXPECT_EQ(r.status, 255) << all(r);
    EXPECT_TRUE(has(all(r), "unable to create the structure file " + dir + "/db.db (6923)")) << all(r);
    EXPECT_FALSE(fs::exists(dir + "/db.db"));
    EXPECT_FALSE(fs::exists(dir + "/db.builddb"));
    EXPECT_FALSE(fs::exists(dir + "/db.lk"));
    for (const auto& e : extents) EXPECT_TRUE(daktest::fileBytes(dir + "/" + e) == kept[e]) << e << " changed";
  }
  const RunResult again = runIn(t, dir, {"dakstrct", "builddb", "db", "db.st"});
  EXPECT_EQ(again.status, 0) << all(again);
  EXPECT_TRUE(has(all(again), "(12861)")) << all(again);
  EXPECT_EQ(runIn(t, dir, {"db", "-C", "describe"}).status, 0);
  EXPECT_EQ(readerProblems(t, dir), "");
}

// After truncate bi the next open for change grows the log to its first
// clusters. On a full disk that open fails naming the log and the error,
// ends with 2 and leaves no lock; once there is room the next command
// grows the log and the database reads back whole.
TEST(BadDay, AnOpenThatCannotGrowATruncatedLogFailsAndTheNextOneGrowsIt) {
  InstallTree t;
  const std::string dir = t.work() + "/disk";
  SmallDisk disk(dir);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  makeDb(t, dir);
  if (HasFatalFailure()) return;
  for (const size_t room : {size_t(8 * 1024), size_t(64 * 1024), size_t(200 * 1024)}) {
    SCOPED_TRACE(std::to_string(room) + " bytes of room");
    ASSERT_EQ(runIn(t, dir, {"db", "-C", "truncate", "bi"}).status, 0);
    ASSERT_TRUE(disk.fill(room));
    const RunResult r = runIn(t, dir, {"db", "-C", "bigrow", "1"});
    disk.unfill();
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(has(all(r), "Unable to extend " + dir + "/db.b1, errno 28")) << all(r);
    EXPECT_FALSE(has(all(r), "(6600)")) << all(r);
    EXPECT_FALSE(fs::exists(dir + "/db.lk"));
    EXPECT_EQ(readerProblems(t, dir), "");
    const RunResult grown = runIn(t, dir, {"db", "-C", "bigrow", "1"});
    EXPECT_EQ(grown.status, 0) << all(grown);
    EXPECT_TRUE(has(all(grown), "(6600)")) << all(grown);
    EXPECT_EQ(runIn(t, dir, {"db", "-C", "biscan"}).status, 0);
    EXPECT_EQ(readerProblems(t, dir), "");
  }
}

// A file system remounted read-only under a database: every command that
// would change it, or take its lock, is refused naming the file and the
// error, and nothing changes; the read-only opens (-RO) still read it,
// and a copy takes it as its source. Writable again, it opens as before.
TEST(BadDay, AReadOnlyFileSystemRefusesEveryChangeAndStillReads) {
  InstallTree t;
  const std::string dir = t.work() + "/disk";
  SmallDisk disk(dir);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  makeDb(t, dir);
  if (HasFatalFailure()) return;
  const auto before = daktest::folderBytes(dir);
  ASSERT_TRUE(disk.readOnly(true));
  const struct {
    std::vector<std::string> words;
    int status;
    std::string says;
  } refused[] = {
      {{"db", "-C", "truncate", "bi"}, 2, dir + "/db.lk, errno 30"},
      {{"db", "-C", "bigrow", "1"}, 2, dir + "/db.lk, errno 30"},
      {{"db", "-C", "describe"}, 2, dir + "/db.lk, errno 30"},
      {{"db", "-C", "holder"}, 2, dir + "/db.lk, errno 30"},
      {{"dakcopy", t.path("empty"), "db", "-R"}, 255, "(17955)"},
      {{"dakstrct", "create", "other", "db.st"}, 255, dir + "/other.db, errno 30"},
      {{"daklog", "db"}, 2, dir + "/db.lg, errno 30"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.words[0] + " " + c.words.back());
    const RunResult r = runIn(t, dir, c.words);
    EXPECT_EQ(r.status, c.status) << all(r);
    EXPECT_TRUE(has(all(r), c.says)) << all(r);
  }
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"db", "-RO", "-C", "describe"}, {"db", "-RO", "-C", "biscan"}}) {
    const RunResult r = runIn(t, dir, words);
    EXPECT_EQ(r.status, 0) << all(r);
  }
  const std::string other = t.work() + "/other";
  fs::create_directories(other);
  fs::copy_file(t.path("samples/demo.st"), other + "/copy.st");
  const RunResult copied = runIn(t, other, {"dakcopy", dir + "/db", "copy"});
  EXPECT_EQ(copied.status, 0) << all(copied);
  EXPECT_EQ(runIn(t, other, {"copy", "-C", "describe"}).status, 0);
  ASSERT_TRUE(disk.readOnly(false));
  EXPECT_TRUE(daktest::folderBytes(dir) == before) << "a refused command changed the folder";
  const RunResult r = runIn(t, dir, {"db", "-C", "truncate", "bi"});
  EXPECT_EQ(r.status, 0) << all(r);
}

// An extent, the structure file or the log made immutable: the commands
// that write it are refused naming it, status 2 (the copy onto it 255 or
// its own 12), describe and biscan still read, and nothing changes. Once
// the flag is taken off the database opens for change as before.
TEST(BadDay, AnImmutableFileOfTheDatabaseIsRefusedByEveryChange) {
  InstallTree t;
  const std::string dir = t.work() + "/disk";
  SmallDisk disk(dir);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  makeDb(t, dir);
  if (HasFatalFailure()) return;
  for (const char* file : {"db.d1", "db.b1", "db.db", "db.lg"}) {
    SCOPED_TRACE(file);
    const std::string path = dir + "/" + file;
    if (daktest::run({"/usr/bin/chattr", "+i", path}, t.env()).status != 0)
      GTEST_SKIP() << "chattr +i is not available here";
    const auto before = daktest::databaseFiles(dir + "/db");
    const std::string log = daktest::fileBytes(dir + "/db.lg");
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"db", "-C", "truncate", "bi"}, {"db", "-C", "bigrow", "1"},
          {"dakcopy", t.path("empty"), "db", "-R"}}) {
      const RunResult r = runIn(t, dir, words);
      EXPECT_NE(r.status, 0) << all(r);
      EXPECT_TRUE(has(all(r), file) && has(all(r), "Operation not permitted")) << all(r);
      EXPECT_FALSE(has(all(r), "(6600)") || has(all(r), "(123)") || has(all(r), "(6722)")) << all(r);
    }
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"db", "-C", "describe"}, {"db", "-C", "biscan"}}) {
      const RunResult r = runIn(t, dir, words);
      EXPECT_EQ(r.status, 0) << all(r);
    }
    EXPECT_TRUE(daktest::databaseFiles(dir + "/db") == before) << "a refused command changed the database";
    if (std::string(file) == "db.lg") {
      EXPECT_EQ(daktest::fileBytes(dir + "/db.lg"), log);
    }
    EXPECT_FALSE(fs::exists(dir + "/db.lk"));
    ASSERT_EQ(daktest::run({"/usr/bin/chattr", "-i", path}, t.env()).status, 0);
    const RunResult r = runIn(t, dir, {"db", "-C", "truncate", "bi"});
    EXPECT_EQ(r.status, 0) << all(r);
  }
}

// The files of database `dir`/db as the independent reader masks them
// (the dates, serials and paths two runs must differ in zeroed), with the
// structure file's choice of its current date pair, which flips at each
// open, zeroed too.
std::map<std::string, std::string> maskedFiles(const InstallTree& t, const std::string& dir, const std::string& to) {
  fs::remove_all(to);
  const RunResult m = daktest::run({DAK_TEST_PYTHON, kReader, "mask", dir + "/db", to}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(m.status, 0) << all(m);
  std::map<std::string, std::string> out = daktest::folderBytes(to);
  if (out.count("db.db") && out["db.db"].size() > 24) out["db.db"].replace(22, 2, 2, '\0');
  return out;
}

// How long an uninterrupted run of `words` takes in `dir`, at least 5 ms.
std::chrono::microseconds timed(const InstallTree& t, const std::string& dir, const std::vector<std::string>& words) {
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = runIn(t, dir, words);
  EXPECT_EQ(r.status, 0) << all(r);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  return std::max(took, std::chrono::microseconds(5000));
}

// Sends `sig` `after` the start of `words` in `dir` and collects the run.
RunResult signalled(const InstallTree& t, const std::string& dir, const std::vector<std::string>& words, int sig,
                    std::chrono::microseconds after) {
  std::vector<std::string> argv = {t.exe()};
  argv.insert(argv.end(), words.begin(), words.end());
  daktest::Child c;
  EXPECT_TRUE(c.start(argv, t.env(), dir));
  std::this_thread::sleep_for(after);
  c.kill(sig);
  c.closeStdin();
  return c.wait();
}

// Sends `sig` to `words` in `dir` once a test seam (`seam`=`at`) holds it
// part way, so that the signal lands inside the run however fast the host
// or slow the build: a sweep of moments alone may, on either, land every
// signal before the program starts or after it has finished.
RunResult heldSignalled(const InstallTree& t, const std::string& dir, const std::vector<std::string>& words,
                        const char* seam, const char* at, int sig) {
  std::vector<std::string> argv = {t.exe()};
  argv.insert(argv.end(), words.begin(), words.end());
  daktest::Child c;
  EXPECT_TRUE(c.start(argv, t.env({{seam, at}}), dir));
  EXPECT_TRUE(c.waitForOutput("held", daktest::kHangMs));
  c.kill(sig);
  c.closeStdin();
  return c.wait();
}

// How a stopped run may end: with its own status (it finished before the
// signal was acted on), with 2, or killed by the signal when it arrived
// before the handlers were installed (before the program started, for
// SIGTERM, which the program holds back until then), which the checks of
// what the run left then cover.
void expectStopped(const RunResult& r, int sig) {
  EXPECT_FALSE(r.timedOut) << all(r);
  if (r.signal != 0) {
    EXPECT_EQ(r.signal, sig) << all(r);
    return;
  }
  EXPECT_TRUE(r.status == 0 || r.status == 2) << r.status << ": " << all(r);
  // A terminate signal says why the run ends (a hang-up only in the
  // database log: the terminal is gone).
  if (r.status == 2 && sig == SIGTERM) {
    EXPECT_TRUE(has(all(r), "(298)")) << all(r);
  }
}

// A terminate, interrupt or hang-up signal at moments spread over a copy
// into a void database: however the copy ended, the copy run again with
// -R completes, and the database it leaves holds the same bytes, dates and
// serials aside, as a copy that was never stopped.
TEST(BadDay, ASignalAtAnyMomentOfACopyLeavesATargetTheNextCopyMakesWhole) {
  InstallTree t;
  const std::string dir = t.work() + "/copy";
  fs::create_directories(dir);
  const std::string st = "b .\nd \"Schema Area\":6,64;1 .\nd \"Data\":7,64;8 .\n";
  std::ofstream(dir + "/db.st") << st;
  const std::vector<std::string> create = {"dakstrct", "create", "db", "db.st"};
  const std::vector<std::string> copy = {"dakcopy", t.path("empty"), "db"};
  ASSERT_EQ(runIn(t, dir, create).status, 0);
  const auto took = timed(t, dir, copy);
  const auto whole = maskedFiles(t, dir, t.work() + "/whole");
  ASSERT_FALSE(whole.empty());
  constexpr int kMoments = 8;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // The moments, and one the copy is held at after its first batch, which
    // stops it part way on every host.
    for (int k = 0; k <= kMoments; ++k) {
      const bool held = k == kMoments;
      const auto after = took * k / (kMoments - 2);
      SCOPED_TRACE(std::string(strsignal(sig)) + (held ? " held after a batch" : " after " + std::to_string(after.count()) + " us"));
      for (const char* ext : {".db", ".d1", "_7.d1", ".b1", ".lk", ".dw"}) fs::remove(dir + "/db" + ext);
      ASSERT_EQ(runIn(t, dir, create).status, 0);
      const RunResult r =
          held ? heldSignalled(t, dir, copy, "DAKTESTCOPYHOLD", "1", sig) : signalled(t, dir, copy, sig, after);
      expectStopped(r, sig);
      if (held) {
        EXPECT_EQ(r.status, 2) << all(r);
      }
      if (r.status == 2) {
        EXPECT_FALSE(has(all(r), "(1365)")) << all(r);
      }
      const RunResult again = runIn(t, dir, {"dakcopy", t.path("empty"), "db", "-R"});
      ASSERT_EQ(again.status, 0) << all(r) << all(again);
      EXPECT_TRUE(maskedFiles(t, dir, t.work() + "/again") == whole) << "the copy differs after " << all(r);
      EXPECT_EQ(readerProblems(t, dir), "");
    }
  }
}

// The same signals spread over a rebuild of a lost structure file: the
// rebuild either ended with 0 and the database opens, or a rerun rebuilds
// it; either way the extents keep the database whole and it opens for
// change.
TEST(BadDay, ASignalAtAnyMomentOfABuilddbLeavesWhatARerunRebuilds) {
  InstallTree t;
  const std::string dir = t.work() + "/rebuild";
  fs::create_directories(dir);
  makeDb(t, dir);
  if (HasFatalFailure()) return;
  const std::vector<std::string> builddb = {"dakstrct", "builddb", "db", "db.st"};
  fs::remove(dir + "/db.db");
  const auto took = timed(t, dir, builddb);
  constexpr int kMoments = 8;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // The moments, and one the rebuild is held at among the block writes
    // of its extents' formatting, which stops it part way on every host.
    for (int k = 0; k <= kMoments; ++k) {
      const bool held = k == kMoments;
      const auto after = took * k / (kMoments - 2);
      SCOPED_TRACE(std::string(strsignal(sig)) + (held ? " held among the writes" : " after " + std::to_string(after.count()) + " us"));
      fs::remove(dir + "/db.db");
      const RunResult r =
          held ? heldSignalled(t, dir, builddb, "DAKTESTIOHOLD", "10", sig) : signalled(t, dir, builddb, sig, after);
      expectStopped(r, sig);
      if (held) {
        EXPECT_EQ(r.status, 2) << all(r);
      }
      EXPECT_FALSE(fs::exists(dir + "/db.lk"));
      if (r.status != 0) {
        // What a stopped rebuild leaves refuses the open (no structure file,
        // or the mark of an unfinished rebuild), never opens half made.
        const RunResult open = runIn(t, dir, {"db", "-C", "describe"});
        EXPECT_EQ(open.status, 2) << all(r) << all(open);
        const RunResult again = runIn(t, dir, builddb);
        ASSERT_EQ(again.status, 0) << all(r) << all(again);
      }
      const RunResult trunc = runIn(t, dir, {"db", "-C", "truncate", "bi"});
      EXPECT_EQ(trunc.status, 0) << all(r) << all(trunc);
      EXPECT_EQ(readerProblems(t, dir), "") << all(r);
    }
  }
}

// A terminate, interrupt or hang-up signal that arrives once a create or
// a rebuild has made its database whole on disk does not turn the run
// into a failure: the run ends with its own status 0, names the signal it
// kept (17998), and the database opens. It ended with 2, the
// database whole all the same, and the script's rerun was refused for the
// structure file that existed (6917, status 255).
TEST(BadDay, ASignalOnceTheDatabaseIsMadeLetsTheRunEndWithItsOwnStatus) {
  InstallTree t;
  const struct {
    const char* what;
    std::vector<std::string> words;
  } runs[] = {
      {"create", {"dakstrct", "create", "db", "db.st"}},
      {"builddb", {"dakstrct", "builddb", "db", "db.st"}},
  };
  int n = 0;
  for (const auto& run : runs) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(run.what) + " " + strsignal(sig));
      const std::string dir = t.work() + "/made" + std::to_string(n++);
      fs::create_directories(dir);
      if (run.what == std::string("builddb")) {
        makeDb(t, dir);
        if (HasFatalFailure()) return;
        fs::remove(dir + "/db.db");
      } else {
        fs::copy_file(t.path("samples/demo.st"), dir + "/db.st");
      }
      std::vector<std::string> argv = {t.exe()};
      argv.insert(argv.end(), run.words.begin(), run.words.end());
      daktest::Child c;
      ASSERT_TRUE(c.start(argv, t.env({{"DAKTESTCREATEENDHOLD", "1"}}), dir));
      ASSERT_TRUE(c.waitForOutput("held createend", daktest::kHangMs));
      c.kill(sig);
      c.closeStdin();
      const RunResult r = c.wait();
      ASSERT_FALSE(r.timedOut) << all(r);
      EXPECT_EQ(r.signal, 0) << all(r);
      EXPECT_EQ(r.status, 0) << all(r);
      EXPECT_TRUE(has(all(r), "Signal " + std::to_string(sig) + " arrived once ") && has(all(r), "(17998)"))
          << all(r);
      EXPECT_TRUE(fs::exists(dir + "/db.db"));
      EXPECT_FALSE(fs::exists(dir + "/db.builddb"));
      EXPECT_FALSE(fs::exists(dir + "/db.lk"));
      if (run.what == std::string("create")) {
        const RunResult filled = runIn(t, dir, {"dakcopy", t.path("empty"), "db"});
        EXPECT_EQ(filled.status, 0) << all(filled);
      }
      const RunResult opened = runIn(t, dir, {"db", "-C", "truncate", "bi"});
      EXPECT_EQ(opened.status, 0) << all(opened);
      EXPECT_EQ(readerProblems(t, dir), "");
    }
  }
}

// A copy over a database that the full disk stops once it has begun to
// write over the target (here: the disk filled by another writer once the
// copy has checked its room and made the target void, the source's live
// log larger than the room then left) has made the target void: it says
// so, naming the target, beside the write that failed, since every later
// open refuses it with a message that does not say why (613). Once there
// is room the copy is run again and the target opens.
TEST(BadDay, ACopyOverADatabaseTheDiskStopsSaysTheTargetIsLeftVoid) {
  InstallTree t;
  const std::string src = t.work() + "/source";
  fs::create_directories(src);
  makeDb(t, src);
  if (HasFatalFailure()) return;
  // The log is grown and left live: the copy takes it over block by block.
  ASSERT_EQ(runIn(t, src, {"db", "-C", "bigrow", "6"}).status, 0);
  const std::string dir = t.work() + "/disk";
  SmallDisk disk(dir);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  makeDb(t, dir);
  if (HasFatalFailure()) return;
  // Held before its first block, the target void.
  daktest::Child c;
  ASSERT_TRUE(c.start({t.exe(), "dakcopy", src + "/db", "db", "-R"}, t.env({{"DAKTESTCOPYHOLD", "0"}}), dir));
  ASSERT_TRUE(c.waitForOutput("held", daktest::kHangMs));
  ASSERT_TRUE(disk.fill(100 * 1024));
  c.closeStdin();
  const RunResult r = c.wait();
  disk.unfill();
  EXPECT_EQ(r.status, 255) << all(r);
  EXPECT_TRUE(has(all(r), "A write to " + dir + "/db.b1 failed after ")) << all(r);
  EXPECT_TRUE(has(all(r), "the target db is void until a copy completes (17999)")) << all(r);
  EXPECT_FALSE(has(all(r), "(1365)")) << all(r);
  EXPECT_FALSE(fs::exists(dir + "/db.lk"));
  const RunResult open = runIn(t, dir, {"db", "-C", "describe"});
  EXPECT_EQ(open.status, 2) << all(open);
  const RunResult again = runIn(t, dir, {"dakcopy", src + "/db", "db", "-R"});
  EXPECT_EQ(again.status, 0) << all(again);
  EXPECT_EQ(runIn(t, dir, {"db", "-C", "truncate", "bi"}).status, 0);
  EXPECT_EQ(readerProblems(t, dir), "");
}

// The copy's need and room as its refusal says them (17882), in KB; -1
// when it says none.
std::pair<long long, long long> refusedRoom(const std::string& out) {
  static const std::regex said(R"(The copy needs (\d+) KB more than the target's files hold on the file system of \S+, which has (\d+) KB free: nothing is copied and the target db is left as it was \(17882\))");
  std::smatch m;
  if (!std::regex_search(out, m, said)) return {-1, -1};
  return {std::stoll(m[1]), std::stoll(m[2])};
}

// The bytes the file system gives the target's extents (Python's os.stat).
long long extentBytes(const std::string& dir) {
  return std::stoll(daktest::python(
      "import glob, os, sys\n"
      "d = sys.stdin.read()\n"
      "print(sum(os.stat(p).st_blocks * 512 for p in glob.glob(d + '/db.[bd][0-9]*')))\n",
      dir));
}

// A copy over a working database that the file system cannot hold is
// refused before it touches the target: the need and the room are said
// (17882), every file of the target is as it was, and the target opens,
// not void. With room for what the refusal said was needed (and a few pages
// for the log's lines) the same copy is made, and the extents then take
// what it said (their allocated bytes): the need is neither more than the
// copy takes, which would refuse copies that fit, nor much less; copied
// again over what it made, it needs nothing more. A log
// that the copy empties to another block size gives its room back first:
// that copy fits in what the cut frees and is not refused.
TEST(BadDay, ACopyOverADatabaseTheDiskCannotHoldIsRefusedBeforeItChangesAnything) {
  InstallTree t;
  const std::string src = t.work() + "/source";
  fs::create_directories(src);
  makeDb(t, src);
  if (HasFatalFailure()) return;
  // A live log of about 1.4 MB, taken over block by block.
  ASSERT_EQ(runIn(t, src, {"db", "-C", "bigrow", "6"}).status, 0);
  const std::string dir = t.work() + "/disk";
  SmallDisk disk(dir, "size=4m,nr_inodes=64");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  makeDb(t, dir);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(disk.fill(100 * 1024));
  const auto before = daktest::databaseFiles(dir + "/db");
  const RunResult r = runIn(t, dir, {"dakcopy", src + "/db", "db", "-R"});
  disk.unfill();
  EXPECT_EQ(r.status, 255) << all(r);
  const auto [need, room] = refusedRoom(all(r));
  EXPECT_GT(need, room) << all(r);
  EXPECT_LE(room, 100) << all(r);
  EXPECT_FALSE(has(all(r), "(6715)")) << all(r);
  EXPECT_FALSE(has(all(r), "(17999)")) << all(r);
  EXPECT_FALSE(fs::exists(dir + "/db.lk"));
  EXPECT_TRUE(daktest::databaseFiles(dir + "/db") == before) << "the refused copy changed the target";
  EXPECT_EQ(runIn(t, dir, {"db", "-C", "describe"}).status, 0);
  EXPECT_EQ(readerProblems(t, dir), "");
  if (need <= 0) return;

  const long long held = extentBytes(dir);
  ASSERT_TRUE(disk.fill(size_t(need) * 1024 + 32 * 1024));
  const RunResult fits = runIn(t, dir, {"dakcopy", src + "/db", "db", "-R"});
  disk.unfill();
  EXPECT_EQ(fits.status, 0) << all(fits);
  const long long took = extentBytes(dir) - held;
  EXPECT_LE(need * 1024, took + 1023) << "took " << took;
  EXPECT_GE(need * 1024 + 16 * 1024, took) << "took " << took;
  // The target now holds the whole copy: the same copy again needs
  // nothing more, however little room is left.
  ASSERT_TRUE(disk.fill(16 * 1024));
  const RunResult over = runIn(t, dir, {"dakcopy", src + "/db", "db", "-R"});
  disk.unfill();
  EXPECT_EQ(over.status, 0) << all(over);
  EXPECT_FALSE(has(all(over), "(17882)")) << all(over);
  EXPECT_EQ(runIn(t, dir, {"db", "-C", "truncate", "bi"}).status, 0);
  EXPECT_EQ(readerProblems(t, dir), "");

  // The target's own log grown as large in blocks of 4 KB: the copy cuts
  // it to its header before it writes the source's 8 KB blocks.
  ASSERT_EQ(runIn(t, dir, {"db", "-C", "truncate", "bi", "-biblocksize", "4"}).status, 0);
  ASSERT_EQ(runIn(t, dir, {"db", "-C", "bigrow", "6"}).status, 0);
  ASSERT_TRUE(disk.fill(100 * 1024));
  const RunResult cut = runIn(t, dir, {"dakcopy", src + "/db", "db", "-R"});
  disk.unfill();
  EXPECT_EQ(cut.status, 0) << all(cut);
  EXPECT_FALSE(has(all(cut), "(17882)")) << all(cut);
  EXPECT_EQ(runIn(t, dir, {"db", "-C", "truncate", "bi"}).status, 0);
  EXPECT_EQ(readerProblems(t, dir), "");
}

// An extent replaced by a folder (a restore into the wrong place, a
// mistyped mkdir) is named as a folder by every open, read-only or for
// change, and the folder is left as it was. The log's place was said to
// be a file "shorter than its header block" by describe and biscan, which
// sends the administrator to look for a cut file.
TEST(BadDay, AFolderInAnExtentsPlaceIsNamedAsAFolderByEveryOpen) {
  InstallTree t;
  const std::string dir = t.work() + "/folder";
  fs::create_directories(dir);
  makeDb(t, dir);
  if (HasFatalFailure()) return;
  for (const char* extent : {"db.b1", "db.d1"}) {
    SCOPED_TRACE(extent);
    const std::string path = dir + "/" + extent;
    fs::rename(path, path + ".kept");
    fs::create_directory(path);
    std::ofstream(path + "/inside") << "left alone";
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"db", "-C", "describe"}, {"db", "-C", "biscan"}, {"db", "-C", "truncate", "bi"},
          {"db", "-C", "bigrow", "1"}}) {
      SCOPED_TRACE(words[2]);
      const RunResult r = runIn(t, dir, words);
      EXPECT_EQ(r.status, 2) << all(r);
      EXPECT_TRUE(has(all(r), path + ", errno " + std::to_string(EISDIR))) << all(r);
      EXPECT_FALSE(has(all(r), "(17681)")) << all(r);
      EXPECT_FALSE(fs::exists(dir + "/db.lk"));
    }
    EXPECT_EQ(daktest::namesIn(path), std::vector<std::string>{"inside"});
    fs::remove_all(path);
    fs::rename(path + ".kept", path);
    const RunResult r = runIn(t, dir, {"db", "-C", "describe"});
    EXPECT_EQ(r.status, 0) << all(r);
  }
}

// An interrupt that comes as a rebuild puts the roots in (the structure
// file not yet whole) stops it as a terminate signal there does: status 2,
// the rebuild not said, and a rerun rebuilds. One that comes once the
// rebuild is said, during its last close, is kept and named (17998), the
// status 0. Both ended with 0 and said nothing of the interrupt.
TEST(BadDay, AnInterruptAsABuilddbEndsStopsItUntilItIsWholeAndIsNamedAfter) {
  InstallTree t;
  const struct {
    const char* seam;
    int status;
  } points[] = {{"DAKTESTROOTSHOLD", 2}, {"DAKTESTREBUILTHOLD", 0}};
  int n = 0;
  for (const auto& p : points) {
    SCOPED_TRACE(p.seam);
    const std::string dir = t.work() + "/ends" + std::to_string(n++);
    fs::create_directories(dir);
    makeDb(t, dir);
    if (HasFatalFailure()) return;
    fs::remove(dir + "/db.db");
    const std::vector<std::string> builddb = {"dakstrct", "builddb", "db", "db.st"};
    const RunResult r = heldSignalled(t, dir, builddb, p.seam, "1", SIGINT);
    ASSERT_FALSE(r.timedOut) << all(r);
    EXPECT_EQ(r.signal, 0) << all(r);
    EXPECT_EQ(r.status, p.status) << all(r);
    EXPECT_EQ(has(all(r), "(12861)"), p.status == 0) << all(r);
    EXPECT_EQ(has(all(r), "(17957)"), p.status == 2) << all(r);
    EXPECT_EQ(has(all(r), "Signal 2 arrived once ") && has(all(r), "(17998)"), p.status == 0) << all(r);
    EXPECT_FALSE(fs::exists(dir + "/db.lk"));
    if (p.status != 0) {
      EXPECT_EQ(runIn(t, dir, {"db", "-C", "describe"}).status, 2);
      const RunResult again = runIn(t, dir, builddb);
      ASSERT_EQ(again.status, 0) << all(again);
    }
    const RunResult opened = runIn(t, dir, {"db", "-C", "truncate", "bi"});
    EXPECT_EQ(opened.status, 0) << all(opened);
    EXPECT_EQ(readerProblems(t, dir), "");
  }
}

// A copy whose target does not exist makes it first; an interrupt while it
// is made stops the copy as an interrupt anywhere else does: status 2, the
// files it made taken back, and a rerun makes it. It ended with 12, the
// status of a target that cannot be made, which sends a script to mend the
// structure description instead of running the copy again.
TEST(BadDay, ACopyInterruptedWhileItMakesItsTargetEndsAsAStop) {
  InstallTree t;
  const struct {
    const char* seam;
    const char* at;
    const char* held;
    const char* says;
  } points[] = {
      {"DAKTESTCREATEMAKEHOLD", "1", "held make", "(17956)"},  // the first extent being formatted
      {"DAKTESTIOHOLD", "12", "held io", "(17957)"},            // every extent formatted, the new database not yet opened
  };
  int n = 0;
  for (const auto& p : points) {
    SCOPED_TRACE(p.seam);
    const std::string dir = t.work() + "/made" + std::to_string(n++);
    fs::create_directories(dir);
    fs::copy_file(t.path("samples/demo.st"), dir + "/db.st");
    const std::vector<std::string> copy = {t.exe(), "dakcopy", t.path("empty"), "db"};
    daktest::Child c;
    ASSERT_TRUE(c.start(copy, t.env({{p.seam, p.at}}), dir));
    ASSERT_TRUE(c.waitForOutput(p.held, daktest::kHangMs));
    c.kill(SIGINT);
    c.closeStdin();
    const RunResult r = c.wait();
    ASSERT_FALSE(r.timedOut) << all(r);
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(has(all(r), p.says)) << all(r);
    EXPECT_FALSE(has(all(r), "(6722)")) << all(r);
    std::vector<std::string> left = daktest::namesIn(dir);
    std::erase(left, "db.lg");
    EXPECT_EQ(left, std::vector<std::string>{"db.st"}) << all(r);
    const RunResult again = daktest::run(copy, t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(again.status, 0) << all(again);
    EXPECT_EQ(daktest::run({t.exe(), "db", "-C", "describe"}, t.env(), "", daktest::kHangMs, dir).status, 0);
  }
}

}  // namespace
}  // namespace badday_test
