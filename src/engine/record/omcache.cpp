// The storage-object cache (om.h): sizing and building its two parts,
// lookup, entry creation and removal, the LRU ring, fixed entries for index
// activation and the temporary database's in-place update.
//
// Everything links by QP so that every process of a shared environment
// reads the same chains; on the private road a QP is the address itself.
// Latch 3 guards the LRU part; the preload part is read without it, which is
// sound because its chains never change after the preload: removal there
// only sets the deleted flag.
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/latch.h"
#include "engine/env/shmseg.h"
#include "engine/env/shpool.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/record/om.h"
#include "engine/record/omint.h"
#include "engine/storage/bkarea.h"

namespace dak {

namespace {

constexpr int kMsgNoMemory = 7134;
constexpr int kMsgCannotGrow = 7135;
constexpr int kMsgDuringRecovery = 7136;
constexpr int kMsgAllFixed = 12844;
constexpr int kMsgNotIndex = 12846;
constexpr int kMsgLimitRaised = 12847;
constexpr int kMsgLimitReached = 12848;
constexpr int kMsgLimitReset = 12849;

constexpr uint32_t kMaxEntries = 65535;
constexpr uint32_t kDefaultEntries = 512;

dbcontext* dbOf(dsmContext* ctx) { return ctx ? ctx->pdbcontext : nullptr; }
dbshm* pubOf(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  return db ? db->pdbpub : nullptr;
}

omCacheEntry* entryAt(dsmContext* ctx, QP q) {
  return q ? static_cast<omCacheEntry*>(shmQPtoP(ctx, q)) : nullptr;
}

// Latch 3 in a multi-user environment only: a single-user one has no other
// process to keep out.
void lockLru(dsmContext* ctx) {
  if (!omSingleUser(ctx)) latlatch(ctx, MTL_OM);
}
void unlockLru(dsmContext* ctx) {
  if (!omSingleUser(ctx)) latunlatch(ctx, MTL_OM);
}

// Object numbers are 16-bit: a wider one names no object, and kept in an
// entry's 16 bits it would stand for another one.
bool objectNumber(int32_t number) { return number >= INT16_MIN && number <= INT16_MAX; }

uint32_t bucketOf(const omCache* part, uint32_t type, int32_t number) {
  const uint32_t key = type * 32768u + static_cast<uint32_t>(number) - 32768u;
  return key % part->buckets;
}

// <0, 0, >0 as the entry sorts before, at or after (type, number).
int compare(const omCacheEntry* e, uint32_t type, int32_t number) {
  if (e->type != type) return e->type < type ? -1 : 1;
  if (e->number != number) return e->number < number ? -1 : 1;
  return 0;
}

// The live entry of (type, number) in `part`, or null.
omCacheEntry* find(dsmContext* ctx, omCache* part, uint32_t type, int32_t number) {
  for (omCacheEntry* e = entryAt(ctx, part->bucketArray()[bucketOf(part, type, number)]); e;
       e = entryAt(ctx, e->next)) {
    const int c = compare(e, type, number);
    if (c > 0) break;
    if (c == 0 && !e->deleted) return e;
  }
  return nullptr;
}

void copyOut(const omCacheEntry* e, omdesc* d) {
  d->area = e->area;
  d->objectNumber = e->number;
  d->objectBlock = e->objectBlock;
  d->objectRoot = e->root;
  d->objectAttributes = e->attributes;
  d->objectAssociate = e->associate;
  d->objectAssociateType = e->associateType;
  d->createLimit = e->createLimit;
  d->tossLimit = e->tossLimit;
  d->mode = e->mode;
  d->pad = 0;
}

void bumpLookups(omCache* part) {
  if (++part->lookups == 0) {
    part->lookups = 1;
    part->misses = 0;
  }
}

// The pool the cache's memory comes from: the database's shared pool, or on
// the private road a pool of the cache's own, so that closing gives it back.
dsmStoragePool* storeOf(dsmContext* ctx) {
  dbshm* pub = pubOf(ctx);
  if (pub && pub->qomStore) return static_cast<dsmStoragePool*>(shmQPtoP(ctx, pub->qomStore));
  return shmSharedPool(ctx);
}

void* takeMemory(dsmContext* ctx, uint64_t bytes) {
  dsmStoragePool* store = storeOf(ctx);
  if (!store) return nullptr;
  void* p = stGetIt(ctx, store, bytes, 0);
  if (p) std::memset(p, 0, bytes);
  return p;
}

// Links a run of zeroed entries as the part's free list.
void linkFree(dsmContext* ctx, omCache* part, omCacheEntry* run, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    run[i].self = shmPtoQP(ctx, &run[i]);
    run[i].next = i + 1 < count ? shmPtoQP(ctx, &run[i + 1]) : 0;
  }
  part->freeHead = count ? run[0].self : 0;
  part->freeCount = count;
}

// Block 2 of the area: what an object block of 0 means.
int64_t defaultObjectBlock(dsmContext* ctx, int32_t area) {
  bkExtentDesc* first = nullptr;
  bkAreaDesc* a = nullptr;
  bkAreaFtblGet(ctx, area, &first, &a);
  return int64_t{2} << (a ? a->recbits : 0);
}

// Takes an unused entry for `part`: the free list, else (single-user) 16
// new entries, else the LRU victim. Null after 7135.
omCacheEntry* takeEntry(dsmContext* ctx, omCache* part, int which) {
  if (part->freeCount > 0) {
    omCacheEntry* e = entryAt(ctx, part->freeHead);
    part->freeHead = e->next;
    --part->freeCount;
    e->next = 0;
    return e;
  }
  if (omSingleUser(ctx)) {
    auto* run = static_cast<omCacheEntry*>(
        takeMemory(ctx, uint64_t{OM_GROW_ENTRIES} * sizeof(omCacheEntry)));
    if (!run) {
      part->freeCount = 0;
      dsmMsgnCallBack(ctx, kMsgCannotGrow);
      return nullptr;
    }
    linkFree(ctx, part, run, OM_GROW_ENTRIES);
    return takeEntry(ctx, part, which);
  }
  return omGetLru(ctx, which);
}

// Unfixes a fixed entry of the LRU part.
void unfix(omCache* part, omCacheEntry* e) {
  if (!e->fixed) return;
  e->fixed = 0;
  e->fixUser = 0;
  if (part->fixedCount) --part->fixedCount;
}

}  // namespace

