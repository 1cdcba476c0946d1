// Tests of the double-byte constants of the conversion-map compiler read
// as numbers too long for 32 bits: such a constant is refused, not taken as
// its low 32 bits, which may well fit its field.
#include <unistd.h>

#include <algorithm>
#include <string>

#include "codepage/cptest.h"

namespace dak {
namespace {

using daktest::CapturedMsgs;

// A page "dd" with lead bytes 81-82 and trail bytes from 40, and a first
// block whose lowest value, range word and first lead byte are given as
// written.
std::string source(const std::string& lowest, const std::string& range, const std::string& lead) {
  const std::string page =
      "CODEPAGE\nCODEPAGE-NAME dd\nTYPE 2\nISALPHA\n" + daktest::rowsOf([](int) { return 0; }) +
      "ENDTABLE\nLEAD-BYTE\n" + daktest::rowsOf([](int n) { return n == 0x81 || n == 0x82 ? 1 : 0; }) +
      "ENDTABLE\nTRAIL-BYTE\n" + daktest::rowsOf([](int n) { return n >= 0x40 ? 1 : 0; }) +
      "ENDTABLE\nENDCODEPAGE\n";
  return page + "CONVERT\nSOURCE-NAME dd\nTARGET-NAME utf-8\nTYPE 17\nFIRST-CONSTANTS\n0 0 65535 0 0 " +
         lowest + " 0x4E20 4 0 0x3F\n" + range + " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n" + lead +
         " 0x82 1 0\n0x40 0x41 0x80 0x80 1 0\nENDCONSTANTS\nFIRST-DATA\n8140 4E00\nENDTABLE\n"
         "ENDDATA\nENDCONVERT\n";
}

class DbcsConstants : public daktest::CpTest {};

TEST_F(DbcsConstants, AConstantBeyond32BitsIsRefusedNotWrapped) {
  struct Case {
    const char* what;
    std::string lowest, range, lead;
    bool fits;
  } const cases[] = {
      {"as written", "0x4E00", "0xFFFF", "0x81", true},
      {"decimal forms", "19968", "65535", "129", true},
      {"lowest 2^32 + 0x4E00", "4294987264", "0xFFFF", "0x81", false},
      {"lowest 0x100004E00", "0x100004E00", "0xFFFF", "0x81", false},
      {"lowest -(2^32 - 0x4E00)", "-4294947328", "0xFFFF", "0x81", false},
      {"range word 0x10000FFFF", "0x4E00", "0x10000FFFF", "0x81", false},
      {"range word 2^32 + 65535", "0x4E00", "4295032831", "0x81", false},
      {"lead byte 0x100000081", "0x4E00", "0xFFFF", "0x100000081", false},
      {"lead byte 2^32 + 129", "0x4E00", "0xFFFF", "4294967425", false},
      {"lead byte of many digits", "0x4E00", "0xFFFF", "99999999999999999999999999999", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path("map.cp").c_str());
    CapturedMsgs msgs;
    EXPECT_EQ(compile(source(c.lowest, c.range, c.lead), &msgs), c.fits ? 0 : 1);
    EXPECT_EQ(msgs.has(811), !c.fits);
    EXPECT_EQ(exists("map.cp"), c.fits);
  }
}

// A constant or a data line's code or value followed by more ("0x4E00x"
// read as 0x4E00, "8140x" as 0x8140) is refused naming its section, the
// line, the file and the word, never taken for its leading digits.
TEST_F(DbcsConstants, ANumberFollowedByMoreIsRefused) {
  const std::string good = source("0x4E00", "0xFFFF", "0x81");
  auto data = [&](const std::string& line) {
    std::string s = good;
    s.replace(s.find("8140 4E00"), 9, line);
    return s;
  };
  const struct {
    std::string source;
    const char* section;  // "" when it compiles
    const char* word;
    const char* marker;  // unique text of its line
  } cases[] = {
      {source("0x4E00x", "0xFFFF", "0x81"), "FIRST-CONSTANTS", "0x4E00x", "0x4E00x "},
      {source("19968", "65535x", "0x81"), "FIRST-CONSTANTS", "65535x", "65535x "},
      {source("0x4E00", "0xFFFF", "1F"), "FIRST-CONSTANTS", "1F", "\n1F "},
      {data("8140x 4E00"), "FIRST-DATA", "8140x", "8140x 4E00"},
      {data("8140 0x"), "FIRST-DATA", "0x", "8140 0x"},
      {data("8140 4E00-"), "FIRST-DATA", "4E00-", "8140 4E00-"},
      {data("0x8140 0x4E00"), "", "", ""},
      {good, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const bool refused = *c.section != '\0';
    int line = 0;
    if (refused) {
      size_t at = c.source.find(c.marker);
      ASSERT_NE(at, std::string::npos);
      if (c.marker[0] == '\n') ++at;
      line = 1 + static_cast<int>(std::count(c.source.begin(), c.source.begin() + static_cast<long>(at), '\n'));
    }
    expectCompile(c.source, refused, 17858,
                  {std::string("The ") + c.section + " at line " + std::to_string(line) + " of " + path("src.txt") +
                   " holds " + c.word + ","});
  }
}

// A data line is a code and its value: a code alone, or words after the
// value, would be dropped unread and the map compiled without them; a
// comment after the value is no word.
TEST_F(DbcsConstants, ADataLineOfOtherThanTwoWordsIsRefused) {
  const std::string good = source("0x4E00", "0xFFFF", "0x81");
  for (const auto& [line, words] : {std::pair<const char*, int>{"8140", 1}, {"8140 4E00 4E01", 3},
                                    {"8140 4E00", 0}, {"8140 4E00 # a comment", 0}}) {
    SCOPED_TRACE(line);
    std::string s = good;
    const size_t at = s.find("8140 4E00");
    s.replace(at, 9, line);
    const int lineNo = 1 + static_cast<int>(std::count(s.begin(), s.begin() + static_cast<long>(at), '\n'));
    expectCompile(s, words != 0, 17859,
                  {"Line " + std::to_string(lineNo) + " of " + path("src.txt") + " holds " + std::to_string(words) +
                   " words where FIRST-DATA takes 2"});
  }
}

}  // namespace
}  // namespace dak
