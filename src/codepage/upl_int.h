// Inside the collation and word-rule compilers (upl.h): the token reader of
// the definition language, the compiler tables, the table readers and the
// file images. Format of the language and of the files: codepage/README.md.
//
// One compile is one `uplCompile`: the reader over the definition file, the
// symbol table of "#define" names and the tables of one list (collation or
// word rules). The tables live in the record itself (fixed arrays and one
// vector) rather than on the typed-item stack; the item stack only bounds
// the symbol table, as the free room it has left.
//
// Every routine that can fail issues its message and answers non-zero; the
// caller stops the compile at the first failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/msg/msg.h"

namespace dak {

struct dsmContext;
struct filex;

// ---- messages ---------------------------------------------------------------------

// Numbered message through the context's message callback when it has one,
// else through the process's message layer.
void uplMsg(dsmContext* ctx, int number, MsgArgs args = {});
// Inline format, routed the same way.
void uplSay(dsmContext* ctx, const char* format, MsgArgs args = {});

// ---- tokens -----------------------------------------------------------------------

enum uplTokKind : int {
  UPL_EOF = 0,     // end of the file
  UPL_PUNCT = 1,   // one of ";=[](){}#," or "/"
  UPL_NUMBER = 2,  // decimal, or hexadecimal after "0x"
  UPL_WORD = 3,    // letter, "-" or "_", then letters, digits, "_", "-"
  UPL_CHAR = 4,    // one character between single quotes
  UPL_ERROR = 5,   // a token error, already reported
};

inline constexpr int kUplTokenMax = 127;  // characters kept of a token
inline constexpr int kUplLineMax = 127;   // characters of one line read

struct uplToken {
  int kind = UPL_EOF;
  char text[kUplTokenMax + 1] = {};  // NUL-terminated
  uint32_t value = 0;  // numbers (saturated at UINT32_MAX) and characters
};

// The character reader over the definition file: lines of up to 127
// characters; `line` counts the newlines read (from 1), so a message names
// the line of the character last read.
struct uplReader {
  filex* file = nullptr;
  char buf[kUplLineMax + 1] = {};
  int len = 0;        // characters in buf
  int pos = 0;        // next character of buf
  int line = 1;       // line of the next character
  int pushed = -1;    // a character given back, or -1
  bool eof = false;
  int readError = 0;  // errno of a failed read (which ends the input), else 0
};

// Next character (0-255), or -1 at the end of the file or after a failed
// read (readError set; upl_do reports it, so the compile fails).
int getChar(uplReader& r);
// Gives `c` back to the reader (one character at most).
void ungetChar(uplReader& r, int c);

// ---- one compile ------------------------------------------------------------------

enum uplTableId : int {
  UPL_UPPERCASE,   // user_uppercase      256
  UPL_LOWERCASE,   // user_lowercase      256
  UPL_WEIGHT,      // user_weight         256, case-insensitive weights
  UPL_CSWEIGHT,    // user_cs_weight      256, case-sensitive weights
  UPL_WORDATTR,    // word_attr           256 classes
  UPL_WRNAME,      // wordrules-name      20
  UPL_CODEPAGE,    // codepage            20
  UPL_VERSION,     // version             the format byte
  UPL_TYPE,        // type                16 bits
  UPL_MBYTE,       // mbyte_attr          up to 499 entries
  UPL_NTABLES
};

struct uplTable {
  const char* name;  // the name a definition uses (compared without case)
  uplTableId id;
};

// The two lists, in the order of their completeness checks.
extern const uplTable uplCollationList[4];
extern const uplTable uplWordList[6];

// Word-break classes of the definition language.
inline constexpr int kUplClassMax = 8;  // "TERMINATOR" 1 ... "IGNORE" 8
inline constexpr size_t kUplMbyteMax = 499;

struct uplSymbol {
  char name[17];   // up to 16 characters
  uint32_t value;
};

struct uplMbEntry {
  uint16_t code;
  uint16_t cls;
};

struct uplCompile {
  dsmContext* ctx = nullptr;
  uplReader rd;
  const uplTable* list = nullptr;
  int listSize = 0;
  std::vector<uplSymbol> symbols;
  size_t symbolCap = 0;
  bool defined[UPL_NTABLES] = {};

