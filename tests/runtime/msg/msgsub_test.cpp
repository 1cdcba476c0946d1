// Substitution and routing: every directive of the format language, the
// class flags and where they send a text, warnings and their suppression
// list, the history, fatal classes, and placeholders for arguments that do
// not match their directives.
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fileio.h"
#include "runtime/msg/fileid.h"
#include "runtime/msg/msg.h"
#include "runtime/msg/msgerr.h"
#include "runtime/msg/msgfile.h"
#include "runtime/msg/msginst.h"
#include "runtime/msg/msgout.h"
#include "runtime/msg/msgsub.h"
#include "runtime/msg/procflags.h"
#include "runtime/msg/wrnlist.h"
#include "msgtestutil.h"
#include "support/fakeids.h"
#include "support/forked.h"
#include "support/hang.h"

namespace {

using namespace dak;

struct Sub {
  std::string text;
  int flags;
  std::string marker;  // the two bytes after the NUL ("" when none)
};

Sub subv(const char* format, std::span<const MsgArg> args) {
  char out[kMsgBufSize];
  std::memset(out, 0x7f, sizeof out);
  const int flags = msgsub(out, format, args);
  const size_t n = std::strlen(out);
  std::string marker;
  if (n + 2 < sizeof out && out[n + 1] == '%') marker = std::string(out + n + 1, 2);
  return {std::string(out, n), flags, marker};
}

Sub sub(const char* format, MsgArgs args = {}) { return subv(format, {args.begin(), args.size()}); }

TEST(MsgSub, DirectivesAndValues) {
  struct Case {
    const char* format;
    std::vector<MsgArg> args;
    const char* text;
    int flags;
  } cases[] = {
      {"%BFile %s<name> not found", {"abc"}, "File abc not found", 0x3000},
      {"plain", {}, "plain", 0x1000},
      {"%d", {70000}, "4464", 0x1000},
      {"%t %b", {-1, 65535}, "-1 -1", 0x1000},
      {"%i", {70000}, "70000", 0x1000},
      {"%l %D", {-5, 2147483648LL}, "-5 -2147483648", 0x1000},
      {"%x", {255}, "0xff", 0x1000},
      {"%X", {-1}, "0xffffffff", 0x1000},
      {"%p", {-1}, "4294967295", 0x1000},
      {"%c", {65}, "A", 0x1000},
      {"%c", {0x141}, "A", 0x1000},
      {"%j", {-9000000000LL}, "-9000000000", 0x1000},
      {"%J", {-1}, "18446744073709551615", 0x1000},
      // Text arguments are shown whole, a line end escaped as every control
      // byte is: the message stays one line and names what was given.
      {"%s|", {"one\ntwo"}, "one\\x0Atwo|", 0x1000},
      {"%s|", {"one\r\n"}, "one\\x0D\\x0A|", 0x1000},
      {"%C%F%N", {"a", "b", "c"}, "abc", 0x1000},
      {"%s.", {static_cast<const char*>(nullptr)}, ".", 0x1000},
      {"a%rb", {}, "a\nb", 0x1000},
      {"100%%", {}, "100%", 0x1000},
      {"%q%s", {"x"}, "%qx", 0x1000},
      {"%%<kept>", {}, "%<kept>", 0x1000},
      {"%L%i<count> rows", {3}, "3 rows", 0x2000},
      {"%G<why>boom", {}, "boom", 0x7002},
      {"%gboom", {}, "boom", 0x7000},
      {"%Whmm", {}, "hmm", 0x1100},
      {"%W9low", {}, "low", 0x1110},
      {"%W3<level>mid", {}, "mid", 0x1100},
      {"%Oother", {}, "other", 0x1020},
      {"%Ktail", {"consumed"}, "tail", 0x1000},
      {"%K%s", {"consumed", "shown"}, "shown", 0x1000},
      {"\nnothing", {}, "", 0x1000},
      {"cut\nhere", {}, "cut", 0x1000},
      {"end%", {}, "end%", 0x1000},
      {"abc%T|", {}, "abc     |", 0x1000},
      {"abcdefgh%T|", {}, "abcdefgh        |", 0x1000},
  };
  for (const Case& c : cases) {
    Sub s = subv(c.format, c.args);
    EXPECT_EQ(s.text, c.text) << c.format;
    EXPECT_EQ(s.flags, c.flags) << c.format;
  }
}

TEST(MsgSub, MismatchedArgumentsShowPlaceholders) {
  struct Case {
    const char* format;
    std::vector<MsgArg> args;
    const char* text;
  } cases[] = {
      {"%s and %i", {}, "<?s> and <?i>"},          // missing
      {"%s", {42}, "<?s>"},                        // integer for a string
      {"%i", {"text"}, "<?i>"},                    // string for an integer
      {"%d then %s", {2.5, "ok"}, "<?d> then ok"},  // a double is never an integer
      {"%c%n", {"x", "y"}, "<?c><?n>"},
      {"%j", {static_cast<const void*>(nullptr)}, "0"},  // addresses print as numbers
  };
  for (const Case& c : cases) {
    Sub s = subv(c.format, c.args);
    EXPECT_EQ(s.text, c.text) << c.format;
  }
}

TEST(MsgSub, ErrnoDescriptorsAndLimits) {
  errno = 70000;
  EXPECT_EQ(sub("%E").text, "4464");
  errno = 0;

  // %e: the number and, for a code the system knows, its own text; no text
  // for 0 or a negative code, which no system call gives.
  struct ErrCase {
    long long err;
    bool withText;
  } errCases[] = {{ENOENT, true}, {EISDIR, true}, {EACCES, true}, {ENOSPC, true},
                  {0, false},     {-1, false},    {-5, false}};
  for (const ErrCase& c : errCases) {
    std::string want = "x errno " + std::to_string(c.err);
    if (c.withText) want += std::string(" (") + std::strerror(static_cast<int>(c.err)) + ")";
    EXPECT_EQ(sub("x %e.", {c.err}).text, want + ".") << c.err;
  }
  EXPECT_EQ(sub("%e").text, "<?e>");
  // A read that came back short without an error names the end of file.
  EXPECT_EQ(sub("x %e.", {msgReadError(0)}).text, "x end of file before all the bytes asked for.");
  EXPECT_EQ(sub("x %e.", {msgReadError(ENOENT)}).text,
            std::string("x errno ") + std::to_string(ENOENT) + " (" + std::strerror(ENOENT) + ").");
  // The file layer's own code for a named pipe it would not wait on.
  EXPECT_EQ(sub("x %e.", {UT_ENOTREG}).text, "x not a regular file.");

  drFileIDTable(FILEID_REGISTER, 7, "/tmp/x.lg");
  EXPECT_EQ(sub("%n").text, "<?n>");
  EXPECT_EQ(sub("%n", {7}).text, "7(/tmp/x.lg)");
  EXPECT_EQ(sub("%n", {1}).text, "1(tty)");
  EXPECT_EQ(sub("%n", {0}).text, "0(tty)");  // the table's first entry
  EXPECT_EQ(sub("%n", {-1}).text, "-1");
  EXPECT_EQ(sub("%n", {55}).text, "55");
  drFileIDTable(FILEID_REMOVE, 7, nullptr);
  EXPECT_EQ(sub("%n", {7}).text, "7");

  // The output stops at 511 bytes; the log marker needs two more.
  const std::string big(600, 'x');
  Sub s = sub(("%L" + big).c_str());
  EXPECT_EQ(s.text.size(), 511u);
  EXPECT_EQ(s.marker, "");
  Sub fits = sub(("%L" + std::string(509, 'y')).c_str());
  EXPECT_EQ(fits.marker, "%I");
  Sub tooLong = sub(("%L" + std::string(510, 'y')).c_str());
  EXPECT_EQ(tooLong.marker, "");
  EXPECT_EQ(sub("%s", {std::string_view(big)}).text.size(), 511u);
  // A text that fills the buffer exactly leaves no room for one more byte.
  EXPECT_EQ(sub((std::string(511, 'y') + "%%").c_str()).text, std::string(511, 'y'));
  EXPECT_EQ(sub((std::string(511, 'y') + "%c").c_str(), {'z'}).text, std::string(511, 'y'));
  EXPECT_EQ(sub("%Gx").marker, "%F");
  EXPECT_EQ(sub("%L%Wx").marker, "%W");
  EXPECT_EQ(sub("%Bx").marker, "%I");
  EXPECT_EQ(sub("x").marker, "");

  exit_sig = 15;
  EXPECT_EQ(sub("x").flags, 0x1400);
  exit_sig = 0;
}

// A text argument ends at its first NUL byte, as the C texts it stands for.
TEST(MsgSub, TextArgumentEndsAtANul) {
  EXPECT_EQ(sub("[%s]", {std::string_view("ab\0cd", 5)}).text, "[ab]");
}

// The substitution hook of "%k": its end pointer is taken only inside the
// buffer at or after where it started; "%E" shows the errno of the call
// even after a hook changed it.
char* backwardsHook(char, char* pos, char*, const MsgArg*) {
  errno = EIO;
  return pos - 2;
}
char* pastEndHook(char, char*, char* end, const MsgArg*) { return end + 1; }
char* forwardHook(char, char* pos, char*, const MsgArg*) {
  pos[0] = 'H';
  return pos + 1;
}

TEST(MsgSub, HookResultsAndTheCallsErrno) {
  msgInst* I = findLogmsgInstance();
  const MsgSubHook saved = I->slots.subst;
  I->slots.subst = &backwardsHook;
  errno = ENOENT;
  const Sub back = sub("abc%k|%E");
  I->slots.subst = &forwardHook;
  const Sub forward = sub("abc%k|");
  I->slots.subst = &pastEndHook;
  const Sub past = sub("abc%k|");
  I->slots.subst = saved;
  EXPECT_EQ(past.text, "abc|");
  EXPECT_EQ(back.text, "abc|" + std::to_string(ENOENT));
  EXPECT_EQ(forward.text, "abcH|");
}

// A catalogue text that shows an error number from the system gives the
// system's text beside it (%e); a bare "errno %i" leaves the user to look it up.
TEST(MsgCatalogue, ErrorNumbersCarryTheSystemText) {
  int withText = 0;
  for (const auto& entry : std::filesystem::directory_iterator(msgtest::catalogueDir())) {
    if (entry.path().extension() != ".txt") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const std::string text = line.substr(tab + 1);
      EXPECT_EQ(text.find("errno %"), std::string::npos) << entry.path().filename() << ": " << line;
      if (text.find("%e") != std::string::npos) ++withText;
    }
  }
  EXPECT_GT(withText, 20);  // the catalogue was found and read
}

