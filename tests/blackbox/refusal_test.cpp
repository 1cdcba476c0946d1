// File systems that refuse something the engine asks of them: flock that
// fails (ENOLCK, EINVAL, EOPNOTSUPP on some network and user-space file
// systems), flushes that fail, fallocate, O_DSYNC at open, link, rename and
// ftruncate refused, sync_file_range missing, a write that fails once
// (support/refuseio.cpp, loaded with LD_PRELOAD). Each command that opens
// and changes a database either works as it does on a full file system or
// refuses with a message naming the file and a status that is not 0; it
// never hangs, and what it leaves opens (or is made again) afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/oracle.h"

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

namespace {

// The id of a process that has ended (a child made and reaped here).
int32_t goneProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return static_cast<int32_t>(pid);
}

// The first `size` bytes of a lock record (mode 1, `pid`, `host`), as its
// 265-byte layout holds them (a native 32-bit mode and id, the host name
// and zeros up to 257 bytes).
std::string lockBytes(int32_t pid, const std::string& host, size_t size) {
  std::string rec(265, '\0');
  const int32_t mode = 1;
  std::memcpy(&rec[0], &mode, 4);
  std::memcpy(&rec[4], &pid, 4);
  std::memcpy(&rec[8], host.data(), std::min(host.size(), size_t{256}));
  return rec.substr(0, size);
}

void writeAged(const std::string& path, const std::string& bytes, bool aged) {
  std::ofstream(path, std::ios::binary) << bytes;
  if (aged) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

}  // namespace

