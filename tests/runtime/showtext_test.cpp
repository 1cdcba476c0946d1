// The shown form of outside text: control characters and bytes that are no
// character of the session code page become "\xNN"; the rest stays.
#include <gtest/gtest.h>

#include <string>

#include "runtime/cpattrib.h"
#include "runtime/showtext.h"
#include "support/oracle.h"

using namespace dak;

TEST(ShowText, SingleByteSessions) {
  struct Case {
    std::string in, shown;
  };
  const Case latin1[] = {
      {"plain name", "plain name"},
      {"a\x1b[31mb", "a\\x1B[31mb"},
      {std::string("n\0m", 3), "n\\x00m"},
      {"tab\there\x7f", "tab\\x09here\\x7F"},
      {"\x9b" "c1 \xe9t\xe9 \xff", "\\x9Bc1 \xe9t\xe9 \xff"},  // C1 escaped, Latin-1 kept
  };
  for (const Case& c : latin1) EXPECT_EQ(utShownText(c.in), c.shown) << c.shown;
  // IBM850 has graphic characters at 0x80-0x9F.
  cpAttrib ibm = cpMakeSingleByte("IBM850");
  cpSessionScope scope(&ibm);
  EXPECT_EQ(utShownText("\x9b\x81\x1b"), "\x9b\x81\\x1B");
}

// Each UTF-8 piece is kept exactly when Python decodes it as one character
// that is no control character.
TEST(ShowText, Utf8SessionAgreesWithPython) {
  cpAttrib utf8 = cpMakeUtf8();
  cpSessionScope scope(&utf8);
  const std::string pieces[] = {
      "a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc2\x9b", "\xc0\xaf", "\xed\xa0\x80",
      "\xf4\x90\x80\x80", "\xff", "\x80", "\xe2\x82", "\x07", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf"};
  std::string input;
  for (const auto& p : pieces) input += daktest::hexOf(p) + "\n";
  const std::string verdicts = daktest::python(
      "import sys, unicodedata\n"
      "for h in sys.stdin.read().split():\n"
      "    b = bytes.fromhex(h)\n"
      "    try:\n"
      "        s = b.decode('utf-8')\n"
      "        ok = len(s) == 1 and unicodedata.category(s) != 'Cc'\n"
      "    except UnicodeDecodeError:\n"
      "        ok = False\n"
      "    print('1' if ok else '0', end='')\n",
      input);
  ASSERT_EQ(verdicts.size(), std::size(pieces));
  for (size_t i = 0; i < std::size(pieces); ++i) {
    const std::string& p = pieces[i];
    std::string escaped;
    for (unsigned char b : p) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      escaped += hex;
    }
    EXPECT_EQ(utShownText(p), verdicts[i] == '1' ? p : escaped) << daktest::hexOf(p);
  }
}

TEST(ShowText, DoubleByteSessionNeedsTrailBytes) {
  cpAttrib sjis = cpMakeDbcs("SHIFT-JIS", 0x81, 0x9f, 0x40, 0xfc);
  cpSessionScope scope(&sjis);
  EXPECT_EQ(utShownText("\x82\xa0x"), "\x82\xa0x");  // lead and trail
  EXPECT_EQ(utShownText("\x82\x1b"), "\\x82\\x1B");   // lead without a trail
  EXPECT_EQ(utShownText("x\x82"), "x\\x82");          // cut at the end
  char one[5];
  utShowByte(0x82, one);
  EXPECT_STREQ(one, "\\x82");
  utShowByte('A', one);
  EXPECT_STREQ(one, "A");
}

// In the double-byte pages the bytes 0x80-0x9F that begin no character are
// no character of the page either; in the EUC pages they are the C1
// controls (0x9B opens a control sequence as ESC "[" does), shown escaped.
TEST(ShowText, DoubleByteSessionEscapesC1Bytes) {
  cpAttrib euc = cpMakeDbcs("KSC5601", 0xa1, 0xfe, 0xa1, 0xfe);
  cpSessionScope scope(&euc);
  EXPECT_EQ(utShownText("a\x9b" "2Jb"), "a\\x9B2Jb");
  EXPECT_EQ(utShownText("\x80\x85\x9f"), "\\x80\\x85\\x9F");
  EXPECT_EQ(utShownText("\xb0\xa1\xa0x"), "\xb0\xa1\xa0x");  // a character, then 0xA0 kept
  char one[5];
  utShowByte(0x9b, one);
  EXPECT_STREQ(one, "\\x9B");
  cpAttrib sjis = cpMakeDbcs("SHIFT-JIS", 0x81, 0x9f, 0x40, 0xfc);
  cpSessionScope inner(&sjis);
  EXPECT_EQ(utShownText("\x80\x82\xa0\xb1"), "\\x80\x82\xa0\xb1");  // a lead byte stays one
  // CP936's 0x80 is the euro sign (glibc's CP936 gives U+20AC for it).
  cpAttrib gbk = cpMakeDbcs("CP936", 0x81, 0xfe, 0x40, 0xfe);
  gbk.flags |= CP_CP936;
  cpSessionScope third(&gbk);
  EXPECT_EQ(utShownText("\x80 5\x9b"), "\x80 5\\x9B");
}