bool omSingleUser(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  return db && db->singleUsr;
}

bool omTempDb(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  return db && (db->dbType == DBTYPE_TEMP || db->dbCode == DBTYPE_TEMP);
}

// ---- building -------------------------------------------------------------------

uint64_t omPartSize(uint32_t entries, uint32_t buckets) {
  return sizeof(omCache) + uint64_t{buckets} * sizeof(QP) + uint64_t{entries} * sizeof(omCacheEntry);
}

uint64_t omCacheSize(dsmContext* ctx) {
  dbshm* pub = pubOf(ctx);
  if (!pub) return 0;
  uint32_t entries = pub->omSize <= 0 ? kDefaultEntries : uint32_t(pub->omSize);
  if (entries > kMaxEntries) entries = kMaxEntries;
  const uint32_t buckets = dbGetPrime(entries / 4);
  if (entries < buckets) entries = buckets;
  pub->omSize = int32_t(entries);
  pub->omHash = int32_t(buckets);
  return 2 * omPartSize(entries, buckets);
}

void omFormatCache(dsmContext* ctx, omCache* part, uint32_t entries, uint32_t buckets) {
  part->buckets = buckets;
  auto* first = reinterpret_cast<omCacheEntry*>(part->bucketArray() + buckets);
  linkFree(ctx, part, first, entries);
  part->fixedLimit = static_cast<uint16_t>(entries / 4);
}

int omAllocate(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  dbshm* pub = pubOf(ctx);
  if (!db || !pub) return -1;
  if (pub->qomLru) return omAttach(ctx);
  const uint64_t half = omCacheSize(ctx) / 2;
  const auto entries = uint32_t(pub->omSize);
  const auto buckets = uint32_t(pub->omHash);
  // The private road keeps the cache in a pool of its own.
  const bool shared = !db->privMemory && shmSharedPool(ctx);
  if (!shared) {
    auto* store =
        static_cast<dsmStoragePool*>(stRentIt(ctx, pdsmStoragePool, sizeof(dsmStoragePool), 0));
    if (!store) {
      dsmMsgnCallBack(ctx, kMsgNoMemory);
      return OM_NOMEM;
    }
    stmInitPool(ctx, store, 0, 0);
    pub->qomStore = shmPtoQP(ctx, store);
  }
  omCache* parts[2] = {nullptr, nullptr};
  for (int which = omTempDb(ctx) ? OM_LRU : OM_PRELOAD; which <= OM_LRU; ++which) {
    parts[which] = static_cast<omCache*>(takeMemory(ctx, half));
    if (!parts[which]) {
      dsmMsgnCallBack(ctx, kMsgNoMemory);
      omFree(ctx);
      return OM_NOMEM;
    }
    omFormatCache(ctx, parts[which], entries, buckets);
  }
  pub->qomPreload = shmPtoQP(ctx, parts[OM_PRELOAD]);
  pub->qomLru = shmPtoQP(ctx, parts[OM_LRU]);
  db->pomPreload = parts[OM_PRELOAD];
  db->pomLru = parts[OM_LRU];
  return 0;
}

