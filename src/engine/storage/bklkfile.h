// The lock file: whether a database is in use, by one single-user process
// or by a multi-user server (lkfile_format.h holds the layout). Created
// exclusively by the first opener, rewritten by the server and the
// watchdog, verified by the watchdog, tested by status tools, removed at
// close; a lock of this host whose flock nobody holds is stale, whatever
// process its record names.
//
// The creator holds an exclusive flock on its descriptor of the file for as
// long as the database is open. A tester judges a lock stale only when it
// can take that lock itself, and removes it only while holding it and while
// the path still names the file it examined; the creator checks, after
// writing its fields, that the path still names its own file. So of two
// processes that find the same stale lock, exactly one opens the database.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

// bkioTestLkFile results (besides the stored modes 1, 2 and 5).
inline constexpr int LKTEST_NONE = 0;       // no lock, or a stale one removed
inline constexpr int LKTEST_NOHOST = 3;     // the host name is empty
inline constexpr int LKTEST_SHORT = 4;      // the mode is shorter than 4 bytes
inline constexpr int LKTEST_BADMODE = 6;    // the stored mode is none an opener writes
inline constexpr int LKTEST_NOFILES = 7;    // no descriptor left to test it (17585 given)

// 0 created (kept open, its name flushed in its folder), the test result
// when the database is locked, or -1 when the file cannot be created or
// made durable. `report`: messages 263 / 276.
int bkioCreateLkFile(dsmContext* ctx, int mode, const char* dbPath, int report);
int bkioTestLkFile(dsmContext* ctx, const char* dbPath);
// Rewrites the mode (when not 0), the process id (when not 0) and the host
// name (when given; the whole field, zero after the name, and a name of
// more than 256 characters refused with 3707 before any write): 0 or -1.
int bkioUpdateLkFile(dsmContext* ctx, int mode, int pid, const char* host, const char* dbPath);
// 0 when the file names `pid` on this host, else -1.
int bkioVerifyLkFile(dsmContext* ctx, int pid, const char* dbPath);
// Removes the file (through bkioFunctions.unlink) and flushes its folder,
// then closes the kept descriptor: 0, -1 when there was no file of this
// process's to unlink (none at the name, or another opener's),
// LKREMOVE_UNFLUSHED when the folder's flush failed (17251 given: the lock
// may come back after a power loss), LKREMOVE_FAILED when the unlink
// failed and the file is still there (17850 given; its flock is let go, so
// the next open takes it over as stale). errno is set.
inline constexpr int LKREMOVE_UNFLUSHED = -2;
inline constexpr int LKREMOVE_FAILED = -3;
int bkioRemoveLkFile(dsmContext* ctx, int reserved, const char* dbPath);

}  // namespace dak
