// Unicode and double-byte encodings behind the conversion engine's Unicode
// and double-byte kinds: UTF-8, UTF-16/UCS-2 and UCS-4 transformations,
// single-byte to and from UTF-8 through tables, and double-byte code pages
// to and from Unicode (the DBCS blocks: dbcs.h); and the Unicode "BASIC"
// collation (collation records of kind 3). Result codes are those of
// convert.h. Every routine works on caller buffers and never allocates
// (the sort key's working area excepted).
//
// UTF-8 input is decoded strictly (utf8.h): a stray continuation byte, a
// bad trailing byte, an overlong form or an encoded surrogate is bad input
// (3), like a form cut by the end of the input. An unpaired surrogate
// (UTF-16 or UCS-4 input; a high and a low surrogate in consecutive UCS-4
// units are a pair) stops every conversion with 6, the output holding what
// came before it. Values above U+10FFFF become U+FFFD in
// UTF-16, UCS-4 and UTF-8, so every form written is one the strict decoder
// reads.
//
// 16-bit and 32-bit units are in the machine's byte order unless the
// handle's kind word says the source (0x80) or the target (0x200) is
// swapped; `ccSetSwap` makes that current for one conversion.
#pragma once

#include <cstdint>

#include "codepage/convert.h"
#include "runtime/cpattrib.h"
#include "runtime/strcase.h"

namespace dak {

// Counting-mode counter of these routines (0: off); ccUniCount sets it to n
// and returns its previous value.
extern int32_t ccUniCharCount;
int32_t ccUniCount(int32_t n);

// Byte-order switches for one conversion, from the handle's kind word
// (0x80 source units swapped, 0x200 target units swapped), and their reset.
void ccSetSwap(ccConvHandle handle);
void ccClearSwap();
// A 16-bit unit read or written under the current switches.
uint16_t ccGetUnit(const uint8_t* p);
void ccPutUnit(uint8_t* p, uint32_t unit);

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

// ---- the Unicode "BASIC" collation ----------------------------------------------

// The process's UTF-8 tables, built once by initUtf8Tables on first use:
// the conversion from the internal code page to "UTF-8" (null when none is
// needed), the attribute record used for UTF-8 text, and the case maps of
// ("UTF-8", "BASIC"). `ccUtf8Unavailable()` marks what could not be had.
extern ccConvHandle pToUTF8Table;
extern const cpAttrib* pUTF8Attr;
extern ucCaseMaps pUTF8Case;
template <class T>
T ccUtf8Unavailable() {
  return reinterpret_cast<T>(intptr_t{-1});
}
void initUtf8Tables();
// Forgets the tables, and the direct tables of the double-byte handles
// (dbcs_direct.h; the handles make new ones on next use). The reader's
// reset calls it.
void ccResetUtf8Tables();

// Compares two zero-terminated strings of the internal code page in code-
// point order, optionally folding to lower case: -1, 0, 1. Trailing blanks
// do not count (each string is weighed without them, as its key is made).
// `table` is not read.
int ccUnicodeCompare(const char* a, const char* b, const void* table, int caseSensitive);
// Writes the sort key of `text` into key (at most keySize - 1 bytes and a
// NUL) and returns key. Flags 0 and 0x20000000 ask for a case-insensitive
// key, any other flags for a case-sensitive one. `table` is not read. A
// key cut by its size is the head of the whole key, the bytes of a
// character cut by its end included.
uint8_t* ccUnicodeSort(uint8_t* key, const uint8_t* text, int keySize, const void* table,
                       uint32_t flags);
// Unsigned byte comparison of the strings without their trailing blanks:
// -1, 0, 1.
int loccmp(const char* a, const char* b);
// Number of 16-bit units before the zero unit.
int ucLen(const uint16_t* text);

}  // namespace dak
