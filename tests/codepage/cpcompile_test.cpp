// Tests of the conversion-map compiler: the bytes of compiled maps (header,
// entries, records), the type rules of generated inverses, the checks and
// their messages, the source errors, includes, and the safe write (a
// temporary file renamed on success, limits refused).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codepage/cptest.h"
#include "runtime/fileio.h"
#include "support/failio.h"

namespace dak {
namespace {

using daktest::CapturedMsgs;
using daktest::MsgCapture;
using daktest::identityRows;
using daktest::rowsOf;

std::string conv(const std::string& a, const std::string& b, int type, const std::string& body,
                 bool noInverse = false) {
  return std::string(noInverse ? "CONVERT NOINVERSE\n" : "CONVERT\n") + "SOURCE-NAME " + a +
         "\nTARGET-NAME " + b + "\nTYPE " + std::to_string(type) + "\n" + body + "ENDCONVERT\n";
}

std::string table(const std::string& rows) { return rows + "ENDTABLE\n"; }

std::string codepage(const std::string& name, int type, const std::string& alphaRows) {
  return "CODEPAGE\nCODEPAGE-NAME " + name + "\nTYPE " + std::to_string(type) + "\nISALPHA\n" +
         alphaRows + "ENDTABLE\nENDCODEPAGE\n";
}

int asciiUpper(int n) { return n >= 'a' && n <= 'z' ? n - 32 : n; }
int asciiLower(int n) { return n >= 'A' && n <= 'Z' ? n + 32 : n; }

std::string caseTable(const std::string& cp, const std::string& name, const std::string& up,
                      const std::string& lo, bool nonAscii = false) {
  return std::string(nonAscii ? "CASE NON-ASCII\n" : "CASE\n") + "CODEPAGE-NAME " + cp +
         "\nCASETABLE-NAME " + name + "\nTYPE 1\nUPPERCASE-MAP\n" + up + "ENDTABLE\nLOWERCASE-MAP\n" +
         lo + "ENDTABLE\nENDCASE\n";
}

std::string asciiCase(const std::string& cp) {
  return caseTable(cp, "basic", rowsOf(asciiUpper), rowsOf(asciiLower));
}

std::string collation(const std::string& cp, const std::string& name, const std::string& version,
                      const std::string& ci, const std::string& cs) {
  return "COLLATION\nCODEPAGE-NAME " + cp + "\nCOLLATION-NAME " + name +
         "\nCOLLATION-TRANSLATION-VERSION " + version + "\nCASE-INSENSITIVE-SORT\n" + ci +
         "ENDTABLE\nCASE-SENSITIVE-SORT\n" + cs + "ENDTABLE\nENDCOLLATION\n";
}

uint8_t at(const std::string& m, size_t i) { return static_cast<uint8_t>(m.at(i)); }
std::string field(const std::string& m, size_t off, size_t n) { return m.substr(off, n); }
std::string cstr(const std::string& m, size_t off, size_t n) {
  const std::string f = m.substr(off, n);
  return f.substr(0, f.find('\0'));
}
// Record offset of entry i, from its text field.
size_t recOff(const std::string& m, int i) {
  return static_cast<size_t>(std::stoul("0" + cstr(m, 16 + 64 * i + 40, 7)));
}

class Compiler : public daktest::CpTest {};

TEST_F(Compiler, NoInverseNoTableIsHeaderEntryAndNewline) {
  CapturedMsgs msgs;
  ASSERT_EQ(compile(conv("a", "b", 3, "NOTABLE\n", true), &msgs), 0);
  EXPECT_TRUE(msgs.has(6048) && msgs.has(6054));
  const std::string m = read("map.cp");
  ASSERT_EQ(m.size(), 16u + 64 + 1);
  EXPECT_EQ(field(m, 0, 8), std::string("42421650", 7) + '\0');
  EXPECT_EQ(field(m, 8, 3), std::string("1\0\0", 3));  // one digit, a NUL, a zero
  EXPECT_EQ(field(m, 11, 5), "*****");
  EXPECT_EQ(cstr(m, 16, 20), "a");
  EXPECT_EQ(cstr(m, 36, 20), "b");
  EXPECT_EQ(field(m, 56, 7), std::string(7, '\0'));  // no record
  EXPECT_EQ(m[63], '0');
  EXPECT_EQ(at(m, 64), 3);
  EXPECT_EQ(m[65], '1');
  EXPECT_EQ(field(m, 66, 14), std::string(14, '*'));
  EXPECT_EQ(m.back(), '\n');
}

TEST_F(Compiler, SingleByteConversionAndItsInverseAreAnExactPair) {
  auto fwd = [](int n) { return (n * 7 + 3) & 0xff; };  // a permutation
  ASSERT_EQ(compile(conv("Latin", "Other", 1, table(rowsOf(fwd)))), 0);
  const std::string m = read("map.cp");
  ASSERT_EQ(m.size(), 16u + 2 * 64 + 2 * 528 + 1);
  EXPECT_EQ(cstr(m, 8, 3), "2");
  // The inverse follows with the names swapped; both marked as a pair.
  EXPECT_EQ(cstr(m, 16 + 64, 20), "Other");
  EXPECT_EQ(cstr(m, 16 + 64 + 20, 20), "Latin");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(m[16 + 64 * i + 47], '1');
    EXPECT_EQ(at(m, 16 + 64 * i + 48), 1);
    EXPECT_EQ(m[16 + 64 * i + 49], '1');
  }
  const size_t r0 = recOff(m, 0), r1 = recOff(m, 1);
  EXPECT_EQ(r0, 16u + 2 * 64);
  EXPECT_EQ(r1, r0 + 528);
  EXPECT_EQ(field(m, r0, 4), std::string("256\0", 4));
  for (int n = 0; n < 256; ++n) {
    EXPECT_EQ(at(m, r0 + 4 + n), fwd(n));
    EXPECT_EQ(at(m, r1 + 4 + fwd(n)), n);
  }
  EXPECT_EQ(field(m, r0 + 260, 256), std::string(256, '\0'));
  EXPECT_EQ(at(m, r0 + 516), 0);  // type 1, big-endian
  EXPECT_EQ(at(m, r0 + 517), 1);
  EXPECT_EQ(field(m, r0 + 518, 10), std::string(10, '*'));
}

TEST_F(Compiler, LossyConversionWarnsAndIsNotAPair) {
  CapturedMsgs msgs;
  ASSERT_EQ(compile(conv("a", "b", 1, table(rowsOf([](int n) { return n < 128 ? n : 63; }))),
                    &msgs),
            0);
  EXPECT_TRUE(msgs.has(6051));
  EXPECT_EQ(msgs.count(6050), 2);
  const std::string m = read("map.cp");
  EXPECT_EQ(m[16 + 47], '0');
  EXPECT_EQ(m[16 + 64 + 47], '0');
}

TEST_F(Compiler, SelfConversionNeverWarnsAboutItsInverse) {
  CapturedMsgs msgs;
  ASSERT_EQ(compile(conv("a", "A", 1, table(identityRows())), &msgs), 0);
  EXPECT_FALSE(msgs.has(6050));
  EXPECT_FALSE(msgs.has(6051));
  // The generated inverse names the same pair and is skipped.
  EXPECT_TRUE(msgs.has(6053));
  EXPECT_EQ(cstr(read("map.cp"), 8, 3), "1");
}

TEST_F(Compiler, ForwardTableDuplicatingAGeneratedInverseIsSkipped) {
  CapturedMsgs msgs;
  const std::string t = table(identityRows());
  ASSERT_EQ(compile(conv("a", "b", 1, t) + conv("b", "a", 1, t), &msgs), 0);
  EXPECT_EQ(msgs.count(6053), 2);  // the second forward table and its inverse
  EXPECT_EQ(cstr(read("map.cp"), 8, 3), "2");
}

TEST_F(Compiler, TableNumbersAreDecimalThenHexadecimal) {
  std::string rows = "r0 10 0A 0x0A A 41 041 0x41 FF ff 0 00 0x0 1 2 3 4\n";
  rows += rowsOf([](int n) { return n; }, 15).substr(0);
  ASSERT_EQ(compile(conv("a", "b", 2, table(rows), true)), 0);
  const std::string m = read("map.cp");
  const size_t r = recOff(m, 0);
  const int want[] = {10, 10, 10, 10, 41, 41, 65, 255, 255, 0, 0, 0, 1, 2, 3, 4};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(at(m, r + 4 + i), want[i]) << i;
}

TEST_F(Compiler, WideTableTypeAndItsGeneratedInverse) {
  // Sixteen-bit values below 2048: type 19 gains 0x20 and keeps it (51);
  // the inverse is type 20 with an all-zero table.
  ASSERT_EQ(compile(conv("sb", "utf-8", 19, table(identityRows()))), 0);
  const std::string m = read("map.cp");
  EXPECT_EQ(at(m, 16 + 48), 51);
  EXPECT_EQ(at(m, 16 + 64 + 48), 20);
  const size_t r0 = recOff(m, 0), r1 = recOff(m, 1);
  EXPECT_EQ(field(m, r0, 4), std::string("512\0", 4));
  EXPECT_EQ(at(m, r0 + 4 + 2 * 200), 200);  // little-endian 16-bit entries
  EXPECT_EQ(at(m, r0 + 4 + 2 * 200 + 1), 0);
  EXPECT_EQ(at(m, r0 + 517), 51);
  EXPECT_EQ(field(m, r1 + 4, 512), std::string(512, '\0'));
  EXPECT_EQ(at(m, r1 + 517), 20);
}

TEST_F(Compiler, ComputedKindsPairWithoutTables) {
  ASSERT_EQ(compile(conv("shift-jis", "eucjis", 3, "NOTABLE\n") + conv("ucs2", "utf-8", 21, "NOTABLE\n")), 0);
  const std::string m = read("map.cp");
  const int types[] = {3, 4, 21, 22};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(at(m, 16 + 64 * i + 48), types[i]);
    EXPECT_EQ(field(m, 16 + 64 * i + 40, 7), std::string(7, '\0'));
  }
}

