// Tests of the double-byte sections of the conversion-map compiler: the
// DBCS blocks and array regions it writes, the conversion types it derives,
// the lines it ignores or refuses, and the reader's use of what it wrote.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "codepage/cptest.h"
#include "codepage/dbcs.h"
#include "support/oracle.h"

namespace dak {
namespace {

using daktest::CapturedMsgs;
using daktest::MsgCapture;

// Constants of a block: lead and trail ranges, lowest, highest, page shift.
// Ranges: the 16 words of the range list (one range 0-0xFFFF by default).
std::string constants(const char* which, const std::string& lead, const std::string& trail,
                      int lowest, int highest, int shift,
                      const std::string& ranges = "0xFFFF 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0") {
  return std::string(which) + "-CONSTANTS\n0 0 65535 0 0 " + std::to_string(lowest) + " " +
         std::to_string(highest) + " " + std::to_string(shift) + " 0 0x3F\n" + ranges + "\n" +
         lead + "\n" + trail + "\nENDCONSTANTS\n";
}

const std::string kPage =
    "CODEPAGE\nCODEPAGE-NAME dd\nTYPE 2\nISALPHA\n" + daktest::rowsOf([](int) { return 0; }) +
    "ENDTABLE\nLEAD-BYTE\n" + daktest::rowsOf([](int n) { return n == 0x81 || n == 0x82 ? 1 : 0; }) +
    "ENDTABLE\nTRAIL-BYTE\n" + daktest::rowsOf([](int n) { return n >= 0x40 ? 1 : 0; }) +
    "ENDTABLE\nENDCODEPAGE\n";

// Page "dd": codes 81 40-41 and 81-82 80 in the first block (two trail
// ranges), the single byte A1 in the third.
std::string source(const std::string& extraData = "") {
  return kPage + "CONVERT\nSOURCE-NAME dd\nTARGET-NAME utf-8\nTYPE 17\n" +
         constants("FIRST", "0x81 0x82 1 0", "0x40 0x41 0x80 0x80 1 0", 0x4E00, 0x4E20, 4) +
         "FIRST-DATA\n8140 4E00\n8141 4E10\n8180 4E01\n8280 4E20\n" + extraData + "ENDTABLE\n" +
         constants("THIRD", "0 0 1 0", "0xA1 0xA1 1 0 1 0", 0xFF61, 0xFF61, 0) +
         "THIRD-DATA\nA1 FF61\nENDTABLE\nENDDATA\nENDCONVERT\n";
}

class DbcsCompile : public daktest::CpTest {
 protected:
  uint32_t u32(const std::string& m, size_t at) {
    uint32_t v;
    std::memcpy(&v, m.data() + at, 4);
    return v;
  }
  uint16_t u16(const std::string& m, size_t at) {
    uint16_t v;
    std::memcpy(&v, m.data() + at, 2);
    return v;
  }
  // Offset of entry i's record.
  size_t recordOf(const std::string& m, int i) {
    return std::stoul(std::string(m.c_str() + 16 + 64 * i + 40));
  }
};

TEST_F(DbcsCompile, BlocksRegionsAndTypes) {
  CapturedMsgs msgs;
  ASSERT_EQ(compile(source(), &msgs), 0);
  const std::string m = read("map.cp");
  // Entries: the page's attributes, the conversion (17: a double-byte code
  // maps to no value below 128, so 0x20 was added and stripped again) and
  // its generated inverse (50).
  EXPECT_EQ(static_cast<uint8_t>(m[16 + 64 + 48]), 17);
  EXPECT_EQ(static_cast<uint8_t>(m[16 + 128 + 48]), 50);
  const size_t rec = recordOf(m, 1);
  EXPECT_EQ(rec % 16, 0u);
  EXPECT_EQ(m.substr(rec, 4), std::string("512\0", 4));
  EXPECT_EQ(u32(m, rec + 4), 0u);
  const size_t b1 = rec + 8, b3 = rec + 8 + 320;
  EXPECT_EQ(m.substr(b1, 24), std::string(24, '\0'));  // no addresses in the file
  EXPECT_EQ(m.substr(b1 + 150, 10), "**********");
  EXPECT_EQ(m.substr(rec + 8 + 160 + 150, 10), std::string(10, '\0'));  // second: empty
  // First block: 2 lead bytes x 3 trail bytes; index = raw + 1, the last
  // code 82 80 has index 6, so 7 code-array entries.
  EXPECT_EQ(u16(m, b1 + 112), 7);
  EXPECT_EQ(u16(m, b1 + 120), 13);  // leading zeros of 7
  EXPECT_EQ(static_cast<uint8_t>(m[b1 + 147]), 3);
  EXPECT_EQ(static_cast<uint8_t>(m[b1 + 146]), 0x80 - 0x41 - 1);
  // Regions right after the record, each at a multiple of 16, in block
  // order (code, page, inverse), with their length text and star padding.
  uint32_t expect = static_cast<uint32_t>(rec + 528);
  for (size_t b : {b1, b3}) {
    const uint16_t counts[3] = {u16(m, b + 112), u16(m, b + 134), u16(m, b + 136)};
    for (int w = 0; w < 3; ++w) {
      if (counts[w] == 0) {
        EXPECT_EQ(u32(m, b + 28 + 4 * w), 0u);
        continue;
      }
      const uint32_t off = u32(m, b + 28 + 4 * w);
      EXPECT_EQ(off, expect);
      EXPECT_EQ(std::string(m.c_str() + off), std::to_string(2 * counts[w]));
      const uint32_t size = (2u * counts[w] + 25) & ~15u;
      EXPECT_EQ(m[off + size - 1], '*');
      expect += size;
    }
  }
  // The code array of the first block: index 1 is 81 40.
  const uint32_t code = u32(m, b1 + 28);
  EXPECT_EQ(u16(m, code + 6 + 2), 0x4E00);
  EXPECT_EQ(u16(m, code + 6 + 2 * 6), 0x4E20);
  EXPECT_EQ(u16(m, code + 6 + 2 * 3), 0x4E01);  // 81 80
  EXPECT_EQ(u16(m, code + 6 + 2 * 4), 0xFFFF);  // 82 40: unmapped
  // The third block keeps a plain inverse of one entry.
  EXPECT_EQ(u16(m, b3 + 136), 1);
  EXPECT_EQ(u16(m, b3 + 134), 0);
}

// The map keeps record offsets in seven digits: a map whose records would
// start beyond them is refused with the table it could not place, and the
// earlier map is kept. Each conversion here carries a plain inverse of
// 65535 entries (some 131 kB of array regions), so about 77 of them pass
// the limit.
TEST_F(DbcsCompile, RecordsPastTheOffsetLimitAreRefused) {
  auto big = [](int i) {
    return "CONVERT\nSOURCE-NAME dd\nTARGET-NAME t" + std::to_string(i) + "\nTYPE 17\n" +
           constants("FIRST", "0x81 0x82 1 0", "0x40 0x41 0x80 0x80 1 0", 0x4E00, 0x4E20, 4) +
           "FIRST-DATA\n8140 4E00\nENDTABLE\n" +
           constants("THIRD", "0 0 1 0", "0xA1 0xA1 1 0 1 0", 1, 65535, 0) +
           "THIRD-DATA\nA1 FF61\nENDTABLE\nENDDATA\nENDCONVERT\n";
  };
  std::string src = kPage;
  for (int i = 0; i < 70; ++i) src += big(i);
  ASSERT_EQ(compile(src), 0);
  const std::string before = read("map.cp");
  ASSERT_GT(before.size(), 9000000u);
  ASSERT_LT(before.size(), 9999999u);
  for (int i = 70; i < 90; ++i) src += big(i);
  CapturedMsgs msgs;
  EXPECT_EQ(compile(src, &msgs), 1);
  std::string said;
  for (const auto& m : msgs.all) said += m.second + "\n";
  EXPECT_NE(said.find("holds offsets up to 9999999"), std::string::npos) << said;
  EXPECT_TRUE(read("map.cp") == before);  // the earlier map stays
}

TEST_F(DbcsCompile, ConvertsBothWaysThroughTheReader) {
  ASSERT_EQ(compile(source()), 0);
  const std::string p = path("map.cp");
  convMapFileName = p.c_str();
  ASSERT_EQ(ccOpenConvMap(), 0);
  ccConvHandle to = nullptr, from = nullptr;
  ASSERT_EQ(ccGetConvTablePtr("dd", "utf-8", 0, &to), 0);
  ASSERT_EQ(ccGetConvTablePtr("utf-8", "dd", 0, &from), 0);
  struct Case {
    std::string dbcs, utf8;
  } const cases[] = {
      {"\x81\x40", "\xE4\xB8\x80"}, {"\x81\x41", "\xE4\xB8\x90"}, {"\x81\x80", "\xE4\xB8\x81"},
      {"\x82\x80", "\xE4\xB8\xA0"}, {"\xA1", "\xEF\xBD\xA1"},     {"ab", "ab"},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    int32_t n = 0;
    EXPECT_EQ(ccConvertBytes(out, 16, reinterpret_cast<const uint8_t*>(c.dbcs.data()),
                             static_cast<int32_t>(c.dbcs.size()), to, &n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), c.utf8);
    EXPECT_EQ(ccConvertBytes(out, 16, reinterpret_cast<const uint8_t*>(c.utf8.data()),
                             static_cast<int32_t>(c.utf8.size()), from, &n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), c.dbcs);
  }
  // Values between the mapped ones fall in runs of the packed inverse.
  uint8_t out[16];
  int32_t n = 0;
  EXPECT_EQ(ccConvertBytes(out, 16, reinterpret_cast<const uint8_t*>("\xE4\xB8\x82"), 3, from, &n), -2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), "?");
}

TEST_F(DbcsCompile, IgnoredAndRefusedLines) {
  // A code outside the block's ranges is ignored with a note.
  CapturedMsgs msgs;
  ASSERT_EQ(compile(source("8340 4E05\n"), &msgs), 0);
  EXPECT_TRUE(msgs.has(811));
  EXPECT_NE(msgs.text(811).find("unicode value too large, line ignored"), std::string::npos);
  EXPECT_TRUE(msgs.has(1706));
  // A value outside the range list fails the compile.
  const std::string narrow = kPage + "CONVERT\nSOURCE-NAME dd\nTARGET-NAME utf-8\nTYPE 17\n" +
                             constants("FIRST", "0x81 0x81 1 0", "0x40 0x40 1 0 1 0", 0, 255, 4,
                                       "255 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0") +
                             "FIRST-DATA\n8140 4E00\nENDTABLE\nENDDATA\nENDCONVERT\n";
  ASSERT_EQ(compile(narrow, &msgs), 1);
  EXPECT_NE(msgs.text(811).find("bad unicode value"), std::string::npos);
  EXPECT_TRUE(msgs.has(6049));
  // A block whose highest value lies below its lowest is refused.
  const std::string upside = kPage + "CONVERT\nSOURCE-NAME dd\nTARGET-NAME utf-8\nTYPE 17\n" +
                             constants("FIRST", "0x81 0x82 1 0", "0x40 0x41 0x80 0x80 1 0", 0x4E20, 0x4E00, 4) +
                             "FIRST-DATA\n8140 4E20\nENDTABLE\nENDDATA\nENDCONVERT\n";
  ASSERT_EQ(compile(upside, &msgs), 1);
  EXPECT_TRUE(msgs.has(811));
  // A double-byte code mapping to a value below 128 keeps the type without
  // 0x20: 17, and the generated inverse 18.
  ASSERT_EQ(compile(source("8241 0041\n")), 0);
  const std::string m = read("map.cp");
  EXPECT_EQ(static_cast<uint8_t>(m[16 + 64 + 48]), 17);
  EXPECT_EQ(static_cast<uint8_t>(m[16 + 128 + 48]), 18);
  // More than 36 constants.
  std::string many = "CONVERT\nSOURCE-NAME a\nTARGET-NAME b\nTYPE 17\nFIRST-CONSTANTS\n";
  for (int i = 0; i < 37; ++i) many += "1\n";
  many += "ENDCONSTANTS\nENDDATA\nENDCONVERT\n";
  ASSERT_EQ(compile(many, &msgs), 1);
  EXPECT_TRUE(msgs.has(811));
}

// A constant larger than its field (16 bits for the ten numbers, a byte
// for the lead and trail bytes) or negative is an invalid table, never cut
// to the field: cut, 0x14E00 would compile as 0x4E00 and a lead byte 0x181
// as 0x81, a block of other values than the source gives, without a word.
TEST_F(DbcsCompile, ConstantsThatDoNotFitTheirFieldAreRefused) {
  struct Case {
    const char* what;
    std::string lead, trail;
    int lowest, highest;
    std::string ranges;
  };
  const std::string ranges = "0xFFFF 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
  const Case cases[] = {
      {"lowest above 16 bits", "0x81 0x82 1 0", "0x40 0x41 0x80 0x80 1 0", 0x14E00, 0x14E20, ranges},
      {"negative lowest", "0x81 0x82 1 0", "0x40 0x41 0x80 0x80 1 0", -1, 0x4E20, ranges},
      {"lead byte above 255", "0x181 0x82 1 0", "0x40 0x41 0x80 0x80 1 0", 0x4E00, 0x4E20, ranges},
      {"trail byte above 255", "0x81 0x82 1 0", "0x140 0x41 0x80 0x80 1 0", 0x4E00, 0x4E20, ranges},
      {"negative range word", "0x81 0x82 1 0", "0x40 0x41 0x80 0x80 1 0", 0x4E00, 0x4E20,
       "-1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path("map.cp").c_str());
    const std::string src = kPage + "CONVERT\nSOURCE-NAME dd\nTARGET-NAME utf-8\nTYPE 17\n" +
                            constants("FIRST", c.lead, c.trail, c.lowest, c.highest, 4, c.ranges) +
                            "FIRST-DATA\n8140 4E00\nENDTABLE\nENDDATA\nENDCONVERT\n";
    CapturedMsgs msgs;
    EXPECT_EQ(compile(src, &msgs), 1);
    EXPECT_TRUE(msgs.has(811));
    EXPECT_FALSE(exists("map.cp"));
  }
  // The largest values that fit still compile.
  const std::string fits = kPage + "CONVERT\nSOURCE-NAME dd\nTARGET-NAME utf-8\nTYPE 17\n" +
                           constants("FIRST", "0x81 0x82 1 0", "0x40 0x41 0x80 0xFF 1 0", 0xFFF0, 0xFFFF, 4) +
                           "FIRST-DATA\n8140 FFF0\nENDTABLE\nENDDATA\nENDCONVERT\n";
  EXPECT_EQ(compile(fits), 0);
}

// Codes after the last mapped one of a block lie beyond its code array
// (whose unmapped tail the compiler drops): unmapped, substituted, and not
// read from the padding that follows the array.
TEST_F(DbcsCompile, CodesPastTheLastMappedIndexAreUnmapped) {
  std::string src = source();
  const std::string last = "8280 4E20\n";
  src.erase(src.find(last), last.size());
  ASSERT_EQ(compile(src), 0);
  const std::string p = path("map.cp");
  convMapFileName = p.c_str();
  ASSERT_EQ(ccOpenConvMap(), 0);
  ccConvHandle to = nullptr;
  ASSERT_EQ(ccGetConvTablePtr("dd", "utf-8", 0, &to), 0);
  struct Case {
    std::string dbcs, utf8;
    int16_t rc;
  } const cases[] = {
      {"\x81\x80", "\xE4\xB8\x81", 0},   // the last mapped code
      {"\x82\x40", "\xEF\xBF\xBD", -2},  // the index just past the array
      {"\x82\x41", "\xEF\xBF\xBD", -2},
      {"\x82\x80", "\xEF\xBF\xBD", -2},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    int32_t n = 0;
    EXPECT_EQ(ccConvertBytes(out, 16, reinterpret_cast<const uint8_t*>(c.dbcs.data()),
                             static_cast<int32_t>(c.dbcs.size()), to, &n),
              c.rc)
        << daktest::hexOf(c.dbcs);
    EXPECT_EQ(daktest::hexOf(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n))),
              daktest::hexOf(c.utf8))
        << daktest::hexOf(c.dbcs);
  }
}

