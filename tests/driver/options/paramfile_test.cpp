// Parameter files and the start-up file: comments, quoting and escapes,
// refused lines, pass phrases kept out of files, nesting (and its bound),
// the start-up file from DAKSTARTUP or the installation directory, and the
// early scan for -ininame and -zduz.
#include "driver/options/paramfile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/options/argglobals.h"
#include "driver/options/dashkws.h"
#include "driver/options/optimpl.h"
#include "runtime/fileio.h"
#include "runtime/msg/instpaths.h"
#include "driver/opttest.h"
#include "support/failio.h"
#include "support/fakeids.h"
#include "support/forked.h"
#include "support/hang.h"

namespace {

using namespace dak;
namespace fs = std::filesystem;

class ParamFile : public daktest::OptionTest {
 protected:
  void SetUp() override {
    daktest::OptionTest::SetUp();
    char tmpl[] = "/tmp/dakpf.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    ::unsetenv("DAKSTARTUP");
    fs::remove_all(dir_);
    daktest::OptionTest::TearDown();
  }
  std::string file(const std::string& name, const std::string& text) const {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(ParamFile, CommentsQuotesAndEscapes) {
  std::string pf = file("a.pf",
                        "# a comment line\n"
                        "-B 500 # buffers\n"
                        "\n"
                        "-H \"my host\" -N 'T C P'\n"
                        "-ld 'log name' -T dir\\#1\n");
  daktest::ParseRun r = parse({"db", "-pf", pf});
  ASSERT_EQ(r.rc, 0) << r.out;
  dbctl* b = block();
  EXPECT_EQ(b->pdbpub->bufNum, 500);
  EXPECT_STREQ(b->hostName, "my host");
  EXPECT_STREQ(b->networkType, "T C P");
  EXPECT_STREQ(b->userDbName, "log name");
  EXPECT_STREQ(tempdir, "dir#1/");
  EXPECT_STREQ(b->parameterFile, pf.c_str());
  EXPECT_EQ(RejectPassPhrase, 0);  // restored after the file
}

TEST_F(ParamFile, RefusedLinesEndTheFile) {
  struct Bad {
    std::string text;
    int msg;
  };
  const std::vector<Bad> cases = {
      {"-B 100\n-H \"open quote\n-S never\n", 1249},
      {"-B 100\n-H trailing\\\n-S never\n", 1249},
      {"-B 100\n-|such\n-S never\n", 301},
  };
  for (const Bad& c : cases) {
    drresetparse();
    std::string pf = file("bad.pf", c.text);
    daktest::ParseRun r = parse({"db", "-pf", pf});
    EXPECT_EQ(r.rc, 1) << c.msg;
    EXPECT_TRUE(r.saw(c.msg)) << c.msg << r.out;
    EXPECT_EQ(block()->pdbpub->bufNum, 100);
    EXPECT_EQ(block()->serverName, nullptr);
    EXPECT_EQ(block()->parameterFile, nullptr);
  }
  // A file line of 255 bytes holds fewer than 256 words; a longer text
  // handed to the line parser can hold more.
  drresetparse();
  std::string many;
  for (int i = 0; i < 257; ++i) many += "-1 ";
  daktest::MsgMark mark;
  daktest::Captured cap;
  EXPECT_EQ(drpargs(many.data(), static_cast<int>(many.size()), DRA_NORECORD), -1);
  EXPECT_EQ(drpfile(file("q.pf", "-H \"x\n").c_str(), DRA_NORECORD), -1);
  EXPECT_EQ(drpfile((dir_ + "/missing.pf").c_str(), DRA_NORECORD), -1);
  cap.take();
  std::vector<int> msgs = mark.numbers();
  EXPECT_EQ(msgs, (std::vector<int>{1248, 1249, 1247}));
}

TEST_F(ParamFile, PassPhrasesAreRefusedInsideFiles) {
  std::string pf = file("k.pf", "-KeyStorePassPhrase secret -B 200\n");
  daktest::ParseRun r = parse({"db", "-pf", pf});
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(r.saw(1610));
  EXPECT_EQ(block()->keyStorePassPhrase, nullptr);
  EXPECT_EQ(block()->pdbpub->bufNum, 200);  // the rest of the line is read
  drresetparse();
  r = parse({"db", "-KeyStorePassPhrase", "secret"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_STREQ(block()->keyStorePassPhrase, "secret");

  // A file that another file names hands the refusal back to the outer
  // file, whose later lines are still inside a file.
  drresetparse();
  std::string inner = file("inner.pf", "-B 300\n");
  std::string outer = file("outer.pf", "-pf " + inner + "\n-KeyStorePassPhrase secret\n");
  r = parse({"db", "-pf", outer});
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(r.saw(1610)) << r.out;
  EXPECT_EQ(block()->keyStorePassPhrase, nullptr);
  EXPECT_EQ(block()->pdbpub->bufNum, 300);
  EXPECT_EQ(RejectPassPhrase, 0);
}

TEST_F(ParamFile, NestedFilesAndTheirBound) {
  std::string inner = file("inner.pf", "-S svc -B 300\n");
  std::string outer = file("outer.pf", "-B 100\n-pf " + inner + "\n-H host -B 400\n");
  ::setenv("DAKSTARTUP", file("empty.pf", "").c_str(), 1);
  daktest::ParseRun r = parse({"db", "-pf", outer}, DRA_FIRST);
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_STREQ(block()->serverName, "svc");
  EXPECT_STREQ(block()->hostName, "host");
  EXPECT_EQ(block()->pdbpub->bufNum, 400);  // the outer file went on after the inner
  const std::string& s = drGetStartParamStr();
  size_t b300 = s.find("-B 300"), end = s.find("(end .pf)", b300), b400 = s.find("-B 400");
  EXPECT_LT(b300, end) << s;
  EXPECT_LT(end, b400) << s;

  drresetparse();
  std::string self = dir_ + "/self.pf";
  file("self.pf", "-B 10\n-pf " + self + "\n");
  r = parse({"db", "-pf", self});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("nested"), std::string::npos) << r.out;

  // A chain of files as deep as the bound is read whole; one file more is
  // refused. The deepest file sets -B 77, each other names the next.
  for (int depth : {kMaxPfDepth, kMaxPfDepth + 1}) {
    drresetparse();
    std::string next;
    for (int i = depth; i >= 1; --i)
      next = file("chain" + std::to_string(i) + ".pf", next.empty() ? "-B 77\n" : "-pf " + next + "\n");
    r = parse({"db", "-pf", next});
    const bool within = depth <= kMaxPfDepth;
    EXPECT_EQ(r.rc, within ? 0 : 1) << depth << r.out;
    EXPECT_EQ(r.out.find("nested") == std::string::npos, within) << depth << r.out;
    EXPECT_EQ(block()->pdbpub->bufNum, within ? 77 : 0) << depth;
  }

  // The bound is on nesting: files read one after another are each at the
  // first depth, however many there are.
  drresetparse();
  std::vector<std::string> args = {"db"};
  for (int i = 0; i <= kMaxPfDepth; ++i) {
    args.push_back("-pf");
    const std::string n = std::to_string(i);
    args.push_back(file("sibling" + n + ".pf", "-B " + std::to_string(100 + i) + "\n"));
  }
  r = parse(args);
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(block()->pdbpub->bufNum, 100 + kMaxPfDepth);
}

TEST_F(ParamFile, LongLinesAreReadInPieces) {
  // 255 bytes end the first piece in the middle of nothing: blanks up to
  // there, then an option that the second piece reads.
  std::string line(254, ' ');
  line += " -B 321\n";
  std::string pf = file("long.pf", line);
  daktest::ParseRun r = parse({"db", "-pf", pf});
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(block()->pdbpub->bufNum, 321);
}

// A line is parsed whole: a word across the old 255-byte piece boundary
// stays one word, and a line that cannot be taken whole (a NUL byte, which
// ended the line there and dropped the options after it, or more than the
// limit) fails the file with its own message, never passing part of it.
TEST_F(ParamFile, LinesAreReadWholeOrRefused) {
  std::string across(250, ' ');
  across += "-B 12345 -S svc\n";
  daktest::ParseRun r = parse({"db", "-pf", file("across.pf", across)});
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(block()->pdbpub->bufNum, 12345);
  EXPECT_STREQ(block()->serverName, "svc");

  // A line of the limit, its newline included, is still read.
  std::string atLimit = "-S edge -B 200";
  atLimit += std::string(kPfLineLimit - atLimit.size() - 1, ' ') + "\n";
  ASSERT_EQ(atLimit.size(), static_cast<size_t>(kPfLineLimit));
  drresetparse();
  r = parse({"db", "-pf", file("limit.pf", atLimit)});
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(block()->pdbpub->bufNum, 200);
  EXPECT_STREQ(block()->serverName, "edge");

  // The limit is the line's own bytes, its newline aside: a line of the
  // limit was refused as "longer than" it when a newline ended it, and
  // read when it was the file's last line without one.
  for (const char* end : {"\n", ""}) {
    SCOPED_TRACE(*end ? "with its newline" : "without a newline");
    std::string line = "-S full -B 300";
    line += std::string(kPfLineLimit - line.size(), ' ');
    ASSERT_EQ(line.size(), static_cast<size_t>(kPfLineLimit));
    drresetparse();
    r = parse({"db", "-pf", file("full.pf", line + end)});
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(block()->pdbpub->bufNum, 300);
    EXPECT_STREQ(block()->serverName, "full");
    drresetparse();
    r = parse({"db", "-pf", file("over.pf", line + " " + end)});
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_TRUE(r.saw(17141)) << r.out;
    EXPECT_EQ(block()->serverName, nullptr);
  }
  // Empty lines and a file of line ends alone are read as before.
  drresetparse();
  r = parse({"db", "-pf", file("empty.pf", "\n\n-B 400\n\n")});
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(block()->pdbpub->bufNum, 400);

  struct Bad {
    const char* what;
    std::string text;
    int msg;
  };
  std::string nul = "-B 100\n-B 200";
  nul += '\0';
  nul += " -S never\n-H never\n";
  std::string longLine = "-B 100\n-B 200 ";
  longLine += std::string(kPfLineLimit, ' ');
  longLine += "-S never\n-H never\n";
  const std::vector<Bad> cases = {
      {"a NUL byte", nul, 17140},
      {"a line over the limit", longLine, 17141},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    drresetparse();
    const std::string pf = file("bad.pf", c.text);
    r = parse({"db", "-pf", pf});
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_TRUE(r.saw(c.msg)) << r.out;
    EXPECT_NE(r.out.find("Line 2 of the parameter file " + pf), std::string::npos) << r.out;
    EXPECT_EQ(block()->pdbpub->bufNum, 100);  // the line before it, and nothing of it
    EXPECT_EQ(block()->serverName, nullptr);
    EXPECT_EQ(block()->hostName, nullptr);
  }
}

TEST_F(ParamFile, AFailedReadIsNotTheEndOfTheFile) {
  // An option, comments past the first 4 KB the stream reads, another
  // option: a failed read must not pass for the end of a shorter file.
  std::string text = "-B 100\n";
  while (text.size() < 5000) text += "# the server this client reaches\n";
  text += "-S svc\n";
  const std::string pf = file("cut.pf", text);
  daktest::ParseRun whole = parse({"db", "-pf", pf});
  ASSERT_EQ(whole.rc, 0) << whole.out;
  ASSERT_STREQ(block()->serverName, "svc");
  for (int from : {1, 2}) {
    SCOPED_TRACE(from);
    drresetparse();
    daktest::failReadsOf(pf.c_str(), from, EIO);
    daktest::ParseRun r = parse({"db", "-pf", pf});
    utIoReset();
    EXPECT_GE(daktest::readsOfFailedFile(), from);
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_TRUE(r.saw(3543)) << r.out;
    EXPECT_NE(r.out.find(pf), std::string::npos) << r.out;
    EXPECT_EQ(block()->serverName, nullptr);
  }
}

// Only a regular file is read: a FIFO without a writer would hold the
// start-up in its open for good, so it is refused by name at once; a
// directory is refused with the system's own reason.
TEST_F(ParamFile, OnlyARegularFileIsRead) {
  const std::string fifo = dir_ + "/fifo.pf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // In a child, so that an open that waits is ended by the alarm.
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    ::alarm(daktest::kHangMs / 1000);
    daktest::MsgMark mark;
    CHILD_CHECK(drpfile(fifo.c_str(), DRA_NORECORD) == -1);
    CHILD_CHECK(mark.numbers() == std::vector<int>{kMsgNotRegularFile});
  });
  EXPECT_EQ(end.status, 0) << "signal " << end.signal << "\n" << end.out;

  drresetparse();
  errno = 0;
  daktest::ParseRun r = parse({"db", "-pf", dir_});
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(r.saw(1247)) << r.out;
  EXPECT_NE(r.out.find(std::strerror(EISDIR)), std::string::npos) << r.out;

  // A name the file layer never opens is refused with a reason of its own,
  // not whatever an earlier call left in errno.
  for (const char* name : {"p\nf", "p*f"}) {
    SCOPED_TRACE(name);
    const std::string pf = file(name, "-B 100\n");
    drresetparse();
    errno = ENOTTY;
    r = parse({"db", "-pf", pf});
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(r.saw(1247)) << r.out;
    EXPECT_NE(r.out.find(std::strerror(EINVAL)), std::string::npos) << r.out;
    fs::remove(pf);
    drresetparse();
    errno = ENOTTY;
    r = parse({"db", "-pf", pf});
    EXPECT_NE(r.out.find(std::strerror(ENOENT)), std::string::npos) << r.out;
  }
}

// The bytes of a parameter file pass through the stream's buffer and the
// line buffer; a secret read there must not stay behind in freed memory
// for a core dump to show, whether the file was read to its end or ended
// by a refused line.
std::vector<std::string> pfSecretsSeen;
void lookForSecrets(const void* data, size_t size) {
  const std::string bytes(static_cast<const char*>(data), size);
  for (const char* secret : {"hunter2", "pw9x", "ks77"})
    if (bytes.find(secret) != std::string::npos) pfSecretsSeen.push_back(secret);
}

TEST_F(ParamFile, SecretsReadFromAFileAreWipedFromItsBuffers) {
  const std::string whole = file("s.pf", "-P hunter2 -B 100\n-password \"pw9x\"\n-keystorepasswd ks77\n");
  const std::string refused = file("r.pf", "-password pw9x\n-P hunter2 \"open\n-keystorepasswd ks77\n");
  // The refused line's copy, whose words are never parsed, is given up too.
  struct Case {
    const std::string* pf;
    int rc;
    int released;
  } cases[] = {{&whole, 0, 2}, {&refused, 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.pf);
    drresetparse();
    pfSecretsSeen.clear();
    int released = 0;
    static int* releasedp;
    releasedp = &released;
    drSetPfReleaseHook([](const void* data, size_t size) {
      ++*releasedp;
      lookForSecrets(data, size);
    });
    daktest::ParseRun r = parse({"db", "-pf", *c.pf});
    drSetPfReleaseHook(nullptr);
    EXPECT_EQ(r.rc, c.rc) << r.out;
    EXPECT_EQ(released, c.released);  // the line and the stream's buffer, and the copy
    EXPECT_EQ(pfSecretsSeen, std::vector<std::string>{});
    EXPECT_STREQ(block()->passwordText, "pw9x");  // the value itself is kept
  }
}

// In a set-user-id install the real user names the file, and may name one
// only the effective user may read. Whether the file may be read is asked
// of the file that is opened: between a check of the name and its open the
// name could be swapped for a link to the effective user's file.
std::string swapName, swapLink;
int swappingOpen(const char* path, int flags, mode_t mode) {
  if (swapName == path) {
    ::rename(swapLink.c_str(), swapName.c_str());
    swapName.clear();
  }
  return ::open(path, flags, mode);
}

TEST_F(ParamFile, TheFileOpenedIsTheOneTheRealUserMayRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a set-user-id root's ids";
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const std::string own = file("own.pf", "-S public\n");
  const std::string theirs = file("theirs.pf", "-S private\n");
  ASSERT_EQ(::chmod(own.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0600), 0);
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(theirs.c_str(), link.c_str()), 0);
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    // Real ids nobody's, effective root's: as a set-user-id root program run by nobody.
    CHILD_CHECK(::setresgid(65534, 0, 0) == 0 && ::setresuid(65534, 0, 0) == 0);
    daktest::MsgMark mark;
    // The real user's own file is read; the effective user's is refused.
    CHILD_CHECK(drpfile(own.c_str(), DRA_NORECORD) == 0);
    CHILD_CHECK(block()->serverName && std::strcmp(block()->serverName, "public") == 0);
    drresetparse();
    CHILD_CHECK(drpfile(theirs.c_str(), DRA_NORECORD) == -1);
    CHILD_CHECK(mark.numbers() == std::vector<int>{1247});
    CHILD_CHECK(block() == nullptr || block()->serverName == nullptr);
    // The name is swapped for a link to their file after any check of the
    // name, just before the open.
    drresetparse();
    swapName = own;
    swapLink = link;
    utIo.open = swappingOpen;
    const int rc = drpfile(own.c_str(), DRA_NORECORD);
    utIoReset();
    CHILD_CHECK(swapName.empty());  // the swap was made
    CHILD_CHECK(block() == nullptr || block()->serverName == nullptr);
    CHILD_CHECK(rc == -1);
    CHILD_CHECK((mark.numbers() == std::vector<int>{1247, 1247}));
    // The process keeps its effective ids for what it does next.
    CHILD_CHECK(::setfsuid(-1) == 0 && ::setfsgid(-1) == 0);
  });
  EXPECT_EQ(end.status, 0) << "signal " << end.signal << "\n" << end.out;
}

