// The database environment as the driver's open and exit paths reach it:
// the lock-file test and open (`dblk`, `dbunlk`), completing the first open
// (`dbSetOpen`), the shared-memory and shutdown state read at exit
// (`dbGetShmgone`, `dbGetShutdown`) and the release of the process's block
// buffer and extent tables (`dbenvCleanup`).
#pragma once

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

}  // namespace dak