// Edges of the double-byte sections: a second lead range of one byte, a
// double-byte code mapping to 127 or to 128, a page shift beyond 15, and a
// single byte mapping to the last value of a supplementary range.
TEST_F(DbcsCompile, EdgesOfRangesTypesAndShifts) {
  auto convert = [](ccConvHandle h, const std::string& in, std::string* out) {
    uint8_t buf[16];
    int32_t n = 0;
    const int16_t rc = ccConvertBytes(buf, 16, reinterpret_cast<const uint8_t*>(in.data()),
                                      static_cast<int32_t>(in.size()), h, &n);
    *out = std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    return rc;
  };
  const std::string head = kPage + "CONVERT\nSOURCE-NAME dd\nTARGET-NAME utf-8\nTYPE 17\n";
  // Lead byte 0x82 alone in the second range: its codes are in the code array.
  ASSERT_EQ(compile(head +
                    constants("FIRST", "0x81 0x81 0x82 0x82", "0x40 0x41 0x80 0x80 1 0", 0x4E00, 0x4E20, 4) +
                    "FIRST-DATA\n8140 4E00\n8280 4E20\nENDTABLE\nENDDATA\nENDCONVERT\n"),
            0);
  std::string p = path("map.cp");
  convMapFileName = p.c_str();
  ASSERT_EQ(ccOpenConvMap(), 0);
  ccConvHandle to = nullptr, from = nullptr;
  ASSERT_EQ(ccGetConvTablePtr("dd", "utf-8", 0, &to), 0);
  ASSERT_EQ(ccGetConvTablePtr("utf-8", "dd", 0, &from), 0);
  std::string out;
  EXPECT_EQ(convert(to, "\x82\x80", &out), 0);
  EXPECT_EQ(daktest::hexOf(out), daktest::hexOf("\xE4\xB8\xA0"));
  EXPECT_EQ(convert(from, "\xE4\xB8\xA0", &out), 0);
  EXPECT_EQ(daktest::hexOf(out), daktest::hexOf("\x82\x80"));
  ccResetReader();

  // 127 is below 128 (inverse 18), 128 is not (inverse 50).
  for (const auto& [value, inverse] : {std::pair{"007F", 18}, std::pair{"0080", 50}}) {
    ASSERT_EQ(compile(source(std::string("8241 ") + value + "\n")), 0) << value;
    EXPECT_EQ(static_cast<uint8_t>(read("map.cp")[16 + 128 + 48]), inverse) << value;
  }

  // Pages of more than 2^15 values do not fit a 16-bit entry.
  CapturedMsgs msgs;
  EXPECT_EQ(compile(head + constants("FIRST", "0x81 0x82 1 0", "0x40 0x41 0x80 0x80 1 0", 0x4E00, 0x4E20, 16) +
                        "FIRST-DATA\n8140 4E00\nENDTABLE\nENDDATA\nENDCONVERT\n",
                    &msgs),
            1);
  EXPECT_TRUE(msgs.has(811));

  // A1 maps to U+20FFF, the last value of the range 0x20000-0x20FFF that
  // the third block compresses to 0xA000-0xAFFF: the conversion is 89 (a
  // single byte above 0xFFFF, supplementary values), its inverse 50, and
  // one byte may grow to four. The first block, of constants alone, gives
  // the substitute code that every conversion needs.
  ASSERT_EQ(compile(head + constants("FIRST", "0x81 0x81 1 0", "0x40 0x40 1 0 1 0", 0x4E00, 0x4E00, 4) +
                    constants("THIRD", "0 0 1 0", "0xA1 0xA1 1 0 1 0", 0xAFFF, 0xAFFF, 0,
                                     "0x9FFF 0 0 0x20FFF 0x20000 0 0 0 0 0 0 0 0 0 0 0") +
                    "THIRD-DATA\nA1 20FFF\nENDTABLE\nENDDATA\nENDCONVERT\n"),
            0);
  const std::string m = read("map.cp");
  EXPECT_EQ(static_cast<uint8_t>(m[16 + 64 + 48]), 89);
  EXPECT_EQ(static_cast<uint8_t>(m[16 + 128 + 48]), 50);
  p = path("map.cp");
  convMapFileName = p.c_str();
  ASSERT_EQ(ccOpenConvMap(), 0);
  ASSERT_EQ(ccGetConvTablePtr("dd", "utf-8", 0, &to), 0);
  EXPECT_EQ(ccLConversionExpansion(1, to, 1000), 4);
  EXPECT_EQ(convert(to, "\xA1", &out), 0);
  EXPECT_EQ(daktest::hexOf(out), daktest::hexOf("\xF0\xA0\xBF\xBF"));
}