  uint8_t coll[4][256] = {};   // UPL_UPPERCASE .. UPL_CSWEIGHT
  uint8_t wordAttr[256] = {};
  char wrName[20] = {};        // NUL-padded, not terminated when 20 long
  char codePage[20] = {};
  uint8_t version = 0;
  uint16_t type = 0;
  std::vector<uplMbEntry> mbyte;
  bool mbAllowed = false;      // a version came earlier in this group
};

// Capacity of the symbol table: the free room of the typed-item stack less
// 1024 bytes, divided by 24 (a fresh stack of the configured size when the
// stack is not allocated).
size_t uplSymbolCapacity();

// The next token. Token errors (1852 for the end of the file inside a
// comment or a quote, 1854 for a character that begins no token, 1855 for
// a missing closing quote) are reported here and give UPL_ERROR.
int uplngTok(uplCompile& c, uplToken& t);
// As uplngTok, but the end of the file is an error too (message 1852).
int upl_gtok(uplCompile& c, uplToken& t);
// Skips tokens up to and including the punctuation character `ch`: 0, or 1
// after a message.
int upl_gdel(uplCompile& c, char ch);
// The value of the first symbol (in definition order) that equals or
// begins `word`, compared without case: 0 with *value set, else 1 (no
// message).
int findValue(const uplCompile& c, const char* word, uint32_t* value);
// Message 1856 with the current line; returns 1.
int upl_snerr(uplCompile& c);
// Message 1853 with the word and the current line; returns 1.
int upl_badsm(uplCompile& c, const char* word);
// The value of a value token (number, character, symbol word): 0, or 1
// after a message (1856 for another kind, 1853 for an unknown word).
int uplTokenValue(uplCompile& c, const uplToken& t, uint32_t* value);

// One collation table, from just after its name: 0 or 1.
int upl_gtab(uplCompile& c, uplTableId table);
// One group of word-rules settings, beginning with `first`: 0 or 1.
int upl_gwtab(uplCompile& c, uplTableId first);
// Order of multi-byte entries: by code x 65536 + class, unsigned.
int ulcomp(const uplMbEntry& a, const uplMbEntry& b);

// Reads the definition file through to its end with the tables of `list`
// (symbol definitions, tables, skipped tokens; a failed read is message 4773
// with the file and the error), checks it is complete, and
// writes the file `outName` in the current directory with the format byte
// (7 or 128 for the short word-rules form). 0, or 1 after a message.
int upl_do(dsmContext* ctx, const char* defFile, const uplTable* list, int listSize,
           const char* outName, int format, uplCompile* out = nullptr);

// ---- file images ----------------------------------------------------------------------

// On-disk layouts: bytes only, so no padding; 16-bit numbers big-endian.
struct uplFileHeader {
  uint8_t length[2];  // 6 (header length), or the data length L of the long form
  uint8_t format;     // 7; 128 ("calc"); or the long form's version
  uint8_t zero;       // 0: the readers map no weight 254 to 0
  uint8_t spare[2];   // 0: byte 4 set would ask for the user collation hooks
};
static_assert(sizeof(uplFileHeader) == 6);

// "dakcoll.dat".
struct uplCollFile {
  uplFileHeader h;
  uint8_t upper[256];     // user_uppercase
  uint8_t lower[256];     // user_lowercase
  uint8_t weight[256];    // user_weight (case-insensitive)
  uint8_t csWeight[256];  // user_cs_weight
};
static_assert(sizeof(uplCollFile) == 1030);

// "dakword.<n>", short form; the name and code page (20 bytes each) may
// follow.
struct uplWordShort {
  uplFileHeader h;
  uint8_t wordAttr[256];
};
static_assert(sizeof(uplWordShort) == 262);

// "dakword.<n>", long form; with multi-byte entries the count, a zero (16
// bits each) and the entries (code, class; 16 bits each) follow.
struct uplWordLong {
  uplFileHeader h;
  char name[20];      // NUL-padded
  char codePage[20];  // NUL-padded
  uint8_t type[2];
  uint8_t typeRest[10];  // zero
  uint8_t wordAttr[256];
};
static_assert(sizeof(uplWordLong) == 314);
inline constexpr int kUplLongDataLength = 308;  // L without multi-byte entries


// The collation file: 6-byte header, then the four tables. REQUIRES all four
// defined.
std::vector<uint8_t> uplCollationImage(const uplCompile& c);
// The word-rules file: the long form when a version was given (codes still
// 0 filled from the code page's attribute record for a type above 1; an
// unknown code page gives message 8814), else the short form with `format`
// in byte 2. 0 with *out filled, or 1 after a message.
int uplWordImage(uplCompile& c, int format, std::vector<uint8_t>* out);
// Writes `image` to a temporary file in the current directory and renames
// it to `name`; the file has the permission bits 0666 less the umask. 0, or
// 1 after a message (1846 with the system's reason when it cannot be
// created, 1295 when it cannot be written or put in place); no temporary
// file is left behind.
int uplWriteFile(dsmContext* ctx, const char* name, const std::vector<uint8_t>& image);

}  // namespace dak