// A file system without locks: what makers that are gone left beside the
// lock file, and a lock file cut short by a crash, no longer stay for
// ever. Judged without a flock by what the files say: a hidden file of a
// process gone here goes when its record names this host, or when it has
// no whole record and is older than a minute; a lock file cut short goes
// once older than a minute when its record names a process gone on this
// host. A hidden file with no record that is still young, one naming
// another host, and a short lock file that names no process or a live one
// stay (a maker may be at work on them, or their owner cannot be judged).
TEST(RefusedCalls, WithoutLocksWhatGoneMakersLeftIsTakenOver) {
  InstallTree t;
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string host = name;
  ASSERT_FALSE(host.empty());
  const int32_t gone = goneProcess();
  const std::string gp = std::to_string(gone);
  int n = 0;
  for (const char* err : {"ENOLCK", "EINVAL", "EOPNOTSUPP"}) {
    SCOPED_TRACE(err);
    const std::string dir = t.work() + "/nolocks" + std::to_string(n++);
    ASSERT_NO_FATAL_FAILURE(makeDb(t, dir));
    const auto env = refusedEnv(t, {"flock", err, ""}, dir + ".met");
    const std::vector<std::string> truncate = {t.exe(), "db", "-C", "truncate", "bi"};

    // The hidden files beside the lock: whether each goes.
    const struct {
      std::string name, bytes;
      bool aged, goes;
    } hidden[] = {
        {".lk." + gp + ".0.new", "", true, true},
        {".lk." + gp + ".1.new", lockBytes(gone, host, 265), false, true},
        {".lk." + gp + ".2.new", lockBytes(gone, host, 20), true, true},
        {".lk." + gp + ".3.new", "", false, false},
        {".lk." + gp + ".4.new", lockBytes(gone, "elsewhere.example", 265), true, false},
    };
    for (const auto& h : hidden) writeAged(dir + "/" + h.name, h.bytes, h.aged);
    const RunResult r = daktest::run(truncate, env, "", daktest::kHangMs, dir);
    EXPECT_EQ(r.status, 0) << all(r);
    for (const auto& h : hidden) EXPECT_EQ(fs::exists(dir + "/" + h.name), !h.goes) << h.name;
    EXPECT_FALSE(fs::exists(dir + "/db.lk"));

    // A lock file cut short: taken over, or the open refused.
    const struct {
      const char* what;
      std::string bytes;
      bool aged, takenOver;
    } torn[] = {
        {"naming a gone process here", lockBytes(gone, host, 8 + host.size() / 2), true, true},
        {"naming a gone process, its host whole", lockBytes(gone, host, 8 + host.size() + 1), true, true},
        {"still young", lockBytes(gone, host, 8 + host.size() / 2), false, false},
        {"naming a live process", lockBytes(int32_t(::getpid()), host, 8 + host.size()), true, false},
        {"naming no host", lockBytes(gone, "", 20), true, false},
        {"naming another host", lockBytes(gone, "elsewhere.example", 20), true, false},
        {"without a process id", lockBytes(gone, host, 6), true, false},
    };
    for (const auto& k : torn) {
      SCOPED_TRACE(k.what);
      writeAged(dir + "/db.lk", k.bytes, k.aged);
      const RunResult o = daktest::run(truncate, env, "", daktest::kHangMs, dir);
      EXPECT_EQ(o.status == 0, k.takenOver) << all(o);
      EXPECT_EQ(fs::exists(dir + "/db.lk"), !k.takenOver);
      fs::remove(dir + "/db.lk");
    }
  }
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

// Each flush of a command refused in turn, once: the command fails and
// names the file it could not flush (a copy had ended silently when the
// flush of an area it had just copied failed), and a create that fails
// leaves nothing of the database (it had left the double-write file its
// open made).
TEST(RefusedCalls, EachFlushOfACommandRefusedIsSaid) {
  InstallTree t;
  const std::vector<Step> steps = {Step::kCreate, Step::kCopy};
  for (Step step : steps) {
    SCOPED_TRACE(stepName(step));
    const std::string dir = t.work() + "/" + stepName(step);
    const std::vector<std::string> create = {t.exe(), "dakstrct", "create", "db", t.path("samples/demo.st")};
    const std::vector<std::string> copy = {t.exe(), "dakcopy", t.path("empty"), "db"};
    const auto fresh = [&] {
      fs::remove_all(dir);
      fs::create_directories(dir);
      if (step == Step::kCopy) {
        ASSERT_EQ(daktest::run(create, t.env(), "", daktest::kHangMs, dir).status, 0);
      }
    };
    const std::vector<std::string>& args = step == Step::kCreate ? create : copy;
    // The flushes the command makes on a file system that refuses nothing.
    ASSERT_NO_FATAL_FAILURE(fresh());
    const std::string log = t.work() + "/flushes.log";
    fs::remove(log);
    auto counting = refusedEnv(t, {"fdatasync", "EIO", ""}, t.work() + "/none.met");
    counting["DAKTEST_REFUSE_LOG"] = log;
    counting["DAKTEST_REFUSE_FROM"] = "1000000";
    ASSERT_EQ(daktest::run(args, counting, "", daktest::kHangMs, dir).status, 0);
    std::vector<std::string> flushed;
    {
      std::istringstream in(daktest::fileBytes(log));
      for (std::string call, path; in >> call && std::getline(in >> std::ws, path);)
        flushed.push_back(path.find("/.lk.") != std::string::npos ? dir + "/db.lk" : path);
    }
    ASSERT_GT(flushed.size(), 3u);
    for (size_t i = 0; i < flushed.size(); ++i) {
      SCOPED_TRACE("flush " + std::to_string(i + 1) + " of " + flushed[i]);
      ASSERT_NO_FATAL_FAILURE(fresh());
      auto env = refusedEnv(t, {"fdatasync", "EIO", "", "1"}, dir + ".met");
      env["DAKTEST_REFUSE_FROM"] = std::to_string(i + 1);
      const RunResult r = daktest::run(args, env, "", daktest::kHangMs, dir);
      ASSERT_FALSE(r.timedOut) << all(r);
      EXPECT_NE(r.status, 0) << all(r);
      EXPECT_TRUE(has(all(r), flushed[i])) << all(r);
      if (step == Step::kCreate) {
        // The fatal road leaves its lock file, which names a process that is
        // gone: the next create takes it over.
        for (const std::string& name : daktest::namesIn(dir)) {
          EXPECT_TRUE(name == "db.lg" || name.rfind("daktrace.", 0) == 0 || (name == "db.lk" && r.status == 2))
              << "left: " << name << "\n" << all(r);
        }
        const RunResult again = daktest::run(create, t.env(), "", daktest::kHangMs, dir);
        EXPECT_EQ(again.status, 0) << all(again);
      }
    }
  }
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

// A tool command gives up the rights of the program's owner before it
// reads or writes a file of the user's; a process that cannot (the kernel
// refuses setuid at the user's process limit) stops there, saying so,
// instead of going on with the owner's rights: it went on, status 0.
TEST(RefusedCalls, AToolThatCannotGiveUpItsRightsStops) {
  InstallTree t;
  const std::string dir = t.work() + "/rights";
  fs::create_directories(dir);
  std::ofstream(dir + "/new.st") << "b .\nd \"Schema Area\" .\n";
  const std::vector<std::string> create = {t.exe(), "dakstrct", "create", "new", "new.st", "-blocksize", "4096"};
  for (const char* err : {"EAGAIN", "EPERM"}) {
    SCOPED_TRACE(err);
    const std::string mark = dir + "/../refused.mark";
    std::error_code ec;
    fs::remove(mark, ec);
    const std::vector<std::string> before = daktest::namesIn(dir);
    const RunResult r = daktest::run(create, refusedEnv(t, {"setuid", err, ""}, mark), "", daktest::kHangMs, dir);
    EXPECT_TRUE(fs::exists(mark)) << "the refusal was not met";
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(has(all(r), "(17928)")) << all(r);
    EXPECT_TRUE(has(all(r), std::string("(") + std::strerror(std::string(err) == "EAGAIN" ? EAGAIN : EPERM) + ")"))
        << all(r);
    EXPECT_EQ(daktest::namesIn(dir), before) << all(r);
  }
  const RunResult made = daktest::run(create, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(made.status, 0) << all(made);
}

// What a refusal says is what an administrator acts on: one failure is
// one message, an error number tells a full disk from a failing one, the
// message names what failed (the lock, not the file's open), and a file
// system's refusal is no fault of the program: no core, no trace file.
TEST(RefusedCalls, TheWordsNameWhatFailed) {
  InstallTree t;
  struct Words {
    Refusal fault;
    std::vector<std::string> args;
    std::vector<std::string> said;    // each stands in the output exactly once
    std::vector<std::string> unsaid;  // none stands in it
  };
  const std::string d1 = "/db.d1", b1 = "/db.b1", lg = "/db.lg", db = "/db.db";
  const std::vector<Words> cases = {
      // The synchronous descriptor refused at open.
      {{"open", "EINVAL", "", "", "dsync"}, {"db", "-C", "truncate", "bi"},
       {db + ", errno 22 (Invalid argument) (43)"}, {}},
      {{"open", "EINVAL", "", "", "dsync"}, {"db", "-C", "bigrow", "2"},
       {db + ", errno 22 (Invalid argument) (43)"}, {}},
      {{"open", "EACCES", "", "", "dsync"}, {"db", "-C", "truncate", "bi"},
       {db + ", errno 13 (Permission denied) (43)"}, {}},
      // The extent header's flush at open: the disk full or failing.
      {{"fdatasync", "ENOSPC", "db.d1"}, {"db", "-C", "truncate", "bi"},
       {d1 + " to disk, errno 28 (No space left on device) (17251)"}, {"(539)", "result -1"}},
      {{"fdatasync", "EIO", "db.d1"}, {"db", "-C", "truncate", "bi"},
       {d1 + " to disk, errno 5 (Input/output error) (17251)"}, {"(539)", "result -1"}},
      // The before-image file may not be cut.
      {{"ftruncate", "EPERM", "db.b1"}, {"db", "-C", "truncate", "bi"},
       {b1 + " (errno 1 (Operation not permitted)) (9377)"}, {"(439)"}},
      {{"ftruncate", "EIO", "db.b1"}, {"db", "-C", "truncate", "bi"},
       {b1 + " (errno 5 (Input/output error)) (9377)"}, {"(439)"}},
      // daklog on a file system without locks.
      {{"flock", "ENOLCK", ""}, {"daklog", "db"},
       {lg + " cannot be locked for its cut (flock: errno 37 (No locks available))", "(17710)", "(12866)"},
       {"(43)"}},
      {{"flock", "EOPNOTSUPP", ""}, {"daklog", "db"},
       {lg + " cannot be locked for its cut (flock: errno 95", "(17710)", "(12866)"}, {"(43)"}},
      // A lock file the process may not read (another user's).
      {{"open", "EACCES", "db.lk"}, {"db", "-C", "describe"},
       {"/db.lk, errno 13 (Permission denied) (316)"}, {"(439)"}},
  };
  int n = 0;
  for (const Words& c : cases) {
    const std::string dir = t.work() + "/words" + std::to_string(n++);
    std::string words;
    for (const std::string& w : c.args) words += " " + w;
    SCOPED_TRACE(c.fault.call + " " + c.fault.err + " under" + words);
    ASSERT_NO_FATAL_FAILURE(makeDb(t, dir));
    if (c.args[0] == "daklog") std::ofstream(dir + "/db.lg", std::ios::app) << logLines();
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), t.exe());
    const RunResult r = daktest::run(argv, refusedEnv(t, c.fault, dir + ".met"), "", daktest::kHangMs, dir);
    ASSERT_FALSE(r.timedOut) << all(r);
    ASSERT_TRUE(fs::exists(dir + ".met")) << "the refusal was never met\n" << all(r);
    EXPECT_NE(r.status, 0) << all(r);
    for (const std::string& text : c.said) {
      const std::string whole = text.rfind('/', 0) == 0 ? dir + text : text;
      EXPECT_EQ(daktest::occurrences(all(r), whole), 1u) << whole << "\n" << all(r);
    }
    for (const std::string& text : c.unsaid) EXPECT_FALSE(has(all(r), text)) << text << "\n" << all(r);
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.rfind("daktrace.", 0) == 0 || name.rfind("core", 0) == 0) << name << "\n" << all(r);
    }
    const RunResult d = plain(t, dir, {"db", "-C", "describe"});
    EXPECT_EQ(d.status, 0) << all(d);
  }
}

