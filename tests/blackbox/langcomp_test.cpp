// The collation and word-rule compilers run by the installed executable:
// -C collation-compiler FILE and -C wbreak-compiler FILE N [calc] write
// their file into the current directory (here the work directory), print
// what they wrote, and fail with the definition's message, exit status 2
// and no file. The sample files the installation ships are the samples'
// compiles. On a terminal, the word-break compiler's list escapes what would
// drive the terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace langcomp_test {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sample(const std::string& name) {
  return slurp(DAK_TEST_SOURCE_DIR "/../tools/langcomp/samples/" + name);
}

// Writes a file into the work directory, where the commands run.
void put(const InstallTree& t, const std::string& name, const std::string& content) {
  std::ofstream(t.work() + "/" + name, std::ios::binary | std::ios::trunc) << content;
}

int byteAt(const std::string& s, size_t i) { return static_cast<unsigned char>(s.at(i)); }

// A definition of the three first collation tables only.
std::string threeTables() {
  std::string s;
  for (const char* name : {"user_uppercase", "user_lowercase", "user_weight"}) {
    s += std::string(name) + " {";
    for (int n = 0; n < 256; ++n) s += " " + std::to_string(n) + (n < 255 ? "," : "");
    s += " }\n";
  }
  return s;
}

}  // namespace

TEST(LangComp, CollationCompilerWritesTheCollationFile) {
  InstallTree t;
  put(t, "coll.def", sample("collation.def"));
  const RunResult r = t.dbutil({"-C", "collation-compiler", "coll.def"});
  EXPECT_EQ(r.status, 0) << all(r);
  const std::string f = slurp(t.work() + "/dakcoll.dat");
  ASSERT_EQ(f.size(), 1030u);
  EXPECT_EQ(f.substr(0, 6), std::string("\x00\x06\x07\x00\x00\x00", 6));
  // The installation's file is the same sample's compile.
  EXPECT_EQ(slurp(t.path("dakcoll.dat")), f);
  EXPECT_TRUE(fs::exists(t.path("samples/collation.def")));
}

TEST(LangComp, CollationDefinitionMissingATable) {
  InstallTree t;
  put(t, "coll.def", threeTables());
  const RunResult r = t.dbutil({"-C", "collation-compiler", "coll.def"});
  EXPECT_EQ(r.status, 2) << all(r);
  EXPECT_NE(all(r).find("The definition user_cs_weight is missing (8531)."), std::string::npos) << all(r);
  EXPECT_FALSE(fs::exists(t.work() + "/dakcoll.dat"));

  const RunResult m = t.dbutil({"-C", "collation-compiler", "no-such.def"});
  EXPECT_EQ(m.status, 2) << all(m);
  EXPECT_NE(all(m).find("Unable to open no-such.def, errno 2 (No such file or directory) (1846)."),
            std::string::npos)
      << all(m);
}

