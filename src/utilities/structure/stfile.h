// Structure description files (".st"): the plain-text list of every extent
// of a database, its reader `mvrdstr` with the line getter `mvLineGet` and
// the extent-name builder `bldnam`, the free-space check
// `mvCheckDiskSpace` with `mvgetInitSize`, and the writer of the minimal
// default file `mvCreateStFile`. The line grammar and the order of the
// checks are in this folder's README.
//
// The reader produces one `mvStExtent` per extent line. The record lives in
// memory only (the caller's array), but its layout is fixed so that every
// caller (create, restore, copy, add, repair) shares one shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dak {

struct dsmContext;
struct EXTHDR;

// Longest content line of a structure description file, and longest path.
inline constexpr int kMvStLineMax = 300;
inline constexpr int kMvStPathMax = 300;
// Longest area name the file may give.
inline constexpr int kMvStNameMax = 32;
// Buffer of the extent file name ("sales_7.d3"): 38 characters and a NUL.
inline constexpr int kMvStExtNameBuf = 39;
// Records per block bits and cluster size not set yet.
inline constexpr uint16_t kMvStUnset = 1024;
// Highest area number.
inline constexpr uint32_t kMvStMaxArea = 32000;
// Most extents of one data area.
inline constexpr uint32_t kMvStMaxExtents = 1024;

// Record flags: bits 0-1 the kind, then the file's state.
inline constexpr uint8_t MVST_KIND_MASK = 0x03;
inline constexpr uint8_t MVST_KIND_AI = 0;
inline constexpr uint8_t MVST_KIND_DATA = 1;
inline constexpr uint8_t MVST_KIND_BI = 2;
inline constexpr uint8_t MVST_KIND_TL = 3;
inline constexpr uint8_t MVST_CREATE = 0x04;  // the file does not exist: create it
inline constexpr uint8_t MVST_RAW = 0x08;     // a character or block device
inline constexpr uint8_t MVST_FIXED = 0x20;   // fixed size

// One extent line.
struct mvStExtent {
  uint32_t size;          // KB: exact (fixed), maximum (variable), 0 none given
  int32_t offset;         // KB into a raw device (0 from the reader)
  uint32_t areaNumber;    // 0 until assigned
  uint32_t extentNumber;  // within its area, from 1
  uint16_t recordBits;    // log2 of the records per block; kMvStUnset
  uint16_t clusterSize;   // 1, 8, 64 or 512; kMvStUnset
  uint8_t flags;          // MVST_* bits
  char path[kMvStPathMax + 1];  // full path of the extent file
  char areaName[64];      // at most 32 characters from the file
  uint8_t status;         // how structure add added the extent; 0 from the reader
};

static_assert(offsetof(mvStExtent, size) == 0);
static_assert(offsetof(mvStExtent, offset) == 4);
static_assert(offsetof(mvStExtent, areaNumber) == 8);
static_assert(offsetof(mvStExtent, extentNumber) == 12);
static_assert(offsetof(mvStExtent, recordBits) == 16);
static_assert(offsetof(mvStExtent, clusterSize) == 18);
static_assert(offsetof(mvStExtent, flags) == 20);
static_assert(offsetof(mvStExtent, path) == 21);
static_assert(offsetof(mvStExtent, areaName) == 322);
static_assert(offsetof(mvStExtent, status) == 386);
static_assert(sizeof(mvStExtent) == 388);

// Reader modes (bits).
inline constexpr int MVRD_CREATE = 0x1;
inline constexpr int MVRD_ADD = 0x10;
inline constexpr int MVRD_REPAIR = 0x80;
inline constexpr int MVRD_BUILDDB = 0x200;
inline constexpr int MVRD_RBCREATE = 0x400;
inline constexpr int MVRD_CREATE_KINDS = MVRD_CREATE | MVRD_REPAIR | MVRD_BUILDDB | MVRD_RBCREATE;

// What the reader takes from the start-up settings, and what it leaves for
// the database being made. The driver fills it before a structure command.
struct mvStSettings {
  int relative = 0;      // -relative: extent paths stored as "./name"
  int32_t maxAreas = 0;  // -maxAreas: highest area number allowed (0: not set)
  int addOnline = 0;     // the add works on a database that runs online
  int verbose = 0;       // a create lists each extent as it is formatted
  int largeFiles = 0;    // out: a size above 0x1fffff KB switched large files on
};
extern mvStSettings mvstSettings;

// A structure description file open for reading: a descriptor and the bytes
// read ahead. Not copyable.
struct mvStInput {
  int fd = -1;
  const char* path = "";  // the file's name, for a read's failure
  size_t pos = 0, len = 0;
  bool eof = false;
  int err = 0;  // the error of a failed read, which ended the input short
  // The physical line being read (from 1) and its characters so far: a line
  // past kMvStPhysicalLineMax ends the input (overlong), since a file with
  // no line end (a device of zeros) would otherwise be read for ever as
  // pieces of blanks.
  int line = 1;
  size_t run = 0;
  bool overlong = false;
  bool cut = false;      // the line mvLineGet returned is longer than its `max`
  bool comment = false;  // the physical line being read is a comment
  unsigned char buf[4096];
  mvStInput() = default;
  mvStInput(const mvStInput&) = delete;
  mvStInput& operator=(const mvStInput&) = delete;
};

