// The program's own one-way code of a byte string, and the authorization
// key derived from it. Stored passwords of database users, the password
// check of the built-in authentication module and the stamps written into
// master blocks, formatted blocks and before-image data are such codes, so
// the function below is a stored format: changing it invalidates them.
//
// Code contract (utend): 16 letters from "A"-"Z" and "a"-"z", then a zero
// byte, as a fixed function of the bytes alone:
//   s = 0x6B3D
//   for i = 0 .. 15:
//     s = calc_crc_big(s ^ (0x9E37 * (i + 1) mod 65536), text, length)
//     s = calc_crc_big(s, code, i)                  -- the letters so far
//     s = (s * 0xA5B3 + (s >> 7) + i) mod 65536     -- non-linear fold
//     code[i] = letters[s mod 52], letters = "A".."Z" then "a".."z"
//   code[16] = 0
// where calc_crc_big is the CRC-16 of checksum.h.
// Authorization key (utauthkey): with c the 16-letter code of the text,
//   key = calc_crc(0, c, 16) << 16 | calc_crc(0xFFFF, c, 16).
#pragma once

#include <cstdint>

namespace dak {

// Writes the 17-byte code of length bytes of text into code.
// REQUIRES: code holds 17 bytes. A null text with length 0 is allowed.
void utend(const uint8_t* text, uint32_t length, char* code);
void dbut_utend(const uint8_t* text, uint32_t length, char* code);

// The 32-bit authorization key of a terminated text (a null text counts as
// empty).
uint32_t utauthkey(const char* text);

}  // namespace dak