// A folder with no inode left: each compiler, unable to make its file,
// says why. The collation and word-break compilers said only "Unable to
// open dakcoll.dat (1846)."; the code-page compiler already gave the
// system's reason. Staged on a tmpfs of a few inodes (mounting it needs
// root; elsewhere the case is skipped); nothing is left behind, and the
// same commands write their files once an inode is free.
TEST(LangComp, CompilersShortOfInodesSayWhy) {
  InstallTree t;
  const std::string dir = t.work() + "/noinodes";
  fs::create_directories(dir);
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,nr_inodes=8") != 0)
    GTEST_SKIP() << "tmpfs could not be mounted: " << std::strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  std::ofstream(dir + "/coll.def", std::ios::binary) << sample("collation.def");
  std::ofstream(dir + "/word.def", std::ios::binary) << "word_attr = { '-', LETTER, '_', DIGIT }\n";
  std::ofstream(dir + "/good.src", std::ios::binary)
      << "CONVERT NOINVERSE\nSOURCE-NAME a\nTARGET-NAME b\nTYPE 3\nNOTABLE\nENDCONVERT\n";
  // Every inode left taken by an empty file.
  std::vector<std::string> fillers;
  for (int i = 0; i < 64; ++i) {
    const std::string f = dir + "/filler" + std::to_string(i);
    const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
      break;
    }
    ::close(fd);
    fillers.push_back(f);
  }
  ASSERT_FALSE(fillers.empty());
  struct Case {
    std::vector<std::string> words;  // after -C
    const char* file;
    const char* says;
  } const cases[] = {
      {{"collation-compiler", "coll.def"}, "dakcoll.dat",
       "Unable to open dakcoll.dat, errno 28 (No space left on device) (1846)."},
      {{"wbreak-compiler", "word.def", "14"}, "dakword.14",
       "Unable to open dakword.14, errno 28 (No space left on device) (1846)."},
      {{"codepage-compiler", "good.src", "out.cp"}, "out.cp",
       "Unable to create out.cp, errno 28 (No space left on device) (1295)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    std::vector<std::string> argv = {t.exe(), "-C"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const std::vector<std::string> before = daktest::namesIn(dir);
    RunResult r = daktest::run(argv, t.env(), "", 30000, dir);
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_NE(all(r).find(c.says), std::string::npos) << all(r);
    EXPECT_EQ(daktest::namesIn(dir), before) << all(r);
    // With an inode free the same command writes its file.
    fs::remove(fillers.back());
    r = daktest::run(argv, t.env(), "", 30000, dir);
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_TRUE(fs::exists(dir + "/" + c.file)) << all(r);
    fs::remove(dir + "/" + c.file);
    const int fd = ::open(fillers.back().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
  }
}

TEST(LangComp, WordBreakCompilerShortForm) {
  InstallTree t;
  put(t, "words.def", "word_attr { '.', BEFORE_DIGIT, 'x', USE_IT }\n");
  RunResult r = t.dbutil({"-C", "wbreak-compiler", "words.def", "5"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("Special rules defined in file dakword.5\n 46 . --  6\n120 x --  4\n"),
            std::string::npos)
      << all(r);
  std::string f = slurp(t.work() + "/dakword.5");
  ASSERT_EQ(f.size(), 262u);
  EXPECT_EQ(f.substr(0, 6), std::string("\x00\x06\x07\x00\x00\x00", 6));
  EXPECT_EQ(byteAt(f, 6 + '.'), 6);

  r = t.dbutil({"-C", "wbreak-compiler", "words.def", "6", "calc"});
  EXPECT_EQ(r.status, 0) << all(r);
  f = slurp(t.work() + "/dakword.6");
  ASSERT_EQ(f.size(), 262u);
  EXPECT_EQ(byteAt(f, 2), 128);
}

TEST(LangComp, WordBreakCompilerLongFormTakesClassesFromTheMap) {
  InstallTree t;
  put(t, "words.def",
          "version = 9 wordrules-name = bb codepage = iso8859-1 type = 2\n"
          "word_attr { '.', BEFORE_DIGIT, 0x8140, TERMINATOR }\n");
  const RunResult r = t.dbutil({"-C", "wbreak-compiler", "words.def", "9"});
  EXPECT_EQ(r.status, 0) << all(r);
  const std::string f = slurp(t.work() + "/dakword.9");
  ASSERT_EQ(f.size(), 322u);
  EXPECT_EQ(byteAt(f, 0) * 256 + byteAt(f, 1), 316);
  EXPECT_EQ(byteAt(f, 2), 9);
  EXPECT_EQ(byteAt(f, 58 + '.'), 6);
  EXPECT_EQ(byteAt(f, 58 + 'a'), 2);
  EXPECT_EQ(byteAt(f, 58 + '7'), 3);
  EXPECT_EQ(byteAt(f, 58 + ' '), 1);
  EXPECT_EQ(f.substr(314), std::string("\x00\x01\x00\x00\x81\x40\x00\x01", 8));

  // The installed samples: the short rules 1 and the long rules 2.
  const std::string one = slurp(t.path("dakword.1"));
  const std::string two = slurp(t.path("dakword.2"));
  EXPECT_EQ(one.size(), 302u);
  ASSERT_GT(two.size(), 318u);
  EXPECT_EQ(byteAt(two, 2), 9);
  EXPECT_EQ(two.size(), 6u + byteAt(two, 0) * 256 + byteAt(two, 1));
}

TEST(LangComp, WordBreakCompilerFailures) {
  InstallTree t;
  struct Case {
    const char* what;
    std::string def;
    std::string number;
    std::string text;
  } const cases[] = {
      {"no word_attr", "wordrules-name = x }\n", "3", "word_attr is required (1851)."},
      {"unknown code page", "version = 9 wordrules-name = x codepage = nowhere type = 2 word_attr { }",
       "3", "The code page nowhere is not known (8814)."},
      {"class given twice", "word_attr { 'a', LETTER,\n 'a', DIGIT }", "3",
       "The code a already has a class (line 2) (3612)."},
      {"rules number out of range", "word_attr { 'a', LETTER }", "256",
       "The word-rules number must be from 1 to 255 (3614)."},
  };
  for (const Case& c : cases) {
    put(t, "words.def", c.def);
    const RunResult r = t.dbutil({"-C", "wbreak-compiler", "words.def", c.number});
    EXPECT_EQ(r.status, 2) << c.what << ": " << all(r);
    EXPECT_NE(all(r).find(c.text), std::string::npos) << c.what << ": " << all(r);
    EXPECT_EQ(all(r).find("Special rules"), std::string::npos) << c.what;
    EXPECT_FALSE(fs::exists(t.work() + "/dakword." + c.number)) << c.what;
  }
}

// The rules number is a whole number from 1 to 255 written in decimal
// digits alone; any other word is refused with the range message before a
// file is written. Read as a number, a word past 32 bits wrapped onto
// another rules number (4294967297 wrote dakword.1) and a word with
// something after its digits (7x, 1e3, "5 ") or before them (" 5", "+5")
// wrote the file of the digits, each with status 0.
TEST(LangComp, WordBreakRulesNumberIsTheWholeWord) {
  InstallTree t;
  put(t, "words.def", "word_attr { 'a', LETTER }\n");
  struct Case {
    std::string number;
    int wrote;  // the rules file written, 0 for a refusal
  } const cases[] = {
      {"1", 1},           {"255", 255},      {"007", 7},   {"4294967297", 0},
      {"4294967301", 0},  {"2147483648", 0}, {"7x", 0},    {"1e3", 0},
      {" 5", 0},          {"5 ", 0},         {"+5", 0},    {"0x10", 0},
      {"", 0},            {"0", 0},          {"256", 0},
  };
  auto rulesFiles = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t.work()))
      if (e.path().filename().string().rfind("dakword.", 0) == 0)
        names.push_back(e.path().filename().string());
    return names;
  };
  for (const Case& c : cases) {
    for (const std::string& n : rulesFiles()) fs::remove(t.work() + "/" + n);
    const RunResult r = t.dbutil({"-C", "wbreak-compiler", "words.def", c.number});
    const std::string what = "[" + c.number + "]: ";
    if (c.wrote != 0) {
      EXPECT_EQ(r.status, 0) << what << all(r);
      EXPECT_EQ(rulesFiles(), std::vector<std::string>{"dakword." + std::to_string(c.wrote)})
          << what << all(r);
      continue;
    }
    EXPECT_EQ(r.status, 2) << what << all(r);
    EXPECT_NE(all(r).find("The word-rules number must be from 1 to 255 (3614)."),
              std::string::npos)
        << what << all(r);
    EXPECT_EQ(all(r).find("Special rules"), std::string::npos) << what << all(r);
    EXPECT_TRUE(rulesFiles().empty()) << what << rulesFiles().front();
  }
}

