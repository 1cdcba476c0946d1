// Bit masks over word and byte arrays (runtime/utmask.h).
#include "runtime/utmask.h"

namespace dak {

void utsetbit(uint32_t* words, uint32_t n) { words[n >> 5] |= uint32_t{1} << (n & 31); }

void utclrbit(uint32_t* words, uint32_t n) { words[n >> 5] &= ~(uint32_t{1} << (n & 31)); }

int uttstbit(const uint32_t* words, uint32_t n) { return (words[n >> 5] >> (n & 31)) & 1; }

int uttstbyt(const void*, const uint8_t* bytes, uint32_t n) { return (bytes[n >> 3] >> (n & 7)) & 1; }

}  // namespace dak
