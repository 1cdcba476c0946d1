// The storage schema that the structure commands keep themselves, below
// the storage-manager API: the `_Area` (-71) and `_AreaExtent` (-72) rows
// of the control area (area 1) with their indexes 1027 and 1028, whose
// roots live in the control block (`areaRoot`, `areaExtentRoot`), and the
// `_StorageObject` rows (-70) of the schema area with index 1026, whose
// root is `mb_objectRoot`. Key components come from engine/index/syskeys.h.
//
// Row layouts (field positions; integers unless marked):
//   _Area         1 table -71, 2 version (1 when the cluster size is 1,
//                 else 7), 3 number, 4 name (character), 5 type (3 BI,
//                 4 TL, 6 data, 7 AI), 6 block (64-bit) 0, 7 attrib 0,
//                 8 cluster size (small), 9 block size, 10 record bits
//                 (data areas; else 0), 11 extents, 12 misc[8] empty
//   _AreaExtent   1 table -72, 2 `_Area` recid (64-bit), 3 version 1,
//                 4 extent number, 5 area number, 6 type flags, 7 attrib 0,
//                 8 system 0, 9 size in KB (0 variable; rounded, below),
//                 10 path (character)
//   _StorageObject 1 table -70, 2 `_Db` recid (64-bit), 3 type (1 table,
//                 2 index), 4 number (small), 5 associate type,
//                 6 associate (small), 7 area, 8 object block (64-bit),
//                 9 root (64-bit), 10 attributes, 11 system, 12 misc[8]
//                 empty; 13 and 14 (the limits) left unknown
//
// Every routine that changes a row or an index runs inside the caller's
// transaction on a context connected to the database, with the context's
// in-service counter raised around each engine call and the user's
// schema-update flag set around each index insertion.
#pragma once

#include <cstdint>
#include <vector>