// ---- routing ------------------------------------------------------------------

struct Seen {
  std::vector<std::string> terminal, log;
  std::vector<char> ends;
  int logResult = 0;
};
Seen seen;

int termWriter(globcntxt*, int, const char* text, int len, char end, int) {
  seen.terminal.emplace_back(text, static_cast<size_t>(len));
  seen.ends.push_back(end);
  return 0;
}
int logWriter(globcntxt*, int, const char* text, int len, char) {
  seen.log.emplace_back(text, static_cast<size_t>(len));
  return seen.logResult;
}

class MsgRoute : public msgtest::MsgFixture {
 protected:
  void SetUp() override {
    MsgFixture::SetUp();
    seen = Seen{};
    MsgSlots s;
    s.terminal = &termWriter;
    s.log = &logWriter;
    msgLoad(&s, nullptr);
  }
};

TEST_F(MsgRoute, ClassesChooseTheWriters) {
  struct Case {
    const char* format;
    int logResult;
    int terminal, log;
  } cases[] = {
      {"%Bboth", 0, 1, 1},
      {"%Llog only", 0, 0, 1},
      {"%Lnot logged", -1, 1, 1},
      {"no class", 0, 1, 0},
      {"%Wwarned", 0, 1, 0},
  };
  for (const Case& c : cases) {
    seen = Seen{};
    seen.logResult = c.logResult;
    EXPECT_EQ(msgd(c.format), 0);
    EXPECT_EQ(static_cast<int>(seen.terminal.size()), c.terminal) << c.format;
    EXPECT_EQ(static_cast<int>(seen.log.size()), c.log) << c.format;
  }
  // %M ends the terminal line with a blank.
  seen = Seen{};
  msgd("Answer:%M");
  msgd("Line");
  ASSERT_EQ(seen.ends.size(), 2u);
  EXPECT_EQ(seen.ends[0], ' ');
  EXPECT_EQ(seen.ends[1], '\n');
  // The no-terminal byte keeps %B off the terminal.
  const uint8_t on = 1;
  msgSetData(3, &on);
  seen = Seen{};
  msgd("%Bquiet");
  EXPECT_TRUE(seen.terminal.empty());
  EXPECT_EQ(seen.log.size(), 1u);
  // Class-less texts go to the log writer under the log-plain switch.
  const uint8_t off = 0;
  msgSetData(3, &off);
  MsgHost h;
  h.logPlain = 1;
  msgLoad(nullptr, &h);
  seen = Seen{};
  msgd("plain");
  EXPECT_EQ(seen.log.size(), 1u);
  EXPECT_TRUE(seen.terminal.empty());
}

