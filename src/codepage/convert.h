// Code-page conversion engine: converts text between code pages through a
// conversion handle obtained once per pair of code pages.
//
// A handle is the address of the conversion data, with a 64-bit kind word
// stored immediately before it; a null handle means no conversion (the two
// code pages are equal, or one is "UNDEFINED").
//
// Result codes (16-bit signed): 0 converted; -2 converted with replacement
// characters; -3 check mode saw a change; -27 counting mode met a zero
// character; 1 no memory for a two-step conversion; 3 bad input; 4 the
// output area is too small (it holds what fitted); 6 an unpaired UTF-16
// surrogate.
#pragma once

#include <cstdint>

namespace dak {

using ccConvHandle = const void*;

// Converts the zero-terminated string in buffer in place (its length
// includes the terminator). A null handle answers 0 and changes nothing;
// with result 4 the last byte of the output is set to zero.
int16_t ccConvertString(char* buffer, ccConvHandle handle);

}  // namespace dak
