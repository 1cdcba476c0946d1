// Message texts across code pages, each case in a forked child: the message
// file's records into the session code page (with the fit check of the
// last record), the terminal writer into the terminal's code page and the
// log writer into the log's, checked against glibc iconv.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "codepage/cpreader.h"
#include "codepage/msgtext.h"
#include "codepage/iconvtext.h"
#include "driver/logwriter.h"
#include "runtime/msg/msgfile.h"
#include "runtime/msg/msginst.h"
#include "runtime/msg/msgout.h"
#include "runtime/msg/msgtestutil.h"

namespace {

using namespace dak;

const std::string kLatin = "Caf\xE9 cr\xE8me";  // ISO-8859-1 bytes

std::string latinToUtf8(const std::string& s) {
  return daktest::iconvOrFail("ISO-8859-1", "UTF-8", s);
}

// A Latin-1 catalogue built into a message file marked ISO8859-1: 1 a short
// text, 2 a chained text whose last record grows past the limit in UTF-8,
// 3 a chained text that still fits.
std::string buildLatinCatalogue(const msgtest::TempDir& t) {
  const std::string ascii300(300, 'a'), ascii225(225, 'b'), e80(80, '\xE9');
  msgtest::writeFile(t.path("cat.txt"), "1\t%B" + kLatin + " %s (1).\n"
                                            "2\t%B" + ascii300.substr(2) + e80 + "\n"
                                            "3\t%B" + ascii225.substr(2) + e80 + "\n");
  const daktest::RunResult r = msgtest::build({t.path("cat.txt")}, t.path("msgs"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return t.path("msgs");
}

// The map this build compiled, with the message layer's conversions
// installed as the code-page set-up installs them.
void openMap() {
  static const std::string map = DAK_TEST_BINARY_DIR "/../convmap.cp";
  convMapFileName = map.c_str();
  if (ccOpenConvMap() != 0) std::printf("no map\n");
  ccInstallMessageConversions();
}

std::string lookup(int number, std::initializer_list<MsgArg> args = {}) {
  char raw[kMsgRawMax + 1] = {};
  char out[kMsgBufSize] = {};
  msgfnd(number, raw, out, args);
  return out;
}

TEST(MsgCodePages, FileTextsReachTheSessionCodePage) {
  msgtest::TempDir t;
  const std::string file = buildLatinCatalogue(t);
  const daktest::ForkedEnd r = msgtest::inChild([&] {
    openMap();
    if (msgtest::openMessages(file) != 0) std::printf("not opened\n");
    msgSetData(4, "utf-8");
    std::printf("[%s]\n", lookup(1, {"x"}).c_str());
    std::printf("[%s]\n", lookup(1, {"x"}).c_str());  // again, from the cache
    std::printf("[%s]\n", lookup(2).c_str());
    std::printf("[%s]\n", lookup(3).c_str());
    // Back to the file's own code page: no conversion, the cache refilled.
    msgSetData(4, "iso8859-1");
    std::printf("[%s]\n", lookup(1, {"x"}).c_str());
  });
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string first = "[" + latinToUtf8(kLatin + " x (1).") + "]\n";
  const std::string third =
      "[" + std::string(223, 'b') + latinToUtf8(std::string(80, '\xE9')) + "]\n";
  EXPECT_EQ(r.out, first + first +
                       "[Exceeded maximum message size while processing message number 2]\n" +
                       third + "[" + kLatin + " x (1).]\n");
}

// A text whose conversion into the session code page comes to 399 bytes is
// shown whole; one of 400 or 401 bytes is past the limit of a message text
// (the cache and the callers keep fewer than 400 bytes) and gives the
// size message instead, never a text cut short or overrunning.
TEST(MsgCodePages, ConvertedTextAtTheSizeLimit) {
  msgtest::TempDir t;
  // 80 Latin-1 letters grow by a byte each in UTF-8: a file text of
  // 319 + k bytes becomes 399 + k.
  const std::string e80(80, '\xE9');
  std::string cat;
  for (int k = 0; k < 3; ++k)
    cat += std::to_string(10 + k) + "\t%B" + std::string(237 + k, 'a') + e80 + "\n";
  msgtest::writeFile(t.path("cat.txt"), cat);
  const daktest::RunResult built = msgtest::build({t.path("cat.txt")}, t.path("msgs"));
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const daktest::ForkedEnd r = msgtest::inChild([&] {
    openMap();
    if (msgtest::openMessages(t.path("msgs")) != 0) std::printf("not opened\n");
    msgSetData(4, "utf-8");
    for (int n : {10, 11, 12}) {
      char raw[kMsgRawMax + kMsgRecLen + 1] = {};
      char out[kMsgBufSize] = {};
      msgfnd(n, raw, out, {});
      std::printf("%zu [%s]\n", std::strlen(raw), out);
    }
  });
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string whole = std::string(237, 'a') + latinToUtf8(e80);
  ASSERT_EQ(whole.size() + 2, 399u);
  EXPECT_EQ(r.out, "399 [" + whole + "]\n" +
                       "64 [Exceeded maximum message size while processing message number 11]\n" +
                       "64 [Exceeded maximum message size while processing message number 12]\n");
}

TEST(MsgCodePages, TerminalWriterConvertsBothWays) {
  struct Case {
    const char* session;
    const char* terminal;
    std::string text;
    const char* from;
    const char* to;
  } cases[] = {{"iso8859-1", "utf-8", kLatin, "ISO-8859-1", "UTF-8"},
               {"utf-8", "iso8859-1", latinToUtf8(kLatin), "UTF-8", "ISO-8859-1"}};
  for (const Case& c : cases) {
    const daktest::ForkedEnd r = msgtest::inChild([&] {
      openMap();
      ccConvHandle term = nullptr;
      if (ccGetConvTablePtr(c.session, c.terminal, 0, &term) != 0) std::printf("no conversion\n");
      msgSetTermConv(term);
      msgIomsgw(nullptr, 0, c.text.c_str(), static_cast<int>(c.text.size()), '\n', 0);
      msgSetTermConv(nullptr);
      msgIomsgw(nullptr, 0, c.text.c_str(), static_cast<int>(c.text.size()), '\n', 0);
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, daktest::iconvOrFail(c.from, c.to, c.text) + "\n" + c.text + "\n")
        << c.session << " -> " << c.terminal;
  }
}

TEST(MsgCodePages, LogWriterWritesTheLogCodePage) {
  msgtest::TempDir t;
  const daktest::ForkedEnd r = msgtest::inChild([&] {
    openMap();
    if (msgtest::openMessages(msgtest::builtCatalogue()) != 0) std::printf("not opened\n");
    msgSetData(4, "iso8859-1");
    msgSetData(6, "utf-8");
    dblgCurrent()->present = true;
    if (dblgopn(t.path("db").c_str()) != 0) std::printf("log not opened\n");
    logmsgw(nullptr, 1, kLatin.c_str(), static_cast<int>(kLatin.size()), '\n');
    dblgcls();
  });
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string log = msgtest::readFile(t.path("db.lg"));
  EXPECT_NE(log.find(" " + latinToUtf8(kLatin) + "\n"), std::string::npos) << log;
}

TEST(MsgCodePages, ConvertKeepsWhatFitsAndNeverLosesAText) {
  const daktest::ForkedEnd r = msgtest::inChild([] {
    openMap();
    ccConvHandle toUtf8 = nullptr, toLatin = nullptr;
    if (ccGetConvTablePtr("iso8859-1", "utf-8", 0, &toUtf8) != 0 ||
        ccGetConvTablePtr("utf-8", "iso8859-1", 0, &toLatin) != 0)
      std::printf("no conversion\n");
    char out[8];
    // "\xE9\xE9\xE9\xE9" needs 8 bytes in UTF-8: 7 fit, the answer is -1.
    const int n = ccConvertMessage(toUtf8, "\xE9\xE9\xE9\xE9", 4, out, sizeof out);
    std::printf("%d %zu\n", n, std::strlen(out));
    // UTF-8 input the conversion refuses (a continuation byte first) is
    // copied as it is.
    const int m = ccConvertMessage(toLatin, "\xA9x", 2, out, sizeof out);
    std::printf("%d %s\n", m, std::string(out) == "\xA9x" ? "copied" : "changed");
    std::printf("%d %s\n", ccConvertMessage(nullptr, "plain", 5, out, sizeof out), out);
    // Through the message layer, and after the reader's reset nothing is
    // converted (its handles went with the reader).
    std::printf("%d\n", msgConvert(toUtf8, "\xE9", 1, out, sizeof out));
    msgSetData(4, "utf-8");
    ccResetReader();
    std::printf("%d %d\n", findLogmsgInstance()->conv == nullptr, findLogmsgInstance()->termConv == nullptr);
  });
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "-1 6\n2 copied\n5 plain\n2\n1 1\n");
}

}  // namespace
