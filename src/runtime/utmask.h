// Bit masks over arrays: bit n of an array of 32-bit words (word n >> 5,
// bit n % 32, least significant first) and of an array of bytes (byte
// n >> 3, bit n % 8, bit 0 being the value 1). Callers own the arrays and
// keep n inside them; nothing is checked.
#pragma once

#include <cstdint>

namespace dak {

void utsetbit(uint32_t* words, uint32_t n);
void utclrbit(uint32_t* words, uint32_t n);
// 1 when bit n is set, else 0.
int uttstbit(const uint32_t* words, uint32_t n);
// 1 when bit n of the byte array is set, else 0; the first argument is not
// used (kept for the callers' calling form).
int uttstbyt(const void* ignored, const uint8_t* bytes, uint32_t n);

}  // namespace dak