int omAttach(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  dbshm* pub = pubOf(ctx);
  if (!db || !pub || !pub->qomLru) return -1;
  db->pomPreload = static_cast<omCache*>(shmQPtoP(ctx, pub->qomPreload));
  db->pomLru = static_cast<omCache*>(shmQPtoP(ctx, pub->qomLru));
  return db->pomLru ? 0 : -1;
}

void omFree(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  dbshm* pub = pubOf(ctx);
  if (db) {
    db->pomPreload = nullptr;
    db->pomLru = nullptr;
  }
  if (!pub || !pub->qomStore) return;  // shared memory lives as long as its segments
  auto* store = static_cast<dsmStoragePool*>(shmQPtoP(ctx, pub->qomStore));
  pub->qomPreload = pub->qomLru = pub->qomStore = 0;
  stFree(ctx, store);
  stVacate(ctx, pdsmStoragePool, store);
}

omCache* omPart(dsmContext* ctx, int part) {
  dbcontext* db = dbOf(ctx);
  if (!db) return nullptr;
  if (!db->pomLru && db->pdbpub && db->pdbpub->qomLru) omAttach(ctx);
  return part == OM_PRELOAD ? db->pomPreload : db->pomLru;
}

// ---- lookup ----------------------------------------------------------------------

int omFetch(dsmContext* ctx, uint32_t type, int32_t number, omdesc* desc) {
  if (!desc) return -1;
  if (!objectNumber(number)) {
    desc->area = 0;
    return OM_NOT_FOUND;
  }
  // Redo and physical undo see blocks that may not match the rows yet.
  if (const int phase = rlGetWarmStartState(ctx); phase != 0 && phase != 4)
    dsmFatalMsgnCallBack(ctx, kMsgDuringRecovery);
  const bool single = omSingleUser(ctx);
  omCache* lru = omPart(ctx, OM_LRU);
  omCache* first = single ? lru : omPart(ctx, OM_PRELOAD);
  if (first) {
    bumpLookups(first);
    if (first == lru) lockLru(ctx);
    if (omCacheEntry* e = find(ctx, first, type, number)) {
      copyOut(e, desc);
      if (first == lru) {
        if (lru->freeCount == 0) omDoLru(ctx, e, OM_LRU);
        unlockLru(ctx);
      }
      return 0;
    }
    if (first == lru) unlockLru(ctx);
  }
  if ((type == OM_TABLE || type == OM_INDEX) && number < OM_PSEUDO_LIMIT) {
    std::memset(desc, 0, sizeof *desc);
    desc->objectNumber = static_cast<int16_t>(number);
    desc->objectAssociate = static_cast<int16_t>(number);
    desc->objectAssociateType = type == OM_TABLE ? OM_INDEX : OM_TABLE;
    desc->objectAttributes = type == OM_TABLE ? 0 : OM_ATTR_UNIQUE;
    return 0;
  }
  if (!single && lru) {
    lockLru(ctx);
    bumpLookups(lru);
    if (omCacheEntry* e = find(ctx, lru, type, number)) {
      copyOut(e, desc);
      if (lru->freeCount == 0) omDoLru(ctx, e, OM_LRU);
      unlockLru(ctx);
      return 0;
    }
    unlockLru(ctx);
  }
  bool checked = true;
  if (const int rc = omGetChecked(ctx, type, number, desc, &checked); rc != 0) {
    desc->area = 0;
    return rc;
  }
  // The row was read: only keeping it can fail (a single-user cache that
  // cannot grow says 7135). Its callers want the object, which was found,
  // not the cache's state: it is answered as the row has it, as an entry
  // would have answered it, and the next lookup reads the row again. A row
  // whose area is not open is answered so too, never kept: its blocks were
  // not checked.
  if ((!checked || omCreate(ctx, type, number, desc) != 0) && desc->objectBlock == 0)
    desc->objectBlock = defaultObjectBlock(ctx, desc->area);
  return 0;
}