namespace {

struct PtyRun {
  int status = -1;   // exit status, -1 when the run did not end normally
  std::string out;   // what reached the terminal
};

// Runs the installed executable in the work directory with a pseudo-terminal
// in raw mode as standard output (so the bytes arrive as written), standard
// error to the same terminal and standard input from /dev/null.
PtyRun runOnTerminal(const InstallTree& t, const std::vector<std::string>& args) {
  PtyRun r;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    if (master >= 0) ::close(master);
    return r;
  }
  const std::string slaveName = ::ptsname(master);
  const daktest::ExecArgs ex({t.exe()}, t.env(), args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int slave = ::open(slaveName.c_str(), O_RDWR);
    const int null = ::open("/dev/null", O_RDONLY);
    if (slave < 0 || null < 0) ::_exit(127);
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    ::dup2(null, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    if (::chdir(t.work().c_str()) != 0) ::_exit(127);
    ex.exec();
    ::_exit(127);
  }
  // Read until the terminal closes (EIO once the child's side is gone).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(daktest::kHangMs);
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the run on a terminal did not end";
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(&p, 1, 200) <= 0) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        // Ended: take what is still buffered, then stop.
        ssize_t n;
        while ((n = ::read(master, buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
        ::close(master);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
      }
      continue;
    }
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, size_t(n));
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(master);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace

// On a terminal the word-break compiler's list of special characters shows
// control codes and bytes that are no character of the session as \xNN;
// redirected to a file the list keeps the raw byte.
TEST(LangComp, WordBreakListOnATerminalShowsNoControlBytes) {
  InstallTree t;
  put(t, "words.def", "word_attr { 0x07, USE_IT, 0x1b, USE_IT, 'x', USE_IT, 0x7f, USE_IT, 0xe9, LETTER }\n");
  const std::vector<std::string> args{"-cpinternal", "utf-8", "-cpterm", "utf-8",
                                      "-C", "wbreak-compiler", "words.def", "7"};
  const PtyRun r = runOnTerminal(t, args);
  EXPECT_EQ(r.status, 0) << r.out;
  // Expected lines built from the rule: printable ASCII as itself, anything
  // else (controls, DEL, a lone byte above 0x7F in UTF-8) as \xNN.
  struct Code {
    int code;
    int cls;
  } const codes[] = {{0x07, 4}, {0x1b, 4}, {'x', 4}, {0x7f, 4}, {0xe9, 2}};
  for (const Code& c : codes) {
    char shown[8], line[40];
    if (c.code > 0x20 && c.code < 0x7f)
      std::snprintf(shown, sizeof shown, "%c", c.code);
    else
      std::snprintf(shown, sizeof shown, "\\x%02X", c.code);
    std::snprintf(line, sizeof line, "%3d %s -- %2X\n", c.code, shown, c.cls);
    EXPECT_NE(r.out.find(line), std::string::npos) << "missing " << line << " in:\n" << r.out;
  }
  for (unsigned char b : r.out) {
    EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f && b < 0x80))
        << "byte 0x" << std::hex << int(b) << " reached the terminal";
  }

  // Not a terminal: the raw byte, as a listing file wants it.
  const RunResult f = t.dbutil(args);
  EXPECT_EQ(f.status, 0) << all(f);
  EXPECT_NE(f.out.find("  7 \x07 --  4\n"), std::string::npos) << all(f);
}

}  // namespace langcomp_test