// When the real user's ids cannot be taken for the open, the parameter file
// is not opened at all: 17883 names it and the reason, and none of its
// options is taken; taken, the file is opened once and read. The ids are a
// stand-in set-user-id run's, so the refusal no ordinary run meets is met.
TEST_F(ParamFile, NotOpenedWithoutTheRealUsersIds) {
  const std::string pf = file("ids.pf", "-B 700\n");
  daktest::OpenCount opens(pf);
  ASSERT_TRUE(opens.watching());
  {
    const daktest::FakeIds ids(/*refuseChange=*/true);
    daktest::ParseRun r = parse({"db", "-pf", pf});
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(r.saw(17883)) << r.out;
    EXPECT_NE(r.out.find("The parameter file " + pf + " is not read: the rights of the user who started the "
                         "program could not be taken to open it, errno " + std::to_string(EPERM) + " (" +
                         std::strerror(EPERM) + ") (17883)."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(opens.opens(), 0);
    EXPECT_TRUE(block() == nullptr || block()->pdbpub->bufNum != 700);
    EXPECT_EQ(daktest::FakeIds::fsuid, daktest::FakeIds::kEffective);
  }
  drresetparse();
  {
    const daktest::FakeIds ids(/*refuseChange=*/false);
    daktest::ParseRun r = parse({"db", "-pf", pf});
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(opens.opens(), 1);
    EXPECT_EQ(block()->pdbpub->bufNum, 700);
    EXPECT_EQ(daktest::FakeIds::fsuid, daktest::FakeIds::kEffective);  // given back
    EXPECT_EQ(daktest::FakeIds::fsgid, daktest::FakeIds::kEffective);
  }
}

TEST_F(ParamFile, StartupFileFromEnvironmentOrInstallation) {
  ::setenv("DAKSTARTUP", file("s.pf", "-B 700\n").c_str(), 1);
  daktest::ParseRun r = parse({"db"}, DRA_FIRST);
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(block()->pdbpub->bufNum, 700);
  EXPECT_EQ(drGetStartParamStr().rfind("-pf " + dir_ + "/s.pf,-B 700", 0), 0u) << drGetStartParamStr();

  drresetparse();
  ::setenv("DAKSTARTUP", (dir_ + "/absent.pf").c_str(), 1);
  r = parse({"db"}, DRA_FIRST);
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(r.saw(1247));

  drresetparse();
  ::unsetenv("DAKSTARTUP");
  InstPaths saved = *instPaths();
  instPaths()->duzSet = true;
  instPaths()->duz = dir_;
  file("startup.pf", "-B 800\n");
  r = parse({"db"}, DRA_FIRST);
  *instPaths() = saved;
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(block()->pdbpub->bufNum, 800);
}

TEST_F(ParamFile, OverlongStartupNameEndsTheProcess) {
  ::setenv("DAKSTARTUP", std::string(300, 'x').c_str(), 1);
  EXPECT_EXIT(drstartpf(0), ::testing::ExitedWithCode(2), "");
  ::setenv("DAKSTARTUP", std::string(299, 'x').c_str(), 1);
  daktest::Captured cap;
  EXPECT_EQ(drstartpf(DRA_NORECORD), -1);  // the name is accepted, the file is missing
}

TEST_F(ParamFile, EarlyScanOfIniNameAndZduz) {
  std::vector<std::string> good = {"prog", "-B", "5", "-ini", "my.ini", "-zduz", "/opt/x"};
  std::vector<char*> argv;
  for (auto& w : good) argv.push_back(w.data());
  argv.push_back(nullptr);
  InstPaths saved = *instPaths();
  EXPECT_EQ(drScanIni(argv.data()), 1);
  EXPECT_STREQ(drGetIniName(), "my.ini");
  EXPECT_EQ(instPaths()->zduz, "/opt/x");
  *instPaths() = saved;

  std::vector<std::string> bad = {"prog", "-zduz", "-B"};
  argv.clear();
  for (auto& w : bad) argv.push_back(w.data());
  argv.push_back(nullptr);
  daktest::MsgMark mark;
  daktest::Captured cap;
  EXPECT_EQ(drScanIni(argv.data()), 0);
  cap.take();
  EXPECT_EQ(mark.numbers(), std::vector<int>{1403});
  EXPECT_EQ(drSetIniName(std::string(261, 'n').c_str()), -1);
  EXPECT_EQ(drSetIniName(std::string(260, 'n').c_str()), 0);
}

// The scan reads a word as the option parse does: a value joined to its
// option ("-zduz/opt/x", as "-B1000" is read), an option after options
// without a value ("-1zduz/opt/x"), and another option's value word, which is
// never an option of its own. The joined form took the next word (the
// database name) as the installation directory, or refused with 1403.
TEST_F(ParamFile, EarlyScanReadsWordsAsTheParseDoes) {
  struct Case {
    std::vector<std::string> words;
    int rc;
    const char* zduz;
    const char* ini;
  } cases[] = {
      {{"prog", "-zduz/opt/x", "mydb", "-C", "holder"}, 1, "/opt/x", ""},
      {{"prog", "-zduz/opt/x", "-C", "holder"}, 1, "/opt/x", ""},
      {{"prog", "-ini/a/my.ini", "mydb"}, 1, "", "/a/my.ini"},
      {{"prog", "-ininame/a/my.ini", "-zduz", "/opt/y"}, 1, "/opt/y", "/a/my.ini"},
      {{"prog", "-1zduz/opt/z", "db"}, 1, "/opt/z", ""},
      {{"prog", "-1", "-zduz", "/opt/z", "db"}, 1, "/opt/z", ""},
      // -T's value is a directory named "-zduz", not the option.
      {{"prog", "-T", "-zduz", "db"}, 1, "", ""},
      {{"prog", "-Tdir", "-zduz", "/opt/w"}, 1, "/opt/w", ""},
      {{"prog", "-zduz"}, 0, "", ""},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> words = c.words;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    InstPaths saved = *instPaths();
    instPaths()->zduz.clear();
    drresetlogcounts();
    daktest::Captured cap;
    EXPECT_EQ(drScanIni(argv.data()), c.rc);
    cap.take();
    EXPECT_EQ(instPaths()->zduz, c.zduz);
    EXPECT_STREQ(drGetIniName(), c.ini);
    *instPaths() = saved;
    // The words are the parse's to read: the scan leaves them as typed.
    for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], c.words[i]);
  }
}

