// Code-page conversion engine: converts text between code pages through a
// conversion handle obtained once per pair of code pages
// (`ccGetConvTablePtr`, cpreader.h), answers sizing questions, and offers
// the check and counting modes.
//
// A handle is the address of the conversion data, with a 64-bit kind word
// stored immediately before it; a null handle means no conversion (the two
// code pages are equal, or one is "UNDEFINED"). The kind word's low seven
// bits are the base kind: 1 single-byte table (256 output bytes), 3
// SHIFT-JIS to EUC, 4 EUC to SHIFT-JIS, 5 and 6 ICU, 7 two steps (two
// handles: first leg, second leg), 17-30, 50, 51, 81, 89 the Unicode and
// double-byte kinds (unicode.h). Bits 0x80 / 0x200 mark byte-swapped source
// / target units. A kind the engine does not know fails with result 3; it
// never answers success with an empty output.
//
// Result codes (16-bit signed): 0 converted; -2 converted with replacement
// characters; -3 check mode saw a change; -27 counting mode met a zero
// character; 1 no memory for a two-step conversion, or its first leg
// filled its intermediate buffer; 3 bad input (also: counting without a
// handle, an unknown kind); 4 the output area is too small (it holds what
// fitted); 6 an unpaired UTF-16 surrogate. A two-step conversion whose
// first leg refuses its input answers that leg's result (3, 6) with
// nothing written; else its second leg's result, but -2 when the first leg
// replaced characters and the second answered 0.
//
// Modes: `ccCheck` non-zero makes a conversion report -3 when the output
// differs from the input; `ccCharCount` non-zero counts characters (it
// starts at 1, so the count is the counter less 1). Both are process-wide
// and switched on only for one call by the wrappers below. Threads that
// convert at the same time hold `CC_CONVERT_MUTEX` around each conversion.
#pragma once

#include <cstdint>
#include <mutex>

namespace dak {

using ccConvHandle = const void*;

// The value that stands for an unknown conversion in the sizing functions.
inline ccConvHandle ccUnknownHandle() { return reinterpret_cast<ccConvHandle>(intptr_t{-1}); }

extern int16_t ccCheck;
extern int32_t ccCharCount;
extern std::mutex CC_CONVERT_MUTEX;

// 2 for a null handle; 1 when the kind word is above 1599; else the kind
// word masked with 0xF87F.
int16_t ccConversionType(ccConvHandle handle);
// Worst-case output length for n input bytes, below `maximum` (else
// maximum - 1). The 16-bit form uses the maximum 32000.
int32_t ccLConversionExpansion(int32_t n, ccConvHandle handle, int32_t maximum);
uint16_t ccConversionExpansion(uint16_t n, ccConvHandle handle);
// 0 when the output is never shorter than the input, else 1.
int ccConversionShrinkage(ccConvHandle handle);
// Scales *size by the worst-case growth of the conversion from `from` to
// `to`: 0, or -25 when `to` is given and no conversion can be had.
int ccBufferSizeAdjust(const char* from, const char* to, int32_t* size);

// Converts src[0..srcLen) into dst (dstSize bytes); *outLen gets the bytes
// written. dst may be src (in place).
int16_t ccConvertBytes(uint8_t* dst, int32_t dstSize, const uint8_t* src, int32_t srcLen,
                       ccConvHandle handle, int32_t* outLen);
// The same with check mode on for the one call.
int16_t ccConvertBytesCheck(uint8_t* dst, int32_t dstSize, const uint8_t* src,
                            int32_t srcLen, ccConvHandle handle, int32_t* outLen);
// The same with counting mode on for the one call; *chars gets the number
// of characters converted.
int16_t ccConvertBytesCount(uint8_t* dst, int32_t dstSize, const uint8_t* src,
                            int32_t srcLen, ccConvHandle handle, int32_t* outLen,
                            int32_t* chars);
// Sets both counting counters to n; returns the larger previous value.
int32_t ccCount(int32_t n);

// Converts the zero-terminated string in buffer in place (its length
// includes the terminator). A null handle answers 0 and changes nothing;
// with result 4 the last byte of the output is set to zero.
int16_t ccConvertString(char* buffer, ccConvHandle handle);
// Copies a zero-terminated string converting it (dst as large as the
// converted text needs; the input length for kind 1).
int16_t ccConvertCopy(char* dst, const char* src, ccConvHandle handle);
// Copies n bytes converting them (dst holds n + 1 bytes for a null handle).
int16_t ccConvCopyLen(char* dst, const char* src, int32_t n, ccConvHandle handle);
// Converts n bytes in place.
int16_t ccConvBuf(char* buffer, ccConvHandle handle, int32_t n);
// One byte through a single-byte table (other kinds: the byte itself).
uint8_t ccConvertChar(uint8_t byte, ccConvHandle handle);
// One character given as a 16-bit value (one byte up to 255, else high
// byte then low byte); *out gets the converted value.
int16_t ccConvertWide(uint16_t* out, uint16_t character, ccConvHandle handle);
// One character given as a 32-bit value; *out gets the converted value.
int16_t ccConvertLong(uint32_t* out, uint32_t character, ccConvHandle handle);

// SHIFT-JIS and EUC (kinds 3 and 4).
int16_t ccSJIS2EUCBytes(uint8_t* dst, int32_t dstSize, const uint8_t* src, int32_t srcLen,
                        int32_t* outLen);
int16_t ccEUC2SJISBytes(uint8_t* dst, int32_t dstSize, const uint8_t* src, int32_t srcLen,
                        int32_t* outLen);
void sjis2jis(uint8_t s1, uint8_t s2, uint8_t* j1, uint8_t* j2);
void jis2sjis(uint8_t j1, uint8_t j2, uint8_t* s1, uint8_t* s2);
// Half-width katakana bytes in SHIFT-JIS text / 0x8E pairs in EUC text,
// stopping at a zero byte or after n bytes.
int32_t ccSJISKanaBytes(const uint8_t* text, int32_t n);
int32_t ccEUCKanaBytes(const uint8_t* text, int32_t n);

}  // namespace dak
