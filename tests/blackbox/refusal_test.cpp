// File systems that refuse something the engine asks of them: flock that
// fails (ENOLCK, EINVAL, EOPNOTSUPP on some network and user-space file
// systems), flushes that fail, fallocate, O_DSYNC at open, link, rename and
// ftruncate refused, sync_file_range missing, a write that fails once
// (support/refuseio.cpp, loaded with LD_PRELOAD). Each command that opens
// and changes a database either works as it does on a full file system or
// refuses with a message naming the file and a status that is not 0; it
// never hangs, and what it leaves opens (or is made again) afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/child.h"

// Its own namespace: the folder's test files are compiled as one unit.
namespace refusal_test {
namespace {

namespace fs = std::filesystem;
using daktest::all;
using daktest::has;
using daktest::InstallTree;
using daktest::RunResult;

// The refusal a run meets.
struct Refusal {
  std::string call, err, path;  // path: a part of the file's name, or ""
  std::string times = "";       // "" every time, else at most this many
  std::string openFlag = "";    // for "open": "dsync"
};

std::map<std::string, std::string> refusedEnv(const InstallTree& t, const Refusal& f,
                                              const std::string& mark) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  return t.env({{"LD_PRELOAD", DAK_REFUSEIO_LIB},
                {"ASAN_OPTIONS", asan},
                {"DAKTEST_REFUSE_CALL", f.call},
                {"DAKTEST_REFUSE_ERRNO", f.err},
                {"DAKTEST_REFUSE_PATH", f.path},
                {"DAKTEST_REFUSE_TIMES", f.times},
                {"DAKTEST_REFUSE_OPENFLAG", f.openFlag},
                {"DAKTEST_REFUSE_MARK", mark}});
}

RunResult plain(const InstallTree& t, const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), t.exe());
  return daktest::run(args, t.env(), "", daktest::kHangMs, dir);
}

// A database with content in `dir`: made, copied from the empty seed.
void makeDb(const InstallTree& t, const std::string& dir) {
  fs::create_directories(dir);
  ASSERT_EQ(plain(t, dir, {"dakstrct", "create", "db", t.path("samples/demo.st")}).status, 0);
  ASSERT_EQ(plain(t, dir, {"dakcopy", t.path("empty"), "db"}).status, 0);
}

std::string logLines() {
  std::string lines;
  for (int i = 1; i <= 300; ++i) lines += "an old line of the log, number " + std::to_string(i) + "\n";
  return lines;
}

enum class Step { kCreate, kCopy, kTruncateBi, kBigrow, kDescribe, kHolder, kBusy, kDaklog, kBuilddb, kConvert };

const char* stepName(Step s) {
  switch (s) {
    case Step::kCreate: return "create";
    case Step::kCopy: return "copy";
    case Step::kTruncateBi: return "truncate bi";
    case Step::kBigrow: return "bigrow";
    case Step::kDescribe: return "describe";
    case Step::kHolder: return "holder";
    case Step::kBusy: return "busy";
    case Step::kDaklog: return "daklog";
    case Step::kBuilddb: return "builddb";
    case Step::kConvert: return "convfile";
  }
  return "";
}

// A file of two rows and the table that swaps x and y, for convfile.
void convfileFiles(const std::string& dir) {
  std::ofstream(dir + "/rows.txt") << "acct 1 \"x\"\nacct 2 \"y\"\n";
  std::string table = "SOURCE ibm850\nDESTINATION iso8859-1\n";
  for (int r = 0; r < 16; ++r) {
    table += "row" + std::to_string(r);
    for (int c = 0; c < 16; ++c) {
      int v = r * 16 + c;
      v = v == 'x' ? 'y' : v == 'y' ? 'x' : v;
      table += " " + std::to_string(v);
    }
    table += "\n";
  }
  std::ofstream(dir + "/swap.tbl") << table;
}

// What a run under a refusal is to do: work, or refuse naming `names`.
struct Case {
  Refusal fault;
  Step step;
  bool works;
  std::string names;  // a text the refusal's message holds ("" for none)
};

