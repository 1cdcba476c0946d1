// Word-break tables and word extraction: what a word is for word indexes
// and the CONTAINS operator, decided by the database's word-break rules.
//
// The rules are a class for every character code, numbered 1 to 1024 and
// kept in the files "dakword.<n>" (compiled by `upword`, codepage/upl.h);
// rules number 0 are the built-in rules. The first process that builds a
// database's environment loads the rules into a *word table* in shared
// memory (`wbBuildTable`, under the environment's `wbTableCreate`); each
// connection copies it into its control block and completes the class
// area for its code pages (`qwGetClientWbTable`). Extraction, the CONTAINS
// tokenizer, word-index key lists and word hashing read that private copy.
//
// Rules file (big-endian integers; bytes 0-1 are the header length, or the
// data length L for the long form):
//   short form: 0-1 header length (6), 2 format (6, 7, 8 or 128), 3-5 zero,
//               then 256 class bytes at the header length;
//   long form:  0-1 L, 2 format 9, 3-5 zero, then L data bytes from 6: name
//               (20), code page (20), type (16 bits, then 10 zero bytes),
//               256 class bytes, and when L > 308 the multi-byte entries:
//               count and 0 (16 bits each), count pairs of code and class.
// A long-form file must hold the class area (L >= 308) and, when it has
// multi-byte entries, all of them within L; anything else is refused as a
// wrong format, and a file shorter than its header says is never read past.
// The rules' CRC (recorded in the master block by `word-rules`) is the
// CRC-16 with seed kWbCrcSeed over the data from offset 20 (long form) or
// over the 256 class bytes (short form).
//
// Word table (memory only, native byte order; the same in shared memory and
// in a control block's private copy):
//   0 format, 1 terminator (the separator of key lists), 2-3 size (256, or
//   L of a long-form file), 4-5 class-area offset (60), 6 flags (WB_FLAG_*),
//   7 zero; long form only: the file's L data bytes at 8 (name 8, code page
//   28, type 48, class area 60, multi-byte entries from 316); 60-315 the
//   class area. Length 318, or L + 62 for the long form.
//
// Classes: the keywords of the definition language (WB_TERMINATOR ..
// WB_IGNORE) and, for double-byte lead bytes, 8 + the number of trailing
// bytes (9, 10) or 11 for a lead byte the attribute record marks narrow.
//
// Threads: the shared table is written only while the environment is
// built; the private tables and the hash blocks are process-wide and
// unguarded (one thread extracts at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace dak {

struct dsmContext;  // engine/api/dsmcontext.h
struct MSTRBLK;     // engine/storage/mstrblk_format.h
struct cpAttrib;    // runtime/cpattrib.h
struct collMaps;    // codepage/cpreader.h
struct ditem;       // client/ditem.h
struct srtkey;      // runtime/sortkey.h

// ---- classes, formats, flags --------------------------------------------------

inline constexpr uint8_t WB_NONE = 0;
inline constexpr uint8_t WB_TERMINATOR = 1;
inline constexpr uint8_t WB_LETTER = 2;
inline constexpr uint8_t WB_DIGIT = 3;
inline constexpr uint8_t WB_USE_IT = 4;
inline constexpr uint8_t WB_BEFORE_LETTER = 5;
inline constexpr uint8_t WB_BEFORE_DIGIT = 6;
inline constexpr uint8_t WB_BEFORE_LET_DIG = 7;
inline constexpr uint8_t WB_IGNORE = 8;
inline constexpr uint8_t WB_LEAD_NARROW = 11;  // lead byte with LB_NARROW

inline constexpr uint8_t kWbBuiltinFormat = 7;  // the built-in rules
inline constexpr uint8_t kWbLongFormat = 9;     // long-form rules file
inline constexpr uint8_t kWbCalcFormat = 128;   // compiled with "calc"

inline constexpr uint8_t WB_FLAG_TABLE = 1;       // always set
inline constexpr uint8_t WB_FLAG_RAW = 2;         // word keys are the raw bytes
inline constexpr uint8_t WB_FLAG_DBUTF8 = 4;      // database code page "utf-8"
inline constexpr uint8_t WB_FLAG_CLIENTUTF8 = 8;  // client code page "utf-8"
inline constexpr uint8_t WB_FLAG_KIND4 = 16;      // the connection converts by kind 4

