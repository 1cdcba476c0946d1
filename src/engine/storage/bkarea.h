// Areas and extents as the engine holds them while a database is open: one
// area descriptor per area (`bkAreaDesc`) followed by the descriptors of its
// extent files (`bkExtentDesc`), and the area table that names them by area
// number. The first process builds them at open from the schema rows of
// `_Area` and `_AreaExtent` (bkopen.h); tests and the probe also build them
// from extent records with bkLoadFileTable.
//
// In a private environment the records live in process memory and their
// shared pointers are plain addresses.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

// Area kinds (`_Area-type`).
inline constexpr int32_t DSMAREA_TYPE_BI = 3;
inline constexpr int32_t DSMAREA_TYPE_TL = 4;
inline constexpr int32_t DSMAREA_TYPE_DATA = 6;
inline constexpr int32_t DSMAREA_TYPE_AI = 7;

inline constexpr int32_t DSMAREA_CONTROL = 1;  // the structure file
inline constexpr int32_t DSMAREA_BI = 3;
inline constexpr int32_t DSMAREA_SCHEMA = 6;   // first data area, master block
inline constexpr int32_t DSMAREA_MAX = 32000;

// Extent type flags (`_Extent-type`): bits 0-1 the kind, then the marks.
inline constexpr uint8_t BKETYPE_AI = 0;
inline constexpr uint8_t BKETYPE_DATA = 1;
inline constexpr uint8_t BKETYPE_BI = 2;
inline constexpr uint8_t BKETYPE_TL = 3;
inline constexpr uint8_t BKETYPE_KIND = 0x03;
inline constexpr uint8_t BKETYPE_RAW = 0x08;
inline constexpr uint8_t BKETYPE_NODATECHECK = 0x10;  // left out of date checks and stamps
inline constexpr uint8_t BKETYPE_FIXED = 0x20;

// Extent open modes (bkOpenOneFile).
inline constexpr int32_t BKOPEN_BUFFERED = 1;    // buffered descriptor only
inline constexpr int32_t BKOPEN_BOTH = 3;        // buffered and synchronous
inline constexpr int32_t BKOPEN_UNBUFFERED = 4;  // synchronous descriptor only

// I/O counters of an extent, in the order the transfer routines take them.
struct bkIoCounters {
  int64_t bufferedWrites;
  int64_t unbufferedWrites;
  int64_t bufferedReads;
  int64_t unbufferedReads;
};

struct bkExtentDesc {
  int64_t extlen;         // bytes of data blocks, not counting the header block
  int64_t extFirstOffset; // byte offset of the first data block (one block)
  int32_t blockSize;
  uint32_t blockShift;    // log2 of the block size
  int64_t extEndOffset;   // kept by the extension writer
  char* qpath;            // the file's path (NUL-terminated)
  int32_t ioSlot;         // I/O-table slot, -1 none
  int32_t openMode;       // BKOPEN_*
  uint16_t extIncrement;  // extension increment in blocks
  uint8_t extentType;     // BKETYPE_* flags; 0 ends a list
  bkExtentDesc* qself;
  bkIoCounters io;        // transfer counters (bkioRead, bkioWrite)
  int64_t blockWrites, blockReads, extensions;
  int64_t maxSize;        // of a variable extent, in units of 1024 bytes (0 none)
  bkExtentDesc* qnext;    // next chunk of descriptors (last slot of a full chunk)
};

// The slot after `x` in its area's list: a slot whose link is set continues
// the list in the chunk it names. The area's extent count says where the
// list ends (a variable after-image extent has type flags 0, so those
// cannot).
inline bkExtentDesc* bkxtnNextExtent(bkExtentDesc* x) { return x->qnext ? x->qnext : x + 1; }

struct bkAreaDesc {
  int64_t endDbkey;       // (total blocks + 1) << record bits
  int64_t clusterMark;
  int64_t hiWaterBlock;
  int64_t backupPos, backupEnd;
  int64_t freeChainFirst, rmChainFirst, lockChainFirst;
  uint32_t areaNumber;
  int32_t areaType;       // DSMAREA_TYPE_*
  int64_t freeChainCount, rmChainCount, lockChainCount;
  uint32_t blockSize;
  uint32_t numExtents;
  int32_t extentSlots;    // extent slots held in the descriptor itself
  int32_t overflowChunks;
  int32_t attributes;     // `_Area-attrib`
  uint16_t recbits;
  uint16_t clusterSize;
  uint16_t version;       // 1 Type I, above 1 Type II
  uint8_t extendWarned;
  uint8_t altBufferPool;
  void* qaiEntry;         // after-image extent-table entry
  bkExtentDesc extents[1];  // numExtents descriptors, then a zeroed one
};

// The area table: slot n names area n (slot 0 unused).
struct bkAreaTable {
  int32_t slots;          // maximum areas + 1
  int32_t highest;        // highest area number in use
  bkAreaDesc** areas;
};

// One extent as the schema rows describe it (the load's input).
struct bkExtentRecord {
  uint8_t extentType;     // BKETYPE_* flags
  int64_t size;           // `_Extent-size`, units of 1024 bytes
  const char* path;
};

// Makes an area descriptor with `count` extents in record order: paths
// copied, I/O slot -1, a fixed extent's size (record size x 1024) or a
// variable one's maximum size. Null after message 548 when out of memory.
bkAreaDesc* bkLoadFileTable(dsmContext* ctx, int count, const bkExtentRecord* records);
// Frees what bkLoadFileTable made.
void bkFreeFileTable(bkAreaDesc* area);
// Frees the area's extents (their paths and later chunks), leaving it none;
// their I/O slots must be dropped first.
void bkFreeExtents(bkAreaDesc* area);

// Makes the context's area table with `slots` slots (empty), replacing none;
// 0, or -1 when one exists already or memory is short (1450 issued).
int bkAreaTableCreate(dsmContext* ctx, int32_t slots);
// Puts `area` into the table at its number (raising the highest area in
// use); 0, or -20006 when the number does not fit the table.
int bkAreaTablePut(dsmContext* ctx, bkAreaDesc* area);
// Frees the table and every area in it.
void bkAreaTableFree(dsmContext* ctx);

inline constexpr int BK_NO_AREA_TABLE = -20005;
inline constexpr int BK_NO_SUCH_AREA = -20006;
inline constexpr int BK_NO_EXTENTS = -20007;

// The first extent of `area`: 0, -20005, -20006 or -20007.
int bkGetAreaFtbl(dsmContext* ctx, int32_t area, bkExtentDesc** first);
// The same with the area descriptor; -20006 for an area above 32000.
int bkAreaFtblGet(dsmContext* ctx, int32_t area, bkExtentDesc** first, bkAreaDesc** desc);
// The descriptor of `area` in table `t` as bkAreaFtblGet finds it, or null
// (no table, an area outside it or above 32000, an empty slot). Inline:
// redo's row handlers ask it once a note.
inline bkAreaDesc* bkAreaDescAt(const bkAreaTable* t, int32_t area) {
  if (!t || area < 0 || area > DSMAREA_MAX || area >= t->slots) return nullptr;
  return t->areas[area];
}
// Total blocks of the area's extents, or the lookup's code.
int64_t bkflen(dsmContext* ctx, int32_t area);

}  // namespace dak
