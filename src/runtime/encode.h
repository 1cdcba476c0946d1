// Text encodings of binary data: two Base64 codecs and a hexadecimal codec.
//
// Base64: the standard alphabet "A"-"Z", "a"-"z", "0"-"9", "+", "/" with "="
// padding: 3 bytes give 4 characters; a final single byte gives two
// characters and "==", two final bytes three characters and "=".
// Hexadecimal: two lower-case digits "0123456789abcdef" per byte on output;
// either case is read.
//
// No routine here reads or writes outside the sizes it is given: every
// output size is either passed by the caller or stated as a requirement.
#pragma once

#include <cstdint>

namespace dak {

// ---- Base64 ---------------------------------------------------------------

// Writes the Base64 text of n bytes into text (no terminator, no line
// breaks) and returns its length (n-1)/3*4+4; a null text only answers that
// length. n of 0 or less writes nothing and answers 0; an n whose length
// passes INT32_MAX (from 1,610,612,734 on) writes nothing and answers -1.
// REQUIRES: text holds the answered length.
int32_t utBase64Encode(const uint8_t* bytes, int32_t n, char* text);

// Decodes a terminated Base64 text into bytes and returns the number of
// bytes written. The first "=" ends the text; characters outside the
// alphabet are skipped; a final group of 2 (3) characters gives 1 (2)
// bytes, a lone final character none. A null text answers 0. A null output
// decodes nothing and answers the bound len/4*3 + len%4 of the text's
// length len, which is never less than what decoding writes. A text whose
// bound passes INT32_MAX (from 2,863,311,530 characters on) decodes nothing
// and answers -1.
int32_t utBase64Decode(const char* text, uint8_t* bytes);

// A line buffer that fmRawToBase64 fills: [start, end) is the room, cur the
// write position.
struct Base64Line {
  char* cur;
  char* end;
  char* start;
};

// Called when fewer than 4 characters of room remain: it must write out the
// line and set line->cur back (normally to line->start).
using Base64Flush = void (*)(Base64Line* line);

// Appends the Base64 text of n bytes at position (normally line->cur),
// flushing through flush whenever fewer than 4 characters of room remain
// before a group. Returns the new write position (also stored in
// line->cur), or null when the room ran out and there was no flush routine
// or it made no room. Nothing is written beyond line->end.
char* fmRawToBase64(const uint8_t* bytes, int32_t n, char* position, Base64Line* line,
                    Base64Flush flush);

// Decodes Base64 text that may contain blanks, tabs, newlines and carriage
// returns anywhere. n = -1 (any negative n) decodes to the end of the text
// and answers the number of bytes written, or -1 for invalid text or a text
// whose bound passes INT32_MAX (nothing written); n >= 0
// writes at most n bytes and answers 0, or 4957 for invalid text. Invalid:
// a character outside the alphabet, "=" in the first two places of a group,
// a third-place "=" not followed by "=", or a lone final character.
// Decoding stops after a padded group; a final group of 2 or 3 characters
// without padding gives 1 or 2 bytes. The refusals of a lone final
// character and of broken padding are deliberate: a lone character carries
// six bits and no byte, and a third-place "=" without a fourth belongs to a
// text that was cut or damaged; decoding either would hand back a byte that
// was never encoded (or drop a character silently) instead of saying so. REQUIRES: bytes holds n bytes; with
// n = -1, len/4*3 + len%4 for a text of len characters (the bound that
// utBase64Decode(text, nullptr) answers).
int32_t fmBase64ToRaw(const char* text, uint8_t* bytes, int32_t n);

// ---- Hexadecimal ----------------------------------------------------------

// Clears text over size bytes and writes two digits per byte; answers 2n,
// 0 for n = 0, -1 for a null argument, a size of 0 or a size below 2n
// (nothing written then). A size of at least 2n+1 leaves a terminator.
int32_t utHexEncode(const uint8_t* bytes, int32_t n, char* text, int32_t size);

// Clears bytes over size, then decodes pairs of digits of the terminated
// text; answers the number of bytes, 0 for an empty text, -1 for a null
// argument, a size of 0, an odd length, a size below half the length, or
// a character that is not a digit (bytes before it are kept).
int32_t utHexDecode(const char* text, uint8_t* bytes, int32_t size);

// Output size for hex-encoding n bytes with a terminator: 2n+1 (0 for n <= 0).
int32_t getEncodeBufferSize(int32_t n);

// Output size for hex-decoding text: half its length; 0 for an empty text;
// -1 for a null text or an odd length.
int32_t getDecodeBufferSize(const char* text);

// Value 0-15 of a hexadecimal digit ('0'-'9', 'a'-'f', 'A'-'F'), else 255.
uint8_t nibval(char c);

}  // namespace dak
