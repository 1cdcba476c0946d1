// Key components: building stored-form key strings in key items, comparing
// and counting their components, and converting them for the engine's key
// layer.
#include "engine/index/keycomp.h"

#include <cstring>

#include "runtime/ditem.h"
#include "engine/index/kysettings.h"
#include "driver/dbctl.h"
#include "runtime/msg/msg.h"
#include "engine/index/keyformat.h"
#include "engine/record/recfield.h"

namespace dak {

namespace {

// Date and timestamp items carry absolute day numbers; ditemToComponent subtracts this base, so
// 2433406 reaches the engine as day 1.
constexpr int kDayBase = 2433405;
constexpr uint16_t kNoTerminator = 0x1000;  // key flag word bit 12

uint8_t* raw(ditem* d) { return reinterpret_cast<uint8_t*>(d); }
const uint8_t* raw(const ditem* d) { return reinterpret_cast<const uint8_t*>(d); }

uint16_t get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
int32_t get32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Bytes of the component whose header is at p (n bytes remain).
int compSize(const uint8_t* p, int n) {
  // Zero tells the caller's walk that the key has run out.
  if (n <= 0) return 0;
  if (p[0] > KY_LONG) return 1;
  // A cut long header takes what is left, but a full header's length is not checked against n:
  // 239, 1, 0 gives 259 even with 10 bytes left. The caller must compare the result with its own
  // bound.
  if (p[0] == KY_LONG) return n < 3 ? n : 3 + ((p[1] << 8) | p[2]);
  return 1 + p[0];
}

int maxKeyLength() {
  const auto* db = static_cast<const dbctl*>(p_dbctl);
  return db && db->maxKeySize ? db->maxKeySize : kKyDefaultMax;
}

// A component's value (header skipped) and its length, cut to what remains.
struct Value {
  const uint8_t* p;
  int len;
  int size;  // header and value
};

// A header cut by the key's end takes what remains: the walk never steps
// past it.
Value valueAt(const uint8_t* c, int remain) {
  const int h = c[0] == KY_LONG ? 3 : 1;
  int len = c[0] == KY_LONG ? (remain >= 3 ? (c[1] << 8) | c[2] : 0) : c[0];
  // A header of 10 with 4 bytes remaining yields len 3 and size 4. When a long header is itself
  // cut, p may lie past the end, but len is then 0 and nothing is read through it.
  if (len > remain - h) len = remain - h > 0 ? remain - h : 0;
  return {c + h, len, h + len < remain ? h + len : remain};
}

}  // namespace

int kyinit(ditem* key, int index, int count, int attribute) {
  uint8_t* k = raw(key);
  if (count < 0 || key->size < count + 2) {
    msgn(124, {index, int{key->size}, attribute});
    return -1;
  }
  k[2] = 0;
  k[3] = DT_KEY;
  put16(k + 6, 0);
  put16(k + 8, static_cast<uint16_t>(index));
  put16(k + 10, static_cast<uint16_t>(count));
  // With KY_COMPARE_FORM clear, toStruct converts the key component by component instead of
  // copying it.
  k[12] = 0;
  k[13] = static_cast<uint8_t>(attribute);
  put16(k + 14, static_cast<uint16_t>(count + 2));
  // One placeholder byte per component lets kyins walk to any n at once, so components can be
  // filled in any order. For count 3 the length is 5.
  std::memset(k + 16, KY_EMPTY, static_cast<size_t>(count));
  return 0;
}

// Replaces component n where it stands and shifts the ones after it. Every check comes before the
// first write, which is what keeps the key unchanged on -1.
int kyins(ditem* key, const ditem* item, int n) {
  uint8_t* k = raw(key);
  const uint8_t* it = raw(item);
  const int count = get16(k + 10);
  const int oldLen = get16(k + 14);
  if (n < 1 || n > count || oldLen < 2) return -1;

  // Any of these state bits makes the component a single header byte, and the item's value is
  // ignored.
  const bool specialValue = (item->state & 0x33a) != 0;
  const int vlen = item->len < 0 ? 0 : item->len;
  bool terminator = false;
  int size = 1;
  if (!specialValue) {
    if (vlen >= 32767) return -1;
    terminator = item->type == 106 && (it[7] & 0x20) && !(get16(k + 6) & kNoTerminator);
    // The long form starts at 238 value bytes, not 239, to leave room for the terminator: 237
    // bytes plus terminator give header 238, the highest short length, while one more would
    // collide with KY_LONG.
    size = vlen + 1 + (vlen > 237 ? 2 : 0) + (terminator ? 1 : 0);
  }

  // Walk to component n.
  uint8_t* const first = k + 16;
  const int compBytes = oldLen - 2;
  int off = 0;
  for (int i = 1; i < n; ++i) {
    const int s = compSize(first + off, compBytes - off);
    if (s <= 0) return -1;
    off += s;
  }
  if (off >= compBytes) return -1;
  const int oldSize = compSize(first + off, compBytes - off);
  // compSize may report more than remains; without this test the byte count of the memmove below
  // could go negative.
  if (oldSize <= 0 || off + oldSize > compBytes) return -1;

  const int newLen = oldLen + size - oldSize;
  if (newLen > key->size || newLen > maxKeyLength()) return -1;

  uint8_t* c = first + off;
  // The tail has to move before the new value is written, or a longer value would overwrite it.
  // The ranges can overlap, hence memmove.
  std::memmove(c + size, c + oldSize, static_cast<size_t>(compBytes - off - oldSize));
  if (specialValue) {
    // Bit 8 wins over bit 9, and both over the unknown codes. For those, 252 results when exactly
    // one of bit 3 and type 105 holds, otherwise 251.
    const uint16_t fw = item->state;
    uint8_t h;
    if (fw & 0x100) h = 254;
    else if (fw & 0x200) h = 255;
    else h = ((fw & 0x8) != 0) != (item->type == 105) ? 252 : 251;
    c[0] = h;
  } else {
    uint8_t* v = c + 1;
    if (vlen > 237) {
      c[0] = KY_LONG;
      // This length is big-endian and includes the terminator, unlike the key-string length, which
      // is in native order.
      c[1] = static_cast<uint8_t>((size - 3) >> 8);
      c[2] = static_cast<uint8_t>(size - 3);
      v = c + 3;
    } else {
      c[0] = static_cast<uint8_t>(size - 1);
    }
    const uint8_t* src = it + sizeof(ditem);
    if (item->type == 106) {
      // Complementing reverses the sort order: 0x61 becomes 0x9E and 0x62 becomes 0x9D, so the
      // larger value comes first.
      for (int i = 0; i < vlen; ++i) v[i] = static_cast<uint8_t>(~src[i]);
      // Keeps a shorter value after its extensions: "a" is 9E FF and "ab" is 9E 9D FF, so "ab"
      // sorts first. Without it "a" would be a mere prefix and sort before.
      if (terminator) v[vlen] = 255;
    } else {
      std::memcpy(v, src, static_cast<size_t>(vlen));
    }
  }
  put16(k + 14, static_cast<uint16_t>(newLen));
  return 0;
}

int kycmp(const uint8_t* key1, const uint8_t* key2) {
  // This path compares plain bytes and answers 0, 2 or 3, never 1.
  if (argkeybuildtype != 0) return keyCompareKeys(key1, key2, 5);
  const int l1 = get16(key1) - 2, l2 = get16(key2) - 2;
  // Only as many bytes as the shorter key holds are compared, so a key whose components all match
  // the start of a longer key compares equal to it.
  int budget = l1 < l2 ? l1 : l2;
  const uint8_t* p1 = key1 + 2;
  const uint8_t* p2 = key2 + 2;
  const uint8_t* const e1 = p1 + (l1 > 0 ? l1 : 0);
  const uint8_t* const e2 = p2 + (l2 > 0 ? l2 : 0);
  // The budget alone would let a key whose equal component takes more
  // bytes (the long form of a short value, a cut header) be read past its
  // end: both ends bound the walk too.
  while (budget > 0 && p1 < e1 && p2 < e2) {
    const uint8_t h1 = *p1, h2 = *p2;
    if (h1 > 240 || h2 > 240) {
      // Tested ahead of equality, as is 255 below: a 254 in key1 gives 3 even against another 254,
      // so it never matches.
      if (h1 == 254) return 3;
      if (h2 == 248) return 2;
      if (h1 == 255) return 2;
      if (h1 == h2) {
        ++p1;
        ++p2;
        --budget;
        continue;
      }
      if (h1 == 251) return 3;
      if (h1 == 252) return 2;
      if (h2 == 251) return 2;
      if (h2 == 252) return 3;
      if (h2 == 249) return 2;
    }
    // Values; lengths never reach past either key.
    const Value v1 = valueAt(p1, static_cast<int>(e1 - p1));
    const Value v2 = valueAt(p2, static_cast<int>(e2 - p2));
    const int common = v1.len < v2.len ? v1.len : v2.len;
    for (int i = 0; i < common; ++i)
      if (v1.p[i] != v2.p[i]) return v1.p[i] < v2.p[i] ? 3 : 2;
    if (v2.len < v1.len) return 2;
    // "ab" against "abc" gives 1 if "ab" ends key1 (budget 3 less size 3 is 0), but 3 if key1 goes
    // on with another component.
    if (v1.len < v2.len) return budget - v1.size > 0 ? 3 : 1;
    // Equal values can differ in size, short form against long, so each pointer advances by its
    // own size.
    budget -= v1.size;
    p1 += v1.size;
    p2 += v2.size;
  }
  return 0;
}

int kycount(const uint8_t* key1, const uint8_t* key2, int n) {
  if (argkeybuildtype != 0) return keyEqualComps(key1, key2, n);
  const uint8_t* p1 = key1 + 2;
  const uint8_t* p2 = key2 + 2;
  const uint8_t* const e1 = key1 + get16(key1);
  const uint8_t* const e2 = key2 + get16(key2);
  int count = 0;
  while (count < n && p1 < e1 && p2 < e2) {
    if (*p1 > 240 || *p2 > 240) {
      if (*p1 != *p2) break;
      ++p1;
      ++p2;
    } else {
      const Value v1 = valueAt(p1, static_cast<int>(e1 - p1));
      const Value v2 = valueAt(p2, static_cast<int>(e2 - p2));
      // Headers must match too, so the short and long forms of one value, equal to kycmp, are not
      // counted as shared here.
      if (*p1 != *p2 || v1.len != v2.len || std::memcmp(v1.p, v2.p, static_cast<size_t>(v1.len)))
        break;
      p1 += v1.size;
      p2 += v2.size;
    }
    ++count;
  }
  return count;
}

namespace {

int toStruct(const ditem* key, dsmKey* out, int word) {
  if (!key) return -3;
  const uint8_t* k = raw(key);
  const int index = get16(k + 8), count = get16(k + 10), len = get16(k + 14);
  // The key string's components lie in the value area: a length that says
  // more would have either form read from past the item.
  if (len - 2 > key->size) return KEY_BADARG;
  if (k[12] & KY_COMPARE_FORM) {
    const int n = len - 2;
    if (n < 0 || n > kKeyBufferRoom) return -4;
    std::memcpy(out->keystr, k + 16, static_cast<size_t>(n));
    out->index = static_cast<int16_t>(index);
    out->spare2 = k[13];
    out->spare1 = (k[12] & KY_PASSFLAG) ? 1 : 0;
    // len counts its own 2 bytes, and keyLength leaves out the first 6 bytes of keystr, as in
    // keyConvertIxToCx: len 22 copies 20 bytes and gives 14.
    out->keyLength = static_cast<int16_t>(len - 8);
    return 0;
  }
  const int rc = keyInitStructure(2, index, count, -1, 0, k[13], out);
  if (rc != 0) return rc;
  // The string is passed from its length word on; -1 selects the default room, kKeyBufferRoom.
  return keyConvertIxToCx(out, index, k[13], word, k + 14, -1);
}

}  // namespace

int utDitemToStruct(const ditem* key, dsmKey* out) { return toStruct(key, out, 0); }

// Here each component becomes an entry of its own, with its own header, in out->keystr.
int utWordDitemToStruct(const ditem* key, dsmKey* out) { return toStruct(key, out, 1); }

// The caller's buffer size is not passed on: stored needs room for kKeyBufferRoom + 3 bytes.
int utConvertToIx(uint8_t* stored, const uint8_t* compare) {
  return keyConvertCxToIxComponent(stored, compare);
}

// Text and decimal components point into the item's own value, so the item must outlive the
// component and stay unchanged while it is used.
int ditemToComponent(const ditem* item, recFieldValue* c) {
  const uint8_t* v = raw(item) + sizeof(ditem);
  c->indicator = 0;
  if (item->state & 0x7f) {
    c->indicator = REC_UNKNOWN;
    return 0;
  }
  switch (item->type) {
    case 2:
      c->type = 5;
      c->value.longValue = get32(v) - kDayBase;
      return 0;
    case 3:
      c->type = 4;
      c->value.byteValue = static_cast<uint8_t>(get16(v));
      return 0;
    case 4:
      c->type = 5;
      c->value.longValue = get32(v);
      return 0;
    case 5:
      c->type = 12;
      c->value.decimal.sign = v[0];
      c->value.decimal.digits = v[1];
      c->value.decimal.scale = v[2];
      c->value.decimal.pdigits = const_cast<uint8_t*>(v + 3);  // read only by the key builder
      return 0;
    case 7: case 10: case 14: case 41: case 42:
      c->type = 18;
      std::memcpy(&c->value.long64Value, v, 8);
      return 0;
    case 8: case 13: case 105:
      c->type = 13;
      c->value.text.pbytes = const_cast<uint8_t*>(v);  // read only by the key builder
      c->value.text.size = item->len;
      c->value.text.length = item->len;
      return 0;
    case 22:
      c->type = 3;
      c->value.shortValue = static_cast<int16_t>(get16(v));
      return 0;
    case 34:
    case 40: {
      // The item's value is a pointer to the stamp: day, then time, then for type 40 a 16-bit
      // zone.
      const int32_t* ref;
      std::memcpy(&ref, v, sizeof ref);
      c->type = item->type == 34 ? 11 : 16;
      c->value.stamp.day = ref[0] - kDayBase;
      c->value.stamp.time = ref[1];
      c->value.stamp.tz = 0;
      if (item->type == 40) {
        int16_t tz;
        std::memcpy(&tz, ref + 2, 2);
        c->value.stamp.tz = tz;
      }
      return 0;
    }
    default:
      msgn(14492, {int{item->type}});
      return -1218;
  }
}

}  // namespace dak