// Runs one case in a directory of its own: the database (or the files) the
// step needs, the step under the refusal, then the checks: the refusal was
// met, the status and message, and afterwards (on a file system that
// refuses nothing) the database opens or the step works again.
void runCase(const InstallTree& t, const Case& c, int n) {
  const std::string dir = t.work() + "/case" + std::to_string(n);
  const std::string mark = dir + ".met";
  SCOPED_TRACE(c.fault.call + " " + c.fault.err + " " + c.fault.path + " under " + stepName(c.step));
  fs::create_directories(dir);
  std::vector<std::string> args;
  std::string before;  // the file the step changes, as it was
  switch (c.step) {
    case Step::kCreate:
      args = {"dakstrct", "create", "db", t.path("samples/demo.st")};
      break;
    case Step::kCopy:
      ASSERT_EQ(plain(t, dir, {"dakstrct", "create", "db", t.path("samples/demo.st")}).status, 0);
      args = {"dakcopy", t.path("empty"), "db"};
      break;
    case Step::kTruncateBi:
    case Step::kBigrow:
    case Step::kDescribe:
    case Step::kHolder:
    case Step::kBusy:
      ASSERT_NO_FATAL_FAILURE(makeDb(t, dir));
      args = c.step == Step::kTruncateBi ? std::vector<std::string>{"db", "-C", "truncate", "bi"}
             : c.step == Step::kBigrow   ? std::vector<std::string>{"db", "-C", "bigrow", "2"}
             : c.step == Step::kDescribe ? std::vector<std::string>{"db", "-C", "describe"}
             : c.step == Step::kHolder   ? std::vector<std::string>{"db", "-C", "holder"}
                                         : std::vector<std::string>{"db", "-C", "busy"};
      break;
    case Step::kDaklog:
      ASSERT_NO_FATAL_FAILURE(makeDb(t, dir));
      std::ofstream(dir + "/db.lg", std::ios::app) << logLines();
      before = daktest::fileBytes(dir + "/db.lg");
      args = {"daklog", "db"};
      break;
    case Step::kBuilddb:
      ASSERT_NO_FATAL_FAILURE(makeDb(t, dir));
      ASSERT_EQ(plain(t, dir, {"db", "-C", "truncate", "bi"}).status, 0);
      fs::remove(dir + "/db.db");
      args = {"dakstrct", "builddb", "db", t.path("samples/demo.st")};
      break;
    case Step::kConvert:
      convfileFiles(dir);
      before = daktest::fileBytes(dir + "/rows.txt");
      args = {"-C", "convfile", "rows.txt", "convert", "using", "swap.tbl"};
      break;
  }
  args.insert(args.begin(), t.exe());
  const RunResult r = daktest::run(args, refusedEnv(t, c.fault, mark), "", daktest::kHangMs, dir);
  ASSERT_FALSE(r.timedOut) << all(r);
  ASSERT_TRUE(fs::exists(mark)) << "the refusal was never met\n" << all(r);
  if (c.works) {
    EXPECT_EQ(r.status, 0) << all(r);
  } else {
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), c.names)) << all(r);
  }
  // Afterwards, with nothing refused.
  switch (c.step) {
    case Step::kCreate:
      if (!c.works) {
        const RunResult again = plain(t, dir, {"dakstrct", "create", "db", t.path("samples/demo.st")});
        EXPECT_EQ(again.status, 0) << all(again);
      }
      EXPECT_EQ(plain(t, dir, {"dakcopy", t.path("empty"), "db"}).status, 0);
      break;
    case Step::kCopy:
      if (!c.works) {
        const RunResult again = plain(t, dir, {"dakcopy", t.path("empty"), "db"});
        EXPECT_EQ(again.status, 0) << all(again);
      }
      break;
    case Step::kBuilddb:
      if (!c.works) {
        const RunResult again = plain(t, dir, {"dakstrct", "builddb", "db", t.path("samples/demo.st")});
        EXPECT_EQ(again.status, 0) << all(again);
      }
      EXPECT_FALSE(fs::exists(dir + "/db.builddb"));
      break;
    case Step::kDaklog:
      // A refused cut leaves the log as it was found, but for the lines it
      // appended after it.
      if (!c.works) {
        const std::string after = daktest::fileBytes(dir + "/db.lg");
        EXPECT_TRUE(after.compare(0, before.size(), before) == 0)
            << "the log's first lines changed:\n" << after.substr(0, 400);
      }
      break;
    case Step::kConvert: {
      const std::string now = daktest::fileBytes(dir + "/rows.txt");
      EXPECT_EQ(now, c.works ? std::string("acct 1 \"y\"\nacct 2 \"x\"\n") : before);
      break;
    }
    default:
      break;
  }
  if (c.step != Step::kConvert) {
    const RunResult d = plain(t, dir, {"db", "-C", "describe"});
    EXPECT_EQ(d.status, 0) << all(d);
  }
}

