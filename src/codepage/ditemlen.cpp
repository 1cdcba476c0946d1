// Changing the value length of a typed item, growing it on the typed-item
// stack when it may grow (ditemconv.h).
#include <cstdint>

#include "runtime/ditem.h"
#include "codepage/ditemconv.h"
#include "runtime/itemstack.h"

namespace dak {

namespace {

// Slack kept beyond the value: the terminator(s) and the stack's rounding.
constexpr int64_t kSlack = 16;

}  // namespace

int change_ditem_len(ditem* item, int32_t change, int mayGrow) {
  if (change <= 0) {
    item->len = static_cast<int16_t>(item->len + change);
    return 0;
  }
  if (item->flags & DI_NOGROW) mayGrow = 0;
  const uint16_t oldSize = item->size;
  const int64_t newLen = int64_t{item->len} + change;
  // Only the last item on the stack can grow there: one elsewhere would
  // grow over what lies behind it.
  const uint8_t* value = item->value();
  if (mayGrow && (!stacktop || reinterpret_cast<uint8_t*>(item) < stacktop || value > ptos ||
                  ptos - value > ((int64_t{oldSize} + 7) & ~int64_t{7})))
    mayGrow = 0;
  if (!mayGrow) {
    // The value area is all there is; the terminator must fit as well.
    if (change + kSlack > oldSize || newLen + 1 > oldSize) return 1;
    item->len = static_cast<int16_t>(newLen);
    return 0;
  }
  // The room past the stack top, and what the value can use of it: the
  // part of the item already below the top counts too.
  const int64_t below = ptos - value;
  stkdpad(item);
  const int64_t room = item->size;
  if (change + kSlack > room || newLen + kSlack > below + room) {
    item->size = oldSize;
    return 2;
  }
  item->len = static_cast<int16_t>(newLen);
  const int64_t want = newLen + kSlack > oldSize ? newLen + kSlack : oldSize;
  stknpad(item, static_cast<uint32_t>(want));
  return 0;
}

}  // namespace dak
