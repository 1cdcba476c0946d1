// A second command on a database while a first one that changes it is
// stopped part way, as a scheduled job and an administrator's hand give:
// a second command that would change the database is refused with a
// message and a non-zero status and changes nothing; one that only reads
// may run; the first then ends as it would have alone, leaving a database
// the independent reader passes and the next command opens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "blackbox/seededdb.h"
#include "support/child.h"

namespace fs = std::filesystem;
using daktest::all;
using daktest::Child;
using daktest::has;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace twocommands_test {
namespace {

const std::string kReader = std::string(DAK_TEST_SOURCE_DIR) + "/blackbox/ondisk.py";
const char* kDescription = "b .\nd \"Schema Area\" .\nd \"Data\":7,32 .\n";

std::string readerProblems(const InstallTree& t, const std::string& dir) {
  const RunResult r = daktest::run({DAK_TEST_PYTHON, kReader, "check", dir + "/db", dir + "/db.st"}, t.env(), "",
                                   daktest::kHangMs, dir);
  if (r.status == 0) return "";
  return all(r).empty() ? "reader status " + std::to_string(r.status) : all(r);
}

std::string words(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& w : argv) s += w + " ";
  return s;
}

// What the first command starts from: a database seeded and opened once,
// one made void by a create, or only its description.
enum class Start { kSeeded, kVoid, kNone };

struct First {
  Start start;
  std::vector<std::string> argv;
  const char* variable;  // the seam that holds it with the database open
  const char* value;
  const char* word;      // what it says when held
};

struct Second {
  std::vector<std::string> argv;
  bool reader;  // may run beside the first (status 0 or a refusal)
};

}  // namespace

// Every pair of a first command that changes the database, held with the
// database open (its lock file made), and a second command of any kind.
TEST(TwoCommands, ASecondCommandUnderAHeldChangeChangesNothing) {
  const std::vector<First> firsts = {
      {Start::kSeeded, {"db", "-C", "truncate", "bi"}, "DAKTESTHOLD", "1", "held"},
      {Start::kSeeded, {"db", "-C", "truncate", "bi"}, "DAKTESTCLOSEHOLD", "1", "held close"},
      {Start::kSeeded, {"db", "-C", "bigrow", "1"}, "DAKTESTCLOSEHOLD", "1", "held close"},
  };
  const std::vector<Second> seconds = {
      {{"db", "-C", "truncate", "bi"}, false},
      {{"db", "-C", "bigrow", "1"}, false},
      {{"db", "-C", "idxcompact", "_File._File-Name"}, false},
      {{"dakcopy", "EMPTY", "db", "-silent"}, false},
      {{"dakstrct", "builddb", "db", "db.st"}, false},
      {{"dakstrct", "create", "db", "db.st"}, false},
      {{"db", "-C", "holder"}, false},
      {{"db", "-C", "busy"}, false},
      {{"db", "-C", "describe"}, true},
      {{"db", "-C", "biscan"}, true},
      {{"dakcopy", "db", "OUT/other", "-silent"}, true},
  };
  for (const First& f : firsts) {
    InstallTree t;
    const std::string dir = t.work() + "/db";
    const auto spelled = [&](std::vector<std::string> argv) {
      for (std::string& w : argv) {
        if (w == "EMPTY") w = t.path("empty");
        if (w.rfind("OUT/", 0) == 0) w = t.work() + "/" + w;
      }
      return argv;
    };
    for (const Second& s : seconds) {
      SCOPED_TRACE(words(f.argv) + f.variable + " | " + words(s.argv));
      fs::remove_all(dir);
      fs::remove_all(t.work() + "/OUT");
      fs::create_directories(t.work() + "/OUT");
      fs::create_directories(dir);
      std::ofstream(dir + "/db.st") << kDescription;
      if (f.start != Start::kNone) {
        ASSERT_EQ(t.dbutilIn(dir, {"dakstrct", "create", "db", "db.st"}).status, 0);
      }
      if (f.start == Start::kSeeded) {
        ASSERT_EQ(t.dbutilIn(dir, {"dakcopy", t.path("empty"), "db", "-silent"}).status, 0);
        ASSERT_EQ(t.dbutilIn(dir, {"db", "-C", "truncate", "bi"}).status, 0);
      }
      const std::vector<std::string> argv = spelled(s.argv);
      Child first;
      std::vector<std::string> fa = {t.exe()};
      for (const std::string& w : spelled(f.argv)) fa.push_back(w);
      ASSERT_TRUE(first.start(fa, t.env({{f.variable, f.value}}), dir));
      ASSERT_TRUE(first.waitForOutput(f.word, daktest::kHangMs));
      EXPECT_TRUE(fs::exists(dir + "/db.lk")) << "held without the lock file";
      const auto before = daktest::folderBytesButLogs(dir);
      const RunResult r = t.dbutilIn(dir, argv);
      ASSERT_FALSE(r.timedOut) << all(r);
      EXPECT_EQ(r.signal, 0) << all(r);
      if (!s.reader) {
        EXPECT_NE(r.status, 0) << all(r);
        EXPECT_FALSE(all(r).empty()) << "refused without a word";
      }
      EXPECT_TRUE(daktest::folderBytesButLogs(dir) == before) << "the second command changed the database: " << all(r);
      first.feedStdin("\n");
      const RunResult a = first.wait();
      ASSERT_FALSE(a.timedOut) << all(a);
      EXPECT_EQ(a.status, 0) << all(a);
      EXPECT_FALSE(fs::exists(dir + "/db.lk"));
      // A create leaves a void database: seeded first, as a script would.
      if (f.start == Start::kNone) {
        ASSERT_EQ(t.dbutilIn(dir, {"dakcopy", t.path("empty"), "db", "-silent"}).status, 0);
      }
      EXPECT_EQ(readerProblems(t, dir), "");
      const RunResult o = t.dbutilIn(dir, {"db", "-C", "truncate", "bi"});
      EXPECT_EQ(o.status, 0) << all(o);
    }
  }
}

}  // namespace twocommands_test

namespace twocommands_test {

// A copy into a target found void asks nothing; another copy that filled
// the target between that check and the copy's own open (which takes the
// lock file) was overwritten without a question. The copy now asks again
// once it holds the target, and a no refuses the copy.
TEST(TwoCommands, ATargetFilledAfterTheCopysCheckIsAskedAbout) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  fs::create_directories(dir);
  std::ofstream(dir + "/db.st") << kDescription;
  ASSERT_EQ(t.dbutilIn(dir, {"dakstrct", "create", "db", "db.st"}).status, 0);
  Child first;
  // Held in the close of the open that checks the target.
  ASSERT_TRUE(first.start({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env({{"DAKTESTCLOSEHOLD", "1"}}), dir));
  ASSERT_TRUE(first.waitForOutput("held close", daktest::kHangMs));
  const RunResult r = t.dbutilIn(dir, {"dakcopy", t.path("empty"), "db", "-silent"});
  ASSERT_EQ(r.status, 0) << all(r);
  first.feedStdin("\n");
  first.closeStdin();  // no answer: no
  const RunResult a = first.wait();
  ASSERT_FALSE(a.timedOut) << all(a);
  EXPECT_TRUE(has(all(a), "The target database db is not void. Overwrite it (y/n)?")) << all(a);
  EXPECT_NE(a.status, 0) << all(a);
  EXPECT_FALSE(has(all(a), "(1365)")) << all(a);
  EXPECT_EQ(readerProblems(t, dir), "");
  EXPECT_EQ(t.dbutilIn(dir, {"db", "-C", "truncate", "bi"}).status, 0);
}

}  // namespace twocommands_test