TEST_F(Compiler, CollationVersionsAndRowCounts) {
  const std::string rows16 = identityRows(), rows8 = identityRows(8);
  ASSERT_EQ(compile(collation("cp", "c1", "5.1", rows16, rows16) + collation("cp", "c2", "5.1-8", rows8, rows8)), 0);
  const std::string m = read("map.cp");
  EXPECT_EQ(at(m, 16 + 48), 5);
  EXPECT_EQ(at(m, 16 + 47), 1);
  EXPECT_EQ(m[16 + 49], '4');
  const size_t r = recOff(m, 0);
  EXPECT_EQ(at(m, r + 1028), 5);
  EXPECT_EQ(at(m, r + 1029), 1);
  EXPECT_EQ(field(m, r + 1032, 8), std::string(8, '*'));
  const size_t r2 = recOff(m, 1);
  EXPECT_EQ(at(m, r2 + 4 + 127), 127);
  EXPECT_EQ(at(m, r2 + 4 + 128), 0);  // only 8 rows given

  CapturedMsgs msgs;
  EXPECT_EQ(compile(collation("cp", "c", "5.1-8", rows16, rows16), &msgs), 1);
  EXPECT_TRUE(msgs.has(894));
}

TEST_F(Compiler, UnicodeCaseTableCopiesAnEarlierUtf8Table) {
  std::string pairs;
  for (int i = 0; i < 100; ++i)
    pairs += " " + std::to_string(100 + i) + " " + std::to_string(200 + i) + (i % 10 == 9 ? "\n" : "");
  auto uc = [](const std::string& cp, const std::string& name, const std::string& body) {
    return "CASE\nCODEPAGE-NAME " + cp + "\nCASETABLE-NAME " + name + "\nTYPE 2\nUPPERCASE-MAP\n" +
           body + "ENDTABLE\nLOWERCASE-MAP\n" + body + "ENDTABLE\nENDCASE\n";
  };
  const std::string src = uc("utf-8", "base", "100\n" + pairs) +
                          uc("utf-8", "more", "3 base\nA1 B1 A2 B2\nA3 B3 FF\n");
  ASSERT_EQ(compile(src), 0);
  const std::string m = read("map.cp");
  const size_t r = recOff(m, 1);
  EXPECT_EQ(field(m, r, 6), std::string("1488\0\0", 6));
  auto pair = [&](size_t off, int i) {
    return std::make_pair(at(m, off + 4 * i) | at(m, off + 4 * i + 1) << 8,
                          at(m, off + 4 * i + 2) | at(m, off + 4 * i + 3) << 8);
  };
  EXPECT_EQ(pair(r + 6, 0), std::make_pair(0x100, 0x200));
  EXPECT_EQ(pair(r + 6, 99), std::make_pair(0x199, 0x299));
  EXPECT_EQ(pair(r + 6, 102), std::make_pair(0xA3, 0xB3));
  EXPECT_EQ(pair(r + 6, 103), std::make_pair(0, 0));
  EXPECT_EQ(pair(r + 2982, 100), std::make_pair(0xA1, 0xB1));
  EXPECT_EQ(field(m, r + 5958, 10), std::string(10, '*'));

  CapturedMsgs msgs;
  EXPECT_EQ(compile(uc("utf-8", "x", "3 missing\nA1 B1 A2 B2 A3 B3\n"), &msgs), 1);
  EXPECT_TRUE(msgs.has(891));
  EXPECT_EQ(compile(uc("utf-8", "x", "3\nA1 B1 A2 B2\n"), &msgs), 1);  // too few pairs
  EXPECT_TRUE(msgs.has(891));
}

