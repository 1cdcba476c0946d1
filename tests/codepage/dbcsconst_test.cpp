// Tests of the double-byte constants of the conversion-map compiler read
// as numbers too long for 32 bits: such a constant is refused, not taken as
// its low 32 bits, which may well fit its field.
#include <unistd.h>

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

}  // namespace
}  // namespace dak
