// Tests of the Unicode and double-byte encodings: the UTF transformations
// (the documented examples, strict UTF-8 decoding, byte order, room and
// counting, agreement with Python's codecs), every installed single-byte
// and double-byte page to and from UTF-8 and UTF-16 against glibc iconv,
// the dense index of DBCS blocks, and the Unicode "BASIC" collation.
#include "codepage/unicode.h"


#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codepage/cptest.h"
#include "codepage/iconvtext.h"
#include "codepage/dbcs.h"
#include "codepage/sortkey.h"
#include "runtime/strcase.h"
#include "support/oracle.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace unicode_test {
namespace {

using daktest::MsgCapture;

struct Result {
  int16_t rc;
  std::string out;
};

Result run(ccConvHandle h, const std::string& in, int32_t room = 4096) {
  std::string out(static_cast<size_t>(room) + 8, '\xEE');
  int32_t len = -1;
  const int16_t rc = ccConvertBytes(reinterpret_cast<uint8_t*>(out.data()), room,
                                    reinterpret_cast<const uint8_t*>(in.data()),
                                    static_cast<int32_t>(in.size()), h, &len);
  out.resize(static_cast<size_t>(std::max(len, 0)));
  return {rc, out};
}

ccConvHandle kind(uint64_t k) { return ccNewHandle(k, nullptr, 0); }

std::string le16(std::initializer_list<uint32_t> units) {
  std::string s;
  for (uint32_t u : units) s += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
  return s;
}
std::string le32(std::initializer_list<uint32_t> units) {
  std::string s;
  for (uint32_t u : units)
    for (int i = 0; i < 4; ++i) s += static_cast<char>(u >> (8 * i));
  return s;
}

using daktest::Iconv;

// Number of characters of UTF-8 text.
size_t chars(const std::string& u8) {
  size_t n = 0;
  for (unsigned char c : u8) n += (c & 0xC0) != 0x80;
  return n;
}

class Unicode : public daktest::CpTest {
 protected:
  void openMap() {
    ASSERT_NO_FATAL_FAILURE(openBuiltMap());
  }
  ccConvHandle get(const char* a, const char* b) {
    ccConvHandle h = nullptr;
    EXPECT_EQ(ccGetConvTablePtr(a, b, 0, &h), 0) << a << " -> " << b;
    return h;
  }
};

// ---- UTF transformations --------------------------------------------------------------

TEST_F(Unicode, TransformationExamplesAndStrictDecoding) {
  struct Case {
    const char* what;
    uint64_t kind;
    std::string in;
    int16_t rc;
    std::string out;
  } const cases[] = {
      {"surrogate pair to UTF-8", 21, le16({0xD83D, 0xDE00}), 0, "\xF0\x9F\x98\x80"},
      {"lone low surrogate", 21, le16({'A', 0xDC00, 'B'}), 6, "A"},
      {"lone high surrogate at the end", 23, le16({'A', 0xD800}), 6, "A"},
      {"half a unit", 21, le16({'A'}) + "B", 3, "A"},
      {"UTF-8 cut in a two-byte form", 22, "ab\xC3", 3, le16({'a', 'b'})},
      {"0x110000 to UTF-16", 22, "\xF4\x90\x80\x80", 0, le16({0xFFFD})},
      {"0x110000 to UCS-4", 26, "\xF4\x90\x80\x80", 0, le32({0xFFFD})},
      {"four-byte form to a pair", 24, "\xF0\x9F\x98\x80", 0, le16({0xD83D, 0xDE00})},
      {"UCS-4 0x4000000", 25, le32({0x4000000}), 0, "\xEF\xBF\xBD"},
      {"UCS-4 0x110000 becomes U+FFFD", 25, le32({0x110000}), 0, "\xEF\xBF\xBD"},
      {"UCS-4 0x200000 becomes U+FFFD", 25, le32({'x', 0x200000}), 0, "x\xEF\xBF\xBD"},
      {"UCS-4 pair of surrogates", 25, le32({0xD83D, 0xDE00}), 0, "\xF0\x9F\x98\x80"},
      {"five-byte form becomes U+FFFD", 26, "\xF8\x88\x80\x80\x80", 0, le32({0xFFFD})},
      {"UCS-4 to UTF-16 pair", 28, le32({0x1F600, 'a'}), 0, le16({0xD83D, 0xDE00, 'a'})},
      {"UCS-4 beyond U+10FFFF to UTF-16", 28, le32({0x110000}), 0, le16({0xFFFD})},
      {"UTF-16 to UCS-4, pair and lone unit", 27, le16({0xD83D, 0xDE00, 0xDC00}), 6,
       le32({0x1F600})},
      // Refused although the decoding rule would accumulate them.
      {"bad continuation byte", 22, "a\xC3\x28", 3, le16({'a'})},
      {"overlong two-byte form", 22, "\xC0\x80", 3, ""},
      {"overlong three-byte form", 26, "x\xE0\x80\xAF", 3, le32({'x'})},
      {"overlong four-byte form", 24, "\xF0\x80\x80\x80", 3, ""},
      {"encoded surrogate", 22, "\xED\xA0\x80", 3, ""},
      {"stray continuation byte", 26, "a\x80", 3, le32({'a'})},
      {"FE as first byte", 22, "\xFE", 3, ""},
      {"cut form with a bad byte", 22, "\xE2\x28", 3, ""},
      // Byte order from the kind word: 0x80 swapped source, 0x200 target.
      {"swapped UTF-16 source", 0x80 | 23, std::string("\x00\x41\xD8\x3D\xDE\x00", 6), 0, "A\xF0\x9F\x98\x80"},
      {"swapped UTF-16 target", 0x200 | 24, "A\xC3\xA9", 0, std::string("\x00\x41\x00\xE9", 4)},
      {"swapped UCS-4 source", 0x80 | 25, std::string("\x00\x00\x00\x41", 4), 0, "A"},
      {"swapped UCS-4 target", 0x200 | 26, "A", 0, std::string("\x00\x00\x00\x41", 4)},
  };
  for (const Case& c : cases) {
    const Result r = run(kind(c.kind), c.in);
    EXPECT_EQ(r.rc, c.rc) << c.what;
    EXPECT_EQ(daktest::hexOf(r.out), daktest::hexOf(c.out)) << c.what;
  }
}

TEST_F(Unicode, ShortOutputAndCounting) {
  struct Case {
    uint64_t kind;
    std::string in;
    int32_t room;
    std::string out;
  } const cases[] = {
      {22, "ab", 3, le16({'a'})},
      {24, "\xF0\x9F\x98\x80", 3, ""},  // both units must fit
      {21, le16({'a', 0xD83D, 0xDE00}), 4, "a"},
      {26, "ab", 7, le32({'a'})},
      {28, le32({'a', 0x1F600}), 4, le16({'a'})},
  };
  for (const Case& c : cases) {
    const Result r = run(kind(c.kind), c.in, c.room);
    EXPECT_EQ(r.rc, 4) << c.kind;
    EXPECT_EQ(daktest::hexOf(r.out), daktest::hexOf(c.out)) << c.kind;
  }
  // Counting: a zero character before the end stops with -27; one at the
  // end is the terminator.
  uint8_t out[32];
  int32_t len = 0, n = 0;
  const std::string stop = std::string("a\xC3\xA9", 3) + std::string(1, '\0') + "b";
  EXPECT_EQ(ccConvertBytesCount(out, 32, reinterpret_cast<const uint8_t*>(stop.data()), 5, kind(22), &len, &n), -27);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(ccConvertBytesCount(out, 32, reinterpret_cast<const uint8_t*>(stop.data()), 4, kind(22), &len, &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(ccUniCharCount, 0);
}

TEST_F(Unicode, RandomTextAgreesWithPython) {
  // Python writes random texts (every plane, no surrogates) as UTF-8 and
  // UTF-16LE hex; both directions must give the other form.
  const std::string out = daktest::python(R"(
import random
r = random.Random(11)
pick = lambda: r.choice([r.randint(1, 0x7F), r.randint(0x80, 0x7FF), r.randint(0x800, 0xD7FF),
                         r.randint(0xE000, 0xFFFF), r.randint(0x10000, 0x10FFFF)])
for i in range(300):
    s = "".join(chr(pick()) for _ in range(r.randint(1, 40)))
    print(s.encode("utf-8").hex(), s.encode("utf-16-le").hex(), s.encode("utf-32-le").hex())
)");
  std::istringstream lines(out);
  std::string u8hex, u16hex, u32hex;
  int n = 0;
  auto unhex = [](const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
  };
  while (lines >> u8hex >> u16hex >> u32hex) {
    const std::string u8 = unhex(u8hex), u16 = unhex(u16hex), u32 = unhex(u32hex);
    EXPECT_EQ(run(kind(24), u8).out, u16) << u8hex;
    EXPECT_EQ(run(kind(23), u16).out, u8) << u16hex;
    EXPECT_EQ(run(kind(26), u8).out, u32) << u8hex;
    EXPECT_EQ(run(kind(25), u32).out, u8) << u32hex;
    EXPECT_EQ(run(kind(27), u16).out, u32) << u16hex;
    EXPECT_EQ(run(kind(28), u32).out, u16) << u32hex;
    ++n;
  }
  EXPECT_EQ(n, 300);
}

// UCS-4 values of the whole 32-bit range to UTF-8: Python's encoder is the
// oracle, with a value beyond U+10FFFF written as U+FFFD, as the other
// writers do. Such a value came out as a four- to six-byte form (F4 90 80
// 80 for 0x110000), which is no UTF-8: the strict decoder of a UTF-8
// column's text refuses it, yet the conversion answered 0.
TEST_F(Unicode, Ucs4BeyondTheLastCodePointBecomesTheReplacement) {
  const std::string out = daktest::python(R"(
import random, struct
r = random.Random(25)
pick = lambda: r.choice([r.randint(1, 0xD7FF), r.randint(0xE000, 0x10FFFF), 0x110000,
                         r.randint(0x110001, 0x1FFFFF), r.randint(0x200000, 0x3FFFFFF),
                         r.randint(0x4000000, 0xFFFFFFFF)])
for i in range(300):
    vs = [pick() for _ in range(r.randint(1, 12))]
    text = "".join(chr(v) if v <= 0x10FFFF else "\ufffd" for v in vs)
    print(b"".join(struct.pack("<I", v) for v in vs).hex(), text.encode("utf-8").hex())
)");
  std::istringstream lines(out);
  std::string u32hex, u8hex;
  int n = 0;
  auto unhex = [](const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
  };
  while (lines >> u32hex >> u8hex) {
    const Result r = run(kind(25), unhex(u32hex));
    EXPECT_EQ(r.rc, 0) << u32hex;
    EXPECT_EQ(daktest::hexOf(r.out), u8hex) << u32hex;
    ++n;
  }
  EXPECT_EQ(n, 300);
}

// Every first byte with second bytes at the edges of the continuation range
// and the overlong, surrogate and U+10FFFF bounds: Python's strict decoder
// says which forms are valid and what they hold (forms above U+10FFFF, which
// this decoder keeps and the writers replace, are left out).
TEST_F(Unicode, BoundaryFormsAgreeWithPython) {
  const std::string out = daktest::python(R"(
import itertools
for lead in range(0xC0, 0xF5):
    t = 1 if lead < 0xE0 else 2 if lead < 0xF0 else 3
    for s in (0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0):
        if lead == 0xF4 and 0x90 <= s <= 0xBF:
            continue
        for rest in itertools.product((0x80, 0xBF), repeat=t - 1):
            b = bytes([lead, s, *rest])
            try:
                u = b.decode("utf-8")
                print(b.hex(), u.encode("utf-16-le").hex(), u.encode("utf-32-le").hex())
            except UnicodeDecodeError:
                print(b.hex(), "-", "-")
)");
  std::istringstream lines(out);
  std::string hex, u16hex, u32hex;
  int valid = 0, invalid = 0;
  auto unhex = [](const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
  };
  while (lines >> hex >> u16hex >> u32hex) {
    const std::string in = unhex(hex);
    const Result r16 = run(kind(24), in), r32 = run(kind(26), in);
    if (u16hex == "-") {
      EXPECT_EQ(r16.rc, 3) << hex;
      EXPECT_EQ(r32.rc, 3) << hex;
      ++invalid;
    } else {
      EXPECT_EQ(r16.rc, 0) << hex;
      EXPECT_EQ(daktest::hexOf(r16.out), u16hex) << hex;
      EXPECT_EQ(r32.rc, 0) << hex;
      EXPECT_EQ(daktest::hexOf(r32.out), u32hex) << hex;
      ++valid;
    }
  }
  EXPECT_GT(valid, 100);
  EXPECT_GT(invalid, 100);
}

// A high surrogate in the last unit of the input pairs with nothing: the
// unit after the input's end is never read, even where it would complete
// the pair.
TEST_F(Unicode, HighSurrogateInTheLastUnitReadsNothingBeyond) {
  const std::string buf = le16({'A', 0xD83D, 0xDE00});
  struct Case {
    uint64_t kind;
    int16_t rc;
    std::string out;
  } const cases[] = {{21, 6, "A"}, {23, 6, "A"}, {27, 6, le32({'A'})}};
  for (const Case& c : cases) {
    uint8_t out[64];
    int32_t len = -1;
    const int16_t rc = ccConvertBytes(out, sizeof out, reinterpret_cast<const uint8_t*>(buf.data()), 4,
                                      kind(c.kind), &len);
    EXPECT_EQ(rc, c.rc) << c.kind;
    ASSERT_GE(len, 0) << c.kind;
    EXPECT_EQ(daktest::hexOf(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len))),
              daktest::hexOf(c.out))
        << c.kind;
  }
}

// A surrogate value that is not half of a pair has no form in UTF-16 or
// UCS-4 that a strict reader takes: every writer stops at it with 6, the
// output ending before it, as the UTF-8 writers do. Two UCS-4 units holding
// a high and a low surrogate are one character for the UTF-16 writer as for
// the UTF-8 one. Python's strict codecs refuse the lone ones too.
TEST_F(Unicode, LoneSurrogateValuesAreRefusedByEveryWriter) {
  struct Case {
    const char* what;
    uint64_t kind;
    std::string in;
    int16_t rc;
    std::string out;
  } const cases[] = {
      {"UCS-4 high surrogate to UTF-16", 28, le32({'A', 0xD800, 'B'}), 6, le16({'A'})},
      {"UCS-4 low surrogate to UTF-16", 28, le32({0xDFFF}), 6, ""},
      {"UCS-4 high surrogate last to UTF-16", 28, le32({'A', 0xDBFF}), 6, le16({'A'})},
      {"UCS-4 low before high to UTF-16", 28, le32({0xDC00, 0xD800}), 6, ""},
      {"UCS-4 pair of surrogates to UTF-16", 28, le32({0xD83D, 0xDE00, 'a'}), 0,
       le16({0xD83D, 0xDE00, 'a'})},
      {"UCS-4 surrogate to UTF-8", 25, le32({'A', 0xDC00}), 6, "A"},
      {"UTF-16 lone high to UCS-4", 27, le16({'A', 0xD800, 'B'}), 6, le32({'A'})},
      {"UTF-16 lone low to UCS-4", 27, le16({0xDC00}), 6, ""},
      {"UTF-16 high, high, low to UCS-4", 27, le16({0xD800, 0xD83D, 0xDE00}), 6, ""},
      {"swapped UTF-16 lone low to UCS-4", 0x80 | 27, std::string("\xDC\x00", 2), 6, ""},
      {"swapped UCS-4 surrogate to UTF-16", 0x80 | 28, std::string("\x00\x00\xD8\x00", 4), 6, ""},
  };
  for (const Case& c : cases) {
    const Result r = run(kind(c.kind), c.in);
    EXPECT_EQ(r.rc, c.rc) << c.what;
    EXPECT_EQ(daktest::hexOf(r.out), daktest::hexOf(c.out)) << c.what;
  }
  const std::string py = daktest::python(R"(
for cp in (0xD800, 0xDBFF, 0xDC00, 0xDFFF):
    for codec in ("utf-16-le", "utf-32-le", "utf-8"):
        try:
            chr(cp).encode(codec)
            print("taken")
        except UnicodeEncodeError:
            print("refused")
)");
  std::string refused;
  for (int i = 0; i < 12; ++i) refused += "refused\n";
  EXPECT_EQ(py, refused);
}

// ---- the installed pages against iconv ------------------------------------------------------

// Map name -> iconv name of every shipped page iconv knows.
const std::map<std::string, std::string> kSingleByte = {
    {"708", "ASMO-708"},      {"ISO8859-1", "ISO-8859-1"}, {"ISO8859-2", "ISO-8859-2"},
    {"ISO8859-5", "ISO-8859-5"}, {"ISO8859-8", "ISO-8859-8"}, {"ISO8859-15", "ISO-8859-15"},
    {"ROMAN-8", "HP-ROMAN8"},  {"KOI8-R", "KOI8-R"},       {"IBM850", "IBM850"},
    {"IBM851", "IBM851"},      {"IBM852", "IBM852"},       {"IBM857", "IBM857"},
    {"IBM858", "IBM858"},      {"IBM861", "IBM861"},       {"IBM862", "IBM862"},
    {"IBM866", "IBM866"},      {"IBM437", "IBM437"},       {"IBM037", "IBM037"},
    {"IBM278", "IBM278"},      {"IBM500", "IBM500"},       {"IBM297", "IBM297"},
    {"IBM273", "IBM273"},      {"IBM277", "IBM277"},       {"IBM284", "IBM284"},
    {"1250", "CP1250"},        {"1251", "CP1251"},         {"1252", "CP1252"},
    {"1253", "CP1253"},        {"1254", "CP1254"},         {"1256", "CP1256"},
    {"1257", "CP1257"},        {"620-2533", "TIS-620"}};
const std::map<std::string, std::string> kDoubleByte = {
    {"SHIFT-JIS", "SHIFT_JIS"}, {"EUCJIS", "EUC-JP"}, {"BIG-5", "BIG5"},
    {"CP950", "CP950"},         {"GB2312", "EUC-CN"}, {"CP936", "CP936"},
    {"KSC5601", "EUC-KR"},      {"CP949", "CP949"},   {"CP1361", "JOHAB"}};

TEST_F(Unicode, SingleBytePagesAgreeWithIconv) {
  openMap();
  int pages = 0;
  long compared = 0;
  for (const auto& [page, iname] : kSingleByte) {
    ccConvHandle toU8 = get(page.c_str(), "UTF-8"), fromU8 = get("UTF-8", page.c_str());
    ccConvHandle toU16 = get(page.c_str(), "UTF-16"), fromU16 = get("UTF-16", page.c_str());
    ASSERT_TRUE(toU8 && fromU8 && toU16 && fromU16) << page;
    EXPECT_EQ(ccConversionType(toU16), 7) << page;  // through UTF-8
    Iconv dec(iname.c_str(), "UTF-8"), enc("UTF-8", iname.c_str());
    Iconv dec16(iname.c_str(), "UTF-16LE");
    ASSERT_TRUE(dec.ok() && enc.ok() && dec16.ok()) << iname;
    ++pages;
    for (int b = 1; b < 256; ++b) {
      const std::string in(1, static_cast<char>(b));
      std::string u8, u16, back;
      if (!dec.run(in, &u8) || chars(u8) != 1) continue;
      ASSERT_TRUE(dec16.run(in, &u16));
      const Result r = run(toU8, in);
      EXPECT_EQ(r.rc, 0);
      EXPECT_EQ(daktest::hexOf(r.out), daktest::hexOf(u8)) << page << " byte " << b;
      EXPECT_EQ(daktest::hexOf(run(toU16, in).out), daktest::hexOf(u16)) << page << " byte " << b;
      ASSERT_TRUE(enc.run(u8, &back));
      EXPECT_EQ(daktest::hexOf(run(fromU8, u8).out), daktest::hexOf(back)) << page << " byte " << b;
      EXPECT_EQ(daktest::hexOf(run(fromU16, u16).out), daktest::hexOf(back)) << page << " byte " << b;
      ++compared;
    }
    // A character the page lacks, and bad UTF-8.
    const Result missing = run(fromU8, "a\xE4\xB8\x80" "b");
    EXPECT_EQ(missing.rc, -2) << page;
    EXPECT_EQ(missing.out.size(), 3u) << page;
    EXPECT_EQ(missing.out[1], '?') << page;
    EXPECT_EQ(run(fromU8, "a\xC3").rc, 3) << page;
    EXPECT_EQ(run(fromU8, "a\xC3\x28").rc, 3) << page;
  }
  EXPECT_EQ(pages, static_cast<int>(kSingleByte.size()));
  EXPECT_GT(compared, 200L * pages);
}

// Page 720 is built from ICU, whose PC converters exchange the control
// bytes 1A, 1C and 7F; the map keeps them as themselves, as every other
// page does. glibc iconv does not know 720, but its IBM437 shares the ASCII
// half: byte for byte, 720 must agree with it there, both ways.
TEST_F(Unicode, Page720KeepsTheControlBytesAsThemselves) {
  openMap();
  ccConvHandle toU8 = get("720", "UTF-8"), fromU8 = get("UTF-8", "720");
  ccConvHandle toU16 = get("720", "UTF-16"), fromU16 = get("UTF-16", "720");
  ASSERT_TRUE(toU8 && fromU8 && toU16 && fromU16);
  Iconv dec("IBM437", "UTF-8"), dec16("IBM437", "UTF-16LE");
  ASSERT_TRUE(dec.ok() && dec16.ok());
  for (int b = 1; b < 128; ++b) {
    const std::string in(1, static_cast<char>(b));
    std::string u8, u16;
    ASSERT_TRUE(dec.run(in, &u8) && dec16.run(in, &u16)) << b;
    EXPECT_EQ(daktest::hexOf(run(toU8, in).out), daktest::hexOf(u8)) << "byte " << b;
    EXPECT_EQ(daktest::hexOf(run(toU16, in).out), daktest::hexOf(u16)) << "byte " << b;
    EXPECT_EQ(daktest::hexOf(run(fromU8, u8).out), daktest::hexOf(in)) << "byte " << b;
    EXPECT_EQ(daktest::hexOf(run(fromU16, u16).out), daktest::hexOf(in)) << "byte " << b;
  }
  // The three bytes in one text: U+001A, U+001C and U+007F, and back.
  const Result there = run(toU8, "\x1A\x1C\x7F");
  EXPECT_EQ(there.rc, 0);
  EXPECT_EQ(daktest::hexOf(there.out), "1a1c7f");
  const Result back = run(fromU16, le16({0x1A, 0x1C, 0x7F}));
  EXPECT_EQ(back.rc, 0);
  EXPECT_EQ(daktest::hexOf(back.out), "1a1c7f");
}

TEST_F(Unicode, DoubleBytePagesAgreeWithIconv) {
  openMap();
  for (const auto& entry : kDoubleByte) {
    const std::string& page = entry.first;
    const std::string& iname = entry.second;
    ccConvHandle toU8 = get(page.c_str(), "UTF-8"), fromU8 = get("UTF-8", page.c_str());
    ccConvHandle toU16 = get(page.c_str(), "UTF-16"), fromU16 = get("UTF-16", page.c_str());
    ASSERT_TRUE(toU8 && fromU8 && toU16 && fromU16) << page;
    EXPECT_EQ(ccConversionType(toU8), 17) << page;
    EXPECT_EQ(ccConversionType(fromU8), 50) << page;
    EXPECT_EQ(ccConversionType(toU16), 29) << page;
    EXPECT_EQ(ccConversionType(fromU16), 30) << page;
    Iconv dec(iname.c_str(), "UTF-8"), enc("UTF-8", iname.c_str()), dec16(iname.c_str(), "UTF-16LE");
    ASSERT_TRUE(dec.ok() && enc.ok() && dec16.ok()) << iname;
    long compared = 0, mismatched = 0;
    auto check = [&](const std::string& in) {
      std::string u8, u16, back;
      if (!dec.run(in, &u8) || chars(u8) != 1) return;
      ASSERT_TRUE(dec16.run(in, &u16));
      ++compared;
      const Result r = run(toU8, in);
      if (r.rc != 0 || r.out != u8 || run(toU16, in).out != u16) {
        if (++mismatched < 5) ADD_FAILURE() << page << " " << daktest::hexOf(in) << " gave " << daktest::hexOf(r.out) << " not " << daktest::hexOf(u8);
        return;
      }
      if (!enc.run(u8, &back)) return;
      const Result e = run(fromU8, u8), e16 = run(fromU16, u16);
      if (e.rc != 0 || e.out != back || e16.out != back) {
        if (++mismatched < 5) ADD_FAILURE() << page << " U+" << daktest::hexOf(u8) << " gave " << daktest::hexOf(e.out) << " not " << daktest::hexOf(back);
      }
    };
    for (int a = 0x80; a < 0x100; ++a) {
      check(std::string(1, static_cast<char>(a)));
      for (int t = 0x21; t < 0x100; ++t) check(std::string{static_cast<char>(a), static_cast<char>(t)});
    }
    EXPECT_EQ(mismatched, 0) << page;
    EXPECT_GT(compared, 6000) << page;
  }
}

TEST_F(Unicode, DoubleByteInvalidInputAndCp936Euro) {
  openMap();
  ccConvHandle sjis = get("SHIFT-JIS", "UTF-8");
  // A lead byte cut by the end of the input.
  Result r = run(sjis, "a\x82");
  EXPECT_EQ(r.rc, 3);
  EXPECT_EQ(r.out, "a");
  // An unassigned code: U+FFFD and -2; a zero byte ends a character early.
  r = run(sjis, "\x85\x40" "b");
  EXPECT_EQ(r.rc, -2);
  EXPECT_EQ(r.out, "\xEF\xBF\xBD" "b");
  // Half-width katakana through the third block, and back.
  EXPECT_EQ(run(sjis, "\xB1").out, "\xEF\xBD\xB1");
  EXPECT_EQ(run(get("UTF-8", "SHIFT-JIS"), "\xEF\xBD\xB1").out, "\xB1");
  // A character no block has: the substitute code and -2.
  r = run(get("UTF-8", "SHIFT-JIS"), "x\xF0\x9F\x98\x80");
  EXPECT_EQ(r.rc, -2);
  EXPECT_EQ(r.out, "x?");
  // Room: a double-byte code is written whole or not at all.
  r = run(get("UTF-8", "SHIFT-JIS"), "\xE3\x81\x82\xE3\x81\x84", 3);
  EXPECT_EQ(r.rc, 4);
  EXPECT_EQ(r.out, "\x82\xA0");
  // CP936: byte 0x80 is the euro sign, both ways.
  EXPECT_EQ(run(get("CP936", "UTF-8"), "\x80").out, "\xE2\x82\xAC");
  EXPECT_EQ(run(get("UTF-8", "CP936"), "\xE2\x82\xAC").out, "\x80");
  EXPECT_EQ(run(get("CP936", "UTF-16"), "\x80").out, le16({0x20AC}));
  // Only CP936 has the euro sign at 0x80: on another page a lone 0x80 that
  // iconv refuses converts to no euro sign and not cleanly.
  int refused = 0;
  for (const auto& entry : kDoubleByte) {
    if (entry.first == "CP936") continue;
    std::string u8;
    if (Iconv(entry.second.c_str(), "UTF-8").run("\x80", &u8)) continue;
    ++refused;
    const Result lone = run(get(entry.first.c_str(), "UTF-8"), "\x80");
    EXPECT_NE(lone.rc, 0) << entry.first;
    EXPECT_NE(lone.out, "\xE2\x82\xAC") << entry.first;
  }
  EXPECT_GT(refused, 3);
  // UTF-8 input beginning with a continuation byte.
  EXPECT_EQ(run(get("UTF-8", "CP936"), "\xAC").rc, 3);
  // Refused before the room is looked at, at both ends of the continuation range.
  for (const char* first : {"\x80", "\xBF"}) {
    EXPECT_EQ(run(get("UTF-8", "ISO8859-1"), first, 0).rc, 3) << daktest::hexOf(first);
    EXPECT_EQ(run(get("UTF-8", "ISO8859-1"), first).rc, 3) << daktest::hexOf(first);
  }
}

// ---- two steps and the builders' caches ----------------------------------------------------

TEST_F(Unicode, TwoStepConversionsThroughUtf8) {
  openMap();
  ccConvHandle h = get("ISO8859-2", "UTF-16");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ccConversionType(h), 7);
  EXPECT_EQ(get("iso8859-2", "utf-16"), h);  // from the two-step chain
  Iconv ref("ISO-8859-2", "UTF-16LE");
  std::string want;
  ASSERT_TRUE(ref.run("\xA3\xF3" "d\xBC", &want));
  EXPECT_EQ(run(h, "\xA3\xF3" "d\xBC").out, want);
  // UCS2 to a double-byte page: UCS2 to UTF-8, then the double-byte leg.
  ccConvHandle uj = get("UCS2", "EUCJIS");
  EXPECT_EQ(ccConversionType(uj), 7);
  EXPECT_EQ(run(uj, le16({0x3042, 'a'})).out, "\xA4\xA2" "a");  // HIRAGANA A
  // Two double-byte pages are no Unicode form: no conversion between them.
  ccConvHandle jk = nullptr;
  EXPECT_EQ(ccGetConvTablePtr("EUCJIS", "KSC5601", CC_QUIET, &jk), 1);
  // Neither side a Unicode form: no conversion.
  MsgCapture cap;
  ccConvHandle none = nullptr;
  EXPECT_EQ(ccGetConvTablePtr("KOI8-R", "IBM866", 0, &none), 1);
  EXPECT_EQ(cap.msgs.numbers(), std::vector<int>{6063});
}

