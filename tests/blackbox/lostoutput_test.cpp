// A command whose result is what it prints (a listing) started with its
// standard output closed (`>&-`, which the start fills from /dev/null) or
// full (`>/dev/full`): the listing never reaches anyone, so the command
// must not end with status 0, and an administrator's script must learn why
// on standard error (standard output being the stream that failed). The
// database opens after, and no lock file is left.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace lostoutput_test {
namespace {

// Runs the installed executable with `args` in the work directory through
// the shell, with the redirection `redirect` of its standard output.
RunResult runWith(const InstallTree& t, const std::vector<std::string>& args,
                  const std::string& redirect) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect, t.exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return daktest::run(argv, t.env(), "", daktest::kHangMs, t.work());
}

void makeDb(const InstallTree& t) {
  std::ofstream(t.work() + "/db.st") << "b .\nd \"Schema Area\" .\n";
  ASSERT_EQ(t.dbutil({"dakstrct", "create", "db", "db.st"}).status, 0);
  ASSERT_EQ(t.dbutil({"dakcopy", t.path("empty"), "db"}).status, 0);
}

}  // namespace

TEST(LostOutput, AListingThatCannotBeShownEndsNonZeroAndSaysSoOnStandardError) {
  InstallTree t;
  makeDb(t);
  std::ofstream(t.work() + "/plain.txt") << "some bytes to count\n";
  const std::vector<std::vector<std::string>> listings = {
      {"db", "-C", "describe"},
      {"db", "-C", "biscan"},
      {"db", "-C", "biscan", "display"},
      {"-C", "convfile", "plain.txt"},
  };
  const struct {
    const char* redirect;
    const char* says;  // the message standard error must hold
  } outputs[] = {
      {">&-", "(17973)"},
      {">/dev/full", "(291)"},
  };
  for (const auto& args : listings) {
    // Shown whole, each is a success that says nothing on standard error.
    const RunResult shown = runWith(t, args, ">shown.txt");
    ASSERT_EQ(shown.status, 0) << daktest::all(shown);
    EXPECT_EQ(shown.err, "");
    EXPECT_GT(fs::file_size(t.work() + "/shown.txt"), 0u);
    for (const auto& o : outputs) {
      SCOPED_TRACE(args[args.size() > 2 ? 2 : 1] + " " + o.redirect);
      const RunResult r = runWith(t, args, o.redirect);
      ASSERT_FALSE(r.timedOut);
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, 2) << daktest::all(r);
      EXPECT_TRUE(daktest::has(r.err, o.says)) << "stderr: " << r.err;
      EXPECT_FALSE(fs::exists(t.work() + "/db.lk"));
    }
  }
  // The database was only read: it opens as before.
  const RunResult after = t.dbutil({"db", "-C", "describe"});
  EXPECT_EQ(after.status, 0) << daktest::all(after);
}

// A command whose result is the change it makes is not a listing: with its
// standard output closed it does its work and ends with 0, as before.
TEST(LostOutput, ACommandThatChangesTheDatabaseStillSucceedsWithOutputClosed) {
  InstallTree t;
  makeDb(t);
  const RunResult r = runWith(t, {"db", "-C", "truncate", "bi"}, ">&-");
  EXPECT_EQ(r.status, 0) << daktest::all(r);
  EXPECT_FALSE(daktest::has(r.err, "(17973)")) << r.err;
}

}  // namespace lostoutput_test
