// The conversion map file ("convmap.cp"): the one description of its bytes,
// shared by the compiler that writes it and the reader that loads it.
//
// Layout, in this order:
//   1. header, 16 bytes at offset 0 (cmHeader);
//   2. table of contents: entry i (64 bytes, cmTocEntry) at 16 + 64 i;
//   3. conversion records (528 bytes each), each Unicode/DBCS record
//      followed by its array regions; then attribute records (1552),
//      single-byte case records (1040), Unicode case records (5968) and
//      collation records (1040), each group in entry order;
//   4. one newline byte.
// Every record and array region starts at a multiple of 16.
//
// Numbers held as text are unsigned decimal ASCII, NUL-terminated when
// shorter than their field and zero-filled after the NUL. Binary integers
// are little-endian, except the 16-bit conversion type of a conversion
// record, which is big-endian. Unused tail bytes are "*" where a record
// says so. Limits: at most 999 entries (three digits) and record offsets of
// at most 9,999,999 (seven digits); the compiler refuses anything beyond.
//
// DBCS page rule (the compiler's page array and the reader's page lookup
// must agree): pages are aligned on multiples of the page size in the
// compressed Unicode value space, and page k of a block is the one holding
// the values v with (v >> shift) - (lowest >> shift) == k. `ccPageIndex` is
// that rule; both sides call it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

inline constexpr const char* kConvMapName = "convmap.cp";
inline constexpr char kCmMagic[] = "4242";
inline constexpr int kCmVersion = 5;       // written
inline constexpr int kCmOldVersion = 4;    // still read
inline constexpr int kCmMaxEntries = 999;
inline constexpr uint32_t kCmMaxOffset = 9999999;
inline constexpr int kCmNameMax = 19;      // characters of a name field

// Entry kinds (byte 49 of an entry), and the reader's entry types 1-4.
inline constexpr char CM_KIND_CONV = '1';
inline constexpr char CM_KIND_ATTR = '2';
inline constexpr char CM_KIND_CASE = '3';
inline constexpr char CM_KIND_COLL = '4';

struct cmHeader {
  char magic[4];      // "4242"
  char tocOffset[2];  // "16"
  char version[2];    // "5" NUL
  char count[3];      // entry count, 1-3 digits
  char fill[5];       // "*****"
};
static_assert(sizeof(cmHeader) == 16);

struct cmTocEntry {
  char name1[20];   // source code page, or the table's code page
  char name2[20];   // target code page, case-table or collation name
  char offset[7];   // record offset as text; all zero: no record
  uint8_t flag;     // conversions '1'/'0' inverse pair; collations minor
  uint8_t type;     // conversion type low byte, attribute flags, case
                    // table type, collation major
  char kind;        // CM_KIND_*
  char fill[14];    // "*"
};
static_assert(sizeof(cmTocEntry) == 64);
inline constexpr int kCmTocStart = sizeof(cmHeader);

struct cmConvRecord {
  char size[4];         // "256" or "512", NUL
  uint8_t table[512];   // bytes: 256 values; 16-bit: 256 LE values
  uint8_t typeBE[2];    // conversion type, big-endian
  char fill[10];        // "*"
};
static_assert(sizeof(cmConvRecord) == 528);

struct cmAttrRecord {
  char size[4];           // "256"
  uint8_t isAlpha[512];   // first 256 used
  uint8_t leadByte[512];
  uint8_t trailByte[512];
  char fill[12];
};
static_assert(sizeof(cmAttrRecord) == 1552);

struct cmCaseRecord {
  char size[4];        // "256"
  uint8_t upper[512];  // first 256 used
  uint8_t lower[512];
  char fill[12];
};
static_assert(sizeof(cmCaseRecord) == 1040);

inline constexpr int kCmUCPairsMax = 744;
struct cmUCCaseRecord {
  char size[6];                          // "1488", NUL, 0
  uint8_t upper[kCmUCPairsMax * 4];      // LE pairs (from, to); 0 ends
  uint8_t lower[kCmUCPairsMax * 4];
  char fill[10];
};
static_assert(sizeof(cmUCCaseRecord) == 5968);

struct cmCollRecord {
  char size[4];                // "256"
  uint8_t caseSensitive[512];  // rows given by the source; rest zero
  uint8_t caseInsensitive[512];
  uint8_t major;
  uint8_t minor;
  uint8_t zero[2];
  char fill[8];
};
static_assert(sizeof(cmCollRecord) == 1040);

inline constexpr int kCmDbcsBlockSize = 160;
inline constexpr int kCmDbcsBlockStart = 8;   // first block in the record

// Conversion types that carry DBCS blocks instead of a plain table.
bool cmIsDbcsType(int type);

// ---- text numbers ---------------------------------------------------------

// Writes `value` as decimal text into a field of `width` bytes: NUL after
// the digits when shorter, the rest zero. false when it needs more than
// `width` digits (the field is then zero).
bool cmPutNumber(char* field, int width, uint32_t value);
// Reads the decimal text of a field of `width` bytes (stops at a NUL).
uint32_t cmGetNumber(const char* field, int width);
// Copies a name into a 20-byte field: at most 19 characters, NUL-padded.
void cmPutName(char* field, const char* name);
// Fills n bytes with "*".
void cmStars(char* p, size_t n);

// ---- sizes and positions ---------------------------------------------------

// Offset of table-of-contents entry i.
constexpr uint32_t cmTocOffset(int i) { return kCmTocStart + 64u * static_cast<uint32_t>(i); }
// Size of the array region of an array of n 16-bit entries: 6 bytes of
// length text, the entries, and "*" padding to a multiple of 16 (at least 4).
constexpr uint32_t cmRegionSize(uint32_t n) { return (2 * n + 25) & ~15u; }
// Page of compressed value v in a block (see the page rule above).
constexpr uint32_t ccPageIndex(uint32_t v, uint32_t lowest, int shift) {
  return (v >> shift) - (lowest >> shift);
}

// Key of an entry or a lookup: CRC-16 of name1, one byte holding the entry
// type (1-4), name2 (the names as they are compared: upper case).
uint16_t ccMakeKey(const char* name1, int type, const char* name2);

}  // namespace dak
