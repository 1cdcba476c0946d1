// Tests of the character measures: boundaries in double-byte text, counts
// and byte lengths in UTF-8, UTF-16 and four-byte sessions, display columns,
// boundary repair (against Python's decoder) and string attributes.
#include "runtime/charmeasure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/cpattrib.h"
#include "runtime/cptest.h"
#include "support/oracle.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace charmeasure_test {
namespace {

using cptest::kDbcs;
using cptest::kUtf8;

cpAttrib unitRecord(uint16_t flag) {
  cpAttrib r;
  r.flags = CP_MULTIBYTE | flag;
  return r;
}

// Random valid UTF-8 over characters of one to four bytes.
std::string randomUtf8(std::mt19937& rng, int maxChars) {
  static const char* pool[] = {"a", "Z", " ", "\xC3\xA9", "\xCE\xB1",
                               "\xE3\x81\x82", "\xE2\x82\xAC", "\xEF\xBD\x81",
                               "\xF0\x9F\x98\x80", "\xF0\xA0\x80\x80"};
  std::string s;
  const int n = rng() % (maxChars + 1);
  for (int i = 0; i < n; ++i) s += pool[rng() % std::size(pool)];
  return s;
}

TEST(CharMeasure, ByteClassesWithoutASessionRecord) {
  cpSessionScope scope(nullptr);
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(IS_LB(c), 0);
    EXPECT_EQ(IS_TRAIL(c), 0);
    EXPECT_EQ(IS_ALPHA(c), 1);
    EXPECT_EQ(IS_SB(c), 0);
  }
  const char s[] = "\x81\x81\x41";
  EXPECT_EQ(firstByte(s + 1, s), 1);
  EXPECT_EQ(cpFirstByte(nullptr, s + 1, s), 1);
  EXPECT_EQ(dbut_IS_ALPHA('a', &kUtf8), 1);
  EXPECT_EQ(dbut_IS_ALPHA('1', &kUtf8), 0);
  EXPECT_EQ(dbut_IS_ALPHA('1', nullptr), 1);
}

TEST(CharMeasure, FirstByteCountsLeadBytesBefore) {
  cpSessionScope scope(&kDbcs);
  EXPECT_TRUE(isDbcs);
  EXPECT_TRUE(isAsian);
  EXPECT_FALSE(isUtf8);
  const char s[] = "\x81\x81\x41";
  EXPECT_EQ(firstByte(s, s), 1);
  EXPECT_EQ(firstByte(s + 1, s), 0);  // k = 1
  EXPECT_EQ(firstByte(s + 2, s), 1);  // k = 2
  const char t[] = "A\x81\x81\x81\x41";
  EXPECT_EQ(firstByte(t + 4, t), 0);  // k = 3
  EXPECT_EQ(firstByte(t + 3, t), 1);  // k = 2
  EXPECT_EQ(cpFirstByte(&kDbcs, t + 4, t), 0);
  EXPECT_EQ(dbut_firstByte(t + 4, t), 1);
  EXPECT_EQ(IS_LB(0x81), 1);
  EXPECT_EQ(IS_LB(0x41), 0);
  EXPECT_EQ(IS_TRAIL(0x41), 1);
  EXPECT_EQ(IS_TRAIL(0x20), 0);
}

// In a UTF-8 session a byte begins a character unless it continues one:
// every byte of a character of three or four bytes after its lead included
// (text of two-, three- and four-byte characters, the oracle the byte's top
// bits).
TEST(CharMeasure, FirstByteInUtf8FollowsTheCharacters) {
  cpSessionScope scope(&kUtf8);
  ASSERT_TRUE(isDbcs);
  int which = 0;
  for (const char* text : {"a\xC3\xA9z", "\xE4\xB8\xAD\xE6\x96\x87", "x\xF0\x9F\x98\x80y",
                           "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xC3\xA9"}) {
    ++which;
    const size_t n = std::strlen(text);
    for (size_t i = 0; i < n; ++i) {
      const int want = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 ? 1 : 0;
      EXPECT_EQ(firstByte(text + i, text), want) << "byte " << i << " of text " << which;
      EXPECT_EQ(cpFirstByte(&kUtf8, text + i, text), want) << "byte " << i << " of text " << which;
    }
  }
}

