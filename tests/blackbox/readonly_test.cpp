// The commands that open a database only to read it, through the installed
// executable: whatever way they end (normally, refused, killed), every file
// of the database keeps its bytes (the master block's open dates among
// them), the lock file they take to keep others out is gone or, left by a
// kill, taken for stale by the next open, and no other file appears. The
// database log only gains the session's lines, and is not made when absent.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "blackbox/seededdb.h"
#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;
using daktest::has;

// Its own namespace: the folder's test files are compiled as one unit.
namespace readonly_test {
namespace {

std::map<std::string, std::string> logsIn(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& n : daktest::namesIn(dir))
    if (n.size() >= 3 && n.substr(n.size() - 3) == ".lg") out[n] = daktest::fileBytes(dir + "/" + n);
  return out;
}

// The logs after a run: the same names, each the old bytes and lines after.
void expectLogsOnlyGrew(const std::map<std::string, std::string>& before, const std::string& dir,
                        const std::string& what) {
  const auto after = logsIn(dir);
  ASSERT_EQ(after.size(), before.size()) << what << ": a database log was made or removed";
  for (const auto& [name, bytes] : before) {
    const auto it = after.find(name);
    ASSERT_NE(it, after.end()) << what << ": " << name;
    EXPECT_EQ(it->second.compare(0, bytes.size(), bytes), 0) << what << ": " << name << " was rewritten";
  }
}

}  // namespace

// Each read-only command over a database closed cleanly, and again over
// the same database with its logs removed: the folder holds the same files
// with the same bytes after it, the logs grown by lines at most, none made.
TEST(ReadOnlyOpen, EveryFileKeepsItsBytesAndNoFileIsMade) {
  InstallTree t;
  const std::string dir = t.work() + "/ro";
  daktest::makeSeededDb(t, dir, "db");
  daktest::makeSeededDb(t, dir, "db2");
  const std::string out = t.work() + "/out";
  const std::vector<std::vector<std::string>> commands = {
      {"db", "-C", "describe"},
      {"db", "-RO", "-C", "describe"},
      {"db", "-C", "holder"},
      {"db", "-C", "busy"},
      {"cmpdb", "db", "db2"},
      {"dakcopy", "db", out + "/copy"},
  };
  for (const bool withLogs : {true, false}) {
    if (!withLogs) {
      fs::remove(dir + "/db.lg");
      fs::remove(dir + "/db2.lg");
    }
    for (const auto& words : commands) {
      std::string what;
      for (const std::string& w : words) what += w + " ";
      what += withLogs ? "" : "without logs";
      SCOPED_TRACE(what);
      if (words[0] == "dakcopy") {
        fs::remove_all(out);
        daktest::makeSeededDb(t, out, "copy");
      }
      const auto before = daktest::folderBytesButLogs(dir);
      const auto logs = logsIn(dir);
      const RunResult r = t.dbutilIn(dir, words);
      EXPECT_FALSE(r.timedOut) << all(r);
      EXPECT_FALSE(has(all(r), "(43)")) << all(r);
      EXPECT_TRUE(daktest::folderBytesButLogs(dir) == before) << "a file changed, appeared or stayed: " << all(r);
      expectLogsOnlyGrew(logs, dir, what);
      // The next open for change takes the database: no lock is left.
      const RunResult next = t.dbutilIn(dir, {"db", "-C", "truncate", "bi"});
      EXPECT_EQ(next.status, 0) << all(next);
      EXPECT_FALSE(fs::exists(dir + "/db.lk"));
      if (!withLogs) fs::remove(dir + "/db.lg");
    }
  }
}

