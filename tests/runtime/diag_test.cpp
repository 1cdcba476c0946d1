// Trace files (header, masked command line, symbolic traceback from the
// executable and from a shared library), core-file rotation, and the
// overlap-safe copies.
#include "runtime/diag.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/options/secretopts.h"
#include "runtime/nocore.h"
#include "support/forked.h"
#include "support/hang.h"
#include "testlib.h"

namespace fs = std::filesystem;
using namespace dak;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/dakdiagXXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

void setArgs(std::vector<const char*> args) {
  utSetMaskWord(&maskCommandWord);  // as the driver's start-up installs it
  utSetCommandLine(static_cast<int>(args.size()), args.data());
}

}  // namespace

// A caller with a plain name the traceback must find in this executable's
// symbol table.
extern "C" __attribute__((noinline)) void daktest_trace_caller(const char* path) {
  uttrace(path);
  __asm__ volatile("");
}

namespace {

TEST(Diag, CommandLineMasksSecretValues) {
  struct Case {
    std::vector<const char*> args;
    const char* text;
  };
  const Case cases[] = {
      {{"_dbutil", "-P", "hunter2", "-db", "x"}, "_dbutil -P ****** -db x "},
      {{"_dbutil", "-Phunter2"}, "_dbutil -P****** "},
      {{"_dbutil", "-pas", "hunter2", "-C", "list"}, "_dbutil -pas ****** -C list "},
      {{"_dbutil", "-passwordhunter2"}, "_dbutil -password****** "},
      {{"_dbutil", "-KeyStorePassPhrase", "k", "-keystorepasswd", "s"},
       "_dbutil -KeyStorePassPhrase ****** -keystorepasswd ****** "},
      {{"_dbutil", "-Passphrase", "-Port", "5", "-Ps"}, "_dbutil -Passphrase -Port 5 -Ps "},
      {{"_dbutil", "-P", "-P", "-U", "me"}, "_dbutil -P ****** -U me "},
  };
  for (const Case& c : cases) {
    setArgs(c.args);
    EXPECT_EQ(std::string(command_line),
              std::string("Command line arguments are\n") + c.text + "\n\n");
  }
}

// With no masking hook installed the record still writes no secret: every
// secret-bearing option of the driver's list, in full, abbreviated or with
// its value joined, has its value masked; harmless words stay readable.
TEST(Diag, CommandLineWithoutHookMasksConservatively) {
  utSetMaskWord(nullptr);
  const std::string secret = "hunter2";
  for (const SecretOpt& o : secretOptions()) {
    const std::string full(o.name), shortest(o.name.substr(0, o.min_abbrev));
    for (const std::string& name : {full, shortest}) {
      const std::string joined = name + secret;
      const std::vector<const char*> forms[] = {
          {"_dbutil", name.c_str(), secret.c_str(), "-db", "x"},
          {"_dbutil", joined.c_str(), "-db", "x"},
      };
      for (const auto& args : forms) {
        utSetCommandLine(static_cast<int>(args.size()), args.data());
        const std::string text(command_line);
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        // Without the table a joined value cannot be told from a bare
        // option, so the word after either is masked too; the rest stays.
        EXPECT_NE(text.find(" x \n\n"), std::string::npos) << text;
      }
    }
  }
  struct Case {
    std::vector<const char*> args;
    const char* text;
  };
  const Case cases[] = {
      {{"_dbutil", "-P", "hunter2", "-db", "x"}, "_dbutil -P ****** -db x "},
      {{"_dbutil", "-Phunter2", "demo", "-C"}, "_dbutil -P****** ****** -C "},
      {{"_dbutil", "-WSDLPasswordw", "-C", "list"}, "_dbutil -W****** ****** list "},
      {{"_dbutil", "-P", "-P", "-U", "me"}, "_dbutil -P ****** -U me "},
      {{"_dbutil", "demo", "-C", "truncate", "bi"}, "_dbutil demo -C truncate bi "},
  };
  for (const Case& c : cases) {
    utSetCommandLine(static_cast<int>(c.args.size()), c.args.data());
    EXPECT_EQ(std::string(command_line),
              std::string("Command line arguments are\n") + c.text + "\n\n");
  }
  utSetMaskWord(&maskCommandWord);
}

TEST(Diag, CommandLineIsTruncatedWithinItsBuffer) {
  std::string big(300, 'a');
  std::vector<const char*> args = {"_dbutil"};
  for (int i = 0; i < 5; ++i) args.push_back(big.c_str());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  setArgs(args);
  std::string err = ::testing::internal::GetCapturedStdout();
  err += ::testing::internal::GetCapturedStderr();
  std::string text = command_line;
  EXPECT_LT(text.size(), kCommandLineSize);
  // Three 300-byte words fit with the heading; the fourth would not.
  EXPECT_EQ(text, "Command line arguments are\n_dbutil " + big + " " + big + " " + big + " \n\n");
  // The warning says what is cut: the record, not the command's words.
  EXPECT_NE(err.find("The command line kept for stack traces is cut at 1024 bytes; every word of "
                     "the command is still read (17103)."),
            std::string::npos)
      << err;
}

TEST(Diag, TraceFileHeaderAndSymbolicTraceback) {
  TempDir tmp;
  std::string path = tmp.path("trace");
  setArgs({"_dbutil", "demo", "-P", "hunter2"});
  utSetStartupParam("-db demo,-P ******");
  static int extraFd = -1;
  utSetAdditionalStackInfo([](int fd) { extraFd = fd; });
  const time_t before = ::time(nullptr);
  daktest_trace_caller(path.c_str());
  utSetAdditionalStackInfo(nullptr);
  utSetStartupParam(nullptr);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the trace holds the command line";
  EXPECT_GE(extraFd, 0);

  std::string text = slurp(path);
  EXPECT_EQ(text.rfind("\n\nQUORVANE stack trace as of ", 0), 0u) << text;
  // The clock text as ctime writes it, of a moment during the trace (its
  // day read before and after it, which differ when midnight fell between).
  size_t clockAt = std::strlen("\n\nQUORVANE stack trace as of ");
  std::string clock = text.substr(clockAt, text.find('\n', clockAt) + 1 - clockAt);
  const time_t after = ::time(nullptr);
  char first[64], last[64];
  ctime_r(&before, first);
  ctime_r(&after, last);
  EXPECT_TRUE(clock.substr(0, 11) == std::string(first).substr(0, 11) ||
              clock.substr(0, 11) == std::string(last).substr(0, 11))
      << clock;
  EXPECT_EQ(clock.size(), std::strlen(first));
  EXPECT_NE(text.find("Command line arguments are\n_dbutil demo -P ****** \n\n"
                      "Startup parameters:\n-db demo,-P ******\n\n#1 "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  // The frames name functions of this executable, with their module.
  EXPECT_NE(text.find("daktest_trace_caller+0x"), std::string::npos) << text;
  std::istringstream lines(text);
  std::string line;
  int frames = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("#", 0) != 0) continue;
    ++frames;
    std::string num = std::to_string(frames);
    EXPECT_EQ(line.substr(0, 5), "#" + num + std::string(4 - num.size(), ' ')) << line;
    EXPECT_EQ(line.substr(5, 3), "[0x") << line;
    if (line.find("daktest_trace_caller") != std::string::npos) {
      EXPECT_NE(line.find("  from runtime_tests"), std::string::npos) << line;
    }
  }
  EXPECT_GE(frames, 3);

  // A second trace is appended.
  daktest_trace_caller(path.c_str());
  std::string twice = slurp(path);
  EXPECT_EQ(twice.substr(0, text.size()), text);
  EXPECT_NE(twice.find("QUORVANE", text.size()), std::string::npos);
}

TEST(Diag, TraceThatCannotBeOpenedGoesToStandardOutput) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  daktest_trace_caller("/nonexistent-dir/trace");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("QUORVANE stack trace as of "), std::string::npos);
  EXPECT_NE(out.find("daktest_trace_caller+0x"), std::string::npos);
  // Message 1263 names the path (by its text, or its number while the
  // message file is not in place).
  std::string both = out + err;
  EXPECT_NE(both.find("/nonexistent-dir/trace"), std::string::npos) << both;
  EXPECT_TRUE(both.find("trace file") != std::string::npos || both.find("(1263)") != std::string::npos)
      << both;
}

