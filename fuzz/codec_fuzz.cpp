// Arbitrary bytes through every decoder of the codec modules: the
// variable-length integers (checked and unchecked, every length), both
// Base64 decoders, the hex decoder and the record serialiser's loader. Every input is copied into an
// exactly sized heap area so that the sanitizers see any read past it, and
// every output area is exactly the size the contract promises is enough.
// Whatever decodes must encode back to what was decoded, and a text the
// strict Base64 decoder takes whole decodes the same in the lenient one.
// A record loaded into a UTF-8 session (the map is $DAKCONV, else the
// build's convmap.cp) holds the UTF-8 form of each text the plain load
// gives, or the load fails because a fixed text outgrew its field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codepage/convert.h"
#include "codepage/cpreader.h"

#include "codepage/dumpstruct.h"
#include "runtime/encode.h"
#include "runtime/stpool.h"
#include "runtime/varint.h"

#include "fuzzsupport.h"

namespace {

using dakfuzz::check;

void varints(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const int length = static_cast<int8_t>(data[0]) % 12;  // -11 .. 11
  std::vector<uint8_t> in(data + 1, data + size);
  const uint8_t* p = in.data();
  const uint8_t* limit = p + in.size();

  int32_t v32 = 0;
  int64_t v64 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  uint8_t out[8];
  if (dak::xlngvChecked(p, limit, length, v32) == 0) {
    check(v32 == dak::xlngv(p, length));
    int n = dak::slngv(out, v32);
    check(n <= 4 && dak::xlngv(out, n) == v32);
  }
  if (dak::xlng64vChecked(p, limit, length, v64) == 0) {
    check(v64 == dak::xlng64v(p, length));
    int n = dak::slng64v(out, v64);
    check(n <= 8 && dak::xlng64v(out, n) == v64);
  }
  if (dak::xulngvChecked(p, limit, length, u32) == 0) {
    int n = dak::sulngv(out, u32);
    check(n <= 4 && dak::xulngv(out, n) == u32);
  }
  if (dak::xulng64vChecked(p, limit, length, u64) == 0) {
    int n = dak::sulng64v(out, u64);
    check(n <= 8 && dak::xulng64v(out, n) == u64);
  }
  // Lengths beyond the form read only the first byte.
  if (!in.empty()) {
    check(dak::xlngv(p, 5 + (length & 3)) == ((p[0] & 0x80) ? -1 : 0));
    check(dak::xulng64v(p, 9) == 0);
  }
}

void base64(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');

  // Lenient decoder: the null-output bound must hold what it writes.
  int32_t bound = dak::utBase64Decode(text.data(), nullptr);
  check(bound >= 0);
  std::vector<uint8_t> raw(static_cast<size_t>(bound));
  int32_t n = dak::utBase64Decode(text.data(), raw.data());
  check(n >= 0 && n <= bound);
  if (n > 0) {
    std::vector<char> enc(static_cast<size_t>(dak::utBase64Encode(raw.data(), n, nullptr)));
    dak::utBase64Encode(raw.data(), n, enc.data());
    enc.push_back('\0');
    std::vector<uint8_t> again(static_cast<size_t>(n));
    check(dak::fmBase64ToRaw(enc.data(), again.data(), -1) == n);
    check(std::memcmp(again.data(), raw.data(), static_cast<size_t>(n)) == 0);
  }

  // Strict decoder to the end: the stated bound is enough.
  std::vector<uint8_t> strict(size / 4 * 3 + size % 4);
  int32_t m = dak::fmBase64ToRaw(text.data(), strict.data(), -1);
  check(m >= -1 && m <= static_cast<int32_t>(strict.size()));
  if (m > 0) {
    std::vector<char> enc(static_cast<size_t>(dak::utBase64Encode(strict.data(), m, nullptr)));
    dak::utBase64Encode(strict.data(), m, enc.data());
    enc.push_back('\0');
    std::vector<uint8_t> again(static_cast<size_t>(m));
    check(dak::fmBase64ToRaw(enc.data(), again.data(), m) == 0);
    check(std::memcmp(again.data(), strict.data(), static_cast<size_t>(m)) == 0);
  }
  // Both decoders end at the first padded group and the lenient one skips
  // the blanks the strict one allows: on a text the strict one takes, they
  // give the same bytes.
  if (m >= 0) {
    check(n == m);
    check(m == 0 || std::memcmp(raw.data(), strict.data(), static_cast<size_t>(m)) == 0);
  }
  // Strict decoder with a limit: never more than the limit.
  if (size > 0) {
    int32_t limit = data[0] % 16;
    std::vector<uint8_t> cut(static_cast<size_t>(limit));
    int32_t r = dak::fmBase64ToRaw(text.data() + 1, cut.data(), limit);
    check(r == 0 || r == 4957);
  }
}

void hex(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  int32_t need = dak::getDecodeBufferSize(text.data());
  int32_t size2 = need > 0 ? need : 1;
  std::vector<uint8_t> raw(static_cast<size_t>(size2));
  int32_t n = dak::utHexDecode(text.data(), raw.data(), size2);
  check(n >= -1 && n <= size2);
  if (n > 0) {
    std::vector<char> enc(static_cast<size_t>(dak::getEncodeBufferSize(n)));
    check(dak::utHexEncode(raw.data(), n, enc.data(), static_cast<int32_t>(enc.size())) == 2 * n);
    std::vector<uint8_t> again(static_cast<size_t>(n));
    check(dak::utHexDecode(enc.data(), again.data(), n) == n);
    check(std::memcmp(again.data(), raw.data(), static_cast<size_t>(n)) == 0);
  }
  // A too-small output is refused, not overrun.
  if (need > 1) {
    std::vector<uint8_t> small(static_cast<size_t>(need - 1));
    check(dak::utHexDecode(text.data(), small.data(), need - 1) == -1);
  }
}

// A record with every kind of field (two texts, two blocks, a filler).
const dak::utStructField kFields[] = {
    {1, 1, 6, 0, 0}, {2, 1, 3, 0, 0}, {3, 1, 2, 0, 0}, {4, 1, 4, 0, 0}, {126, 1, 1, 0, 0},
    {5, 2, 8, 0, 0}, {6, 2, 1, 0, 0}, {126, 1, 6, 0, 0}, {7, 2, 8, 0, 3}, {8, 1, 8, 0, 0},
    {127, 0, 0, 0, 0}};
const dak::utStructDesc kDesc = {7, 64, kFields};

std::vector<uint8_t> dump(const void* record) {
  std::vector<uint8_t> out(1 << 17);
  int32_t n = dak::utDumpStruct(out.data(), static_cast<int32_t>(out.size()), record, &kDesc);
  check(n >= 6);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The conversion from Latin-1 to UTF-8 of the build's map, or null when
// the map cannot be opened.
dak::ccConvHandle latin1ToUtf8() {
  static const dak::ccConvHandle h = [] {
    dakfuzz::quietProcess();
    static const std::string path = dakfuzz::builtMapPath();
    dak::convMapFileName = path.c_str();
    dak::ccConvHandle c = nullptr;
    if (dak::ccOpenConvMap() != 0 || dak::ccGetConvTablePtr("ISO8859-1", "UTF-8", 0, &c) != 0)
      return static_cast<dak::ccConvHandle>(nullptr);
    return c;
  }();
  return h;
}

// Latin-1 to UTF-8, written out: every byte is the code point it stands for.
std::string utf8Of(const char* latin1) {
  std::string out;
  for (const char* p = latin1; *p; ++p) {
    const auto b = static_cast<uint8_t>(*p);
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | b >> 6);
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

template <typename T>
T fieldAt(const void* rec, size_t at) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(rec) + at, sizeof v);
  return v;
}

// The same bytes loaded into a UTF-8 session: the 6-byte kind-1 text at 0
// and the kind-5 texts at 16 and 24 arrive whole in UTF-8, or the load
// fails with -1009 because the kind-1 text no longer fits its field; every
// other field is as the unconverted load has it.
void convertedLoad(const std::vector<uint8_t>& in, dak::stpool* pool, int32_t plainRc, const void* plain) {
  const dak::ccConvHandle h = latin1ToUtf8();
  if (!h) return;
  void* rec = nullptr;
  const int32_t n = dak::utLoadStruct(in.data(), static_cast<int32_t>(in.size()), &rec, &kDesc, pool, h);
  if (plainRc <= 6) {
    check(plainRc < 0 ? n < 0 : n == plainRc);
    return;
  }
  const auto* name = static_cast<const uint8_t*>(plain);
  const bool terminated = std::memchr(name, 0, 6) != nullptr;
  const std::string want = terminated ? utf8Of(reinterpret_cast<const char*>(name)) : "";
  if (terminated && want.size() + 1 > 6) {
    check(n == dak::UT_DS_NOT_CONVERTED && rec == nullptr);
    return;
  }
  check(n == plainRc && rec != nullptr);
  const auto* got = static_cast<const uint8_t*>(rec);
  if (terminated)
    check(std::memcmp(got, want.c_str(), want.size() + 1) == 0);
  else
    check(std::memcmp(got, name, 6) == 0);
  for (size_t at : {size_t{16}, size_t{24}}) {
    const char* a = fieldAt<const char*>(plain, at);
    const char* b = fieldAt<const char*>(rec, at);
    check((a == nullptr) == (b == nullptr));
    if (a) check(utf8Of(a) == b);
  }
  // The integer, raw and byte fields; the blocks' first 3 bytes.
  check(std::memcmp(got + 6, name + 6, 9) == 0 && std::memcmp(got + 32, name + 32, 2) == 0 &&
        std::memcmp(got + 56, name + 56, 8) == 0);
  for (size_t at : {size_t{40}, size_t{48}}) {
    const auto* a = fieldAt<const uint8_t*>(plain, at);
    const auto* b = fieldAt<const uint8_t*>(rec, at);
    check((a == nullptr) == (b == nullptr));
    if (a) check(std::memcmp(a, b, 3) == 0);
  }
}

void records(const uint8_t* data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  dak::stpool pool;
  dak::stInitPool(&pool, 0);
  void* rec = nullptr;
  int32_t n = dak::utLoadStruct(in.data(), static_cast<int32_t>(in.size()), &rec, &kDesc, &pool, nullptr);
  check(n < 0 || (n >= 6 && static_cast<size_t>(n) <= size));
  if (n > 6) {
    // What loads dumps, and the dump loads back to a record that dumps the same.
    std::vector<uint8_t> once = dump(rec);
    void* again = nullptr;
    check(dak::utLoadStruct(once.data(), static_cast<int32_t>(once.size()), &again, &kDesc, &pool,
                            nullptr) == static_cast<int32_t>(once.size()));
    check(dump(again) == once);
  }
  convertedLoad(in, &pool, n, rec);
  dak::st_free(&pool, __FILE__, __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varints(data, size);
  base64(data, size);
  hex(data, size);
  records(data, size);
  return 0;
}
