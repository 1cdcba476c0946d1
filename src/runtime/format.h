// Formatted output of the stream layer: `_printfx` writes a format with its
// arguments through any one-byte output function; `printfx` and `fprintfx`
// serve standard output and any stream, `putbytex` a text buffer.
//
// Directive grammar, after "%", in this order: any of the flags "-" (left
// justify), "+" (plus sign), blank (blank sign) and "#" (alternate form);
// one "0" (zero padding); a width (digits or "*"); "." with a precision
// (digits, "*" or nothing); one "l" (64-bit argument); the conversion:
//   d      int (int64_t with "l"); the sign byte ("-", or "+" / blank by
//          flag) is output first, outside the width
//   u o x X  unsigned int (uint64_t with "l"); "#o" puts a "0" in front of
//          the digits, "#x" / "#X" output "0x" / "0X" first, outside the width
//   c      int, its low byte, with no width or padding
//   s      text; a precision shorter than the text cuts it (and nothing
//          else is output), otherwise the text is padded with blanks on the
//          left to the width and on the right to the precision
//   %      "%"
// Numbers get precision 1 when none is given; with the zero flag the
// precision becomes the width (so "%05d" of -42 is "-00042"). Any other
// conversion ends the call at once with -1, keeping what was output.
// A "*" width below 0 left-justifies; a "*" precision below 0 counts as none.
//
// Not thread-safe in the sense of the stream layer: an output function must
// not start another formatting call on the same stream.
#pragma once

#include <cstdarg>

#include "runtime/stream.h"

namespace dak {

// A one-byte output function: the byte, the function's argument, the context.
using FxOutFn = int (*)(int byte, void* arg, globcntxt* gc);

// Formats through `out`; the number of bytes output, or -1 at an unknown
// conversion.
int _printfx(globcntxt* gc, FxOutFn out, void* arg, const char* format, va_list ap);

// The output function of streams: `arg` is the filex; the inline write rule.
int _fputc(int byte, void* arg, globcntxt* gc);
// The output function of text buffers: `cursor` is the address of a char*;
// stores the byte and a NUL after it and advances the cursor. The caller's
// buffer must hold the whole output and its NUL.
int putbytexdll(int byte, void* cursor, globcntxt* gc);
int putbytex(int byte, void* cursor);

// Formats to standard output's record; the number of bytes output.
int printfxdll(globcntxt* gc, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int printfx(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats to a stream; the number of bytes output.
int fprintfxdll(globcntxt* gc, filex* f, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int fprintfx(filex* f, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace dak