TEST(CharMeasure, CountsAndLengths) {
  {
    cpSessionScope scope(&kUtf8);
    const char* s = "a\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80";
    EXPECT_EQ(utCharLength(s), 4);
    EXPECT_EQ(utCharLength(""), 0);
    EXPECT_EQ(utCharToByte(s, 2), 3);
    EXPECT_EQ(utCharToByte(s, 4), 10);
    EXPECT_EQ(utCharToByte(s, 9), 10);
    EXPECT_EQ(utCharToByte(nullptr, 7), 7);
    EXPECT_EQ(utByteToChar(s, 2), 2);  // the é starts inside
    EXPECT_EQ(utByteToChar(s, 3), 2);
    EXPECT_EQ(utByteToChar(s, 4), 3);
    EXPECT_EQ(utByteToChar(nullptr, 5), 5);
    EXPECT_EQ(utCharCount(s, 10), 4);
    EXPECT_EQ(utCharCount(s, 5), 3);
    EXPECT_EQ(utCharCount(s, -1), -1);
    EXPECT_EQ(utTotalBytes(s, 1, 2), 5);
    EXPECT_EQ(utTotalBytes(s, 0, 6), 12);  // two missing count one each
    EXPECT_EQ(utTotalBytes(nullptr, 0, 6), 0);
    // A character cut by the terminator: measures stop at the NUL.
    const char cut[] = {'a', '\xE3', '\x81', '\0', 'x', 'y', '\0'};
    EXPECT_EQ(utCharLength(cut), 2);
    EXPECT_EQ(utCharToByte(cut, 5), 3);
    EXPECT_EQ(utTotalBytes(cut, 0, 2), 3);
  }
  {
    cpSessionScope scope(&kDbcs);
    const char* s = "a\x81\x41" "b";
    EXPECT_EQ(utCharLength(s), 3);
    EXPECT_EQ(utCharCount(s, 4), 3);
    EXPECT_EQ(utTotalBytes(s, 1, 1), 2);
    EXPECT_EQ(utCpCharCount(s, 4, nullptr), 4);  // single-byte record
    EXPECT_EQ(utCpTotalBytes(s, 0, 3, nullptr), 3);
  }
  cpSessionScope scope(nullptr);
  EXPECT_EQ(utCharLength("abc"), 3);
  EXPECT_EQ(utTotalBytes("abc", 1, 5), 2);
  EXPECT_EQ(utTotalBytes("abc", 0, 2), 2);
  EXPECT_EQ(utMinLength("abc", 2), 2);
  EXPECT_EQ(utMinLength("abc", 9), 3);
  EXPECT_EQ(utMinLength("abc", 0), 0);
  std::vector<char> noNul = {'a', 'b', 'c'};
  EXPECT_EQ(utMinLength(noNul.data(), 3), 3);  // reads no further than n
  // utCpCharCount leaves the session as it was.
  EXPECT_EQ(utCpCharCount("\xC3\xA9", 2, &kUtf8), 1);
  EXPECT_EQ(pGlobCpAttrib, nullptr);
}