int omGetObjectAttributes(dsmContext* ctx, int32_t number, int32_t type, uint32_t* attributes,
                          int create) {
  const auto t = static_cast<uint32_t>(type);
  if (!objectNumber(number)) return create ? OM_NOT_FOUND : -1;
  omCache* lru = omPart(ctx, OM_LRU);
  omCache* preload = omSingleUser(ctx) ? nullptr : omPart(ctx, OM_PRELOAD);
  if (preload) {
    if (const omCacheEntry* e = find(ctx, preload, t, number)) {
      if (attributes) *attributes = e->attributes;
      return 0;
    }
  }
  if (lru) {
    lockLru(ctx);
    const omCacheEntry* e = find(ctx, lru, t, number);
    const uint32_t found = e ? e->attributes : 0;
    unlockLru(ctx);
    if (e) {
      if (attributes) *attributes = found;
      return 0;
    }
  }
  if (!create) return -1;
  omdesc d{};
  bool checked = true;
  if (const int rc = omGetChecked(ctx, t, number, &d, &checked); rc != 0) return rc;
  if (checked) {
    if (const int rc = omCreate(ctx, t, number, &d); rc != 0) return rc;
  }
  if (attributes) *attributes = d.objectAttributes;
  return 0;
}

// ---- creation and removal ---------------------------------------------------------

int omCreate(dsmContext* ctx, uint32_t type, int32_t number, omdesc* desc) {
  return omCreateEntry(ctx, type, number, desc, OM_LRU);
}

int omCreateEntry(dsmContext* ctx, uint32_t type, int32_t number, omdesc* desc, int which) {
  if (!desc || !objectNumber(number)) return -1;
  if (!omPart(ctx, OM_LRU) && omAllocate(ctx) != 0) return OM_NOMEM;
  omCache* part = omPart(ctx, which);
  if (!part) return -1;
  lockLru(ctx);
  ++part->misses;
  QP* bucket = part->bucketArray() + bucketOf(part, type, number);
  for (omCacheEntry* e = entryAt(ctx, *bucket); e; e = entryAt(ctx, e->next)) {
    const int c = compare(e, type, number);
    if (c > 0) break;
    if (c == 0) {
      if (desc->objectRoot == 0) desc->objectRoot = e->root;
      if (desc->objectBlock == 0) desc->objectBlock = e->objectBlock;
      unlockLru(ctx);
      return 0;
    }
  }
  omCacheEntry* e = takeEntry(ctx, part, which);
  if (!e) {
    unlockLru(ctx);
    return OM_NOMEM;
  }
  // The insertion point: after the last smaller entry (a victim's removal
  // may have changed this very chain).
  QP* link = bucket;
  for (omCacheEntry* p = entryAt(ctx, *link); p && compare(p, type, number) < 0;
       p = entryAt(ctx, *link))
    link = &p->next;
  e->next = *link;
  *link = e->self;
  if (desc->objectBlock == 0) desc->objectBlock = defaultObjectBlock(ctx, desc->area);
  e->type = type;
  e->number = static_cast<int16_t>(number);
  e->area = desc->area;
  e->objectBlock = desc->objectBlock;
  e->root = desc->objectRoot;
  e->attributes = desc->objectAttributes;
  e->associate = desc->objectAssociate;
  e->associateType = desc->objectAssociateType;
  e->createLimit = desc->createLimit;
  e->tossLimit = desc->tossLimit;
  e->mode = desc->mode;
  e->deleted = 0;
  omDoLru(ctx, e, which);
  unlockLru(ctx);
  return 0;
}

omCacheEntry* omRemoveFromChain(dsmContext* ctx, uint32_t type, int32_t number, int which) {
  omCache* part = omPart(ctx, which);
  if (!part || !objectNumber(number)) return nullptr;
  QP* link = part->bucketArray() + bucketOf(part, type, number);
  for (omCacheEntry* e = entryAt(ctx, *link); e; e = entryAt(ctx, *link)) {
    const int c = compare(e, type, number);
    if (c > 0) break;
    if (c == 0 && !e->deleted) {
      if (which == OM_PRELOAD) {
        e->deleted = 1;
      } else {
        *link = e->next;
        e->next = 0;
      }
      return e;
    }
    link = &e->next;
  }
  return nullptr;
}