// A third block spanning all 65536 values cannot keep its plain inverse of
// 16-bit counts: the compile fails with its own message, not with the one
// that refuses a source and target that are the same file.
TEST_F(DbcsCompile, ABlockTooLargeForTheMapIsRefusedByItsOwnMessage) {
  CapturedMsgs msgs;
  EXPECT_EQ(compile(kPage + "CONVERT\nSOURCE-NAME dd\nTARGET-NAME utf-8\nTYPE 17\n" +
                        constants("THIRD", "0 0 1 0", "0xA1 0xA1 1 0 1 0", 0, 0xFFFF, 0) +
                        "THIRD-DATA\nA1 FF61\nENDTABLE\nENDDATA\nENDCONVERT\n",
                    &msgs),
            1);
  EXPECT_TRUE(msgs.has(17675));
  EXPECT_FALSE(msgs.has(6047));
  EXPECT_TRUE(msgs.has(6049));
  EXPECT_FALSE(exists("map.cp"));
}

// Converts through a handle: the result, and the output in hex.
int16_t convertHex(ccConvHandle h, const std::string& in, std::string* hex) {
  uint8_t buf[32];
  int32_t n = 0;
  const int16_t rc = ccConvertBytes(buf, sizeof buf, reinterpret_cast<const uint8_t*>(in.data()),
                                    static_cast<int32_t>(in.size()), h, &n);
  *hex = daktest::hexOf(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n < 0 ? 0 : n)));
  return rc;
}

