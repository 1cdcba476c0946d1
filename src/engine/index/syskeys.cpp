/*
 * Builds search keys for the system indexes from plain integers. The component table supplies each
 * value's type, the area descriptor locates the object block, and keyBuild turns the typed values
 * into the key string. Arguments are checked before the key is touched, so a -1 from those checks
 * leaves it unchanged.
 */
#include "engine/index/syskeys.h"

#include <cstddef>
#include <cstring>

#include "engine/index/keyformat.h"
#include "engine/record/recfield.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/objblk_format.h"

namespace dak {

int sysKeyBuild(dsmContext* ctx, dsmKey* key, int16_t index, int32_t area, int64_t root,
                const int64_t* values, int count, uint32_t filler) {
  int total = 0;
  const sysKeyComponent* comps = sysKeyComponents(index, &total);
  bkAreaDesc* a = nullptr;
  bkAreaFtblGet(ctx, area, nullptr, &a);
  if (key == nullptr || comps == nullptr || a == nullptr || count < 0 || count > total ||
      (count > 0 && values == nullptr))
    return -1;
  // The values are integers: a text component (the sequence name) has none
  // to be built from, and read as one its address would be the integer.
  for (int i = 0; i < count; ++i)
    if (comps[i].type != REC_LONG64 && comps[i].type != REC_LONG && comps[i].type != REC_SMALL)
      return -1;
  std::memset(static_cast<void*>(key), 0, offsetof(dsmKey, keystr));
  key->root = uint64_t(root);
  // Shifting the block number by recbits gives its dbkey: block 2 with recbits 5 is 64.
  key->objectBlock = uint64_t(BK_AREA_OBJBLOCK) << a->recbits;
  key->area = area;
  key->index = index;
  key->unique = 1;
  // One slot more than the widest index has components, leaving room for the filler after a full
  // set of values.
  recFieldValue v[SYSKEY_OBJECT_COUNT + 1] = {};
  const recFieldValue* p[SYSKEY_OBJECT_COUNT + 1];
  for (int i = 0; i < count; ++i) {
    v[i].type = comps[i].type;
    if (comps[i].type == REC_LONG64) v[i].value.long64Value = values[i];
    else if (comps[i].type == REC_SMALL) v[i].value.shortValue = int16_t(values[i]);
    else v[i].value.longValue = int32_t(values[i]);
    p[i] = &v[i];
  }
  int n = count;
  if (filler) {
    v[n].type = REC_LONG;
    // The filler carries no value; its indicator alone tells keyBuild which one it is.
    v[n].indicator = filler;
    p[n] = &v[n];
    ++n;
  }
  key->count = int16_t(n);
  return keyBuild(KEY_KIND_ENTRY, ctx, p, int(sizeof key->keystr), key);
}

}  // namespace dak
