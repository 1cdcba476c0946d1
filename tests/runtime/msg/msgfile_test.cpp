// The message file: the builder's record layout byte by byte, and the
// lookup over it (cache, continuation chains, every failure text, version
// check, nesting limit).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/msg/exit.h"
#include "runtime/msg/msg.h"
#include "runtime/msg/msgfile.h"
#include "runtime/msg/msginst.h"
#include "runtime/msg/msgout.h"
#include "msgtestutil.h"
#include "support/child.h"

namespace {

using msgtest::TempDir;

void patch(const std::string& path, long off, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

struct Lookup {
  std::string text;
  int flags;
};

Lookup lookup(int number, dak::MsgArgs args = {}) {
  char raw[dak::kMsgRawMax + 1] = {};
  char out[dak::kMsgBufSize] = {};
  const int flags = dak::msgfnd(number, raw, out, {args.begin(), args.size()});
  return {out, flags};
}

std::string text200() {
  std::string s;
  for (int i = 0; i < 200; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// ---- the builder --------------------------------------------------------------

TEST(MsgBuilder, HeaderRecordsAndContinuations) {
  TempDir t;
  const std::string longText = "%B" + text200();  // 202 bytes: 75 + 75 + 52
  const std::string file = msgtest::buildMessages(t, {{3, "%BShort %s."}, {700, longText}});
  const std::string b = msgtest::readFile(file);

  // Header: version 62 big-endian and as text, code page, highest number.
  ASSERT_GE(b.size(), 55u);
  EXPECT_EQ(b.substr(0, 4), std::string("\0\0\0\x3e", 4));
  EXPECT_EQ(std::string(b.c_str() + 4), "62");
  EXPECT_EQ(std::string(b.c_str() + 9), "ISO8859-1");
  EXPECT_EQ(b.substr(29, 18), std::string(18, '\0'));
  EXPECT_EQ(std::string(b.c_str() + 47), "700");

  // Message 3 at 3 x 81: the text, NUL padding, byte 80 NUL.
  EXPECT_EQ(std::string(b.c_str() + 3 * 81), "%BShort %s.");
  EXPECT_EQ(b[3 * 81 + 80], '\0');

  // Message 700: continued into 701 and 702, which follow the highest number.
  ASSERT_EQ(b.size(), 703u * 81);
  const size_t r700 = 700 * 81, r701 = 701 * 81, r702 = 702 * 81;
  EXPECT_EQ(b.substr(r700, 6), "000701");
  EXPECT_EQ(b.substr(r700 + 6, 75), longText.substr(0, 75));
  EXPECT_EQ(b.substr(r701, 6), "000702");
  EXPECT_EQ(b.substr(r701 + 6, 75), longText.substr(75, 75));
  EXPECT_EQ(std::string(b.c_str() + r702), longText.substr(150));
  EXPECT_EQ(b[r702 + 80], '\0');
}

TEST(MsgBuilder, RefusesDuplicatesAndOversizeTexts) {
  TempDir t;
  msgtest::writeFile(t.path("a.txt"), "5\t%BOne.\n");
  msgtest::writeFile(t.path("b.txt"), "# a comment\n\n5\t%BTwo.\n");
  auto dup = msgtest::build({t.path("a.txt"), t.path("b.txt")}, t.path("out"));
  EXPECT_NE(dup.status, 0);
  EXPECT_NE(dup.err.find("message 5 is already defined at " + t.path("a.txt") + ":1"),
            std::string::npos)
      << dup.err;
  EXPECT_FALSE(std::filesystem::exists(t.path("out")));

  // 380 bytes fit (four continued records and a full last one); 381 do not.
  msgtest::writeFile(t.path("c.txt"), "7\t" + std::string(380, 'x') + "\n");
  EXPECT_EQ(msgtest::build({t.path("c.txt")}, t.path("out")).status, 0);
  msgtest::writeFile(t.path("d.txt"), "7\t" + std::string(381, 'x') + "\n");
  EXPECT_NE(msgtest::build({t.path("d.txt")}, t.path("out2")).status, 0);
  msgtest::writeFile(t.path("e.txt"), "abc\tnot a number\n");
  EXPECT_NE(msgtest::build({t.path("e.txt")}, t.path("out3")).status, 0);
}

// ---- lookup -------------------------------------------------------------------

class MsgFile : public msgtest::MsgFixture {};

TEST_F(MsgFile, ReadsSingleAndChainedTexts) {
  TempDir t;
  const std::string full = std::string(380, 'y');
  const std::string file = msgtest::buildMessages(
      t, {{3, "%BFile %s<name> not found"}, {700, "%B" + text200()}, {701, full}});
  ASSERT_EQ(msgtest::openMessages(file), 0);

  Lookup a = lookup(3, {"abc"});
  EXPECT_EQ(a.text, "File abc not found");
  EXPECT_EQ(a.flags, dak::MSG_TERMINAL | dak::MSG_LOG);
  EXPECT_EQ(lookup(700).text, text200());
  EXPECT_EQ(lookup(701).text, full);
  EXPECT_EQ(std::string(static_cast<const char*>(dak::msgGetData(1))), file);
}

TEST_F(MsgFile, CacheServesRepeatsExceptMessages140And337) {
  TempDir t;
  const std::string file =
      msgtest::buildMessages(t, {{5, "%BFirst five"}, {140, "%BFirst 140"}, {337, "%BFirst 337"}});
  ASSERT_EQ(msgtest::openMessages(file), 0);
  EXPECT_EQ(lookup(5).text, "First five");
  EXPECT_EQ(lookup(140).text, "First 140");
  EXPECT_EQ(lookup(337).text, "First 337");
  EXPECT_NE(dak::getMsg(5), nullptr);
  EXPECT_EQ(dak::getMsg(140), nullptr);

  // Change the records under the open file: only the uncached texts change.
  patch(file, 5 * 81, std::string("%BOther five\0", 12));
  patch(file, 140 * 81, std::string("%BOther 140\0", 11));
  patch(file, 337 * 81, std::string("%BOther 337\0", 11));
  EXPECT_EQ(lookup(5).text, "First five");
  EXPECT_EQ(lookup(140).text, "Other 140");
  EXPECT_EQ(lookup(337).text, "Other 337");

  // A reopen clears the cache.
  ASSERT_EQ(msgtest::openMessages(file), 0);
  EXPECT_EQ(lookup(5).text, "Other five");
}

TEST_F(MsgFile, FailureTexts) {
  TempDir t;
  const std::string file = msgtest::buildMessages(t, {{2, "%BTwo"}, {9000, "%BLast"}});
  struct Case {
    const char* what;
    int number;
    std::function<void()> damage;
    std::string text;      // the message's substitute text
    std::string printed;   // inline message shown on the terminal ("" none)
  } cases[] = {
      {"out of range", 9001, [] {}, "Unable to format message number 9001",
       "Message number 9001 does not exist in dakmsgs file\n"},
      {"below 1", 0, [] {}, "Unable to format message number 0",
       "Message number 0 does not exist in dakmsgs file\n"},
      {"corrupt continuation", 2,
       [&] { patch(file, 2 * 81, std::string("abcdef") + std::string(74, 'z') + "q"); },
       "Error formatting message 2.  Message file is corrupt. ", ""},
      {"continuation past the end", 2,
       [&] { patch(file, 2 * 81, std::string("030000") + std::string(74, 'z') + "q"); },
       "errno=0 reading dakmsgs file, it may have been deleted.",
       "Unable to format message number 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    ASSERT_EQ(msgtest::openMessages(file), 0);
    testing::internal::CaptureStdout();
    Lookup l = lookup(c.number);
    const std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_EQ(l.text, c.text);
    EXPECT_EQ(shown, c.printed);
    EXPECT_EQ(dak::getMsg(c.number), nullptr) << "a failed lookup is never cached";
  }
}

TEST_F(MsgFile, ChainPast400BytesIsRefused) {
  TempDir t;
  const std::string file = msgtest::buildMessages(t, {{1, "%BOne"}, {10, "%BTen"}});
  // Message 1 continued through records 2 .. 6: five continued records.
  for (int r = 1; r <= 5; ++r) {
    char num[8];
    std::snprintf(num, sizeof num, "%06d", r + 1);
    patch(file, r * 81, std::string(num) + std::string(75, 'a' + r));
  }
  patch(file, 6 * 81, std::string("end\0", 4));
  ASSERT_EQ(msgtest::openMessages(file), 0);
  EXPECT_EQ(lookup(1).text, "Exceeded maximum message size while processing message number 1.");
  // Four continued records and a last one still fit.
  patch(file, 5 * 81, std::string("end\0", 4) + std::string(77, '\0'));
  ASSERT_EQ(msgtest::openMessages(file), 0);
  EXPECT_EQ(lookup(1).text, std::string(75, 'b') + std::string(75, 'c') + std::string(75, 'd') +
                                std::string(75, 'e') + "end");
}

TEST_F(MsgFile, FileCutShortIsRefused) {
  // The builder's file holds records 0 to 702; its header names 700 as the
  // highest number, so anything shorter than 701 records lacks texts it
  // promises. Such a file is refused whole at the open, as a missing one
  // is; the lookups never run on it.
  TempDir t;
  const std::string whole = msgtest::buildMessages(t, {{3, "%BThree %s."}, {700, "%BSeven hundred."}});
  const std::string bytes = msgtest::readFile(whole);
  ASSERT_EQ(bytes.size(), 701u * 81);
  struct Case {
    size_t keep;
    bool opens;
  } cases[] = {{0, false}, {40, false}, {54, false}, {81, false}, {700 * 81, false},
               {701 * 81 - 1, false}, {701 * 81, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    const std::string cut = t.path("cut");
    msgtest::writeFile(cut, bytes.substr(0, c.keep));
    dak::msgClose();
    dak::MsgRequest req;
    std::snprintf(req.value, sizeof req.value, "%s", cut.c_str());
    testing::internal::CaptureStdout();
    const int rc = dak::msgOpen(&req);
    const std::string shown = testing::internal::GetCapturedStdout();
    if (c.opens) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(shown, "");
      EXPECT_EQ(lookup(700).text, "Seven hundred.");
      continue;
    }
    // The highest number, once its field (bytes 47 on) is there, says how
    // long the file must be; before that the header alone.
    const size_t need = c.keep <= 47 ? 55 : 701 * 81;
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(shown, "msgOpen: the message file " + cut + " is cut short: " + std::to_string(c.keep) +
                         " bytes, at least " + std::to_string(need) + " expected\n");
    EXPECT_EQ(dak::findLogmsgInstance()->fd, -1);
  }
  // A reopen onto a cut file keeps the file in use.
  msgtest::writeFile(t.path("cut"), bytes.substr(0, 100));
  dak::MsgRequest req;
  ASSERT_EQ(msgtest::openMessages(whole), 0);
  std::snprintf(req.value, sizeof req.value, "%s", t.path("cut").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(dak::msgOpen(&req), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("is cut short"), std::string::npos);
  EXPECT_EQ(lookup(3, {"x"}).text, "Three x.");
  EXPECT_EQ(static_cast<const char*>(dak::msgGetData(1)), whole);
}

TEST_F(MsgFile, ShortReadWithoutHighestNumber) {
  TempDir t;
  const std::string file = msgtest::buildMessages(t, {{2, "%BTwo"}});
  patch(file, 47, std::string(8, '\0'));  // highest number not known
  ASSERT_EQ(msgtest::openMessages(file), 0);
  testing::internal::CaptureStdout();
  Lookup l = lookup(50);
  const std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_EQ(l.text, "Unable to format message number 50");
  EXPECT_EQ(shown, "errno=0 reading dakmsgs file, it may have been deleted.\n");
  // Message 562 (hang-up) gets an empty text instead.
  testing::internal::CaptureStdout();
  EXPECT_EQ(lookup(562).text, "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "HANGUP signal received\n");
}

TEST_F(MsgFile, VersionFromTextOrBinaryField) {
  TempDir t;
  const std::string file = msgtest::buildMessages(
      t, {{4, "%BFour"}, {96, "%BMessage file %s has version %i; version %i was expected."}});
  struct Case {
    const char* what;
    std::string header;  // bytes 0-8
    bool warned;
  } cases[] = {
      {"text 62", std::string("\0\0\0\0" "62\0\0\0", 9), false},
      {"text 61", std::string("\0\0\0\x3e" "61\0\0\0", 9), true},
      {"binary 62", std::string("\0\0\0\x3e\0\0\0\0\0", 9), false},
      {"binary 61", std::string("\0\0\0\x3d\0\0\0\0\0", 9), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    patch(file, 0, c.header);
    testing::internal::CaptureStdout();
    ASSERT_EQ(msgtest::openMessages(file), 0);
    const std::string shown = testing::internal::GetCapturedStdout();
    if (c.warned) {
      EXPECT_EQ(shown, "Message file " + file + " has version 61; version 62 was expected.\n");
    } else {
      EXPECT_EQ(shown, "");
    }
    EXPECT_EQ(lookup(4).text, "Four");  // the file is used either way
  }
}

TEST_F(MsgFile, IsWarningReadsTheDirective) {
  TempDir t;
  const std::string file = msgtest::buildMessages(
      t, {{11, "%WCareful"}, {12, "%BPlain"}, {13, "%W9" + text200()}, {14, "%L100%Wide"}});
  ASSERT_EQ(msgtest::openMessages(file), 0);
  EXPECT_EQ(dak::isWarning(11), 1);
  EXPECT_EQ(dak::isWarning(12), 0);
  EXPECT_EQ(dak::isWarning(13), 1);  // first record of a chain
  EXPECT_EQ(dak::isWarning(14), 1);  // "%W" anywhere counts
  EXPECT_EQ(dak::isWarning(15), 0);  // above the highest number
  lookup(11);
  EXPECT_EQ(dak::isWarning(11), 1);  // from the cache
}

TEST_F(MsgFile, OpenFailures) {
  TempDir t;
  auto first = msgtest::inChild([&] {
    dak::msgClose();
    dak::MsgRequest req;
    std::snprintf(req.value, sizeof req.value, "%s", t.path("missing").c_str());
    std::_Exit(dak::msgOpen(&req));
  });
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.out, "msgOpen: unable to open message file: " + t.path("missing") + "\n");

  // A failed reopen keeps the old file.
  const std::string file = msgtest::buildMessages(t, {{4, "%BFour"}});
  ASSERT_EQ(msgtest::openMessages(file), 0);
  dak::MsgRequest req;
  std::snprintf(req.value, sizeof req.value, "%s", t.path("missing").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(dak::msgReopen(&req), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(lookup(4).text, "Four");

  // No file at all when a message is first needed: exit status 2.
  auto none = msgtest::inChild([&] {
    dak::msgClose();
    ::setenv("DAKMSGS", t.path("missing").c_str(), 1);
    dak::msgn(4);
  });
  EXPECT_EQ(none.status, 2);
}

// The substitution hook issues the same message again from inside its own
// formatting: every level is one more nested lookup.
int nestLimit = 0;
int nestLevel = 0;
char* nestingHook(char, char* pos, char*, const dak::MsgArg*) {
  if (++nestLevel <= nestLimit) dak::msgn(8);
  return pos;
}

TEST_F(MsgFile, TenNestedLookupsWorkTheEleventhEndsTheProcess) {
  TempDir t;
  const std::string file = msgtest::buildMessages(t, {{8, "%BLevel%K"}});
  for (int nested : {10, 11}) {
    auto r = msgtest::inChild([&] {
      ASSERT_EQ(msgtest::openMessages(file), 0);
      dak::MsgSlots s;
      s.subst = &nestingHook;
      dak::msgLoad(&s, nullptr);
      nestLimit = nested;
      dak::msgn(8);
    });
    SCOPED_TRACE(nested);
    if (nested == 10) {
      EXPECT_EQ(r.status, 0);
      std::string expect;
      for (int i = 0; i <= 10; ++i) expect += "Level\n";
      EXPECT_EQ(r.out, expect);
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.out.find("rcurctr overflow reading dakmsgs file.\n"), std::string::npos) << r.out;
    }
  }
}


// A file of another version is used only when it holds message 96 whole
// with its "%s", however many records the text takes: anything else is
// another file named by mistake.
TEST_F(MsgFile, AnotherVersionNeedsMessage96WithItsName) {
  TempDir t;
  const std::string longText =
      "%BMessage file %s has version %i; version %i was expected. " + text200() + " end";
  struct Case {
    const char* what;
    std::string text96;
    bool used;
    const char* continuation = nullptr;  // written over the first record's
  } cases[] = {
      {"one record", "%BMessage file %s has version %i; version %i was expected.", true},
      {"a chain of records", longText, true},
      {"no name in it", "%BVersion %i; version %i was expected.", false},
      // A continuation numbered 0 would lead to the header, whose record
      // ends the text at once: the name's "%s" in the first record must not
      // make such a broken chain pass for a whole text.
      {"a chain continued at record 0", longText, false, "000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string file = msgtest::buildMessages(d, {{4, "%BFour"}, {96, c.text96}});
    patch(file, 0, std::string("\0\0\0\x3d" "61\0\0\0", 9));
    if (c.continuation) patch(file, 96 * dak::kMsgRecLen, c.continuation);
    dak::msgClose();
    dak::MsgRequest req;
    std::snprintf(req.value, sizeof req.value, "%s", file.c_str());
    testing::internal::CaptureStdout();
    const int rc = dak::msgOpen(&req);
    const std::string shown = testing::internal::GetCapturedStdout();
    if (c.used) {
      EXPECT_EQ(rc, 0);
      EXPECT_NE(shown.find("Message file " + file + " has version 61; version 62 was expected."),
                std::string::npos)
          << shown;
      EXPECT_EQ(lookup(4).text, "Four");
    } else {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(shown, "msgOpen: " + file +
                           " is not a message file: its version is 61 and it holds no text of message 96\n");
      EXPECT_EQ(dak::findLogmsgInstance()->fd, -1);
    }
  }
}

// Where the file is looked for: a request of "?" is no name (DAKMSGS
// decides), and a name with a directory in it is opened as it is, never
// looked for along the search path.
TEST_F(MsgFile, RequestedNamesAndTheSearchPath) {
  TempDir t;
  const std::string file = msgtest::buildMessages(t, {{4, "%BFour"}});
  auto r = msgtest::inChild([&] {
    dak::msgClose();
    ::setenv("DAKMSGS", file.c_str(), 1);
    dak::MsgRequest req;
    std::snprintf(req.value, sizeof req.value, "?");
    std::_Exit(dak::msgOpen(&req) == 0 && lookup(4).text == "Four" ? 0 : 3);
  });
  EXPECT_EQ(r.status, 0) << r.out;

  ASSERT_EQ(::mkdir(t.path("sub").c_str(), 0700), 0);
  msgtest::writeFile(t.path("sub/m"), msgtest::readFile(file));
  auto s = msgtest::inChild([&] {
    dak::msgClose();
    dak::instPaths()->ppath = t.dir();
    dak::MsgRequest req;
    std::snprintf(req.value, sizeof req.value, "m");  // a bare name is searched for
    const bool bare = dak::msgOpen(&req) != 0;       // not in the path's directory itself
    dak::msgClose();
    std::snprintf(req.value, sizeof req.value, "sub/m");
    const int slashed = dak::msgOpen(&req);
    dak::msgClose();
    dak::instPaths()->ppath = t.path("sub");
    std::snprintf(req.value, sizeof req.value, "m");
    const int found = dak::msgOpen(&req);
    std::_Exit(bare && slashed != 0 && found == 0 ? 0 : 3);
  });
  EXPECT_EQ(s.status, 0) << s.out;
}

// Run by the next test in a fresh process started from a link to this
// program in a folder of the test's making: opens the message file with
// neither a name nor DAKMSGS, DUZ naming the folder DAKTEST_BESIDE_DUZ
// gives, and prints the file used and message 4's text. With
// DAKTEST_BESIDE_LOADED set the start-up's load comes first.
TEST(MsgFileBeside, Helper) {
  const char* duz = std::getenv("DAKTEST_BESIDE_DUZ");
  if (!duz) GTEST_SKIP() << "run by the test of the file beside the program";
  ::setenv("DUZ", duz, 1);
  if (std::getenv("DAKTEST_BESIDE_LOADED")) dak::msgLoad(nullptr, nullptr);
  testing::internal::CaptureStdout();
  const int rc = dak::msgOpen(nullptr);
  testing::internal::GetCapturedStdout();
  std::printf("BESIDE %d %s [%s]\n", rc, dak::findLogmsgInstance()->fileName.c_str(),
              rc == 0 ? lookup(4).text.c_str() : "");
}

// A program using the library alone, with DAKMSGS unset and no message file
// in the installation directory, finds the file in its own folder or one
// of the two above it, the nearest first, and never further up; once the
// start-up has loaded the message layer it looks only where it was told.
TEST(MsgFileBeside, FoundNearTheProgramUpToTwoFoldersAbove) {
  TempDir t;
  const std::string deep = t.path("x/a/b/c");
  std::filesystem::create_directories(deep);
  std::filesystem::create_directories(t.path("duz"));
  // The program itself, linked (copied on another file system) into the
  // folder, so that its own name is there.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::error_code ec;
  std::filesystem::create_hard_link(self, deep + "/prog", ec);
  if (ec) std::filesystem::copy_file(self, deep + "/prog");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // folder -> message 4
    bool loaded;
    std::string used;  // the folder whose file is used, "" for none
  } cases[] = {
      {"its own folder before the one above", {{"x/a/b/c", "Zero"}, {"x/a/b", "One"}}, false, "x/a/b/c"},
      {"one above before two above", {{"x/a/b", "One"}, {"x/a", "Two"}}, false, "x/a/b"},
      {"two above", {{"x/a", "Two"}, {"x", "Three"}}, false, "x/a"},
      {"three above is too far", {{"x", "Three"}}, false, ""},
      {"the installation directory first", {{"duz", "Duz"}, {"x/a/b/c", "Zero"}}, false, "duz"},
      {"not once loaded", {{"x/a/b/c", "Zero"}}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    for (const auto& [folder, four] : c.files) {
      TempDir built;
      const std::string file = msgtest::buildMessages(built, {{4, "%B" + four}});
      std::filesystem::copy_file(file, t.path(folder + "/dakmsgs"));
      if (folder == c.used) text = four;
    }
    std::map<std::string, std::string> env{{"DAKTEST_BESIDE_DUZ", t.path("duz")}};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
    if (c.loaded) env["DAKTEST_BESIDE_LOADED"] = "1";
    const daktest::RunResult r = daktest::run({deep + "/prog", "--gtest_filter=MsgFileBeside.Helper"}, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const size_t at = r.out.find("BESIDE ");
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    const std::string expect = c.used.empty() ? "BESIDE 1  []"
                                              : "BESIDE 0 " + t.path(c.used + "/dakmsgs") + " [" + text + "]";
    EXPECT_EQ(r.out.substr(at, r.out.find('\n', at) - at), expect);
    for (const auto& [folder, four] : c.files) std::filesystem::remove(t.path(folder + "/dakmsgs"));
  }
}

TEST(WellKnownFds, TerminalEntriesStay) {
  const auto before = dak::wellKnownFds;
  dak::setWellKnownFd("tty", 9);
  for (size_t n = 0; n < before.size(); ++n) EXPECT_EQ(dak::wellKnownFds[n].fd, before[n].fd) << n;
  dak::setWellKnownFd("srt", 9);
  EXPECT_EQ(dak::wellKnownFds[4].fd, 9);
  dak::setWellKnownFd("srt", before[4].fd);
}

// Before the exit slot is filled the process leaves with the status's low
// byte, except that a status that is not 0 never leaves as 0: 256 or -256
// would tell a script the command succeeded.
TEST(ProcExit, NonZeroStatusNeverLeavesAsZero) {
  const struct {
    int status;
    int leaves;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {255, 255}, {256, 2}, {512, 2},
               {-256, 2}, {257, 1}, {-1, 255}, {0x10000, 2}};
  for (const auto& c : cases) {
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      dak::msgSetExitSlot(nullptr);
      dak::procExit(0, c.status);
    });
    EXPECT_EQ(end.signal, 0) << c.status << end.out;
    EXPECT_EQ(end.status, c.leaves) << c.status << end.out;
  }
}

}  // namespace