TEST_F(ParamFile, LoggingSetUpWithoutEntryTypes) {
  daktest::MsgMark mark;
  daktest::Captured cap;
  arglogginglevel = 3;
  EXPECT_EQ(drSetLogging("4GL", 3, 0), 1);
  cap.take();
  EXPECT_EQ(mark.numbers(), std::vector<int>{11066});
  EXPECT_EQ(arglogginglevel, 0);
  EXPECT_EQ(defaultEnhLogCtx.enabled, 0);
}

// A logging context with an entry-type table, as a context that offers
// entry types would have; its writer keeps the lines it is given.
class LoggingSetUp : public ParamFile {
 protected:
  static constexpr LogEntryType kTypes[] = {
      {"4GL", 0x1}, {"4GL.Trans", 0x2}, {"4GL.Trace", 0x4}, {"DB.Connects", 0x8}, {"QryInfo", 0x10}};
  void SetUp() override {
    ParamFile::SetUp();
    install();
  }
  // A fresh parse state with the context installed again.
  void restart() {
    drresetparse();
    install();
  }
  void install() {
    lines.clear();
    EnhLogCtx& c = defaultEnhLogCtx;
    c.entryTypes = kTypes;
    c.numEntryTypes = 5;
    c.allowEntryTypes = true;
    c.allowLevel = true;
    c.writer = [](EnhLogCtx*, const char* line) { lines.push_back(line); };
  }
  static inline std::vector<std::string> lines;
};

