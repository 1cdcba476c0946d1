// The mandatory-field cache: per table, the schema version the schema layer
// last saw (and optionally its list of mandatory fields), kept in the
// database's shared memory so that every process of the database reads the
// same entries. The storage-manager calls that use it are in
// engine/api/dsmmand.h; this header owns the layout and its emptying.
//
// Layout (native byte order, shared between the processes of a database):
//   bucket array: 53 QPs (424 bytes), rented from the database's shared
//   pool on the first insert; its QP is `dbshm::qmandBuckets` (0: no array,
//   an empty cache). An entry lives in bucket |table number| mod 53, new
//   entries at the head of their bucket.
//   entry `dbmandEntry`, rented from the same pool:
//     OFFSET SIZE MEANING
//        0    8  qnext: the next entry of the bucket (QP), 0 none
//        8    4  key: the identifier the schema layer gives the table's definition
//       12    2  table number
//       14    2  field count
//       16    4  schema version (-1: unknown or invalid)
//       20    4  list bytes stored after the entry (0: no list)
//       24    8  reserved (0)
//       32    -  the mandatory-field list (entries of 8 bytes), when stored
//
// Latch 5 (MTL_SCC) guards the bucket array and every entry. Entries are
// never removed one by one: the whole cache is emptied when the exclusive
// schema lock is released and whenever the schema stamp advances
// (`dbflushm`; engine/storage/bkstamp.cpp), the bucket array kept.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

struct dsmContext;

inline constexpr int DBMAND_BUCKETS = 53;
inline constexpr int32_t DBMAND_VERSION_UNKNOWN = -1;

struct dbmandEntry {
  uint64_t qnext;         // next entry of the bucket (QP), 0 none
  int32_t key;            // the table definition's identifier
  int16_t table;          // table number
  int16_t fieldCount;     // mandatory fields of the table
  int32_t schemaVersion;  // -1: unknown or invalid
  uint32_t listBytes;     // bytes of list after the entry, 0 none
  uint64_t reserved;
  uint8_t* list() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* list() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};
static_assert(sizeof(dbmandEntry) == 32);
static_assert(offsetof(dbmandEntry, key) == 8);
static_assert(offsetof(dbmandEntry, table) == 12);
static_assert(offsetof(dbmandEntry, fieldCount) == 14);
static_assert(offsetof(dbmandEntry, schemaVersion) == 16);
static_assert(offsetof(dbmandEntry, listBytes) == 20);

// The bucket of table number `table`: |table| mod 53.
int dbmandBucket(int16_t table);
// The bucket array (53 QPs) in this process, or null when the cache has
// none (never written, or no database). REQUIRES: latch 5 held.
uint64_t* dbmandBuckets(dsmContext* ctx);
// The entry at QP `q` (null for 0).
dbmandEntry* dbmandAt(dsmContext* ctx, uint64_t q);
// The first entry of the chain from QP `head` that `match` accepts, or
// null. A chain that comes round to an entry it has passed (shared memory
// a crashed process left damaged) ends there, so that the walk ends.
template <class Match>
dbmandEntry* dbmandFindIn(dsmContext* ctx, uint64_t head, Match match) {
  // A cycle check: `mark` moves up to the walker each time its steps reach
  // a power of two, so that a walker going round meets it once the power
  // passes the loop's length.
  const dbmandEntry* mark = nullptr;
  uint64_t power = 1, steps = 0;
  for (dbmandEntry* e = dbmandAt(ctx, head); e && e != mark; e = dbmandAt(ctx, e->qnext)) {
    if (match(*e)) return e;
    if (++steps == power) {
      mark = e;
      power *= 2;
      steps = 0;
    }
  }
  return nullptr;
}
// Makes an entry from `tmpl`'s key, table number, field count and schema
// version, with a copy of `listBytes` bytes of `list` when both are given,
// at the head of its bucket; the bucket array is rented first when there is
// none. Does not look for an existing entry. The entry, or null when the
// pool has no room. REQUIRES: latch 5 held.
dbmandEntry* dbmandInsert(dsmContext* ctx, const dbmandEntry& tmpl, const void* list,
                          uint32_t listBytes);
// Empties the cache: every entry back to the shared pool, every bucket
// cleared, the bucket array kept. Takes latch 5 (a holder's re-take only
// counts). Nothing without a cache, or once the database's shared memory
// is gone. 0.
int dbflushm(dsmContext* ctx);
// Empties the cache and gives the bucket array back too (the close of the
// environment that owns the memory).
void dbmandFree(dsmContext* ctx);

}  // namespace dak
