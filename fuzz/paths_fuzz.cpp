// Fuzz target for path texts: compression (both families, in single-byte
// and double-byte sessions) must stay within its input, be idempotent and
// leave no doubled slash or "." component; the list splitter and the
// component routines must stay inside their buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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
  const char* c = utfcomp(in.c_str());
  if (c < in.c_str() || c > in.c_str() + in.size()) std::abort();
  (void)utcmpsuf(in.c_str(), ".db");
  (void)utfcmpSlash(in.c_str(), "a\\b/c");
  char path[dak::kUtPathMax + 1];
  std::memcpy(path, in.c_str(), in.size() + 1);
  utfdelsuffix(path);
  (void)utfendpr(path);
  (void)utfstrip(path, ".DB");
  (void)utfsufix(path, sizeof path, ".st");
  return 0;
}
