// Tests of the conversion engine: the installed single-byte conversions
// against glibc iconv, check and counting modes, dispatch (unknown kinds
// fail), two-step conversions, sizing, SHIFT-JIS and EUC against glibc
// iconv, the string and character wrappers, and the worst-case sizes
// against every shipped pair of a few pages.
#include "codepage/convert.h"


#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codepage/cptest.h"
#include "codepage/iconvtext.h"
#include "support/oracle.h"

namespace dak {
namespace {

using daktest::MsgCapture;

using daktest::iconvText;

// The iconv name of each map name the generator ships as a Latin page.
const std::map<std::string, std::string> kIconvNames = {
    {"ISO8859-1", "ISO-8859-1"}, {"ISO8859-2", "ISO-8859-2"}, {"ISO8859-15", "ISO-8859-15"},
    {"ROMAN-8", "HP-ROMAN8"},   {"IBM850", "IBM850"},         {"IBM852", "IBM852"},
    {"IBM857", "IBM857"},       {"IBM858", "IBM858"},         {"IBM861", "IBM861"},
    {"IBM437", "IBM437"},       {"IBM037", "IBM037"},         {"IBM278", "IBM278"},
    {"IBM500", "IBM500"},       {"IBM297", "IBM297"},         {"IBM273", "IBM273"},
    {"IBM277", "IBM277"},       {"IBM284", "IBM284"},         {"1250", "CP1250"},
    {"1252", "CP1252"},         {"1254", "CP1254"},           {"1257", "CP1257"}};

ccConvHandle table1(const uint8_t* t) { return ccNewHandle(1, t, 256); }

class Engine : public daktest::CpTest {};

TEST_F(Engine, InstalledConversionsAgreeWithIconvAndRoundTrip) {
  const std::string map = daktest::builtConvMap();
  convMapFileName = map.c_str();
  ASSERT_EQ(ccOpenConvMap(), 0);
  int n = 0;
  const ccTocEntry* toc = ccTocEntries(&n);
  int conversions = 0;
  long compared = 0;
  for (int i = 0; i < n; ++i) {
    // The single-byte tables; the Unicode and double-byte conversions have
    // their own tests (unicode_test.cpp).
    if (toc[i].type != 1 || toc[i].kindByte != 1) continue;
    const std::string a = toc[i].source, b = toc[i].target;
    ++conversions;
    ASSERT_TRUE(kIconvNames.count(a) && kIconvNames.count(b)) << a << " " << b;
    ccConvHandle fwd = nullptr, back = nullptr;
    ASSERT_EQ(ccGetConvTablePtr(a.c_str(), b.c_str(), CC_EXACT, &fwd), 0) << a << " " << b;
    ASSERT_EQ(ccGetConvTablePtr(b.c_str(), a.c_str(), CC_EXACT, &back), 0);
    for (int c = 0; c < 256; ++c) {
      const uint8_t in = static_cast<uint8_t>(c);
      const uint8_t mid = ccConvertChar(in, fwd);
      EXPECT_EQ(ccConvertChar(mid, back), in) << a << " -> " << b << " byte " << c;
      std::string out;
      if (iconvText(kIconvNames.at(a).c_str(), kIconvNames.at(b).c_str(), std::string(1, static_cast<char>(in)), &out) &&
          out.size() == 1) {
        EXPECT_EQ(mid, static_cast<uint8_t>(out[0])) << a << " -> " << b << " byte " << c;
        ++compared;
      }
    }
  }
  EXPECT_EQ(conversions, 40);  // iso8859-1 to 20 Latin pages and back
  EXPECT_GT(compared, 40 * 150);
}

// A single-byte text cut by its UTF-8 output area ends in blanks and a NUL
// after the whole characters that fit before that NUL: the NUL never takes
// the place of a character's last byte. Whole forms from glibc iconv.
TEST_F(Engine, ACutUtf8OutputKeepsOnlyWholeCharacters) {
  openBuiltMap();
  ccConvHandle h = nullptr;
  ASSERT_EQ(ccGetConvTablePtr("ISO8859-1", "UTF-8", 0, &h), 0);
  for (const std::string& text : {std::string("x\xE9\xE9\xE9"), std::string("\xE9\xE9\xE9\xE9"),
                                 std::string("ab\xE9\xE9" "c")}) {
    const std::string whole = daktest::iconvOrFail("ISO-8859-1", "UTF-8", text);
    for (int32_t size = 1; size < static_cast<int32_t>(whole.size()); ++size) {
      SCOPED_TRACE(daktest::hexOf(text) + " in " + std::to_string(size));
      // The head: the forms of the first characters that end before the NUL.
      std::string head;
      for (const char c : text) {
        const std::string form = daktest::iconvOrFail("ISO-8859-1", "UTF-8", std::string(1, c));
        if (head.size() + form.size() > static_cast<size_t>(size - 1)) break;
        head += form;
      }
      std::string want = head + std::string(static_cast<size_t>(size - 1) - head.size(), ' ');
      want += '\0';
      std::vector<uint8_t> out(static_cast<size_t>(size), 0xEE);
      int32_t got = 0;
      EXPECT_EQ(ccConvertBytes(out.data(), size, reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<int32_t>(text.size()), h, &got), 4);
      EXPECT_EQ(got, size);
      EXPECT_EQ(daktest::hexOf(std::string(out.begin(), out.end())), daktest::hexOf(want));
    }
  }
}

TEST_F(Engine, NullHandleCopies) {
  const uint8_t in[] = "abc";
  uint8_t out[8] = {};
  int32_t len = -1;
  EXPECT_EQ(ccConvertBytes(out, 4, in, 4, nullptr, &len), 0);
  EXPECT_EQ(len, 4);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "abc");
  EXPECT_EQ(ccConvertBytes(out, 3, in, 4, nullptr, &len), 4);
  EXPECT_EQ(len, 0);
  int32_t chars = 0;
  EXPECT_EQ(ccConvertBytesCount(out, 8, in, 3, nullptr, &len, &chars), 3);
  EXPECT_EQ(chars, 3);
  EXPECT_EQ(ccCharCount, 0);
}

TEST_F(Engine, TableCheckAndCountingModes) {
  uint8_t ident[256], upper[256];
  for (int i = 0; i < 256; ++i) ident[i] = upper[i] = static_cast<uint8_t>(i);
  upper[static_cast<uint8_t>('b')] = 'B';
  const ccConvHandle same = table1(ident), up = table1(upper);
  const uint8_t in[] = {'a', 'b', 'c', 0, 'b'};
  uint8_t out[8] = {};
  int32_t len = 0;
  EXPECT_EQ(ccConvertBytesCheck(out, 8, in, 3, same, &len), 0);
  EXPECT_EQ(ccConvertBytesCheck(out, 8, in, 3, up, &len), -3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "aBc");  // still converted
  EXPECT_EQ(ccCheck, 0);
  EXPECT_EQ(ccConvertBytes(out, 2, in, 3, up, &len), 4);
  EXPECT_EQ(len, 0);
  int32_t chars = 0;
  EXPECT_EQ(ccConvertBytesCount(out, 8, in, 5, up, &len, &chars), -27);
  EXPECT_EQ(chars, 3);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(ccConvertBytesCount(out, 8, in, 3, up, &len, &chars), 0);
  EXPECT_EQ(chars, 3);
  EXPECT_EQ(ccCharCount, 0);
}

TEST_F(Engine, KindsWithoutAConversionFail) {
  const uint8_t in[] = "text";
  // UTF-8 input that starts with a continuation byte.
  const uint8_t cont[] = {0x85, 'a', 'b'};
  for (int k : {18, 20, 22, 24, 26, 50}) {
    uint8_t out[16] = {1};
    int32_t len = -1;
    EXPECT_EQ(ccConvertBytes(out, 16, cont, 3, ccNewHandle(static_cast<uint64_t>(k), nullptr, 0), &len), 3) << k;
    EXPECT_EQ(len, 0) << k;
  }
  // Kinds no conversion stands behind, and kinds whose data is missing (an
  // ICU kind without a converter, a double-byte kind without its mapping):
  // a failure code, never success with an empty result.
  for (int k : {0, 2, 8, 16, 31, 49, 100, 127, 5, 6, 17, 29, 30, 81, 89}) {
    uint8_t out[16] = {'x'};
    int32_t len = -1;
    const ccConvHandle h = ccNewHandle(static_cast<uint64_t>(k), nullptr, 512);
    const int16_t rc = ccConvertBytes(out, 16, in, 4, h, &len);
    EXPECT_TRUE(rc > 0) << k << " gave " << rc;
    EXPECT_EQ(len, 0) << k;
    char copy[16] = "z";
    EXPECT_NE(ccConvertCopy(copy, "abc", h), 0) << k;
  }
  // A kind no conversion exists for: the two copies answer as the byte
  // conversion does, with an empty text.
  for (int k : {0, 2, 8, 16, 31, 49, 100, 127}) {
    const ccConvHandle h = ccNewHandle(static_cast<uint64_t>(k), nullptr, 512);
    uint8_t out[16] = {'x'};
    int32_t len = -1;
    const int16_t bytesRc = ccConvertBytes(out, 16, in, 4, h, &len);
    EXPECT_EQ(bytesRc, 3) << k;
    char copy[16] = "zz";
    EXPECT_EQ(ccConvertCopy(copy, "abc", h), bytesRc) << k;
    EXPECT_STREQ(copy, "") << k;
    char part[16] = "zz";
    EXPECT_EQ(ccConvCopyLen(part, "abcdef", 3, h), bytesRc) << k;
    EXPECT_STREQ(part, "") << k;
  }
}

TEST_F(Engine, TwoStepConversions) {
  uint8_t rot[256], xorTable[256], back[256];
  for (int i = 0; i < 256; ++i) {
    rot[i] = static_cast<uint8_t>(i + 1);
    xorTable[i] = static_cast<uint8_t>(i ^ 0x20);
    back[i] = static_cast<uint8_t>(i - 1);
  }
  const ccConvHandle legs[2] = {table1(rot), table1(xorTable)};
  const ccConvHandle two = ccNewHandle(7, legs, sizeof legs);
  uint8_t in[] = {'a', 'b', 0, 'c'};
  uint8_t out[8] = {};
  int32_t len = 0;
  EXPECT_EQ(ccConvertBytes(out, 8, in, 4, two, &len), 0);
  ASSERT_EQ(len, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], static_cast<uint8_t>((in[i] + 1) ^ 0x20));
  // In place, and check mode over the two legs.
  uint8_t buf[] = {'q', 'r'};
  EXPECT_EQ(ccConvertBytes(buf, 2, buf, 2, two, &len), 0);
  EXPECT_EQ(buf[0], static_cast<uint8_t>(('q' + 1) ^ 0x20));
  const ccConvHandle roundLegs[2] = {table1(rot), table1(back)};
  const ccConvHandle round = ccNewHandle(7, roundLegs, sizeof roundLegs);
  EXPECT_EQ(ccConvertBytesCheck(out, 8, in, 4, round, &len), 0);
  EXPECT_EQ(ccConvertBytesCheck(out, 8, in, 4, two, &len), -3);
  // Counting through the first (table) leg: the stop at the zero byte is
  // reported and the part before it converted.
  int32_t chars = 0;
  EXPECT_EQ(ccConvertBytesCount(out, 8, in, 4, two, &len, &chars), -27);
  EXPECT_EQ(chars, 2);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(out[1], static_cast<uint8_t>(('b' + 1) ^ 0x20));
  EXPECT_EQ(ccCharCount, 0);
}

