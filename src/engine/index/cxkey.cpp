// Key comparison, bracket ends, unknown-value tests, truncation and
// conversion for the index manager's finds; the repair flag.
#include "engine/index/cxkey.h"

#include <atomic>
#include <cstring>

#include "engine/api/dsmmsg.h"
#include "engine/index/keyformat.h"
#include "runtime/byteorder.h"

namespace dak {

namespace {

std::atomic<int> cxixrpr{0};

uint16_t native16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

uint32_t big16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// One Ix component at p (before end): its header byte, and through *value
// and *n its bytes (a code has none). The bytes after it, or null when the
// component passes end.
const uint8_t* ixNext(const uint8_t* p, const uint8_t* end, uint8_t* head, const uint8_t** value,
                      int* n) {
  if (p >= end) return nullptr;
  *head = *p++;
  *value = p;
  *n = 0;
  if (*head > KEY_IX_MAXLEN) return p;
  int len = *head;
  if (*head == KEY_IX_ESCAPE) {
    if (end - p < 2) return nullptr;
    len = static_cast<int>(big16(p));
    p += 2;
    *value = p;
  }
  if (end - p < len) return nullptr;
  *n = len;
  return p + len;
}

// The Ix key's components: [ix + 2, ix + its length), cut to `length` bytes
// when that is given (>= 0).
const uint8_t* ixEnd(const uint8_t* ix, int length) {
  int len = native16(ix);
  if (length >= 0 && length < len) len = length;
  return len < 2 ? ix + 2 : ix + len;
}

// Calls f with the length or code byte of each whole component of the Ix
// key at ix.
template <class F>
void forEachIxHead(const uint8_t* ix, F f) {
  const uint8_t* const end = ixEnd(ix, -1);
  for (const uint8_t* p = ix + 2; p < end;) {
    uint8_t head;
    const uint8_t* value;
    int n;
    p = ixNext(p, end, &head, &value, &n);
    if (!p) break;
    f(head);
  }
}

int sign(int v) { return v < 0 ? CX_KEY_BELOW : CX_KEY_ABOVE; }

// Copies the head fields of a key descriptor.
void copyHead(dsmKey* to, const dsmKey* from) {
  to->root = from->root;
  to->objectBlock = from->objectBlock;
  to->index = from->index;
  to->count = from->count;
  to->area = from->area;
  to->mode = from->mode;
  to->unknown = from->unknown;
  to->unique = from->unique;
  to->word = from->word;
  to->spare1 = from->spare1;
  to->spare2 = from->spare2;
}

// Turns the last byte of the `length` bytes at k (the final terminator) into
// a bracket end; the new length.
int makeLimit(uint8_t* k, int length, int mode) {
  if (!(mode & CX_LIMIT_LOW)) k[length - 1] = 0xFF;
  if (mode & CX_LIMIT_HIGH) k[length++] = 0xFF;
  return length;
}

}  // namespace

int cxKeyCompare(const uint8_t* a, int aLength, const uint8_t* b, int bLength) {
  const int n = aLength < bLength ? aLength : bLength;
  int i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i < n) return a[i] > b[i] ? i + 1 : -(i + 1);
  if (aLength == bLength) return 0;
  return aLength > bLength ? i + 1 : -(i + 1);
}

int cxIxKeyCompare(dsmContext* ctx, const uint8_t* stored, int storedLength, const uint8_t* ix,
                   int ixLength) {
  const uint8_t* s = stored + 4;
  const uint8_t* const sEnd = stored + (storedLength > 4 ? storedLength : 4);
  const uint8_t* const end = ixEnd(ix, ixLength);
  uint8_t cx[kKeyMaxText * 2 + 16];
  for (const uint8_t* p = ix + 2; p < end;) {
    uint8_t head;
    const uint8_t* value;
    int n;
    const uint8_t* next = ixNext(p, end, &head, &value, &n);
    if (!next) break;  // a cut component ends the key
    p = next;
    int used = 0;
    switch (head) {
      case KEY_IX_LOW: return CX_KEY_ABOVE;
      case KEY_IX_HIGH: return CX_KEY_BELOW;
      case KEY_IX_UNKNOWN_DESC: cx[0] = 0x01; cx[1] = 0xFB; cx[2] = 0x00; used = 3; break;
      case KEY_IX_UNKNOWN: cx[0] = 0xFF; cx[1] = 0xFC; cx[2] = 0x00; used = 3; break;
      default:
        if (head > KEY_IX_MAXLEN)
          dsmFatalMsgnCallBack(ctx, 2679, {"cxIxKeyCompare", int(head)});
        used = keyComponentExToCx(cx, value, n, false, 0, static_cast<int>(sizeof cx));
        if (used < 0) return CX_KEY_ABOVE;  // longer than any stored component
    }
    const int have = static_cast<int>(sEnd - s);
    const int c = cxKeyCompare(s, have < used ? have : used, cx, used);
    if (c != 0) return sign(c);
    s += used;
  }
  return s < sEnd ? CX_KEY_PREFIX : CX_KEY_EQUAL;
}

int cxNewKeyCompare(const uint8_t* found, int foundLength, const uint8_t* bound, int boundLength) {
  if (boundLength >= 2) {
    const uint8_t x = bound[boundLength - 2], y = bound[boundLength - 1];
    if ((x == 0xFF && y == 0xFF) || (x == 0x01 && y == 0xFE)) boundLength -= 2;
  }
  const int c = cxKeyCompare(found, foundLength, bound, boundLength);
  if (c == 0) return CX_KEY_EQUAL;
  if (c > 0 && c - 1 == boundLength) return CX_KEY_PREFIX;
  return sign(c);
}