int omDelete(dsmContext* ctx, uint32_t type, int32_t number) {
  omCache* lru = omPart(ctx, OM_LRU);
  if (!lru) return 0;
  lockLru(ctx);
  if (!omTempDb(ctx)) omRemoveFromChain(ctx, type, number, OM_PRELOAD);
  // The LRU part too, also when the preload part had the object: the open
  // preloads after crash recovery, whose backout may have entered the same
  // object there, and that entry would answer the object as it was.
  if (omCacheEntry* e = omRemoveFromChain(ctx, type, number, OM_LRU)) {
    unfix(lru, e);
    e->next = lru->freeHead;
    lru->freeHead = e->self;
    ++lru->freeCount;
  }
  unlockLru(ctx);
  return 0;
}

// ---- the LRU ring -----------------------------------------------------------------

void omDoLru(dsmContext* ctx, omCacheEntry* e, int which) {
  omCache* part = omPart(ctx, which);
  if (!part || !e) return;
  omCacheEntry* head = entryAt(ctx, part->lruHead);
  if (!e->lruNext) {
    if (!head) {
      part->lruHead = e->self;
      e->lruNext = e->lruPrev = e->self;
      part->lruLength = 1;
      return;
    }
  } else {
    if (which == OM_PRELOAD || head->lruPrev == e->self) return;
    if (head == e) {
      part->lruHead = e->lruNext;  // the old head becomes the most recent
      return;
    }
    entryAt(ctx, e->lruPrev)->lruNext = e->lruNext;
    entryAt(ctx, e->lruNext)->lruPrev = e->lruPrev;
    --part->lruLength;
  }
  omCacheEntry* last = entryAt(ctx, head->lruPrev);
  e->lruNext = head->self;
  e->lruPrev = last->self;
  last->lruNext = e->self;
  head->lruPrev = e->self;
  ++part->lruLength;
}

omCacheEntry* omGetLru(dsmContext* ctx, int which) {
  omCache* part = omPart(ctx, which);
  if (!part || !part->lruHead) dsmFatalMsgnCallBack(ctx, kMsgAllFixed);
  const QP start = part->lruHead;
  omCacheEntry* e = entryAt(ctx, start);
  while (e->fixed) {
    part->lruHead = e->lruNext;
    if (part->lruHead == start) dsmFatalMsgnCallBack(ctx, kMsgAllFixed);
    e = entryAt(ctx, part->lruHead);
  }
  omCacheEntry* victim = omRemoveFromChain(ctx, e->type, e->number, which);
  // A ring entry that is on no chain (freed and taken back since) is
  // still the victim: it is unused.
  return victim ? victim : e;
}

// ---- fixed entries -----------------------------------------------------------------

int omModeUpdate(dsmContext* ctx, uint32_t type, int32_t number, uint16_t mode, int fixed,
                 int* raised) {
  if (raised) *raised = 0;
  if (type != OM_INDEX) {
    dsmMsgnCallBack(ctx, kMsgNotIndex);
    return OM_NOT_INDEX;
  }
  if (!objectNumber(number)) return OM_NOT_FOUND;
  dbshm* pub = pubOf(ctx);
  if (!omSingleUser(ctx)) {
    if (omCache* pre = omPart(ctx, OM_PRELOAD))
      if (omCacheEntry* p = find(ctx, pre, type, number)) p->deleted = 1;
  }
  omCache* lru = omPart(ctx, OM_LRU);
  if (!lru || !pub) return -1;
  lockLru(ctx);
  omCacheEntry* e = find(ctx, lru, type, number);
  if (!e) {
    unlockLru(ctx);
    // The entry holds the mode: a row whose blocks could not be checked
    // (its area not open) is kept by no lookup, and is not kept for this.
    omdesc d{};
    bool checked = true;
    if (const int rc = omGetChecked(ctx, type, number, &d, &checked); rc != 0) return rc;
    if (!checked) return -1;
    if (const int rc = omCreate(ctx, type, number, &d); rc != 0) return rc;
    lockLru(ctx);
    e = find(ctx, lru, type, number);
    if (!e) {
      unlockLru(ctx);
      return -1;
    }
  }
  if (fixed && !e->fixed && lru->fixedCount >= lru->fixedLimit) {
    const auto quarter = static_cast<uint16_t>(pub->omSize / 4);
    if (lru->fixedLimit == quarter) {
      lru->fixedLimit = static_cast<uint16_t>(pub->omSize / 2);
      dsmMsgnCallBack(ctx, kMsgLimitRaised, {int{lru->fixedLimit}});
      if (raised) *raised = 1;
    } else {
      dsmMsgnCallBack(ctx, kMsgLimitReached, {pub->omSize});
      unlockLru(ctx);
      return OM_FIXED_LIMIT;
    }
  }
  e->mode = mode;
  if (fixed) {
    if (!e->fixed) {
      e->fixed = 1;
      e->fixUser = static_cast<uint16_t>(ctx->pusrctl ? ctx->pusrctl->uc_usrnum : 0);
      ++lru->fixedCount;
      if (lru->fixedCount > lru->fixedHigh) lru->fixedHigh = lru->fixedCount;
    }
  } else {
    unfix(lru, e);
  }
  if (lru->freeCount == 0) omDoLru(ctx, e, OM_LRU);
  unlockLru(ctx);
  return 0;
}