TEST_F(Unicode, OppositeDirectionIsBuiltOnce) {
  openMap();
  // UTF-8 to a double-byte page first: the record of the other direction
  // is read, and that direction is cached with it.
  ccConvHandle in = get("UTF-8", "GB2312");
  ASSERT_NE(in, nullptr);
  ccCloseConvMapFile();
  ccConvHandle out = nullptr;
  MsgCapture cap;
  ASSERT_EQ(ccGetConvTablePtr("GB2312", "UTF-8", 0, &out), 0);
  EXPECT_EQ(ccConversionType(out), 17);
  EXPECT_EQ(run(out, "\xB0\xA1").out, "\xE5\x95\x8A");
  EXPECT_EQ(run(in, "\xE5\x95\x8A").out, "\xB0\xA1");
  // The same for a single-byte page: its UTF-8 page table came with the
  // slot table.
  ccResetReader();
  openMap();
  ASSERT_NE(get("IBM850", "UTF-8"), nullptr);
  ccCloseConvMapFile();
  ccConvHandle back = nullptr;
  ASSERT_EQ(ccGetConvTablePtr("UTF-8", "IBM850", 0, &back), 0);
  EXPECT_EQ(run(back, "\xC3\xA9").out, "\x82");
  EXPECT_TRUE(cap.msgs.all.empty());
}