namespace dak {

struct dsmContext;

// `_Extent-type` flags: the kind in the low two bits (0 after-image,
// 1 data, 2 before-image, 3 transaction log), then created by the
// database, raw, fixed.
inline constexpr int32_t MVEXT_CREATED = 4;
inline constexpr int32_t MVEXT_RAW = 8;
inline constexpr int32_t MVEXT_FIXED = 32;

// `_Area-type` values.
inline constexpr int32_t MVAREA_BI = 3;
inline constexpr int32_t MVAREA_TL = 4;
inline constexpr int32_t MVAREA_DATA = 6;
inline constexpr int32_t MVAREA_AI = 7;

// The encryption-policy area's name: the one name a lookup compares exactly.
inline constexpr const char* kMvEncryptionAreaName = "Encryption Policy Area";

// Lookup results.
inline constexpr int MVREC_NOT_FOUND = -1215;

// Length of a row buffer when the caller gives 0.
inline constexpr uint32_t kMvAreaRowDefault = 288;

// ---- pure row work ----------------------------------------------------------------------

// The extent size stored for `sizeKb` in a database of `blockSize` bytes:
// with u = 16 blocks in KB, a multiple of u (0 too) stays; a raw extent
// above u is rounded down to a multiple of u; any other size becomes
// u * floor((size + 15 blocks) / u), up only when more than one block past
// a multiple. *remainder (when given) gets size mod u.
uint64_t mvRoundExtentSize(uint64_t sizeKb, uint32_t blockSize, bool raw, uint64_t* remainder);

// The `_Area-blocksize` of an area of `type`: the log block sizes of the
// master block for BI (mb_biblksize) and AI (mb_aiblksize), 16384 for the
// transaction log, the database block size for data areas. 0 when the
// context has no master block.
int32_t mvAreaBlockSize(dsmContext* ctx, int32_t type);

// Formats an `_Area` row into `row` (bufSize bytes), its length in
// *rowLen. `blockSize` is field 9. 0, or -1 (6988 for a type other than
// 3, 4, 6 or 7; -1 also when the row does not fit).
int mvBuildAreaRecord(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, int32_t areaNumber,
                      const char* name, int32_t type, int32_t extents, uint16_t recbits,
                      uint16_t clusterSize, int32_t blockSize);
// Formats an `_AreaExtent` row; the size is rounded for `dbBlockSize`
// (6834 and 6835 when it changes), and refused (13704) when the rounded
// size does not fit the row's 32-bit size field. 0 or -1.
int mvBuildExtentRecord(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, int64_t areaRecid,
                        int32_t extentNumber, int32_t areaNumber, int64_t sizeKb,
                        int32_t typeFlags, const char* path, uint32_t dbBlockSize);
// Formats a `_StorageObject` row (fields 2 to 11 as given). 0 or -1.
int mvFormatObjectRecord(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, int64_t dbRecid,
                         int32_t objectType, int16_t number, int32_t associateType,
                         int16_t associate, int32_t area, int64_t objectBlock, int64_t root,
                         int32_t attributes, int32_t system);

// ---- writers (inside the caller's transaction) ----------------------------------------

// Creates the `_Area` row and its index 1027 entry; with *root 0 index
// 1027 is created first in area 1 and its root returned. The new row's
// recid, or 0 when anything failed.
int64_t mvAddAreaRecord(dsmContext* ctx, int32_t areaNumber, const char* name, int32_t type,
                        int32_t extents, int64_t* root, uint16_t recbits, uint16_t clusterSize);
// Creates the `_AreaExtent` row and its index 1028 entry (index 1028 made
// first when *root is 0). `unused` is not read. The insertion's status
// (0), or -1.
int mvAddExtentRecord(dsmContext* ctx, int64_t areaRecid, int32_t extentNumber,
                      int32_t areaNumber, int64_t sizeKb, int32_t unused, int32_t typeFlags,
                      const char* path, int64_t* root);
// Creates a `_StorageObject` row (`_Db-recid` from mb_dbrecid) in area 6
// and its index 1026 entry (index 1026 made first when *root1026 is 0).
// The insertion's status (0), or -1. *rowid (when given) gets the row's
// recid.
int mvBuildObjectRecord(dsmContext* ctx, int32_t area, int16_t number, int32_t associateType,
                        int16_t associate, int32_t objectType, int32_t attributes,
                        int64_t objectBlock, int64_t root, int32_t system, int64_t* root1026,
                        int64_t* rowid = nullptr);
// builddb: `_Object-root` of the rows of indexes 1027 and 1028 set to the
// control block's roots. 0 or -1 (6982 when a rewrite fails).
int mvUpdObjectRecord(dsmContext* ctx);
// Stores `value` in field `field` of row `recid` of schema table `table`
// (area 1). 0, or -1 after 6977 (read), 6978 (store) or 6979 (rewrite).
int mvUpdateRecord(dsmContext* ctx, int64_t recid, int32_t table, int32_t value, uint32_t field);
// The same for a character field: 6980, 6981, 6982.
int mvUpdateRecordText(dsmContext* ctx, int64_t recid, int32_t table, const char* value,
                       uint32_t field);
// Removes the area's index 1027 entry and deletes its row. 0 or -1.
int mvDeleteAreaRecord(dsmContext* ctx, int64_t recid, int32_t areaNumber, const char* name,
                       const char* command);
// Removes the (area, extent) index 1028 entry and deletes the row. 0 or -1.
int mvDeleteExtentRecord(dsmContext* ctx, int64_t recid, int32_t extentNumber,
                         int32_t areaNumber, const char* path, const char* command);

// ---- lookups ------------------------------------------------------------------------------

// One `_Area` row through index 1027 (root from `controlBlock`, an image
// of block 1 of area 1). *areaNumber non-zero: by number (with `name`
// given, field 4 is copied into it, 256 bytes at most, NUL-ended); 0: by
// name, ignoring case except for the encryption-policy area, and the
// number found is returned in it. `row` (when given) receives the row,
// *length bytes at most (0: 288). 0 when found; -1215 none; -1 otherwise,
// with *length set to the row's length when the row did not fit.
// `recbits` and `clusterSize` (when given) get fields 10 and 8. A row the
// index leads to that is not an `_Area` row (17981), or by number not the
// row of the number asked for (17978), is -1; so is, by number, a name
// longer than 255 bytes to copy (17989). By name a row whose name is
// longer than 256 bytes is no match.
int mvAreaRowidFind(dsmContext* ctx, const uint8_t* controlBlock, char* name,
                    int32_t* areaNumber, int64_t* recid, uint8_t* row, uint32_t* length,
                    int16_t* recbits, int16_t* clusterSize);
// The `_AreaExtent` row of (area, extent) through index 1028: its path
// into `path` (301 bytes), *recid, and (when `row` is given) the first
// min(length, 333) bytes of it. 0 or -1 (6984 none, 6983 too long, 6985
// unreadable, 17981 not an `_AreaExtent` row, 17979 the row of another
// area or extent, 17988 a path longer than 300 bytes: never cut). Extent
// number 0 is not supported.
int mvExtentRowidFind(dsmContext* ctx, const uint8_t* controlBlock, char* path,
                      int32_t extentNumber, int32_t areaNumber, int64_t* recid, uint8_t* row,
                      uint32_t length);
// The number of `_StorageObject` rows whose area is `areaNumber`; -1 when
// the rows cannot be walked.
int mvNumberOfObjectsInArea(dsmContext* ctx, int32_t areaNumber);
// The number of `_StorageObject` rows of each area into `perArea` (indexed
// by area number, grown as needed); 0, or -1 when the rows cannot be
// walked to the index's end or an entry leads to a row of another table
// (17981).
int mvObjectsPerArea(dsmContext* ctx, std::vector<int>* perArea);

// ---- one block of an area ----------------------------------------------------------------

// Reads block `dbkey` of `area` into `buffer` through a private buffer
// control (`flag` its one-byte flag): the extent and offset resolved by
// the block layer. The block layer's status.
int mvReadBlock(dsmContext* ctx, int32_t area, uint8_t flag, int64_t dbkey, uint8_t* buffer,
                int readFlags);
// The same for a write (the block layer's write with `writeFlags` + 1);
// `addressOption` goes to the address resolution.
int mvWriteBlock(dsmContext* ctx, int32_t area, uint8_t flag, int64_t dbkey, int addressOption,
                 uint8_t* buffer, int writeFlags);

}  // namespace dak