// A first leg that refuses its input answers as the direct conversion
// would (3 bad input, 6 an unpaired surrogate), with nothing written: the
// callers tell bad text, which they report per value and go on, from a
// failure of the conversion itself (1, no memory).
TEST_F(Engine, TwoStepKeepsTheFirstLegsRefusal) {
  uint8_t rot[256];
  for (int i = 0; i < 256; ++i) rot[i] = static_cast<uint8_t>(i + 1);
  const uint8_t cutUtf8[] = {'a', 0xC3};
  const uint8_t loneLow[] = {'a', 0, 0x00, 0xDC};  // UTF-16LE "a", DC00
  struct Case {
    const char* what;
    uint64_t firstKind;
    const uint8_t* in;
    int32_t len;
    int16_t want;
  } const cases[] = {{"UTF-8 cut inside a character", 22, cutUtf8, 2, 3},
                     {"UTF-16 with a lone low surrogate", 23, loneLow, 4, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ccConvHandle first = ccNewHandle(c.firstKind, nullptr, 0);
    uint8_t direct[16];
    int32_t len = 0;
    ASSERT_EQ(ccConvertBytes(direct, sizeof direct, c.in, c.len, first, &len), c.want);
    const ccConvHandle legs[2] = {first, table1(rot)};
    const ccConvHandle two = ccNewHandle(7, legs, sizeof legs);
    uint8_t untouched[16];
    std::memset(untouched, 9, sizeof untouched);
    len = 5;
    EXPECT_EQ(ccConvertBytes(untouched, sizeof untouched, c.in, c.len, two, &len), c.want);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(untouched[0], 9);
    int32_t chars = 0;
    EXPECT_EQ(ccConvertBytesCount(untouched, sizeof untouched, c.in, c.len, two, &len, &chars),
              c.want);
    EXPECT_EQ(ccCharCount, 0);
    EXPECT_EQ(ccConvertBytesCheck(untouched, sizeof untouched, c.in, c.len, two, &len), c.want);
    EXPECT_EQ(ccCheck, 0);
  }
}

// A replacement in the first leg is reported as the direct conversion
// reports it (-2), not hidden by a clean second leg: the large-object code
// refuses replaced text, and a byte order that takes two steps must not let
// it through. Shift-JIS 0xFF has no character.
TEST_F(Engine, TwoStepReportsTheFirstLegsReplacements) {
  const std::string map = daktest::builtConvMap();
  convMapFileName = map.c_str();
  ASSERT_EQ(ccOpenConvMap(), 0);
  ccConvHandle toUtf16 = nullptr;
  ASSERT_EQ(ccGetConvTablePtr("SHIFT-JIS", "UTF-16", 0, &toUtf16), 0);
  const uint8_t in[] = {'a', 0xFF};
  uint8_t out[16] = {};
  int32_t len = 0;
  ASSERT_EQ(ccConvertBytes(out, 16, in, 2, toUtf16, &len), -2);

  const ccConvHandle legs[2] = {toUtf16, ccNewHandle(23, nullptr, 0)};
  const ccConvHandle two = ccNewHandle(7, legs, sizeof legs);
  EXPECT_EQ(ccConvertBytes(out, 16, in, 2, two, &len), -2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len)), "a\xEF\xBF\xBD");
  // A first leg without replacements still gives the second leg's result.
  EXPECT_EQ(ccConvertBytes(out, 16, in, 1, two, &len), 0);
  EXPECT_EQ(len, 1);
  // Counting mode keeps the replacement too.
  int32_t chars = 0;
  EXPECT_EQ(ccConvertBytesCount(out, 16, in, 2, two, &len, &chars), -2);
  EXPECT_EQ(chars, 2);

  // The installed big-endian conversion, whatever steps it takes.
  ccConvHandle toBig = nullptr;
  ASSERT_EQ(ccGetConvTablePtr("SHIFT-JIS", "UTF-16BE", 0, &toBig), 0);
  EXPECT_EQ(ccConvertBytes(out, 16, in, 2, toBig, &len), -2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len)),
            std::string("\0a\xFF\xFD", 4));
}