// The direct tables of double-byte handles are made on first use and freed
// by the resets: a handle that outlives ccResetUtf8Tables makes new ones,
// and handles of a reopened map start afresh (ASan catches a freed table).
TEST_F(Unicode, DoubleByteDirectTablesAcrossResets) {
  struct Case {
    const char* from;
    const char* to;
    std::string in, out;
    int16_t rc;
  } const cases[] = {
      {"SHIFT-JIS", "UTF-8", "a\x82\xA0\xB1", "a\xE3\x81\x82\xEF\xBD\xB1", 0},
      {"SHIFT-JIS", "UTF-8", "\x85\x40\x82\xA2", "\xEF\xBF\xBD\xE3\x81\x84", -2},
      {"UTF-8", "SHIFT-JIS", "\xE3\x81\x82\xEF\xBD\xB1" "b", "\x82\xA0\xB1" "b", 0},
      {"UTF-8", "SHIFT-JIS", "\xE3\x81\x81\xF0\x9F\x98\x80", "\x82\x9F?", -2},
      {"GB2312", "UTF-16", "\xB0\xA1", le16({0x554A}), 0},
  };
  auto check = [&](const char* when) {
    for (const Case& c : cases) {
      const Result r = run(get(c.from, c.to), c.in);
      EXPECT_EQ(r.rc, c.rc) << when << " " << c.from << " " << daktest::hexOf(c.in);
      EXPECT_EQ(daktest::hexOf(r.out), daktest::hexOf(c.out)) << when << " " << c.from;
    }
  };
  openMap();
  check("first use");
  check("second use");
  ccResetUtf8Tables();
  check("after the tables' reset");
  ccResetReader();
  openMap();
  check("after the reader's reset");
}

