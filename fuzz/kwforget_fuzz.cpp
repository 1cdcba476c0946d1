// Fuzz target for keyword-forget files (-k): arbitrary bytes as the file.
// Each reserved word of a probe list must be forgotten exactly when a
// line of the input, without its line end and its trailing blanks and
// carriage returns, is that word in any case (a line holding a NUL byte,
// or longer than the 256 bytes the reader keeps, is no keyword); the
// reader ends 0.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "schema/keywords.h"

namespace {

using namespace dak;

const std::string& scratch() {
  static const std::string p = dakfuzz::scratchFile("dakkwforget");
  return p;
}

// Reserved words of the table, short and long, that bytes can spell.
constexpr const char* kProbe[] = {"FOR", "OR", "IN", "IS", "AND", "WHERE", "SELECT", "ACCUMULATE",
                                  "DO", "BY", "OF", "NOT"};

// The words the reference reads from the input.
std::vector<std::string> lines(const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < size) {
    size_t end = at;
    while (end < size && data[end] != '\n') ++end;
    std::string w(reinterpret_cast<const char*>(data + at), end - at);
    while (!w.empty() && (w.back() == '\r' || w.back() == ' ')) w.pop_back();
    if (end - at <= 256 && w.find('\0') == std::string::npos) out.push_back(w);
    at = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dakfuzz::quietProcess();
  if (size > 16 * 1024) return 0;
  if (!dakfuzz::writeInput(scratch(), data, size)) return 0;
  snresetforgt();
  const int rc = snforgt(scratch().c_str());
  dakfuzz::check(rc == 0);
  const std::vector<std::string> words = lines(data, size);
  for (const char* k : kProbe) {
    bool named = false;
    for (const std::string& w : words) named = named || strcasecmp(w.c_str(), k) == 0;
    dakfuzz::check((snlkup(k) == 0) == named);
  }
  snresetforgt();
  return 0;
}