TEST_F(MsgRoute, WarningSuppression) {
  msgtest::TempDir t;
  const std::string file = msgtest::buildMessages(
      t, {{12, "%WWarning twelve"}, {15, "%W9Warning fifteen"}, {16, "%WSixteen"}, {20, "%BNot one"}});
  ASSERT_EQ(msgtest::openMessages(file), 0);

  // -noincrwarn drops the low-priority level 9.
  arg1 = 0x1000;
  EXPECT_EQ(msgn(15), 1);
  arg1 = 0;
  EXPECT_EQ(msgn(15), 0);

  MsgRequest req;
  std::snprintf(req.value, sizeof req.value, " 12 , 15,, ");
  ASSERT_EQ(msgSetData(7, &req), 0);
  EXPECT_STREQ(static_cast<const char*>(msgGetData(7)), " 12 , 15,, ");
  seen = Seen{};
  EXPECT_EQ(msgn(12), 1);
  EXPECT_EQ(msgn(16), 0);
  ASSERT_EQ(seen.terminal.size(), 1u);
  EXPECT_EQ(seen.terminal[0], "Sixteen");

  // A bad entry is refused with its text; the old list stays.
  struct Bad {
    const char* list;
    const char* entry;
  } bads[] = {{"12,15,abc", "abc"}, {"12,0", "0"}, {"20", "20"}, {"12,-3", "-3"}};
  for (const Bad& b : bads) {
    seen = Seen{};
    std::snprintf(req.value, sizeof req.value, "%s", b.list);
    EXPECT_EQ(msgSetData(7, &req), -1) << b.list;
    ASSERT_EQ(seen.terminal.size(), 1u);
    EXPECT_EQ(seen.terminal[0], std::string("The entry ") + b.entry + " in the warning list is invalid.");
  }
  EXPECT_EQ(needSuppress(12), 1);

  // Suppress-all drops every warning, not other classes.
  MsgRequest all;
  const uint16_t one = 1;
  std::memcpy(all.value, &one, sizeof one);
  msgSetData(2, &all);
  EXPECT_EQ(msgn(16), 1);
  EXPECT_EQ(msgn(20), 0);
  // No request turns it off, as it does the other switches.
  EXPECT_EQ(msgSetData(2, nullptr), 0);
  EXPECT_EQ(msgn(16), 0);
  drfree_wrnlist();
}

