// Services of the environment layer other subsystems call: the row-lock
// wrappers that pass over the virtual system tables, the runner of the
// previous release's utility, the block walk of an area scan, and feature
// and key-store queries.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct dbcontext;
struct bkAreaDesc;

// Raises the context's in-service count for its lifetime: a service of the
// environment (a lock call, a schema-row lookup) is under way.
class dbInService {
 public:
  explicit dbInService(dsmContext* ctx);
  ~dbInService();
  dbInService(const dbInService&) = delete;
  dbInService& operator=(const dbInService&) = delete;

 private:
  dbcontext* db_;  // the one whose count was raised
};

// The virtual system tables: never locked.
inline constexpr int32_t DB_VST_FIRST = -28767;
inline constexpr int32_t DB_VST_LAST = -16385;
inline constexpr int DB_SCAN_END = -1215;
// A cluster link of the scan that names no cluster to go on to (17983).
inline constexpr int DB_SCAN_DAMAGED = -1;

// Takes the table lock (`wholeTable` non-zero; the row id is then 0) or the
// record lock {table, rowid} in `mode` for the resource `name`: 0 for a
// virtual system table or a read-only replica's user, else the lock
// manager's answer (0, -1216 to wait, or another lock code).
int dbLockRowOrTable(dsmContext* ctx, int32_t table, int wholeTable, int64_t rowid, int mode,
                     const char* name);
// Releases that lock: 0.
int dbUnlockRow(dsmContext* ctx, int32_t table, int64_t rowid);
// 1 when the record lock {table, rowid} is held (never for a virtual system table).
int dbIsRowLocked(dsmContext* ctx, int32_t table, int64_t rowid);

// Runs the previous release's utility, DUZ "/bin/101dbutils/101a_dbutil",
// with argv[1] .. argv[argc - 1] and DAKMSGS naming that release's message
// file for the run: 0, or -1 after its message. The installation directory
// must be an absolute path of at most 255 characters and the program must
// resolve to a file inside it (no link out of it); the program never runs
// with raised rights.
int dbExec101Dbutil(dsmContext* ctx, int argc, char* const argv[]);

// The next block of an area scan: *dbkey advanced by one block (a Type II
// area jumps from a cluster's last block to the next cluster its header
// names): 0, or -1215 at the end of the scan (`last` passed or reached, or
// no next cluster), or -1 when a cluster's link names no first block of
// another cluster (17983: the area is damaged).
int dbNextBufferGet(dsmContext* ctx, bkAreaDesc* area, int ignored, int64_t* dbkey, int64_t last);

// *flag = feature 13 (encryption) enabled in the master block (the open
// one, else read from the structure file): 0, or -1 when it cannot be read.
int dbEncryptionEnabled(dsmContext* ctx, uint8_t* flag);
// *flag = 1 when the master block on disk marks the database cluster-
// enabled: 0, or -1 when it cannot be read.
int dbClusterEnabled(dsmContext* ctx, uint8_t* flag);
// *flag = 1 when the key store "jyks.intern:<database path>" can be loaded
// for an automatic start: 0; an answer of -640 to -577 clears it (0);
// another refusal clears it, reports the key store's text and gives -1.
int dbAutostartEnabled(dsmContext* ctx, uint8_t* flag);

}  // namespace dak
