// Fixed-width byte-order codecs: the portable form of every integer and
// floating-point number the database stores or exchanges (rows, keys, notes,
// dump headers, the schema cache file).
//
// Format contract: every value is stored most significant byte first
// (big-endian), whatever the machine's order:
//   sct/xct        16-bit, 2 bytes; xct sign-extends from 16 bits
//   slng/xlng      32-bit signed, 4 bytes
//   slng64/xlng64  64-bit signed, 8 bytes
//   sflt/xflt      IEEE 754 single, 4 bytes, sign and exponent first
//   sdbl/xdbl      IEEE 754 double, 8 bytes, sign and exponent first
//   rcode_*        the same big-endian forms for compiled-procedure images;
//                  rcode_xct reads the 16 bits unsigned.
//
// These codecs never fail and never check: the caller passes a buffer of at
// least the form's width. The engine names (dbut_*) are the same routines.
#pragma once

#include <cstdint>

namespace dak {

// REQUIRES: buffer holds 2 bytes. Stores the low 16 bits of value.
void sct(uint8_t* buffer, int32_t value);
// The 16-bit value at buffer, sign-extended.
int32_t xct(const uint8_t* buffer);

// REQUIRES: buffer holds 4 bytes.
void slng(uint8_t* buffer, int32_t value);
int32_t xlng(const uint8_t* buffer);

// REQUIRES: buffer holds 8 bytes.
void slng64(uint8_t* buffer, int64_t value);
int64_t xlng64(const uint8_t* buffer);

// REQUIRES: buffer holds 8 bytes. The bit pattern is kept exactly (NaNs too).
void sdbl(uint8_t* buffer, double value);
double xdbl(const uint8_t* buffer);

// REQUIRES: buffer holds 4 bytes.
void sflt(uint8_t* buffer, float value);
float xflt(const uint8_t* buffer);

// Compiled-procedure images: big-endian like the forms above. rcode_xct
// answers the 16 bits unsigned (0 to 65535).
void rcode_sct(uint8_t* buffer, int32_t value);
int32_t rcode_xct(const uint8_t* buffer);
void rcode_slng(uint8_t* buffer, int32_t value);
int32_t rcode_xlng(const uint8_t* buffer);
void rcode_slng64(uint8_t* buffer, int64_t value);
int64_t rcode_xlng64(const uint8_t* buffer);

// Engine twins: one definition, two names.
inline void dbut_sct(uint8_t* b, int32_t v) { sct(b, v); }
inline int32_t dbut_xct(const uint8_t* b) { return xct(b); }
inline void dbut_slng(uint8_t* b, int32_t v) { slng(b, v); }
inline int32_t dbut_xlng(const uint8_t* b) { return xlng(b); }
inline void dbut_slng64(uint8_t* b, int64_t v) { slng64(b, v); }
inline int64_t dbut_xlng64(const uint8_t* b) { return xlng64(b); }
inline void dbut_sdbl(uint8_t* b, double v) { sdbl(b, v); }
inline double dbut_xdbl(const uint8_t* b) { return xdbl(b); }
inline void dbut_sflt(uint8_t* b, float v) { sflt(b, v); }
inline float dbut_xflt(const uint8_t* b) { return xflt(b); }

}  // namespace dak