TEST_F(LoggingSetUp, EntryTypesSelectBitsAndLevels) {
  EnhLogCtx& c = defaultEnhLogCtx;
  c.level = 3;
  struct Case {
    const char* text;
    int result;
    uint64_t mask;
    std::vector<std::pair<int, int>> levels;  // bit, level
    const char* activated;
    std::vector<int> msgs;
    const char* says;
  } cases[] = {
      // A prefix selects itself and its sub-types; a name with a level of its own.
      {"4GL.*:4,QryInfo", 0, 0x17, {{0, 4}, {1, 4}, {2, 4}, {3, 0}, {4, 3}},
       "4GL.*:4,QryInfo", {}, nullptr},
      // "DB" alone is no type, "DB.*" selects DB.Connects only.
      {"DB.*", 0, 0x8, {{3, 3}}, "DB.*", {}, nullptr},
      {"QryInfo.*:5", 0, 0x10, {{4, 5}}, "QryInfo.*:5", {},
       "QryInfo has no sub-entrytypes but it will be enabled."},
      // Names match exactly: case and partial names are unknown.
      {"4gl,Bogus,4GL.Tr,DB.Connects", 1, 0x8, {{3, 3}}, "DB.Connects", {11069, 11069, 11069},
       nullptr},
      {"QryInfo:,4GL:1,4GL.Trace:x", 1, 0, {}, "", {11070, 11071, 11071}, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    c.mask = 0;
    daktest::MsgMark mark;
    daktest::Captured cap;
    EXPECT_EQ(drValidateLogEntryTypes(&c, k.text, 0), k.result);
    const std::string out = cap.take();
    EXPECT_EQ(mark.numbers(), k.msgs);
    EXPECT_EQ(c.mask, k.mask);
    for (auto [bit, level] : k.levels) EXPECT_EQ(c.levels[bit], level) << "bit " << bit;
    EXPECT_EQ(c.activated, k.activated);
    if (k.says) {
      EXPECT_NE(out.find(k.says), std::string::npos) << out;
    }
  }
  // Without a level of its own an entry needs a context level above 1.
  c.level = 1;
  daktest::MsgMark mark;
  daktest::Captured cap;
  EXPECT_EQ(drValidateLogEntryTypes(&c, "QryInfo", 0), 1);
  cap.take();
  EXPECT_EQ(mark.numbers(), std::vector<int>{11072});
  // An over-long text is cut at 255 bytes: the entry cut short is unknown.
  c.level = 3;
  std::string longText(250, ',');
  longText += "QryInfo";  // "QryIn" survives the cut
  daktest::MsgMark mark2;
  daktest::Captured cap2;
  EXPECT_EQ(drValidateLogEntryTypes(&c, longText.c_str(), 0), 1);
  cap2.take();
  EXPECT_EQ(mark2.numbers(), std::vector<int>{11069});
}

TEST_F(LoggingSetUp, SetUpEnablesTheContextAndLogsItsLevel) {
  const std::string log = dir_ + "/x.lg";
  daktest::ParseRun r =
      parse({"db", "-logginglevel", "3", "-logfile", log, "-logentrytypes", "4GL.*,QryInfo:4"});
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_STREQ(arglogentrytypes, "4GL.*,QryInfo:4");  // taken: the context has a table
  EXPECT_EQ(drSetLogging(arglogentrytypes, 1, 0), 0);
  EnhLogCtx& c = defaultEnhLogCtx;
  EXPECT_EQ(c.enabled, 1);
  EXPECT_EQ(c.level, 3);
  EXPECT_EQ(c.mask, 0x17u);
  EXPECT_EQ(lines, (std::vector<std::string>{"Logging level set to = 3",
                                             "Log entry types activated: 4GL.*,QryInfo:4"}));
}

TEST_F(LoggingSetUp, LevelsWithoutALogFileOrGivenWithAClientLog) {
  EnhLogCtx& c = defaultEnhLogCtx;
  {  // Entry types without a log file: 11068 and level 0, nothing enabled.
    daktest::ParseRun r = parse({"db", "-logginglevel", "3", "-logentrytypes", "4GL"});
    ASSERT_EQ(r.rc, 0) << r.out;
    daktest::MsgMark mark;
    daktest::Captured cap;
    drSetLogging(arglogentrytypes, 1, 0);
    EXPECT_NE(cap.take().find("The logging level 3 is not available; 0 is used (11068)."),
              std::string::npos);
    EXPECT_EQ(mark.numbers(), std::vector<int>{11068});
    EXPECT_EQ(c.enabled, 0);
    EXPECT_EQ(c.level, 0);
    EXPECT_EQ(c.mask, 0u);
  }
  restart();
  {  // A client log without -logginglevel lowers a context level above 1 to 1.
    const std::string log = dir_ + "/client.lg";
    daktest::ParseRun r = parse({"db", "-clientlog", log});
    ASSERT_EQ(r.rc, 0) << r.out;
    c.level = 4;
    EXPECT_EQ(drSetLogging(nullptr, 1, 0), 0);
    EXPECT_EQ(c.level, 1);
    EXPECT_EQ(c.enabled, 1);
    EXPECT_EQ(lines, std::vector<std::string>{"Logging level set to = 1"});
  }
  restart();
  {  // ... but not when -logginglevel was given.
    const std::string log = dir_ + "/client.lg";
    daktest::ParseRun r = parse({"db", "-clientlog", log, "-logginglevel", "4"});
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(drSetLogging(nullptr, 1, 0), 0);
    EXPECT_EQ(c.level, 4);
    EXPECT_EQ(c.enabled, 1);
  }
  // A context that does not allow a level is left alone.
  restart();
  c.allowLevel = false;
  c.level = 4;
  EXPECT_EQ(drSetLogging("4GL", 1, 0), 0);
  EXPECT_EQ(c.level, 4);
  EXPECT_EQ(c.mask, 0u);
  EXPECT_TRUE(lines.empty());
  // Without a table: the invalid-context text.
  daktest::Captured cap;
  EnhLogCtx bare;
  EXPECT_EQ(drSetLoggingCtx(&bare, nullptr, 1), 1);
  EXPECT_NE(cap.take().find("ERROR: Invalid logging context"), std::string::npos);
}

// This program reads no server group: -servergroup is refused with the
// reader's message and the parse fails, rather than taken as done with
// none of the group's values applied.
TEST_F(ParamFile, AServerGroupIsRefusedWhereNoReaderReadsOne) {
  daktest::ParseRun r = parse({"db", "-servergroup", "grp"});
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("Error reading server group grp out of"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not available"), std::string::npos) << r.out;
}

// Property readers that supply a server group's values, as a connection
// manager's would.
struct TestProps {
  static inline PropertyList group, config, db;
  static inline std::string failGroup;
  static inline std::string seenConfig;
  static int readGroup(const char*, const char*, PropertyList* out, std::string* error) {
    *out = group;
    if (failGroup.empty()) return 0;
    *error = failGroup;
    return 7;
  }
  static int readConfig(const char*, const char* name, PropertyList* out, std::string*) {
    seenConfig = name;
    *out = config;
    return 0;
  }
  static int readDb(const char*, const char*, PropertyList* out, std::string*) {
    *out = db;
    return 0;
  }
};

class PropertyFile : public ParamFile {
 protected:
  void SetUp() override {
    ParamFile::SetUp();
    TestProps::group.clear();
    TestProps::config.clear();
    TestProps::db.clear();
    TestProps::failGroup.clear();
    drSetPropertyReaders(TestProps::readGroup, TestProps::readConfig, TestProps::readDb);
  }
  void TearDown() override {
    drSetPropertyReaders(nullptr, nullptr, nullptr);
    ParamFile::TearDown();
  }
  void restartParse() {
    drresetparse();
    TestProps::config.clear();
  }
};

TEST_F(PropertyFile, EveryPropertyNameIsItsOption) {
  size_t n = 0;
  const char* const* names = propertyOptions(&n);
  ASSERT_GT(n, 60u);
  for (size_t i = 0; i < n; ++i) {
    const std::string word = std::string("-") + names[i];
    std::vector<char> copy(word.begin(), word.end());
    copy.resize(DASHOPT_BUFSIZE + 1, 0);
    char opt[DASHOPT_BUFSIZE] = {};
    const kwtbl* row = utdashlookupkeep(copy.data(), opt);
    ASSERT_NE(row, nullptr) << word;
    EXPECT_EQ(std::string(row->name), word) << "found as another row";
  }
}

TEST_F(PropertyFile, SuppliedValuesAreAppliedAsTheirOptions) {
  TestProps::group = {{"configuration", "cfg1"}, {"Mn", "3"}, {"serverType", "SQL"}};
  TestProps::config = {{"B", "500"},          {"i", "true"},          {"directio", "false"},
                       {"pinshm", "yes"},  // a switch is on for "true" alone
                       {"cpinternal", "UTF-8"}, {"ipver", "IPv6"},    {"unknownName", "1"},
                       {"pf", "/nonexistent.pf"}};
  TestProps::db = {{"B", "800"}, {"serviceName", "5000"}};
  daktest::ParseRun r = parse({"db", "-1", "-servergroup", "grp"});
  ASSERT_EQ(r.rc, 0) << r.out;
  dbctl* b = block();
  EXPECT_EQ(TestProps::seenConfig, "cfg1");
  EXPECT_STREQ(b->configName, "cfg1");
  EXPECT_EQ(b->pdbpub->bufNum, 800);     // the database's value wins
  EXPECT_EQ(b->pdbpub->integ, 0);        // "true" switch applied
  EXPECT_EQ(b->pdbpub->directio, 0);     // not "true": not applied
  EXPECT_EQ(b->pdbpub->pinshm, 0);
  EXPECT_EQ(b->pdbpub->maxServs, 4);     // -Mn 3
  EXPECT_EQ(argmaxprb, 2);               // -Mpb not supplied: -Mn minus 1
  EXPECT_STREQ(clientSwitchName, "UTF-8");
  EXPECT_STREQ(streamSwitchName, "UTF-8");  // -cpinternal also sets -cpstream
  EXPECT_EQ(b->servtype, 1);
  EXPECT_EQ(argipver, 1);
  EXPECT_STREQ(b->serverName, "5000");   // the service, over TCP, multi-user
  EXPECT_STREQ(b->networkType, "TCP");
  EXPECT_EQ(b->singleUser, 0);

  // A supplied -Mpb stands: -Mn does not derive one over it.
  restartParse();
  TestProps::group = {{"Mn", "3"}, {"Mpb", "7"}};
  TestProps::db.clear();
  r = parse({"db", "-servergroup", "grp"});
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(block()->pdbpub->maxServs, 4);
  EXPECT_EQ(argmaxprb, 7);
}

TEST_F(PropertyFile, RefusedValuesAndReaderFailures) {
  {  // A value its option refuses fails -servergroup with the option's message.
    TestProps::config = {{"B", "abc"}};
    daktest::ParseRun r = parse({"db", "-servergroup", "grp"});
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_FALSE(r.msgs.empty());
  }
  restartParse();
  {  // Unknown texts: server type 0 (14468), IP version -1 (14467), still 0.
    TestProps::config = {{"serverType", "cobol"}, {"ipver", "IPv5"}};
    daktest::ParseRun r = parse({"db", "-servergroup", "grp"});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.msgs, (std::vector<int>{14468, 14467}));
    EXPECT_EQ(block()->servtype, 0);
    EXPECT_EQ(argipver, -1);
  }
  restartParse();
  {  // Nothing supplied: server type 3, IP version 0.
    daktest::ParseRun r = parse({"db", "-servergroup", "grp"});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(block()->servtype, 3);
    EXPECT_EQ(argipver, 0);
  }
  restartParse();
  {
    TestProps::failGroup = "no such group";
    daktest::ParseRun r = parse({"db", "-servergroup", "grp"});
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("Error reading server group grp out of"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no such group"), std::string::npos) << r.out;
  }
}

}  // namespace