// The before-image file's flush failing at each of truncate bi's flushes
// in turn (and every one after it): the failure ends the command, and the
// exit's close does not flush the file again only to say the same failure
// a second time.
TEST(RefusedCalls, AFailedLogFlushIsSaidOnce) {
  InstallTree t;
  for (int from = 1; from <= 6; ++from) {
    SCOPED_TRACE("from flush " + std::to_string(from));
    const std::string dir = t.work() + "/from" + std::to_string(from);
    ASSERT_NO_FATAL_FAILURE(makeDb(t, dir));
    auto env = refusedEnv(t, {"fdatasync", "EIO", "db.b1"}, dir + ".met");
    env["DAKTEST_REFUSE_FROM"] = std::to_string(from);
    const RunResult r = daktest::run({t.exe(), "db", "-C", "truncate", "bi"}, env, "", daktest::kHangMs, dir);
    ASSERT_FALSE(r.timedOut) << all(r);
    if (!fs::exists(dir + ".met")) {
      // Past the run's last flush: nothing failed.
      EXPECT_EQ(r.status, 0) << all(r);
      EXPECT_GE(from, 3) << "truncate bi flushed its log fewer than twice\n" << all(r);
      continue;
    }
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_EQ(daktest::occurrences(all(r), dir + "/db.b1 to disk, errno 5 (Input/output error) (17251)"), 1u)
        << all(r);
    EXPECT_LE(daktest::occurrences(all(r), "(439)"), 1u) << all(r);
    const RunResult d = plain(t, dir, {"db", "-C", "truncate", "bi"});
    EXPECT_EQ(d.status, 0) << all(d);
  }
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

// A write in place that the disk takes only part of, and then refuses:
// the block is torn in the cache, and the run ends through its fatal path.
// The close on that road keeps the double-write file (its flush of the data
// would make the torn block durable), and the next open writes the block's
// image back. Each of the command's first writes of db.d1 is cut short in
// turn; those of a block past the extent header (a data block through the
// pool: inside the open, and after it) are checked.
TEST(RefusedCalls, AWriteInPlaceCutShortIsWrittenWholeAgainAtTheNextOpen) {
  bool met = false;
  for (int from = 1; from <= 8; ++from) {
    SCOPED_TRACE("the " + std::to_string(from) + "th write of db.d1 cut short");
    InstallTree t;
    const std::string dir = t.work() + "/db";
    ASSERT_NO_FATAL_FAILURE(makeDb(t, dir));
    const std::string mark = dir + ".met";
    auto env = refusedEnv(t, {"pwrite", "EIO", "/db.d1"}, mark);
    env["DAKTEST_REFUSE_FROM"] = std::to_string(from);
    env["DAKTEST_REFUSE_SHORT"] = "1";
    const RunResult r = daktest::run({t.exe(), "db", "-C", "truncate", "bi"}, env, "", daktest::kHangMs, dir);
    ASSERT_FALSE(r.timedOut) << all(r);
    std::istringstream lines(daktest::fileBytes(mark));
    long long offset = -1, bytes = 0;
    for (std::string word; lines >> word;)
      if (word == "short") lines >> offset >> bytes;
    if (offset <= 0) continue;  // none met, or the extent header
    met = true;
    EXPECT_NE(r.status, 0) << all(r);
    const std::string dw = dir + "/db.dw";
    ASSERT_TRUE(fs::exists(dw)) << "the failed run took away the file that mends its torn block\n" << all(r);
    // The newest image of that block, read with Python from the file's
    // documented layout.
    const std::string image = daktest::python(
        "import struct, sys, zlib\n"
        "p, off = sys.stdin.read().split(); off = int(off)\n"
        "b = open(p, 'rb').read(); at, best = 512, (0, '')\n"
        "while at + 296 <= len(b):\n"
        "    e = b[at:]\n"
        "    ver, plen, seq, o, n, crc = struct.unpack('>HHqqiI', e[4:32])\n"
        "    if e[:4] != b'DKDW' or n < 512 or zlib.crc32(e[:28] + e[32:296 + n]) != crc:\n"
        "        at += 512; continue\n"
        "    if e[40:40 + plen].decode().endswith('/db.d1') and o == off and seq > best[0]:\n"
        "        best = (seq, e[296:296 + n].hex())\n"
        "    at += (296 + n + 511) // 512 * 512\n"
        "print(best[1])\n",
        dw + " " + std::to_string(offset));
    ASSERT_EQ(image.size(), size_t(bytes) * 2 + 1) << "no entry of the block at " << offset;
    // The entry is the write that was cut short: its first half is what the
    // disk took.
    const auto onDisk = [&] {
      return daktest::python(
          "import sys\n"
          "p, o, n = sys.stdin.read().split()\n"
          "f = open(p, 'rb'); f.seek(int(o)); print(f.read(int(n)).hex())\n",
          dir + "/db.d1 " + std::to_string(offset) + " " + std::to_string(bytes));
    };
    const size_t half = size_t(bytes);  // hex digits of half the block
    EXPECT_TRUE(onDisk().substr(0, half) == image.substr(0, half));
    const RunResult again = plain(t, dir, {"db", "-C", "truncate", "bi"});
    EXPECT_EQ(again.status, 0) << all(again);
    EXPECT_TRUE(has(all(again), "(17720)")) << all(again);
    EXPECT_FALSE(fs::exists(dw));
  }
  EXPECT_TRUE(met) << "no write of a data block was cut short";
}

}  // namespace
}  // namespace refusal_test
