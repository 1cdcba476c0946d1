// The executable's whole road without a database, run from a private
// installation tree: start-up failures, refusals of the command line and of
// the dispatcher, commands that would need a database, the tool form, and
// the forced-access question with the signals that may arrive while it
// waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace road_test {

namespace {

// The catalogue text of message `number` with its class directives removed
// (for messages whose wording belongs to the catalogue, not to this test).
std::string catalogueText(int number) {
  for (const auto& entry : fs::directory_iterator(DAK_TEST_SOURCE_DIR "/../messages")) {
    if (entry.path().extension() != ".txt") continue;
    std::ifstream in(entry.path());
    const std::string key = std::to_string(number) + "\t";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(key, 0) != 0) continue;
      std::string text = line.substr(key.size());
      while (text.size() >= 2 && text[0] == '%' && std::isalpha(static_cast<unsigned char>(text[1])))
        text.erase(0, 2);
      return text;
    }
  }
  return "<message " + std::to_string(number) + " not in the catalogue>";
}

bool waitForFile(const std::string& path, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (fs::exists(path) && fs::file_size(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Whether process `pid` ignores signal `sig` (its SigIgn mask in /proc).
bool signalIgnored(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigIgn:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
  }
  return false;
}

const char kQuestion[] = "Do you want to continue (y/n)?";
const char kNotConfirmed[] = "The operation was not confirmed; nothing was changed (6264).";
// The open of a database that does not exist fails on its structure file
// (named as given, or with its absolute path, by the step that finds it).
const char kNoEngine[] = "db.db, errno 2 (No such file or directory) (43).";

}  // namespace

TEST(Road, StartupFailuresExitWithStatusTwo) {
  InstallTree t;
  t.writeFile("plainfile", "x");
  {
    // DUZ names a file: the inline text comes before any message file is
    // read, so it shows even without one.
    t.removeFile("dakmsgs");
    RunResult r = t.dbutil({"db", "-C", "busy"}, {{"DUZ", t.path("plainfile")}});
    EXPECT_EQ(r.status, 2) << all(r);
    const std::string text = all(r);
    const std::string want =
        "The DUZ environment variable must contain a valid directory/path (11002).\n";
    ASSERT_GE(text.size(), want.size()) << text;
    EXPECT_EQ(text.substr(text.size() - want.size()), want) << text;
  }
  {
    // The file looked for is named, not the variable that could name one.
    RunResult r = t.dbutil({"db", "-C", "busy"});
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_NE(all(r).find("unable to open message file: " + t.path("dakmsgs")), std::string::npos) << all(r);
    r = t.dbutil({"db", "-C", "busy"}, {{"DAKMSGS", t.path("elsewhere/msgs")}});
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_NE(all(r).find("unable to open message file: " + t.path("elsewhere/msgs")), std::string::npos)
        << all(r);
  }
  {
    // DUZ not set: the default directory has no message file, and the
    // administrator is told which variable to set.
    InstallTree u;
    RunResult r = u.dbutil({"db", "-C", "busy"}, {{"DUZ", ""}});
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_NE(all(r).find("unable to open message file"), std::string::npos) << all(r);
    EXPECT_NE(all(r).find("The DUZ environment variable is not set"), std::string::npos) << all(r);
    EXPECT_NE(all(r).find("(17143)"), std::string::npos) << all(r);
    // Set, it is not named: the installation is there and another fault is.
    r = u.dbutil({"db", "-C", "busy"});
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_EQ(all(r).find("(17143)"), std::string::npos) << all(r);
  }
  struct Case {
    const char* removed;
    const char* says;
  } cases[] = {
      {"startup.pf", "startup.pf"},
      {"convmap.cp", "convmap.cp"},
  };
  for (const Case& c : cases) {
    InstallTree u;
    u.removeFile(c.removed);
    RunResult r = u.dbutil({"db", "-C", "busy"});
    EXPECT_EQ(r.status, 2) << c.removed << ": " << all(r);
    EXPECT_NE(all(r).find(c.says), std::string::npos) << c.removed << ": " << all(r);
    // Nothing was dispatched.
    EXPECT_EQ(all(r).find("Busy"), std::string::npos) << all(r);
  }
}

TEST(Road, MessageFileCutShortEndsTheStartUp) {
  // A message file cut short cannot give the texts of the command it runs:
  // the start-up ends with status 2 and one line naming the file, instead
  // of a run that ends with status 0 and shows only substitute texts.
  const std::string whole = [] {
    InstallTree t;
    std::ifstream in(t.path("dakmsgs"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_GT(whole.size(), 81u * 1000);
  // The header's highest message number (decimal text from byte 47): the
  // file must reach past that message's record.
  const size_t need = (std::stoul(std::string(whole.c_str() + 47)) + 1) * 81;
  ASSERT_LE(need, whole.size());
  struct Case {
    size_t keep;
    int status;
    std::string says;
  } cases[] = {
      {0, 2, "is cut short: 0 bytes, at least 55 expected"},
      {54, 2, "is cut short: 54 bytes, at least " + std::to_string(need) + " expected"},
      {need - 1, 2, "is cut short: " + std::to_string(need - 1) + " bytes, at least " +
                        std::to_string(need) + " expected"},
      {whole.size(), 0, "Byte value counts:"},
  };
  for (const Case& c : cases) {
    InstallTree t;
    t.writeFile("dakmsgs", whole.substr(0, c.keep));
    t.writeFile("in.txt", "abc\n");
    RunResult r = t.dbutil({"-C", "convfile", t.path("in.txt"), "analyze"});
    const std::string text = all(r);
    EXPECT_EQ(r.status, c.status) << c.keep << ": " << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << c.keep << ": " << text;
    if (c.status != 0) {
      EXPECT_NE(text.find("message file " + t.path("dakmsgs")), std::string::npos) << text;
      EXPECT_EQ(text.find("Unable to format"), std::string::npos) << text;
      EXPECT_EQ(text.find("Byte value"), std::string::npos) << text;
    }
  }
  // Another version is said and the file still used.
  InstallTree t;
  std::string v61 = whole;
  v61.replace(4, 5, std::string("61\0\0\0", 5));
  t.writeFile("dakmsgs", v61);
  t.writeFile("in.txt", "abc\n");
  RunResult r = t.dbutil({"-C", "convfile", t.path("in.txt"), "analyze"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("has version 61; version 62 was expected (96)."), std::string::npos) << all(r);
  EXPECT_NE(all(r).find("Byte value counts:"), std::string::npos) << all(r);
}

// Another of the installation's files named as the message file, or a file
// of other bytes, passed the open: every text came out as "Error formatting
// message N.  Message file is corrupt." and the command ended with status 0
// having shown nothing of its report. Such a file, which cannot give even the
// text that says its version is another, ends the start-up as a missing one.
TEST(Road, AFileThatIsNoMessageFileEndsTheStartUp) {
  const std::string map = [] {
    InstallTree t;
    std::ifstream in(t.path("convmap.cp"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_GT(map.size(), 81u * 1000);
  std::string noise(200000, '\0');
  uint32_t x = 12345;
  for (char& ch : noise) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {{"the conversion map", map},
               {"zeros", std::string(200000, '\0')},
               {"noise", noise}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallTree t;
    t.writeFile("dakmsgs", c.bytes);
    t.writeFile("in.txt", "abc\n");
    const RunResult r = t.dbutil({"-C", "convfile", t.path("in.txt"), "analyze"});
    const std::string text = all(r);
    EXPECT_EQ(r.status, 2) << text;
    EXPECT_NE(text.find(t.path("dakmsgs") + " is not a message file"), std::string::npos) << text;
    EXPECT_EQ(text.find("Message file is corrupt"), std::string::npos) << text;
    EXPECT_EQ(text.find("Byte value"), std::string::npos) << text;
  }
}

TEST(Road, CommandLineRefusals) {
  InstallTree t;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{}, 4, "wrong utility option: 0"},
      {{}, 4, "No command was named: give a database and a command word after -C"},
      {{"db"}, 4, "(17657)."},
      {{"db", "-C", "frobnicate"}, 4, "frobnicate is not a command word (348)."},
      {{"-C", "busy"}, 4, catalogueText(940)},
      {{"db", "-C", "aimage"}, 4, "Invalid command: aimage"},
      {{"db1", "db2", "-C", "busy"}, 2, "db2"},
      {{"db", "-frobnicate", "-C", "busy"}, 2, "-frobnicate"},
      {{"db", "-B", "abc", "-C", "busy"}, 2, "-B"},
  };
  for (const Case& c : cases) {
    RunResult r = t.dbutil(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << all(r);
    EXPECT_NE(all(r).find(c.says), std::string::npos) << line << all(r);
  }
}

TEST(Road, CommandsThatNeedADatabaseCannotOpenIt) {
  InstallTree t;
  // Offline open (truncate bi, bigrow), online test (dbanalys): each ends
  // with the engine's refusal and status 2, never 0.
  for (std::vector<std::string> args : {std::vector<std::string>{"db", "-C", "truncate", "bi"},
                                        {"db", "-C", "bigrow", "3"},
                                        {"db", "-C", "dbanalys"}}) {
    RunResult r = t.dbutil(args);
    EXPECT_EQ(r.status, 2) << args[2] << ": " << all(r);
    EXPECT_NE(all(r).find(kNoEngine), std::string::npos) << args[2] << ": " << all(r);
  }
  // A command without a database whose step is not built yet is refused.
  RunResult r = t.dbutil({"db", "-C", "dbscan"});
  EXPECT_EQ(r.status, 4) << all(r);
  EXPECT_NE(all(r).find("The command Dbscan is not available"), std::string::npos) << all(r);
  // -S is never accepted for a command that opens a database.
  RunResult s = t.dbutil({"db", "-S", "5000", "-C", "bigrow", "3"});
  EXPECT_EQ(s.status, 2) << all(s);
  EXPECT_NE(all(s).find("The -S parameter"), std::string::npos) << all(s);
}

TEST(Road, ToolFormStartsEachParser) {
  InstallTree t;
  const std::string usage = catalogueText(1370);
  // The tool word alone: the tool-word usage and status 2, for every tool.
  for (const char* tool : {"dakstrct", "zudoraz", "devorar", "dakcopy", "cmpdb", "daklog"}) {
    RunResult r = t.dbutil({tool});
    EXPECT_EQ(r.status, 2) << tool << ": " << all(r);
    EXPECT_NE(all(r).find(usage), std::string::npos) << tool << ": " << all(r);
  }
  // Wrong arguments: each parser's own refusal, status 2.
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } wrong[] = {
      {{"dakstrct", "create"}, "DAKSTRCT needs more arguments (6910)."},
      // An unknown word alone is named: it was told it needed more words.
      {{"dakstrct", "bogus"}, "DAKSTRCT: bogus is not a known sub-command (6911)."},
      {{"zudoraz", "db"}, "A backup device is required (4548)."},
      {{"dakcopy", "db"}, "A target database is required (6712)."},
      {{"cmpdb", "db"}, "usage: cmpdb"},
  };
  for (const Case& c : wrong) {
    RunResult r = t.dbutil(c.args);
    EXPECT_EQ(r.status, 2) << c.args[1] << ": " << all(r);
    EXPECT_NE(all(r).find(c.says), std::string::npos) << all(r);
  }
  // Right arguments reach the command table's row.
  RunResult list = t.dbutil({"dakstrct", "list", "db"});
  EXPECT_EQ(list.status, 4) << all(list);
  EXPECT_NE(all(list).find("The command Dakstrct list is not available"), std::string::npos)
      << all(list);
  RunResult backup = t.dbutil({"zudoraz", "db", t.work() + "/db.bk"});
  EXPECT_EQ(backup.status, 4) << all(backup);
  EXPECT_NE(all(backup).find("Zudoraz"), std::string::npos) << all(backup);
}

TEST(Road, ForcedAccessAnswers) {
  InstallTree t;
  struct Case {
    const char* answer;
    bool accepted;
  } cases[] = {{"y\n", true},   {"Y\n", true},  {"  y  \n", true}, {"n\n", false},
               {"yes\n", false}, {"\n", false}, {"", false}};
  for (const Case& c : cases) {
    RunResult r = t.dbutil({"db", "-C", "truncate", "bi", "-F"}, {}, c.answer);
    const std::string text = all(r);
    EXPECT_NE(text.find(kQuestion), std::string::npos) << text;
    // Both ways end with status 2: refused, or accepted and then the open
    // that the engine cannot do yet.
    EXPECT_EQ(r.status, 2) << "[" << c.answer << "] " << text;
    EXPECT_EQ(text.find(kNotConfirmed) != std::string::npos, !c.accepted)
        << "[" << c.answer << "] " << text;
    EXPECT_EQ(text.find(kNoEngine) != std::string::npos, c.accepted)
        << "[" << c.answer << "] " << text;
  }
  // Without -F nothing is asked.
  RunResult plain = t.dbutil({"db", "-C", "truncate", "bi"}, {}, "y\n");
  EXPECT_EQ(all(plain).find(kQuestion), std::string::npos) << all(plain);
}

TEST(Road, SignalsWhileTheQuestionWaits) {
  InstallTree t;
  const std::vector<std::string> args = {t.exe(), "db", "-C", "truncate", "bi", "-F"};
  {
    // SIGUSR1 writes the trace file; the question keeps waiting and then
    // takes the answer typed after it.
    daktest::Child c;
    ASSERT_TRUE(c.start(args, t.env(), t.work()));
    ASSERT_TRUE(c.waitForOutput(kQuestion, daktest::kHangMs));
    ASSERT_TRUE(c.kill(SIGUSR1));
    const std::string trace = t.work() + "/daktrace." + std::to_string(c.pid());
    ASSERT_TRUE(waitForFile(trace, daktest::kHangMs)) << trace;
    EXPECT_FALSE(c.waitForOutput(kNotConfirmed, 300));
    c.feedStdin("y\n");
    RunResult r = c.wait();
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_EQ(all(r).find(kNotConfirmed), std::string::npos) << all(r);
    EXPECT_NE(all(r).find(kNoEngine), std::string::npos) << all(r);
    std::ifstream in(trace);
    const std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(body.find("stack trace as of"), std::string::npos) << body;
  }
  struct Case {
    int sig;
    std::vector<std::string> extra;
    std::string says;
  } ending[] = {
      {SIGTERM, {}, "The process is ending because of a signal (298)."},
      {SIGSEGV, {"-nocore"}, "Segmentation violation (SIGSEGV) (49)."},
      // A hang-up means the terminal has gone: nothing more is written.
      {SIGHUP, {}, ""},
  };
  for (const Case& e : ending) {
    std::vector<std::string> a = args;
    a.insert(a.end(), e.extra.begin(), e.extra.end());
    daktest::Child c;
    ASSERT_TRUE(c.start(a, t.env(), t.work()));
    ASSERT_TRUE(c.waitForOutput(kQuestion, daktest::kHangMs));
    ASSERT_TRUE(c.kill(e.sig));
    RunResult r = c.wait();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0) << e.sig;
    EXPECT_EQ(r.status, 2) << e.sig << ": " << all(r);
    EXPECT_NE(all(r).find(e.says), std::string::npos) << all(r);
    EXPECT_EQ(all(r).find(kNoEngine), std::string::npos) << all(r);
  }
  {
    // An interrupt at the question counts as no answer.
    daktest::Child c;
    ASSERT_TRUE(c.start(args, t.env(), t.work()));
    ASSERT_TRUE(c.waitForOutput(kQuestion, daktest::kHangMs));
    ASSERT_TRUE(c.kill(SIGINT));
    RunResult r = c.wait();
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_NE(all(r).find(kNotConfirmed), std::string::npos) << all(r);
  }
  {
    // A process started with SIGINT ignored (in the background) keeps
    // ignoring it: the question goes on waiting and takes the answer typed
    // after the interrupt. The shell sets the ignore whatever this test
    // process was started with, since a child otherwise starts with every
    // signal at its default.
    std::vector<std::string> ignoring = {"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\""};
    ignoring.insert(ignoring.end(), args.begin(), args.end());
    daktest::Child c;
    ASSERT_TRUE(c.start(ignoring, t.env(), t.work()));
    ASSERT_TRUE(c.waitForOutput(kQuestion, daktest::kHangMs));
    EXPECT_TRUE(signalIgnored(c.pid(), SIGINT)) << "the question was asked with SIGINT caught";
    ASSERT_TRUE(c.kill(SIGINT));
    c.feedStdin("y\n");
    RunResult r = c.wait();
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_EQ(all(r).find(kNotConfirmed), std::string::npos) << all(r);
    EXPECT_NE(all(r).find(kNoEngine), std::string::npos) << all(r);
  }
}

TEST(Road, SecretsLeaveNoTrace) {
  // Secrets given after options that take no value, in the next word and
  // joined: while the question waits, the process's visible command line and
  // the trace file it writes on SIGUSR1 hold neither, nor does any file the
  // run leaves or anything it says.
  InstallTree t;
  const std::string next = "QzNextSecret7";
  const std::string joined = "QzJoinedSecret8";
  const std::vector<std::string> args = {t.exe(), "db", "-1P", next, "-iP" + joined,
                                         "-C", "truncate", "bi", "-F"};
  daktest::Child c;
  ASSERT_TRUE(c.start(args, t.env(), t.work()));
  ASSERT_TRUE(c.waitForOutput(kQuestion, daktest::kHangMs));
  const std::string cmdline = daktest::fileBytes("/proc/" + std::to_string(c.pid()) + "/cmdline");
  ASSERT_NE(cmdline.find("truncate"), std::string::npos);
  ASSERT_TRUE(c.kill(SIGUSR1));
  const std::string trace = t.work() + "/daktrace." + std::to_string(c.pid());
  ASSERT_TRUE(waitForFile(trace, daktest::kHangMs)) << trace;
  c.feedStdin("n\n");
  RunResult r = c.wait();
  EXPECT_EQ(r.status, 2) << all(r);
  const std::string body = daktest::fileBytes(trace);
  // The record still names each option, its value masked.
  EXPECT_NE(body.find("-1P ****** -iP****** -C"), std::string::npos) << body;
  std::vector<std::pair<std::string, std::string>> seen = {{"output", all(r)},
                                                           {"/proc cmdline", cmdline}};
  for (const std::string& dir : {t.work(), t.duz()})
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) seen.emplace_back(e.path().string(), daktest::fileBytes(e.path()));
  for (const auto& [where, bytes] : seen)
    for (const std::string& secret : {next, joined})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << where;
}

// The trace file's name is known in advance (the process id) and it is
// written in the working folder, which may be shared: a name planted there
// is not written through. The trace then goes to standard output with 1263,
// and the question goes on waiting.
TEST(Road, TheTraceFileIsNotWrittenThroughAPlantedName) {
  InstallTree t;
  fs::create_directories(t.work() + "/elsewhere");
  const std::string victim = t.work() + "/elsewhere/victim";
  const std::string absent = t.work() + "/elsewhere/absent";
  const std::vector<std::string> args = {t.exe(), "db", "-C", "truncate", "bi", "-F"};
  enum class Plant { LinkToFile, LinkToNothing, Pipe };
  for (const Plant plant : {Plant::LinkToFile, Plant::LinkToNothing, Plant::Pipe}) {
    SCOPED_TRACE(static_cast<int>(plant));
    std::ofstream(victim, std::ios::trunc) << "victim";
    daktest::Child c;
    ASSERT_TRUE(c.start(args, t.env(), t.work()));
    ASSERT_TRUE(c.waitForOutput(kQuestion, daktest::kHangMs));
    const std::string name = "daktrace." + std::to_string(c.pid());
    const std::string trace = t.work() + "/" + name;
    switch (plant) {
      case Plant::LinkToFile: fs::create_symlink(victim, trace); break;
      case Plant::LinkToNothing: fs::create_symlink(absent, trace); break;
      case Plant::Pipe: ASSERT_EQ(::mkfifo(trace.c_str(), 0600), 0); break;
    }
    ASSERT_TRUE(c.kill(SIGUSR1));
    EXPECT_TRUE(c.waitForOutput("(1263)", daktest::kHangMs));
    c.feedStdin("n\n");
    RunResult r = c.wait();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_NE(all(r).find(kNotConfirmed), std::string::npos) << all(r);
    EXPECT_NE(all(r).find(name), std::string::npos) << all(r);
    EXPECT_NE(r.out.find("stack trace as of"), std::string::npos) << all(r);
    std::ifstream in(victim);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "victim");
    EXPECT_FALSE(fs::exists(absent));
    fs::remove(trace);
  }
}

}  // namespace road_test