TEST_F(Engine, Sizing) {
  auto h = [](uint64_t k) { return ccNewHandle(k, nullptr, 0); };
  EXPECT_EQ(ccLConversionExpansion(10, h(17), 25), 24);
  EXPECT_EQ(ccLConversionExpansion(10, h(17), 100), 30);
  struct Case {
    uint64_t kind;
    int32_t out;
  } const cases[] = {{1, 10}, {3, 20}, {5, 20}, {6, 15}, {21, 15}, {26, 40}, {89, 40}, {30, 10}, {0x0218, 20}};
  for (const Case& c : cases) EXPECT_EQ(ccLConversionExpansion(10, h(c.kind), 1000), c.out) << c.kind;
  EXPECT_EQ(ccLConversionExpansion(10, nullptr, 1000), 10);
  EXPECT_EQ(ccLConversionExpansion(10, ccUnknownHandle(), 1000), 30);
  const ccConvHandle legs[2] = {h(19), h(26)};
  EXPECT_EQ(ccLConversionExpansion(10, ccNewHandle(7, legs, sizeof legs), 1000), 40);
  const ccConvHandle legs2[2] = {h(1), h(17)};
  EXPECT_EQ(ccLConversionExpansion(10, ccNewHandle(7, legs2, sizeof legs2), 1000), 30);
  const ccConvHandle utf16ToUcs4[2] = {h(23), h(26)};  // through UTF-8
  EXPECT_EQ(ccLConversionExpansion(10, ccNewHandle(7, utf16ToUcs4, sizeof utf16ToUcs4), 1000), 20);
  EXPECT_EQ(ccConversionExpansion(20000, h(17)), 31999);

  EXPECT_EQ(ccConversionShrinkage(h(1)), 0);
  EXPECT_EQ(ccConversionShrinkage(nullptr), 0);
  EXPECT_EQ(ccConversionShrinkage(h(4)), 1);
  EXPECT_EQ(ccConversionShrinkage(ccUnknownHandle()), 1);
  EXPECT_EQ(ccConversionShrinkage(ccNewHandle(7, legs2, sizeof legs2)), 0);

  EXPECT_EQ(ccConversionType(nullptr), 2);
  EXPECT_EQ(ccConversionType(h(1600)), 1);
  EXPECT_EQ(ccConversionType(h(0x0218)), 24);
  EXPECT_EQ(ccConversionType(h(0x0606)), 6);

  const std::string map = daktest::builtConvMap();
  convMapFileName = map.c_str();
  ASSERT_EQ(ccOpenConvMap(), 0);
  int32_t size = 1000;
  EXPECT_EQ(ccBufferSizeAdjust("iso8859-1", "ibm850", &size), 0);
  EXPECT_EQ(size, 1000);
  EXPECT_EQ(ccBufferSizeAdjust("iso8859-1", "koi8-r", &size), -25);
  EXPECT_EQ(ccBufferSizeAdjust("iso8859-1", nullptr, &size), 0);
}

