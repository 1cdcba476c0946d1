// The database environment as the driver's open and exit paths reach it:
// the lock-file test and open (`dblk`, `dbunlk`), completing the first open
// (`dbSetOpen`), the shared-memory and shutdown state read at exit
// (`dbGetShmgone`, `dbGetShutdown`) and the release of the process's block
// buffer and extent tables (`dbenvCleanup`).
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct dbcontext;

// dblk answers.
inline constexpr int kDblkOpened = 0;        // lock file made, structure file open
inline constexpr int kDblkFailed = 2;        // any other failure
inline constexpr int kDblkInUse = 5;         // the lock file's in-use answer
inline constexpr int kDblkSingleUser = 14;   // another process holds it single-user
inline constexpr int kDblkMultiUser = 16;    // a server runs the database

// Makes the database's lock file in `mode` (1 single-user, 2 multi-user)
// and opens its structure file; one of the answers above.
int dblk(dsmContext* ctx, int mode, int flag);
// Removes the lock file when this process made it.
void dbunlk(dsmContext* ctx, dbcontext* e);
// Completes the first open for the open-mode bits given: 0 or a code.
int dbSetOpen(dsmContext* ctx, const char* userName, int mode);
// Non-zero when there is no engine context or its shared memory is gone.
int dbGetShmgone(const dbcontext* e);
// The shutdown state of the shared block: 0 none, 1 normal, 2 abnormal;
// 0 without a shared block.
int dbGetShutdown(const dbcontext* e);
// Frees the process's block buffer and extent tables.
void dbenvCleanup();

// ---- the open and close of a connection (the private road) ----

struct dsmConnectContext;

// Open-mode bits read here.
inline constexpr uint32_t DBOPEN_FILES = 0x1;        // open the database files
inline constexpr uint32_t DBOPEN_FULL = 0x2;         // full open: the before-image log too
inline constexpr uint32_t DBOPEN_SINGLE = 0x4;       // single-user lock file
inline constexpr uint32_t DBOPEN_READONLY = 0x10;
inline constexpr uint32_t DBOPEN_FILESONLY = 0x8000;  // without DBOPEN_FULL: the files only

// Opens the database for the context's first connection: 0, or the failing
// step's code after its message, with the half-made connection undone
// (slot freed, files closed, lock file removed, connection count lowered).
int dbenv(dsmContext* ctx, const char* userName, uint32_t mode, dsmConnectContext* cc);
// Adds a connection through a database context that is already open: 0, or
// -1 after the message (the connection count lowered again).
int dbenv3(dsmContext* ctx, dsmConnectContext* cc);
// Ends the context's connection: frees its user slot, lowers the
// connection count and closes the database after the last one (status
// bit 8: the before-image log is closed). 0 or a code.
int dbUserDisconnect(dsmContext* ctx, int status);

// One extent of the area list the open builds its area table from, in area
// order; the extents of an area follow each other.
struct dbAreaListEntry {
  int32_t area;          // area number (1 control, 3 before-image, 6 schema, 7 up data)
  int32_t areaType;      // DSMAREA_TYPE_*
  uint16_t recbits;      // record bits (data areas)
  uint16_t clusterSize;  // 1: Type I
  uint16_t version;      // 1: Type I
  uint8_t extentType;    // BKETYPE_* flags
  const char* path;      // the extent file
  int64_t maxKb = 0;     // a variable extent's maximum size in KB (0: none)
};
// Installs (copied) the area list of the database at `dbPath` (with or
// without ".db"); count 0 forgets it.
void dbSetAreaList(const char* dbPath, const dbAreaListEntry* list, int count);

// The first of 66 ascending primes (13 to 1767847973, each about 1.4 times
// the one before) that is not below n; the largest for any n above them.
// Every hash-table size is taken from it.
uint32_t dbGetPrime(uint32_t n);

}  // namespace dak
