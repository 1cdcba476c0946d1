// Tests of large-object text: storage kinds and names, conversion into and
// out of the storage code page against glibc iconv, validation and the cut
// at a character boundary (edge cases, and character counts and boundaries
// of random texts from Python's codecs).
#include "codepage/lobconv.h"

#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "codepage/convert.h"
#include "codepage/cptest.h"
#include "codepage/iconvtext.h"
#include "runtime/alloc.h"
#include "support/oracle.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace lobconv_test {
namespace {

using daktest::hexOf;
using daktest::iconvOrFail;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int32_t len(const std::string& s) { return static_cast<int32_t>(s.size()); }

// Characters of UTF-8 text.
int32_t chars(const std::string& u8) {
  int32_t n = 0;
  for (unsigned char c : u8) n += (c & 0xC0) != 0x80;
  return n;
}

// A page with four-byte characters marked in its trail-byte table, shaped
// like GB18030: lead bytes 81-FE, trail bytes 40-7E and 80-FE, and the
// digits 30-39 as the second byte (value 2) of a four-byte character.
cpAttrib fourBytePage() {
  cpAttrib a;
  a.flags = CP_MULTIBYTE | CP_FOURBYTE;
  for (int b = 0x81; b <= 0xFE; ++b) a.leadByte[b] = 1;
  for (int b = 0x40; b <= 0xFE; ++b) a.trailByte[b] = b == 0x7F ? 0 : 1;
  for (int b = 0x30; b <= 0x39; ++b) a.trailByte[b] = 2;
  std::strcpy(a.name, "FOURBYTE");
  return a;
}

class Lob : public daktest::CpTest {
 protected:
  void SetUp() override {
    CpTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openBuiltMap());
  }
  const cpAttrib* page(const char* name) {
    const cpAttrib* a = nullptr;
    EXPECT_EQ(ccGetAttribStructPtr(name, &a), 0) << name;
    return a;
  }
};

// A new buffer of the conversions, freed at the end of the scope.
struct Owned {
  ~Owned() { UT_FREE(p); }
  uint8_t* p = nullptr;
};

TEST_F(Lob, StorageKindsAndNames) {
  struct Case {
    const char* page;
    int kind;
    const char* name;
  } const cases[] = {
      {"iso8859-1", 3, "ISO8859-1"}, {"koi8-r", 3, "KOI8-R"},   {"utf-8", 1, "UTF-8"},
      {"shift-jis", 2, "UTF-16"},    {"big-5", 2, "UTF-16"},    {"utf-16", 2, "UTF-16"},
      {"utf-16be", 2, "UTF-16BE"},   {"utf-16le", 2, "UTF-16LE"}, {"ucs2", 2, "UTF-16"},
      {"utf-32", 2, "UTF-16"},
  };
  for (const Case& c : cases) {
    const cpAttrib* a = page(c.page);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ccStorageKind(a), c.kind) << c.page;
    EXPECT_STREQ(ccGetStorageCodepageName(a), c.name) << c.page;
  }
}

// ---- validation --------------------------------------------------------------------------

