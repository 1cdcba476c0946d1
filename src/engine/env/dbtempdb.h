// The private temporary database: a second connection (database kind 27)
// whose one small database file lies in the temporary directory and is
// removed at its close. Layout of the file (8 blocks of the temporary block
// size B, block n at byte n * B, dbkey n << R with R 5 for B 1024, else 8):
//   block 0      the extent header: type 254, free chain 127, version B + 150,
//                extent type 32 (the structure file)
//   block 1      the master block: closed (DBCLOSED), its before-image log
//                truncated (BITRUNC), large files on, the feature bitmaps
//                this code supports with their check values
//   block 2      the object block of the area: 7 blocks in total and high
//                water, the free chain of blocks 3 to 7 (5 blocks)
//   blocks 3-7   free blocks chained in order, owned by block 2
#pragma once

#include <cstdint>
#include <string>

namespace dak {

struct dsmContext;
struct dbcontext;

inline constexpr int DBTEMP_NO_MEMORY = -21500;  // no block buffer or name
inline constexpr int DBTEMP_NO_FILE = -20096;    // the file cannot be made
inline constexpr int DBTEMP_BLOCKS = 8;

// Makes a new context connected to a private temporary database in the
// caller's temporary directory: 0 and *out, or the failing step's code
// after "%LError in upTmpTableDbCreate: %l" (*out then null).
int dbTempDbConnect(dsmContext* caller, dsmContext** out);
// Writes the file of the temporary database of `ctx` (its name made from
// "DBI<thread id>XXXXXX" in the temporary directory, kept as the database
// path) and registers it as the structure file: 0, -21500, -20096 or the
// failing write's code; on failure no file is left.
int dbCreateTempDB(dsmContext* ctx);
// Closes the temporary database's file and deletes it.
void misctmpc(dsmContext* ctx);
// Deletes the file of every temporary database this process made and has
// not closed (a fork's copy of the list is its parent's and is left): the
// process is ending on the fatal road, and nothing would open such a file
// again. Safe on a signal's exit road (atomic marks, unlink only).
void dbTempDbRemoveFiles();
// The temporary database's file: the temporary directory ("." when none is
// set) and the database path, which holds the file's name only.
std::string dbTempDbPath(const dbcontext* db);

}  // namespace dak
