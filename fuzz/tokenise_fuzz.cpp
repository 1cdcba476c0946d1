// Arbitrary bytes through the line tokenisers. The first input byte picks the
// word limit and whether fewer slots than it asks for are given; the rest is
// the line, held in exactly its bytes plus the one byte at text[length] that
// may receive the last word's NUL, so the address sanitizer catches any other
// access past the line or past the slots. Checks: the result's range, words
// in line order inside the line and NUL-terminated before the next begins,
// the null slot, the engine copy agreeing byte for byte, and every word
// coming back unchanged when written out again with octal escapes, with no
// byte of an escaped word's text left between its NUL and the next word.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/tokenise.h"

#include "fuzzsupport.h"

using dakfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const int max = data[0] & 0x3F;
  const bool fewerSlots = (data[0] & 0x40) != 0;
  const size_t len = size - 1;
  const int length = static_cast<int>(len);

  auto text = std::make_unique<char[]>(len + 1);
  if (len) std::memcpy(text.get(), data + 1, len);
  text[len] = 'Z';  // only a NUL may replace it
  auto copy = std::make_unique<char[]>(len + 1);
  std::memcpy(copy.get(), text.get(), len + 1);

  // Fewer slots than max + 1: the span must win over max.
  const size_t slots = fewerSlots ? static_cast<size_t>(max / 2) : static_cast<size_t>(max) + 1;
  auto tokens = std::make_unique<char*[]>(slots ? slots : 1);
  auto tokens2 = std::make_unique<char*[]>(slots ? slots : 1);
  const std::span<char*> span(tokens.get(), slots);
  const std::span<char*> span2(tokens2.get(), slots);

  const int n = dak::utstrparse(text.get(), length, span, max);
  const int n2 = dak::dbut_utstparse(copy.get(), length, span2, max, 1);

  check(n2 == n);
  check(std::memcmp(text.get(), copy.get(), len + 1) == 0);
  check(text[len] == 'Z' || text[len] == '\0');
  const int limit = slots == 0 ? 0 : static_cast<int>(std::min<size_t>(static_cast<size_t>(max), slots - 1));
  check(n >= dak::TOKENS_OPEN && n <= limit);
  if (slots == 0) {
    check(n == dak::TOKENS_TOO_MANY);
    return 0;
  }
  const int set = n >= 0 ? n : (n == dak::TOKENS_TOO_MANY ? limit + 1 : -1);
  const char* lo = text.get();
  const char* hi = text.get() + len;
  for (int k = 0; k < set; ++k) {
    check(tokens[k] >= lo && tokens[k] <= hi);
    check(tokens2[k] - copy.get() == tokens[k] - lo);
    if (k > 0) check(tokens[k - 1] < tokens[k]);
  }
  if (n < 0) return 0;
  check(tokens[n] == nullptr && tokens2[n] == nullptr);

  // Every word ends before the next begins, and survives a round trip
  // through octal escapes (one word each, blank separated).
  std::string line;
  std::vector<std::string> words;
  for (int k = 0; k < n; ++k) {
    const size_t wl = std::strlen(tokens[k]);
    check(tokens[k] + wl <= hi);
    if (k + 1 < n) check(tokens[k] + wl < tokens[k + 1]);

    words.emplace_back(tokens[k], wl);
    line += "\"";
    for (unsigned char c : words.back()) {
      const char esc[5] = {'\\', static_cast<char>('0' + (c >> 6)),
                           static_cast<char>('0' + ((c >> 3) & 7)),
                           static_cast<char>('0' + (c & 7)), 0};
      line += esc;
    }
    line += "\" ";
  }
  std::vector<char> again(line.begin(), line.end());
  again.push_back('\0');
  std::vector<char*> back(static_cast<size_t>(n) + 1);
  check(dak::utstparse(again.data(), static_cast<int>(line.size()), back, n, 0) == n);
  for (int k = 0; k < n; ++k) check(words[static_cast<size_t>(k)] == back[static_cast<size_t>(k)]);
  // Each escaped word is a quarter of its text, and holds no NUL of its
  // own: from its NUL to the next word nothing of its text is left, only
  // NULs and the line's own blank and quotes.
  for (int k = 0; k < n; ++k) {
    const auto kk = static_cast<size_t>(k);
    const char* to = k + 1 < n ? back[kk + 1] : again.data() + line.size();
    for (const char* p = back[kk] + words[kk].size(); p < to; ++p) {
      const char was = line[static_cast<size_t>(p - again.data())];
      check(*p == '\0' || (*p == was && (was == ' ' || was == '"')));
    }
  }
  return 0;
}
