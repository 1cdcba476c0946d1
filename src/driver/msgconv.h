// Code-page conversion of message texts: the message file's records into
// the session code page, and formatted texts from the session code page
// into the terminal's and the log's. The handles are the code-page
// reader's conversion handles (codepage/convert.h); null means no
// conversion is needed.
#pragma once

namespace dak {

// Converts `len` bytes of `text` through `handle` into `out` (`size` bytes,
// size >= 1), which receives a NUL after the result. Answers the output's
// length, or -1 when the conversion does not fit into size - 1 bytes (out
// then holds what fitted). A text the conversion refuses (not valid in its
// source code page) is copied unconverted, as far as it fits: a message is
// never lost to its conversion.
int msgConvert(const void* handle, const char* text, int len, char* out, int size);

}  // namespace dak