TEST(Diag, AddressInASharedLibraryNamesTheLibrary) {
  const daktest::TestLib& lib = daktest::testLib();
  if (!lib.ok) GTEST_SKIP() << lib.why;
  void* h = ::dlopen(lib.path.c_str(), RTLD_NOW);
  ASSERT_NE(h, nullptr) << ::dlerror();
  auto two = reinterpret_cast<uintptr_t>(::dlsym(h, "daktest_two"));
  ASSERT_NE(two, 0u);
  char buf[kSymNameSize];
  find_symbol_name(buf, two + 2);
  std::ostringstream want;
  want << "[0x" << std::hex << two + 2 << "] daktest_two+0x2  from " << lib.path;
  EXPECT_EQ(std::string(buf), want.str());

  // A trace taken from inside the library shows the library's frame.
  TempDir tmp;
  std::string path = tmp.path("trace");
  auto call = reinterpret_cast<void (*)(void (*)(void*), void*)>(::dlsym(h, "daktest_call"));
  ASSERT_NE(call, nullptr);
  call([](void* p) { uttrace(static_cast<const char*>(p)); }, const_cast<char*>(path.c_str()));
  std::string text = slurp(path);
  EXPECT_NE(text.find("daktest_call+0x"), std::string::npos) << text;
  EXPECT_NE(text.find("  from " + lib.path), std::string::npos) << text;

  // The lowest function address of the library's own symbol table.
  int64_t base = getBaseAddr(lib.path.c_str());
  EXPECT_GE(base, 0);
  EXPECT_EQ(getBaseAddr("/nonexistent/lib.so"), -1);
  ::dlclose(h);
}