TEST(CharMeasure, Utf8CountsAgreeWithPython) {
  cpSessionScope scope(&kUtf8);
  std::mt19937 rng(5);
  std::ostringstream in;
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) {
    texts.push_back(randomUtf8(rng, 8));
    in << (texts.back().empty() ? "-" : daktest::hexOf(texts.back())) << "\n";
  }
  const std::string out = daktest::python(
      "import sys\n"
      "for w in sys.stdin.read().split():\n"
      "    b = bytes.fromhex('' if w == '-' else w)\n"
      "    print(len(b.decode()), len(b.decode().encode('utf-16-le')))\n",
      in.str());
  std::istringstream res(out);
  cpAttrib u16 = unitRecord(CP_UTF16);
  cpAttrib u32 = unitRecord(CP_UCS4);
  for (const std::string& s : texts) {
    int chars, u16bytes;
    ASSERT_TRUE(res >> chars >> u16bytes);
    SCOPED_TRACE(daktest::hexOf(s));
    EXPECT_EQ(utCharLength(s.c_str()), chars);
    EXPECT_EQ(utCharCount(s.data(), static_cast<int>(s.size())), chars);
    EXPECT_EQ(utCharToByte(s.c_str(), chars), static_cast<int>(s.size()));
    EXPECT_EQ(utTotalBytes(s.c_str(), 0, chars), static_cast<int>(s.size()));
    // The same text as UTF-16 and UCS-4 units in the machine's order.
    std::u32string cps;
    for (size_t i = 0; i < s.size();) {
      const unsigned char c = s[i];
      const int t = bytesFromUTF8[c];
      char32_t v = c & (0x7F >> t >> (t ? 1 : 0));
      for (int k = 1; k <= t; ++k) v = (v << 6) | (s[i + k] & 0x3F);
      cps += v;
      i += 1 + t;
    }
    std::u16string w;
    for (char32_t c : cps) {
      if (c < 0x10000) {
        w += static_cast<char16_t>(c);
      } else {
        w += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        w += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      }
    }
    ASSERT_EQ(static_cast<int>(w.size() * 2), u16bytes);
    w += u'\0';
    const char* wb = reinterpret_cast<const char*>(w.data());
    EXPECT_EQ(utCpCharCount(wb, u16bytes, &u16), chars);
    EXPECT_EQ(utCpCharCount(wb, u16bytes + 1, &u16), chars);  // odd: rounded
    EXPECT_EQ(utCpTotalBytes(wb, 0, chars, &u16), u16bytes);
    std::u32string q = cps + U'\0';
    const char* qb = reinterpret_cast<const char*>(q.data());
    EXPECT_EQ(utCpCharCount(qb, static_cast<int>(q.size() * 4), &u32), chars);
    EXPECT_EQ(utCpTotalBytes(qb, 0, chars, &u32), chars * 4);
  }
}

TEST(CharMeasure, Utf16Surrogates) {
  cpAttrib u16 = unitRecord(CP_UTF16);
  // A lone high surrogate at the end counts as part of a pair; a zero unit
  // ends the pair scan but the units after it still count.
  const char16_t a[] = {u'a', 0xD83D};
  EXPECT_EQ(utCpCharCount(reinterpret_cast<const char*>(a), 4, &u16), 1);
  const char16_t b[] = {0xD83D, u'a', 0, 0xD83D, 0xDE00};
  EXPECT_EQ(utCpCharCount(reinterpret_cast<const char*>(b), 10, &u16), 5);
  const char16_t c[] = {0xD83D, 0xDE00, u'x', 0};
  EXPECT_EQ(utCpTotalBytes(reinterpret_cast<const char*>(c), 0, 1, &u16), 4);
  EXPECT_EQ(utCpTotalBytes(reinterpret_cast<const char*>(c), 0, 2, &u16), 6);
  cpAttrib u32 = unitRecord(CP_UCS4);
  const char32_t d[] = {U'a', U'b', 0, U'c'};
  EXPECT_EQ(utCpCharCount(reinterpret_cast<const char*>(d), 16, &u32), 2);
  EXPECT_EQ(utCpCharCount(reinterpret_cast<const char*>(d), 7, &u32), 1);
}