TEST_F(Unicode, TableBuilderCollisions) {
  auto rows16 = [](auto value) {
    std::string s;
    for (int r = 0; r < 16; ++r) {
      s += "r";
      for (int i = 0; i < 16; ++i) s += " 0x" + [&] {
          char b[8];
          std::snprintf(b, sizeof b, "%04X", value(r * 16 + i));
          return std::string(b);
        }();
      s += "\n";
    }
    return s;
  };
  auto conv = [](const std::string& page, const std::string& rows) {
    return "CONVERT\nSOURCE-NAME " + page + "\nTARGET-NAME utf-8\nTYPE 19\n" + rows +
           "ENDTABLE\nENDCONVERT\n";
  };
  // Two bytes with one Unicode value; two bytes whose three-byte forms
  // differ only in their first byte (U+20AC E2 82 AC, U+10AC E1 82 AC).
  const std::string dup = conv("dup", rows16([](int n) { return n == 2 ? 1 : n; }));
  const std::string three = conv("three", rows16([](int n) { return n == 1 ? 0x20AC : n == 2 ? 0x10AC : n; }));
  // A byte sharing U+0000 with byte 0: the way back would turn a NUL into
  // that byte.
  const std::string nul = conv("nul", rows16([](int n) { return n == 5 ? 0 : n; }));
  const std::string ok = conv("fine", rows16([](int n) { return n == 1 ? 0x20AC : n; }));
  const std::string ucase =
      "CASE NON-ASCII\nCODEPAGE-NAME utf-8\nCASETABLE-NAME odd\nTYPE 2\nUPPERCASE-MAP\n2\n"
      "03C9 2126 0062 0042\nENDTABLE\nLOWERCASE-MAP\n1\n0041 0061\nENDTABLE\nENDCASE\n";
  ASSERT_EQ(compile(dup + three + nul + ok + ucase), 0);
  convMapFileName = nullptr;
  const std::string p = path("map.cp");
  convMapFileName = p.c_str();
  ASSERT_EQ(ccOpenConvMap(), 0);
  for (const char* page : {"dup", "three", "nul"}) {
    MsgCapture cap;
    ccConvHandle h = nullptr;
    EXPECT_EQ(ccGetConvTablePtr(page, "utf-8", 0, &h), 1) << page;
    EXPECT_TRUE(cap.msgs.has(891)) << page;
    EXPECT_EQ(ccGetConvTablePtr("utf-8", page, CC_QUIET, &h), 1) << page;
  }
  {
    MsgCapture cap;
    ccConvHandle h = nullptr;
    ASSERT_EQ(ccGetConvTablePtr("utf-8", "fine", 0, &h), 0);
    EXPECT_EQ(run(h, "\xE2\x82\xAC" "a").out, "\x01" "a");
    EXPECT_EQ(run(h, "\xE1\x82\xAC").out, "?");  // same slot, other character
    EXPECT_TRUE(cap.msgs.all.empty());
  }
  // A case pair whose forms have different first bytes: 891, and the
  // table is still built.
  MsgCapture cap;
  const void* maps = nullptr;
  ASSERT_EQ(ccGetCaseStructPtr("utf-8", "odd", &maps), 0);
  EXPECT_EQ(cap.msgs.count(891), 1);
  const auto m = static_cast<ucCaseMaps>(maps);
  EXPECT_EQ(ucCaseMap(m, 'A', true), static_cast<uint32_t>('a'));
  EXPECT_EQ(ucCaseMap(m, 'b', false), static_cast<uint32_t>('B'));
  EXPECT_EQ(ucCaseMap(m, 'c', false), static_cast<uint32_t>('c'));
}

