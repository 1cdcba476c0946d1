// The opening of a database's files by the first process: the area table
// built from the `_Area` and `_AreaExtent` rows (read through indexes 1027
// and 1028, whose roots the structure file's control block holds), every
// extent opened and sized, its header checked against the structure file,
// each data area's size reconciled with its object block, and the extent
// headers stamped with the open time.
//
// The row decoding (bkAreaRowDecode, bkExtentRowDecode) works on a row
// image alone, so that it can be fed arbitrary bytes; everything else needs
// an engine context with its structure file open and its master block read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/storage/bkarea.h"

namespace dak {

struct dsmContext;
struct bkControlBlock;
struct EXTHDR;

// An extent's file by device and inode, with the path it is open under.
struct bkExtentFile {
  dev_t dev;
  ino_t ino;
  const char* path;
};
// The files of the table's extents, sorted by device and inode, the
// table's order kept among equals. Raw devices are left out: they hold
// several extents at their recorded offsets.
std::vector<bkExtentFile> bkExtentFiles(const bkAreaTable* table);
// The order of that list, and whether two entries name one file.
inline bool bkExtentFileBefore(const bkExtentFile& l, const bkExtentFile& r) {
  return l.dev != r.dev ? l.dev < r.dev : l.ino < r.ino;
}
inline bool bkSameFile(const bkExtentFile& l, const bkExtentFile& r) {
  return l.dev == r.dev && l.ino == r.ino;
}

// Open-flag bits read here (the environment open's mode).
inline constexpr int BKOPEN_FLAG_FILES = 0x01;        // also: the log area may be empty
inline constexpr int BKOPEN_FLAG_FULL = 0x02;
inline constexpr int BKOPEN_FLAG_READONLY = 0x10;
inline constexpr int BKOPEN_FLAG_AIREQUIRED = 0x2000;  // after-image extents required
inline constexpr int BKOPEN_FLAG_CONTROL = 0x8000;     // control area (and area 6) only

// The longest `_Area` and `_AreaExtent` row the open reads, and the longest
// extent path a row may hold.
inline constexpr int32_t BK_AREA_ROW_MAX = 333;
inline constexpr int32_t BK_EXTENT_PATH_MAX = 301;
// Room for an extent path after a leading "." became the database's directory.
inline constexpr int32_t BK_EXTENT_PATH_ROOM = 640;
// The most extents an area is read with.
inline constexpr int32_t BK_EXTENTS_MAX = 1024;

// One `_Area` row as the open uses it.
struct bkAreaRow {
  int32_t number;
  int32_t type;
  int32_t attributes;    // 0 when unknown
  uint16_t version;      // 1 Type I, above 1 Type II
  uint16_t clusterSize;  // 0 read as 1
  uint16_t recbits;
};

// One `_AreaExtent` row: its type flags, size (units of 1024 bytes) and
// path, a leading "." replaced by the database's directory.
struct bkExtentRow {
  uint8_t type;
  int64_t sizeKb;
  char path[BK_EXTENT_PATH_ROOM];
};

// Answers of the row decoders.
inline constexpr int BKROW_OK = 0;
inline constexpr int BKROW_TOO_LONG = -1;  // after message 7108 / 7112
inline constexpr int BKROW_MISSING = -2;   // a field the open needs is absent or unknown

// Decodes an `_Area` row of `length` bytes (never reading past them).
int bkAreaRowDecode(dsmContext* ctx, const uint8_t* row, int32_t length, bkAreaRow* out);
// Decodes an `_AreaExtent` row; `dbPath` is the database's path (with or
// without ".db"), whose directory a path starting with "." is taken from.
int bkExtentRowDecode(dsmContext* ctx, const uint8_t* row, int32_t length, const char* dbPath,
                      bkExtentRow* out);
// The path a recorded extent path names for the database at `dbPath`: a
// path starting with "." is the database's directory followed by the rest
// after the "."; false when it does not fit `room` bytes.
bool bkExtentPathResolve(const char* recorded, const char* dbPath, char* out, size_t room);

// Opens the database's areas and extents (the first process only): the
// buffer pool, the area load, the open dates in the master block. 0 or an
// error code (2 after the load's message).
int bkOpen(dsmContext* ctx, int flags);
// Loads every area: 0, 2, or -1 when an area lies above the maximum-areas
// setting (13795).
int bkLoadAreas(dsmContext* ctx, int flags);
// Walks the `_Area` rows of areas 2 to 32000 (only area 6 when `area6Only`)
// and builds each area but 6 (only 6 when `area6Only`): 0, or -1 / 2 after
// its message.
int bkForEachArea(dsmContext* ctx, int flags, bkAreaTable* table, const bkControlBlock* cb,
                  const EXTHDR* structHdr, bool area6Only);
// The `_AreaExtent` rows of `area` in extent order (at most 1024) into
// `out`, with their count: 0, or -1 after a message.
int bkForEachExtent(dsmContext* ctx, uint32_t extentRoot, int32_t area, int* count,
                    bkExtentRow* out);
// Control-area-only open: area 1 from the structure file, area 6 from the
// control block's `d1PathName` (left out when the open is read-only). 0 or 2.
int bkOpenControlArea(dsmContext* ctx, int flags, bkAreaTable* table, const bkControlBlock* cb,
                      const EXTHDR* structHdr);
// Builds one area from its extent records, opens and sizes its files,
// checks their headers (when `structHdr` is given) and reconciles a data
// area's size with its object block: 0 and *out, or 2 after a message.
int bkBuildExtentTable(dsmContext* ctx, int flags, int32_t kind, int32_t area, uint16_t version,
                       uint16_t clusterSize, uint16_t recbits, bkAreaDesc** out, int count,
                       const bkExtentRecord* records, const EXTHDR* structHdr);

// Opens every extent of `area` that has no I/O slot yet: 0 or 2 (message 43).
int bkOpenFilesBuffered(dsmContext* ctx, bool readOnly, bkAreaDesc* area);
// Adds or swaps in the synchronous descriptors the area's kind wants: 0 or 2.
int bkOpenFilesUnBuffered(dsmContext* ctx, bkAreaDesc* area);
// Sizes every extent of `area` from its file (fatal 10735): 0, or 2 after
// 9444 for a fixed extent shorter than its recorded size, or after 17681
// for one cut inside its header block.
int bkSetFiles(dsmContext* ctx, bkAreaDesc* area);
// Cuts before-image extent sizes to whole blocks (9443), then checks them.
int bkTrimExtents(dsmContext* ctx, bkAreaDesc* area, int32_t blockSize, const char* dbPath);
// Mode bits of bkCheckBlocksize.
inline constexpr int BKCHECK_FIXED = 1;
inline constexpr int BKCHECK_ALL = 2;
// Checks extent sizes against `blockSize` (4521, 4522): 0, or 1 when any
// message was given.
int bkCheckBlocksize(dsmContext* ctx, int32_t blockSize, int mode, bkExtentDesc* first,
                     const char* dbPath);
// Widens an object block of the older layout (`old`, `blockSize` bytes)
// into the current one in `out` (the same size): header kept, body rebuilt.
void bkObjblkConv(dsmContext* ctx, uint8_t* out, const uint8_t* old, int32_t blockSize);
// Opens every extent of areas 0 to `highest` read-write: 0 or -1 (message 43).
int bkOpenAllFiles(dsmContext* ctx, int32_t highest);

}  // namespace dak