inline constexpr uint16_t kWbCrcSeed = 9592;
inline constexpr int kWbMaxWord = 184;      // bytes of one extracted word
inline constexpr int kWbMaxRules = 1024;    // rules numbers the loaders accept
inline constexpr char kWbEnvFormat[] = "DAKWD%-d";
inline constexpr char kWbFileFormat[] = "dakword.%-d";

// ---- the word table -------------------------------------------------------------

struct wbTable {
  uint8_t format;       // 7 built-in, else the file's format byte
  uint8_t terminator;   // separator written between the words of a key list
  uint16_t size;        // 256, or L of a long-form file
  uint16_t classOffset; // kWbClasses
  uint8_t flags;        // WB_FLAG_*
  uint8_t zero;
};
static_assert(sizeof(wbTable) == 8, "the word table's header is 8 bytes");

inline constexpr uint32_t kWbData = 8;        // long form: the file's data
inline constexpr uint32_t kWbName = 8;
inline constexpr uint32_t kWbCodePage = 28;
inline constexpr uint32_t kWbType = 48;
inline constexpr uint32_t kWbClasses = 60;    // the class area, 256 bytes
inline constexpr uint32_t kWbMbCount = 316;   // long form with multi-byte entries
inline constexpr uint32_t kWbMbEntries = 320;
inline constexpr uint32_t kWbShortTable = 318;  // length of a short-form table
inline constexpr uint32_t kWbLongMin = 308;     // smallest L of a long form
inline constexpr uint32_t kWbTableSlack = 62;   // long form: length is L + 62

// Length of a table of `format` and `size`.
inline uint32_t wbTableLength(uint8_t format, uint16_t size) {
  return format == kWbLongFormat ? uint32_t{size} + kWbTableSlack : kWbShortTable;
}

// Fills `table` (kWbShortTable bytes) with the built-in rules: format 7,
// terminator 32, size 256, flags 1; space and tab TERMINATOR, "." "," "-"
// BEFORE_DIGIT, "'" IGNORE, "#" "$" "%" "@" "_" USE_IT, all else 0.
void wbBuiltinTable(uint8_t* table);

// ---- rules files ------------------------------------------------------------------

// What the 6-byte header of a rules file says.
struct wbRulesHeader {
  uint8_t format;       // byte 2
  uint16_t lengthField; // bytes 0-1: the header length, or L (format 9)
  uint32_t dataOffset;  // where the data starts: 6 (format 9) or lengthField
  uint32_t dataLength;  // L (format 9) or 256
};

// Opens rules file `rulesNumber` (1 to 1024) for the engine: the file the
// environment variable DAKWD<n> names, else "<DUZ>/dakword.<n>", and reads
// and checks its header. 0 with *fd open (the caller closes it); -30012
// after message 2736 when it cannot be opened; 1 after message 2735 (number
// out of range), 8529 (header unreadable) or 2737 and 2738 (wrong format).
int wbReadTokenTableHeader(dsmContext* ctx, int rulesNumber, int* fd, wbRulesHeader* hdr);

// Reads the data of an open rules file into `table` (tableLen bytes, a word
// table of wbTableLength(hdr.format, size)): long form: the L data bytes to
// offset 8 (class bytes only where non-zero), type below 4; short forms:
// the non-zero class bytes. *crc gets the rules' CRC. 0, or 1 after
// message 8529 (file shorter than its header says), 8530 (type) or 2737
// and 2738 (multi-byte entries beyond L, or a table too small).
int wbReadTokenTable(dsmContext* ctx, int rulesNumber, uint8_t* table, uint32_t tableLen,
                     int fd, const wbRulesHeader& hdr, uint16_t* crc);

