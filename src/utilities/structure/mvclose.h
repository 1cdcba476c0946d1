// The utility open and close: structure, backup, restore, copy and
// compare open the database themselves through the storage-manager API
// (not through the client layer) and close it again here.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

// Flag: close without flushing buffers or syncing files first (the open
// was read-only).
inline constexpr int kMvCloseNoFlush = 16;
// Close code that keeps the master block's flags as they are: the result
// an extent add closes with when the extent was registered but its rows or
// object records were not, so that what the flags say (a backup or
// integrity state) is not cleared over a half-done change. No caller yet:
// the extent add is not built.
inline constexpr int kMvCloseKeepFlags = -20092;
// Master-block flags a close keeps: roll forward without integrity, the
// virtual tables updated, 64-bit sequences, roll forward started, redo
// clean, skip recovery.
inline constexpr uint16_t kMvCloseKeptFlags = 0x7640;

// A storage-manager context for database `name` in a private single-user
// environment, as an offline utility run has it: the engine's messages go
// through the message layer. What mvDbCreate and mvDbOpen are given by the
// tools that run them outside the command road; nullptr when it cannot be
// made.
dsmContext* mvOfflineContext(const char* name);

// Connects the context's user under `userName` (the command as it shows
// among the users) with the connect flags `flags`: offline (the context
// builds its own environment) with 0x204005 added, else attached to the
// running server with 0x4009. A database found neither void nor closed is
// accepted only with `allowUnclosed`; otherwise 6754 and the user is
// disconnected. 0 or -1.
int mvDbOpen(dsmContext* ctx, const char* userName, uint32_t flags, int allowUnclosed);

// Closes what mvDbOpen opened. `flags` are the open flags the caller used,
// or a negative result code. After a read-only open (flags with 0x10)
// nothing is flushed or written. Otherwise an offline open has its
// modified buffers flushed, its data extents synced and mb_langok cleared;
// mb_flags keeps only kMvCloseKeptFlags unless the code is
// kMvCloseKeepFlags; the master block is written. The user is then
// disconnected (the log closed cleanly). The context may be deleted after.
// 0, or -1 with message 17671 when the master block's write or the
// disconnect failed (a failed flush of the files ends the process, 17251).
int mvDbClose(dsmContext* ctx, int flags);

// The exit road's part of the utility opens still connected when the
// process ends (a fatal message, a signal): each user is disconnected with
// the exit's flags, as the client layer's session end does for its own, so
// the lock file the open made goes and, without bit 8, the before-image
// log stays as it is for the next open to recover. A second call does
// nothing.
void mvDbReleaseAll(int exitFlags);

}  // namespace dak
