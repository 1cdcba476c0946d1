// STANDIN: field extraction from a record image before the client data
// layer exists. It locates fields and vector elements and decodes character,
// raw and rowid items without any code-page conversion; a character item
// while the current database has a conversion, and every other item type,
// are refused with BFX_TOOLONG rather than decoded wrongly. Symbolic
// markers (now, today, low, high) are refused the same way.
#include "client/bfx.h"

#include <cstring>

#include "driver/dbctl.h"

namespace dak {

namespace {

int be16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// Size of the whole field at p.
int fieldSize(const uint8_t* p) {
  const uint8_t k = p[0];
  if (k < 230) return k + 1;
  if (k == 230 || k == 231 || k == 250) return be16(p + 1) + 3;
  if (k == 233) return 3;
  return 1;
}

// The field numbered n (from 1), or null when the record ends first or the
// field was not fetched.
const uint8_t* findField(const uint8_t* p, int n) {
  if (p[0] == 231) p += fieldSize(p);
  for (int at = 1;; ++at) {
    const uint8_t k = p[0];
    if (k == 255) return nullptr;
    if (k == 233) {
      const int count = be16(p + 1);
      if (n < at + count) return nullptr;
      at += count - 1;
      p += 3;
      continue;
    }
    if (at == n) return k == 232 ? nullptr : p;
    p += fieldSize(p);
  }
}

int decode(const uint8_t* f, ditem* item) {
  item->state &= static_cast<uint16_t>(~DI_UNKNOWN);
  const uint8_t k = f[0];
  if (k == 253) {
    item->state |= DI_UNKNOWN;
    item->len = 0;
    return BFX_OK;
  }
  int len = 0;
  const uint8_t* value = nullptr;
  if (k < 230) {
    len = k;
    value = f + 1;
  } else if (k == 230) {
    len = be16(f + 1);
    value = f + 3;
  } else if (k != 254) {
    return BFX_TOOLONG;  // vector without an element, or a symbolic marker
  }
  switch (item->type) {
    case DT_CHAR: {
      const dbctl* b = curdbctl();
      if (b && b->convToInternal) return BFX_TOOLONG;
      break;
    }
    case DT_RAW:
    case DT_ROWID:
      break;
    default:
      return BFX_TOOLONG;
  }
  if (len + 1 > item->size) return BFX_TOOLONG;
  if (len) std::memcpy(item->value(), value, static_cast<size_t>(len));
  item->value()[len] = 0;
  item->len = static_cast<int16_t>(len);
  return BFX_OK;
}

}  // namespace

int bfx(const uint8_t* image, int field, ditem* item, int extent) {
  if (!image || !item) return BFX_NOFIELD;
  if (field < 0) field = -field;
  if (field < 1) return BFX_NOFIELD;
  const uint8_t* f = findField(image, field);
  if (!f) return BFX_NOFIELD;
  const int element = extent & 0x7fff;
  if (element == 0) return decode(f, item);
  if (f[0] != 250) return BFX_NOELEMENT;
  const uint8_t* p = f + 3;
  const uint8_t* end = p + be16(f + 1);
  for (int at = 1; p < end; ++at) {
    if (p + fieldSize(p) > end) return BFX_NOELEMENT;
    if (at == element) return decode(p, item);
    p += fieldSize(p);
  }
  return BFX_NOELEMENT;
}

}  // namespace dak