// A request whose value fills its 256 bytes without a terminator is read
// within the request: the list and the name end at the field's end. The
// request lies against an inaccessible page, so a read past it faults.
TEST_F(MsgRoute, RequestValueIsReadWithinItsField) {
  msgtest::TempDir t;
  const std::string file = msgtest::buildMessages(t, {{12, "%WTwelve"}});
  ASSERT_EQ(msgtest::openMessages(file), 0);
  const long page = ::sysconf(_SC_PAGESIZE);
  void* map = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(::mprotect(static_cast<char*>(map) + page, page, PROT_NONE), 0);
  auto* req = reinterpret_cast<MsgRequest*>(static_cast<char*>(map) + page - sizeof(MsgRequest));
  std::memset(req->lead, 0, sizeof req->lead);

  // Type 7: a list of one entry of 256 digits, refused as not a warning.
  std::memset(req->value, '1', sizeof req->value);
  auto list = msgtest::inChild([&] {
    MsgSlots s;
    s.terminal = &msgIomsgw;
    msgLoad(&s, nullptr);
    std::_Exit(msgSetData(7, req) == -1 ? 3 : 4);
  });
  EXPECT_EQ(list.signal, 0);
  EXPECT_EQ(list.status, 3) << list.err;
  EXPECT_NE(list.out.find("The entry " + std::string(256, '1') + " in the warning list is invalid."),
            std::string::npos)
      << list.out;

  // Type 1: a name of 256 bytes that names no file; the old file stays.
  std::memset(req->value, 'a', sizeof req->value);
  auto name = msgtest::inChild([&] {
    MsgSlots s;
    s.terminal = &msgIomsgw;
    msgLoad(&s, nullptr);
    std::_Exit(msgSetData(1, req) == 0 ? 3 : 4);
  });
  EXPECT_EQ(name.signal, 0);
  EXPECT_EQ(name.status, 3) << name.err;
  EXPECT_NE(name.out.find("unable to open message file: " + std::string(256, 'a')), std::string::npos)
      << name.out;
  ::munmap(map, 2 * page);
}

