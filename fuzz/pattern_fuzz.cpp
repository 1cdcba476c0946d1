// Fuzz target: wildcard, privilege and LIKE matching, substring search,
// replacement within a bounded buffer and the label routines over arbitrary
// bytes in single-byte, UTF-8 and double-byte sessions. Inputs live in heap
// blocks of exactly their size, so any read past a terminator is caught.
// Cross-checks: in a single-byte session a text matches itself escaped, and
// the engine copy agrees with the library routine on ASCII.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/cpattrib.h"
#include "runtime/pattern.h"

#include "fuzzsupport.h"

using dakfuzz::check;
using dakfuzz::cstr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dak;
  if (size < 2) return 0;
  static const cpAttrib utf8 = cpMakeUtf8();
  static const cpAttrib dbcs = cpMakeDbcs("FUZZ-DBCS", 0x81, 0x9F, 0x40, 0xFC);
  const cpAttrib* recs[] = {nullptr, &utf8, &dbcs};
  const int which = data[0] % 3;
  cpSessionScope scope(recs[which]);
  const int exact = data[1] & 1;
  data += 2;
  size -= 2;
  // Text and pattern, cut short: the matchers backtrack.
  size_t cut = 0;
  while (cut < size && data[cut] != 0) ++cut;
  std::vector<char> text = cstr(data, cut < 12 ? cut : 12);
  const uint8_t* rest = cut < size ? data + cut + 1 : data + size;
  const size_t restLen = cut < size ? size - cut - 1 : 0;
  std::vector<char> pattern = cstr(rest, restLen < 12 ? restLen : 12);

  const int s = ststar(text.data(), pattern.data(), exact);
  check(s == 0 || s == 1);
  check(ststaronly(text.data(), pattern.data(), exact) <= 1);
  check(stprvstr(text.data(), pattern.data(), exact) <= 1);
  const int l = stsqlstr(text.data(), pattern.data(), 0, exact);
  check(l == 0 || l == 1);
  const int d = dbut_ststar(text.data(), pattern.data(), exact);
  if (which == 0) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
    for (char c : pattern) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
    if (ascii) check(d == s);
    std::string escaped;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      escaped += '\\';
      escaped += text[i];
    }
    check(ststar(text.data(), escaped.c_str(), 1) == 1);
  }
  const int first = stidx(text.data(), pattern.data(), exact);
  const int last = stridx(text.data(), pattern.data(), exact);
  check(first >= 0 && last >= first && (first == 0) == (last == 0));

  // Labels.
  check(labdepth(text.data()) >= 1);
  check(labwidth(text.data()) >= 0);
  const int depth = labdepth(text.data());
  if (text.size() > 1) {
    check(nthlab(text.data(), depth) != nullptr);
    check(nthlab(text.data(), depth + 1) == nullptr);
  }
  std::vector<char> dest(text.size());
  check(labcopy(dest.data(), text.data(), 1) == nlablen(text.data(), 1));

  // Replacement in a buffer of exactly its room.
  const size_t room = text.size() + 6;
  std::vector<char> buf(room);
  std::memcpy(buf.data(), text.data(), text.size());
  std::string from(pattern.data(), pattern.size() - 1 < 3 ? pattern.size() - 1 : 3);
  const char* search[] = {from.c_str(), nullptr};
  const char* repl[] = {"<+>", nullptr};
  char* end = strsubs(buf.data(), buf.data() + text.size() - 1, search, repl, room);
  if (end) check(end <= buf.data() + room - 1);
  check(std::memchr(buf.data(), 0, room) != nullptr);
  return 0;
}
