// Runs under resource limits an administrator or a batch system sets on the
// process. A write past the file-size limit must fail as a write (the run
// names the file it could not grow and ends through the exit road), never
// end the process from inside the write without saying which file; the
// database stays usable by the next run without the limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"

namespace fs = std::filesystem;
using daktest::all;
using daktest::has;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace rlimits_test {
namespace {

// Runs the installed executable with `args` in `dir` under a file-size
// limit of `kib` KiB. A process that may raise its limits (root with the
// resource right) would lift it at start-up: the right is dropped first.
RunResult runUnderFsize(const InstallTree& t, const std::string& dir, long kib,
                        const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0)
    argv = {"/usr/bin/setpriv", "--bounding-set", "-sys_resource", "--inh-caps", "-sys_resource"};
  argv.insert(argv.end(), {"/bin/bash", "-c", "ulimit -f " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
                           t.exe()});
  argv.insert(argv.end(), args.begin(), args.end());
  return daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
}

RunResult runPlain(const InstallTree& t, const std::string& dir, const std::vector<std::string>& args) {
  return daktest::run([&] {
    std::vector<std::string> a = {t.exe()};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }(), t.env(), "", daktest::kHangMs, dir);
}

// A database "db" in `dir`, made void by create and filled from the seed.
void makeDb(const InstallTree& t, const std::string& dir) {
  fs::create_directories(dir);
  RunResult r = runPlain(t, dir, {"dakstrct", "create", "db", t.path("samples/demo.st")});
  ASSERT_EQ(r.status, 0) << all(r);
  r = runPlain(t, dir, {"dakcopy", t.path("empty"), "db"});
  ASSERT_EQ(r.status, 0) << all(r);
}

TEST(Rlimits, AWritePastTheFileSizeLimitNamesTheFileAndLeavesTheDatabaseUsable) {
  InstallTree t;
  struct Case {
    const char* what;
    bool made;                      // the database exists before the run
    long kib;                       // the limit
    std::vector<std::string> args;  // the run; the database is "db"
    const char* file;               // the file the run must name
  };
  const std::vector<Case> cases = {
      // The before-image log grows by whole clusters past the limit.
      {"the log's growth", true, 64, {"db", "-C", "bigrow", "10"}, "db.b1"},
      // The seed's schema area is larger than the void one.
      {"the copy's target", false, 150, {"dakcopy", "SEED", "db"}, "db.d1"},
      // The new log's first cluster does not fit.
      {"create's new files", false, 20, {"dakstrct", "create", "db", "ST"}, "db.b1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = t.work() + "/fsize" + std::to_string(n++);
    fs::create_directories(dir);
    if (c.made) {
      makeDb(t, dir);
    } else if (c.args[0] == "dakcopy") {
      const RunResult r = runPlain(t, dir, {"dakstrct", "create", "db", t.path("samples/demo.st")});
      ASSERT_EQ(r.status, 0) << all(r);
    }
    if (HasFatalFailure()) return;
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "SEED") a = t.path("empty");
      if (a == "ST") a = t.path("samples/demo.st");
    }
    const RunResult r = runUnderFsize(t, dir, c.kib, args);
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_EQ(r.signal, 0) << all(r);
    EXPECT_TRUE(has(all(r), dir + "/" + c.file)) << all(r);
    // The limit does not lift within the run: said once, not retried.
    EXPECT_FALSE(has(all(r), "(9449)")) << all(r);
    const std::string text = all(r);
    size_t said = 0;
    for (size_t p = text.find("(17610)"); p != std::string::npos; p = text.find("(17610)", p + 1)) ++said;
    if (c.args[0] == "dakstrct") {
      EXPECT_EQ(said, 1u) << text;
    }
    EXPECT_FALSE(fs::exists(dir + "/db.lk")) << all(r);

    // Without the limit the same name works at once.
    RunResult next;
    if (c.args[0] == "dakstrct") {
      EXPECT_TRUE(daktest::namesIn(dir).empty());
      makeDb(t, dir);
      if (HasFatalFailure()) return;
    } else if (c.args[0] == "dakcopy") {
      next = runPlain(t, dir, {"dakcopy", t.path("empty"), "db", "-R"});
      ASSERT_EQ(next.status, 0) << all(next);
    } else {
      next = runPlain(t, dir, {"db", "-C", "bigrow", "1"});
      EXPECT_EQ(next.status, 0) << all(next);
    }
    next = runPlain(t, dir, {"db", "-C", "describe"});
    EXPECT_EQ(next.status, 0) << all(next);
    EXPECT_TRUE(has(next.out, "Block Size")) << all(next);
    EXPECT_FALSE(fs::exists(dir + "/db.lk"));
  }
}

