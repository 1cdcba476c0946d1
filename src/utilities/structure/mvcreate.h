// Making a database's control area from a structure description file:
// `mvDbCreate`, shared by structure create, rbcreate and builddb and by the
// restore and copy commands that build a missing target.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

// mvDbCreate modes.
inline constexpr int MVCREATE_CREATE = 1;
inline constexpr int MVCREATE_BUILDDB = 512;
inline constexpr int MVCREATE_RBCREATE = 1024;
// mvDbCreate's answer when the structure file exists: not this run's.
inline constexpr int MVCREATE_EXISTS = 3;

struct mvStExtent;

// The block sizes a database can have: 1024, 2048, 4096 or 8192 bytes.
inline constexpr bool mvBlockSizeValid(uint32_t blockSize) {
  return blockSize == 1024 || blockSize == 2048 || blockSize == 4096 || blockSize == 8192;
}

// Creates the structure file `structPath` (blocks 0 to n of the control
// area) and reads the structure description file `stFile` (database
// `dbName`, block size `blockSize`) through the reader in `mode`, which
// makes and formats every extent; then writes the first master-block
// values, opens the new database through the utility open and writes the
// storage schema's first rows (mvAddVoidDbRecords). builddb takes the
// block size and dates from the existing first data extent, writes only
// the area and extent rows, and reopens the database to set the index
// roots. With `validate` the read is a check and nothing else is written.
// A block size mvBlockSizeValid refuses is refused (4521) before anything
// is made. Returns 0 (done, or a successful validation), 2 when the reader produced
// no entries, MVCREATE_EXISTS when the structure file was there (made since
// the caller's check by another run, and left as it is: 6917, or 1295 with
// EEXIST), -1 or a block-layer code after a reported failure. A failed
// create or rbcreate removes the extents this run made and the structure
// file it made, before the lock on it goes; a validation leaves its still
// empty structure file to the command function (see mvCreateAbandon for a
// run that never returns).
int mvDbCreate(dsmContext* ctx, const char* cmdName, const char* dbName, const char* stFile,
               const char* structPath, int mode, uint16_t blockSize, uint8_t validate);

// The exit road's part of a create or rbcreate that ends the process before
// mvDbCreate returns (a fatal message, the signal of a write past the file
// size limit, a terminate signal): the extents the run made and the
// structure file, when the run made it, are removed (8374), so that no
// half-made database is left for a later open or a rerun to stumble on.
// Nothing when no run is under way; a second call does nothing. Only
// unlink and a message: fit for the exit of a signal.
void mvCreateAbandon();

// Writes the storage schema's rows of a new database opened through the
// utility open: the control area's `_Area` and `_AreaExtent` rows (which
// create indexes 1027 and 1028), unless `builddb` the `_StorageObject`
// rows of tables -71, -72, -70, -67 and indexes 1027, 1028, 1026, 1025
// (index 1026 made by the first row, 1025 created here) with
// mb_objectRoot, the control block's roots, then an `_Area` row per area
// and an `_AreaExtent` row per extent of `entries` (`count` of them, as
// the reader returned them; each is marked done by clearing its area
// number). 0, or the failing call's code.
int mvAddVoidDbRecords(dsmContext* ctx, mvStExtent* entries, int count, int builddb);

// The full file name of the first extent of the schema area (area 6) that
// the structure description file `stFile` names for database `dbName`,
// into `out` (at least 301 bytes). False when none is found (4029 when the
// file cannot be opened, 3543 when a read of it fails).
bool getD1Name(const char* dbName, const char* stFile, char* out);

}  // namespace dak