TEST_F(Engine, ShiftJisAndEucAgreeWithIconv) {
  long compared = 0;
  for (int s1 = 0x81; s1 <= 0xEF; ++s1) {
    if (s1 > 0x9F && s1 < 0xE0) continue;
    for (int s2 = 0x40; s2 <= 0xFC; ++s2) {
      if (s2 == 0x7F) continue;
      const std::string sj{static_cast<char>(s1), static_cast<char>(s2)};
      std::string euc;
      if (!iconvText("SHIFT_JIS", "EUC-JP", sj, &euc) || euc.size() != 2) continue;
      uint8_t out[4];
      int32_t len = 0;
      ASSERT_EQ(ccSJIS2EUCBytes(out, 4, reinterpret_cast<const uint8_t*>(sj.data()), 2, &len), 0);
      ASSERT_EQ(len, 2);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), euc) << std::hex << s1 << " " << s2;
      uint8_t back[4];
      ASSERT_EQ(ccEUC2SJISBytes(back, 4, out, 2, &len), 0);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 2), sj);
      ++compared;
    }
  }
  EXPECT_GT(compared, 6000);
}

TEST_F(Engine, ShiftJisAndEucEdges) {
  auto sjis = [](const std::string& in, int32_t size, int32_t* len) {
    std::vector<uint8_t> out(static_cast<size_t>(size) + 1);
    const int16_t rc = ccSJIS2EUCBytes(out.data(), size, reinterpret_cast<const uint8_t*>(in.data()),
                                       static_cast<int32_t>(in.size()), len);
    return std::make_pair(rc, std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(*len)));
  };
  int32_t len = 0;
  EXPECT_EQ(sjis("a\x82", 8, &len).first, 3);  // ends with a lead byte
  EXPECT_EQ(len, 1);
  EXPECT_EQ(sjis("\xB1", 8, &len).second, "\x8E\xB1");  // half-width katakana
  EXPECT_EQ(sjis("\x82\x30", 8, &len).second, "\x82\x30");  // second byte out of range
  EXPECT_EQ(sjis("a\xB1", 2, &len).first, 4);
  EXPECT_EQ(len, 1);
  uint8_t out[8];
  const uint8_t kana[] = {0x8E, 0xB1};
  ASSERT_EQ(ccEUC2SJISBytes(out, 8, kana, 2, &len), 0);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(out[0], 0xB1);
  const uint8_t cut[] = {'a', 0xA4};
  EXPECT_EQ(ccEUC2SJISBytes(out, 8, cut, 2, &len), 3);

  const uint8_t sjText[] = {0xB1, 0x82, 0xA0, 0xB2, 'a', 0xDF, 0, 0xB1};
  EXPECT_EQ(ccSJISKanaBytes(sjText, 8), 3);
  EXPECT_EQ(ccSJISKanaBytes(sjText, 3), 1);
  const uint8_t eucText[] = {0x8E, 0xB1, 0xA4, 0xA2, 0x8E, 0xE0, 0x8E, 0xDF, 0};
  EXPECT_EQ(ccEUCKanaBytes(eucText, 9), 2);

  // In place, SHIFT-JIS grows: the string wrapper cuts and terminates.
  char text[] = "\xB1\xB2";
  const ccConvHandle toEuc = ccNewHandle(3, nullptr, 0);
  EXPECT_EQ(ccConvertString(text, toEuc), 4);
  EXPECT_EQ(std::string(text), "\x8E\xB1");
  MsgCapture cap;
  EXPECT_EQ(ccConvertChar(0xB1, toEuc), 0);
  EXPECT_EQ(ccConvertChar(0xB1, ccNewHandle(4, nullptr, 0)), 0);
  ASSERT_EQ(cap.msgs.all.size(), 2u);
  EXPECT_NE(cap.msgs.all[0].second.find("Conversion from SHIFT-JIS to EUCJIS"), std::string::npos);
  EXPECT_NE(cap.msgs.all[1].second.find("Conversion from EUCJIS to SHIFT-JIS"), std::string::npos);
}