TEST(CharMeasure, Utf8Widths) {
  struct Case {
    const char* ch;
    int width;
  };
  const Case cases[] = {
      {"\xE3\x81\x82", 2},      // U+3042
      {"\xCC\x81", 0},          // U+0301
      {"\xC3\xA9", 1},          // U+00E9
      {"\xF0\xA0\x80\x80", 2},  // U+20000
      {"", 0},
      {"a", 1},
      {"\xE2\x80\x8B", 0},      // U+200B
      {"\xEF\xBC\x81", 2},      // U+FF01
      {"\xEF\xBD\xA1", 1},      // U+FF61, halfwidth
      {"\xEA\xB0\x80", 2},      // U+AC00 in 4E00-D7FF
      {"\xE0\xB8\xB1", 0},      // U+0E31 Thai
      {"\xF0\x9F\x98\x80", 1},  // U+1F600 in no range
      {"\xE3\x81", 1},          // cut by the terminator
  };
  for (const Case& c : cases) EXPECT_EQ(utUtf8Width(c.ch), c.width) << c.ch;
}

TEST(CharMeasure, DisplayColumns) {
  {
    cpSessionScope scope(&kUtf8);
    const char* two = "\xE3\x81\x82\xE3\x81\x84";  // two double-width
    EXPECT_EQ(utColLength(two), 4);
    EXPECT_EQ(utColumnToBytesEx(two, 0, 3, 0), 3);
    EXPECT_EQ(utColumnToBytesEx(two, 0, 4, 0), 6);
    EXPECT_EQ(utColumnToBytesEx(two, 0, 1, 1), 0);  // no room, not padded
    EXPECT_EQ(utColumnToBytesEx(two, 3, 5, 1), 6);  // 2 columns + 3 pad
    EXPECT_EQ(utColumnToBytes2("ab", 0, 5), 5);
    EXPECT_EQ(utColumnToBytes("ab", 0, 5), 2);
    EXPECT_EQ(utColumnToBytes("abc", 0, 2), 2);
    EXPECT_EQ(utColumnToBytes("abc", 0, 0), 0);
    EXPECT_EQ(utColLength("e\xCC\x81x"), 2);  // combining accent
  }
  {
    cpSessionScope scope(&kDbcs);
    EXPECT_EQ(utColLength("a\x81\x41"), 3);
    cpAttrib narrow = kDbcs;
    narrow.leadByte[0x85] |= LB_NARROW;
    cpSessionScope n(&narrow);
    EXPECT_EQ(utColLength("a\x85\x41"), 2);
    EXPECT_EQ(utColumnToBytes("\x81\x41\x85\x41", 0, 3), 4);
  }
  // A consonant and a tone mark in TIS-620.
  cpAttrib thai = cpMakeSingleByte("620-2533");
  cpSessionScope scope(&thai);
  EXPECT_EQ(utColLengthEx("\xA1\xE8", 1), 1);
  EXPECT_EQ(utColLengthEx("\xA1\xE8", 0), 2);
  EXPECT_EQ(utColLengthEx2("\xA1\xE8", 0, 7), 7);
  cpAttrib other = cpMakeSingleByte("ISO8859-1");
  cpSessionScope o(&other);
  EXPECT_EQ(utColLengthEx("\xA1\xE8", 1), 2);
  EXPECT_EQ(utColLength(nullptr), 0);
}

