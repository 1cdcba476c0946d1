// STANDIN: the key layer's structure operations before the key layer
// exists: components of the stored form are escaped into the compare form
// as they are (no typed key building, bracket keys or typed getters yet),
// and the word-index entries carry no info length.
#include "engine/index/keyformat.h"

#include <cstring>

namespace dak {

namespace {

// Copied rather than cast, so p may sit at an odd address; the value keeps the machine's byte
// order, unlike put16be's.
uint16_t native16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

void put16be(uint8_t* p, int v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Appends the escaped bytes and the terminator; false when out of room.
bool escape(uint8_t*& out, const uint8_t* end, const uint8_t* v, int n) {
  // An empty component gets its own mark, 01 F0 00, so it differs from the bare 00 that a lead
  // byte of 254 can write.
  if (n == 0) {
    if (end - out < 3) return false;
    *out++ = 0x01;
    *out++ = 0xF0;
    *out++ = 0x00;
    return true;
  }
  for (int i = 0; i < n; ++i) {
    // Three bytes cover the longest escape plus the terminator, so the final 00 needs no check of
    // its own.
    if (end - out < 3) return false;
    // Data never yields a raw 00, which leaves 00 free to end the component, and byte order
    // survives: 41 00 42 becomes 41 01 FE 42 00.
    switch (v[i]) {
      case 0x00: *out++ = 0x01; *out++ = 0xFE; break;
      case 0x01: *out++ = 0x01; *out++ = 0xFF; break;
      case 0xFF: *out++ = 0xFF; *out++ = 0x01; break;
      default: *out++ = v[i]; break;
    }
  }
  *out++ = 0x00;
  return true;
}

bool special(uint8_t*& out, const uint8_t* end, uint8_t a, uint8_t b) {
  if (end - out < 3) return false;
  *out++ = a;
  *out++ = b;
  *out++ = 0x00;
  return true;
}

void header(uint8_t* h, int length, int index) {
  put16be(h, length);
  put16be(h + 2, length);
  h[6] = h[7] = 0;
  put16be(h + 8, index);
}

}  // namespace

int keyInitStructure(int, int index, int count, int clearLength, int spare1, int spare2,
                     dsmKey* key) {
  if (!key) return -3;
  key->index = static_cast<int16_t>(index);
  key->count = static_cast<int16_t>(count);
  key->keyLength = 0;
  key->unknown = 0;
  key->spare1 = static_cast<uint8_t>(spare1);
  key->spare2 = static_cast<uint8_t>(spare2);
  if (clearLength > 0)
    std::memset(key->keystr, 0,
                static_cast<size_t>(clearLength < kKeyBufferRoom ? clearLength : kKeyBufferRoom));
  return 0;
}

int keyConvertIxToCx(dsmKey* key, int index, int, int wordIndex, const uint8_t* ixKey,
                     int room) {
  if (!key || !ixKey) return -3;
  const int limit = room < 0 || room > kKeyBufferRoom ? kKeyBufferRoom : room;
  const uint8_t* p = ixKey + 2;
  const uint8_t* const ixEnd = ixKey + native16(ixKey);
  uint8_t* const start = key->keystr;
  uint8_t* const end = start + limit;
  uint8_t* entry = start;           // the key (or word entry) being written
  uint8_t* out = start + 10;
  bool wrote = false;
  // The length leaves out the entry's first six bytes: one plain byte and its terminator make 12
  // bytes, stored as 6.
  auto closeEntry = [&] {
    header(entry, static_cast<int>(out - entry - 6), index);
  };
  while (p < ixEnd) {
    // In a word index each component becomes an entry with its own header; the first uses the
    // header room already set aside.
    if (wordIndex && out != start + 10) {
      closeEntry();
      entry = out;
      out = entry + 10;
      wrote = false;
      if (out > end) return -4;
    }
    const uint8_t h = *p++;
    bool ok = true;
    // Up to 238 the lead byte is the length itself; 239 puts it in the next two bytes, high byte
    // first, so 239, 1, 44 means 300.
    if (h <= 238 || h == 240 || h == 239) {
      int n = h;
      if (h == 239) {
        if (ixEnd - p < 2) return 250;
        n = (p[0] << 8) | p[1];
        p += 2;
      }
      if (ixEnd - p < n) return 250;
      ok = escape(out, end, p, n);
      p += n;
    } else if (h == 251) {
      ok = special(out, end, 0x01, 0xFB);
      key->unknown = 1;
    } else if (h == 252) {
      // FF FC sorts above any data, since a data FF is followed by 01; 01 FB above sorts below
      // data but after an empty component.
      ok = special(out, end, 0xFF, 0xFC);
      key->unknown = 1;
    } else if (h == 255) {
      ok = special(out, end, 0xFF, 0xFF);
    } else if (h == 254) {
      // Adds a lone terminator only if the entry is still empty; after another component it adds
      // nothing.
      if (!wrote) {
        if (out >= end) return -4;
        *out++ = 0x00;
      }
    } else {
      return 250;
    }
    if (!ok) return -4;
    wrote = true;
  }
  // The loop closes an entry only when another follows, so the last is closed here; keyLength then
  // spans all entries.
  closeEntry();
  key->keyLength = static_cast<int16_t>(out - start - 6);
  return 0;
}

int keyConvertCxToIxComponent(uint8_t* out, const uint8_t* c) {
  uint8_t tmp[kKeyBufferRoom + 1];
  int n = 0;
  // Tested first, because the loop would copy 01 F0 as two data bytes.
  if (c[0] == 0x01 && c[1] == 0xF0 && c[2] == 0x00) {
    n = 0;
  } else {
    // Stops at the first 00, which can only be the terminator since data zeros are escaped.
    for (const uint8_t* p = c; *p != 0x00 && n < kKeyBufferRoom;) {
      if (p[0] == 0x01 && p[1] == 0xFE) { tmp[n++] = 0x00; p += 2; }
      else if (p[0] == 0x01 && p[1] == 0xFF) { tmp[n++] = 0x01; p += 2; }
      else if (p[0] == 0xFF && p[1] == 0x01) { tmp[n++] = 0xFF; p += 2; }
      else tmp[n++] = *p++;
    }
  }
  int h = 1;
  if (n <= 238) {
    out[0] = static_cast<uint8_t>(n);
  } else {
    out[0] = 239;
    put16be(out + 1, n);
    h = 3;
  }
  std::memcpy(out + h, tmp, static_cast<size_t>(n));
  return h + n;
}

// Returns 0 when equal, 2 when a is greater and 3 when b is; if one key is a prefix of the other,
// the longer is greater.
int keyCompareKeys(const uint8_t* a, const uint8_t* b, int kind) {
  int la, lb, off;
  if (kind == 5) {
    la = native16(a) - 2;
    lb = native16(b) - 2;
    off = 2;
  } else {
    la = ((a[0] << 8) | a[1]) - 4;
    lb = ((b[0] << 8) | b[1]) - 4;
    off = 4;
  }
  // A negative length would turn into a huge size_t in memcmp.
  if (la < 0) la = 0;
  if (lb < 0) lb = 0;
  const int n = la < lb ? la : lb;
  const int c = std::memcmp(a + off, b + off, static_cast<size_t>(n));
  if (c != 0) return c > 0 ? 2 : 3;
  if (la == lb) return 0;
  return la > lb ? 2 : 3;
}

// Counts terminators inside the common prefix, so a component counts only when it matches whole:
// 41 00 42 00 against 41 00 43 00 gives 1.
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