TEST_F(Engine, StringAndCharacterWrappers) {
  uint8_t t[256];
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
  const ccConvHandle up = table1(t);
  char s[] = "mixed Text";
  EXPECT_EQ(ccConvertString(s, up), 0);
  EXPECT_STREQ(s, "MIXED TEXT");
  EXPECT_EQ(ccConvertString(s, nullptr), 0);
  char d[16];
  EXPECT_EQ(ccConvertCopy(d, "abc", up), 0);
  EXPECT_STREQ(d, "ABC");
  EXPECT_EQ(ccConvertCopy(d, "abc", nullptr), 0);
  EXPECT_STREQ(d, "abc");
  std::memset(d, 'z', sizeof d);
  EXPECT_EQ(ccConvCopyLen(d, "abcdef", 3, nullptr), 0);
  EXPECT_STREQ(d, "abc");
  EXPECT_EQ(ccConvCopyLen(d, "abcdef", 4, up), 0);
  EXPECT_EQ(std::string(d, 4), "ABCD");
  char buf[] = "xyz";
  EXPECT_EQ(ccConvBuf(buf, up, 2), 0);
  EXPECT_STREQ(buf, "XYz");
  uint16_t w = 0;
  EXPECT_EQ(ccConvertWide(&w, 'q', up), 0);
  EXPECT_EQ(w, 'Q');
  EXPECT_EQ(ccConvertWide(&w, 0x6162, up), 0);  // two bytes out: high byte first
  EXPECT_EQ(w, 0x4142);
  const ccConvHandle toEuc = ccNewHandle(3, nullptr, 0);
  EXPECT_EQ(ccConvertWide(&w, 0xB1B2, toEuc), 4);  // four bytes do not fit the area
  EXPECT_EQ(ccConvertWide(&w, 0x82A0, toEuc), 0);
  EXPECT_EQ(w, 0xA4A2);
  uint32_t l = 0;
  EXPECT_EQ(ccConvertLong(&l, 0x82A0, toEuc), 0);
  EXPECT_EQ(l, 0xA4A2u);
  EXPECT_EQ(ccConvertLong(&l, 'r', up), 0);
  EXPECT_EQ(l, static_cast<uint32_t>('R'));
  EXPECT_EQ(ccConvertLong(&l, 0x12345, nullptr), 0);
  EXPECT_EQ(l, 0x12345u);
}

