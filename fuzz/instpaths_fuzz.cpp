// Arbitrary bytes as a search-path text from the environment (DAKPATH, or
// the text a search path is set to): the repeat removal in place, the entry
// lookup over ":" and "," separators, and the search path set from it. The
// list lives in a buffer of exactly its size, so a read or write past it is
// caught by the address sanitizer. Each result must be the one a model
// written here from the rules finds: the first of each group of entries
// equal as paths (one trailing "/" making no difference), in their order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/msg/instpaths.h"

#include "fuzzsupport.h"

namespace {

using dakfuzz::check;

std::vector<std::string> split(const std::string& s, const char* seps) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find_first_of(seps, from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

std::string asPath(std::string e) {
  if (e.size() > 1 && e.back() == '/') e.pop_back();
  return e;
}

std::string modelWithoutRepeats(const std::string& list) {
  std::vector<std::string> kept;
  std::string out;
  for (const std::string& e : split(list, ",")) {
    bool seen = false;
    for (const std::string& k : kept) seen = seen || asPath(k) == asPath(e);
    if (seen) continue;
    if (!kept.empty()) out += ',';
    out += e;
    kept.push_back(e);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

  auto buf = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(buf.get(), text.c_str(), text.size() + 1);
  dak::drpprmdups(buf.get());
  check(std::string(buf.get()) == modelWithoutRepeats(text));

  // Every entry of the text is found in it; a text without separators is
  // one entry, found only as that path.
  for (const std::string& e : split(text, ":,")) check(dak::drppathFindDUZ(text.c_str(), e.c_str()) == 1);
  if (text.find_first_of(":,") == std::string::npos)
    check(dak::drppathFindDUZ(text.c_str(), (text + "x").c_str()) == 0);

  // The search path set from the text: ":" read as ",", the library path
  // behind it (one "," between them), no repeats.
  dak::InstPaths* ip = dak::instPaths();
  const dak::InstPaths saved = *ip;
  ip->libpath = ",/usr/duz/tty,/usr/duz";
  dak::drsetpath(nullptr, text.c_str());
  std::string joined = text.empty() ? "," : text;
  for (char& c : joined)
    if (c == ':') c = ',';
  if (joined.back() != ',' && ip->libpath.front() != ',') joined += ',';
  joined += ip->libpath;
  check(ip->ppathSet && ip->ppath == modelWithoutRepeats(joined));
  *ip = saved;
  return 0;
}