// UTF-8 of a code point, from Python's codec.
std::string utf8Of(uint32_t v) {
  const std::string hex = daktest::python("print(chr(" + std::to_string(v) + ").encode('utf-8').hex())");
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
    raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return raw;
}

// Single bytes mapped into supplementary ranges by the third block convert
// both ways: the way back compresses the value as the way there did. The
// table's own lines are the oracle (no iconv page maps a single byte above
// 0xFFFF). The first block only gives the substitute code.
TEST_F(DbcsCompile, SupplementarySingleBytesOfTheThirdBlockRoundTrip) {
  // Ranges 0x20000-0x20FFF and 0x2F800-0x2F8FF compress to 0xA000-0xAFFF
  // and 0xB000-0xB0FF.
  const std::pair<int, uint32_t> lines[] = {
      {0xA1, 0x20000}, {0xA2, 0x20123}, {0xA3, 0x20FFF}, {0xA4, 0x2F800}, {0xA5, 0x2F8FF}};
  std::string data;
  for (const auto& [code, value] : lines) {
    char line[32];
    std::snprintf(line, sizeof line, "%X %X\n", code, value);
    data += line;
  }
  ASSERT_EQ(compile(kPage + "CONVERT\nSOURCE-NAME dd\nTARGET-NAME utf-8\nTYPE 17\n" +
                    constants("FIRST", "0x81 0x81 1 0", "0x40 0x40 1 0 1 0", 0x4E00, 0x4E00, 4) +
                    "FIRST-DATA\n8140 4E00\nENDTABLE\n" +
                    constants("THIRD", "0 0 1 0", "0xA1 0xA5 1 0 1 0", 0xA000, 0xB0FF, 0,
                              "0x9FFF 0 0 0x20FFF 0x20000 0 0x2F8FF 0x2F800 0 0 0 0 0 0 0 0") +
                    "THIRD-DATA\n" + data + "ENDTABLE\nENDDATA\nENDCONVERT\n"),
            0);
  const std::string p = path("map.cp");
  convMapFileName = p.c_str();
  ASSERT_EQ(ccOpenConvMap(), 0);
  ccConvHandle to = nullptr, from = nullptr;
  ASSERT_EQ(ccGetConvTablePtr("dd", "utf-8", 0, &to), 0);
  ASSERT_EQ(ccGetConvTablePtr("utf-8", "dd", 0, &from), 0);
  for (const auto& [code, value] : lines) {
    const std::string byte(1, static_cast<char>(code)), utf8 = utf8Of(value);
    ASSERT_EQ(utf8.size(), 4u);
    std::string hex;
    EXPECT_EQ(convertHex(to, byte, &hex), 0) << std::hex << code;
    EXPECT_EQ(hex, daktest::hexOf(utf8)) << std::hex << code;
    EXPECT_EQ(convertHex(from, utf8, &hex), 0) << std::hex << value;
    EXPECT_EQ(hex, daktest::hexOf(byte)) << std::hex << value;
  }
  // Values of the ranges that no byte maps to, and one between the ranges,
  // are substituted.
  for (uint32_t v : {0x20001u, 0x2F801u, 0x21000u}) {
    std::string hex;
    EXPECT_EQ(convertHex(from, utf8Of(v), &hex), -2) << std::hex << v;
    EXPECT_EQ(hex, "3f") << std::hex << v;
  }
}

