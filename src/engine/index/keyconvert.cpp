// Key structures and the conversions between a key item's Ix form and the
// index's Cx form; comparison of key strings and their shared components.
#include <cstring>

#include "engine/index/keyformat.h"
#include "runtime/byteorder.h"

namespace dak {

namespace {

uint16_t native16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

uint16_t big16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Header of one key (or word-index entry) of L bytes; bytes 4 and 5, the
// info length, are left to entry preparation.
void entryHeader(uint8_t* h, int L, int index) {
  dbut_sct(h, L);
  dbut_sct(h + 2, L);
  h[6] = h[7] = 0;
  dbut_sct(h + 8, index);
}

// The Cx component of one Ix component at *p (before ixEnd) at out[used],
// advancing both: 0, -4 out of room, 250 refused or cut. *unknown is set
// for an unknown value.
int ixComponent(const uint8_t*& p, const uint8_t* ixEnd, uint8_t* out, int& used, int limit,
                int entryStart, uint8_t* unknown) {
  const uint8_t h = *p++;
  auto special = [&](uint8_t a, uint8_t b) {
    if (limit - used < 3) return KEY_IXROOM;
    out[used] = a;
    out[used + 1] = b;
    out[used + 2] = 0x00;
    used += 3;
    return KEY_OK;
  };
  if (h <= KEY_IX_MAXLEN) {
    int n = h;
    if (h == KEY_IX_ESCAPE) {
      if (ixEnd - p < 2) return KEY_BADCODE;
      n = big16(p);
      p += 2;
    }
    if (ixEnd - p < n) return KEY_BADCODE;
    const int r = keyComponentExToCx(out, p, n, false, used, limit);
    p += n;
    if (r < 0) return KEY_IXROOM;
    used += r;
    return KEY_OK;
  }
  switch (h) {
    case KEY_IX_UNKNOWN_DESC: *unknown = 1; return special(0x01, 0xFB);
    case KEY_IX_UNKNOWN: *unknown = 1; return special(0xFF, 0xFC);
    case KEY_IX_HIGH: return special(0xFF, 0xFF);
    case KEY_IX_LOW:
      if (used != entryStart) return KEY_OK;
      if (limit - used < 1) return KEY_IXROOM;
      out[used++] = 0x00;
      return KEY_OK;
    default: return KEY_BADCODE;  // 250 not set, 253, 241-249
  }
}

// The Ix key's end, or null when its length cannot hold itself.
const uint8_t* ixEndOf(const uint8_t* ixKey) {
  const int len = native16(ixKey);
  return len < 2 ? nullptr : ixKey + len;
}

int limitOf(const dsmKey* key, int room) {
  const int size = static_cast<int>(sizeof key->keystr);
  const int limit = room == -1 ? kKeyBufferRoom : room;
  return limit < 0 ? 0 : limit > size ? size : limit;
}

}  // namespace

int keyInitStructure(int, int index, int count, int clearLength, int spare1, int spare2,
                     dsmKey* key) {
  if (!key) return KEY_BADARG;
  key->index = static_cast<int16_t>(index);
  key->count = static_cast<int16_t>(count);
  key->keyLength = 0;
  key->unknown = 0;
  key->spare1 = static_cast<uint8_t>(spare1);
  key->spare2 = static_cast<uint8_t>(spare2);
  if (clearLength > 0)
    std::memset(key->keystr, 0,
                static_cast<size_t>(clearLength < kKeyBufferRoom ? clearLength : kKeyBufferRoom));
  return KEY_OK;
}

int keyInitKeydb(dsmKey* key, int index, int count, int spare2) {
  if (!key || count < 0 || count + 6 > static_cast<int>(sizeof key->keystr)) return KEY_BADARG;
  key->index = static_cast<int16_t>(index);
  key->count = static_cast<int16_t>(count);
  key->spare2 = static_cast<uint8_t>(spare2);
  key->unknown = 0;
  dbut_sct(key->keystr, count + 8);
  dbut_sct(key->keystr + 2, count + 8);
  dbut_sct(key->keystr + 4, 0);
  std::memset(key->keystr + 6, KEY_IX_NOTSET, static_cast<size_t>(count));
  key->keyLength = static_cast<int16_t>(count + 8);
  return KEY_OK;
}

int keyConvertIxToCx(dsmKey* key, int index, int, int wordIndex, const uint8_t* ixKey, int room) {
  if (!key || !ixKey) return KEY_BADARG;
  const uint8_t* const ixEnd = ixEndOf(ixKey);
  if (!ixEnd) return KEY_BADARG;
  const int limit = limitOf(key, room);
  uint8_t* const out = key->keystr;
  int entry = 0;  // where the key (or word entry) being written begins
  int used = kKeyEntryHeader;
  if (used > limit) return KEY_IXROOM;
  int inEntry = 0;  // components in the current entry
  for (const uint8_t* p = ixKey + 2; p < ixEnd;) {
    if (wordIndex && inEntry > 0) {
      entryHeader(out + entry, used - entry - 6, index);
      entry = used;
      used = entry + kKeyEntryHeader;
      inEntry = 0;
      if (used > limit) return KEY_IXROOM;
    }
    const int r = ixComponent(p, ixEnd, out, used, limit, entry + kKeyEntryHeader, &key->unknown);
    if (r != KEY_OK) return r;
    ++inEntry;
  }
  entryHeader(out + entry, used - entry - 6, index);
  key->keyLength = static_cast<int16_t>(used - 6);
  return KEY_OK;
}

int keyIxToCxConvert(dsmKey* key, const uint8_t* ixKey, int room) {
  if (!key || !ixKey) return KEY_BADARG;
  const uint8_t* const ixEnd = ixEndOf(ixKey);
  if (!ixEnd) return KEY_BADARG;
  const int limit = limitOf(key, room);
  if (limit < 2) return KEY_IXROOM;
  dbut_sct(key->keystr, key->index);
  int used = 2;
  for (const uint8_t* p = ixKey + 2; p < ixEnd;) {
    const int r = ixComponent(p, ixEnd, key->keystr, used, limit, 2, &key->unknown);
    if (r != KEY_OK) return r;
  }
  key->keyLength = static_cast<int16_t>(used);
  return KEY_OK;
}

int keyConvertCxToIxComponentChecked(uint8_t* out, int outRoom, const uint8_t* component,
                                     const uint8_t* end) {
  if (!out || !component || !end) return KEY_REFUSED;
  uint8_t ex[kKeyBufferRoom + 16];
  int encoded = 0;
  uint32_t flags = 0;
  const int n = keyComponentCxToEx(component, end, &encoded, ex, static_cast<int>(sizeof ex), &flags);
  if (n < 0) return n == KEY_ROOM ? KEY_IXROOM : n;
  uint8_t code = 0;
  if ((flags & KEY_UNKNOWN_DECODED) == KEY_UNKNOWN_DECODED)
    code = component[0] == 0x01 ? KEY_IX_UNKNOWN_DESC : KEY_IX_UNKNOWN;
  else if (flags & REC_HIGH_FILLER) code = KEY_IX_HIGH;
  else if (flags & REC_LOW_FILLER) code = KEY_IX_LOW;
  if (code) {
    if (outRoom < 1) return KEY_IXROOM;
    out[0] = code;
    return 1;
  }
  // 1-238 and 240 are literal lengths; 239 and longer take the escape.
  const int h = n <= KEY_IX_MAXLEN && n != KEY_IX_ESCAPE ? 1 : 3;
  if (outRoom < h + n) return KEY_IXROOM;
  if (h == 1) {
    out[0] = static_cast<uint8_t>(n);
  } else {
    out[0] = KEY_IX_ESCAPE;
    dbut_sct(out + 1, n);
  }
  std::memcpy(out + h, ex, static_cast<size_t>(n));
  return h + n;
}

int keyConvertCxToIxComponent(uint8_t* out, const uint8_t* component) {
  // The engine's own components end within a key buffer; the scan stops at
  // the terminator, the bound only caps a damaged one.
  return keyConvertCxToIxComponentChecked(out, kKeyBufferRoom + 3, component,
                                          component + kKeyBufferRoom + 16);
}

int keyCompareKeys(const uint8_t* a, const uint8_t* b, int kind) {
  int la, lb, off;
  if (kind == KEY_KIND_NATIVE) {
    la = native16(a) - 2;
    lb = native16(b) - 2;
    off = 2;
  } else if (kind == KEY_KIND_SHORT) {
    la = big16(a) - 4;
    lb = big16(b) - 4;
    off = 4;
  } else {
    // Kinds 1 and 2: the first word is L, not the total, so the bytes from
    // offset 4 are the info-length word and the key proper (L bytes, the
    // second word, which entry preparation keeps as the key length): the
    // total less 4 left the last 6 component bytes uncompared.
    la = big16(a + 2) + 2;
    lb = big16(b + 2) + 2;
    off = 4;
  }
  if (la < 0) la = 0;
  if (lb < 0) lb = 0;
  const int n = la < lb ? la : lb;
  const int c = std::memcmp(a + off, b + off, static_cast<size_t>(n));
  if (c != 0) return c > 0 ? 2 : 3;
  if (la == lb) return 0;
  return la > lb ? 2 : 3;
}

int keyCompare(const uint8_t* a, const uint8_t* b) { return keyCompareKeys(a, b, KEY_KIND_SHORT); }

int keyEqualComps(const uint8_t* a, const uint8_t* b, int n) {
  const int la = native16(a) - 2, lb = native16(b) - 2;
  int count = 0;
  for (int i = 0; i < la && i < lb && count < n; ++i) {
    if (a[2 + i] != b[2 + i]) break;
    if (a[2 + i] == 0x00) ++count;
  }
  return count;
}

}  // namespace dak
