// The client data layer's number-format characters: the digit separator and
// the decimal point that number display and entry use.
#pragma once

namespace dak {

// Sets both characters; 1 when accepted, 0 when refused (message 8903 with a
// refused character, 17718 for an empty text, or 8904 when both are equal). Each must be one
// character, not blank, not a digit or sign, and differ from the other.
int fmSetNumChars(const char* separator, const char* point);

// The characters in effect.
char fmNumSeparator();
char fmNumPoint();

}  // namespace dak