// A block whose values reach 0xFFFF: U+FFFF is no mapped value (0xFFFF
// marks an unmapped code), so it is substituted like any other value
// without a code, never turned into the null code (here 0: a NUL byte).
TEST_F(DbcsCompile, UPlusFFFFIsNeverTheNullCode) {
  const std::string head = kPage + "CONVERT\nSOURCE-NAME dd\nTARGET-NAME utf-8\nTYPE 17\n";
  const std::string first = head + constants("FIRST", "0x81 0x82 1 0", "0x40 0x41 0x80 0x80 1 0",
                                             0xFF00, 0xFFFF, 4) +
                            "FIRST-DATA\n8140 FF01\nENDTABLE\nENDDATA\nENDCONVERT\n";
  // The first block gives the substitute code.
  const std::string third = head + constants("FIRST", "0x81 0x81 1 0", "0x40 0x40 1 0 1 0", 0x4E00, 0x4E00, 4) +
                            "FIRST-DATA\n8140 4E00\nENDTABLE\n" + constants("THIRD", "0 0 1 0", "0xA1 0xA1 1 0 1 0", 0xFF61, 0xFFFF, 0) +
                            "THIRD-DATA\nA1 FF61\nENDTABLE\nENDDATA\nENDCONVERT\n";
  for (const std::string& src : {first, third}) {
    ccResetReader();
    ASSERT_EQ(compile(src), 0);
    const std::string p = path("map.cp");
    convMapFileName = p.c_str();
    ASSERT_EQ(ccOpenConvMap(), 0);
    ccConvHandle from = nullptr;
    ASSERT_EQ(ccGetConvTablePtr("utf-8", "dd", 0, &from), 0);
    std::string hex;
    EXPECT_EQ(convertHex(from, "a\xEF\xBF\xBF" "b", &hex), -2);
    EXPECT_EQ(hex, "613f62");
    // The blocks themselves, past the direct table.
    const auto* m = static_cast<const ccDbcsMap*>(from);
    EXPECT_EQ(ccDbcsUnicodeToCode(*m, 0xFFFF), 0xFFFFFFFFu);
    // The mapped value still converts.
    EXPECT_EQ(convertHex(from, src == first ? "\xEF\xBC\x81" : "\xEF\xBD\xA1", &hex), 0);
    EXPECT_EQ(hex, src == first ? "8140" : "a1");
  }
}

