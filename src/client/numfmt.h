// The client data layer's number-format characters: the digit separator and
// the decimal point that number display and entry use.
#pragma once

namespace dak {

// Sets both characters; 1 when accepted, 0 when refused (message 8903 with a
// refused character, 17718 for an empty text, or 8904 when both are equal).
// The first character of each text is taken: not a blank, a digit, a sign or
// the first byte of a character of several bytes, and not the other's.
int fmSetNumChars(const char* separator, const char* point);

// The characters in effect.
char fmNumSeparator();
char fmNumPoint();

}  // namespace dak
