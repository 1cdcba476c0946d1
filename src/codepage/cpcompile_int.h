// Inside the conversion-map compiler: the in-memory tables the source
// reader fills, the checks read and the writer lays out. Not for callers
// outside the compiler's files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codepage/convmap.h"

namespace dak {

struct filex;

// One table-of-contents entry in definition order.
struct ccEntry {
  char name1[20] = {};
  char name2[20] = {};
  char kind = 0;          // CM_KIND_*
  uint8_t type = 0;       // entry byte 48
  uint8_t flag = '0';     // entry byte 47 ('2' in memory for NOINVERSE)
  int record = -1;        // index in the list of its record kind; -1 none
  bool unicodeCase = false;  // a case entry whose record is a Unicode one
};

struct ccConvRec {
  cmConvRecord rec{};
  int type = 0;           // whole conversion type
  bool wide = false;      // 16-bit values
  // Unicode/DBCS records: the code, page and inverse array of each block,
  // written in array regions after the record.
  std::vector<uint16_t> arrays[3][3];
};

struct ccCaseRec {
  cmCaseRecord rec{};
  bool nonAscii = false;
};

struct ccUCCaseRec {
  cmUCCaseRecord rec{};
  std::string codePage, caseName;
  std::vector<uint32_t> pairs[2];  // (from << 16 | to), upper then lower
};

// The compile in progress: source position and every list.
struct ccCompile {
  // Source files: the main source and at most one included file.
  std::string mainName;
  filex* mainFile = nullptr;
  filex* incFile = nullptr;
  std::string incName;
  int mainLine = 0;
  int incLine = 0;
  std::string target;
  int readError = 0;  // the errno of a failed source read: the compile fails

  std::vector<ccEntry> entries;
  std::vector<ccConvRec> convs;
  std::vector<cmAttrRecord> attrs;
  std::vector<ccCaseRec> cases;
  std::vector<ccUCCaseRec> ucCases;
  std::vector<cmCollRecord> colls;
  uint32_t dbcsRegionBytes = 0;  // array regions after DBCS records

  const char* fileName() const { return incFile ? incName.c_str() : mainName.c_str(); }
  int lineNo() const { return incFile ? incLine : mainLine; }
};

// Words of one source line (at most 20).
struct ccLine {
  char text[1024];
  char* word[22];
  int count = 0;  // -1: more than 20 words
};

// Reads the next line that is not skipped (inside a section: "#", empty and
// NUL lines; between sections also CR and 0x1A lines, and lines without
// words) and splits it. false at the end of the source. An included file's
// end issues 8269 and reading goes on in the main source.
bool ccNextLine(ccCompile& c, ccLine& line, bool betweenSections);
// Message 1706 with the current line number.
void ccLineError(const ccCompile& c);

// Reads the whole source and runs the checks: 0 or 1.
int ccReadSource(ccCompile& c);
// The double-byte body of a conversion of type 17 or 18: 0 with the record
// filled and `type` adjusted, or 1 after its messages (17732, naming the
// conversion from `source` to `target`, when the first block gives no
// usable substitute code).
int ccGetUnicodeDbcsContents(ccCompile& c, ccConvRec& rec, int& type, const char* source,
                             const char* target);
// The checks after the whole source is read: 0, or 1 after the messages.
int ccVerifyTables(ccCompile& c);
// Lays out and writes the map to the open descriptor: 0 or 1.
int ccWriteTarget(ccCompile& c, int fd);

// Case-insensitive equality of names as the compiler compares them.
bool ccSameName(const char* a, const char* b);

// Returned by ccTableNumber for a number of more than 32 bits or a
// negative one: above every field.
inline constexpr uint64_t kCcNumberTooLarge = uint64_t{1} << 32;
// A number of a table or of the double-byte constants: decimal when that
// gives a non-zero value, else hexadecimal with an optional "0x". Read in
// full, never wrapped, so a value too large for its field is seen as such.
uint64_t ccTableNumber(const char* w);
// Whether ccTableNumber reads all of w: decimal digits after an optional
// sign, or, where the decimal reading gives 0, hexadecimal digits after an
// optional "0x". Anything after the digits ("1x", "1F") would be dropped.
bool ccTableNumberWhole(const char* w);
// Whether w is all hexadecimal digits after an optional "0x", one at least.
bool ccHexNumberWhole(const char* w);
// Refuses the number `word` at the current line (17858): `what` names its
// place, `form` what it should be. Always false.
bool ccNotANumber(ccCompile& c, const std::string& what, const char* word, const char* form);

}  // namespace dak
