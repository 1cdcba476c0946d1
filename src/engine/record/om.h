// The storage-object cache: turns (object type, object number) into the
// object's area, object block, root, attributes and limits without reading
// its `_StorageObject` row, and the routines that read and decode those
// rows and choose object numbers.
//
// The cache lives in the database's shared memory (the process's own pool
// in a private environment) as two parts of one layout, each an `omCache`
// header, its bucket array (QPs of hash chains) and its `omCacheEntry`s:
// the preload part, filled once at open and then read without a latch, and
// the LRU part, guarded by latch 3 (MTL_OM) with least-recently-used
// replacement. A single-user environment uses the LRU part only and grows
// it by 16 entries at a time instead of replacing. The QPs of both parts
// are in `dbshm`; each process keeps their addresses in its `dbcontext`.
//
// Layouts are native byte order (shared between processes of one machine)
// with explicit padding.
#pragma once

#include <cstdint>

#include "engine/record/rmsvc.h"

namespace dak {

struct dsmContext;
struct dsmKey;
using QP = uint64_t;

// Object types.
inline constexpr uint32_t OM_TABLE = 1;
inline constexpr uint32_t OM_INDEX = 2;
inline constexpr uint32_t OM_LOB = 3;

// Attribute bits (`_Object-attrib`).
inline constexpr uint32_t OM_ATTR_UNIQUE = 0x01;
inline constexpr uint32_t OM_ATTR_WORD = 0x02;
inline constexpr uint32_t OM_ATTR_TYPE2 = 0x08;
inline constexpr uint32_t OM_ATTR_NOPRELOAD = 0x10;
inline constexpr uint32_t OM_ATTR_INACTIVE = 0x20;  // index keys not maintained (mode 1)
// OM_ATTR_ALTERNATE_POOL (0x40) is declared in rmsvc.h for block storage.

// Index modes kept for online index activation.
inline constexpr uint16_t OM_MODE_NORMAL = 0;
inline constexpr uint16_t OM_MODE_PRETRUNCATE = 1;
inline constexpr uint16_t OM_MODE_TRUNCATE = 2;

// Numbers below this one name pseudo tables and indexes: answered without
// a row.
inline constexpr int32_t OM_PSEUDO_LIMIT = -16384;

// `omUpdate` flags: which fields to copy from the descriptor.
inline constexpr uint32_t OM_UPD_ASSOCIATE = 0x01;
inline constexpr uint32_t OM_UPD_ASSOCIATE_TYPE = 0x02;
inline constexpr uint32_t OM_UPD_TOSS_LIMIT = 0x20;
inline constexpr uint32_t OM_UPD_CREATE_LIMIT = 0x40;
inline constexpr uint32_t OM_UPD_MODE = 0x80;
inline constexpr uint32_t OM_UPD_ATTRIBUTES = 0x100;
inline constexpr uint32_t OM_UPD_SET_ATTRIBUTES = 0x200;    // OR the descriptor's bits in
inline constexpr uint32_t OM_UPD_CLEAR_ATTRIBUTES = 0x400;  // take the descriptor's bits out

// Results.
inline constexpr int OM_NOMEM = -1222;           // no shared memory for the cache
inline constexpr int OM_NOT_FOUND = -1215;       // the object has no row
inline constexpr int OM_NO_ROWS = -20011;        // a temporary database has no object rows
inline constexpr int OM_NO_NUMBER = -20056;      // no index number left (temporary database)
inline constexpr int OM_NOT_INDEX = -20102;      // a mode update of a non-index
inline constexpr int OM_UPDATE_ABSENT = -20109;  // omUpdate: entry not cached
inline constexpr int OM_FIXED_LIMIT = -20110;    // the fixed-entry limit is reached
inline constexpr int OM_NOT_TEMP = -20111;       // omUpdate outside a temporary database

// Which part of the cache.
inline constexpr int OM_PRELOAD = 0;
inline constexpr int OM_LRU = 1;

// The number of entries a single-user LRU part grows by.
inline constexpr uint32_t OM_GROW_ENTRIES = 16;

// The descriptor callers receive: a copy they own. A zeroed one (`{}`) is
// what the record manager completes (object block and limits) by default.
struct omdesc {
  int32_t area;            // `_Area-number`
  int16_t objectNumber;    // `_Object-number`
  uint16_t createLimit;    // `_Create-Limit`
  int64_t objectBlock;     // dbkey of the object block (`_Object-block`)
  int64_t objectRoot;      // dbkey of the root block (`_Object-root`)
  uint32_t objectAttributes;     // `_Object-attrib`
  uint32_t objectAssociateType;  // object type of the associate, 0 unknown
  int16_t objectAssociate;       // `_Object-associate`, 0 unknown
  uint16_t tossLimit;      // `_Toss-Limit`
  uint16_t mode;           // OM_MODE_*
  uint16_t pad;
};
static_assert(sizeof(omdesc) == 40);

// A part's header; the bucket array (`buckets` QPs) follows it, then the
// entries it was formatted with.
struct omCache {
  uint32_t buckets;     // bucket count
  uint32_t freeCount;   // entries on the free list
  QP lruHead;           // least recently used entry
  uint32_t lruLength;   // entries in the ring
  uint32_t pad0;
  QP freeHead;          // free list, linked through `next`
  uint32_t lookups;     // wraps to 1, clearing `misses`
  uint32_t misses;
  uint32_t fixedCount;  // entries with `fixed` set
  uint16_t fixedLimit;  // entries / 4, raised to -omsize / 2 by index activation
  uint16_t pad1;
  uint32_t fixedHigh;   // highest fixed count seen
  uint32_t pad2;
  QP* bucketArray() { return reinterpret_cast<QP*>(this + 1); }
};
static_assert(sizeof(omCache) == 56);

struct omCacheEntry {
  uint32_t type;
  int16_t number;
  uint16_t pad0;
  int32_t area;
  uint32_t pad1;
  int64_t objectBlock;
  int64_t root;
  uint32_t attributes;
  int16_t associate;
  uint16_t pad2;
  uint32_t associateType;
  uint16_t createLimit;
  uint16_t tossLimit;
  QP next;              // hash chain, or the free list
  QP lruNext;           // 0 while the entry was never in the ring
  QP lruPrev;
  uint8_t fixed;
  uint8_t deleted;      // preload part only
  uint16_t mode;
  uint16_t fixUser;     // user number that fixed the entry
  uint16_t pad3;
  QP self;              // the entry's own QP
};
static_assert(sizeof(omCacheEntry) == 88);

// ---- the cache -----------------------------------------------------------------

// Normalises -omsize (above 65535: 65535; 0: 512; raised to the bucket
// count) and the bucket count (the first prime not below -omsize / 4) in
// dbshm; the bytes both parts need.
uint64_t omCacheSize(dsmContext* ctx);
// The bytes of one part of `entries` entries and `buckets` buckets.
uint64_t omPartSize(uint32_t entries, uint32_t buckets);
// Formats a zeroed part: counts, the free list through every entry, each
// entry's own QP, the fixed limit entries / 4.
void omFormatCache(dsmContext* ctx, omCache* part, uint32_t entries, uint32_t buckets);
// Builds the cache: no preload part in a temporary database. 0, or -1222
// with message 7134.
int omAllocate(dsmContext* ctx);
// Gives a private environment's cache back (a shared one lives as long as
// its segments) and forgets the parts.
void omFree(dsmContext* ctx);
// The part's header in this process, null when the cache has none.
omCache* omPart(dsmContext* ctx, int part);

// Fills *desc for the object: 0, or the row read's error (area 0 then).
// A found row that the cache cannot take is answered 0 all the same.
int omFetch(dsmContext* ctx, uint32_t type, int32_t number, omdesc* desc);
// Enters the object into the LRU part.
int omCreate(dsmContext* ctx, uint32_t type, int32_t number, omdesc* desc);
// Enters the object into `part`: 0 (also when it is there already: its
// root and object block fill zeros of *desc), or -1222 with 7135 when a
// single-user cache cannot grow. An object block of 0 becomes block 2 of
// the area, in *desc too.
int omCreateEntry(dsmContext* ctx, uint32_t type, int32_t number, omdesc* desc, int part);
// Forgets the object: the next lookup reads its row. Always 0.
int omDelete(dsmContext* ctx, uint32_t type, int32_t number);
// Takes (type, number) off its chain in `part` (preload part: marks it
// deleted); the entry or null.
omCacheEntry* omRemoveFromChain(dsmContext* ctx, uint32_t type, int32_t number, int part);
// omGetObjectAttributes (rmsvc.h): the cached attributes; -1 when missing
// and `create` is 0; with `create` the row is read and entered.
// Temporary database: copies the flagged fields (OM_UPD_*) of *desc into
// the LRU entry; set and clear add or take out the descriptor's attribute
// bits from those the entry had. -20109 when absent; -20111 in any other
// database.
int omUpdate(dsmContext* ctx, int32_t number, uint32_t type, const omdesc* desc, uint32_t flags);
// Index activation: stores `mode` and fixes (fixed 1) or unfixes the
// index's LRU entry; *raised 1 when the fixed limit was raised to
// -omsize / 2. 0, -20102 for a non-index, -20110 at the limit, the row
// read's failure, or -1 for a row whose area is not open (its blocks
// unchecked: no entry is made for it).
int omModeUpdate(dsmContext* ctx, uint32_t type, int32_t number, uint16_t mode, int fixed,
                 int* raised);
// Puts a raised fixed limit back to -omsize / 4 when no more entries than
// that are fixed: 0, else -1.
int omMaxFixedReset(dsmContext* ctx);
// Unfixes every LRU entry fixed by the calling user.
void omClearFixed(dsmContext* ctx);
// Makes `entry` the most recently used of `part`'s ring.
void omDoLru(dsmContext* ctx, omCacheEntry* entry, int part);
// The least recently used unfixed entry of `part`, off its chain (fatal
// 12844 when every entry is fixed).
omCacheEntry* omGetLru(dsmContext* ctx, int part);
// Fills the preload part from the object rows (the broker at open).
int omCachePreload(dsmContext* ctx);

// ---- object rows and numbers ------------------------------------------------------

// Reads the object's `_StorageObject` row into *desc: 0, -20011 in a
// temporary database, -1215 without a row, or -1 (area 0 then). Indexes
// 1027 and 1028 of area 1 take their roots from the control block.
int omGet(dsmContext* ctx, uint32_t type, int32_t number, omdesc* desc);
// The rowid of the object's `_StorageObject` row through index 1026 (its
// root from the master block, not the cache): 0, -1 when no key can be
// built, -1215 without a row, or a find's code.
int omGetObjectRowId(dsmContext* ctx, uint32_t type, int32_t number, int64_t* rowid);
// The index 1026 key (database recid, type, number) of an object, kind 2,
// its head (root, object block, area, index, unique) filled: 0 or -1.
int omBuildKey(dsmContext* ctx, dsmKey* key, uint32_t type, int32_t number);
// A descriptor to read schema tables without the cache: -1 when desc is null.
int omFetchDummy(dsmContext* ctx, uint32_t type, int32_t number, int32_t area, omdesc* desc);
// Reads and decodes the `_StorageObject` row at `rowid`; desc, number and
// type may each be null (with desc null only the number is read). 0 or -1.
int omGetObjectRecord(dsmContext* ctx, int64_t rowid, omdesc* desc, int16_t* number,
                      uint32_t* type);
// Decodes a `_StorageObject` row image of `length` bytes (at most 256:
// longer gives 7137) as omGetObjectRecord does. 0 or -1 (7137, 7138: a
// field missing, or a number or associate outside 16 bits).
int omDecodeObjectRecord(dsmContext* ctx, const uint8_t* row, int32_t length, omdesc* desc,
                         int16_t* number, uint32_t* type);
// A free object number in *number: 0 or an error. Temporary database: the
// next uncached number. Otherwise one above the highest in use (1 when
// none; indexes below 994, or past 1093 once every number up to 994 is
// taken), else the highest gap below it; -1215 (7142) when every number
// is taken.
int omGetNewObjectNumber(dsmContext* ctx, uint32_t type, int32_t* number);
// The object's area and object block through the cache; table 0 is fatal
// (12843). 0 or omFetch's error.
int omIdToArea(dsmContext* ctx, uint32_t type, int32_t number, int32_t* area,
               int64_t* objectBlock);
// The object block of desc's object from its area's object list: 0, or -1
// when it is not listed.
int omObjectDescFixup(dsmContext* ctx, uint32_t type, omdesc* desc);

// ---- notes ------------------------------------------------------------------------

inline constexpr uint8_t RL_OBJECT_CREATE = 52;
inline constexpr uint8_t RL_OBJECT_UPDATE = 53;
inline constexpr uint8_t OM_NOTE_LENGTH = 56;

// Builds an object note (RL_OBJECT_CREATE or RL_OBJECT_UPDATE; the new
// object block is written for the update only) in `note`, OM_NOTE_LENGTH
// bytes.
void omBuildNote(uint8_t* note, uint8_t code, uint32_t type, int32_t number, int32_t area,
                 int64_t objectBlock);
// Logical undo of the object notes: forgets the cached entry. Any other
// code is fatal (7144).
void omUndo(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data);
// Verify handler of the object notes.
void omNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                  const uint8_t* data, int* errors);

}  // namespace dak