// A database log already past the limit: every line a run would add fails.
// The run still does its work and says the log could not take its lines;
// above all the cut of that log, the administrator's remedy, works under
// the same limit.
TEST(Rlimits, ADatabaseLogPastTheFileSizeLimitCanStillBeCut) {
  InstallTree t;
  const std::string dir = t.work() + "/biglog";
  makeDb(t, dir);
  if (HasFatalFailure()) return;
  {
    std::ofstream lg(dir + "/db.lg", std::ios::app | std::ios::binary);
    for (int i = 0; i < 1200; ++i) lg << "an old line of a long-lived database log, padded out to its end\n";
  }
  ASSERT_GT(fs::file_size(dir + "/db.lg"), 64u * 1024u);

  const RunResult d = runUnderFsize(t, dir, 64, {"db", "-C", "describe"});
  EXPECT_EQ(d.status, 0) << all(d);
  EXPECT_EQ(d.signal, 0) << all(d);
  EXPECT_TRUE(has(d.out, "Block Size")) << all(d);
  // Named by the log, the file an administrator can cut.
  EXPECT_TRUE(has(all(d), "db.lg) (4162)")) << all(d);
  EXPECT_FALSE(fs::exists(dir + "/db.lk"));

  const RunResult cut = runUnderFsize(t, dir, 64, {"daklog", "db"});
  EXPECT_EQ(cut.status, 0) << all(cut);
  EXPECT_LT(fs::file_size(dir + "/db.lg"), 8u * 1024u);
  const RunResult after = runUnderFsize(t, dir, 64, {"db", "-C", "describe"});
  EXPECT_EQ(after.status, 0) << all(after);
  EXPECT_FALSE(has(all(after), "(4162)")) << all(after);
  EXPECT_TRUE(has(daktest::fileBytes(dir + "/db.lg"), "(451)"));
}

// What a line of the database log may be: a whole engine line (its stamp,
// process and thread, once), a whole line of the driver's writer, a date
// line or the blank line before it. A line cut short and then run on by
// the next run's line matches none of them.
bool wholeLogLine(const std::string& line) {
  static const std::regex engine(R"(\[\d{4}/\d\d/\d\d@\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\] P-\d+ +T-\d+ +[IWF] .*)");
  static const std::regex driver(R"(\d\d:\d\d:\d\d .*)");
  static const std::regex date(R"( {16}\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})");
  if (line.empty() || std::regex_match(line, date)) return true;
  const bool one = line.find("] P-") == line.rfind("] P-");
  return one && (std::regex_match(line, engine) || std::regex_match(line, driver));
}