// The pairs of a Unicode case table are checked again at their load from a
// map file, which is outside input. A pair that holds no character (a
// surrogate, which the compiler never writes) refuses the table (891,
// nothing cached). A pair the table cannot hold is left out with the
// warning 891: the lookup joins the looked-up character's first byte to
// the bytes stored, so forms of different lengths or first bytes came out
// as bytes that are no UTF-8 (ω upper-cased to 84 A6), and three-byte
// forms of other first bytes than E1, E2 and EF share pages with EF's
// (U+3042's pair made U+F002 upper-case to U+F0A2). Every answer decodes
// as UTF-8 in Python, and is the pair's other character or the character
// itself.
TEST_F(Unicode, CasePairsReadFromAMapAreCheckedAtTheirLoad) {
  struct Pair {
    uint32_t from, to;
    bool kept;
  } const pairs[] = {
      {0x61, 0x41, true},     {0xE9, 0xC9, true},      {0x1E01, 0x1E00, true}, {0x2C65, 0x023A, false},
      {0xFF41, 0xFF21, true}, {0x03C9, 0x2126, false}, {0x0250, 0x2C6F, false}, {0x3042, 0x30A2, false},
      {0x0131, 0x49, true},   {0x1F00, 0x1F08, true},
  };
  std::string list = std::to_string(std::size(pairs)) + "\n";
  for (const Pair& p : pairs) {
    char b[16];
    std::snprintf(b, sizeof b, "%04X %04X\n", p.from, p.to);
    list += b;
  }
  const std::string src = "CASE NON-ASCII\nCODEPAGE-NAME utf-8\nCASETABLE-NAME chk\nTYPE 2\nUPPERCASE-MAP\n" +
                          list + "ENDTABLE\nLOWERCASE-MAP\n1\n0041 0061\nENDTABLE\nENDCASE\n";
  ASSERT_EQ(compile(src), 0);
  // The UTF-8 forms, packed first byte highest, from Python's codec.
  std::vector<uint32_t> probe;
  for (const Pair& p : pairs) probe.insert(probe.end(), {p.from, p.to});
  probe.push_back(0xF002);  // shares U+3042's slot
  std::string codes;
  for (uint32_t v : probe) codes += std::to_string(v) + ",";
  std::istringstream forms(daktest::python(
      "for v in [" + codes + "]: print(int.from_bytes(chr(v).encode('utf-8'), 'big'))"));
  std::map<uint32_t, uint32_t> packed;
  for (uint32_t v : probe) forms >> packed[v];
  ASSERT_EQ(packed.size(), probe.size());

  daktest::CapturedMsgs msgs;
  const void* maps = nullptr;
  int rc = 1;
  ASSERT_NO_FATAL_FAILURE(loadCaptured([&] { rc = ccGetCaseStructPtr("utf-8", "chk", &maps); }, &msgs));
  ASSERT_EQ(rc, 0);
  const auto m = static_cast<ucCaseMaps>(maps);
  int left = 0;
  std::string answers;
  for (const Pair& p : pairs) {
    SCOPED_TRACE(daktest::uPlus(p.from));
    const uint32_t got = ucCaseMap(m, packed[p.from], false);
    EXPECT_EQ(got, p.kept ? packed[p.to] : packed[p.from]);
    answers += std::to_string(got) + ",";
    left += !p.kept;
  }
  EXPECT_EQ(ucCaseMap(m, packed[0xF002], false), packed[0xF002]);
  EXPECT_EQ(ucCaseMap(m, 'A', true), uint32_t{'a'});
  EXPECT_EQ(msgs.count(891), left);
  EXPECT_EQ(daktest::python("for v in [" + answers + "]:\n"
                            "    b = v.to_bytes((v.bit_length() + 7) // 8, 'big'); b.decode('utf-8')\n"
                            "print('decoded')"),
            "decoded\n");

  // The map changed after its compile: a surrogate on either side of the
  // first pair refuses the table, and asked again it is refused again.
  const std::string good = read("map.cp");
  const size_t rec = static_cast<size_t>(std::stoul(good.substr(16 + 40, 7)));
  ASSERT_EQ(static_cast<uint8_t>(good[rec + 6]), 0x61) << "the pair is where it is looked for";
  for (const size_t side : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(side);
    std::string bad = good;
    bad[rec + 6 + side] = 0x00;
    bad[rec + 6 + side + 1] = static_cast<char>(side == 0 ? 0xD8 : 0xDC);
    write("map.cp", bad);
    for (int ask = 0; ask < 2; ++ask) {
      daktest::CapturedMsgs refused;
      maps = nullptr;
      ASSERT_NO_FATAL_FAILURE(loadCaptured([&] { rc = ccGetCaseStructPtr("utf-8", "chk", &maps); }, &refused));
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(maps, nullptr);
      EXPECT_TRUE(refused.has(891));
    }
  }
}