TEST_F(Lob, ValidationEdgeCases) {
  struct Case {
    const char* page;
    int bigEndian;
    std::string text;
    int rc;
    int32_t chars;
  } const cases[] = {
      {"utf-16", 1, std::string("\0a\xD8\x3D", 4), -29, 1},         // ends with a high surrogate
      {"utf-16", 0, std::string("\x00\xDC\x61\x00", 4), -28, 0},     // starts with a low one
      {"utf-16", 1, std::string("\xD8\x3D\xDE\x00\x00" "a", 6), 0, 2},  // a pair is one character
      {"utf-16", 0, std::string("\x3D\xD8\x00\xDE", 4), 0, 1},
      {"utf-16", 1, std::string("\xD8\x3D\x00" "a", 4), -29, 0},     // high without low
      {"utf-16", 1, std::string("\0a\0\0\0b", 6), -27, 1},           // zero unit
      {"utf-16", 1, std::string("\xD8\x3D\0\0", 4), -29, 0},         // zero after a high one
      {"utf-16be", 1, std::string("\0a\0", 3), -29, 1},              // half a unit
      {"utf-32", 0, std::string("\x00\x00\x11\x00", 4), -26, 0},     // 0x110000
      {"utf-32", 0, std::string("\xFF\xFF\x10\x00" "a\0\0\0", 8), 0, 2},
      {"utf-32", 1, std::string("\x01\x00\x00\x00", 4), -26, 0},
      {"utf-32", 1, std::string("\0\0\0a\0\0\0\0", 8), -27, 1},
      {"utf-32", 1, std::string("\0\0\0a\0\0", 6), -29, 1},
      {"utf-8", 0, "\x80" "abc", -26, 0},                           // cannot start a character
      {"utf-8", 0, "ab\xE3\x81", -29, 2},                           // cut at the end
      {"utf-8", 0, "a\xC0\xAF" "b", -26, 2},                        // overlong; counting goes on
      {"utf-8", 0, "a\xED\xA0\x80", -26, 1},                        // encoded surrogate
      {"utf-8", 0, "\xF4\x90\x80\x80", -26, 0},                     // above U+10FFFF
      {"utf-8", 0, std::string("a\0b", 3), -27, 1},
      {"utf-8", 0, "a\xC3\xA9\xF0\x9F\x98\x80", 0, 3},
      {"shift-jis", 0, "ab\x82", -29, 2},                           // lead byte at the end
      {"shift-jis", 0, "\x82\x20x", -26, 3},                        // unmarked trail byte
      {"shift-jis", 0, std::string("a\0b", 3), -27, 1},
      {"shift-jis", 0, "\x82\xA0\xB1z", 0, 3},
      // Validation reads the lead- and trail-byte tables only: 0x80 and 0xFF
      // (no lead bytes, no characters either) pass; whether a code has a
      // character is the conversion's to say (-22 when stored).
      {"shift-jis", 0, "a\x80\xFF", 0, 3},
      {"eucjis", 0, "\x8F\xA1\xA1\xA4\xA2", 0, 2},                  // three-byte character
      {"eucjis", 0, "\x8F\xA1", -29, 0},
      {"iso8859-1", 0, std::string("ab\0c", 4), -27, 2},
      {"iso8859-1", 0, "ab\xFF", 0, 3},
      {"iso8859-1", 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + hexOf(c.text));
    int32_t n = -1;
    EXPECT_EQ(ccValidateString(bytes(c.text), len(c.text), page(c.page), c.bigEndian, &n), c.rc);
    EXPECT_EQ(n, c.chars);
  }
}

// UCS-4 text is validated as the UCS-4 readers convert it: a high and a
// low surrogate in consecutive units are one character, any other
// surrogate unit is no character. Validation passed a lone surrogate (and
// counted a pair as two characters) that the conversion then refused (6).
// Every text of up to three units from the edge values is checked against
// the conversion to UTF-8: it validates exactly when it converts, with as
// many characters as the conversion counts; the codes follow UTF-16's
// (-28 a low one first, -29 a high one not followed by a low one).
TEST_F(Lob, Ucs4SurrogatesValidateAsTheyConvert) {
  ccConvHandle h = nullptr;
  ASSERT_EQ(ccGetConvTablePtr("utf-32", "utf-8", 0, &h), 0);
  ASSERT_NE(h, nullptr);
  const uint32_t values[] = {0x41, 0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0x10FFFF};
  const int k = static_cast<int>(std::size(values));
  int texts = 0;
  for (int units = 1; units <= 3; ++units) {
    int total = 1;
    for (int u = 0; u < units; ++u) total *= k;
    for (int code = 0; code < total; ++code) {
      std::string text;
      std::string hex;
      for (int u = 0, c = code; u < units; ++u, c /= k) {
        const uint32_t v = values[c % k];
        for (int b = 0; b < 4; ++b) text += static_cast<char>(v >> (8 * b));  // little-endian
        hex += " " + std::to_string(v);
      }
      SCOPED_TRACE(hex);
      int32_t chars = -1;
      const int rc = ccValidateString(bytes(text), len(text), page("utf-32"), 0, &chars);
      std::vector<uint8_t> out(64);
      int32_t n = 0, converted = 0;
      const int16_t conv = ccConvertBytesCount(out.data(), 64, bytes(text), len(text), h, &n, &converted);
      ASSERT_TRUE(conv == 0 || conv == 6) << conv;
      EXPECT_EQ(rc == 0, conv == 0) << rc;
      if (conv == 0) {
        EXPECT_EQ(chars, converted);
      }
      ++texts;
    }
  }
  EXPECT_EQ(texts, 8 + 64 + 512);
  struct Case {
    std::string text;
    int rc;
    int32_t chars;
  } const cases[] = {
      {std::string("\x00\xDC\x00\x00", 4), -28, 0},                      // a low one first
      {std::string("a\0\0\0\x00\xD8\x00\x00", 8), -29, 1},               // a high one at the end
      {std::string("\x00\xD8\x00\x00" "a\0\0\0", 8), -29, 0},            // a high one, then no low
      {std::string("\x00\xD8\x00\x00\0\0\0\0", 8), -29, 0},              // a zero after a high one
      {std::string("\x3D\xD8\x00\x00\x00\xDE\x00\x00" "a\0\0\0", 12), 0, 2},  // a pair is one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hexOf(c.text));
    int32_t chars = -1;
    EXPECT_EQ(ccValidateString(bytes(c.text), len(c.text), page("utf-32"), 0, &chars), c.rc);
    EXPECT_EQ(chars, c.chars);
  }
}

