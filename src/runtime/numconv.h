// Integer and text conversions: decimal, hexadecimal and base-36 text to
// integers and back, fixed-width digit writers, and byte-count scaling.
//
// Readers take a count: at most that many bytes are read, and reading also
// stops at a NUL. Decimal readers skip blanks, line feeds and tabs, take one
// optional sign, then digits; the value accumulates in unsigned arithmetic
// of its width and wraps on overflow. Writers put a NUL after the text and,
// unless stated, return the number of characters before it.
#pragma once

#include <cstdint>

namespace dak {

// --- text to integer ---
// *flag becomes 0 when the digits ended at a byte other than a NUL inside the
// count, else 1. A text without digits gives 0.
int32_t atoin2(const char* s, int count, int* flag);
int32_t atoin(const char* s, int count);
int32_t dbut_atoin(const char* s, int count);
int64_t dbut_atoll(const char* s, int count);
// Strict: after the whitespace and sign every byte up to the count or NUL is
// a digit; 0 and *out set (16 bits kept), or 1 and *out untouched.
int atocnt(int16_t* out, const char* s, int count);
// Hexadecimal, optional "0x"/"0X" prefix; flag as for atoin2. Null gives 0.
uint32_t atohex2(const char* s, int count, int* flag);
uint32_t atohex(const char* s, int count);
// 64-bit hexadecimal; *count is lowered as the text is consumed (by each
// whitespace byte, by 2 for the prefix, by each byte examined as a digit,
// the byte that ended the digits included) and may end at -1.
uint64_t atohex64(const char* s, int* count);
// Value of up to 5 base-36 characters (fewer when a NUL comes first); bytes
// up to "@" count as byte - 0x30, others as byte - 0x37; no validation.
int32_t b36_ascii2int(const char* s);

// --- integer to text (buffers of 21 bytes hold every decimal result) ---
int intoal(int32_t v, char* b);
int dbut_intoal(int32_t v, char* b);
void itoa(int32_t v, char* b);
void utitoa(int32_t v, char* b);
void dbut_utitoa(int32_t v, char* b);
int intoan(int32_t v, char* b);  // v taken as signed 16 bits
int ptoan(uint32_t v, char* b);
// 0 when the digits need more than `room` bytes (b then holds at most room
// leading digits and no NUL). REQUIRES: room + 1 bytes when they fit.
int utultoa(uint32_t v, char* b, int room);
int16_t utl64toa(int64_t v, char* b);
int16_t dbut_utl64toa(int64_t v, char* b);
void dbut_utlltoa(int64_t v, char* b);
int utul64toa(uint64_t v, char* b);
int dbut_utul64toa(uint64_t v, char* b);
int intohl2(uint32_t v, char* b);  // "0x%x"
// "0x" and upper-case digits of sign-extending 4-bit shifts until the value
// stops changing ("0x0", "0x01A", "0xF" for -1); returns the whole length.
int intohl(int32_t v, char* b);
// Two upper-case digits per byte, high nibble first, then a NUL.
void hextoa(char* b, const void* bytes, int count);
void dbut_hextoa(char* b, const void* bytes, int count);
// Base 36, left-padded with "0" to 5 characters; a negative value writes
// "55000" and returns -1.
int b36_int2ascii(char* b, int32_t v);
// Two digits of v modulo 100 (taken non-negative); no NUL; returns the end.
char* dbut_utintnn(char* b, int32_t v);
// Hundreds (blank below 100), tens (blank below 10) and units of v modulo
// 1000 (taken non-negative); no NUL; returns the end.
char* dbut_utintbbn(char* b, int32_t v);

// --- other ---
void reverse(char* s);
void reversen(char* b, int n);
void dbut_reversen(char* b, int n);
int16_t countl(int32_t v);
int16_t dbut_countl(int32_t v);
// Scales a byte count to "B", "K", "M", "G" or "T".
void dbut_utConvertBytes(double* value, char* unit, double count);
// Whole part into *whole; returns the part after the point.
float dbut_utmodff(float* whole, float v);

}  // namespace dak