int cxKeyLimitNew(dsmKey* limit, const dsmKey* desc, const uint8_t* key, int mode) {
  if (!limit || !desc || !key) return KEY_BADARG;
  const int L = static_cast<int>(big16(key));
  // The key proper holds its 4-byte head and at least one component byte;
  // the high end takes one byte more.
  if (L <= 4 || 6 + L + 1 > static_cast<int>(sizeof limit->keystr)) return KEY_BADARG;
  copyHead(limit, desc);
  std::memmove(limit->keystr, key, static_cast<size_t>(6 + L));
  const int n = makeLimit(limit->keystr + 6, L, mode);
  dbut_sct(limit->keystr, n);
  dbut_sct(limit->keystr + 2, n);
  limit->keyLength = static_cast<int16_t>(n);
  return KEY_OK;
}

int cxKeyLimit(dsmKey* limit, const dsmKey* desc, const uint8_t* key, int mode) {
  if (!limit || !desc || !key) return KEY_BADARG;
  const int L = desc->keyLength;
  if (L <= 2 || L + 1 > static_cast<int>(sizeof limit->keystr)) return KEY_BADARG;
  copyHead(limit, desc);
  std::memmove(limit->keystr, key, static_cast<size_t>(L));
  limit->keyLength = static_cast<int16_t>(makeLimit(limit->keystr, L, mode));
  return KEY_OK;
}

int cxKeyUnknown(const uint8_t* key) {
  const int L = static_cast<int>(big16(key));
  const uint8_t* p = key + kKeyEntryHeader;
  // The key lies in a key buffer: a damaged length reads no further.
  const uint8_t* const end = key + 6 + (L < kKeyBufferRoom + 10 ? L : kKeyBufferRoom + 10);
  while (p < end) {
    const int n = keyComponentLength(p, end);
    if (n < 0) break;
    if (n == 3 && ((p[0] == 0xFF && p[1] == 0xFC) || (p[0] == 0x01 && p[1] == 0xFB))) return 1;
    p += n;
  }
  return 0;
}

int cxIxKeyUnknown(const ditem* item) {
  const uint8_t* k = reinterpret_cast<const uint8_t*>(item);
  const uint16_t flags = native16(k + 6);
  if (flags & KY_FLAG_UNKNOWN_KNOWN) return (flags & KY_FLAG_UNKNOWN) ? 1 : 0;
  int unknown = 0;
  forEachIxHead(k + 14, [&](uint8_t head) {
    if (head == KEY_IX_UNKNOWN || head == KEY_IX_UNKNOWN_DESC) unknown = 1;
  });
  return unknown;
}

int cxKeyFlag(const uint8_t* ix) {
  uint8_t last = 0;
  forEachIxHead(ix, [&](uint8_t head) { last = head; });
  return last > KEY_IX_MAXLEN ? 1 : 0;
}

int cxKeyTruncate(const uint8_t* ix, int length) {
  const uint8_t* const end = ixEnd(ix, -1);
  int used = 0, count = 0;
  for (const uint8_t* p = ix + 2; p < end; ++p) {
    used += (*p == 0x00 || *p == 0x01 || *p == 0xFF) ? 2 : 1;
    if (used > length) break;
    ++count;
  }
  return count;
}

int cxKeyToStruct(dsmKey* key, const uint8_t* stored) {
  if (!key || !stored) return KEY_BADARG;
  const int L = static_cast<int>(big16(stored));
  if (L < 4 || 6 + L > static_cast<int>(sizeof key->keystr)) return KEY_BADARG;
  std::memmove(key->keystr, stored, static_cast<size_t>(6 + L));
  key->keyLength = static_cast<int16_t>(L);
  key->index = static_cast<int16_t>(big16(stored + 8));
  return KEY_OK;
}

int cxDitemToStruct(const ditem* item, dsmKey* key) {
  if (!item) return KEY_BADARG;
  const uint8_t* k = reinterpret_cast<const uint8_t*>(item);
  const int index = static_cast<int16_t>(native16(k + 8));
  const int rc = keyInitStructure(KEY_KIND_ENTRY, index, native16(k + 10), -1, 0, k[13], key);
  if (rc != KEY_OK) return rc;
  return keyConvertIxToCx(key, index, k[13], 0, k + 14, -1);
}

int cxConvertToIx(uint8_t* out, const uint8_t* component) {
  return keyConvertCxToIxComponent(out, component);
}

int32_t cxDsmKeyComponentToLong(const uint8_t* component, const uint8_t* end) {
  uint8_t ex[16];
  int encoded = 0;
  uint32_t flags = 0;
  const int n = keyComponentCxToEx(component, end, &encoded, ex, static_cast<int>(sizeof ex), &flags);
  if (n <= 0 || (flags & (KEY_UNKNOWN | REC_HIGH_FILLER | REC_LOW_FILLER))) return 0;
  int32_t v = 0;
  return keyGetLong(ex, n, &v) == 0 ? v : 0;
}

int cxConvertMode(uint32_t flags, int* lock) {
  if (flags == 0) {
    *lock = 2;
    return 1;
  }
  if (flags & 0x100) {
    *lock = 3;
    return 1;
  }
  if (flags & 0x400) {
    *lock = 2;
    return (flags & 0x29) ? 1 : 2;
  }
  *lock = 1;
  return (flags & 0x28) ? 1 : 2;
}

void cxIxrprSet(int on) { cxixrpr.store(on ? 1 : 0); }

int cxIxrprGet() { return cxixrpr.load(); }

}  // namespace dak