// A file system without locks: the lock file, which names its process,
// still keeps the database's opens apart and the commands work; daklog
// and convfile, which must exclude each other's runs and cannot without the
// lock, refuse saying why.
TEST(RefusedCalls, AFileSystemWithoutLocks) {
  InstallTree t;
  std::vector<Case> cases;
  for (const char* err : {"ENOLCK", "EINVAL", "EOPNOTSUPP"}) {
    const Refusal f{"flock", err, ""};
    for (Step s : {Step::kCreate, Step::kCopy, Step::kTruncateBi, Step::kBigrow, Step::kDescribe, Step::kHolder,
                   Step::kBusy, Step::kBuilddb})
      cases.push_back({f, s, true, ""});
    cases.push_back({f, Step::kDaklog, false, "db.lg"});
    cases.push_back({f, Step::kConvert, false, "flock"});
  }
  int n = 0;
  for (const Case& c : cases) runCase(t, c, n++);

  // The mark an earlier builddb left cannot tell there whether that run
  // goes on: refused, saying what to do; without it the rebuild works.
  const std::string dir = t.work() + "/leftmark";
  ASSERT_NO_FATAL_FAILURE(makeDb(t, dir));
  ASSERT_EQ(plain(t, dir, {"db", "-C", "truncate", "bi"}).status, 0);
  fs::remove(dir + "/db.db");
  std::ofstream(dir + "/db.builddb").flush();
  const std::vector<std::string> builddb = {t.exe(), "dakstrct", "builddb", "db", t.path("samples/demo.st")};
  const RunResult r =
      daktest::run(builddb, refusedEnv(t, {"flock", "ENOLCK", ""}, dir + ".met"), "", daktest::kHangMs, dir);
  EXPECT_NE(r.status, 0) << all(r);
  EXPECT_TRUE(has(all(r), dir + "/db.builddb of an earlier dakstrct builddb cannot be locked (flock: errno 37"))
      << all(r);
  EXPECT_TRUE(has(all(r), "(17698)")) << all(r);
  fs::remove(dir + "/db.builddb");
  const RunResult again =
      daktest::run(builddb, refusedEnv(t, {"flock", "ENOLCK", ""}, dir + ".met"), "", daktest::kHangMs, dir);
  EXPECT_EQ(again.status, 0) << all(again);
  EXPECT_EQ(plain(t, dir, {"db", "-C", "describe"}).status, 0);
}

// Flushes that fail: no command says it is done with data the disk may not
// hold. A failed create or copy leaves nothing a new run refuses.
TEST(RefusedCalls, FlushesThatFail) {
  InstallTree t;
  std::vector<Case> cases;
  for (const char* err : {"EIO", "EINVAL"}) {
    const Refusal data{"fdatasync", err, ""};
    cases.push_back({data, Step::kCreate, false, "db.b1"});
    cases.push_back({data, Step::kCopy, false, "db.lk"});
    cases.push_back({data, Step::kTruncateBi, false, "db.lk"});
    cases.push_back({data, Step::kBigrow, false, "db.lk"});
    cases.push_back({data, Step::kDescribe, false, "db.lk"});
    cases.push_back({data, Step::kDaklog, false, "db.lg"});
    cases.push_back({Refusal{"fdatasync", err, "db.b1"}, Step::kBigrow, false, "db.b1"});
    cases.push_back({Refusal{"fdatasync", err, "db.db"}, Step::kBuilddb, false, "db.db"});
    // The directory's flush, after the files are made.
    cases.push_back({Refusal{"fsync", err, ""}, Step::kCreate, false, "to disk"});
    cases.push_back({Refusal{"fsync", err, ""}, Step::kConvert, false, "rows.txt"});
  }
  int n = 0;
  for (const Case& c : cases) runCase(t, c, n++);
}