TEST_F(MsgRoute, WarningListFile) {
  msgtest::TempDir t;
  const std::string file = msgtest::buildMessages(
      t, {{12, "%WTwelve"}, {15, "%WFifteen"}, {30, "%WThirty"}});
  ASSERT_EQ(msgtest::openMessages(file), 0);
  msgtest::writeFile(t.path("swl"), "# numbers to silence\n30, 12 # trailing\n   # only a comment\n15\n");
  ASSERT_EQ(set_swlparmWarningList(t.path("swl").c_str()), 0);
  EXPECT_STREQ(getWarningList(), "12,15,30");
  EXPECT_EQ(needSuppress(30), 1);
  EXPECT_EQ(needSuppress(31), 0);
  seen = Seen{};
  EXPECT_EQ(set_swlparmWarningList(t.path("absent").c_str()), -1);
  ASSERT_EQ(seen.terminal.size(), 1u);
  EXPECT_EQ(seen.terminal[0], "Couldn't open supress warning list file");
  // A file of comments only changes nothing; a bad entry is refused and
  // the list set before stays whole.
  msgtest::writeFile(t.path("none"), "# nothing\n\n");
  EXPECT_EQ(set_swlparmWarningList(t.path("none").c_str()), 0);
  EXPECT_STREQ(getWarningList(), "12,15,30");
  msgtest::writeFile(t.path("bad"), "15\nx12\n");
  seen = Seen{};
  EXPECT_EQ(set_swlparmWarningList(t.path("bad").c_str()), -1);
  EXPECT_STREQ(getWarningList(), "12,15,30");
  EXPECT_EQ(needSuppress(30), 1);
  // Lines are read whole, however long: a comment's tail past any buffer's
  // size is still comment, and an entry is never cut in two.
  msgtest::writeFile(t.path("long"), "#" + std::string(300, ' ') + "13\n" +
                                         std::string(299, ' ') + "15, 30\n" +
                                         std::string(400, ' ') + "12 # and 13\n");
  seen = Seen{};
  ASSERT_EQ(set_swlparmWarningList(t.path("long").c_str()), 0);
  EXPECT_TRUE(seen.terminal.empty());
  EXPECT_STREQ(getWarningList(), "12,15,30");
  EXPECT_EQ(needSuppress(13), 0);
  drfree_wrnlist();
}