// A single-byte table to UTF-8 holds 16-bit values: one that is a surrogate
// compiled and came out as ED A0 80, answering 0, and one above 0xFFFF was
// cut to its field (U+1F600 became U+F600). The compiler refuses both,
// naming the conversion, the code and the value (status 1, no map); a map
// file holding a surrogate all the same has the conversion refused at its
// load both ways. Values next to the surrogates convert as Python's codec
// encodes them.
TEST_F(Unicode, ASingleByteTableValueThatIsNoCharacterIsRefused) {
  auto conv = [](uint32_t at1) {
    std::string rows;
    for (int r = 0; r < 16; ++r) {
      rows += "r";
      for (int i = 0; i < 16; ++i) {
        char b[16];
        std::snprintf(b, sizeof b, " 0x%04X", r * 16 + i == 1 ? at1 : r * 16 + i);
        rows += b;
      }
      rows += "\n";
    }
    return "CONVERT\nSOURCE-NAME pg\nTARGET-NAME utf-8\nTYPE 19\n" + rows + "ENDTABLE\nENDCONVERT\n";
  };
  struct Case {
    uint32_t value;
    bool refused;
  };
  for (const Case c : {Case{0xD800, true}, Case{0xDBFF, true}, Case{0xDFFF, true},
                       Case{0x1F600, true}, Case{0x10000, true}, Case{0xD7FF, false},
                       Case{0xE000, false}, Case{0xFFFD, false}}) {
    SCOPED_TRACE(c.value);
    expectCompile(conv(c.value), c.refused, 17947, {"from pg to utf-8", "src.txt", daktest::uPlus(c.value)});
    if (c.refused) continue;
    const std::string want = daktest::python("import sys; sys.stdout.buffer.write(chr(" +
                                             std::to_string(c.value) + ").encode('utf-8'))");
    const std::string p = path("map.cp");
    convMapFileName = p.c_str();
    ASSERT_EQ(ccOpenConvMap(), 0);
    EXPECT_EQ(run(get("pg", "utf-8"), "a\x01").out, "a" + want);
    EXPECT_EQ(run(get("utf-8", "pg"), want + "a").out, "\x01" "a");
  }
  // The map changed after its compile: byte 1's value becomes U+D800.
  ccResetReader();
  ASSERT_EQ(compile(conv(0x20AC)), 0);
  std::string m = read("map.cp");
  const size_t rec = static_cast<size_t>(std::stoul(m.substr(16 + 40, 7)));
  ASSERT_EQ(static_cast<uint8_t>(m[rec + 4 + 2]), 0xAC) << "the value is where it is looked for";
  m[rec + 4 + 2] = 0x00;
  m[rec + 4 + 3] = static_cast<char>(0xD8);
  write("map.cp", m);
  for (const bool toUnicode : {true, false}) {
    SCOPED_TRACE(toUnicode);
    daktest::CapturedMsgs msgs;
    ccConvHandle h = nullptr;
    int rc = 0;
    ASSERT_NO_FATAL_FAILURE(loadCaptured(
        [&] { rc = toUnicode ? ccGetConvTablePtr("pg", "utf-8", 0, &h) : ccGetConvTablePtr("utf-8", "pg", 0, &h); },
        &msgs));
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(h, nullptr);
    const std::string text = msgs.text(17968);
    EXPECT_NE(text.find("from PG to UTF-8"), std::string::npos) << text;
    EXPECT_NE(text.find("U+D800"), std::string::npos) << text;
  }
}

TEST_F(Unicode, DerivedCollationIsReindexedThroughTheConversion) {
  // A collation of page "a" and a byte table from "a" to "b" that swaps
  // 0x41 and 0x42: page "b"'s collation is "a"'s re-indexed.
  std::string swapRows, weights;
  for (int r = 0; r < 16; ++r) {
    swapRows += "r";
    weights += "r";
    for (int i = 0; i < 16; ++i) {
      const int n = r * 16 + i;
      swapRows += " " + std::to_string(n == 0x41 ? 0x42 : n == 0x42 ? 0x41 : n);
      weights += " " + std::to_string(n == 0x41 ? 7 : n == 0x42 ? 9 : 200);
    }
    swapRows += "\n";
    weights += "\n";
  }
  const std::string src = "CONVERT\nSOURCE-NAME a\nTARGET-NAME b\nTYPE 1\n" + swapRows +
                          "ENDTABLE\nENDCONVERT\nCOLLATION\nCODEPAGE-NAME a\nCOLLATION-NAME c\n"
                          "COLLATION-TRANSLATION-VERSION 1.0\nCASE-INSENSITIVE-SORT\n" + weights +
                          "ENDTABLE\nCASE-SENSITIVE-SORT\n" + weights + "ENDTABLE\nENDCOLLATION\n";
  ASSERT_EQ(compile(src), 0);
  const std::string p = path("map.cp");
  convMapFileName = p.c_str();
  ASSERT_EQ(ccOpenConvMap(), 0);
  collMaps* r = nullptr;
  MsgCapture cap;
  ASSERT_EQ(ccGetCollStructPtr("b", "c", &r), 0);
  EXPECT_STREQ(r->codePage, "B");
  EXPECT_EQ(r->caseSensitive[0x42], 7);
  EXPECT_EQ(r->caseSensitive[0x41], 9);
  EXPECT_EQ(r->caseInsensitive[0x42], 7);
  collMaps* again = nullptr;
  ASSERT_EQ(ccGetCollStructPtr("b", "c", &again), 0);
  EXPECT_EQ(again, r);  // chained
  EXPECT_EQ(ccGetCollStructPtr("zz", "c", &again), 1);
  EXPECT_TRUE(cap.msgs.has(1043));
}