TEST_F(Engine, CountResetsBothCounters) {
  EXPECT_EQ(ccCount(5), 0);
  EXPECT_EQ(ccCount(0), 5);
  EXPECT_EQ(ccCharCount, 0);
}

// Callers size their output from ccLConversionExpansion: no conversion may
// write more, whatever the pair of pages and however a character maps
// (substitutes included).
TEST_F(Engine, NoConversionExceedsItsWorstCase) {
  ASSERT_NO_FATAL_FAILURE(openBuiltMap());
  MsgCapture quiet;  // pairs the map does not convert are reported and skipped
  const char* pages[] = {"ISO8859-1", "IBM850",  "KOI8-R", "1252",  "SHIFT-JIS",
                         "EUCJIS",    "BIG-5",   "GB2312", "UTF-8", "UTF-16"};
  int pairs = 0;
  for (const char* from : pages) {
    for (const char* to : pages) {
      ccConvHandle h = nullptr;
      if (std::strcmp(from, to) == 0 || ccGetConvTablePtr(from, to, 0, &h) != 0 || !h) continue;
      ++pairs;
      for (int b = 0; b < 256; ++b) {
        for (int t : {-1, 0x40, 0xA1}) {  // one byte, or a lead byte with a trail byte
          uint8_t in[8];
          int32_t n = 0;
          for (int r = 0; r < 3; ++r) {
            in[n++] = static_cast<uint8_t>(b);
            if (t >= 0) in[n++] = static_cast<uint8_t>(t);
          }
          uint8_t out[64];
          int32_t len = 0;
          if (ccConvertBytes(out, sizeof out, in, n, h, &len) != 0) continue;
          EXPECT_LE(len, ccLConversionExpansion(n, h, 1 << 20))
              << from << " -> " << to << " byte " << b << " trail " << t;
        }
      }
    }
  }
  EXPECT_GE(pairs, 40);  // every shipped pair among these pages
}