int omMaxFixedReset(dsmContext* ctx) {
  dbshm* pub = pubOf(ctx);
  omCache* lru = omPart(ctx, OM_LRU);
  if (!pub || !lru) return -1;
  const auto quarter = static_cast<uint32_t>(pub->omSize / 4);
  const auto half = static_cast<uint32_t>(pub->omSize / 2);
  // Under the latch the fixes take: an entry fixed by another process
  // between the test and the store would leave more fixed than the limit.
  lockLru(ctx);
  if (lru->fixedCount > quarter || lru->fixedLimit != half) {
    unlockLru(ctx);
    return -1;
  }
  lru->fixedLimit = static_cast<uint16_t>(quarter);
  unlockLru(ctx);
  dsmMsgnCallBack(ctx, kMsgLimitReset, {int(quarter)});
  return 0;
}

void omClearFixed(dsmContext* ctx) {
  omCache* lru = omPart(ctx, OM_LRU);
  if (!lru || lru->fixedCount == 0 || !lru->lruHead) return;
  const auto user = static_cast<uint16_t>(ctx->pusrctl ? ctx->pusrctl->uc_usrnum : 0);
  lockLru(ctx);
  omCacheEntry* e = entryAt(ctx, lru->lruHead);
  for (uint32_t i = 0; i < lru->lruLength && e; ++i, e = entryAt(ctx, e->lruNext))
    if (e->fixed && e->fixUser == user) unfix(lru, e);
  unlockLru(ctx);
}

// ---- the temporary database ---------------------------------------------------------

int omUpdate(dsmContext* ctx, int32_t number, uint32_t type, const omdesc* desc, uint32_t flags) {
  if (!omTempDb(ctx)) return OM_NOT_TEMP;
  omCache* lru = omPart(ctx, OM_LRU);
  if (!lru || !desc) return OM_UPDATE_ABSENT;
  lockLru(ctx);
  omCacheEntry* e = find(ctx, lru, type, number);
  if (!e) {
    unlockLru(ctx);
    return OM_UPDATE_ABSENT;
  }
  if (flags & OM_UPD_ASSOCIATE) e->associate = desc->objectAssociate;
  if (flags & OM_UPD_ASSOCIATE_TYPE) e->associateType = desc->objectAssociateType;
  if (flags & OM_UPD_TOSS_LIMIT) e->tossLimit = desc->tossLimit;
  if (flags & OM_UPD_CREATE_LIMIT) e->createLimit = desc->createLimit;
  if (flags & OM_UPD_MODE) e->mode = desc->mode;
  // Set and clear work on the attributes the entry had, as the row update
  // works on the stored ones (a table moved into or out of a Type II area).
  const uint32_t had = e->attributes;
  if (flags & OM_UPD_ATTRIBUTES) e->attributes = desc->objectAttributes;
  if (flags & (OM_UPD_SET_ATTRIBUTES | OM_UPD_CLEAR_ATTRIBUTES)) {
    uint32_t a = had;
    if (flags & OM_UPD_SET_ATTRIBUTES) a |= desc->objectAttributes;
    if (flags & OM_UPD_CLEAR_ATTRIBUTES) a &= ~desc->objectAttributes;
    e->attributes = a;
  }
  unlockLru(ctx);
  return 0;
}

}  // namespace dak