// A user who may read a database, and make its lock file, but not write
// its log (the log is made 0640, its owner's alone to write): the commands
// that only read go on without the session lines, the log left as it was,
// as they do under -RO. They were refused (2257, status 2) for the lines
// they could not add.
TEST(ReadOnlyOpen, AReaderWhoCannotWriteTheLogStillReads) {
  const std::vector<std::string> asOther = daktest::asOtherUser();
  if (asOther.empty()) GTEST_SKIP() << "this process may not run a command as another user";
  InstallTree t;
  t.openToOthers();
  const std::string dir = t.work() + "/shared";
  daktest::makeSeededDb(t, dir, "db");
  for (const auto& e : fs::directory_iterator(dir))
    fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
  fs::permissions(dir, fs::perms::all);  // the lock file is made there
  const auto before = daktest::folderBytesButLogs(dir);
  const auto logs = logsIn(dir);
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"db", "-C", "describe"}, {"db", "-C", "biscan"}}) {
    SCOPED_TRACE(words.back());
    std::vector<std::string> args = asOther;
    args.push_back(t.exe());
    args.insert(args.end(), words.begin(), words.end());
    const RunResult r = daktest::run(args, t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_FALSE(has(all(r), "(2257)")) << all(r);
    EXPECT_TRUE(has(r.out, words.back() == "describe" ? "Create Date" : "Before-image block size")) << all(r);
    EXPECT_TRUE(daktest::folderBytesButLogs(dir) == before) << "a file changed, appeared or stayed: " << all(r);
    EXPECT_TRUE(logsIn(dir) == logs) << "the log changed";
  }
}

// describe's lock keeps others out while it runs; ended by a kill inside
// its open or its close, or refused by another process's lock, it leaves
// nothing that refuses the next open, and never removes the other's lock.
TEST(ReadOnlyOpen, DescribeEndedAnyWayLeavesNoLockThatRefusesTheNextOpen) {
  InstallTree t;
  struct Case {
    const char* what;
    const char* seam;
    const char* at;
  } cases[] = {
      {"killed as its lock file is recorded", "DAKTESTLKHOLD", "1"},
      {"killed in its close", "DAKTESTCLOSEHOLD", "1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = t.work() + "/kill" + std::to_string(n++);
    const std::string base = daktest::makeSeededDb(t, dir, "db");
    const auto before = daktest::databaseFiles(base);
    daktest::Child d;
    ASSERT_TRUE(d.start({t.exe(), "db", "-C", "describe"}, t.env({{c.seam, c.at}}), dir));
    ASSERT_TRUE(d.waitForOutput("held", daktest::kHangMs));
    // Held: another open is kept out.
    const RunResult other = t.dbutilIn(dir, {"db", "-C", "truncate", "bi"});
    EXPECT_NE(other.status, 0) << all(other);
    d.kill(SIGKILL);
    const RunResult r = d.wait();
    ASSERT_FALSE(r.timedOut) << all(r);
    EXPECT_EQ(r.signal, SIGKILL) << all(r);
    EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the database changed";
    const RunResult next = t.dbutilIn(dir, {"db", "-C", "truncate", "bi"});
    EXPECT_EQ(next.status, 0) << all(next);
    EXPECT_FALSE(fs::exists(base + ".lk"));
  }
  // Refused by a live holder's lock: the holder's lock file stays as it is,
  // and once the holder is gone the next open goes ahead.
  const std::string dir = t.work() + "/refused";
  const std::string base = daktest::makeSeededDb(t, dir, "db");
  daktest::Child holder;
  ASSERT_TRUE(holder.start({t.exe(), "db", "-C", "truncate", "bi"}, t.env({{"DAKTESTCLOSEHOLD", "1"}}), dir));
  ASSERT_TRUE(holder.waitForOutput("held", daktest::kHangMs));
  ASSERT_TRUE(fs::exists(base + ".lk"));
  const std::string lock = daktest::fileBytes(base + ".lk");
  const auto names = daktest::namesIn(dir);
  const RunResult refused = t.dbutilIn(dir, {"db", "-C", "describe"});
  EXPECT_NE(refused.status, 0) << all(refused);
  EXPECT_EQ(daktest::fileBytes(base + ".lk"), lock) << "the holder's lock file was touched";
  EXPECT_EQ(daktest::namesIn(dir), names) << all(refused);
  holder.feedStdin("\n");
  const RunResult ended = holder.wait();
  EXPECT_EQ(ended.status, 0) << all(ended);
  const RunResult next = t.dbutilIn(dir, {"db", "-C", "describe"});
  EXPECT_EQ(next.status, 0) << all(next);
  EXPECT_FALSE(fs::exists(base + ".lk"));
}

}  // namespace readonly_test
