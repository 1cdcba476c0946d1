// What the tool does with awkward input from a user: names carrying control
// bytes are echoed escaped, a FIFO named as a start-up file is refused at
// once, a terminate signal during start-up ends the run with status 2, and
// the refusals of over-long names, cut command lines, out-of-range numbers
// and system errors say what is wrong.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/child.h"

using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace usersafety_test {

namespace fs = std::filesystem;

namespace {

bool has(const RunResult& r, const std::string& text) {
  return all(r).find(text) != std::string::npos;
}

// No byte of the output would drive a terminal: nothing below a blank but
// the newline, no DEL.
bool noControlBytes(const std::string& s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
  return true;
}

// Whether the process blocks or catches SIGTERM (its /proc status masks).
// True once the child blocks or catches SIGTERM (its main has run), or has
// already ended (a zombie shows no handlers).
bool termHeldOrCaughtOrEnded(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const unsigned long long bit = 1ull << (SIGTERM - 1);
  while (std::getline(in, line)) {
    if (line.rfind("State:", 0) == 0) {
      const auto at = line.find_first_not_of(" \t", 6);
      if (at != std::string::npos && (line[at] == 'Z' || line[at] == 'X')) return true;
    }
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigCgt:", 0) == 0)
      if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
  }
  return false;
}

}  // namespace

TEST(UserSafety, DatabaseNameWithControlBytesIsEchoedEscaped) {
  InstallTree t;
  const std::string name = "ab\x1b[31mc\x07\xff\x9b" "d";
  struct Case {
    std::vector<std::string> extra;  // session options
    std::string shown;               // the name as echoed
  };
  const Case cases[] = {
      // ISO8859-1 (the default): 0xFF is a letter, 0x9B a C1 control. The
      // letter reaches the terminal in its code page, IBM850 by default,
      // where it is 0x98 (as iconv converts it).
      {{}, "ab\\x1B[31mc\\x07\x98\\x9B" "d"},
      // UTF-8: neither 0xFF nor a lone 0x9B is a character.
      {{"-cpinternal", "utf-8", "-cpstream", "utf-8"}, "ab\\x1B[31mc\\x07\\xFF\\x9B" "d"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {name, "-C", "describe"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = t.dbutil(args);
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(has(r, "/" + c.shown + ".db, errno 2 (No such file or directory) (43)")) << all(r);
    EXPECT_TRUE(noControlBytes(all(r))) << all(r);
  }
  // A valid UTF-8 name in a UTF-8 session is shown as it is.
  auto r = t.dbutil({"caf\xc3\xa9", "-C", "describe", "-cpinternal", "utf-8", "-cpstream", "utf-8"});
  EXPECT_TRUE(has(r, "/caf\xc3\xa9.db, errno 2 (No such file or directory) (43)")) << all(r);
}

// A line end in a name is shown escaped like every control byte: a newline
// used to end the name where it stood, so the message named another file,
// and the bad character of a name was written raw.
TEST(UserSafety, LineEndsInNamesAreEchoedEscapedAndWhole) {
  InstallTree t;
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::string w = t.work();
  const Case cases[] = {
      {{"ab\ncd", "-C", "describe"}, w + "/ab\\x0Acd.lk, errno 22 (Invalid argument) (43)."},
      {{"ab\rcd", "-C", "describe"}, w + "/ab\\x0Dcd.db, errno 2 (No such file or directory) (43)."},
      {{"demo", "-C", "describe", "-pf", "p\nf"},
       "Unable to open the parameter file p\\x0Af, errno 2 (No such file or directory) (1247)."},
      {{"demo", "-C", "describe", "-pf", "p\rf"},
       "Unable to open the parameter file p\\x0Df, errno 2 (No such file or directory) (1247)."},
      {{"dakstrct", "create", "x\ny", "x.st"}, "The character \\x0A is not allowed in x\\x0Ay (274)."},
  };
  for (const Case& c : cases) {
    const RunResult r = t.dbutil(c.args);
    SCOPED_TRACE(c.says);
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(has(r, c.says)) << all(r);
    EXPECT_TRUE(noControlBytes(all(r))) << all(r);
  }
}

// A database name holding a byte the file layer refuses in any path (a
// wildcard, a tab, a line end) is a name no file can have: every command
// that opens the database refuses it as it refuses a name that is not
// there, with status 2, and none ends as fatal with a core message and a
// trace file left in the directory.
TEST(UserSafety, ADatabaseNameNoFileCanHaveIsRefusedNotFatal) {
  InstallTree t;
  for (const std::string name : {"st*r", "wh?t", "ta\tb", "line\nend"}) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-C", "describe"}, {"-C", "truncate", "bi"}, {"-C", "bigrow", "1"}}) {
      std::vector<std::string> args = {name};
      args.insert(args.end(), words.begin(), words.end());
      SCOPED_TRACE(name + " " + words[1]);
      const RunResult r = t.dbutil(args);
      EXPECT_EQ(r.status, 2) << all(r);
      EXPECT_TRUE(has(r, ", errno 22 (Invalid argument) (43)")) << all(r);
      EXPECT_FALSE(has(r, "(316)")) << all(r);
      EXPECT_FALSE(has(r, "(439)")) << all(r);
      EXPECT_EQ(daktest::namesIn(t.work()), std::vector<std::string>{}) << all(r);
    }
  }
}

TEST(UserSafety, FifoAsStartupFileIsRefusedAtOnce) {
  InstallTree t;
  const std::string fifo = t.work() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string says;
  };
  const Case cases[] = {
      {"message file", {"demo", "-C", "describe"}, {{"DAKMSGS", fifo}},
       "msgOpen: the message file " + fifo + " is not a regular file"},
      {"parameter file", {"demo", "-C", "describe", "-pf", fifo}, {},
       fifo + " is not a regular file; it is not read (17102)."},
      {"start-up file", {"demo", "-C", "describe"}, {{"DAKSTARTUP", fifo}},
       fifo + " is not a regular file; it is not read (17102)."},
  };
  // Opening a FIFO that no one writes blocks for ever, so a run that ends
  // at all, with the refusal, never opened it; the limit only has to stay
  // clear of a slow sanitizer run on a loaded machine.
  for (const Case& c : cases) {
    auto r = t.dbutil(c.args, c.env, "", daktest::kHangMs);
    EXPECT_FALSE(r.timedOut) << c.what;
    EXPECT_EQ(r.status, 2) << c.what << ": " << all(r);
    EXPECT_TRUE(has(r, c.says)) << c.what << ": " << all(r);
  }
}

