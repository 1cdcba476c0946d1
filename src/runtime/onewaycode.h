// The program's own one-way code of a byte string, and the authorization
// key derived from it. Stored passwords of database users, the password
// check of the built-in authentication module and the stamps written into
// master blocks, formatted blocks and before-image data are such codes, so
// the function below is a stored format: changing it invalidates them.
//
// Code contract (utend): 16 letters from "A"-"Z" and "a"-"z", then a zero
// byte, as a fixed function of the bytes alone:
//   d = SHA-256(text)                               -- 32 bytes
//   for i = 0 .. 15:
//     code[i] = letters[(d[2i] * 256 + d[2i+1]) mod 52],
//               letters = "A".."Z" then "a".."z"
//   code[16] = 0
// When no digest can be had (no memory) the code is empty (code[0] = 0),
// which no text has, so it never equals a stored code.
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