// Reads rules file `rulesNumber` (1 to 256) for the `word-rules` command:
// found through DAKWD<n>, else "dakword.<n>" in the installation directory.
// *crc gets its CRC. With `dest`: the long form's L data bytes replace its
// content; the short forms' non-zero class bytes are copied into its first
// 256 bytes (grown to 256 when shorter). 0, or 1 after message 2735, 2736,
// 8529, 8530 (type, format), 2737 and 2738, or "** Unable to read
// word-break rule file %d" (short-form data cut short).
int qwrdttbl(int rulesNumber, std::vector<uint8_t>* dest, uint16_t* crc);

// ---- the shared table --------------------------------------------------------------

// Memory for a table: `size` zero-filled bytes that live as long as the
// table, or null.
using wbAllocator = std::function<uint8_t*(uint32_t size)>;

// Database type of the utilities' private temporary database.
inline constexpr int32_t kWbTempDbType = 27;

// The table-building core of the environment build (`wbTableCreate`):
// the rules number is the master block's `mb_wrd`, or for the temporary
// database (dbType 27) `tempRulesNumber`, which is then also written into
// the master block. Number 0 gives the built-in table; otherwise the rules
// file is read (wbReadTokenTableHeader, wbReadTokenTable) and its CRC
// compared with `mb_wdcrc`: a mismatch gives message 2739 and 1. For the
// temporary database every failure is followed by message 9258 and a table
// is built anyway (the file's table after a CRC mismatch, the built-in one
// when the file could not be read). A temporary database's number outside
// 0-255, which the master block's byte cannot hold, gives 2735 and 9258 and
// the built-in table, recorded as rules 0. 0 with *table set; 1 with
// *table null.
int wbBuildTable(dsmContext* ctx, MSTRBLK* mb, int32_t dbType, int tempRulesNumber,
                 const wbAllocator& alloc, uint8_t** table);

// The terminator of the context's shared table (context tag 63); 32 when
// the context has none.
int wbGetTerminator(dsmContext* ctx);

// ---- the private table ----------------------------------------------------------------

// Allocates size + 62 bytes from the current control block's pool and
// fills a private table: the header from the arguments, then the 256 class
// bytes at 60 (size 256) or the size data bytes at 8 (long form) from
// `source`. Null without a current control block.
// REQUIRES: source holds wbTableLength(format, size) bytes.
uint8_t* qwLocalTtab(const uint8_t* source, uint8_t format, uint8_t terminator, uint16_t size,
                     uint8_t flags);

// Makes the current control block's private table once (stored in its
// `wordTable`): a copy of the shared table (context tag 63 of its storage
// context; nothing when there is none) with the long form's type and
// multi-byte entries made native, the class area completed for the
// database code page (letters, digits "0"-"9" and terminators from the
// attribute record, lead-byte classes) under the table's own classes, and
// the conversion flags (or a single-byte re-indexing) for `clientCodePage`.
void qwGetClientWbTable(const char* clientCodePage);

// ---- extraction ---------------------------------------------------------------------------

// How a scan reads its bytes: the 256 classes, and the modes decided by the
// attribute record: UTF-8 (flag CP_UTF8), Asian (long-form table and a
// double-byte page that is neither UTF-8 nor UTF-16).
struct qwScanRules {
  const uint8_t* classes;
  bool utf8;
  bool asian;
};

// The next word of [text, end) under `rules`: writes it to `word` as a
// length byte and at most kWbMaxWord bytes (a longer word is cut, its other
// bytes consumed) and returns the offset from `text` after the word (a
// terminator that ends it is not consumed); -1 when no word is left.
// REQUIRES: word holds kWbMaxWord + 1 bytes. Never reads at or past `end`.
int32_t qwScanWord(const qwScanRules& rules, const uint8_t* text, const uint8_t* end,
                   uint8_t* word);

// qwScanWord under the current control block's private table and
// attribute record; -1 without a private table.
int32_t qwnxtwrd(const uint8_t* text, const uint8_t* end, uint8_t* word);

// 1 when the class of `c` in the current private table is TERMINATOR.
int qwisterm(uint8_t c);
// The first code, 32 to 255 and then 0 to 31, of class TERMINATOR; 32 when
// there is none (or no private table).
int qwgetterm();

