// Unicode and double-byte encodings behind the conversion engine's Unicode
// and double-byte kinds: UTF-8, UTF-16/UCS-2 and UCS-4 transformations,
// single-byte to and from UTF-8 through tables, and double-byte code pages
// to and from Unicode. Result codes are those of convert.h.
#pragma once

#include <cstdint>

#include "codepage/convert.h"

namespace dak {

// Counting-mode counter of these routines (0: off); ccUniCount sets it to n
// and returns its previous value.
extern int32_t ccUniCharCount;
int32_t ccUniCount(int32_t n);

// Byte-order switches for one conversion, from the handle's kind word
// (0x80 source units swapped, 0x200 target units swapped), and their reset.
void ccSetSwap(ccConvHandle handle);
void ccClearSwap();

// Cursor transformations: advance *in and *out; (input end, output end).
int16_t ccConvertUCS2toUTF8(const uint8_t** in, const uint8_t* inEnd, uint8_t** out,
                            uint8_t* outEnd);
int16_t ccConvertUTF8toUCS2(const uint8_t** in, const uint8_t* inEnd, uint8_t** out,
                            uint8_t* outEnd);
int16_t ccConvertUCS4toUTF8(const uint8_t** in, const uint8_t* inEnd, uint8_t** out,
                            uint8_t* outEnd);
int16_t ccConvertUTF8toUCS4(const uint8_t** in, const uint8_t* inEnd, uint8_t** out,
                            uint8_t* outEnd);
int16_t ccConvertUCS4toUTF16(const uint8_t** in, const uint8_t* inEnd, uint8_t** out,
                             uint8_t* outEnd);
int16_t ccConvertUTF16toUCS4(const uint8_t** in, const uint8_t* inEnd, uint8_t** out,
                             uint8_t* outEnd);

// Table conversions: (output, output size, input, input length, handle,
// out count of bytes written). ccUTF16ToDbcs takes its length in units.
int16_t ccToUTF8(uint8_t* out, int32_t outSize, const uint8_t* in, int32_t inLen,
                 ccConvHandle h, int32_t* outLen);
int16_t ccFromUTF8(uint8_t* out, int32_t outSize, const uint8_t* in, int32_t inLen,
                   ccConvHandle h, int32_t* outLen);
int16_t ccDbcsToUTF8(uint8_t* out, int32_t outSize, const uint8_t* in, int32_t inLen,
                     ccConvHandle h, int32_t* outLen);
int16_t ccUTF8ToDbcs(uint8_t* out, int32_t outSize, const uint8_t* in, int32_t inLen,
                     ccConvHandle h, int32_t* outLen);
int16_t ccDbcsToUTF16(uint8_t* out, int32_t outSize, const uint8_t* in, int32_t inLen,
                      ccConvHandle h, int32_t* outLen);
int16_t ccUTF16ToDbcs(uint8_t* out, int32_t outSize, const uint8_t* in, int32_t inUnits,
                      ccConvHandle h, int32_t* outLen);

}  // namespace dak
