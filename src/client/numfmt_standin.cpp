// STANDIN: the number-format characters before the client data layer
// exists: the first character of each text is taken and checked as a
// single byte (no session code page) against a short list of characters a
// number uses itself, and kept here.
#include "client/numfmt.h"

#include <cstring>

#include "runtime/msg/msg.h"

namespace dak {

namespace {
char separator = ',';
char point = '.';
constexpr const char* kIllegal = "0123456789+-";
constexpr int kMsgEmpty = 17718;

// The text's first character is the one taken; a byte that begins a
// character of several bytes is not a character of its own.
bool usable(const char* c) {
  const bool lead = static_cast<unsigned char>(c[0]) >= 0x80 && c[1] != '\0';
  return !lead && c[0] != ' ' && !std::strchr(kIllegal, c[0]);
}
}  // namespace

int fmSetNumChars(const char* sep, const char* pt) {
  for (const char* c : {sep, pt}) {
    // An empty text (-numsep 0 gives one) has no character to name.
    if (!c || !c[0]) {
      msgn(kMsgEmpty);
      return 0;
    }
    if (!usable(c)) {
      msgn(8903, {static_cast<int>(static_cast<unsigned char>(c[0]))});
      return 0;
    }
  }
  if (sep[0] == pt[0]) {
    msgn(8904, {kIllegal});
    return 0;
  }
  separator = sep[0];
  point = pt[0];
  return 1;
}

char fmNumSeparator() { return separator; }
char fmNumPoint() { return point; }

}  // namespace dak