// Display columns of UTF-8 text, valid and not, against Python's decoder:
// it cuts the text into characters, a byte run that forms none becoming
// one replacement character (the longest start of a character is one run,
// a byte that starts none is one), and unicodedata gives each character's
// columns. The texts are made of pieces whose columns both tables agree
// on, whole and cut short, with stray, overlong, surrogate and
// out-of-range bytes; each is measured to its NUL and to a length within
// it (Python decodes the bytes before that length). A run taken by its
// lead byte's length swallowed the text after it ("\xE8x(4)" measured 4, not 5).
TEST(CharMeasure, Utf8ColumnsOfInvalidTextAgreeWithPython) {
  cpSessionScope scope(&kUtf8);
  const std::vector<std::string> pieces = {
      "a", "(", "\xC3\xA9", "\xE8\xAA\x9E", "\xCC\x81", "\xF0\x90\x80\x80", "\xE3\x81\x82",
      "\xC3", "\xE8\xAA", "\xE8", "\xF0\x90\x80", "\xF0\x90", "\x80", "\xBF", "\xFF", "\xFE",
      "\xC0\xAF", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF0\x80\x80\x80",
      "\xF4\x90\x80\x80", "\xF5\x80", "\xF8\x88\x80\x80\x80"};
  std::mt19937 rng(29);
  std::vector<std::string> texts = {"\xE8x(4)", "\xC3x", "\xED\xA0\x80x", "\xF0\x80\x80x", "x\xC3"};
  for (int i = 0; i < 300; ++i) {
    std::string t;
    for (int k = static_cast<int>(rng() % 7); k > 0; --k) t += pieces[rng() % pieces.size()];
    texts.push_back(t);
  }
  std::vector<int> lengths;
  std::ostringstream in;
  for (const std::string& t : texts) {
    lengths.push_back(static_cast<int>(rng() % (t.size() + 1)));
    in << (t.empty() ? "-" : daktest::hexOf(t)) << " " << lengths.back() << "\n";
  }
  const std::string out = daktest::python(R"py(
import sys, unicodedata
def cols(b):
    n = 0
    for ch in b.decode("utf-8", "replace"):
        if ord(ch) < 0x80: n += 1
        elif unicodedata.combining(ch): pass
        else: n += 2 if unicodedata.east_asian_width(ch) in "WF" else 1
    return n
words = sys.stdin.read().split()
for w, n in zip(words[::2], words[1::2]):
    b = bytes.fromhex("" if w == "-" else w)
    print(cols(b), cols(b[:int(n)]))
)py", in.str());
  std::istringstream res(out);
  for (size_t i = 0; i < texts.size(); ++i) {
    int whole = -1, part = -1;
    ASSERT_TRUE(res >> whole >> part) << out;
    SCOPED_TRACE(daktest::hexOf(texts[i]) + " to " + std::to_string(lengths[i]));
    EXPECT_EQ(utColLength(texts[i].c_str()), whole);
    EXPECT_EQ(utColLengthEx2(texts[i].c_str(), 0, -1), whole);
    EXPECT_EQ(utColLengthEx2(texts[i].c_str(), 0, lengths[i]), part);
  }
}

// In a double-byte session a given length bounds the walk too: a character
// it cuts still counts its columns, the bytes after it none.
TEST(CharMeasure, DoubleByteColumnsStopAtTheLength) {
  cpSessionScope scope(&kDbcs);
  const struct {
    const char* text;
    int length, cols;
  } cases[] = {
      {"a\x81\x41" "b", -1, 4}, {"a\x81\x41" "b", 4, 4}, {"a\x81\x41" "b", 3, 3},
      {"a\x81\x41" "b", 2, 3},  {"a\x81\x41" "b", 1, 1}, {"a\x81\x41" "b", 0, 0},
      {"a\x81\x41" "b", 9, 4},  // the NUL ends it first
  };
  for (const auto& c : cases)
    EXPECT_EQ(utColLengthEx2(c.text, 0, c.length), c.cols) << daktest::hexOf(c.text) << " to " << c.length;
  // A lead byte last in a block of exactly the length, with no NUL after
  // it: its trailing byte is not read (the sanitizer run sees a read past).
  const std::vector<char> cut = {'a', '\x81'};
  EXPECT_EQ(utColLengthEx2(cut.data(), 0, 2), 3);
}