// The next content line into `buf` (REQUIRES max + 1 bytes): carriage
// returns and NUL bytes are read as blanks, blank lines and lines starting
// (after blanks) with "#", "*" or ":" are skipped, a line longer than `max`
// characters is returned as its first `max` with `in->cut` set (the rest
// of it skipped; a comment of any length is a comment).
// Returns the physical lines consumed (skipped ones included), or -1 at
// end of file with nothing read,
// after a failed read (`in->err` set) or once a physical line passes
// kMvStPhysicalLineMax characters (`in->overlong` set).
int mvLineGet(char* buf, mvStInput* in, int max);
// The characters a physical line may hold before the input is refused.
inline constexpr size_t kMvStPhysicalLineMax = 65536;
// After mvLineGet's -1: true when the input ended short, once said (3543
// for a failed read, 17781 for a line without an end), false at its end.
bool mvLineGetFailed(const mvStInput* in);

// Builds the full path of extent `extentNumber` of the record's kind into
// `ext->path`, from the path as written and the base name (the database
// name, or it followed by "_" and the area number); with relative paths,
// the name in the base's folder, whatever folder the line gives. 0, or 1 after message
// 6856 (path over 300 characters, or a base whose last component leaves no
// room in the 39-byte extent name) or 6857 (a file path whose last
// component is not the name built).
int bldnam(mvStExtent* ext, uint32_t extentNumber, const char* written, const char* base);
// bldnam that reports only when `report` is set: 0, 6856 or 6857.
int mvBuildName(mvStExtent* ext, uint32_t extentNumber, const char* written, const char* base,
                bool report);

// Whether extent paths are recorded relative to the structure file: the
// -relative setting or a non-empty RODAVEZI_RELATIVE. Every stored path of
// one run follows it, the control area's own included.
bool mvRelativePaths();

// The path the rows and the control block record for an extent: with
// relative paths (-relative, RODAVEZI_RELATIVE) "./" and its name, which
// every open finds beside the structure file (bldnam puts the file there),
// else the path bldnam built; a raw device's as written.
std::string mvStoredExtentPath(const mvStExtent& ext);

// The KB an extent occupies when it is created: its size when fixed, else
// the header and the blocks the format writes for a new variable extent.
uint64_t mvgetInitSize(const mvStExtent* ext, uint32_t blockSize);

// 0 when every file system holding an extent has room for them (12616 per
// file system, then 12618), else -1 (12617 for a file system that lacks
// room, 12615 when a directory cannot be examined).
int mvCheckDiskSpace(dsmContext* ctx, int count, const mvStExtent* extents, uint32_t blockSize);

// Reads the whole structure description file from `in`. `*extents` is the
// caller's array of `capacityBytes` bytes (malloc'd); it is grown with
// realloc, 50 records at a time, and stored back. `hdr` gives the block size
// (dbVersion). Returns the number of extents read, or 0 after a reported
// error (in validation mode: after every failed line was reported).
// In create and rbcreate modes every extent is then made and formatted
// (mvFormatExtentList) and the number formatted is returned.
int mvrdstr(dsmContext* ctx, const char* dbName, mvStInput* in, mvStExtent** extents,
            uint64_t* nextDbkey, EXTHDR* hdr, int refuseFixed, int mode, size_t capacityBytes,
            int* count, uint16_t* maxCluster, int validate, uint32_t* highestArea,
            uint32_t* epolicyArea);

// How many times, since the process started, a line read by mvrdstr was
// checked against an earlier line (its area, number, path or file): the
// tests' measure that a read costs in proportion to the lines that
// concern each one, not to every line before it.
uint64_t mvStLinesCompared();

// Blocks formatted after the header of a new extent: a fixed size less the
// header; a variable data extent 32 KB worth, at least a cluster, in whole
// groups of 16 blocks, less the header; a variable before-image extent
// 32 KB, an after-image or transaction-log extent 128 KB, less the header.
int64_t mvExtentFormatBlocks(const mvStExtent* ext, uint32_t blockSize);
// Makes (MVST_CREATE) or opens each extent of `list` in order and formats
// it (mvefmt), `hdr` the new database's header template whose extentType
// is set per extent; an extent number 1 restarts the dbkey at 1 << record
// bits, a later extent of a data area goes on from the previous one and
// adds its blocks to the area's object block. Returns the extents
// formatted; when a before-image extent or the schema area's first fails,
// every file the list made is removed (8374) and 0 is returned.
int mvFormatExtentList(dsmContext* ctx, mvStExtent* list, int count, uint64_t* nextDbkey,
                       EXTHDR* hdr, int mode);
// Makes sure the structure description file `path` exists. Without a
// context, a missing file is created (mode 0644 less the umask) holding
// "d <path>.d1" and "b <path>.b1" (the path without ".st", at most 74
// characters). 0 or -1 after a message.
int mvCreateStFile(dsmContext* ctx, const char* path, int listFlags);

}  // namespace dak