// The -swl file is opened with the rights of the user who started the
// program: run set-user-id root by nobody, a file only root may read is
// refused as one that cannot be opened (its entries neither installed nor
// shown in a refusal), the real user's own file is read, and the process
// keeps its effective ids afterwards.
TEST_F(MsgRoute, WarningListFileIsOpenedWithTheRealUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a set-user-id root's ids";
  msgtest::TempDir t;
  const std::string file = msgtest::buildMessages(t, {{12, "%WTwelve"}, {15, "%WFifteen"}});
  ASSERT_EQ(msgtest::openMessages(file), 0);
  ASSERT_EQ(::chmod(t.dir().c_str(), 0755), 0);
  msgtest::writeFile(t.path("public"), "15\n");
  msgtest::writeFile(t.path("private"), "12\n");
  ASSERT_EQ(::chmod(t.path("public").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(t.path("private").c_str(), 0600), 0);
  drfree_wrnlist();
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    // Real ids nobody's, effective root's.
    CHILD_CHECK(::setresgid(65534, 0, 0) == 0 && ::setresuid(65534, 0, 0) == 0);
    seen = Seen{};
    CHILD_CHECK(drinit_wrnlist(t.path("private").c_str(), 0) == -1);
    CHILD_CHECK(seen.terminal == std::vector<std::string>{"Couldn't open supress warning list file"});
    CHILD_CHECK(needSuppress(12) == 0);
    CHILD_CHECK(std::strcmp(getWarningList(), "") == 0);
    CHILD_CHECK(drinit_wrnlist(t.path("public").c_str(), 0) == 0);
    CHILD_CHECK(std::strcmp(getWarningList(), "15") == 0);
    // The effective ids are back for what the process does next.
    CHILD_CHECK(::setfsuid(-1) == 0 && ::setfsgid(-1) == 0);
  });
  EXPECT_EQ(end.status, 0) << "signal " << end.signal << "\n" << end.out;
  drfree_wrnlist();
}

// When the real user's ids cannot be taken for the -swl file's open, the
// file is not opened at all (17986, naming it and the reason) and the list
// stays as it was; taken, the file is opened and read. Either way the
// effective ids are back afterwards. The ids are a stand-in set-user-id
// run's, so the refusal no ordinary run meets is met here.
TEST_F(MsgRoute, WarningListFileIsNotOpenedWithoutTheRealUsersIds) {
  msgtest::TempDir t;
  const std::string file = msgtest::buildMessages(
      t, {{12, "%WTwelve"},
          {17986, "%BThe warning list file %s is not read: the rights of the user who started the program "
                  "could not be taken to open it, %e (17986)."}});
  ASSERT_EQ(msgtest::openMessages(file), 0);
  const std::string swl = t.path("swl");
  msgtest::writeFile(swl, "12\n");
  daktest::OpenCount opens(swl);
  ASSERT_TRUE(opens.watching());
  drfree_wrnlist();
  {
    const daktest::FakeIds ids(/*refuseChange=*/true);
    seen = Seen{};
    EXPECT_EQ(set_swlparmWarningList(swl.c_str()), -1);
    EXPECT_EQ(seen.terminal,
              std::vector<std::string>{"The warning list file " + swl +
                                       " is not read: the rights of the user who started the program could not "
                                       "be taken to open it, errno " + std::to_string(EPERM) + " (" +
                                       std::strerror(EPERM) + ") (17986)."});
    EXPECT_EQ(opens.opens(), 0);
    EXPECT_EQ(needSuppress(12), 0);
    EXPECT_STREQ(getWarningList(), "");
    EXPECT_EQ(daktest::FakeIds::fsuid, daktest::FakeIds::kEffective);
    EXPECT_EQ(daktest::FakeIds::fsgid, daktest::FakeIds::kEffective);
  }
  {
    const daktest::FakeIds ids(/*refuseChange=*/false);
    seen = Seen{};
    EXPECT_EQ(set_swlparmWarningList(swl.c_str()), 0);
    EXPECT_TRUE(seen.terminal.empty());
    EXPECT_EQ(opens.opens(), 1);
    EXPECT_EQ(needSuppress(12), 1);
    EXPECT_EQ(daktest::FakeIds::fsuid, daktest::FakeIds::kEffective);  // given back
    EXPECT_EQ(daktest::FakeIds::fsgid, daktest::FakeIds::kEffective);
  }
  drfree_wrnlist();
}

