// The commands when memory runs out: each runs under a sweep of address-space
// limits from the smallest at which it succeeds down to where the loader
// itself fails, and every run that fails must end with a status, say why,
// leave no lock file or half-made database, and let the same command run
// again without a limit as it ran before.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace oom_test {

namespace {

using daktest::has;

using daktest::kSanitizer;

// Runs the installed executable in `dir` with an address-space limit of
// `kb` KB (0: none).
RunResult runLimited(const InstallTree& t, const std::vector<std::string>& args, long kb,
                     const std::string& dir) {
  std::vector<std::string> argv = {t.exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (kb > 0)
    argv.insert(argv.begin(),
                {"/bin/sh", "-c", "ulimit -v " + std::to_string(kb) + " && exec \"$0\" \"$@\""});
  return daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
}

// Whether the run names a reason: a numbered message other than the
// session lines, the signal notice and the removal of a new database.
bool saysWhy(const RunResult& r) {
  static const std::set<std::string> plain = {"451", "334", "562", "8374"};
  static const std::regex number(R"(\((\d+)\)\.?)");
  const std::string text = daktest::all(r);
  for (std::sregex_iterator i(text.begin(), text.end(), number), end; i != end; ++i)
    if (!plain.count((*i)[1].str())) return true;
  return false;
}

struct Command {
  const char* what;
  std::vector<std::string> args;  // run in the work directory
  const char* made;               // the database the command makes ("" none)
  bool growsLog = false;          // each run needs the log longer than daklog's cut
};

}  // namespace

TEST(OutOfMemory, EveryFailedRunSaysWhyAndLeavesTheDatabaseUsable) {
  if (kSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
  InstallTree t;
  const std::string dir = t.work();
  std::ofstream(dir + "/demo.st") << "b .\nd \"Schema Area\" .\n";
  std::ofstream(dir + "/copied.st") << "b .\nd \"Schema Area\" .\n";
  ASSERT_EQ(runLimited(t, {"dakstrct", "create", "demo", "demo.st"}, 0, dir).status, 0);
  ASSERT_EQ(runLimited(t, {"dakcopy", t.path("empty"), "demo"}, 0, dir).status, 0);
  ASSERT_EQ(runLimited(t, {"dakstrct", "create", "copied", "copied.st"}, 0, dir).status, 0);
  const std::vector<Command> commands = {
      {"create", {"dakstrct", "create", "made", "demo.st"}, "made"},
      {"copy", {"dakcopy", "-R", t.path("empty"), "copied"}, ""},
      {"describe", {"demo", "-C", "describe"}, ""},
      {"truncate bi", {"demo", "-C", "truncate", "bi"}, ""},
      {"cmpdb", {"cmpdb", "demo", "copied"}, ""},
      {"bigrow", {"demo", "-C", "bigrow", "1"}, ""},
      {"holder", {"demo", "-C", "holder"}, ""},
      {"daklog", {"daklog", "demo"}, "", true},
      {"convfile", {"-C", "convfile", "demo.st", "analyze"}, ""},
      {"collation compiler", {"-C", "collation-compiler", t.path("samples/collation.def")}, ""},
      {"word-break compiler", {"-C", "wbreak-compiler", t.path("samples/wordrules-1.def"), "1"}, ""},
  };
  // Below the smallest limit at which a refused command word is still
  // refused aloud, the process finds no memory before its own code runs
  // (the C library's first heap, the loader): no command can say anything.
  long floorLo = 4096, floor = 256 * 1024;
  while (floor - floorLo > 32) {
    const long mid = (floorLo + floor) / 2;
    const RunResult r = runLimited(t, {"-C", "nosuchword"}, mid, dir);
    if (has(daktest::all(r), "(348)")) floor = mid;
    else floorLo = mid;
  }
  for (const Command& c : commands) {
    SCOPED_TRACE(c.what);
    // daklog keeps the log's last 3 KB and ends 1 on a log shorter than
    // that: every run gets one longer, so a cut log is no failure of the
    // next run.
    auto run = [&](long kb) {
      if (c.growsLog) {
        std::ofstream lg(dir + "/demo.lg", std::ios::app);
        for (int i = 0; i < 64; ++i) lg << "line " << i << " of the log before this run's daklog\n";
      }
      return runLimited(t, c.args, kb, dir);
    };
    auto clear = [&] {
      if (!*c.made) return;
      for (const char* ext : {".db", ".d1", ".b1", ".lg"}) fs::remove(dir + "/" + c.made + ext);
    };
    // The lock files the command leaves without a limit are no failure of
    // the limited runs.
    auto locks = [&] {
      std::set<std::string> held;
      for (const char* db : {"demo", "copied"})
        if (fs::exists(dir + "/" + db + ".lk")) held.insert(db);
      for (const char* db : {"demo", "copied"}) fs::remove(dir + "/" + db + ".lk");
      return held;
    };
    const RunResult base = run(0);
    ASSERT_EQ(base.signal, 0) << daktest::all(base);
    const std::set<std::string> baseLocks = locks();
    clear();
    // The smallest limit (to 64 KB) at which the command still runs as it
    // does without one.
    long lo = 4096, hi = 64 * 1024;
    {
      const RunResult r = run(hi);
      ASSERT_EQ(r.status, base.status) << "the command needs more than 64 MB\n" << daktest::all(r);
      locks();
      clear();
    }
    while (hi - lo > 64) {
      const long mid = (lo + hi) / 2;
      const RunResult r = run(mid);
      locks();
      clear();
      if (r.signal == 0 && r.status == base.status) hi = mid;
      else lo = mid;
      // A failed run may have left the database to recover: the next
      // run without a limit does that, as any command after a failure.
      if (r.status != base.status) {
        run(0);
        locks();
        clear();
      }
    }
    int failed = 0;
    // Eight steps at least down to the floor, at most 160 KB apart.
    const long step = std::clamp((hi - floor) / 8, 16L, 160L);
    for (long kb = hi - step; kb >= floor; kb -= step) {
      SCOPED_TRACE("limit " + std::to_string(kb) + " KB");
      const RunResult r = run(kb);
      if (r.signal == 0 && r.status == base.status) {
        locks();
        clear();
        continue;
      }
      ++failed;
      EXPECT_EQ(r.signal, 0) << daktest::all(r);
      EXPECT_FALSE(r.timedOut);
      EXPECT_NE(r.status, 0) << daktest::all(r);
      EXPECT_FALSE(has(r.err, "terminate called")) << daktest::all(r);
      EXPECT_FALSE(has(daktest::all(r), "(4375)")) << daktest::all(r);
      EXPECT_TRUE(saysWhy(r)) << daktest::all(r);
      const std::set<std::string> left = locks();
      EXPECT_TRUE(std::includes(baseLocks.begin(), baseLocks.end(), left.begin(), left.end()))
          << "a lock file left behind\n" << daktest::all(r);
      if (*c.made) {
        EXPECT_FALSE(fs::exists(dir + "/" + c.made + ".db")) << daktest::all(r);
      }
      const RunResult again = run(0);
      EXPECT_EQ(again.status, base.status) << daktest::all(again);
      locks();
      clear();
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(failed, 0) << "no limit below " << hi << " KB made the command fail";
  }
}

}  // namespace oom_test