TEST(Diag, SearchWhichWalksPath) {
  TempDir tmp;
  std::ofstream(tmp.path("daktool")) << "x";
  std::string old = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", ("/nonexistent::" + tmp.dir()).c_str(), 1);
  // The PATH copy is taken at first use and dropped after each traceback.
  uttraceback(::open("/dev/null", O_WRONLY));
  char buf[kSymNameSize];
  EXPECT_EQ(searchWhich("daktool", buf), 1);
  EXPECT_EQ(std::string(buf), tmp.path("daktool"));
  EXPECT_EQ(searchWhich("no-such-tool", buf), 0);
  EXPECT_STREQ(buf, "");
  ::setenv("PATH", old.c_str(), 1);
  uttraceback(::open("/dev/null", O_WRONLY));
  EXPECT_EQ(get_fnc_addr(0x1234), 0x1234u);
}

// Runs utcore in a child working in `dir` with -nocore set, so no core is
// dumped; returns the child's process id.
pid_t coreInChild(const std::string& dir) {
  const daktest::ForkedEnd end = daktest::forkChild(
      [] {
        argnocore = 1;
        utcore();
      },
      {dir});
  EXPECT_EQ(end.status, 0) << end.out;
  return end.pid;
}

std::string stampOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  struct tm lt {};
  localtime_r(&st.st_ctime, &lt);
  char name[64];
  strftime(name, sizeof name, "core.%d%H%M%S", &lt);
  return name;
}

// The traceback names the running program by its name alone; a file of
// that name in the working folder, which anyone who may write there can
// put, is not what it reads the symbols from. A named pipe there held the
// trace (inside a signal handler) for ever; a file of another content gave
// frames without their names.
TEST(Diag, TracebackReadsTheRunningProgramNotAFileOfItsNameHere) {
  for (const bool pipe : {true, false}) {
    TempDir tmp;
    const std::string planted = tmp.path(program_invocation_short_name);
    if (pipe)
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    else
      std::ofstream(planted) << "not a program";
    const std::string trace = tmp.path("trace");
    const daktest::ForkedEnd end = daktest::forkChild(
        [&] {
          ::alarm(daktest::kHangMs / 1000);  // a trace held on the pipe ends here
          daktest_trace_caller(trace.c_str());
        },
        {tmp.dir()});
    EXPECT_EQ(end.status, 0) << "pipe " << pipe << ", signal " << end.signal;
    const std::string text = slurp(trace);
    EXPECT_NE(text.find("daktest_trace_caller+0x"), std::string::npos) << "pipe " << pipe << "\n" << text;
    EXPECT_NE(text.find(std::string("  from ") + program_invocation_short_name), std::string::npos) << text;
  }
}