// Only a regular file is read as the -swl list: a named pipe there is
// refused at once (17102), never waited on for a writer that does not
// come, which held the start-up for ever; a folder is refused as well.
TEST_F(MsgRoute, WarningListFileMustBeARegularFile) {
  msgtest::TempDir t;
  const std::string file = msgtest::buildMessages(
      t, {{12, "%WTwelve"}, {17102, "%B%s is not a regular file; it is not read (17102)."},
                {3543, "%BUnable to read %s, %e (3543)."}});
  ASSERT_EQ(msgtest::openMessages(file), 0);
  ASSERT_EQ(::mkfifo(t.path("pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(t.path("folder").c_str(), 0700), 0);
  for (const char* name : {"pipe", "folder"}) {
    SCOPED_TRACE(name);
    const std::string path = t.path(name);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      ::alarm(daktest::kHangMs / 1000);  // a wait for a writer ends the child by its signal
      seen = Seen{};
      CHILD_CHECK(set_swlparmWarningList(path.c_str()) == -1);
      CHILD_CHECK(seen.terminal == std::vector<std::string>{path + " is not a regular file; it is not read (17102)."});
      CHILD_CHECK(std::strcmp(getWarningList(), "") == 0);
    });
    EXPECT_EQ(end.status, 0) << "signal " << end.signal << "\n" << end.out;
  }
  // A regular file whose read fails (this process's memory file at its
  // first page, never mapped) is no empty list: 3543, and the list stays.
  ASSERT_EQ(setWarningList("12"), 0);
  seen = Seen{};
  EXPECT_EQ(set_swlparmWarningList("/proc/self/mem"), -1);
  ASSERT_EQ(seen.terminal.size(), 1u);
  EXPECT_EQ(seen.terminal[0].rfind("Unable to read /proc/self/mem, ", 0), 0u) << seen.terminal[0];
  EXPECT_STREQ(getWarningList(), "12");
  drfree_wrnlist();
}

// A NUL byte in the -swl file refuses the file (17923), the list staying
// as it was: the line reader stopped at the NUL and took the next line for
// the rest of this one, so "12<NUL>,15" and "30" became the entry 1230.
TEST_F(MsgRoute, WarningListFileWithANulByteIsRefused) {
  using namespace std::string_literals;
  msgtest::TempDir t;
  const std::string file = msgtest::buildMessages(
      t, {{12, "%WTwelve"}, {15, "%WFifteen"}, {30, "%WThirty"}, {1230, "%WTwelve thirty"},
          {17923, "%BLine %i of the warning list file %s holds a NUL byte; the list is not read (17923)."}});
  ASSERT_EQ(msgtest::openMessages(file), 0);
  ASSERT_EQ(setWarningList("15"), 0);
  const struct {
    std::string text;
    int line;
  } cases[] = {
      {"12\0,15\n30\n"s, 1},
      {"12\n30\n# a comment\0 too\n"s, 3},
      {"12\n\0"s, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    msgtest::writeFile(t.path("nul"), c.text);
    seen = Seen{};
    EXPECT_EQ(set_swlparmWarningList(t.path("nul").c_str()), -1);
    EXPECT_EQ(seen.terminal, std::vector<std::string>{"Line " + std::to_string(c.line) + " of the warning list file " +
                                                      t.path("nul") + " holds a NUL byte; the list is not read (17923)."});
    EXPECT_STREQ(getWarningList(), "15");
    EXPECT_EQ(needSuppress(1230), 0);
  }
  drfree_wrnlist();
}

TEST_F(MsgRoute, WarningListOrderAndEntryWidth) {
  msgtest::TempDir t;
  const std::string file = msgtest::buildMessages(t, {{12, "%WTwelve"}, {15, "%WFifteen"}, {30, "%WThirty"}});
  ASSERT_EQ(msgtest::openMessages(file), 0);
  // Entries in any order are all found.
  EXPECT_EQ(setWarningList("30,15,12"), 0);
  for (int n : {12, 15, 30}) EXPECT_EQ(needSuppress(n), 1) << n;
  EXPECT_EQ(needSuppress(13), 0);
  // Nine characters at most: leading zeros count.
  EXPECT_EQ(setWarningList("000000012"), 0);
  EXPECT_EQ(needSuppress(12), 1);
  seen = Seen{};
  EXPECT_EQ(setWarningList("0000000012"), -1);
  // The start-up's switch: suppress-all only when asked.
  EXPECT_EQ(drinit_wrnlist(nullptr, 0), 0);
  EXPECT_EQ(findLogmsgInstance()->suppressAll, 0);
  EXPECT_EQ(drinit_wrnlist("", 1), 0);
  EXPECT_NE(findLogmsgInstance()->suppressAll, 0);
  // The list's comparison orders numbers ascending.
  long v[] = {30, 12, 15};
  std::qsort(v, 3, sizeof v[0], &sesswarninglist_longcmp);
  EXPECT_EQ(v[0], 12);
  EXPECT_EQ(v[2], 30);
  drfree_wrnlist();
}

TEST_F(MsgRoute, HistoryKeepsTheLast25) {
  for (int i = 1; i <= 30; ++i) msgSave(i, ("text " + std::to_string(i)).c_str());
  EXPECT_EQ(msgPrev(1), 30);
  EXPECT_EQ(msgPrev(25), 6);
  EXPECT_EQ(msgPrev(26), 0);
  EXPECT_STREQ(msgPrevText(1), "text 30");
  EXPECT_STREQ(msgPrevText(25), "text 6");
  EXPECT_EQ(msgPrevText(26), nullptr);
  msgSave(140, "never");
  msgSave(337, "never");
  EXPECT_EQ(msgPrev(1), 30);
}

TEST_F(MsgRoute, FatalClassesEndTheProcess) {
  for (const char* format : {"%gfatal", "%Gfatal with core"}) {
    int preExitCalls = 0;
    auto r = msgtest::inChild([&] {
      MsgSlots s;
      s.preExit = [](int, int, int) { std::fputs("pre-exit\n", stderr); };
      msgLoad(&s, nullptr);
      msgd(format);
      std::fputs("returned\n", stderr);
    });
    EXPECT_EQ(r.status, 2) << format;
    EXPECT_EQ(r.err, "pre-exit\n") << format;
    (void)preExitCalls;
  }
}

TEST_F(MsgRoute, TextsShownOnTheTerminalWriter) {
  // The template's terminal writer: standard output, a newline or a blank.
  MsgSlots s;
  s.terminal = &msgIomsgw;
  s.log = &msgLogmsgw;
  msgLoad(&s, nullptr);
  testing::internal::CaptureStdout();
  msgd("%BOne %i", {1});
  msgd("Two:%M");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "One 1\nTwo: ");
}

}  // namespace
