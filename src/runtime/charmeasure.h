// Character measures over text in the session code page (runtime/cpattrib.h):
// characters in a string or a byte count, bytes of n characters, display
// columns (double-width and zero-width Unicode characters, Thai combining
// marks), bytes that fit in n columns, the repair of a byte length that ends
// inside a UTF-8 or UTF-16 character, and the string-attribute parser.
//
// A "character" is a lead byte and its trailing bytes, or one byte. Walks
// that skip trailing bytes stop at a NUL inside a character; routines given
// a byte count never read past it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/cpattrib.h"

namespace dak {

// Trailing bytes of a UTF-8 lead byte (0 for 0x00-0xBF and 0xF5-0xFF).
extern const uint8_t bytesFromUTF8[256];
// Subtracted from the sum-and-shift of a sequence with 0-3 trailing bytes.
extern const uint32_t offsetsFromUTF8[4];

int utCharLength(const char* s);  // characters before the NUL
// Bytes of the first n characters (at most the string); null s gives n.
int utCharToByte(const char* s, int n);
// Characters whose first byte lies in the first nbytes; null b gives nbytes.
int utByteToChar(const char* b, int nbytes);
// The smaller of the string's length and n (the string is read at most n
// bytes far); 0 for n <= 0.
int utMinLength(const char* s, int n);

// Characters in nbytes bytes by the session record's flags (UTF-16 and UCS-4
// units in the machine's byte order); nbytes itself when not multibyte or
// negative. The Cp form uses `rec` as the session record for the call.
int utCharCount(const char* b, int nbytes);
int utCpCharCount(const char* b, int nbytes, const cpAttrib* rec);
// Bytes taken by n characters starting at byte `pos`; null s gives 0.
int utTotalBytes(const char* s, int pos, int n);
int utCpTotalBytes(const char* s, int pos, int n, const cpAttrib* rec);

// Display columns; a negative length means up to the NUL. With thai set in
// the code page "620-2533", Thai combining marks take no column. In a
// multibyte session the walk stops at the NUL and after `length` bytes;
// in UTF-8 each run of bytes that forms no character (the longest start
// of one, or a byte that starts none) is one column.
int utColLength(const char* s);
int utColLengthEx(const char* s, int thai);
int utColLengthEx2(const char* s, int thai, int length);
// Bytes from `pos` on that fit in `columns`; with pad, the columns left over
// at the end of the string count one byte each.
int utColumnToBytes(const char* s, int pos, int columns);
int utColumnToBytes2(const char* s, int pos, int columns);
int utColumnToBytesEx(const char* s, int pos, int columns, int pad);
// Display width of the UTF-8 character at p: 0, 1 or 2.
int utUtf8Width(const char* p);
// The non-ASCII UTF-8 sequence at p (at most `avail` bytes, avail >= 1):
// the bytes of the well-formed character there with *ok set, or else those
// of the longest start of one (at least 1), which stand for one replacement
// character of one column. A byte that cannot continue the character ends
// the run, so the byte after a broken one is read for what it is.
size_t utUtf8Piece(const char* p, size_t avail, bool* ok);

// Encodings of the boundary-repair routines.
inline constexpr int UT_ENC_UTF8 = 1;
inline constexpr int UT_ENC_UTF16 = 2;
// Shortens *len to end on a character boundary; 1 when the buffer does not
// begin on one, else 0.
int utCharAdjust(const char* b, int encoding, int bigEndian, int* len);
// Byte offset after *chars characters in the first blen bytes (after the
// repair); *chars becomes the characters covered. 1 on a bad start.
int utGetByteOffset(const char* b, int blen, int encoding, int bigEndian,
                    int* chars, int* offset);
// Characters in the repaired *len bytes. 1 on a bad start.
int utGetCharOffset(const char* b, int encoding, int bigEndian, int* len,
                    int* chars);

// String-attribute record filled by utConvStrAttr.
struct utStrAttr {
  uint16_t flags;   // bit 0 no "U"; bits 1-3 letter code; 0x20 width given;
                    // 0x8000 a non-empty, valid attribute text
  uint16_t width;   // the number given, or 0
  uint16_t width2;  // the number again (only when given)
};
inline constexpr uint16_t SA_NOT_U = 0x0001;
inline constexpr uint16_t SA_WIDTH = 0x0020;
inline constexpr uint16_t SA_VALID = 0x8000;
// Letter codes (bits 1-3): 1 "L", 2 "R", 3 "C", 4 "T".
// Parses digits and the letters C/L/R/T and U; 0, or -1 (record unchanged)
// for an invalid text, including a width beyond 16 bits.
int utConvStrAttr(utStrAttr* rec, const char* text);

}  // namespace dak