// A line of the database log that reaches past the file-size limit (or a
// full disk) is written in part and then refused: the part is taken back,
// so that the log holds whole lines only and the next run's line starts on
// a line of its own. The log's end is put at each distance from the limit
// a line of describe's may cross, from one byte to more than a line.
TEST(Rlimits, ALogLineCutByTheFileSizeLimitLeavesNoPartOfItself) {
  InstallTree t;
  const std::string dir = t.work() + "/cutline";
  makeDb(t, dir);
  if (HasFatalFailure()) return;
  const std::string lg = dir + "/db.lg";
  const std::string made = daktest::fileBytes(lg);
  {
    // The oracle takes every line the making runs wrote.
    std::istringstream lines(made);
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n) ASSERT_TRUE(wholeLogLine(line)) << line;
    ASSERT_GT(n, 3);
  }
  constexpr size_t kLimit = 8 * 1024;
  for (size_t left : {1, 2, 17, 31, 32, 33, 60, 100, 140, 200}) {
    SCOPED_TRACE("bytes left below the limit: " + std::to_string(left));
    // Whole lines up to `left` bytes short of the limit.
    std::string before = made;
    while (before.size() + 64 < kLimit - left) before += "an old line of the database log, padded out to its end ...\n";
    before += std::string(kLimit - left - before.size() - 1, 'x') + "\n";
    ASSERT_EQ(before.size(), kLimit - left);
    std::ofstream(lg, std::ios::binary | std::ios::trunc) << before;

    const RunResult d = runUnderFsize(t, dir, long(kLimit / 1024), {"db", "-C", "describe"});
    EXPECT_EQ(d.status, 0) << all(d);
    EXPECT_TRUE(has(all(d), "db.lg) (4162)")) << all(d);
    const RunResult next = runPlain(t, dir, {"db", "-C", "describe"});
    EXPECT_EQ(next.status, 0) << all(next);

    const std::string after = daktest::fileBytes(lg);
    ASSERT_GE(after.size(), before.size());
    ASSERT_EQ(after.substr(0, before.size()), before);
    ASSERT_EQ(after.back(), '\n');
    std::istringstream added(after.substr(before.size()));
    int lines = 0;
    for (std::string line; std::getline(added, line); ++lines) EXPECT_TRUE(wholeLogLine(line)) << "[" << line << "]";
    // The unlimited run's lines are there, each on its own.
    EXPECT_TRUE(has(after.substr(before.size()), "(451)   Dbdes session begin")) << after.substr(before.size());
    EXPECT_GT(lines, 0);
  }
}

}  // namespace
}  // namespace rlimits_test

