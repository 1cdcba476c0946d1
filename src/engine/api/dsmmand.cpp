// The storage-manager calls of the mandatory-field cache (dsmmand.h).
#include "engine/api/dsmmand.h"

#include <algorithm>
#include <cstring>

#include "engine/api/dsmbracket.h"
#include "engine/env/latch.h"

namespace dak {

namespace {

// Size of one list entry; dsmMandatoryFieldsGet turns a field count into bytes with it.
constexpr uint32_t kListEntryBytes = 8;

// Holds latch 5 for the length of a cache call.
class SccLatch {
 public:
  // Taken on construction and dropped on destruction, so each return from the lambdas below, the
  // early ones too, gives the latch back before the bracket ends.
  explicit SccLatch(dsmContext* ctx) : ctx_(ctx) { latlatch(ctx_, MTL_SCC); }
  ~SccLatch() { latunlatch(ctx_, MTL_SCC); }
  SccLatch(const SccLatch&) = delete;
  SccLatch& operator=(const SccLatch&) = delete;

 private:
  dsmContext* ctx_;
};

}  // namespace

dsmStatus_t dsmMandFindEntry(dsmContext* ctx, dbmandEntry** entry, int32_t key, int16_t table,
                             int mode) {
  if (!entry) return DSM_S_FAILURE;
  *entry = nullptr;
  const uint64_t* buckets = dbmandBuckets(ctx);
  if (!buckets) return DSM_S_FAILURE;
  // The table number picks the bucket, so one chain is enough here. The key takes no part in that
  // choice, which is why the search by key below walks the buckets in turn and stops at the first
  // match.
  if (mode == DSMMAND_BY_TABLE) {
    *entry = dbmandFindIn(ctx, buckets[dbmandBucket(table)],
                          [table](const dbmandEntry& e) { return e.table == table; });
    return DSM_S_SUCCESS;
  }
  for (int b = 0; b < DBMAND_BUCKETS && !*entry; ++b)
    *entry = dbmandFindIn(ctx, buckets[b], [key](const dbmandEntry& e) { return e.key == key; });
  return DSM_S_SUCCESS;
}

dsmStatus_t dsmMandatoryFieldsPut(dsmContext* ctx, const dbmandEntry* tmpl, dbmandEntry* second,
                                  int32_t listBytes, int mode, const void* list) {
  if (!ctx || !tmpl) return DSM_S_INVALID_CONTEXT;
  return dsmBracket(ctx, "dsmMandatoryFieldsPut", [&]() -> dsmStatus_t {
    // Held across both the search and the insert: otherwise two callers could each miss the same
    // key and both add it.
    SccLatch latch(ctx);
    dbmandEntry* found = nullptr;
    // Mode 0 forces the search by key; this call's own `mode` only decides about the list and
    // `second`.
    dsmMandFindEntry(ctx, &found, tmpl->key, tmpl->table, 0);
    if (!found) {
      const bool withList = mode != 0 && listBytes > 0 && list;
      if (!dbmandInsert(ctx, *tmpl, withList ? list : nullptr, withList ? uint32_t(listBytes) : 0))
        return DSM_S_NO_STORAGE;
    }
    // Reached both for an entry already there and for a new one, but not after a failed insert,
    // which leaves `second` as it was.
    if (mode == DSMMAND_PUT_CLEAR_SECOND && second) {
      second->key = 0;
      second->fieldCount = 0;
    }
    return DSM_S_SUCCESS;
  });
}

dsmStatus_t dsmMandatoryFieldsGet(dsmContext* ctx, dbmandEntry** entry, int32_t key, int16_t table,
                                  int mode, int copy, void* dest, uint32_t destBytes) {
  if (!ctx || !entry || (copy && !dest)) return DSM_S_INVALID_CONTEXT;
  return dsmBracket(ctx, "dsmMandatoryFieldsGet", [&]() -> dsmStatus_t {
    SccLatch latch(ctx);
    dsmMandFindEntry(ctx, entry, key, table, mode);
    const dbmandEntry* e = *entry;
    if (e && copy) {
      // A negative field count is taken as 0, giving one list entry. With 3 fields wanted is (3 +
      // 1) * 8 = 32; if the entry holds 24 bytes, 24 are copied, and a destBytes of 16 is refused.
      const uint32_t wanted = (uint32_t(std::max<int16_t>(e->fieldCount, 0)) + 1) * kListEntryBytes;
      const uint32_t bytes = std::min(wanted, e->listBytes);
      // The caller's buffer holds what it said: a longer list is not cut
      // (a cut list would pass as the table's whole list of mandatory
      // fields), and nothing is written.
      if (bytes > destBytes) return DSM_S_BUFFER_TOO_SHORT;
      std::memcpy(dest, e->list(), bytes);
    }
    return DSM_S_SUCCESS;
  });
}

}  // namespace dak