// An unmapped value becomes the first block's substitute code. A map
// without a first block holds 0 there, and a code whose low byte is 0
// would put a NUL into the text as well: written out, it ends the string
// and what follows is lost. The compiler refuses such a source (below); a
// map file that holds one all the same (written by another build, or
// changed since) has the conversion from Unicode refused when it is
// loaded, by its own message, whether or not the other direction (which
// needs no substitute, and still loads) came first; a first block of
// constants alone (no data) still gives the substitute.
TEST_F(DbcsCompile, AMapWhoseSubstituteWouldBeAZeroByteIsRefusedAtItsLoad) {
  const std::string head = kPage + "CONVERT\nSOURCE-NAME dd\nTARGET-NAME utf-8\nTYPE 17\n";
  const std::string third = constants("THIRD", "0 0 1 0", "0xA1 0xA1 1 0 1 0", 0xFF61, 0xFF61, 0) +
                            "THIRD-DATA\nA1 FF61\nENDTABLE\n";
  // The first block's constants with the substitute code `sub`.
  auto first = [](const std::string& sub, bool data) {
    std::string c = constants("FIRST", "0x81 0x81 1 0", "0x40 0x40 1 0 1 0", 0x4E00, 0x4E00, 4);
    c.replace(c.find(" 0x3F\n"), 6, " " + sub + "\n");
    return c + (data ? "FIRST-DATA\n8140 4E00\nENDTABLE\n" : "");
  };
  enum class Patch { kNone, kNoFirstBlock, kSubstitute };
  struct Case {
    const char* what;
    std::string blocks;  // compiled as they are
    Patch patch;         // then changed in the map file
    uint16_t substitute;
    bool refused;
    std::string out;  // "a", U+4E01 (unmapped), "b" converted, when loaded
  };
  const Case cases[] = {
      {"no first block", first("0x3F", false) + third, Patch::kNoFirstBlock, 0, true, ""},
      {"a first block whose substitute is 0", first("0x3F", true) + third, Patch::kSubstitute, 0,
       true, ""},
      {"a two-byte substitute whose second byte is 0", first("0x8140", true) + third,
       Patch::kSubstitute, 0x8100, true, ""},
      {"a first block of constants alone", first("0x3F", false) + third, Patch::kNone, 0, false,
       "613f62"},
      {"a two-byte substitute", first("0x8140", true) + third, Patch::kNone, 0, false, "61814062"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ccResetReader();
    ASSERT_EQ(compile(head + c.blocks + "ENDDATA\nENDCONVERT\n"), 0);
    if (c.patch != Patch::kNone) {
      std::string m = read("map.cp");
      const size_t b1 = recordOf(m, 1) + 8;
      ASSERT_LE(b1 + sizeof(ccDbcsBlock), m.size());
      if (c.patch == Patch::kNoFirstBlock) {
        m.replace(b1, sizeof(ccDbcsBlock), sizeof(ccDbcsBlock), '\0');
      } else {
        const size_t at = b1 + offsetof(ccDbcsBlock, substitute);
        ASSERT_NE(u16(m, at), c.substitute) << "the compiled substitute is where it is looked for";
        std::memcpy(m.data() + at, &c.substitute, sizeof c.substitute);
      }
      write("map.cp", m);
    }
    for (const bool toUnicodeFirst : {false, true}) {
      SCOPED_TRACE(toUnicodeFirst ? "after the way to Unicode" : "alone");
      CapturedMsgs msgs;
      ccConvHandle to = nullptr, from = nullptr;
      int rc = 0;
      ASSERT_NO_FATAL_FAILURE(loadCaptured(
          [&] {
            if (toUnicodeFirst) {
              ASSERT_EQ(ccGetConvTablePtr("dd", "utf-8", 0, &to), 0);
            }
            rc = ccGetConvTablePtr("utf-8", "dd", 0, &from);
          },
          &msgs));
      EXPECT_EQ(rc != 0, c.refused);
      EXPECT_EQ(msgs.has(17732), c.refused);
      std::string hex;
      if (toUnicodeFirst) {
        EXPECT_EQ(convertHex(to, "a\xA1" "b", &hex), 0);
        EXPECT_EQ(hex, "61efbda162");
      }
      if (c.refused) continue;
      EXPECT_EQ(convertHex(from, "a\xE4\xB8\x81" "b", &hex), -2);
      EXPECT_EQ(hex, c.out);
    }
  }
}

// A source whose conversion has no usable substitute code (no first block,
// or its substitute 0 or a two-byte code whose second byte is 0) compiled
// to a map whose conversion from Unicode every load refused. The compiler
// now refuses it, naming the conversion and the source, with status 1 and
// no map written; the same source with a usable substitute compiles.
TEST_F(DbcsCompile, ASourceWithoutAUsableSubstituteIsRefusedByTheCompiler) {
  const std::string head = kPage + "CONVERT\nSOURCE-NAME dd\nTARGET-NAME utf-8\nTYPE 17\n";
  const std::string third = constants("THIRD", "0 0 1 0", "0xA1 0xA1 1 0 1 0", 0xFF61, 0xFF61, 0) +
                            "THIRD-DATA\nA1 FF61\nENDTABLE\n";
  auto first = [](const std::string& sub) {
    std::string c = constants("FIRST", "0x81 0x81 1 0", "0x40 0x40 1 0 1 0", 0x4E00, 0x4E00, 4);
    c.replace(c.find(" 0x3F\n"), 6, " " + sub + "\n");
    return c + "FIRST-DATA\n8140 4E00\nENDTABLE\n";
  };
  struct Case {
    const char* what;
    std::string blocks;
    bool refused;
  };
  const Case cases[] = {
      {"no first block", third, true},
      {"a first block whose substitute is 0", first("0") + third, true},
      {"a two-byte substitute whose second byte is 0", first("0x8100") + third, true},
      {"the lowest two-byte code, whose second byte is 0", first("0x100") + third, true},
      {"a two-byte substitute whose first byte is 0", first("0x0081") + third, false},
      {"a one-byte substitute", first("0x3F") + third, false},
      {"a two-byte substitute", first("0x8140") + third, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectCompile(head + c.blocks + "ENDDATA\nENDCONVERT\n", c.refused, 17732,
                  {"from dd to utf-8", "src.txt"});
  }
}

// Blocks that cover the same code or the same value: a code is looked up
// in the third block, then the first, then the second; a value likewise.
// The first answer wins both ways.
TEST_F(DbcsCompile, OverlappingBlocksAnswerInTheOrderThirdFirstSecond) {
  const std::string lead = "0x81 0x82 1 0", trail = "0x40 0x41 0x80 0x80 1 0";
  ASSERT_EQ(compile(kPage + "CONVERT\nSOURCE-NAME dd\nTARGET-NAME utf-8\nTYPE 17\n" +
                    // 81 40 is in all three blocks, 82 80 in the first and
                    // third, 81 41 in the first and second; U+4E01 is a value
                    // of the third and the first block, U+4E05 of the first
                    // and the second.
                    constants("FIRST", lead, trail, 0x4E00, 0x4E0F, 4) +
                    "FIRST-DATA\n8140 4E01\n8141 4E02\n8280 4E05\nENDTABLE\n" +
                    constants("SECOND", lead, trail, 0x4E00, 0x4E0F, 4) +
                    "SECOND-DATA\n8140 4E03\n8141 4E04\n8241 4E05\n8180 4E06\nENDTABLE\n" +
                    constants("THIRD", lead, trail, 0x4E00, 0x4E01, 0) +
                    "THIRD-DATA\n8140 4E00\n8280 4E01\nENDTABLE\nENDDATA\nENDCONVERT\n"),
            0);
  const std::string p = path("map.cp");
  convMapFileName = p.c_str();
  ASSERT_EQ(ccOpenConvMap(), 0);
  ccConvHandle to = nullptr, from = nullptr;
  ASSERT_EQ(ccGetConvTablePtr("dd", "utf-8", 0, &to), 0);
  ASSERT_EQ(ccGetConvTablePtr("utf-8", "dd", 0, &from), 0);
  const auto* mt = static_cast<const ccDbcsMap*>(to);
  const auto* mf = static_cast<const ccDbcsMap*>(from);
  struct Case {
    uint32_t code, value;
  } const toUnicode[] = {
      {0x8140, 0x4E00},  // third before first and second
      {0x8141, 0x4E02},  // first before second
      {0x8180, 0x4E06},  // only the second
      {0x8241, 0x4E05},
      {0x8280, 0x4E01},  // third before first
  };
  for (const Case& c : toUnicode) {
    EXPECT_EQ(ccDbcsCodeToUnicode(*mt, c.code), c.value) << std::hex << c.code;
    std::string hex;
    EXPECT_EQ(convertHex(to, std::string{static_cast<char>(c.code >> 8), static_cast<char>(c.code)}, &hex), 0);
    EXPECT_EQ(hex, daktest::hexOf(utf8Of(c.value))) << std::hex << c.code;
  }
  const Case toCode[] = {
      {0x8140, 0x4E00}, {0x8280, 0x4E01},  // third before first
      {0x8141, 0x4E02}, {0x8280, 0x4E05},  // first before second
      {0x8140, 0x4E03}, {0x8141, 0x4E04}, {0x8180, 0x4E06},  // the second's own values
  };
  for (const Case& c : toCode) {
    EXPECT_EQ(ccDbcsUnicodeToCode(*mf, c.value), c.code) << std::hex << c.value;
    std::string hex;
    EXPECT_EQ(convertHex(from, utf8Of(c.value), &hex), 0) << std::hex << c.value;
    EXPECT_EQ(hex, daktest::hexOf(std::string{static_cast<char>(c.code >> 8), static_cast<char>(c.code)}))
        << std::hex << c.value;
  }
}

// A data line giving a value that is no Unicode character (a surrogate, or
// above U+10FFFF through a range of the third block) compiled, and the
// conversion to Unicode wrote it as a form no strict reader takes (ED A0
// 80, F4 90 80 80) while answering 0. The compiler refuses the source,
// naming the conversion, the source file and the value (status 1, no map);
// the values at the edges compile and convert both ways.
TEST_F(DbcsCompile, AValueThatIsNoUnicodeCharacterIsRefusedByTheCompiler) {
  const std::string head = kPage + "CONVERT\nSOURCE-NAME dd\nTARGET-NAME utf-8\nTYPE 17\n";
  auto first = [](const char* value) {
    return constants("FIRST", "0x81 0x81 1 0", "0x40 0x41 1 0 1 0", 0x4E00, 0xE000, 12) +
           "FIRST-DATA\n8140 4E00\n8141 " + value + "\nENDTABLE\n";
  };
  // The single byte A1 in the third block, in a range of the one value.
  auto third = [](uint32_t value) {
    char ranges[96], line[32];
    std::snprintf(ranges, sizeof ranges, "0x9FFF 0 0 0x%X 0x%X 0 0 0 0 0 0 0 0 0 0 0", value, value);
    std::snprintf(line, sizeof line, "A1 %X\n", value);
    return constants("THIRD", "0 0 1 0", "0xA1 0xA1 1 0 1 0", 0xA000, 0xA000, 0, ranges) +
           "THIRD-DATA\n" + line + "ENDTABLE\n";
  };
  struct Case {
    const char* what;
    std::string blocks;
    std::string code;  // the code of the value
    uint32_t value;
    bool refused;
  };
  const Case cases[] = {
      {"a high surrogate", first("D800"), "\x81\x41", 0xD800, true},
      {"a low surrogate", first("DFFF"), "\x81\x41", 0xDFFF, true},
      {"the last value before the surrogates", first("D7FF"), "\x81\x41", 0xD7FF, false},
      {"the first value after them", first("E000"), "\x81\x41", 0xE000, false},
      {"a value above U+10FFFF", first("4E01") + third(0x110000), "\xA1", 0x110000, true},
      // Not read as its last eight digits (U+D7FF).
      {"a value of more digits than 32 bits hold", first("10000D7FF"), "\x81\x41", 0xFFFFFFFF, true},
      {"U+10FFFF", first("4E01") + third(0x10FFFF), "\xA1", 0x10FFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectCompile(head + c.blocks + "ENDDATA\nENDCONVERT\n", c.refused, 17947,
                  {"from dd to utf-8", "src.txt", daktest::uPlus(c.value)});
    if (c.refused) continue;
    const std::string p = path("map.cp");
    convMapFileName = p.c_str();
    ASSERT_EQ(ccOpenConvMap(), 0);
    ccConvHandle to = nullptr, from = nullptr;
    ASSERT_EQ(ccGetConvTablePtr("dd", "utf-8", 0, &to), 0);
    ASSERT_EQ(ccGetConvTablePtr("utf-8", "dd", 0, &from), 0);
    std::string hex;
    EXPECT_EQ(convertHex(to, c.code, &hex), 0);
    EXPECT_EQ(hex, daktest::hexOf(utf8Of(c.value)));
    EXPECT_EQ(convertHex(from, utf8Of(c.value), &hex), 0);
    EXPECT_EQ(hex, daktest::hexOf(c.code));
  }
}

// A map file holding such a value all the same (written by another build,
// or changed since): both directions of the conversion are refused at
// their load, by their own message naming the conversion, the code, the
// value and the map, so no converter meets the value; the other
// conversions of the map still load.
TEST_F(DbcsCompile, AMapHoldingAValueThatIsNoUnicodeCharacterIsRefusedAtItsLoad) {
  const std::string head = kPage + "CONVERT\nSOURCE-NAME dd\nTARGET-NAME utf-8\nTYPE 17\n";
  const std::string first = constants("FIRST", "0x81 0x81 1 0", "0x40 0x41 1 0 1 0", 0x4E00, 0x4E10, 4) +
                            "FIRST-DATA\n8140 4E00\n8141 4E10\nENDTABLE\n";
  const std::string third =
      constants("THIRD", "0 0 1 0", "0xA1 0xA1 1 0 1 0", 0xA000, 0xA000, 0,
                "0x9FFF 0 0 0x10FFFF 0x10FFFF 0 0 0 0 0 0 0 0 0 0 0") +
      "THIRD-DATA\nA1 10FFFF\nENDTABLE\n";
  const std::string other = "CONVERT\nSOURCE-NAME ee\nTARGET-NAME ff\nTYPE 1\n" +
                            daktest::identityRows() + "ENDTABLE\nENDCONVERT\n";
  enum class Patch { kNone, kSurrogate, kAboveTheLast };
  for (const Patch patch : {Patch::kNone, Patch::kSurrogate, Patch::kAboveTheLast}) {
    SCOPED_TRACE(static_cast<int>(patch));
    ccResetReader();
    ASSERT_EQ(compile(head + first + third + "ENDDATA\nENDCONVERT\n" + other), 0);
    std::string m = read("map.cp");
    if (patch == Patch::kSurrogate) {
      // The first block's code array (its region's 6 bytes of length text,
      // then the entries): index 2 (81 41) holds U+4E10.
      const size_t b1 = recordOf(m, 1) + 8;
      const size_t at = u32(m, b1 + offsetof(ccDbcsBlock, fileOff)) + 6 + 2 * 2;
      ASSERT_EQ(u16(m, at), 0x4E10) << "the value is where it is looked for";
      m[at] = 0x00;
      m[at + 1] = static_cast<char>(0xD8);
    } else if (patch == Patch::kAboveTheLast) {
      // The third block's second range moved up by one: its compressed
      // value now stands for U+110000.
      const size_t b3 = recordOf(m, 1) + 8 + 2 * sizeof(ccDbcsBlock) + offsetof(ccDbcsBlock, range);
      ASSERT_EQ(u32(m, b3 + 12), 0x10FFFFu) << "the range is where it is looked for";
      const uint32_t moved[3] = {0x110000, 0x110000, u32(m, b3 + 20) + 1};
      std::memcpy(m.data() + b3 + 12, moved, sizeof moved);
    }
    write("map.cp", m);
    for (const bool toUnicode : {true, false}) {
      SCOPED_TRACE(toUnicode ? "to Unicode" : "from Unicode");
      CapturedMsgs msgs;
      ccConvHandle h = nullptr, plain = nullptr;
      int rc = 0;
      ASSERT_NO_FATAL_FAILURE(loadCaptured(
          [&] { rc = toUnicode ? ccGetConvTablePtr("dd", "utf-8", 0, &h) : ccGetConvTablePtr("utf-8", "dd", 0, &h); },
          &msgs));
      const bool refused = patch != Patch::kNone;
      EXPECT_EQ(rc != 0, refused);
      EXPECT_EQ(msgs.has(17968), refused);
      if (refused) {
        const std::string text = msgs.text(17968);
        // Named by the record that holds the value, whichever way was asked.
        EXPECT_NE(text.find("from DD to UTF-8"), std::string::npos) << text;
        EXPECT_NE(text.find("map.cp"), std::string::npos) << text;
        EXPECT_NE(text.find(patch == Patch::kSurrogate ? "U+D800" : "U+110000"), std::string::npos) << text;
      } else {
        std::string hex;
        EXPECT_EQ(convertHex(h, toUnicode ? std::string("\x81\x41\xA1") : std::string("\xE4\xB8\x90\xF4\x8F\xBF\xBF"), &hex), 0);
        EXPECT_EQ(hex, toUnicode ? "e4b890f48fbfbf" : "8141a1");
      }
      EXPECT_EQ(ccGetConvTablePtr("ee", "ff", 0, &plain), 0);
    }
  }
}

}  // namespace
}  // namespace dak