// UTF-16 text whose length is odd ends in half a unit: no conversion out of
// it may answer success, as if the byte were not there. The whole text
// converts as iconv converts it.
TEST_F(Engine, HalfAUnitAtTheEndOfUtf16IsRefused) {
  ASSERT_NO_FATAL_FAILURE(openBuiltMap());
  MsgCapture quiet;
  const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E abc";  // UTF-8
  const std::string chinese = "\xE4\xB8\xAD\xE6\x96\x87 abc";
  const struct {
    const char* to;
    const char* iconvTo;
    const std::string& text;
  } cases[] = {
      {"SHIFT-JIS", "SHIFT_JIS", japanese}, {"EUCJIS", "EUC-JP", japanese},
      {"BIG-5", "BIG5", chinese},           {"GB2312", "GB2312", chinese},
      {"UTF-8", "UTF-8", japanese},
  };
  for (const auto& c : cases) {
    ccConvHandle h = nullptr;
    ASSERT_EQ(ccGetConvTablePtr("UTF-16", c.to, 0, &h), 0) << c.to;
    ASSERT_NE(h, nullptr) << c.to;
    const std::string units = daktest::iconvOrFail("UTF-8", "UTF-16LE", c.text);
    const std::string want = daktest::iconvOrFail("UTF-16LE", c.iconvTo, units);
    for (size_t cut : {size_t{0}, size_t{1}}) {
      // The whole text, or the text with the first byte of one more unit.
      std::string in = units + (cut ? std::string("A") : std::string());
      uint8_t out[64];
      int32_t len = -1;
      const int16_t rc = ccConvertBytes(out, sizeof out, reinterpret_cast<const uint8_t*>(in.data()),
                                        static_cast<int32_t>(in.size()), h, &len);
      if (cut == 0) {
        EXPECT_EQ(rc, 0) << c.to;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len)), want)
            << c.to;
      } else {
        std::string ignored;
        ASSERT_FALSE(daktest::iconvText("UTF-16LE", c.iconvTo, in, &ignored)) << c.to;
        EXPECT_NE(rc, 0) << c.to << ": half a unit converted as nothing";
        EXPECT_NE(rc, -2) << c.to;
      }
    }
  }
}

// The worst case holds for every character of every double-byte page that a
// Unicode text can bring, not only for two-byte codes: a page with longer
// codes grows a two-byte UTF-8, UTF-16 or UCS-2 character to three bytes.
TEST_F(Engine, NoUnicodeCharacterOutgrowsTheWorstCaseOfADoubleBytePage) {
  ASSERT_NO_FATAL_FAILURE(openBuiltMap());
  MsgCapture quiet;
  const char* pages[] = {"SHIFT-JIS", "EUCJIS", "BIG-5",   "GB2312", "KSC5601",
                         "CP936",     "CP949",  "CP950",   "CP1361"};
  int handles = 0;
  for (const char* page : pages) {
    for (const char* from : {"UTF-8", "UTF-16", "UCS2"}) {
      ccConvHandle h = nullptr;
      if (ccGetConvTablePtr(from, page, 0, &h) != 0 || !h) continue;
      ++handles;
      int over = 0;
      for (uint32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        uint8_t in[4];
        int32_t n = 0;
        if (std::strcmp(from, "UTF-8") == 0) {
          if (cp < 0x800) {
            in[n++] = static_cast<uint8_t>(0xC0 | cp >> 6);
          } else {
            in[n++] = static_cast<uint8_t>(0xE0 | cp >> 12);
            in[n++] = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F));
          }
          in[n++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        } else {
          in[n++] = static_cast<uint8_t>(cp);
          in[n++] = static_cast<uint8_t>(cp >> 8);
        }
        uint8_t out[16];
        int32_t len = 0;
        if (ccConvertBytes(out, sizeof out, in, n, h, &len) != 0) continue;  // no such character
        if (len > ccLConversionExpansion(n, h, 1 << 20) && over++ < 3)
          ADD_FAILURE() << from << " -> " << page << " U+" << std::hex << cp << ": " << std::dec
                        << len << " bytes from " << n;
      }
      EXPECT_EQ(over, 0) << from << " -> " << page;
    }
  }
  EXPECT_GE(handles, 2 * 9);
}

