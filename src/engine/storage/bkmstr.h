// The master block and extent headers outside the buffer pool: the format
// version check, reading and writing the master block on the open path and
// in offline utilities, the defaults of old master blocks, and the stamping
// and verification of extent-header dates at open (mstrblk_format.h and
// exthdr_format.h hold the layouts).
#pragma once

#include <cstdint>

#include "engine/storage/exthdr_format.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

struct dsmContext;
struct bkAreaTable;
struct bkAreaDesc;
struct bkExtentDesc;

// Flag of bkDbVersionCheck: also give message 1609.
inline constexpr int BKVERS_EXPLAIN = 0x40;

// Answers of bkReadMasterBlock and bkWriteMasterBlock.
inline constexpr int BKMB_OK = 0;
inline constexpr int BKMB_NOOPEN = -1;
inline constexpr int BKMB_VERSION = -2;
inline constexpr int BKMB_IOERROR = 1;
inline constexpr int BKMB_NOMEMORY = 255;

// The control block (block 1 of the structure file), its first 288 bytes.
struct bkControlBlock {
  uint8_t hdr[16];
  uint32_t areaRoot;
  uint32_t unused20;
  uint32_t areaExtentRoot;
  uint32_t unused28;
  char d1PathName[256];
};
static_assert(sizeof(bkControlBlock) == 288);

// 0 when the version bits are 150 (or the caller is the conversion
// utility); else message 44 (and 1609 with BKVERS_EXPLAIN) and -1.
int bkDbVersionCheck(dsmContext* ctx, uint16_t dbVersion, int flags);
// Reads the master block of the database at `dbPath` into `image`, using
// the structure file's descriptor `fd` when it is not -1.
int bkReadMasterBlock(dsmContext* ctx, const char* dbPath, MSTRBLK* image, int fd);
// Writes `image` as block 1 of the schema area's first extent.
[[nodiscard]] int bkWriteMasterBlock(dsmContext* ctx, const char* dbPath, const MSTRBLK* image);
// Applies the defaults of fields an older master block leaves 0; the number
// applied.
int bkFixMasterBlock(dsmContext* ctx, MSTRBLK* image);
// The block size from the structure file's first 40 bytes; 0 when they
// cannot be read whole, after 3543 naming `path`.
int32_t bkGetDbBlockSize(dsmContext* ctx, int fd, const char* path);

// The time the next writable open stamps: the clock, raised above the
// last open the master block records and above both dates the structure
// file's header carries (a copy takes over its source's master block,
// whose last open may lie below the target's stamps), so that no two opens
// ever stamp one slot with the same date and an extent kept from an
// earlier open always differs.
uint32_t bkNextOpenTime(uint32_t clock, uint32_t lastOpen, const EXTHDR& structHdr);

// Stamps every extent's last-open date in `slot` with `openTime` (and the
// structure file's dateVerification := slot, last): 0 or 2.
int bkUpdateExtentHeaders(dsmContext* ctx, uint32_t openTime, int slot, bkAreaTable* areas);
// Checks the area's extent headers against the structure file's: 0 or 2.
int bkVerifyExtentHeader(dsmContext* ctx, const EXTHDR* structHdr, bkAreaDesc* area);
// The block version a log reader expects: `fallback`, or the test
// override in the environment variable `variable` when its value is one
// decimal digit. Any other value (longer, empty, not a digit) is ignored,
// never cut to its first character: "66" does not stand for 6.
uint32_t bkLogVersionExpected(const char* variable, uint32_t fallback);
// Version checks of log extents (block 1 after the header): 0 or 2; the
// expected version is 7, or BKBIVERSIONNUMBER and BKTLVERSIONNUMBER as
// bkLogVersionExpected reads them.
int bkCheckBiVersion(dsmContext* ctx, bkAreaDesc* area, bkExtentDesc* ext);
int bkCheckTLVersion(dsmContext* ctx, bkAreaDesc* area, bkExtentDesc* ext);
// The after-image extent's version when it is busy or full: 0 (also for an
// empty extent), 2 (message 508), or -1 when block 1 cannot be read.
int bkCheckAiVersion(dsmContext* ctx, bkAreaDesc* area, bkExtentDesc* ext);

// The IPC identifiers of a database's shared memory and semaphore set, -1
// when there is none: the ids a creator finds in the master block (the
// previous ones) and those of the running server.
struct dbIpcIds {
  int32_t prevSemid;
  int32_t semid;
  int32_t prevShmid;
  int32_t shmid;
};
static_assert(sizeof(dbIpcIds) == 16);

// Records the server's ids in the master block (the broker only): 0 or -1,
// or the read result when the master block cannot be read.
int bkPutIPC(dsmContext* ctx, const char* dbPath, const dbIpcIds* ids);
// Fills `ids` from the master block (nothing for an empty database): 0 or -1.
int bkGetIPC(dsmContext* ctx, const char* dbPath, dbIpcIds* ids);

// Answers of bkInvalidateIndexes.
inline constexpr int BKIX_DONE = 0;
inline constexpr int BKIX_NOT_SINGLE_USER = 1;
inline constexpr int BKIX_ALREADY_MARKED = 2;
inline constexpr int BKIX_AI_ON = 3;
// Marks every index of the open single-user database as needing a rebuild
// (DBIXBUILD) and writes the master block; -1 when it cannot be written.
int bkInvalidateIndexes(dsmContext* ctx);

}  // namespace dak
