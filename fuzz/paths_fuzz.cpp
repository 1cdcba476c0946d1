// Fuzz target for path texts: compression (both families, in single-byte
// and double-byte sessions) must stay within its input, be idempotent and
// leave no doubled slash or "." component; the list splitter and the
// component routines must stay inside their buffers. In the single-byte
// session the component routines must also give what their rules say,
// computed here: the last component (after the last "/"), the exact
// suffix test of that component, the cut at its last dot (unless the dot
// begins it), the suffix removal and the suffix append (both ignoring
// case; an append that would not fit leaves the text), and `utfendpr`'s
// byte before the text's last dot after its first byte. The absolute form
// of a name is its whole compressed text, or nothing when that does not
// fit: never a cut text.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/cpattrib.h"
#include "runtime/paths.h"

#include "fuzzsupport.h"

using namespace dak;

namespace {

void checkCompress(const std::string& in, bool lib) {
  char buf[dak::kUtPathMax + 1];
  std::memcpy(buf, in.c_str(), in.size() + 1);
  const size_t n = lib ? utfCompressPath(buf) : dbut_utfCompressPath(buf);
  if (n != std::strlen(buf) || n > in.size()) std::abort();
  char again[dak::kUtPathMax + 1];
  std::memcpy(again, buf, n + 1);
  const size_t m = lib ? utfCompressPath(again) : dbut_utfCompressPath(again);
  if (m != n || std::memcmp(again, buf, n) != 0) std::abort();
  if (!lib || !isDbcs) {
    const std::string out(buf, n);
    if (out.find("//") != std::string::npos) std::abort();
    if (out.find("/./") != std::string::npos) std::abort();
  }
}

[[noreturn]] void failAt(int line) {
  std::fprintf(stderr, "paths_fuzz: check failed at line %d\n", line);
  std::abort();
}
#define CHECK(ok) ((ok) ? (void)0 : failAt(__LINE__))

bool endsNoCase(const std::string& s, const std::string& suf) {
  if (s.size() < suf.size()) return false;
  for (size_t i = 0; i < suf.size(); ++i) {
    const unsigned char a = static_cast<unsigned char>(s[s.size() - suf.size() + i]);
    const unsigned char b = static_cast<unsigned char>(suf[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

void checkComponents(const std::string& in) {
  const size_t slash = in.rfind('/');
  const size_t compAt = slash == std::string::npos ? 0 : slash + 1;
  const std::string comp = in.substr(compAt);
  CHECK(utfcomp(in.c_str()) == in.c_str() + compAt);
  const bool hasSuf = comp.size() > 3 && comp.compare(comp.size() - 3, 3, ".db") == 0;
  CHECK(utcmpsuf(in.c_str(), ".db") == (hasSuf ? 1 : 0));

  char path[dak::kUtPathMax + 1];
  std::memcpy(path, in.c_str(), in.size() + 1);
  const char* end = utfendpr(path);
  const size_t lastDot = in.rfind('.');
  if (in.empty()) {
    CHECK(end == nullptr);
  } else if (lastDot == std::string::npos || lastDot == 0) {
    CHECK(end == path + in.size() - 1);
  } else {
    CHECK(end == path + lastDot - 1);
  }
  const size_t dot = comp.rfind('.');
  utfdelsuffix(path);
  std::string want = in;
  if (dot != std::string::npos && dot != 0) want.resize(compAt + dot);
  CHECK(want == path);

  const bool strip = endsNoCase(want, ".DB");
  char* stripped = utfstrip(path, ".DB");
  CHECK(stripped == (strip ? path : nullptr));
  if (strip) want.resize(want.size() - 3);
  CHECK(want == path);

  const bool fits = want.size() + 3 + 1 <= sizeof path;
  utfsufix(path, sizeof path, ".st");
  if (!endsNoCase(want, ".st") && fits) want += ".st";
  CHECK(want == path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool dbcs = data[0] & 1;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  in = in.substr(0, std::min<size_t>(in.find('\0'), dak::kUtPathMax - 1));

  static const cpAttrib sjis = cpMakeDbcs("FUZZ-DBCS", 0x81, 0x9F, 0x20, 0xFC);
  cpSessionScope scope(dbcs ? &sjis : nullptr);
  checkCompress(in, true);
  checkCompress(in, false);

  const char* list = in.c_str();
  char elem[8];
  int guard = 0;
  while (list && guard++ <= dak::kUtPathMax) {
    const int n = utfgpth(elem, &list, sizeof elem);
    if (n < 0 || n > 7 || std::strlen(elem) != static_cast<size_t>(n)) std::abort();
  }
  // The absolute form of an absolute name: the whole name compressed, or,
  // when that does not fit the buffer the first byte sizes, nothing (an
  // empty buffer and null), never a cut text; nothing past the buffer.
  {
    const std::string abs = "/" + in;
    std::string whole = abs;
    const size_t len = dbut_utfCompressPath(whole.data());
    whole.resize(len);
    const size_t room = 1 + (data[0] >> 1) % 64;
    std::vector<char> out(room + 1, '\x7f');
    const char* end = dbut_utapath(nullptr, out.data(), room, abs.c_str(), "");
    if (out[room] != '\x7f') std::abort();
    if (whole.size() + 1 <= room) {
      if (end != out.data() + whole.size() || whole != out.data()) std::abort();
    } else if (end != nullptr || out[0] != '\0') {
      std::abort();
    }
  }
  const char* c = utfcomp(in.c_str());
  if (c < in.c_str() || c > in.c_str() + in.size()) std::abort();
  (void)utcmpsuf(in.c_str(), ".db");
  (void)utfcmpSlash(in.c_str(), "a\\b/c");
  if (dbcs) {
    char path[dak::kUtPathMax + 1];
    std::memcpy(path, in.c_str(), in.size() + 1);
    utfdelsuffix(path);
    (void)utfendpr(path);
    (void)utfstrip(path, ".DB");
    (void)utfsufix(path, sizeof path, ".st");
  } else {
    checkComponents(in);
  }
  return 0;
}