// Every lead byte with every second byte of the converted range goes to an
// EUC pair of two bytes in 0xA1-0xFE and back to itself, the rows beyond the
// assigned ones (which iconv refuses) included; an EUC pair that is neither
// kana nor double-byte stays as it is.
TEST_F(Engine, ShiftJisEveryLeadRoundTripsThroughEuc) {
  int compared = 0;
  for (int s1 = 0x81; s1 <= 0xEF; ++s1) {
    if (s1 > 0x9F && s1 < 0xE0) continue;
    for (int s2 = 0x40; s2 <= 0xFC; ++s2) {
      if (s2 == 0x7F) continue;  // no JIS cell comes back to it
      const uint8_t sj[2] = {static_cast<uint8_t>(s1), static_cast<uint8_t>(s2)};
      uint8_t euc[4], back[4];
      int32_t len = 0;
      ASSERT_EQ(ccSJIS2EUCBytes(euc, 4, sj, 2, &len), 0);
      ASSERT_EQ(len, 2) << std::hex << s1 << " " << s2;
      EXPECT_TRUE(euc[0] >= 0xA1 && euc[0] <= 0xFE && euc[1] >= 0xA1 && euc[1] <= 0xFE)
          << std::hex << s1 << " " << s2;
      ASSERT_EQ(ccEUC2SJISBytes(back, 4, euc, 2, &len), 0);
      ASSERT_EQ(len, 2);
      EXPECT_EQ(back[0], sj[0]);
      EXPECT_EQ(back[1], sj[1]) << std::hex << s1 << " " << s2;
      ++compared;
    }
  }
  EXPECT_EQ(compared, (31 + 16) * 188);
  for (const uint8_t second : {0xA0, 0xE0, 0xFF, 0x41}) {
    const uint8_t in[2] = {0x8E, second};
    uint8_t out[4];
    int32_t len = 0;
    ASSERT_EQ(ccEUC2SJISBytes(out, 4, in, 2, &len), 0);
    EXPECT_EQ(len, 2) << std::hex << int{second};
    EXPECT_EQ(out[0], 0x8E);
    EXPECT_EQ(out[1], second);
  }
}

// A full output: ccConvertString ends the buffer at its last byte, and
// ccConvertCopy terminates within the source's length, so neither leaves a
// string without its end.
TEST_F(Engine, WrappersTerminateAFullOutput) {
  const ccConvHandle toEuc = ccNewHandle(3, nullptr, 0);
  char text[] = "a\xB1";  // the kana grows to two bytes: no room for the terminator
  EXPECT_EQ(ccConvertString(text, toEuc), 4);
  EXPECT_EQ(daktest::hexOf(std::string(text, 3)), "618e00");
  char d[8];
  std::memset(d, 'Z', sizeof d);
  EXPECT_EQ(ccConvertCopy(d, "a\xB1", toEuc), 4);
  EXPECT_EQ(daktest::hexOf(std::string(d, 3)), "618e00");
  EXPECT_EQ(d[3], 'Z');  // nothing written past the source's length
}

// A wide character of 256 or more goes in as two bytes; a size reaches one
// short of its maximum at most.
TEST_F(Engine, WideCharactersAndSizeLimits) {
  uint8_t t[256];
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(255 - i);
  const ccConvHandle h = table1(t);
  uint16_t out = 0;
  EXPECT_EQ(ccConvertWide(&out, 0x100, h), 0);
  EXPECT_EQ(out, 0xFEFF);
  EXPECT_EQ(ccConvertWide(&out, 0xFF, h), 0);
  EXPECT_EQ(out, 0x00);
  EXPECT_EQ(ccLConversionExpansion(99, nullptr, 100), 99);
  EXPECT_EQ(ccLConversionExpansion(100, nullptr, 100), 99);
}

}  // namespace
}  // namespace dak