namespace rlimits_test {
namespace {

// Runs the installed executable with `args` in `dir` with at most `files`
// descriptors open.
RunResult runUnderNofile(const InstallTree& t, const std::string& dir, int files,
                         const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/bash", "-c", "ulimit -n " + std::to_string(files) + " && exec \"$0\" \"$@\"",
                                   t.exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
}

// An open-file limit that runs out part way through an open (the parameter
// file, the message file, the lock file, each extent of a database of
// several areas, the log): every limit from too few to enough either works
// or says which open failed, ends with a status that is not 0, takes its
// lock file with it, and leaves the database to the next run without the
// limit. No limit ends a run as fatal, with a core and a stack trace.
TEST(Rlimits, AnOpenFileLimitReachedPartWayNamesTheOpenAndLeavesNothingHeld) {
  InstallTree t;
  const std::string dir = t.work() + "/nofile";
  fs::create_directories(dir);
  std::ofstream(dir + "/db.st") << "b . f 64\nb .\nd \"Schema Area\" .\nd \"Data\":7,64;8 . f 256\n"
                                   "d \"Data\":7,64;8 . f 256\nd \"Data\":7,64;8 .\nd \"Idx\":8,64;8 . f 128\n"
                                   "d \"Idx\":8,64;8 .\n";
  RunResult r = runPlain(t, dir, {"dakstrct", "create", "db", "db.st"});
  ASSERT_EQ(r.status, 0) << all(r);
  r = runPlain(t, dir, {"dakcopy", t.path("empty"), "db"});
  ASSERT_EQ(r.status, 0) << all(r);
  // Long enough for the cut to have something to cut.
  std::ofstream(dir + "/db.lg", std::ios::app) << std::string(8000, 'x') << "\n";

  const std::vector<std::vector<std::string>> commands = {
      {"db", "-C", "describe"}, {"db", "-C", "truncate", "bi"}, {"daklog", "db"},
      {"dakcopy", t.path("empty"), "db", "-R"}};
  // Four descriptors leave the dynamic loader none for the libraries: the
  // run ends before it starts. The limit rises until the command works, so
  // that every open is met wherever the descriptors the run inherits put
  // the first one.
  for (const auto& args : commands) {
    bool worked = false;
    for (int files = 5; files <= 64 && !worked; ++files) {
      SCOPED_TRACE(args[0] + " " + args[args.size() > 2 ? 2 : 1] + " under ulimit -n " + std::to_string(files));
      r = runUnderNofile(t, dir, files, args);
      worked = r.status == 0;
      EXPECT_EQ(r.signal, 0) << all(r);
      EXPECT_FALSE(has(all(r), "stack trace")) << all(r);
      EXPECT_FALSE(has(all(r), "(439)")) << all(r);
      EXPECT_FALSE(has(all(r), "You do not have a log file")) << all(r);
      if (r.status != 0) {
        EXPECT_TRUE(has(all(r), "errno 24")) << all(r);
      }
      EXPECT_FALSE(fs::exists(dir + "/db.lk")) << all(r);
      // A copy cut short leaves a target that only a whole copy mends.
      if (args[0] == "dakcopy" && r.status != 0) {
        const RunResult whole = runPlain(t, dir, args);
        ASSERT_EQ(whole.status, 0) << all(whole);
      }
      const RunResult next = runPlain(t, dir, {"db", "-C", "describe"});
      ASSERT_EQ(next.status, 0) << all(next);
    }
    EXPECT_TRUE(worked) << args[0] << " never worked under a limit of 64 descriptors";
  }
}

// A create or rbcreate short of descriptors, at every limit from too few to
// enough: a run that fails says which open failed, ends with a status that
// is not 0 and leaves no file of its own in the folder (no extent, no lock
// file, no double-write file, no trace file); none ends as fatal, with a
// core message and a stack trace. The run that works makes a database that
// a copy then fills.
TEST(Rlimits, ACreateShortOfDescriptorsLeavesNoFileOfTheRun) {
  InstallTree t;
  const std::string dir = t.work() + "/nofilecreate";
  fs::create_directories(dir);
  std::ofstream(dir + "/db.st") << "b .\nd \"Schema Area\" .\nd \"Data\":7,64;8 . f 256\nd \"Data\":7,64;8 .\n";
  for (const char* mode : {"create", "rbcreate"}) {
    bool worked = false;
    for (int files = 5; files <= 64 && !worked; ++files) {
      SCOPED_TRACE(std::string("dakstrct ") + mode + " under ulimit -n " + std::to_string(files));
      const RunResult r = runUnderNofile(t, dir, files, {"dakstrct", mode, "db", "db.st"});
      worked = r.status == 0;
      EXPECT_EQ(r.signal, 0) << all(r);
      EXPECT_FALSE(has(all(r), "stack trace")) << all(r);
      EXPECT_FALSE(has(all(r), "(439)")) << all(r);
      if (!worked) {
        EXPECT_TRUE(has(all(r), "errno 24")) << all(r);
        EXPECT_EQ(daktest::namesIn(dir), std::vector<std::string>{"db.st"}) << all(r);
      }
    }
    ASSERT_TRUE(worked) << mode << " never worked under a limit of 64 descriptors";
    if (std::string(mode) == "create") {
      const RunResult copy = runPlain(t, dir, {"dakcopy", t.path("empty"), "db"});
      EXPECT_EQ(copy.status, 0) << all(copy);
    }
    for (const std::string& name : daktest::namesIn(dir))
      if (name != "db.st") fs::remove(dir + "/" + name);
  }
}

}  // namespace
}  // namespace rlimits_test

