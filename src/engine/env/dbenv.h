// The database environment as the driver's open and exit paths reach it:
// the lock-file test and open (`dblk`, `dbunlk`), completing the first open
// (`dbSetOpen`), the close of the process's environment (`dbenvout`,
// `dbSetClose`), the state queries read at exit and by other subsystems
// (`dbGetShmgone`, `dbShareMemBad`, `dbGetShutdown` ...) and the release of
// the process's block buffer and extent tables (`dbenvCleanup`).
#pragma once

#include <cstdint>
#include <string>

namespace dak {

struct dsmContext;
struct dbcontext;
struct dsmStoragePool;

// dblk answers.
inline constexpr int kDblkOpened = 0;        // lock file made, structure file open
inline constexpr int kDblkFailed = 2;        // any other failure
inline constexpr int kDblkInUse = 5;         // the lock file's in-use answer
inline constexpr int kDblkSingleUser = 14;   // another process holds it single-user
inline constexpr int kDblkMultiUser = 16;    // a server runs the database

// Makes the database's lock file in `mode` (1 single-user, 2 multi-user)
// and opens its structure file; one of the answers above. The structure
// file is opened for reading only when the context is read-only or
// `openMode`, the open's mode, has DBOPEN_READONLY: an open that only
// reads must not need the right to write it.
int dblk(dsmContext* ctx, int mode, int flag, uint32_t openMode = 0);

// The mark dakstrct builddb keeps beside the database `base` (its path
// without ".db") from before it makes the structure file until that file
// is whole on disk: while it is there every other open is refused (17730),
// and a builddb may make the structure file again over the one it left.
std::string dbRebuildMarkPath(const std::string& base);
// True, after message 17730, when that mark is beside the database of
// `ctx` and this process is not the builddb that holds it: every road that
// reads the structure file (dblk, the connect's first look at the master
// block) asks this first.
bool dbRebuildRefused(dsmContext* ctx);
// Whether a run making a database (create, rbcreate, or a copy or restore
// making its target) holds the exclusive flock it keeps on the structure
// file `structure` from making it until the run ends; false when the file
// is not there or nobody holds it.
bool dbCreateUnderWay(const std::string& structure);
// True, after message 17717, when another process is making the database
// of `ctx` (dbCreateUnderWay); never for the making run's own open
// (`creating`). Asked with dbRebuildRefused.
bool dbCreateRefused(dsmContext* ctx);
// Removes the lock file when this process made it and the open is not
// read-only: bkioRemoveLkFile's answer, else the (zero) lock mode.
int dbunlk(dsmContext* ctx, dbcontext* e);
// Completes the first open for the open-mode bits given: 0 or a code.
int dbSetOpen(dsmContext* ctx, const char* userName, int mode);
// 1 when there is no engine context or its shared memory is gone (a
// context not opened yet is not gone).
int dbGetShmgone(const dbcontext* e);
// 1 when the environment cannot be used: no context or shared block, the
// shared memory gone, a shutdown under way, no slot, or the slot's
// disconnect requested; else 0.
int dbShareMemBad(const dbcontext* e);
// 1 when there is no context or its environment was closed (dbenvout ran).
int dbGetEnvouted(const dbcontext* e);
// The private closes of this process that failed (dbenvout answered -1):
// the process's exit must not report success after one.
int dbCloseFailures();
// The shutdown state of the shared block: 0 none, 1 normal, 2 abnormal;
// 0 without a shared block.
int dbGetShutdown(const dbcontext* e);
// Services under way on the context, 0 without one.
int dbGetInService(const dbcontext* e);
// The context's user type, 0 without one.
int dbGetUsertype(const dbcontext* e);
// Frees the process's block buffer and extent tables.
void dbenvCleanup();
// The database's absolute path without ".db".
std::string dbBasePath(const char* name);
struct iotbl;
// The I/O table of the context's structure file, null when none is open.
iotbl* dbStructureIo(dsmContext* ctx);
// Closes the structure file an open by dblk left in its I/O-table slot and
// empties the slot, as a look that ends without the real open must.
void dbStructureDrop(dsmContext* ctx);
// The same for the table in `slot`, which the caller empties no further.
void dbIoSlotDrop(dsmContext* ctx, uint32_t slot);

// Closes the process's view of the environment after its last connection:
// the user's latches, buffer locks and slot released, the before-image log
// closed (exit code bit 8) or the temporary database removed, the shared
// memory removed (its creator) or detached, the lock file removed by the
// process that made it, the files and the database log closed. Once per
// open; 0.
int dbenvout(dsmContext* ctx, int code);
// The close of what the process built: for an ordinary database with code
// bit 8 the before-image log is closed clean (rlsetc); the temporary
// database's file is closed and deleted (misctmpc).
void dbSetClose(dsmContext* ctx, int code);

// ---- the open and close of a connection (the private road) ----

struct dsmConnectContext;

// Open-mode bits read here.
inline constexpr uint32_t DBOPEN_FILES = 0x1;        // open the database files
inline constexpr uint32_t DBOPEN_FULL = 0x2;         // full open: the before-image log too
inline constexpr uint32_t DBOPEN_SINGLE = 0x4;       // single-user lock file
inline constexpr uint32_t DBOPEN_READONLY = 0x10;
inline constexpr uint32_t DBOPEN_FILESONLY = 0x8000;  // without DBOPEN_FULL: the files only
inline constexpr uint32_t DBOPEN_NOIPC = 0x40;        // create no shared memory or semaphores
inline constexpr uint32_t DBOPEN_NOWORDBREAK = 0x200; // word-break tables may fail
inline constexpr uint32_t DBOPEN_NOIXCHECK = 0x1000;  // no index check at open
inline constexpr uint32_t DBOPEN_REPLSOURCE = 0x20000;   // replication roles the command accepts
inline constexpr uint32_t DBOPEN_REPLTARGET = 0x40000;
inline constexpr uint32_t DBOPEN_NOREPLCHECK = 0x80000;  // skip dbOpenAllowed's replication checks
inline constexpr uint32_t DBOPEN_NOREPL = 0x100000;      // refuse a database enabled for replication
inline constexpr uint32_t DBOPEN_ALLOWVOID = 0x200000;   // open a void database
inline constexpr uint32_t DBOPEN_NOFEATURECHECK = 0x400000;  // no older-release or feature checks
// With DBOPEN_READONLY: the database log is left alone, so the open and its
// close write no session lines (a command that only reads, as the compare).
inline constexpr uint32_t DBOPEN_NOLOG = 0x2000000;

// Adjusts the open mode before the open decides its road: read-only adds
// DBOPEN_READONLY; the running command's code may add or replace bits.
void dbAdjustOpenMode(dsmContext* ctx, uint32_t* mode);
// Completes the startup parameters in the shared block: the code-page
// name, -B, -B2, the buffer and lock hash sizes, the semaphore sets.
void dbCheckParameters(dsmContext* ctx);
// 1 (after message 1379) when `dbPath` lies in the installation directory
// DUZ names, or in a directory below it, by its name or once the symbolic
// links of its folder and of DUZ are resolved; 0 when `allow` is set, DUZ
// is unset or the path lies elsewhere (a directory that merely starts with
// the DUZ text is elsewhere).
int dbInDuz(dsmContext* ctx, const char* dbPath, int allow);
// The same test without a message and whatever the open's mode: whether
// `dbPath` lies in (or below) the installation directory DUZ names.
bool dbPathInDuz(const char* dbPath);
// The two-phase-commit settings from the master block: the nickname and
// the coordinator flag; a single-user open sets the end delay to 0. 0.
int dbSet2pcParams(dsmContext* ctx, uint32_t mode);
// A copy of `name`'s absolute path made in `pool`, null without memory.
char* dbpubname(dsmContext* ctx, const char* name, dsmStoragePool* pool);
// The database-wide table and index statistics arrays: 0, or -1 (1188).
int dbustatalloc(dsmContext* ctx);
// Resolves the block-check names: the number that failed (14010 each).
int dbUpdateBlkCheck(dsmContext* ctx);
// Stores `text` (1 to 32 characters) in the 33-byte area of `qp`, or in a
// new one from `pool` when qp is 0: the area's QP, 0 for an empty or
// longer text.
uint64_t dbFillString(dsmContext* ctx, const char* text, uint64_t qp, dsmStoragePool* pool);
// Loads the encryption-policy cache restricted to area `area`: 0 or -1.
int dbECRestrictedLoad(dsmContext* ctx, int32_t area);
// Whether the database's replication role admits the open: 0, or -1 after
// the message.
int dbOpenAllowed(dsmContext* ctx, uint32_t mode);

// Opens the database for the context's first connection: 0, or the failing
// step's code after its message, with the half-made connection undone
// (slot freed, files closed, lock file removed, connection count lowered).
int dbenv(dsmContext* ctx, const char* userName, uint32_t mode, dsmConnectContext* cc);
// Adds a connection through a database context that is already open: 0, or
// -1 after the message (the connection count lowered again).
int dbenv3(dsmContext* ctx, dsmConnectContext* cc);
// Ends the context's connection under the connect latch: lowers the
// connection count and, after the last one, closes the environment
// (dbenvout; status bit 8: the before-image log is closed cleanly);
// otherwise releases the user's latches and buffer locks and frees its
// slot. 0 or a code.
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