// ---- CONTAINS tokens -----------------------------------------------------------------------

inline constexpr uint8_t QW_SEGMENTS = 1;  // scanner flag: NUL-separated segments

// Results of qwGetTok (and the codes of the operator characters).
inline constexpr int QW_TOK_OTHER = 0;  // a segment separator without operator
inline constexpr int QW_TOK_END = 2;
inline constexpr int QW_TOK_OPEN = 3;    // "("
inline constexpr int QW_TOK_CLOSE = 4;   // ")"
inline constexpr int QW_TOK_OR = 5;      // "|", "^", "!"
inline constexpr int QW_TOK_AND = 6;     // "&"
inline constexpr int QW_TOK_STAR = 126;  // "*"; also a wildcard word followed by more
inline constexpr int QW_TOK_WORD = 127;

struct qwScanner {
  const uint8_t* start = nullptr;    // the text
  const uint8_t* pos = nullptr;      // current position
  const uint8_t* end = nullptr;      // end of the text
  const uint8_t* areaEnd = nullptr;  // end of the current word area (null: none)
  const uint8_t* opPos = nullptr;    // the character that ends the area
  uint8_t wildcard = 0;              // the last word ended in "*"
  uint8_t opCode = 0;                // code of the area's operator (0: none)
  uint8_t flags = 0;                 // QW_SEGMENTS
};

// The operator code of a character (0: not an operator).
int qwOperatorCode(uint8_t c);

// Starts a scan of text[0..len).
void qwScanInit(qwScanner* s, const uint8_t* text, uint32_t len, uint8_t flags);
// Sets the word area from the current position: up to the first operator
// character of class TERMINATOR (segments: up to the next NUL, whose next
// character is the operator); `attr` keeps the search off trail bytes.
void qwWordArea(qwScanner* s, const cpAttrib* attr);
// The next token into `token` (length byte and bytes, kWbMaxWord + 1
// bytes): QW_TOK_WORD for a word (wildcard set when it ended at a "*",
// which is consumed; QW_TOK_STAR instead when a non-terminator follows the
// "*"), QW_TOK_END at the end, else the operator character as a one-byte
// token and its code.
int qwGetTok(qwScanner* s, uint8_t* token, const cpAttrib* attr);

// ---- word-index key lists -----------------------------------------------------------------

inline constexpr uint16_t SRT_WORDLIST = 8;  // srtkey flags: a word list

// The word-index key list of character item `item` into `out` (capacity
// set by the caller): without a private table the plain sort key (fmsrt).
// Otherwise each word's key (raw bytes under WB_FLAG_RAW, else its sortcop
// key), separated by the terminator; a wildcard adds NUL "*", an operator
// NUL and its character; a NUL follows the list, out->len counts the bytes
// before it. The unknown value gives an empty list. 0, or -1 when a key or
// the list does not fit, or the value cannot be converted.
int qwSort(srtkey* out, ditem* item, const collMaps* coll, const cpAttrib* attr);

// ---- word hashing ------------------------------------------------------------------------------

// A hash block: 528 bytes from the general pool, numbered from 1, chained.
inline constexpr uint32_t kQwHashBlock = 528;

// Entry in the caller's word buffer: 16-bit next offset (native), flags,
// then the word as a length byte and its bytes.
inline constexpr uint32_t kQwEntryWord = 3;

// The number of a cleared hash block (reused from the first after
// qwhashreset, else new).
int qwgethash();
// Makes qwgethash hand out blocks from the first again.
void qwhashreset();
// The 256 bucket heads of block `number`; null when there is none.
uint16_t* qwhashptr(int number);
// Adds the entry at `entry` of `buffer` to block `number`: 0 when the word
// is new (linked at its chain's end with next 0 and `flags`), 1 when an
// equal word is present (its flags get `flags` ORed in); -1 for an unknown
// block or entry offset 0 (which marks an empty bucket).
int qwhashwd(int number, uint8_t* buffer, uint16_t entry, uint8_t flags);
// The 8-bit hash of a length-prefixed word (0 for the empty word).
uint8_t qwHashFunc(const uint8_t* word);

}  // namespace dak