// The engine's trace file has a predictable name in the working folder: a
// plain file planted there is appended to only when it is the process's
// own with no other name. A hard link to another file, or another user's
// file (which would get the trace to read), is refused and the trace goes
// to standard output.
TEST(Diag, ATraceFileNameOfAnotherFileOrUserIsNotAppendedTo) {
  for (const bool otherUser : {false, true}) {
    if (otherUser && ::geteuid() != 0) continue;  // chown needs the rights
    TempDir tmp;
    const std::string victim = tmp.path("victim");
    std::ofstream(victim) << "precious";
    const daktest::ForkedEnd end = daktest::forkChild(
        [&] {
          ::alarm(daktest::kHangMs / 1000);
          const std::string name = "daktrace." + std::to_string(::getpid());
          if (otherUser) {
            std::ofstream(name) << "precious";
            if (::chown(name.c_str(), 65534, 65534) != 0 || ::chmod(name.c_str(), 0666) != 0)
              daktest::childExit(3);
          } else if (::link(victim.c_str(), name.c_str()) != 0) {
            daktest::childExit(3);
          }
          dbut_uttrace();
        },
        {tmp.dir()});
    EXPECT_EQ(end.status, 0) << "other user " << otherUser << "\n" << end.out;
    const std::string kept = otherUser ? tmp.path("daktrace." + std::to_string(end.pid)) : victim;
    EXPECT_EQ(slurp(kept), "precious") << "other user " << otherUser;
    EXPECT_NE(end.out.find("Failed to open file daktrace."), std::string::npos) << end.out;
  }
}

TEST(Diag, OldCoreFileIsMovedAsideByItsStamp) {
  struct Case {
    int taken;          // stamp names already present: 0 none, 1 the stamp, 2 also .1 ...
    const char* want;   // suffix of the new name; null: the core stays
  };
  const Case cases[] = {{0, ""}, {1, ".1"}, {3, ".3"}, {5, nullptr}};
  for (const Case& c : cases) {
    TempDir tmp;
    std::ofstream(tmp.path("core")) << "old core";
    std::string stamp = stampOf(tmp.path("core"));
    for (int i = 0; i < c.taken; ++i)
      std::ofstream(tmp.path(i == 0 ? stamp : stamp + "." + std::to_string(i))) << "taken";
    pid_t pid = coreInChild(tmp.dir());
    if (c.want) {
      EXPECT_FALSE(fs::exists(tmp.path("core"))) << c.taken;
      EXPECT_EQ(slurp(tmp.path(stamp + c.want)), "old core") << c.taken;
    } else {
      EXPECT_EQ(slurp(tmp.path("core")), "old core");
    }
    // The process's trace file, private to its owner.
    std::string trace = tmp.path("daktrace." + std::to_string(pid));
    struct stat st {};
    ASSERT_EQ(::stat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(slurp(trace).find("QUORVANE stack trace as of "), std::string::npos);
  }
}

TEST(Diag, EngineTraceGoesToTheProcessTraceFile) {
  TempDir tmp;
  const pid_t pid = daktest::forkChild([] { dbut_uttrace(); }, {tmp.dir()}).pid;
  std::string text = slurp(tmp.path("daktrace." + std::to_string(pid)));
  EXPECT_NE(text.find("QUORVANE stack trace as of "), std::string::npos);
  EXPECT_NE(text.find("command line not initialized\n#1 "), std::string::npos) << text;
  EXPECT_EQ(text.find("Startup parameters"), std::string::npos);
}

TEST(Diag, CoreDumpEndsWithSigquitUnlessNocore) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    argnocore = 1;
    utcore_dbe();  // does nothing
    argnocore = 0;
    struct rlimit none {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    utcore_dbe();
  });
  ASSERT_NE(end.signal, 0) << "status " << end.status << "\n" << end.out;
  EXPECT_EQ(end.signal, SIGQUIT);
}

TEST(Diag, OverlapSafeCopies) {
  char buf[16];
  std::memcpy(buf, "abcdefghij", 11);
  bufcop(buf + 2, buf, 5);
  EXPECT_EQ(std::string(buf, 10), "ababcdehij");
  std::memcpy(buf, "abcdefghij", 11);
  bufcopl(buf, buf + 3, 4);
  EXPECT_EQ(std::string(buf, 10), "defgefghij");
  std::memcpy(buf, "abcdefghij", 11);
  bufmov(buf + 1, buf + 4, 2);  // "bcd" two places up
  EXPECT_EQ(std::string(buf, 10), "abcbcdghij");
  std::memcpy(buf, "abcdefghij", 11);
  bufmov(buf + 4, buf + 7, -3);  // "efg" three places down
  EXPECT_EQ(std::string(buf, 10), "aefgefghij");
  uint32_t words[5] = {1, 2, 3, 4, 5};
  utblkcp(words + 1, words, 3);
  EXPECT_EQ(std::vector<uint32_t>(words, words + 5), (std::vector<uint32_t>{1, 1, 2, 3, 5}));
  std::memcpy(buf, "abcdefghij", 11);
  bufcop(buf, buf + 1, 0);
  EXPECT_EQ(std::string(buf, 10), "abcdefghij");
}

}  // namespace