TEST(UserSafety, TerminateDuringStartupEndsWithStatus2) {
  InstallTree t;
  // At points spread over the start-up, from main's first line on (before
  // it, while the loader maps the libraries, no code of ours can act).
  for (int us : {0, 200, 500, 1000, 2000, 4000, 8000}) {
    daktest::Child c;
    ASSERT_TRUE(c.start({t.exe(), "demo", "-C", "describe"}, t.env(), t.work()));
    // main has run once SIGTERM is blocked or caught. A loaded machine or a
    // sanitizer build can take seconds to get there; a signal sent earlier
    // would kill the child in the loader, which is not what is tested.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(daktest::kHangMs);
    bool reached = false;
    while (!(reached = termHeldOrCaughtOrEnded(c.pid())) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    ASSERT_TRUE(reached) << us << "us: the child never reached main";
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    c.kill(SIGTERM);
    auto r = c.wait();
    EXPECT_FALSE(r.timedOut) << us;
    EXPECT_EQ(r.signal, 0) << us << "us: " << all(r);
    EXPECT_EQ(r.status, 2) << us << "us: " << all(r);
  }
}

TEST(UserSafety, RefusalsSayWhatIsWrong) {
  InstallTree t;
  const std::string longDevice = "/tmp/" + std::string(300, 'f');
  const std::string longName = std::string(300, 'n');
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string says;
    std::map<std::string, std::string> env = {};
  };
  const Case cases[] = {
      {"restore device too long", {"devorar", "demo", longDevice}, 2,
       "The device name " + longDevice + " is longer than 255 bytes (17100)."},
      {"backup device too long", {"zudoraz", "demo", longDevice}, 2,
       "The device name " + longDevice + " is longer than 255 bytes (17100)."},
      {"backup name too long", {"zudoraz", longName, "demo.bak"}, 2,
       "The database name " + longName + " is longer than 256 bytes (17101)."},
      {"number beyond 32 bits", {"demo", "-C", "describe", "-B", "99999999999"}, 2,
       "The value 99999999999 of -B is outside the range -2147483648 to 2147483647 (17104)."},
      {"not a number", {"demo", "-C", "describe", "-B", "12x"}, 2, "-B needs a number (11996)."},
      {"system error with its text", {"demo", "-C", "describe", "-pf", "/nonexistent/pf"}, 2,
       "Unable to open the parameter file /nonexistent/pf, errno 2 (No such file or directory) (1247)."},
      // The name check finds the directory without a failing call; the
      // message must not show whatever errno an earlier call left.
      {"directory as parameter file", {"demo", "-C", "describe", "-pf", t.work()}, 2,
       "Unable to open the parameter file " + t.work() + ", errno " + std::to_string(EISDIR) +
           " (" + std::strerror(EISDIR) + ") (1247)."},
      {"directory as start-up file", {"demo", "-C", "describe"}, 2,
       "Unable to open the parameter file " + t.work() + ", errno " + std::to_string(EISDIR) +
           " (" + std::strerror(EISDIR) + ") (1247).",
       {{"DAKSTARTUP", t.work()}}},
  };
  for (const Case& c : cases) {
    auto r = t.dbutil(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << all(r);
    EXPECT_TRUE(has(r, c.says)) << c.what << ": " << all(r);
  }
  // A backup name too long is not "no name".

  auto r = t.dbutil({"zudoraz", longName, "demo.bak"});
  EXPECT_FALSE(has(r, "A database name is required")) << all(r);
}

// The structure tool's counts are kept in 16 bits: a number past what the
// field holds wrapped to another (70000 threads to 4464) and a word with
// digits first passed for them. The database log's path is opened in a
// 256-byte buffer: one longer passed daklog's own check and ended the run
// from inside the open (332).
TEST(UserSafety, StructureCountsAndLogPathsOutOfRangeAreRefusedUpFront) {
  InstallTree t;
  const std::string w = t.work();
  std::ofstream(w + "/s.st") << "b .\nd \"Schema Area\":6,32 .\n";
  // Database names whose log paths take 255 bytes and 256.
  const std::string at255 = w + "/" + std::string(251 - w.size(), 'l');
  const std::string at256 = at255 + "m";
  struct Case {
    std::vector<std::string> args;
    std::string says;  // empty: not refused by the parser
  };
  const std::string threads = "is not a whole number from 0 to 32767 (17668).";
  const Case cases[] = {
      {{"dakstrct", "create", "c1", "s.st", "-threads", "70000"}, "The value 70000 of -threads " + threads},
      {{"dakstrct", "create", "c2", "s.st", "-threads", "32768"}, "The value 32768 of -threads " + threads},
      {{"dakstrct", "create", "c3", "s.st", "-threads", "99999999999"},
       "The value 99999999999 of -threads " + threads},
      {{"dakstrct", "create", "c4", "s.st", "-threads", "4x"}, "The value 4x of -threads " + threads},
      {{"dakstrct", "add", "c5", "s.st", "-threads", "65537"}, "The value 65537 of -threads " + threads},
      {{"dakstrct", "add", "c6", "s.st", "-maxAreas", "32001"},
       "The value 32001 of -maxAreas is not a whole number from 0 to 32000 (17668)."},
      {{"daklog", at256}, "The path of 256 characters is longer than 255: " + at256 + ".lg (6914)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const RunResult r = t.dbutil(c.args);
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(has(r, c.says)) << all(r);
    EXPECT_FALSE(has(r, "session begin")) << all(r);
    if (c.args[0] == "dakstrct") {
      EXPECT_FALSE(fs::exists(w + "/" + c.args[2] + ".db")) << all(r);
    }
  }
  // The largest counts are taken, and so is a log path of 255 bytes (that
  // log is not there).
  const RunResult made = t.dbutil({"dakstrct", "create", "c7", "s.st", "-threads", "32767"});
  EXPECT_EQ(made.status, 0) << all(made);
  const RunResult added = t.dbutil({"dakstrct", "add", "c7", "s.st", "-maxAreas", "32000"});
  EXPECT_FALSE(has(added, "(17668)")) << all(added);
  const RunResult log = t.dbutil({"daklog", at255});
  EXPECT_FALSE(has(log, "(6914)")) << all(log);
  EXPECT_TRUE(has(log, at255 + ".lg")) << all(log);
}

TEST(UserSafety, LongCommandLineWarnsOfTheRecordOnlyAndReadsEveryWord) {
  InstallTree t;
  // Filler words past the 1024 bytes of the record, then a word that must
  // still be read: an option with a bad value is refused.
  std::vector<std::string> args = {"demo"};
  const std::string dir = std::string(200, '/') + "tmp";
  for (int i = 0; i < 6; ++i) {
    args.push_back("-T");
    args.push_back(dir);
  }
  args.push_back("-B");
  args.push_back("notanumber");
  args.push_back("-C");
  args.push_back("describe");
  auto r = t.dbutil(args);
  EXPECT_TRUE(has(r, "The command line kept for stack traces is cut at 1024 bytes; every word of "
                     "the command is still read (17103)."))
      << all(r);
  // The last -B lies past the cut and is still parsed.
  EXPECT_TRUE(has(r, "-B needs a number (11996).")) << all(r);
  EXPECT_EQ(r.status, 2) << all(r);
}

}  // namespace usersafety_test