// ---- dense index ---------------------------------------------------------------------------------

TEST(DbcsIndex, CodesAndIndicesRoundTripOverRangesAndGap) {
  ccDbcsBlock b{};
  const uint8_t lead[4] = {0x81, 0x84, 0x88, 0x89};
  const uint8_t trail[6] = {0x40, 0x42, 0x50, 0x51, 0x60, 0x63};
  std::memcpy(b.lead, lead, 4);
  std::memcpy(b.trail, trail, 6);
  b.indexBase = 2;
  b.gapStart = 10;
  b.gapLength = 3;
  b.nullCode = 0x8140;
  ccDbcsDerive(b);
  EXPECT_EQ(b.trailsPerLead, 9);
  EXPECT_EQ(b.leadCount, 6);
  EXPECT_EQ(b.leadGap, 3);
  EXPECT_EQ(b.trailGap, 13);
  EXPECT_EQ(b.trailGap2, 13 + 14);
  std::vector<int> seen(200, 0);
  int valid = 0;
  for (uint32_t l = 0x80; l < 0x8B; ++l)
    for (uint32_t t = 0x3F; t < 0x65; ++t) {
      const uint32_t code = l << 8 | t;
      const uint16_t i = ccSjisToCjis(b, code);
      const bool inRanges = ((l >= 0x81 && l <= 0x84) || l >= 0x88) && l <= 0x89 &&
                            ((t >= 0x40 && t <= 0x42) || (t >= 0x50 && t <= 0x51) || (t >= 0x60 && t <= 0x63));
      if (!inRanges) {
        EXPECT_EQ(i, 0xFFFF) << std::hex << code;
        continue;
      }
      if (code == b.nullCode) {
        EXPECT_EQ(i, 0);
        continue;
      }
      // Raw indices 0 and 1 fall below the base; 11 to 13 into the gap.
      if (i == 0xFFFF) continue;
      ++valid;
      ASSERT_LT(i, seen.size());
      EXPECT_EQ(seen[i]++, 0) << i;
      EXPECT_EQ(ccCjisToSjis(b, i), code) << std::hex << code;
    }
  EXPECT_EQ(ccCjisToSjis(b, 0), 0x8140u);
  EXPECT_EQ(valid, 6 * 9 - 2 - 3);
  for (int i = 1; i <= valid; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << i;
  EXPECT_EQ(ccSjisToCjis(b, 0x12345), 0xFFFF);
}

// ---- the Unicode "BASIC" collation -------------------------------------------------------------

class Basic : public Unicode {
 protected:
  void TearDown() override {
    clientSwitchName = nullptr;
    Unicode::TearDown();
  }
};

TEST_F(Basic, CompareInCodePointOrder) {
  openMap();
  for (const char* internal : {"iso8859-1", "utf-8"}) {
    ccResetUtf8Tables();
    clientSwitchName = internal;
    const bool u8 = std::string(internal) == "utf-8";
    const cpAttrib utf8Attr = cpMakeUtf8();
    cpSessionScope scope(u8 ? &utf8Attr : nullptr);
    const std::string eAcute = u8 ? "\xC3\xA9" : "\xE9", EAcute = u8 ? "\xC3\x89" : "\xC9";
    struct Case {
      std::string a, b;
      int cs;
      int want;
    } const cases[] = {
        {"abc", "abc  ", 1, 0}, {"abc  ", "abc", 0, 0}, {"abd", "abc", 1, 1},
        {"ABC", "abc", 0, 0},   {"ABC", "abc", 1, -1},  {"ab", "abc", 1, -1},
        {"ab x", "ab", 1, 1},   {"", "", 1, 0},
        // é (U+00E9) sorts after f in code-point order, and folds with É.
        {eAcute, "f", 1, 1}, {eAcute, "f", 0, 1}, {EAcute, eAcute, 0, 0}, {EAcute, eAcute, 1, -1},
    };
    for (const Case& c : cases)
      EXPECT_EQ(ccUnicodeCompare(c.a.c_str(), c.b.c_str(), nullptr, c.cs), c.want)
          << internal << " '" << c.a << "' '" << c.b << "' " << c.cs;
    EXPECT_EQ(loccmp("abc", "abc "), 0);
    EXPECT_EQ(loccmp("\xE9", "f"), 1);
  }
  const uint16_t units[] = {'a', 0xD83D, 0xDE00, 0};
  EXPECT_EQ(ucLen(units), 3);
}

TEST_F(Basic, SortKeys) {
  openMap();
  clientSwitchName = "iso8859-1";
  ccResetUtf8Tables();
  uint8_t key[64];
  auto text = [](const char* s) { return reinterpret_cast<const uint8_t*>(s); };
  auto str = [&] { return std::string(reinterpret_cast<char*>(key)); };
  ccUnicodeSort(key, text("Ab\xC9"), sizeof key, nullptr, 1);
  EXPECT_EQ(str(), "Ab\xC3\x89");  // case-sensitive: the UTF-8 text
  ccUnicodeSort(key, text("Ab\xC9"), sizeof key, nullptr, 0);
  EXPECT_EQ(str(), "ab\xC3\xA9");  // case-insensitive: lower-cased
  // Flag 0x20000000: the text is UTF-8 already and is not converted.
  ccUnicodeSort(key, text("Ab\xC3\x89"), sizeof key, nullptr, 0x20000000);
  EXPECT_EQ(str(), "ab\xC3\xA9");
  ccUnicodeSort(key, text(""), sizeof key, nullptr, 0);
  EXPECT_EQ(str(), "");
  // A long text in a small key: the key is the head of its UTF-8 text, as
  // a text that needs no conversion is cut, so that it still orders as the
  // comparison does against every text whose key is whole. The key was
  // empty (the long text sorted first), and a key cut inside the
  // conversion would end in blanks.
  ccUnicodeSort(key, text("abcdef"), 4, nullptr, 1);
  EXPECT_EQ(str(), "abc");
  ccUnicodeSort(key, text("\xC9\xC9\xC9"), 4, nullptr, 1);
  EXPECT_EQ(str(), "\xC3\x89\xC3");
  for (const char* other : {"\xC9\xC9!", "\xC9\xC9", "\xC9\xC9~", "\xC9\xC8", "\xC9\xCA"}) {
    SCOPED_TRACE(other);
    uint8_t a[6], b[6];
    ccUnicodeSort(a, text("\xC9\xC9\xC9"), sizeof a, nullptr, 1);
    ccUnicodeSort(b, text(other), sizeof b, nullptr, 1);
    const int byKey = std::strcmp(reinterpret_cast<char*>(a), reinterpret_cast<char*>(b));
    EXPECT_EQ(byKey < 0 ? -1 : byKey > 0, ccUnicodeCompare("\xC9\xC9\xC9", other, nullptr, 1));
  }
  // Keys order as the comparison does.
  uint8_t k1[32], k2[32];
  ccUnicodeSort(k1, text("\xE9"), 32, nullptr, 0);
  ccUnicodeSort(k2, text("f"), 32, nullptr, 0);
  EXPECT_GT(std::string(reinterpret_cast<char*>(k1)), std::string(reinterpret_cast<char*>(k2)));
}

// The converted text of a case-insensitive key goes to a 200-byte area, or
// to one of the key's size from 201 bytes on; the key never runs past its
// size, and a character that does not fit whole keeps its first bytes.
TEST_F(Basic, SortKeyAreasAndRoom) {
  openMap();
  clientSwitchName = "iso8859-1";
  ccResetUtf8Tables();
  auto key = [](const std::string& text, int size) {
    std::vector<uint8_t> k(static_cast<size_t>(size) + 16, 0x77);
    ccUnicodeSort(k.data(), reinterpret_cast<const uint8_t*>(text.c_str()), size, nullptr, 0);
    for (size_t i = static_cast<size_t>(size); i < k.size(); ++i) EXPECT_EQ(k[i], 0x77) << i;
    return std::string(reinterpret_cast<char*>(k.data()));
  };
  std::string lower100;
  for (int i = 0; i < 100; ++i) lower100 += "\xC3\xA9";
  // 100 x E-acute: 200 bytes of UTF-8 and the terminator fill an area of
  // exactly 201 bytes, lower-cased into a key of 200 bytes.
  EXPECT_EQ(key(std::string(100, '\xC9'), 201), lower100);
  // In a key of 64 bytes: 31 whole characters and half of the 32nd.
  EXPECT_EQ(key(std::string(40, '\xC9'), 64), lower100.substr(0, 63));
  EXPECT_EQ(key(std::string(40, '\xC9') + "x", 400), lower100.substr(0, 80) + "x");
  // Longer than the 200-byte area: its head all the same, and the key
  // orders as the comparison does (it was empty, before every text).
  const std::string longText(150, '\xC9');
  EXPECT_EQ(key(longText, 64), lower100.substr(0, 63));
  std::string lower149;
  for (int i = 0; i < 149; ++i) lower149 += "\xC3\xA9";
  EXPECT_EQ(key(longText + "x", 300), lower149 + "\xC3");
  EXPECT_EQ(ccUnicodeCompare(longText.c_str(), "f", nullptr, 0), 1);
  EXPECT_GT(key(longText, 64), key("f", 64));
}

// A case-insensitive key cut by its size is the head of the whole key, the
// bytes of a character that does not fit whole included, so that it never
// orders two texts the other way round from the comparison: "xxxx" + E-acute
// left out its last character and sorted before "xxxx!".
TEST_F(Basic, CutCaseInsensitiveKeysAreHeadsOfTheWholeKeys) {
  openMap();
  clientSwitchName = "iso8859-1";
  ccResetUtf8Tables();
  auto key = [](const std::string& text, int size, uint32_t flags) {
    std::vector<uint8_t> k(static_cast<size_t>(size) + 8, 0x77);
    ccUnicodeSort(k.data(), reinterpret_cast<const uint8_t*>(text.c_str()), size, nullptr, flags);
    for (size_t i = static_cast<size_t>(size); i < k.size(); ++i) EXPECT_EQ(k[i], 0x77) << i;
    return std::string(reinterpret_cast<char*>(k.data()));
  };
  auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
  EXPECT_EQ(key("xxxx\xC9", 6, 0), "xxxx\xC3");
  EXPECT_EQ(ccUnicodeCompare("xxxx\xC9", "xxxx!", nullptr, 0), 1);
  EXPECT_GT(key("xxxx\xC9", 6, 0), key("xxxx!", 6, 0));
  // Keys about the size of the lower-casing's own area.
  for (int size : {250, 251, 252, 253, 254, 255, 256, 257, 300}) {
    std::string lower;
    for (int i = 0; i < 200; ++i) lower += "\xC3\xA9";
    EXPECT_EQ(key(std::string(200, '\xC9'), size, 0), lower.substr(0, static_cast<size_t>(size - 1)))
        << size;
    EXPECT_EQ(key(std::string(400, 'A'), size, 0x20000000), std::string(static_cast<size_t>(size - 1), 'a'))
        << size;
  }

  // Random Latin-1 texts; Python lower-cases them into the whole keys.
  std::mt19937 rng(2317);
  const std::string alphabet = "aBx!~ \xC9\xE9\xC0\xE0\xDF\xFF\xD6";
  std::vector<std::string> texts;
  std::string input;
  for (int i = 0; i < 300; ++i) {
    std::string t;
    const int len = static_cast<int>(rng() % 10);
    for (int j = 0; j < len; ++j) t += alphabet[rng() % alphabet.size()];
    while (!t.empty() && t.back() == ' ') t.pop_back();  // callers take trailing blanks off
    texts.push_back(t);
    input += daktest::hexOf(t) + "\n";
  }
  const std::string out = daktest::python(
      "import sys\n"
      "for l in sys.stdin.read().split('\\n')[:-1]:\n"
      "  print(bytes.fromhex(l).decode('latin-1').lower().encode('utf-8').hex())\n",
      input);
  std::istringstream lines(out);
  std::vector<std::string> whole;
  for (std::string l; std::getline(lines, l);) {
    std::string b;
    for (size_t i = 0; i + 1 < l.size(); i += 2) b += static_cast<char>(std::stoi(l.substr(i, 2), nullptr, 16));
    whole.push_back(b);
  }
  ASSERT_EQ(whole.size(), texts.size());
  for (int size = 2; size <= 12; ++size) {
    std::vector<std::string> cut;
    for (size_t i = 0; i < texts.size(); ++i) {
      cut.push_back(key(texts[i], size, 0));
      ASSERT_EQ(cut.back(), whole[i].substr(0, static_cast<size_t>(size - 1)))
          << size << " " << daktest::hexOf(texts[i]);
      // The same text given as UTF-8 (flag 0x20000000) is cut alike.
      std::string u8;
      for (unsigned char c : texts[i]) {
        if (c < 0x80) u8 += static_cast<char>(c);
        else u8 += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
      }
      ASSERT_EQ(key(u8, size, 0x20000000), cut.back()) << size << " " << daktest::hexOf(texts[i]);
    }
    for (size_t i = 0; i < texts.size(); ++i)
      for (size_t j = 0; j < texts.size(); ++j) {
        const int byKey = sign(cut[i].compare(cut[j]));
        const int byText = ccUnicodeCompare(texts[i].c_str(), texts[j].c_str(), nullptr, 0);
        if (byKey != 0) {
          ASSERT_EQ(byKey, byText) << size << " " << daktest::hexOf(texts[i]) << " "
                                   << daktest::hexOf(texts[j]);
        }
      }
  }
}

// A typed item's case-insensitive key under the "BASIC" collation that its
// room cuts is refused, as every collated key that fills its room is: the
// key left out a character that did not fit whole, came out shorter than
// its room and was taken for the whole key.
TEST_F(Basic, TypedKeyCutByItsRoomIsRefused) {
  openMap();
  clientSwitchName = "iso8859-1";
  ccResetUtf8Tables();
  collMaps basic;
  basic.kind = 3;
  std::vector<uint64_t> itemArea(8);
  auto* item = reinterpret_cast<ditem*>(itemArea.data());
  item->type = DT_CHAR;
  item->size = 32;
  std::memcpy(item->value(), "xxxx\xC9", 6);
  item->len = 5;
  struct Case {
    uint16_t capacity;
    int rc;
    std::string key;
  } const cases[] = {{6, -1, ""}, {7, -1, ""}, {8, 0, "xxxx\xC3\xA9"}};
  for (const Case& c : cases) {
    std::vector<uint64_t> keyArea(8);
    auto* key = reinterpret_cast<srtkey*>(keyArea.data());
    key->capacity = c.capacity;
    EXPECT_EQ(fmsrt(key, item, &basic, nullptr), c.rc) << c.capacity;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(key->key()), key->len), c.key);
    }
  }
}

}  // namespace
}  // namespace unicode_test
}  // namespace dak