// Calls a file system may lack or refuse: a command either does without
// them or refuses, naming the file.
TEST(RefusedCalls, CallsAFileSystemLacksOrRefuses) {
  InstallTree t;
  const std::vector<Case> cases = {
      // The lock file is made in place where links are refused.
      {{"link", "EPERM", ""}, Step::kCreate, true, ""},
      {{"link", "EPERM", ""}, Step::kCopy, true, ""},
      {{"link", "EPERM", ""}, Step::kTruncateBi, true, ""},
      {{"link", "EPERM", ""}, Step::kHolder, true, ""},
      // Early writeback and preallocation are only helps.
      {{"sync_file_range", "ENOSYS", ""}, Step::kCreate, true, ""},
      {{"fallocate", "EOPNOTSUPP", ""}, Step::kTruncateBi, true, ""},
      // A replacement renamed across devices.
      {{"rename", "EXDEV", ""}, Step::kConvert, false, "rows.txt"},
      // A file that may not be cut.
      {{"ftruncate", "EPERM", "db.b1"}, Step::kCopy, false, "db.b1"},
      {{"ftruncate", "EPERM", "db.b1"}, Step::kTruncateBi, false, "db.b1"},
      {{"ftruncate", "EPERM", "db.b1"}, Step::kBigrow, false, "db.b1"},
      {{"ftruncate", "EPERM", ""}, Step::kDaklog, false, "db.lg"},
      // Writes through refused at open.
      {{"open", "EINVAL", "", "", "dsync"}, Step::kTruncateBi, false, "db.db"},
      {{"open", "EINVAL", "", "", "dsync"}, Step::kBigrow, false, "db.db"},
      // A write that fails once.
      {{"pwrite", "EIO", ".lk.", "1"}, Step::kCopy, false, "db.lk"},
      {{"pwrite", "EIO", ".lk.", "1"}, Step::kDescribe, false, "db.lk"},
      {{"pwrite", "EIO", "db.lg", "1"}, Step::kDaklog, false, "db.lg"},
      {{"pwrite", "EIO", "db.b1", "1"}, Step::kCreate, true, ""},
      {{"fdatasync", "EIO", "db.lg", "1"}, Step::kDaklog, false, "db.lg"},
  };
  int n = 0;
  for (const Case& c : cases) runCase(t, c, n++);
}

// A report written to a file whose write fails once (EIO, from the disk
// under it): the report is not whole, and the command must not end 0 as if
// it were. Standard output that was a terminal or a pipe gone is another
// matter (a hang-up, silent).
TEST(RefusedCalls, AReportWhoseFileFailsAWriteIsNoSuccess) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  ASSERT_NO_FATAL_FAILURE(makeDb(t, dir));
  std::ofstream(dir + "/rows.txt") << "acct 1 \"x\"\n";
  const std::vector<std::vector<std::string>> commands = {
      {"db", "-C", "describe"}, {"db", "-C", "biscan"}, {"-C", "convfile", "rows.txt", "analyze"}};
  for (const auto& args : commands) {
    for (const char* from : {"1", "3"}) {
      SCOPED_TRACE(args[args.size() - 1] + " from write " + from);
      const std::string mark = dir + ".met";
      fs::remove(mark);
      auto env = refusedEnv(t, {"write", "EIO", "/report.txt", "1"}, mark);
      env["DAKTEST_REFUSE_FROM"] = from;
      std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > report.txt", t.exe()};
      argv.insert(argv.end(), args.begin(), args.end());
      const RunResult r = daktest::run(argv, env, "", daktest::kHangMs, dir);
      ASSERT_FALSE(r.timedOut);
      ASSERT_TRUE(fs::exists(mark)) << "the refusal was never met\n" << all(r);
      EXPECT_NE(r.status, 0) << all(r) << daktest::fileBytes(dir + "/report.txt");
      // Said where the command's messages go: the report file itself once
      // it takes writes again, and the database log where there is one.
      const std::string said = all(r) + daktest::fileBytes(dir + "/report.txt");
      EXPECT_TRUE(has(said, "System error 5 in " + dir + "/report.txt")) << said;
      EXPECT_EQ(plain(t, dir, {"db", "-C", "describe"}).status, 0);
    }
  }
}

// No room for the double-write file (its making or a write of it refused
// with ENOSPC or EDQUOT): the command goes on as it did before the file
// existed, its blocks written in place, says so once (17724), and leaves
// no file behind; the next run opens the database as usual.
TEST(RefusedCalls, NoRoomForTheDoubleWriteFileLeavesTheCommandWorking) {
  const Refusal cases[] = {{"pwrite", "ENOSPC", "/db.dw"}, {"open", "EDQUOT", "/db.dw"}};
  for (const Refusal& f : cases) {
    SCOPED_TRACE(f.call + " " + f.err);
    InstallTree t;
    const std::string dir = t.work() + "/db";
    ASSERT_NO_FATAL_FAILURE(makeDb(t, dir));
    const std::string mark = dir + ".met";
    const RunResult r =
        daktest::run({t.exe(), "db", "-C", "truncate", "bi"}, refusedEnv(t, f, mark), "", daktest::kHangMs, dir);
    ASSERT_TRUE(fs::exists(mark)) << "the refusal was never met\n" << all(r);
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), "(17724)")) << all(r);
    EXPECT_FALSE(fs::exists(dir + "/db.dw"));
    const RunResult again = plain(t, dir, {"db", "-C", "truncate", "bi"});
    EXPECT_EQ(again.status, 0) << all(again);
    EXPECT_FALSE(has(all(again), "(17724)")) << all(again);
    EXPECT_FALSE(fs::exists(dir + "/db.dw"));
  }
}

}  // namespace
}  // namespace refusal_test