TEST_F(Lob, LastCharacterEdgeCases) {
  const cpAttrib four = fourBytePage();
  struct Case {
    const cpAttrib* page;
    int bigEndian;
    std::string text;
    int answer;
  } const cases[] = {
      {page("utf-8"), 0, "ab\xE3\x81", 2},             // two bytes of a three-byte form
      {page("utf-8"), 0, "ab\xE3", 1},
      {page("utf-8"), 0, "ab\xE3\x81\x82", 0},
      {page("utf-8"), 0, "a\xF0\x9F\x98", 3},
      {page("utf-8"), 0, "\x81\x82\x83", 0},            // no lead byte inside
      // One byte: a lead byte is a character cut short as in a longer
      // buffer, half a UTF-16 unit or less than a UCS-4 unit is no cut.
      {page("utf-8"), 0, "\xE3", 1},
      {page("utf-8"), 0, "a", 0},
      {page("utf-8"), 0, "\x81", 0},
      {page("utf-16"), 1, "a", -1},
      {page("utf-32"), 0, "a", -1},
      {page("shift-jis"), 0, "\x82", 1},
      {page("shift-jis"), 0, "a", 0},
      {page("eucjis"), 0, "\x8F", 1},
      {&four, 0, "\x81", 1},
      {page("iso8859-1"), 0, "ab\xE3", 0},              // single-byte page
      {page("utf-16"), 1, std::string("\0a\xD8\x3D", 4), 2},
      {page("utf-16"), 0, std::string("a\0\x3D\xD8", 4), 2},
      {page("utf-16"), 1, std::string("\0a\0b", 4), 0},
      {page("utf-16"), 0, std::string("\x00\xDC\x41\x00", 4), -1},  // starts with a low one
      {page("utf-16"), 1, std::string("\0a\0", 3), -1},             // odd
      {page("utf-32"), 0, std::string("a\0\0\0b\0", 6), 2},
      {page("utf-32"), 0, std::string("a\0\0", 3), -1},
      // A high surrogate unit waits for its low one, as in UTF-16.
      {page("utf-32"), 0, std::string("a\0\0\0\x00\xD8\0\0", 8), 4},
      {page("utf-32"), 1, std::string("\0\0\xDB\xFF\0\0", 6), 6},
      {page("utf-32"), 0, std::string("\x00\xD8\0\0\x00\xDC\0\0", 8), 0},
      {page("utf-32"), 0, std::string("\x00\xDC\0\0a\0\0\0", 8), -1},  // starts with a low one
      {page("shift-jis"), 0, "ab\x82", 1},               // ends with a lead byte
      {page("shift-jis"), 0, "a\x82\xA0", 0},
      {page("shift-jis"), 0, "\x82\x82\x82", 1},         // 82 82, then a lead byte
      {page("eucjis"), 0, "a\x8F\xA1", 2},               // two bytes of a three-byte character
      {&four, 0, "a\x81\x30\x81\x30", 0},
      {&four, 0, "a\x81\x30\x81", 3},
      {&four, 0, "a\x81\x30", 2},
      {&four, 0, "a\x81", 1},
      {&four, 0, "a\x81\x40", 0},
      {&four, 0, "\xB0\xA1\xB0\xA1\xB0", 1},             // every byte a lead byte
      {&four, 0, "\xB0\xA1\xB0\xA1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.page->name) + " " + hexOf(c.text));
    const uint8_t* s = bytes(c.text);
    EXPECT_EQ(ccLastCharacter(c.page, s, s + c.text.size() - 1, c.bigEndian), c.answer);
  }
}

// Random texts from Python's codecs: the counts of a validation, and the
// cut of every prefix at the last character boundary.
TEST_F(Lob, CountsAndCutsAgreeWithPythonCodecs) {
  const std::string out = daktest::python(R"(
import random
random.seed(7)
pools = [(0x20, 0x7e), (0xa0, 0x24f), (0x391, 0x3c9), (0x3041, 0x30ff), (0x4e00, 0x9fa5),
         (0xff61, 0xff9f), (0xac00, 0xd7a3), (0x1f600, 0x1f64f)]
for enc in ["utf-8", "shift_jis", "euc_jp", "big5", "gbk", "utf-16-be", "utf-16-le",
            "utf-32-le", "utf-32-be", "gb18030"]:
    for _ in range(12):
        chars = []
        while len(chars) < random.randint(1, 30):
            lo, hi = random.choice(pools)
            c = chr(random.randint(lo, hi))
            try:
                c.encode(enc)
            except UnicodeEncodeError:
                continue
            chars.append(c)
        print(enc, "".join(c.encode(enc).hex() for c in chars),
              ",".join(str(len(c.encode(enc))) for c in chars), len(chars))
)");
  const cpAttrib four = fourBytePage();
  struct Page {
    const char* enc;
    const cpAttrib* attr;
    int bigEndian;
    bool counts;  // the tables describe every character (not four-byte ones)
  } const pages[] = {
      {"utf-8", page("utf-8"), 0, true},       {"shift_jis", page("shift-jis"), 0, true},
      {"euc_jp", page("eucjis"), 0, true},     {"big5", page("big-5"), 0, true},
      {"gbk", page("cp936"), 0, true},         {"utf-16-be", page("utf-16"), 1, true},
      {"utf-16-le", page("utf-16le"), 0, true}, {"utf-32-le", page("utf-32"), 0, true},
      {"utf-32-be", page("utf-32"), 1, true},  {"gb18030", &four, 0, false},
  };
  std::istringstream lines(out);
  std::string enc, hex, lens;
  int32_t expectChars = 0;
  int texts = 0;
  while (lines >> enc >> hex >> lens >> expectChars) {
    const Page* p = nullptr;
    for (const Page& q : pages)
      if (enc == q.enc) p = &q;
    ASSERT_NE(p, nullptr) << enc;
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    std::vector<int64_t> bounds{0};
    std::stringstream ls(lens);
    for (std::string l; std::getline(ls, l, ',');) bounds.push_back(bounds.back() + std::stoi(l));
    SCOPED_TRACE(enc + " " + hex);
    ++texts;
    if (p->counts) {
      int32_t n = -1;
      EXPECT_EQ(ccValidateString(bytes(text), len(text), p->attr, p->bigEndian, &n), 0);
      EXPECT_EQ(n, expectChars);
    }
    const bool utf16 = enc.rfind("utf-16", 0) == 0, utf32 = enc.rfind("utf-32", 0) == 0;
    for (int64_t l = 1; l <= len(text); ++l) {
      int64_t boundary = 0;
      for (int64_t b : bounds)
        if (b <= l) boundary = b;
      int64_t expect = l - boundary;
      if (utf16 && (l & 1)) expect = -1;
      else if (utf32 && l < 4) expect = -1;
      const uint8_t* s = bytes(text);
      ASSERT_EQ(ccLastCharacter(p->attr, s, s + l - 1, p->bigEndian), expect) << "prefix " << l;
    }
  }
  EXPECT_EQ(texts, 120);
}

// ---- into the storage code page -------------------------------------------------------------

TEST_F(Lob, ConvertIntoStorageAgreesWithIconv) {
  struct Case {
    const char* value;
    const char* column;
    int bigEndian;
    int orderIn;
    int orderOut;
    const char* iconvFrom;
    const char* iconvTo;
    const char* text;  // UTF-8
  } const cases[] = {
      {"utf-8", "shift-jis", 1, -1, 1, "UTF-8", "UTF-16BE", "\xE6\xBC\xA2\xEF\xBD\xB1 a"},
      {"utf-8", "shift-jis", 0, -1, 0, "UTF-8", "UTF-16LE", "\xE6\xBC\xA2\xEF\xBD\xB1 a"},
      {"shift-jis", "shift-jis", 1, -1, 1, "SHIFT_JIS", "UTF-16BE", "\xE6\xBC\xA2\xEF\xBD\xB1 a"},
      {"shift-jis", "shift-jis", 1, 0, 0, "SHIFT_JIS", "UTF-16LE", "\xE6\xBC\xA2\xEF\xBD\xB1 a"},
      {"big-5", "big-5", 1, 1, 1, "BIG5", "UTF-16BE", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"utf-8", "utf-16be", 0, -1, 1, "UTF-8", "UTF-16BE", "a\xF0\x9F\x98\x80\xC3\xA9"},
      {"utf-8", "utf-16le", 1, -1, 0, "UTF-8", "UTF-16LE", "a\xF0\x9F\x98\x80\xC3\xA9"},
      {"utf-16", "utf-8", 1, 5, 1, "UTF-16BE", "UTF-8", "a\xF0\x9F\x98\x80\xC3\xA9"},
      {"utf-16", "utf-8", 0, 5, 0, "UTF-16LE", "UTF-8", "a\xF0\x9F\x98\x80\xC3\xA9"},
      {"shift-jis", "utf-8", 1, -1, 1, "SHIFT_JIS", "UTF-8", "\xE6\xBC\xA2\xEF\xBD\xB1 a"},
      {"utf-8", "iso8859-1", 0, -1, 0, "UTF-8", "ISO-8859-1", "caf\xC3\xA9"},
      {"iso8859-1", "ibm850", 0, -1, 0, "ISO-8859-1", "IBM850", "caf\xC3\xA9 \xC2\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " -> " + c.column);
    const std::string in = iconvOrFail("UTF-8", c.iconvFrom, c.text);
    const std::string want = iconvOrFail("UTF-8", c.iconvTo, c.text);
    Owned buf;
    int32_t outLen = -1, outChars = -1;
    int order = c.orderIn;
    ASSERT_EQ(ccConvertToStorageCodePage(page(c.value), bytes(in), page(c.column), len(in),
                                         c.bigEndian, 1, &buf.p, &outLen, &outChars, &order),
              0);
    ASSERT_NE(buf.p, nullptr);
    EXPECT_EQ(hexOf(std::string(reinterpret_cast<char*>(buf.p), static_cast<size_t>(outLen))),
              hexOf(want));
    EXPECT_EQ(outChars, chars(c.text));
    EXPECT_EQ(order, c.orderOut);
  }
}

// A UCS-4 value of a page that states no byte order is read in the order
// the caller gives, as its validation reads it: the conversion read it in
// the machine's order whatever was asked, so a big-endian value was refused
// or stored as other characters while ccValidateString took it. Python's
// codecs give the value in each order and the stored form; the count is
// the validation's.
TEST_F(Lob, Ucs4ValuesAreReadInTheOrderAsked) {
  struct Case {
    const char* column;
    const char* text;  // UTF-8
  } const cases[] = {
      {"utf-8", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"utf-32", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"shift-jis", "\xE6\xBC\xA2\xEF\xBD\xB1 a"},
      {"iso8859-1", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    for (const int bigEndian : {0, 1}) {
      SCOPED_TRACE(std::string(c.column) + (bigEndian ? " big-endian" : " little-endian"));
      const std::string want = daktest::python(
          "import sys\n"
          "t = sys.stdin.buffer.read().decode('utf-8')\n"
          "order = '" + std::string(bigEndian ? "be" : "le") + "'\n"
          "store = {'utf-8': 'utf-8', 'iso8859-1': 'latin-1'}.get('" + c.column + "', 'utf-16-' + order)\n"
          "print(t.encode('utf-32-' + order).hex(), t.encode(store).hex(), len(t))\n",
          c.text);
      std::istringstream fields(want);
      std::string valueHex, storedHex;
      int32_t count = -1;
      ASSERT_TRUE(fields >> valueHex >> storedHex >> count) << want;
      std::string value;
      for (size_t i = 0; i + 1 < valueHex.size(); i += 2)
        value.push_back(static_cast<char>(std::stoi(valueHex.substr(i, 2), nullptr, 16)));
      int32_t validated = -1;
      EXPECT_EQ(ccValidateString(bytes(value), len(value), page("utf-32"), bigEndian, &validated), 0);
      EXPECT_EQ(validated, count);
      Owned buf;
      int32_t outLen = -1, outChars = -1;
      int order = -1;
      ASSERT_EQ(ccConvertToStorageCodePage(page("utf-32"), bytes(value), page(c.column), len(value),
                                           bigEndian, 1, &buf.p, &outLen, &outChars, &order),
                0);
      ASSERT_NE(buf.p, nullptr);
      EXPECT_EQ(hexOf(std::string(reinterpret_cast<char*>(buf.p), static_cast<size_t>(outLen))), storedHex);
      EXPECT_EQ(outChars, count);
      EXPECT_EQ(order, bigEndian);
    }
  }
}

TEST_F(Lob, StoredAsItIs) {
  struct Case {
    const char* value;
    const char* column;
    int validate;
    std::string text;
    int rc;
    int32_t chars;
  } const cases[] = {
      {"utf-8", "utf-8", 1, "a\xC3\xA9", 0, 2},
      {"utf-8", "utf-8", 1, "a\x80", -26, 1},
      {"utf-8", "utf-8", 0, "a\x80", 0, 1},     // not asked to validate
      {"iso8859-1", "iso8859-1", 1, std::string("ab\0c", 4), -27, 2},
      // A UTF-16BE value is already in the storage form of a double-byte
      // column; it is checked as UTF-16BE.
      {"utf-16be", "shift-jis", 1, std::string("\0a\xD8\x3D", 4), -29, 1},
      {"utf-16be", "shift-jis", 1, std::string("\0a\xD8\x3D\xDE\0", 6), 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " " + hexOf(c.text));
    uint8_t* buf = reinterpret_cast<uint8_t*>(1);
    int32_t outLen = -1, outChars = -1;
    int order = -1;
    EXPECT_EQ(ccConvertToStorageCodePage(page(c.value), bytes(c.text), page(c.column), len(c.text),
                                         1, c.validate, &buf, &outLen, &outChars, &order),
              c.rc);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(outLen, len(c.text));
    EXPECT_EQ(outChars, c.chars);
  }
}

TEST_F(Lob, ConversionFailuresIntoStorage) {
  cpAttrib unknown = *page("iso8859-1");
  std::strcpy(unknown.name, "NO-SUCH-PAGE");
  struct Case {
    const cpAttrib* value;
    const char* column;
    std::string text;
    int rc;
  } const cases[] = {
      {page("utf-8"), "iso8859-1", "\xE2\x82\xAC", -22},      // no euro sign in Latin-1
      {page("iso8859-1"), "utf-8", std::string("ab\0cd", 5), -27},
      {page("utf-8"), "shift-jis", "a\xC3\x28", -21},         // bad UTF-8
      // 0xFF passes validation (no lead byte) but has no character: stored
      // as UTF-16 it would be U+FFFD.
      {page("shift-jis"), "shift-jis", "a\xFF", -22},
      {&unknown, "utf-8", "abc", -25},
      {page("eucjis"), "big-5", "abc", -25},                  // no conversion between them
      {page("iso8859-1"), "shift-jis", "abc", -25},           // the column's page lacks one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value->name) + " -> " + c.column);
    uint8_t* buf = reinterpret_cast<uint8_t*>(1);
    int32_t outLen = 0, outChars = 0;
    int order = -1;
    EXPECT_EQ(ccConvertToStorageCodePage(c.value, bytes(c.text), page(c.column), len(c.text), 1, 1,
                                         &buf, &outLen, &outChars, &order),
              c.rc);
    EXPECT_EQ(buf, nullptr);
  }
}

// ---- out of the storage code page ------------------------------------------------------------

TEST_F(Lob, ConvertOutOfStorageAgreesWithIconv) {
  struct Case {
    const char* column;
    int storedBigEndian;
    const char* value;
    const char* iconvFrom;
    const char* iconvTo;
    int orderOut;     // 7: left as it was
    bool inPlace;
    const char* text;  // UTF-8
  } const cases[] = {
      {"shift-jis", 1, "shift-jis", "UTF-16BE", "SHIFT_JIS", 7, true, "\xE6\xBC\xA2\xEF\xBD\xB1 a"},
      {"shift-jis", 0, "shift-jis", "UTF-16LE", "SHIFT_JIS", 7, true, "\xE6\xBC\xA2\xEF\xBD\xB1 a"},
      {"shift-jis", 0, "utf-16be", "UTF-16LE", "UTF-16BE", 1, true, "a\xF0\x9F\x98\x80"},
      {"utf-8", 0, "utf-16be", "UTF-8", "UTF-16BE", 1, false, "a\xF0\x9F\x98\x80\xC3\xA9"},
      {"utf-8", 1, "utf-16le", "UTF-8", "UTF-16LE", 0, false, "a\xF0\x9F\x98\x80\xC3\xA9"},
      {"utf-8", 1, "utf-16", "UTF-8", "UTF-16LE", 7, false, "a\xF0\x9F\x98\x80\xC3\xA9"},
      {"utf-8", 0, "iso8859-1", "UTF-8", "ISO-8859-1", 7, true, "caf\xC3\xA9"},
      {"iso8859-1", 0, "ibm850", "ISO-8859-1", "IBM850", 7, true, "caf\xC3\xA9 \xC2\xBD"},
      {"iso8859-1", 0, "utf-8", "ISO-8859-1", "UTF-8", 7, false, "caf\xC3\xA9"},
      // UCS-4 from UTF-16 (two steps through UTF-8): twice the bytes of
      // the stored text, so never in place.
      {"shift-jis", 1, "utf-32", "UTF-16BE", "UTF-32LE", 7, false, "a\xF0\x9F\x98\x80\xC3\xA9"},
      {"utf-32", 0, "utf-32", "UTF-16LE", "UTF-32LE", 7, false, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " -> " + c.value);
    std::string stored = iconvOrFail("UTF-8", c.iconvFrom, c.text);
    const std::string want = iconvOrFail("UTF-8", c.iconvTo, c.text);
    Owned buf;
    buf.p = reinterpret_cast<uint8_t*>(1);
    int32_t outLen = -1;
    int order = 7;
    ASSERT_EQ(ccConvertFromStorageCodePage(page(c.column), reinterpret_cast<uint8_t*>(stored.data()),
                                           len(stored), c.storedBigEndian, page(c.value), &buf.p,
                                           &outLen, &order),
              0);
    EXPECT_EQ(buf.p == nullptr, c.inPlace);
    const uint8_t* result = buf.p ? buf.p : bytes(stored);
    EXPECT_EQ(hexOf(std::string(reinterpret_cast<const char*>(result), static_cast<size_t>(outLen))),
              hexOf(want));
    EXPECT_EQ(order, c.orderOut);
  }
}

TEST_F(Lob, ReadingWithoutConversionAndFailures) {
  // The same page on both sides: nothing is done.
  std::string text = "caf\xE9";
  uint8_t* buf = reinterpret_cast<uint8_t*>(1);
  int32_t outLen = -1;
  int order = 7;
  EXPECT_EQ(ccConvertFromStorageCodePage(page("iso8859-1"), reinterpret_cast<uint8_t*>(text.data()),
                                         len(text), 0, page("iso8859-1"), &buf, &outLen, &order),
            0);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(outLen, 4);
  EXPECT_EQ(text, "caf\xE9");
  EXPECT_EQ(order, 7);

  struct Case {
    const char* column;
    const char* value;
    std::string stored;
    int rc;
  } const cases[] = {
      {"eucjis", "big-5", "abc", -25},
      {"shift-jis", "shift-jis", std::string("\xDC\x00\x00" "a", 4), -21},  // lone low surrogate
      {"utf-8", "iso8859-1", "\xE2\x82\xAC", -22},
      {"utf-8", "utf-16be", std::string("a\0b", 3), -27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " -> " + c.value);
    std::string stored = c.stored;
    buf = reinterpret_cast<uint8_t*>(1);
    EXPECT_EQ(ccConvertFromStorageCodePage(page(c.column), reinterpret_cast<uint8_t*>(stored.data()),
                                           len(stored), 1, page(c.value), &buf, &outLen, &order),
              c.rc);
    EXPECT_EQ(buf, nullptr);
  }
}

TEST_F(Lob, RoundTripsThroughStorage) {
  struct Case {
    const char* page;
    const char* iconvName;
    const char* text;
  } const cases[] = {
      {"iso8859-1", "ISO-8859-1", "Gr\xC3\xBC\xC3\x9F" "e \xC2\xBD"},
      {"ibm850", "IBM850", "Gr\xC3\xBC\xC3\x9F" "e \xC2\xBD"},
      {"koi8-r", "KOI8-R", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"shift-jis", "SHIFT_JIS", "\xE6\xBC\xA2\xEF\xBD\xB1 a"},
      {"eucjis", "EUC-JP", "\xE6\xBC\xA2\xEF\xBD\xB1 a"},
      {"big-5", "BIG5", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"gb2312", "GB2312", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"utf-8", "UTF-8", "a\xF0\x9F\x98\x80\xC3\xA9"},
  };
  for (const Case& c : cases) {
    for (int bigEndian = 0; bigEndian <= 1; ++bigEndian) {
      SCOPED_TRACE(std::string(c.page) + (bigEndian ? " big-endian" : " little-endian"));
      const std::string value = iconvOrFail("UTF-8", c.iconvName, c.text);
      const cpAttrib* a = page(c.page);
      Owned stored;
      int32_t storedLen = 0, storedChars = 0;
      int order = -1;
      ASSERT_EQ(ccConvertToStorageCodePage(a, bytes(value), a, len(value), bigEndian, 1, &stored.p,
                                           &storedLen, &storedChars, &order),
                0);
      EXPECT_EQ(storedChars, chars(c.text));
      std::string s = stored.p ? std::string(reinterpret_cast<char*>(stored.p), static_cast<size_t>(storedLen))
                               : value;
      Owned back;
      int32_t backLen = 0;
      int backOrder = 7;
      ASSERT_EQ(ccConvertFromStorageCodePage(a, reinterpret_cast<uint8_t*>(s.data()), len(s), order, a,
                                             &back.p, &backLen, &backOrder),
                0);
      const std::string result =
          back.p ? std::string(reinterpret_cast<char*>(back.p), static_cast<size_t>(backLen))
                 : s.substr(0, static_cast<size_t>(backLen));
      EXPECT_EQ(hexOf(result), hexOf(value));
    }
  }
}

// A value page that states a byte order the map's conversion does not
// write: the output is put in the stated order, and the cached handle that
// every other caller shares keeps its own.
TEST_F(Lob, StatedOrderDoesNotChangeTheSharedHandle) {
  cpAttrib bigUtf16 = *page("utf-16");
  bigUtf16.flags |= CP_BIGENDIAN;
  const std::string text = "a\xC3\xA9";
  std::string stored = text;
  Owned buf;
  int32_t outLen = 0;
  int order = 7;
  ASSERT_EQ(ccConvertFromStorageCodePage(page("utf-8"), reinterpret_cast<uint8_t*>(stored.data()),
                                         len(stored), 0, &bigUtf16, &buf.p, &outLen, &order),
            0);
  EXPECT_EQ(order, 1);
  ASSERT_NE(buf.p, nullptr);
  EXPECT_EQ(hexOf(std::string(reinterpret_cast<char*>(buf.p), static_cast<size_t>(outLen))), "006100e9");
  ccConvHandle h = nullptr;
  ASSERT_EQ(ccGetConvTablePtr("utf-8", "utf-16", 0, &h), 0);
  uint8_t out[8];
  int32_t n = 0;
  ASSERT_EQ(ccConvertBytes(out, 8, bytes(text), len(text), h, &n), 0);
  EXPECT_EQ(hexOf(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n))), "6100e900");
}

}  // namespace
}  // namespace lobconv_test
}  // namespace dak