namespace rlimits_test {
namespace {

// A lock file that cannot be written whole (the file-size limit below its
// size), while the message that says so cannot be written either (the
// output is a file under the same limit, full by then): that message ends
// the process, and the lock file must be gone before it, or its part-written
// record refuses every later open as held by a process that no longer runs.
// The limit is set in bytes, from where the start-up lines fill the output
// to below the lock file's size, so that one of them cuts the output
// inside the refusal, whatever the lines' lengths.
TEST(Rlimits, ALockFileThatCannotBeWrittenIsGoneWhenItsMessageCannotBeEither) {
  InstallTree t;
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "root without setpriv would lift the limit";
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  const std::string dir = t.work() + "/lockcut";
  makeDb(t, dir);
  if (HasFatalFailure()) return;
  int cutInside = 0;
  for (int bytes = 120; bytes < 265; bytes += 8) {
    SCOPED_TRACE("a file-size limit of " + std::to_string(bytes) + " bytes");
    std::vector<std::string> argv;
    if (::geteuid() == 0)
      argv = {"/usr/bin/setpriv", "--bounding-set", "-sys_resource", "--inh-caps", "-sys_resource"};
    argv.insert(argv.end(),
                {"/bin/bash", "-c", "exec /usr/bin/prlimit --fsize=" + std::to_string(bytes) + ":" +
                                        std::to_string(bytes) + " \"$0\" \"$@\" >out.txt 2>&1",
                 t.exe(), "db", "-C", "describe"});
    const RunResult r = daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
    const std::string said = daktest::fileBytes(dir + "/out.txt");
    EXPECT_NE(r.status, 0) << said;
    EXPECT_EQ(r.signal, 0) << said;
    // The output cut inside the refusal's line.
    const std::string last = said.substr(said.rfind('\n') == std::string::npos ? 0 : said.rfind('\n') + 1);
    if (!last.empty() && std::string("Unable to write the lock file").rfind(last, 0) == 0) ++cutInside;
    EXPECT_FALSE(fs::exists(dir + "/db.lk")) << said;
    fs::remove(dir + "/out.txt");
    const RunResult next = runPlain(t, dir, {"db", "-C", "describe"});
    ASSERT_EQ(next.status, 0) << all(next);
  }
  // The case the test is for was met at least once.
  EXPECT_GT(cutInside, 0);
}

// The before-image cluster size as describe reports it, or -1.
int clusterUnits(const RunResult& d) {
  std::smatch m;
  static const std::regex line(R"(Cluster Size \(16K Units\) *: *(\d+))");
  return std::regex_search(d.out, m, line) ? std::stoi(m[1].str()) : -1;
}

// Every open of a truncated log first makes 4 clusters of the master block's
// size. A truncation to clusters the disk cannot hold 4 of is refused,
// saying why, with the log as it was: otherwise every later open failed,
// the truncation back to a smaller size included. A size that fits is taken.
TEST(Rlimits, ATruncationToClustersTheFileCannotHoldIsRefusedAndTheDatabaseStaysUsable) {
  InstallTree t;
  const std::string dir = t.work() + "/bigcluster";
  makeDb(t, dir);
  if (HasFatalFailure()) return;
  constexpr long kLimit = 1024;  // KiB: 4 clusters of 512 KiB do not fit
  const RunResult before = runUnderFsize(t, dir, kLimit, {"db", "-C", "describe"});
  ASSERT_EQ(before.status, 0) << all(before);
  const int units = clusterUnits(before);
  ASSERT_GT(units, 0) << before.out;
  ASSERT_LE(4 * units * 16, kLimit / 2) << "the seed's clusters must fit under the limit";

  const RunResult big = runUnderFsize(t, dir, kLimit, {"db", "-C", "truncate", "bi", "-bi", "512"});
  EXPECT_NE(big.status, 0) << all(big);
  EXPECT_EQ(big.signal, 0) << all(big);
  EXPECT_TRUE(has(all(big), dir + "/db.b1 cannot hold the 4 clusters of 512 kilobytes")) << all(big);
  EXPECT_FALSE(has(all(big), "(123)")) << all(big);
  EXPECT_FALSE(fs::exists(dir + "/db.lk"));

  // Under the same limit every command still opens the database.
  struct Step {
    std::vector<std::string> args;
    int units;  // the cluster size describe shows after it
  };
  const std::vector<Step> steps = {
      {{"db", "-C", "describe"}, units},
      {{"db", "-C", "bigrow", "1"}, units},
      {{"db", "-C", "truncate", "bi", "-bi", "64"}, 4},
      {{"db", "-C", "bigrow", "1"}, 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[2]);
    const RunResult r = runUnderFsize(t, dir, kLimit, s.args);
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_FALSE(has(all(r), "(2292)")) << all(r);
    const RunResult d = runUnderFsize(t, dir, kLimit, {"db", "-C", "describe"});
    EXPECT_EQ(d.status, 0) << all(d);
    EXPECT_EQ(clusterUnits(d), s.units) << d.out;
  }
}

}  // namespace
}  // namespace rlimits_test