// Thai combining marks take no column only where the walk reaches: up to
// a given length (a mark after it took a column off the text before it,
// down to a negative width) or to the NUL.
TEST(CharMeasure, ThaiMarksCountWithinTheLength) {
  cpAttrib thai = cpMakeSingleByte("620-2533");
  cpSessionScope scope(&thai);
  const struct {
    const char* text;
    int length, cols;
  } cases[] = {
      {"\xA1\xE8\xA1\xE8", -1, 2}, {"\xA1\xE8\xA1\xE8", 4, 2}, {"\xA1\xE8\xA1\xE8", 3, 2},
      {"\xA1\xE8\xA1\xE8", 2, 1},  {"\xA1\xE8\xA1\xE8", 1, 1}, {"\xE8\xE8\xE8", 1, 0},
      {"\xE8\xE8\xE8", 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utColLengthEx2(c.text, 1, c.length), c.cols) << daktest::hexOf(c.text) << " to " << c.length;
}

TEST(CharMeasure, CharAdjustExamples) {
  struct Case {
    std::string b;
    int enc, be;
    int rc, len;
  };
  const Case cases[] = {
      {"\xE3\x81", 1, 0, 0, 0},
      {"\x41\xE3\x81\x82", 1, 0, 0, 4},
      {"\x81\x41", 1, 0, 1, 2},
      {"ab\xC3", 1, 0, 0, 2},
      {"ab", 1, 0, 0, 2},
      {"", 1, 0, 0, 0},
      {std::string("a\0", 2) + "\x3D\xD8", 2, 0, 0, 2},  // LE lone high
      {std::string("\0a\xD8\x3D", 4), 2, 1, 0, 2},         // BE lone high
      {std::string("\x00\xDC\x00a", 4), 2, 0, 1, 4},       // LE low first
      {std::string("a\0b", 3), 2, 0, 0, 2},                // odd length
      {"abc", 7, 0, 0, 3},
  };
  for (const Case& c : cases) {
    int len = static_cast<int>(c.b.size());
    std::vector<char> buf(c.b.begin(), c.b.end());
    SCOPED_TRACE(daktest::hexOf(c.b));
    EXPECT_EQ(utCharAdjust(buf.data(), c.enc, c.be, &len), c.rc);
    EXPECT_EQ(len, c.len);
  }
}

// Every cut of valid UTF-8 repairs to the longest whole-character prefix,
// as Python decodes it; offsets agree with the same prefix.
TEST(CharMeasure, CharAdjustAgreesWithPythonOnEveryCut) {
  std::mt19937 rng(9);
  std::vector<std::string> texts;
  std::ostringstream in;
  for (int i = 0; i < 50; ++i) {
    texts.push_back(randomUtf8(rng, 6));
    in << (texts.back().empty() ? "-" : daktest::hexOf(texts.back())) << "\n";
  }
  const std::string out = daktest::python(
      "import sys\n"
      "for w in sys.stdin.read().split():\n"
      "    b = bytes.fromhex('' if w == '-' else w)\n"
      "    print(' '.join('%d,%d' % (len(b[:n].decode('utf-8','ignore').encode()),"
      " len(b[:n].decode('utf-8','ignore'))) for n in range(len(b)+1)))\n",
      in.str());
  std::istringstream res(out);
  for (const std::string& s : texts) {
    std::string line;
    ASSERT_TRUE(std::getline(res, line));
    std::istringstream words(line);
    for (int n = 0; n <= static_cast<int>(s.size()); ++n) {
      std::string w;
      ASSERT_TRUE(words >> w);
      const int wantLen = std::stoi(w), wantChars = std::stoi(w.substr(w.find(',') + 1));
      std::vector<char> buf(s.begin(), s.begin() + n);  // exact size
      int len = n;
      EXPECT_EQ(utCharAdjust(buf.data(), UT_ENC_UTF8, 0, &len), 0);
      EXPECT_EQ(len, wantLen) << daktest::hexOf(s) << " n=" << n;
      int l2 = n, chars = -1;
      EXPECT_EQ(utGetCharOffset(buf.data(), UT_ENC_UTF8, 0, &l2, &chars), 0);
      EXPECT_EQ(chars, wantChars);
      int req = wantChars, off = -1;
      EXPECT_EQ(utGetByteOffset(buf.data(), n, UT_ENC_UTF8, 0, &req, &off), 0);
      EXPECT_EQ(off, wantLen);
      EXPECT_EQ(req, wantChars);
    }
  }
}

TEST(CharMeasure, Offsets) {
  const char* s = "a\xC3\xA9\xE3\x81\x82z";
  int chars = 2, off = 0;
  EXPECT_EQ(utGetByteOffset(s, 7, UT_ENC_UTF8, 0, &chars, &off), 0);
  EXPECT_EQ(off, 3);
  EXPECT_EQ(chars, 2);
  chars = 9;
  EXPECT_EQ(utGetByteOffset(s, 7, UT_ENC_UTF8, 0, &chars, &off), 0);
  EXPECT_EQ(off, 7);
  EXPECT_EQ(chars, 4);
  chars = 1;
  EXPECT_EQ(utGetByteOffset("\x81x", 2, UT_ENC_UTF8, 0, &chars, &off), 1);
  chars = 5;
  EXPECT_EQ(utGetByteOffset("abc", 3, 0, 0, &chars, &off), 0);
  EXPECT_EQ(chars, 3);
  EXPECT_EQ(off, 3);
  // UTF-16 LE: "a", a surrogate pair, "b".
  const char16_t w[] = {u'a', 0xD83D, 0xDE00, u'b'};
  const char* wb = reinterpret_cast<const char*>(w);
  chars = 2;
  EXPECT_EQ(utGetByteOffset(wb, 8, UT_ENC_UTF16, 0, &chars, &off), 0);
  EXPECT_EQ(off, 6);
  EXPECT_EQ(chars, 2);
  int len = 8;
  EXPECT_EQ(utGetCharOffset(wb, UT_ENC_UTF16, 0, &len, &chars), 0);
  EXPECT_EQ(chars, 3);
  len = 5;
  EXPECT_EQ(utGetCharOffset(wb, UT_ENC_UTF16, 0, &len, &chars), 0);
  EXPECT_EQ(len, 2);  // odd byte dropped, then the lone high surrogate
  EXPECT_EQ(chars, 1);
  len = 4;
  EXPECT_EQ(utGetCharOffset("abcd", 0, 0, &len, &chars), 0);
  EXPECT_EQ(chars, 4);
}

TEST(CharMeasure, StringAttributes) {
  struct Case {
    const char* text;
    int rc;
    uint16_t flags, width;
  };
  const Case cases[] = {
      {"", 0, 0x0001, 0},
      {"20U", 0, 0x8020, 20},
      {"20", 0, 0x8021, 20},
      {"L", 0, 0x8003, 0},
      {"r", 0, 0x8005, 0},
      {"C12", 0, 0x8027, 12},
      {"12t", 0, 0x8029, 12},
      {"uC", 0, 0x8006, 0},
      {"U", 0, 0x8000, 0},
      {"LR", -1, 0, 0},
      {"5L5", -1, 0, 0},
      {"UU", -1, 0, 0},
      {"5x", -1, 0, 0},
      {"65535", 0, 0x8021, 65535},
      {"65536", -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    utStrAttr r{0x7777, 0x7777, 0x7777};
    EXPECT_EQ(utConvStrAttr(&r, c.text), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.flags, c.flags);
      EXPECT_EQ(r.width, c.width);
      if (c.flags & SA_WIDTH) {
        EXPECT_EQ(r.width2, c.width);
      }
    } else {
      EXPECT_EQ(r.flags, 0x7777);  // unchanged
      EXPECT_EQ(r.width, 0x7777);
    }
  }
}

}  // namespace
}  // namespace charmeasure_test
}  // namespace dak
