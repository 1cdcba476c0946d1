// Test support for the storage-object cache: a context with a cache of its
// own (private memory), descriptors, and a checker that walks a part's
// shared layout from its header alone and reports every broken invariant.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "engine/env/dbcontext.h"
#include "engine/env/shmseg.h"
#include "engine/record/om.h"
#include "engine/storage/storagetest.h"

namespace omtest {

struct Options {
  int32_t omSize = 10;  // 13 entries and 13 buckets once normalised
  bool singleUser = true;
  bool temporary = false;
  int16_t blockSize = 8192;
};

class Cache {
 public:
  explicit Cache(Options o = {}) {
    env.db.singleUsr = o.singleUser ? 1 : 0;
    env.db.privMemory = 1;
    if (o.temporary) env.db.dbType = env.db.dbCode = dak::DBTYPE_TEMP;
    env.pub.omSize = o.omSize;
    env.pub.blockSize = o.blockSize;
    allocated = dak::omAllocate(ctx());
  }
  ~Cache() { dak::omFree(ctx()); }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  dak::dsmContext* ctx() { return env.ctx; }
  dak::omCache* lru() { return dak::omPart(ctx(), dak::OM_LRU); }
  dak::omCache* preload() { return dak::omPart(ctx(), dak::OM_PRELOAD); }

  sttest::Env env;
  int allocated = -1;
};

// A descriptor whose every field derives from (type, number), so that a
// fetch shows which object's entry answered.
inline dak::omdesc descFor(uint32_t type, int32_t number) {
  dak::omdesc d{};
  d.area = 7 + int32_t(type);
  d.objectNumber = static_cast<int16_t>(number);
  d.objectBlock = 1000 + number * 4 + type;
  d.objectRoot = 5000 + number * 8 + type;
  d.objectAttributes = type == dak::OM_INDEX ? dak::OM_ATTR_UNIQUE : dak::OM_ATTR_TYPE2;
  d.objectAssociateType = type == dak::OM_TABLE ? dak::OM_INDEX : dak::OM_TABLE;
  d.objectAssociate = static_cast<int16_t>(number + 1);
  d.createLimit = static_cast<uint16_t>(100 + type);
  d.tossLimit = static_cast<uint16_t>(200 + type);
  return d;
}

inline bool sameDesc(const dak::omdesc& a, const dak::omdesc& b) {
  return a.area == b.area && a.objectNumber == b.objectNumber && a.objectBlock == b.objectBlock &&
         a.objectRoot == b.objectRoot && a.objectAttributes == b.objectAttributes &&
         a.objectAssociateType == b.objectAssociateType &&
         a.objectAssociate == b.objectAssociate && a.createLimit == b.createLimit &&
         a.tossLimit == b.tossLimit && a.mode == b.mode;
}

inline dak::omCacheEntry* at(dak::dsmContext* ctx, dak::QP q) {
  return q ? static_cast<dak::omCacheEntry*>(dak::shmQPtoP(ctx, q)) : nullptr;
}

// The live keys of a part, by walking its chains.
using Key = std::pair<uint32_t, int32_t>;

// Every invariant of a part, walked from its header: chains sorted by
// (unsigned type, signed number) and each entry in the bucket its key
// hashes to; the ring circular and doubly linked over lruLength entries,
// holding every chained entry; the free list freeCount long and off every
// chain; the fixed count equal to the fixed flags. "" when all hold.
inline std::string checkPart(dak::dsmContext* ctx, dak::omCache* part, std::set<Key>* live = nullptr) {
  std::string bad;
  std::set<const dak::omCacheEntry*> chained, ring, freed;
  uint32_t fixed = 0;
  for (uint32_t b = 0; b < part->buckets; ++b) {
    const dak::omCacheEntry* prev = nullptr;
    for (const dak::omCacheEntry* e = at(ctx, part->bucketArray()[b]); e; e = at(ctx, e->next)) {
      if (!chained.insert(e).second) return bad + "chain cycle; ";
      const uint64_t h = (uint64_t{e->type} * 32768u + uint64_t(int64_t{e->number}) - 32768u) &
                         0xFFFFFFFFu;
      if (h % part->buckets != b) bad += "entry in the wrong bucket; ";
      if (prev && !(prev->type < e->type || (prev->type == e->type && prev->number < e->number)))
        bad += "chain out of order; ";
      if (e->self != dak::shmPtoQP(ctx, e)) bad += "self QP wrong; ";
      fixed += e->fixed;
      if (live && !e->deleted) live->insert({e->type, e->number});
      prev = e;
    }
  }
  const dak::omCacheEntry* head = at(ctx, part->lruHead);
  const dak::omCacheEntry* e = head;
  for (uint32_t i = 0; e && i < part->lruLength; ++i) {
    if (!ring.insert(e).second) return bad + "ring shorter than its length; ";
    const dak::omCacheEntry* n = at(ctx, e->lruNext);
    if (!n || at(ctx, n->lruPrev) != e) return bad + "ring links disagree; ";
    e = n;
  }
  if (e != head) bad += "ring does not close after its length; ";
  for (const dak::omCacheEntry* c : chained)
    if (!ring.count(c)) bad += "chained entry outside the ring; ";
  uint32_t n = 0;
  for (const dak::omCacheEntry* f = at(ctx, part->freeHead); f; f = at(ctx, f->next), ++n) {
    if (!freed.insert(f).second || n > part->freeCount) return bad + "free list too long; ";
    if (chained.count(f)) bad += "free entry on a chain; ";
  }
  if (n != part->freeCount) bad += "free count wrong; ";
  if (fixed != part->fixedCount) bad += "fixed count wrong; ";
  return bad;
}

}  // namespace omtest
