// Fuzz target: arbitrary answer lines through the forced-access answer test,
// checked against the rule written out independently (one "y" or "Y" with
// only blanks, tabs and a carriage return around it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/askforce.h"

#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\0'));
  if (line.size() > static_cast<size_t>(dak::kAnswerMax)) line.resize(dak::kAnswerMax);

  std::string core;
  bool seenLetter = false, after = false, other = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool blank = c == ' ' || c == '\t';
    if (blank && !seenLetter) continue;
    if ((blank || c == '\r') && seenLetter) {
      after = true;
      continue;
    }
    if (after || seenLetter || (c != 'y' && c != 'Y')) {
      other = true;
      break;
    }
    seenLetter = true;
  }
  const int expected = seenLetter && !other ? 1 : 0;
  if (dak::forceAnswerAccepted(line.c_str()) != expected) std::abort();
  return 0;
}