// A Unicode case pair holds two 16-bit characters: a surrogate on either
// side would be written into a text as a form no reader takes, and a value
// above U+FFFF was cut to 16 bits (1F600 paired U+F600). Such a pair fails
// the compile as an invalid case table (891, with the line), the pairs
// next to the surrogates compile.
TEST_F(Compiler, UnicodeCasePairsHoldCharactersOnly) {
  auto uc = [](const std::string& pair) {
    return "CASE\nCODEPAGE-NAME utf-8\nCASETABLE-NAME basic\nTYPE 2\nUPPERCASE-MAP\n1\n" + pair +
           "\nENDTABLE\nLOWERCASE-MAP\n1\n0041 0061\nENDTABLE\nENDCASE\n";
  };
  struct Case {
    const char* pair;
    bool refused;
  } const cases[] = {
      {"D800 0041", true}, {"0061 DBFF", true}, {"DC00 0041", true}, {"0061 DFFF", true},
      {"1F600 0041", true}, {"0061 10041", true},
      {"D7FF 0041", false}, {"0061 E000", false}, {"FFFD FFFD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair);
    std::remove(path("map.cp").c_str());
    CapturedMsgs msgs;
    EXPECT_EQ(compile(uc(c.pair), &msgs), c.refused ? 1 : 0);
    EXPECT_EQ(msgs.has(891), c.refused);
    EXPECT_EQ(msgs.has(1706), c.refused);  // the line
    EXPECT_EQ(exists("map.cp"), !c.refused);
  }
}

TEST_F(Compiler, CaseMapChecks) {
  CapturedMsgs msgs;
  // lower['A'] = 'b': upper['b'] = 'B' differs from upper['A'].
  auto badLower = [](int n) { return n == 'A' ? 'b' : asciiLower(n); };
  EXPECT_EQ(compile(caseTable("cp", "basic", rowsOf(asciiUpper), rowsOf(badLower)), &msgs), 1);
  EXPECT_TRUE(msgs.has(1654) && msgs.has(4169) && msgs.has(6049));
  // The same table marked NON-ASCII passes.
  EXPECT_EQ(compile(caseTable("cp", "basic", rowsOf(asciiUpper), rowsOf(badLower), true), &msgs), 0);
  // Identity maps are consistent but differ from ASCII case: warnings only.
  EXPECT_EQ(compile(caseTable("cp", "basic", identityRows(), identityRows()), &msgs), 0);
  EXPECT_EQ(msgs.count(1663), 52);
}

TEST_F(Compiler, CollationsAreCheckedAgainstTheFirstCaseTable) {
  CapturedMsgs msgs;
  const std::string cs = identityRows();
  // Case-insensitive weights that fold ASCII case pass.
  const std::string folded = rowsOf(asciiUpper);
  EXPECT_EQ(compile(asciiCase("cp") + collation("cp", "basic", "1.0", folded, cs), &msgs), 0);
  EXPECT_FALSE(msgs.has(1670));
  // Weights that keep case apart fail below 128 ...
  EXPECT_EQ(compile(asciiCase("cp") + collation("cp", "basic", "1.0", cs, cs), &msgs), 1);
  EXPECT_TRUE(msgs.has(1670));
  // ... and only warn above 127, unless the name starts with "v6-".
  const std::string caseHigh =
      caseTable("cp", "basic", rowsOf([](int n) { return n == 0xE0 ? 0xC0 : asciiUpper(n); }),
                rowsOf([](int n) { return n == 0xC0 ? 0xE0 : asciiLower(n); }));
  EXPECT_EQ(compile(caseHigh + collation("cp", "basic", "1.0", folded, cs), &msgs), 0);
  EXPECT_TRUE(msgs.has(1674));
  EXPECT_EQ(compile(caseHigh + collation("cp", "v6-basic", "1.0", folded, cs), &msgs), 0);
  EXPECT_FALSE(msgs.has(1674));
  // No case table for the code page: a warning.
  EXPECT_EQ(compile(collation("cp", "basic", "1.0", folded, cs), &msgs), 0);
  EXPECT_TRUE(msgs.has(1671));
}

TEST_F(Compiler, AttributeTablesAndTheirChecks) {
  CapturedMsgs msgs;
  ASSERT_EQ(compile(codepage("cp", 1, rowsOf([](int n) { return n == 65 ? 2 : n >= 97; })), &msgs), 0);
  EXPECT_TRUE(msgs.has(901));
  const std::string m = read("map.cp");
  EXPECT_EQ(m[16 + 49], '2');
  EXPECT_EQ(at(m, 16 + 48), 1);
  EXPECT_EQ(field(m, 36, 20), std::string(20, '\0'));
  const size_t r = recOff(m, 0);
  EXPECT_EQ(at(m, r + 4 + 97), 1);
  EXPECT_EQ(field(m, r + 516, 1024), std::string(1024, '\0'));
  EXPECT_EQ(field(m, r + 1540, 12), std::string(12, '*'));
  ASSERT_EQ(m.size(), 16u + 64 + 1552 + 1);

  // A multi-byte code page with lead and trail tables.
  const std::string mb = "CODEPAGE\nCODEPAGE-NAME dbcs\nTYPE 2\nISALPHA\n" + identityRows(2) +
                         "ENDTABLE\nLEAD-BYTE\n" + rowsOf([](int n) { return n >= 0x81; }) +
                         "ENDTABLE\nTRAIL-BYTE\n" + rowsOf([](int n) { return n >= 0x40; }) +
                         "ENDTABLE\nENDCODEPAGE\n";
  ASSERT_EQ(compile(mb, &msgs), 0);
  const std::string m2 = read("map.cp");
  const size_t r2 = recOff(m2, 0);
  EXPECT_EQ(at(m2, r2 + 516 + 0x81), 1);
  EXPECT_EQ(at(m2, r2 + 1028 + 0x40), 1);
}

TEST_F(Compiler, DuplicateTablesFailTheCompile) {
  CapturedMsgs msgs;
  const std::string cp = codepage("cp", 1, identityRows());
  EXPECT_EQ(compile(cp + codepage("CP", 1, identityRows()), &msgs), 1);
  EXPECT_TRUE(msgs.has(1291) && msgs.has(6055));
  EXPECT_EQ(compile(asciiCase("cp") + asciiCase("Cp"), &msgs), 1);
  EXPECT_TRUE(msgs.has(1303));
  const std::string c = collation("cp", "x", "1.0", identityRows(), identityRows());
  EXPECT_EQ(compile(c + c, &msgs), 1);
  EXPECT_TRUE(msgs.has(1313));
}

TEST_F(Compiler, SourceErrors) {
  const std::string t16 = table(identityRows());
  struct Case {
    const char* what;
    std::string source;
    int message;
  } const cases[] = {
      {"unknown section", "BOGUS\n", 813},
      {"unknown second word", "CONVERT BOGUS\n", 813},
      {"three words", "CONVERT NOINVERSE X\n", 814},
      {"end of file before a keyword", "CONVERT\nSOURCE-NAME a\n", 4766},
      {"wrong keyword", "CONVERT\nSOURCE-NAME a\nTARGET b\n", 4767},
      {"end of file in a table", "CONVERT\nSOURCE-NAME a\nTARGET-NAME b\nTYPE 1\n" + identityRows(2), 4768},
      {"marker with more words", conv("a", "b", 1, t16).substr(0, conv("a", "b", 1, t16).size() - 1) + " x\n", 897},
      {"another word for the marker", "CONVERT\nSOURCE-NAME a\nTARGET-NAME b\nTYPE 3\nNOTABLE\nENDCASE\n", 898},
      {"type 1 with 15 rows", conv("a", "b", 1, table(identityRows(15))), 811},
      {"row of 15 values", conv("a", "b", 2, "r 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\nENDTABLE\n"), 811},
      {"33 byte rows", conv("a", "b", 2, table(identityRows(16) + identityRows(16) + identityRows(1))), 811},
      {"conversion type out of range", conv("a", "b", 0, "NOTABLE\n", true), 5617},
      {"double-byte body with an unknown sub-section", conv("sjis", "utf-8", 17, "FOURTH-DATA\n"), 811},
      {"double-byte constants cut by the end of the file", "CONVERT\nSOURCE-NAME a\nTARGET-NAME b\nTYPE 17\nFIRST-CONSTANTS\n1 2\n", 4768},
      {"code page type 0", codepage("cp", 0, identityRows()), 5616},
      {"code page type 131", codepage("cp", 131, identityRows()), 5616},
      {"is-alpha of 15 rows", codepage("cp", 1, identityRows(15)), 900},
      {"type 2 without lead bytes", codepage("cp", 2, identityRows(1)), 899},
      {"neither lead bytes nor end", "CODEPAGE\nCODEPAGE-NAME cp\nTYPE 1\nISALPHA\n" + t16 + "TRAIL-BYTE\n", 4767},
      {"case table of 15 rows", caseTable("cp", "b", identityRows(15), identityRows()), 891},
      {"case table type 3", "CASE\nCODEPAGE-NAME cp\nCASETABLE-NAME b\nTYPE 3\nUPPERCASE-MAP\n", 4768},
      {"collation of 15 rows", collation("cp", "c", "1.0", identityRows(15), identityRows()), 894},
      {"include file missing", "INCLUDE\nINCLUDE-FILE nothere.txt\n", 98},
  };
  for (const Case& c : cases) {
    CapturedMsgs msgs;
    EXPECT_EQ(compile(c.source, &msgs), 1) << c.what;
    EXPECT_TRUE(msgs.has(c.message)) << c.what;
    EXPECT_TRUE(msgs.has(6049)) << c.what;
    EXPECT_FALSE(exists("map.cp")) << c.what;
  }
}

TEST_F(Compiler, ErrorLinesCountPerFile) {
  write("inc.txt", "# included\n" + codepage("cp", 1, identityRows()));
  CapturedMsgs msgs;
  ASSERT_EQ(compile("INCLUDE\nINCLUDE-FILE inc.txt\n" + asciiCase("cp"), &msgs), 0);
  EXPECT_EQ(msgs.text(8268).find("inc.txt") != std::string::npos, true);
  EXPECT_TRUE(msgs.has(8269));
  EXPECT_EQ(cstr(read("map.cp"), 8, 3), "2");

  // An error in the included file names its own line (line 3: TYPE) ...
  write("inc.txt", "CODEPAGE\nCODEPAGE-NAME cp\nTYPE 0\n");
  ASSERT_EQ(compile("# main\nINCLUDE\nINCLUDE-FILE inc.txt\n", &msgs), 1);
  EXPECT_TRUE(msgs.has(5616));
  // ... and after it the main source's lines resume (line 4: BOGUS).
  write("inc.txt", codepage("cp", 1, identityRows()));
  ASSERT_EQ(compile("INCLUDE\nINCLUDE-FILE inc.txt\n\nBOGUS\n", &msgs), 1);
  EXPECT_NE(msgs.text(1706).find('4'), std::string::npos);
  // An include inside an included file is refused.
  write("inc.txt", "INCLUDE\nINCLUDE-FILE other.txt\n");
  ASSERT_EQ(compile("INCLUDE\nINCLUDE-FILE inc.txt\n", &msgs), 1);
  EXPECT_TRUE(msgs.has(8267));
}

TEST_F(Compiler, FileNamesAndTheSafeWrite) {
  MsgCapture cap;
  EXPECT_EQ(ccCodePageCompiler("", path("x").c_str()), 1);
  EXPECT_EQ(ccCodePageCompiler(path("x").c_str(), nullptr), 1);
  EXPECT_EQ(cap.msgs.count(6046), 2);
  // Source and target the same: nothing is touched.
  EXPECT_EQ(ccCodePageCompiler(path("same").c_str(), path("same").c_str()), 1);
  EXPECT_TRUE(cap.msgs.has(6047));
  EXPECT_FALSE(exists("same"));
  EXPECT_EQ(ccCodePageCompiler(path("absent").c_str(), path("t").c_str()), 1);
  EXPECT_TRUE(cap.msgs.has(98));

  // A failed compile leaves the old map in place and no temporary file.
  write("map.cp", "old map");
  CapturedMsgs msgs;
  EXPECT_EQ(compile("BOGUS\n", &msgs), 1);
  EXPECT_EQ(read("map.cp"), "old map");
  EXPECT_EQ(std::system(("test $(ls '" + dir + "' | wc -l) -eq 2").c_str()), 0);
  EXPECT_EQ(compile(codepage("cp", 1, identityRows())), 0);
  EXPECT_EQ(read("map.cp").substr(0, 4), "4242");
}

// The same file under another spelling of its path, or under another name
// (a hard link), is the same file: compiled "onto itself" the renamed map
// would take the source's place.
TEST_F(Compiler, TheSourceUnderAnotherNameIsTheSameFile) {
  const std::string source = codepage("cp", 1, identityRows());
  write("src.txt", source);
  ASSERT_EQ(::link(path("src.txt").c_str(), path("linked.txt").c_str()), 0);
  const std::string base = dir.substr(dir.rfind('/') + 1);
  for (const std::string& target :
       {dir + "/./src.txt", dir + "//src.txt", dir + "/../" + base + "/src.txt", path("linked.txt")}) {
    MsgCapture cap;
    EXPECT_EQ(ccCodePageCompiler(path("src.txt").c_str(), target.c_str()), 1) << target;
    EXPECT_TRUE(cap.msgs.has(6047)) << target;
    EXPECT_TRUE(read("src.txt") == source) << target << ": the source was replaced";
  }
  // A target that is another file is compiled as ever.
  MsgCapture cap;
  EXPECT_EQ(ccCodePageCompiler(path("src.txt").c_str(), path("other.cp").c_str()), 0);
  EXPECT_EQ(read("other.cp").substr(0, 4), "4242");
}

// A compile whose map cannot be put in the target's place (here a folder of
// that name, which the rename cannot replace) fails: no success said, the
// folder left as it was and no temporary file behind.
TEST_F(Compiler, AMapThatCannotTakeTheTargetsPlaceFails) {
  write("src.txt", codepage("cp", 1, identityRows()));
  ASSERT_EQ(::mkdir(path("map.cp").c_str(), 0755), 0);
  MsgCapture cap;
  EXPECT_EQ(ccCodePageCompiler(path("src.txt").c_str(), path("map.cp").c_str()), 1);
  EXPECT_TRUE(cap.msgs.has(1295));
  EXPECT_TRUE(cap.msgs.has(6049));
  EXPECT_FALSE(cap.msgs.has(6054));
  struct stat st{};
  ASSERT_EQ(::stat(path("map.cp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(std::system(("test $(ls -A '" + dir + "' | wc -l) -eq 2").c_str()), 0);
}

// A map renamed into place whose folder cannot be flushed may still be
// undone by a power loss: the compile fails with 17970 (the map and the
// system's reason), not with "not compiled", and the new map is in place.
TEST_F(Compiler, AMapWhoseFolderCannotBeFlushedFails) {
  write("src.txt", codepage("cp", 1, identityRows()));
  write("map.cp", "old");
  utIo.fsync = [](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  };
  MsgCapture cap;
  const int rc = ccCodePageCompiler(path("src.txt").c_str(), path("map.cp").c_str());
  utIoReset();
  EXPECT_EQ(rc, 1);
  EXPECT_NE(cap.msgs.text(17970).find(path("map.cp")), std::string::npos) << cap.msgs.text(17970);
  EXPECT_NE(cap.msgs.text(17970).find(std::strerror(EIO)), std::string::npos) << cap.msgs.text(17970);
  EXPECT_FALSE(cap.msgs.has(6049));
  EXPECT_FALSE(cap.msgs.has(6054));
  EXPECT_NE(read("map.cp"), "old");
}

// A source that cannot be read is never taken for one that ended: a
// folder named as the source, a read that fails at once, or one that fails
// after the first block, each fail the compile with 4773 (what it said
// before: the map of what was read, or of nothing, with 6054) and leave no
// map.
TEST_F(Compiler, ASourceReadFailureFailsTheCompile) {
  std::string big;
  for (int i = 0; i < 400; ++i) big += conv("a" + std::to_string(i), "b", 3, "NOTABLE\n", true);
  ASSERT_GT(big.size(), 16384u);
  const struct {
    const char* what;
    int failFrom;  // 0: the source is a folder
  } cases[] = {{"folder", 0}, {"every read", 1}, {"after the first block", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(path("map.cp").c_str());
    std::system(("rm -rf '" + path("src") + "'").c_str());
    if (c.failFrom == 0) {
      ASSERT_EQ(::mkdir(path("src").c_str(), 0755), 0);
    } else {
      write("src", big);
      daktest::failReadsOf(path("src").c_str(), c.failFrom, EIO);
    }
    MsgCapture cap;
    EXPECT_EQ(ccCodePageCompiler(path("src").c_str(), path("map.cp").c_str()), 1);
    utIoReset();
    EXPECT_TRUE(cap.msgs.has(4773));
    EXPECT_TRUE(cap.msgs.has(6049));
    EXPECT_FALSE(cap.msgs.has(6054));
    struct stat st{};
    EXPECT_NE(::stat(path("map.cp").c_str(), &st), 0);
  }
}

// A line is read whole: one that holds more than the 1021 bytes a line
// may have is refused naming its file and line, never read as two lines;
// one of exactly 1021 bytes compiles, ending with a newline or with the
// file (in the main source and in an included one).
TEST_F(Compiler, ALineLongerThanTheLimitIsRefusedNotSplit) {
  const auto padded = [](std::string text, size_t length) {
    text.insert(text.find(' ') + 1, length - text.size(), ' ');
    return text;
  };
  // The first row moved its last values past the limit: read as two, the
  // table would have seventeen lines.
  const std::string row0 = identityRows(1).substr(0, identityRows(1).size() - 1);
  const std::string rest = identityRows().substr(identityRows(1).size());
  for (const size_t length : {1021u, 1022u, 1500u}) {
    SCOPED_TRACE(length);
    std::remove(path("map.cp").c_str());
    CapturedMsgs msgs;
    const std::string source = "CODEPAGE\nCODEPAGE-NAME cp\nTYPE 1\nISALPHA\n" + padded(row0, length) +
                               "\n" + rest + "ENDTABLE\nENDCODEPAGE\n";
    if (length == 1021) {
      EXPECT_EQ(compile(source, &msgs), 0);
      EXPECT_FALSE(msgs.has(17971));
      EXPECT_TRUE(exists("map.cp"));
      continue;
    }
    EXPECT_EQ(compile(source, &msgs), 1);
    EXPECT_NE(msgs.text(17971).find("Line 5 of " + path("src.txt")), std::string::npos)
        << msgs.text(17971);
    EXPECT_NE(msgs.text(17971).find("1021"), std::string::npos);
    EXPECT_TRUE(msgs.has(6049));
    EXPECT_FALSE(exists("map.cp"));
  }
  // The last line of a file filling the limit with no newline after it.
  const std::string page = codepage("cp", 1, identityRows());
  const std::string last = "ENDCODEPAGE";
  const std::string head = page.substr(0, page.size() - last.size() - 1);
  CapturedMsgs msgs;
  EXPECT_EQ(compile(head + last + std::string(1021 - last.size(), ' '), &msgs), 0);
  EXPECT_FALSE(msgs.has(17971));
  EXPECT_EQ(compile(head + last + std::string(1022 - last.size(), ' '), &msgs), 1);
  EXPECT_TRUE(msgs.has(17971));
  // An included file's line names the included file and its own line.
  std::remove(path("map.cp").c_str());
  write("inc.txt", "# included\n# " + std::string(2000, 'x') + "\n" + page);
  EXPECT_EQ(compile("INCLUDE\nINCLUDE-FILE inc.txt\n", &msgs), 1);
  EXPECT_NE(msgs.text(17971).find("Line 2 of "), std::string::npos) << msgs.text(17971);
  EXPECT_NE(msgs.text(17971).find("inc.txt"), std::string::npos) << msgs.text(17971);
  EXPECT_FALSE(exists("map.cp"));
}

// A NUL byte inside a source line is refused naming the file and the line:
// read as text, the line would end at it and the rest be dropped or read
// as a line of its own, a line starting with one would be skipped, and the
// compile would go on silently.
TEST_F(Compiler, ALineHoldingANulByteIsRefused) {
  const std::string nul(1, '\0');
  const std::string rows = identityRows();
  const std::string row0 = rows.substr(0, identityRows(1).size() - 1);
  const std::string rest = rows.substr(identityRows(1).size());
  const std::string head = "CODEPAGE\nCODEPAGE-NAME cp\nTYPE 1\nISALPHA\n";
  const std::string tail = rest + "ENDTABLE\nENDCODEPAGE\n";
  const struct {
    const char* what;
    std::string source;
    int line;
  } cases[] = {
      {"after a row's values", head + row0 + nul + " 7 7\n" + tail, 5},
      {"before a second line's worth", head + row0 + nul + std::string(1100, ' ') + "\n" + tail, 5},
      {"at a line's start", head + nul + "ENDTABLE\n" + row0 + "\n" + tail, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(path("map.cp").c_str());
    CapturedMsgs msgs;
    EXPECT_EQ(compile(c.source, &msgs), 1);
    EXPECT_NE(msgs.text(17954).find("Line " + std::to_string(c.line) + " of " + path("src.txt")),
              std::string::npos)
        << msgs.text(17954);
    EXPECT_TRUE(msgs.has(6049));
    EXPECT_FALSE(exists("map.cp"));
  }
  // In an included file: that file and its own line.
  std::remove(path("map.cp").c_str());
  write("inc.txt", "# included\n" + head + row0 + nul + "\n" + tail);
  CapturedMsgs msgs;
  EXPECT_EQ(compile("INCLUDE\nINCLUDE-FILE inc.txt\n", &msgs), 1);
  EXPECT_NE(msgs.text(17954).find("Line 6 of "), std::string::npos) << msgs.text(17954);
  EXPECT_NE(msgs.text(17954).find("inc.txt"), std::string::npos) << msgs.text(17954);
  EXPECT_FALSE(exists("map.cp"));
}

// A collation version is two byte-sized numbers: one too large for its
// byte is refused naming the version, never cut (nor summed past an int).
TEST_F(Compiler, ACollationVersionTooLargeForItsByteIsRefused) {
  for (const char* version : {"255.255", "256.0", "1.300", "222222222222222"}) {
    SCOPED_TRACE(version);
    std::remove(path("map.cp").c_str());
    CapturedMsgs msgs;
    const int rc = compile(collation("cp", "c", version, identityRows(), identityRows()), &msgs);
    if (std::string(version) == "255.255") {
      EXPECT_EQ(rc, 0);
      continue;
    }
    EXPECT_EQ(rc, 1);
    EXPECT_NE(msgs.text(17972).find(version), std::string::npos) << msgs.text(17972);
    EXPECT_FALSE(exists("map.cp"));
  }
}

// A TYPE holds three characters at most: a longer one is refused naming
// its text, its line and the file, in every section that has one, never
// cut ("TYPE 1900" read as 190 compiled a conversion of another type than
// the source gave, "TYPE 1000" a code page of type 100). Three characters
// still compile.
TEST_F(Compiler, ATypeLongerThanItsFieldIsRefusedNotCut) {
  const std::string caseBody = "UPPERCASE-MAP\n" + rowsOf(asciiUpper) + "ENDTABLE\nLOWERCASE-MAP\n" +
                               rowsOf(asciiLower) + "ENDTABLE\nENDCASE\n";
  auto caseOf = [&](const std::string& type) {
    return "# a case table\nCASE\nCODEPAGE-NAME cp\nCASETABLE-NAME basic\nTYPE " + type + "\n" + caseBody;
  };
  const struct {
    std::string source;
    const char* type;  // as written; "" when it compiles
    int line;
  } cases[] = {
      {conv("a", "b", 1900, "NOTABLE\n", true), "1900", 4},
      {conv("a", "b", 190, "NOTABLE\n", true), "", 0},
      {codepage("cp", 1000, identityRows()), "1000", 3},
      {codepage("cp", 100, identityRows()), "", 0},
      {"CODEPAGE\nCODEPAGE-NAME cp\nTYPE 0001\nISALPHA\n" + identityRows() + "ENDTABLE\nENDCODEPAGE\n", "0001", 3},
      {caseOf("1000"), "1000", 5},
      {caseOf("1"), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 60));
    const bool refused = *c.type != '\0';
    expectCompile(c.source, refused, 17856,
                  {std::string("TYPE ") + c.type + " at line " + std::to_string(c.line) + " of " + path("src.txt"),
                   "longer than 3 characters"});
  }
}

// The line of `source` that holds `marker` (1-based).
int lineOf(const std::string& source, const std::string& marker) {
  const size_t at = source.find(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  return 1 + static_cast<int>(std::count(source.begin(), source.begin() + static_cast<long>(at), '\n'));
}

// A name holds 19 characters, a collation version 15 and an included
// file's name 300: a longer one is refused naming the keyword, the value,
// its line and the file, in every section, never cut. Cut, two code pages
// whose names differ after the 19th character were taken for one (the
// second refused as a duplicate of a table the source never gave), and a
// lookup by the name as written found neither. At its width each compiles
// and is stored whole.
TEST_F(Compiler, ANameLongerThanItsFieldIsRefusedNotCut) {
  const std::string n19(19, 'n'), n20 = n19 + "2", id = identityRows();
  const std::string up = rowsOf(asciiUpper), lo = rowsOf(asciiLower);
  const struct {
    std::string source;
    const char* keyword;  // "" when it compiles
    std::string value;
    int width;  // or, when it compiles, the entries that hold the 19 characters
  } cases[] = {
      {codepage(n19 + "1", 1, id) + codepage(n20, 1, id), "CODEPAGE-NAME", n19 + "1", 19},
      {conv(n20, "b", 3, "NOTABLE\n", true), "SOURCE-NAME", n20, 19},
      {conv("a", n20, 3, "NOTABLE\n", true), "TARGET-NAME", n20, 19},
      {codepage(n20, 1, id), "CODEPAGE-NAME", n20, 19},
      {caseTable(n20, "basic", up, lo), "CODEPAGE-NAME", n20, 19},
      {caseTable("cp", n20, up, lo), "CASETABLE-NAME", n20, 19},
      {collation(n20, "c", "1.0", id, id), "CODEPAGE-NAME", n20, 19},
      {collation("cp", n20, "1.0", id, id), "COLLATION-NAME", n20, 19},
      {collation("cp", "c", "0001.000-0000016", id, id), "COLLATION-TRANSLATION-VERSION", "0001.000-0000016", 15},
      {"INCLUDE\nINCLUDE-FILE " + std::string(301, 'f') + "\n", "INCLUDE-FILE", std::string(301, 'f'), 300},
      {conv(n19, n19, 3, "NOTABLE\n", true) + codepage(n19, 1, id) + caseTable(n19, n19, up, lo), "", "", 3},
      {collation(n19, n19, "001.000-0000016", id, id), "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 60));
    const bool refused = *c.keyword != '\0';
    const std::string line = refused ? std::to_string(lineOf(c.source, std::string(c.keyword) + " " + c.value)) : "";
    expectCompile(c.source, refused, 17856,
                  {std::string(c.keyword) + " " + c.value + " at line " + line + " of ",
                   "longer than " + std::to_string(c.width) + " characters"});
    if (refused) continue;
    const std::string m = read("map.cp");
    for (int e = 0; e < c.width; ++e) EXPECT_EQ(cstr(m, 16 + 64 * e, 20), n19) << e;
    EXPECT_EQ(cstr(m, 16 + 20, 20), n19);
  }
}

// Every number the compiler reads is read whole: one followed by more
// ("3x" read as 3, "200x" as 200, "1F" as 1, "-0x10" and "0x" as 0, "1.0x"
// as version 1.0) is refused naming its place, the line, the file and the
// word, never taken for its leading digits. The forms read whole still
// compile (decimal with a sign, hexadecimal with or without "0x" where the
// decimal reading is 0).
TEST_F(Compiler, ANumberFollowedByMoreIsRefused) {
  const std::string id = identityRows(), up = rowsOf(asciiUpper), lo = rowsOf(asciiLower);
  // The identity rows with `word` for the value 200 (row 12).
  auto rowsWith = [&](const std::string& word) {
    std::string r = id;
    r.replace(r.find(" 200 "), 5, " " + word + " ");
    return r;
  };
  auto uc = [](const std::string& count, const std::string& pair) {
    return "CASE\nCODEPAGE-NAME utf-8\nCASETABLE-NAME basic\nTYPE 2\nUPPERCASE-MAP\n" + count + "\n" + pair +
           "\nENDTABLE\nLOWERCASE-MAP\n1\n0041 0061\nENDTABLE\nENDCASE\n";
  };
  struct Case {
    std::string source;
    const char* what;  // the place as the message names it; "" when it compiles
    std::string word;
  };
  std::vector<Case> cases = {
      {"CONVERT NOINVERSE\nSOURCE-NAME a\nTARGET-NAME b\nTYPE 3x\nNOTABLE\nENDCONVERT\n", "TYPE", "3x"},
      {"CODEPAGE\nCODEPAGE-NAME cp\nTYPE 1x\nISALPHA\n" + id + "ENDTABLE\nENDCODEPAGE\n", "TYPE", "1x"},
      {"CASE\nCODEPAGE-NAME cp\nCASETABLE-NAME b\nTYPE 1-\nUPPERCASE-MAP\n" + up + "ENDTABLE\nLOWERCASE-MAP\n" +
           lo + "ENDTABLE\nENDCASE\n",
       "TYPE", "1-"},
      {uc("1x", "0041 0061"), "UPPERCASE-MAP count", "1x"},
      {uc("1", "0041 0061g"), "UPPERCASE-MAP pair", "0061g"},
      {uc("1", "0x0041 0x"), "UPPERCASE-MAP pair", "0x"},
      {uc("+1", "0x0041 0061"), "", ""},
      {collation("cp", "c", "1.0x", id, id), "COLLATION-TRANSLATION-VERSION", "1.0x"},
      {collation("cp", "c", "1.0-16x", id, id), "COLLATION-TRANSLATION-VERSION", "1.0-16x"},
      {collation("cp", "c", "1x", id, id), "COLLATION-TRANSLATION-VERSION", "1x"},
      {collation("cp", "c", "1-16", id, id), "", ""},
  };
  const struct {
    const char* table;
    std::function<std::string(const std::string&)> source;
  } kinds[] = {
      {"a to b conversion table", [&](const std::string& r) { return conv("a", "b", 2, table(r), true); }},
      {"a to b conversion table", [&](const std::string& r) { return conv("a", "b", 16, table(r), true); }},
      {"ISALPHA table", [&](const std::string& r) { return codepage("cp", 1, r); }},
      {"LOWERCASE-MAP table", [&](const std::string& r) { return caseTable("cp", "b", id, r, true); }},
      {"CASE-SENSITIVE-SORT table", [&](const std::string& r) { return collation("cp", "c", "1.0", id, r); }},
  };
  for (const auto& k : kinds) {
    for (const char* bad : {"200x", "1F", "-0x10", "0x", "0xC8g", "+C8"})
      cases.push_back({k.source(rowsWith(bad)), k.table, bad});
    for (const char* good : {"C8", "0xC8", "0Xc8", "00C8", "+200", "0200"})
      cases.push_back({k.source(rowsWith(good)), "", ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 60) + " / " + c.word);
    const bool refused = *c.what != '\0';
    const std::string line = refused ? std::to_string(lineOf(c.source, c.word)) : "";
    expectCompile(c.source, refused, 17858,
                  {std::string("The ") + c.what + " at line " + line + " of " + path("src.txt") + " holds " + c.word + ","});
  }
  // A value read whole is the value the map holds.
  for (const char* good : {"C8", "0xC8", "00C8", "+200", "0200"}) {
    std::remove(path("map.cp").c_str());
    ASSERT_EQ(compile(conv("a", "b", 2, table(rowsWith(good)), true)), 0) << good;
    EXPECT_EQ(at(read("map.cp"), recOff(read("map.cp"), 0) + 4 + 200), 200) << good;
  }
}

// A keyword line holds its keyword and its value, or the keyword alone: a
// word more would be dropped unread (a name "a b" compiled as "a").
TEST_F(Compiler, AKeywordLineWithMoreWordsIsRefused) {
  const std::string id = identityRows();
  const struct {
    std::string source;
    const char* keyword;  // "" when it compiles
    int words, takes;
  } cases[] = {
      {"CONVERT NOINVERSE\nSOURCE-NAME a b\nTARGET-NAME b\nTYPE 3\nNOTABLE\nENDCONVERT\n", "SOURCE-NAME", 3, 2},
      {"CONVERT NOINVERSE\nSOURCE-NAME a\nTARGET-NAME b\nTYPE 3 4\nNOTABLE\nENDCONVERT\n", "TYPE", 3, 2},
      {"CODEPAGE\nCODEPAGE-NAME cp\nTYPE 1\nISALPHA x\n" + id + "ENDTABLE\nENDCODEPAGE\n", "ISALPHA", 2, 1},
      {"INCLUDE\nINCLUDE-FILE a b\n", "INCLUDE-FILE", 3, 2},
      {"CONVERT NOINVERSE\nSOURCE-NAME \"a b\"\nTARGET-NAME b\nTYPE 3\nNOTABLE\nENDCONVERT\n", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 60));
    const bool refused = *c.keyword != '\0';
    const std::string line = refused ? std::to_string(lineOf(c.source, c.keyword)) : "";
    expectCompile(c.source, refused, 17859,
                  {"Line " + line + " of " + path("src.txt") + " holds " + std::to_string(c.words) + " words where " +
                   c.keyword + " takes " + std::to_string(c.takes)});
  }
  EXPECT_EQ(cstr(read("map.cp"), 16, 20), "a b");
}

// A table value is stored in its field (a byte, or 16 bits in a wide
// conversion): one that does not fit, also one so long that its reading
// would wrap to a small number, or a negative one, is refused with the
// table, the line and the value as written, never stored cut.
TEST_F(Compiler, ATableValueThatDoesNotFitItsFieldIsRefused) {
  // 16 rows with `word` at code 200 (row 12); the row text is unique.
  auto rowsWith = [](const std::string& word) {
    std::string s;
    for (int r = 0; r < 16; ++r) {
      s += "r" + std::to_string(r);
      for (int i = 0; i < 16; ++i) s += " " + (r * 16 + i == 200 ? word : std::to_string(r * 16 + i));
      s += "\n";
    }
    return s;
  };
  const std::string id = identityRows();
  const std::string t16 = table(id);
  struct Kind {
    const char* table;  // as the message names it
    int bits;
    std::function<std::string(const std::string&)> source;  // from the rows holding the value
  };
  const Kind kinds[] = {
      {"a to b conversion", 8, [&](const std::string& r) { return conv("a", "b", 2, table(r)); }},
      {"a to b conversion", 16, [&](const std::string& r) { return conv("a", "b", 16, table(r)); }},
      {"ISALPHA", 8, [&](const std::string& r) { return codepage("cp", 1, r); }},
      {"LEAD-BYTE", 8,
       [&](const std::string& r) {
         return "CODEPAGE\nCODEPAGE-NAME cp\nTYPE 2\nISALPHA\n" + t16 + "LEAD-BYTE\n" + table(r) +
                "TRAIL-BYTE\n" + t16 + "ENDCODEPAGE\n";
       }},
      {"TRAIL-BYTE", 8,
       [&](const std::string& r) {
         return "CODEPAGE\nCODEPAGE-NAME cp\nTYPE 2\nISALPHA\n" + t16 + "LEAD-BYTE\n" + t16 +
                "TRAIL-BYTE\n" + table(r) + "ENDCODEPAGE\n";
       }},
      {"UPPERCASE-MAP", 8, [&](const std::string& r) { return caseTable("cp", "b", r, id, true); }},
      {"LOWERCASE-MAP", 8, [&](const std::string& r) { return caseTable("cp", "b", id, r, true); }},
      {"CASE-INSENSITIVE-SORT", 8, [&](const std::string& r) { return collation("cp", "c", "1.0", r, id); }},
      {"CASE-SENSITIVE-SORT", 8, [&](const std::string& r) { return collation("cp", "c", "1.0", id, r); }},
  };
  for (const Kind& k : kinds) {
    const uint64_t top = (uint64_t{1} << k.bits) - 1;
    struct Value {
      std::string word;
      bool fits;
    } const values[] = {
        {std::to_string(top), true},
        {std::to_string(top + 1), false},
        {k.bits == 8 ? "FF" : "0xFFFF", true},
        {k.bits == 8 ? "0x100" : "0x10000", false},
        {"-1", false},
        {"4294967297", false},    // 2^32 + 1: wraps to 1 in 32 bits
        {"0x100000041", false},   // wraps to 0x41 in 32 bits
        {"99999999999999999999999", false},
    };
    for (const Value& v : values) {
      SCOPED_TRACE(std::string(k.table) + " " + std::to_string(k.bits) + " " + v.word);
      std::remove(path("map.cp").c_str());
      const std::string source = k.source(rowsWith(v.word));
      CapturedMsgs msgs;
      EXPECT_EQ(compile(source, &msgs), v.fits ? 0 : 1);
      EXPECT_EQ(exists("map.cp"), v.fits);
      EXPECT_EQ(msgs.has(17849), !v.fits);
      if (v.fits) continue;
      const size_t at = source.find(v.word + " 201");
      ASSERT_NE(at, std::string::npos);
      const int line = 1 + static_cast<int>(std::count(source.begin(), source.begin() + static_cast<long>(at), '\n'));
      const std::string text = msgs.text(17849);
      for (const std::string& part : {std::string(k.table), std::string("src.txt"), "line " + std::to_string(line),
                                      v.word, std::to_string(k.bits) + "-bit"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    }
  }
  // A table to UTF-8 keeps its own refusal of values above U+FFFF; a value
  // beyond 32 bits no longer passes as its low bits (0x41 here).
  CapturedMsgs msgs;
  EXPECT_EQ(compile(conv("sb", "utf-8", 19, table(rowsWith("0x100000041"))), &msgs), 1);
  EXPECT_TRUE(msgs.has(17849));
  EXPECT_FALSE(exists("map.cp"));
}

// The count of a Unicode case map is read in full: 2^32 + 1 is no count of
// one pair, and a count beyond the 744 pairs a map holds is refused.
TEST_F(Compiler, AUnicodeCaseMapCountIsNotWrapped) {
  auto uc = [](const std::string& count) {
    return "CASE\nCODEPAGE-NAME utf-8\nCASETABLE-NAME basic\nTYPE 2\nUPPERCASE-MAP\n" + count +
           "\n0041 0061\nENDTABLE\nLOWERCASE-MAP\n1\n0041 0061\nENDTABLE\nENDCASE\n";
  };
  for (const auto& [count, fits] : {std::pair<const char*, bool>{"1", true}, {"4294967297", false},
                                    {"8589934593", false}, {"745", false}, {"-1", false}}) {
    SCOPED_TRACE(count);
    std::remove(path("map.cp").c_str());
    CapturedMsgs msgs;
    EXPECT_EQ(compile(uc(count), &msgs), fits ? 0 : 1);
    EXPECT_EQ(msgs.has(891), !fits);
    EXPECT_EQ(exists("map.cp"), fits);
  }
}

TEST_F(Compiler, EntryLimitIsRefused) {
  std::string src;
  for (int i = 0; i < 999; ++i) src += conv("a" + std::to_string(i), "b", 3, "NOTABLE\n", true);
  ASSERT_EQ(compile(src), 0);
  EXPECT_EQ(cstr(read("map.cp"), 8, 3), "999");
  CapturedMsgs msgs;
  src += conv("last", "b", 3, "NOTABLE\n", true);
  EXPECT_EQ(compile(src, &msgs), 1);
  EXPECT_TRUE(msgs.has(6049));
  EXPECT_EQ(cstr(read("map.cp"), 8, 3), "999");  // the earlier map stays
}

TEST_F(Compiler, SetParmReadsTheOptionWords) {
  const char* savedColl = xcCollationName;
  const char* savedInternal = clientSwitchName;
  const char* savedTerm = cptermCodePageName;
  const char* savedStream = streamSwitchName;
  const char* savedCase = cpCaseName;
  char w[][24] = {"-XC", "mycoll", "-cpinternal", "0123456789abcdefghijKLM", "-cpterm", "ibm437", "-cpcase"};
  char* argv[] = {w[0], w[1], w[2], w[3], w[4], w[5], w[6], nullptr};
  EXPECT_EQ(ccSetParm(argv), 0);
  EXPECT_STREQ(xcCollationName, "mycoll");
  EXPECT_STREQ(clientSwitchName, "0123456789abcdefghij");  // 20 characters at most
  EXPECT_STREQ(cptermCodePageName, "ibm437");
  EXPECT_STREQ(streamSwitchName, "ibm850");
  EXPECT_STREQ(cpCaseName, "basic");  // no value after -cpcase
  ccFreeParm();
  EXPECT_EQ(xcCollationName, nullptr);
  xcCollationName = savedColl;
  clientSwitchName = savedInternal;
  cptermCodePageName = savedTerm;
  streamSwitchName = savedStream;
  cpCaseName = savedCase;
}

// The checks and table sizes at their edges: the last byte of the checked
// half of a case map, the I and i that a Turkish-style case table may pair
// with other letters, the wide-table value 2047, a Unicode case map of no
// pairs, and collations of 32 and 33 rows.
TEST_F(Compiler, EdgesOfTheChecksAndTables) {
  CapturedMsgs msgs;
  // lower[127] = 'a': upper['a'] = 'A' is not upper[127].
  auto badLast = [](int n) { return n == 127 ? 'a' : asciiLower(n); };
  EXPECT_EQ(compile(caseTable("cp", "basic", rowsOf(asciiUpper), rowsOf(badLast)), &msgs), 1);
  EXPECT_TRUE(msgs.has(1654));
  // i upper-cases to 0xDD and I lower-cases to 0xFD: a collation that folds
  // ASCII case is not held to those pairs.
  auto trUp = [](int n) { return n == 'i' ? 0xDD : n == 0xFD ? 'I' : asciiUpper(n); };
  auto trLo = [](int n) { return n == 'I' ? 0xFD : n == 0xDD ? 'i' : asciiLower(n); };
  EXPECT_EQ(compile(caseTable("cp", "basic", rowsOf(trUp), rowsOf(trLo)) +
                        collation("cp", "basic", "1.0", rowsOf(asciiUpper), identityRows()),
                    &msgs),
            0);
  EXPECT_FALSE(msgs.has(1670));
  // Sixteen-bit values up to 2047 give type 51, a value of 2048 leaves 19.
  for (int top : {2047, 2048}) {
    ASSERT_EQ(compile(conv("sb", "utf-8", 19, table(rowsOf([top](int n) { return n == 255 ? top : n; })))), 0);
    EXPECT_EQ(at(read("map.cp"), 16 + 48), top == 2047 ? 51 : 19) << top;
  }
  // A Unicode case map must list at least one pair.
  const std::string noPairs =
      "CASE\nCODEPAGE-NAME utf-8\nCASETABLE-NAME x\nTYPE 2\nUPPERCASE-MAP\n0\nENDTABLE\n"
      "LOWERCASE-MAP\n0\nENDTABLE\nENDCASE\n";
  EXPECT_EQ(compile(noPairs, &msgs), 1);
  EXPECT_TRUE(msgs.has(891));
  // A collation record holds 32 rows of weights; 33 are refused.
  const std::string rows32 = identityRows(16) + identityRows(16);
  ASSERT_EQ(compile(collation("cp", "c", "1.0-32", rows32, rows32), &msgs), 0);
  const std::string m = read("map.cp");
  EXPECT_EQ(at(m, recOff(m, 0) + 4 + 511), 255);
  const std::string rows33 = rows32 + identityRows(1);
  EXPECT_EQ(compile(collation("cp", "c", "1.0-33", rows33, rows33), &msgs), 1);
  EXPECT_TRUE(msgs.has(894));
}

}  // namespace
}  // namespace dak
