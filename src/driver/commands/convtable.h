// The byte conversion table file that "-C convfile FILE convert TABLE"
// translates a file with: a text file naming its source and destination
// code pages and giving the byte that replaces each of the 256 byte values.
//
// Format (read line by line; words split as by utstparse, at most 20 per
// line, so quotes, escapes and "#" comments work as in parameter files):
//   - lines are read in pieces: keyword lines at most kConvKeywordPiece
//     characters, table rows at most kConvRowPiece; a newline ends a piece
//     and belongs to it; a line longer than its piece is refused (17994),
//     since its rest would be read as a line of its own;
//   - a piece that is empty or begins with "#" or a newline is skipped,
//     with the rest of its line;
//   - first counted line: "SOURCE" (exactly, byte for byte) and the source
//     code-page name; next: "DESTINATION" and the destination name; further
//     words are ignored;
//   - then 16 counted lines of exactly 17 words: a label (ignored) and 16
//     decimal numbers; row r, column c gives the byte that replaces byte
//     16 * r + c, stored as the number's low 8 bits. Anything after the
//     16th row is not read.
//
// The readers print their own message for every failure (4766 end of file
// before a keyword, 4767 another first word, 4768 end of file inside the
// table, 4769 a row without 17 words, 17004 a row word that is no decimal
// number, 17994 a line longer than its piece) and answer 1; success
// answers 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace dak {

struct dsmContext;

inline constexpr size_t kConvValueSize = 128;    // code-page name buffer
inline constexpr size_t kConvKeywordPiece = 126;  // longest keyword piece
inline constexpr size_t kConvRowPiece = 510;      // longest table-row piece
inline constexpr int kConvMaxWords = 20;          // words kept per line
inline constexpr size_t kConvTableSize = 256;

// An open table file: the stream it is read from (not owned) and the name
// its messages give. `ctx` carries the message callback (null: none).
struct ConvTableFile {
  FILE* fp;
  const char* name;
  dsmContext* ctx;
};

// Reads the next counted line, which must begin with `keyword`; its second
// word goes to `value` (kConvValueSize bytes, NUL-terminated, cut to fit).
int read_kywd(const char* keyword, char* value, ConvTableFile& tf);

// Reads the 16 rows into `table` (kConvTableSize bytes).
int read_tbl(uint8_t* table, ConvTableFile& tf);

// The low 8 bits of a decimal number word (an optional sign, then one or
// more digits, nothing else): 0 and `*byte` set, or -1 for any other word.
int convTableByte(const char* word, uint8_t* byte);

}  // namespace dak
