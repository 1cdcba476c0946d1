// Text from outside (names and words a user typed, names read from files)
// made safe to show: a message that echoes such text must not let it drive
// the terminal. Control characters (bytes 0x00-0x1F and 0x7F, and the C1
// controls 0x80-0x9F of the ISO 8859 pages and of UTF-8) and bytes that do
// not form a character of the session code page (cpattrib.h) are written as
// the four characters "\xNN" (upper-case hexadecimal); every other character
// is copied as it is.
//
// Session rules: UTF-8 checks each sequence (no overlong forms, surrogates or
// values above U+10FFFF); a double-byte page checks that a lead byte has its
// trail bytes and takes a byte of 0x80-0x9F that begins no character for
// none (the C1 controls of the EUC pages and Big5; CP936's euro sign 0x80
// excepted); a single-byte page takes every byte from 0xA0 up (and, outside
// the ISO 8859 pages and the start state, from 0x80 up) as a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dak {

// Calls `put(bytes, length)` for the shown form of `text`, piece by piece.
// REQUIRES: `put` does not call back into the message layer.
template <class Put>
void utShowText(std::string_view text, Put&& put);

// The length in bytes of the character of the session code page that starts
// `text` and is safe to show as it is; 0 when its first byte must be shown
// escaped.
size_t utShowableLength(std::string_view text);

// The shown form as a string.
std::string utShownText(std::string_view text);

// The shown form of one byte code: the byte itself when it is a character
// that stands alone and is safe to show, else "\xNN". `out` holds at least 5
// bytes; it is NUL-terminated.
void utShowByte(unsigned char c, char* out);

template <class Put>
void utShowText(std::string_view text, Put&& put) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t i = 0;
  while (i < text.size()) {
    // Runs of plain bytes go out as one piece.
    size_t start = i;
    for (;;) {
      const size_t n = i < text.size() ? utShowableLength(text.substr(i)) : 0;
      if (n == 0) break;
      i += n;
    }
    if (i > start) put(text.data() + start, i - start);
    if (i < text.size()) {
      const auto b = static_cast<unsigned char>(text[i]);
      const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
      put(esc, 4);
      ++i;
    }
  }
}

}  // namespace dak
