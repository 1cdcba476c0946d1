// Message texts through the conversion engine: the lookup and the
// converter that the message layer calls for its file-to-session,
// session-to-terminal and session-to-log conversions (it sits below the
// code pages, so the code-page set-up installs them).
#pragma once

namespace dak {

// The conversion between two code pages (quietly): 0 with *handle set,
// null when none is needed; else the reader's failure code.
int ccMessageConvLookup(const char* from, const char* to, const void** handle);
// Converts `len` bytes of `text` through `handle` into `out` (`size` >= 1
// bytes, NUL after the result): the output's length, or -1 when it did not
// fit into size - 1 bytes (out then holds what fitted). A text the
// conversion refuses (not valid in its source code page) is copied
// unconverted as far as it fits: a message is never lost to its conversion.
int ccConvertMessage(const void* handle, const char* text, int len, char* out, int size);
// Installs both in the message layer.
void ccInstallMessageConversions();

}  // namespace dak
