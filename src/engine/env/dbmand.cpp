// The mandatory-field cache's memory (dbmand.h): the bucket array and the
// entries rented from the database's shared pool (the segments' pool, or
// the private pool of a single-user open), and the emptying that the
// exclusive release of the schema lock asks for.
#include "engine/env/dbmand.h"

#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/shmseg.h"
#include "engine/env/shpool.h"

namespace dak {

namespace {

dbcontext* dbOf(dsmContext* ctx) { return ctx ? ctx->pdbcontext : nullptr; }

// The pool that holds the database's "shared" structures.
dsmStoragePool* cachePool(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db) return nullptr;
  if (db->pshmlist) return shmSharedPool(ctx);
  return db->privPool ? db->privPool : pdsmStoragePool;
}

// Returns every entry of every bucket to `pool` and clears the buckets.
// The chains lie in shared memory a crashed process may have left damaged:
// a chain ends at an entry already met (a loop round its own bucket or on
// into another's), so that the walk ends and no entry is given back twice.
// The entries are gathered first, because a vacated entry's link is the
// pool's to overwrite.
void emptyBuckets(dsmContext* ctx, dsmStoragePool* pool, uint64_t* buckets) {
  std::unordered_set<uint64_t> met;
  std::vector<dbmandEntry*> entries;
  for (int b = 0; b < DBMAND_BUCKETS; ++b) {
    uint64_t q = buckets[b];
    buckets[b] = 0;
    while (q && met.insert(q).second) {
      dbmandEntry* e = dbmandAt(ctx, q);
      if (!e) break;
      entries.push_back(e);
      q = e->qnext;
    }
  }
  for (dbmandEntry* e : entries) stVacate(ctx, pool, e);
}

}  // namespace

int dbmandBucket(int16_t table) { return std::abs(int{table}) % DBMAND_BUCKETS; }

uint64_t* dbmandBuckets(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->pdbpub || !db->pdbpub->qmandBuckets) return nullptr;
  return static_cast<uint64_t*>(shmQPtoP(ctx, db->pdbpub->qmandBuckets));
}

dbmandEntry* dbmandAt(dsmContext* ctx, uint64_t q) {
  return q ? static_cast<dbmandEntry*>(shmQPtoP(ctx, q)) : nullptr;
}

dbmandEntry* dbmandInsert(dsmContext* ctx, const dbmandEntry& tmpl, const void* list,
                          uint32_t listBytes) {
  dbcontext* db = dbOf(ctx);
  dsmStoragePool* pool = cachePool(ctx);
  if (!db || !db->pdbpub || !pool) return nullptr;
  uint64_t* buckets = dbmandBuckets(ctx);
  if (!buckets) {
    buckets = static_cast<uint64_t*>(stRentIt(ctx, pool, DBMAND_BUCKETS * sizeof(uint64_t), 0));
    if (!buckets) return nullptr;
    std::memset(buckets, 0, DBMAND_BUCKETS * sizeof(uint64_t));
    db->pdbpub->qmandBuckets = shmPtoQP(ctx, buckets);
  }
  const uint32_t stored = list ? listBytes : 0;
  auto* e = static_cast<dbmandEntry*>(stRentIt(ctx, pool, sizeof(dbmandEntry) + stored, 0));
  if (!e) return nullptr;
  std::memset(e, 0, sizeof(dbmandEntry));
  e->key = tmpl.key;
  e->table = tmpl.table;
  e->fieldCount = tmpl.fieldCount;
  e->schemaVersion = tmpl.schemaVersion;
  e->listBytes = stored;
  if (stored) std::memcpy(e->list(), list, stored);
  const int b = dbmandBucket(tmpl.table);
  e->qnext = buckets[b];
  buckets[b] = shmPtoQP(ctx, e);
  return e;
}

int dbflushm(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  // The memory went with the database's segments: nothing left to return.
  if (!db || db->shmgone) return 0;
  latlatch(ctx, MTL_SCC);
  if (uint64_t* buckets = dbmandBuckets(ctx)) emptyBuckets(ctx, cachePool(ctx), buckets);
  latunlatch(ctx, MTL_SCC);
  return 0;
}

void dbmandFree(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  // Shared memory lives as long as its segments; only a private open gives
  // the cache back when it closes, so that a reopen starts empty.
  if (!db || db->pshmlist || !db->pdbpub || db->shmgone) return;
  dsmStoragePool* pool = cachePool(ctx);
  if (uint64_t* buckets = dbmandBuckets(ctx)) {
    emptyBuckets(ctx, pool, buckets);
    stVacate(ctx, pool, buckets);
  }
  db->pdbpub->qmandBuckets = 0;
}

}  // namespace dak
