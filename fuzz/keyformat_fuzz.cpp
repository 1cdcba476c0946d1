// Fuzz target: key strings from outside. The first byte picks the road:
//   0  arbitrary bytes as a key's components: keyGetComponents into typed
//      targets chosen by the input, then each component through the checked
//      Cx-to-Ix conversion; when every component converts (and no low
//      filler stands past the first), converting the Ix key back gives the
//      very same Cx bytes.
//   1  arbitrary bytes as a client (Ix) key: keyConvertIxToCx, plain and as
//      a word index, with a room from the input; a converted key's header
//      holds its length and every component it wrote scans whole.
//   2  arbitrary bytes through each typed getter; a value answered is one
//      whose form, built again, is those very bytes.
// The input is copied into buffers of its exact size, so a read past the
// end is caught by the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/index/keyformat.h"

#include "fuzzsupport.h"

namespace {

using dakfuzz::check;
using namespace dak;

const int32_t kTypes[] = {REC_BYTES, REC_TINY, REC_SMALL, REC_BOOL, REC_LONG, REC_BIG,
                          REC_FLOAT, REC_DOUBLE, REC_DATE, REC_TIME, REC_TIMESTAMP,
                          REC_DECIMAL, REC_BYTES13, REC_BYTES14, REC_TIMESTAMP_TZ,
                          REC_ULONG, REC_LONG64, REC_ULONG64, 0, 20};

void components(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const int count = data[0] % 9;
  const uint8_t dirs = data[1];
  data += 2;
  size -= 2;
  auto key = std::make_unique<dsmKey>();
  const size_t n = std::min(size, sizeof key->keystr - 10);
  std::memcpy(key->keystr + 10, data, n);
  key->keyLength = static_cast<int16_t>(n + 4);
  key->count = static_cast<int16_t>(count);
  // Targets: types from the input's bytes, small text buffers to force truncation.
  uint8_t texts[8][16];
  uint8_t digits[8][REC_DECIMAL_MAX_DIGITS];
  recFieldValue vals[8]{};
  recFieldValue* outs[8];
  for (int i = 0; i < 8; ++i) {
    vals[i] = recFieldValue{};
    vals[i].type = kTypes[(n > static_cast<size_t>(i) ? data[i] : i) % std::size(kTypes)];
    vals[i].indicator = (dirs >> i) & 1 ? REC_DESCENDING : 0;
    if (vals[i].type == REC_DECIMAL) vals[i].value.decimal.pdigits = digits[i];
    else vals[i].value.text = recBytes{texts[i], static_cast<uint32_t>(i * 2), 0};
    outs[i] = i == 7 ? nullptr : &vals[i];
  }
  const int rc = keyGetComponents(key.get(), outs);
  check(rc == 0 || rc == KEY_REFUSED);
  for (int i = 0; i < count && i < 7; ++i) {
    if (vals[i].type == REC_DECIMAL && !(vals[i].indicator & 0x141))
      for (int d = 0; d < vals[i].value.decimal.digits; ++d) check(digits[i][d] <= 9);
  }

  // Cx components to Ix and back, over an exact-size copy.
  std::vector<uint8_t> cx(data, data + n);
  const uint8_t* p = cx.data();
  const uint8_t* const end = cx.data() + cx.size();
  std::vector<uint8_t> ix(2);
  bool whole = true;
  while (p < end) {
    uint8_t out[kKeyBufferRoom + 8];
    const int w = keyConvertCxToIxComponentChecked(out, sizeof out, p, end);
    const int len = keyComponentLength(p, end);
    if (w < 0) {
      whole = false;
      break;
    }
    check(len > 0 && len <= end - p);
    if (out[0] == KEY_IX_LOW && p != cx.data()) whole = false;
    ix.insert(ix.end(), out, out + w);
    p += len;
  }
  if (!whole || ix.size() > 0xFFFF || cx.empty()) return;
  const uint16_t ixLen = static_cast<uint16_t>(ix.size());
  std::memcpy(ix.data(), &ixLen, 2);
  auto back = std::make_unique<dsmKey>();
  const int r = keyConvertIxToCx(back.get(), 1, 0, 0, ix.data(), static_cast<int>(sizeof back->keystr));
  check(r == 0 || r == KEY_IXROOM);
  if (r == 0) {
    check(back->keyLength == static_cast<int>(cx.size()) + 4);
    check(std::memcmp(back->keystr + 10, cx.data(), cx.size()) == 0);
  }
}

void clientKey(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const int word = data[0] & 1;
  const int room = data[0] & 2 ? -1 : data[1] * 17;
  data += 2;
  size -= 2;
  if (size > 0xFFFF - 2) return;
  std::vector<uint8_t> ix(size + 2);
  const uint16_t len = static_cast<uint16_t>(size + 2);
  std::memcpy(ix.data(), &len, 2);
  if (size) std::memcpy(ix.data() + 2, data, size);
  auto key = std::make_unique<dsmKey>();
  const int r = keyConvertIxToCx(key.get(), 7, 0, word, ix.data(), room);
  check(r == 0 || r == KEY_IXROOM || r == KEY_BADCODE);
  if (r != 0) return;
  check(key->keyLength >= 4 && 6 + key->keyLength <= static_cast<int>(sizeof key->keystr));
  // Each entry: its header's length, then components that scan whole.
  const uint8_t* e = key->keystr;
  const uint8_t* const end = key->keystr + 6 + key->keyLength;
  while (e < end) {
    const int L = (e[0] << 8) | e[1];
    check(L >= 4 && e + 6 + L <= end && ((e[2] << 8) | e[3]) == L && ((e[8] << 8) | e[9]) == 7);
    const uint8_t* p = e + 10;
    const uint8_t* const entryEnd = e + 6 + L;
    while (p < entryEnd) {
      const int c = keyComponentLength(p, entryEnd);
      check(c > 0);
      p += c;
    }
    e = entryEnd;
    check(word || e == end);
  }
}

// Whether the Cx component `used` bytes at cx (inverted back when desc)
// holds exactly the n bytes at ex.
bool holds(const uint8_t* cx, int used, bool desc, const uint8_t* ex, int n) {
  if (used < 0) return false;
  uint8_t back[kKeyBufferRoom];
  int encoded = 0;
  uint32_t flags = desc ? REC_DESCENDING : 0;
  const int m = keyComponentCxToEx(cx, cx + used, &encoded, back, static_cast<int>(sizeof back), &flags);
  return m == n && encoded == used && std::memcmp(back, ex, static_cast<size_t>(n)) == 0;
}

void getters(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  const uint8_t* ex = b.data();
  const int n = static_cast<int>(b.size());
  int32_t l;
  uint32_t ul;
  int64_t l64;
  uint64_t ul64;
  double d;
  uint8_t digits[REC_DECIMAL_MAX_DIGITS];
  recDecimal dec{0, 0, 0, digits};
  uint8_t cx[2 * kKeyBufferRoom];
  const int room = static_cast<int>(sizeof cx);
  if (keyGetLong(ex, n, &l) == 0) check(holds(cx, keyAppendLong(cx, 0, room, l, false), false, ex, n));
  if (keyGetUlong(ex, n, &ul) == 0) check(holds(cx, keyAppendUlong(cx, 0, room, ul, false), false, ex, n));
  if (keyGetLong64(ex, n, &l64) == 0)
    check(holds(cx, keyAppendLong64(cx, 0, room, l64, false), false, ex, n));
  if (keyGetUlong64(ex, n, &ul64) == 0)
    check(holds(cx, keyAppendUlong64(cx, 0, room, ul64, false), false, ex, n));
  if (keyGetBig(ex, n, &l64) == 0) check(holds(cx, keyAppendBig(cx, 0, room, l64, false), false, ex, n));
  if (keyGetDouble(ex, n, &d) == 0) check(holds(cx, keyAppendDouble(cx, 0, room, d, false), false, ex, n));
  if (keyGetDecimal(ex, n, &dec) == 0) {
    check(dec.digits >= 1 && dec.scale <= dec.digits);
    for (int i = 0; i < dec.digits; ++i) check(digits[i] <= 9);
    // The ascending form, or a non-negative value's descending one.
    const bool asc = holds(cx, keyAppendDecimal(cx, 0, room, dec, false), false, ex, n);
    check(asc || (dec.sign != 0 && holds(cx, keyAppendDecimal(cx, 0, room, dec, true), true, ex, n)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0: components(data + 1, size - 1); break;
    case 1: clientKey(data + 1, size - 1); break;
    default: getters(data + 1, size - 1); break;
  }
  return 0;
}
