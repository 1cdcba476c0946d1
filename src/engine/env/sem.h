// Semaphore sets of a database as the engine's pools read them.
#pragma once

namespace dak {

struct dsmContext;

// The current value of semaphore n of System V semaphore set `semid`; -1
// when it cannot be read.
int semValue(dsmContext* ctx, int semid, int n);

// One operation on semaphore n of set `semid`: adds `delta` with `flags`
// (SEM_UNDO ...); when interrupted it starts again if `restart` is set.
// 0, or -1 with errno telling why.
int semAdd(dsmContext* ctx, int semid, int n, int delta, int flags, int restart);

// Sets semaphore n of set `semid` to `value`; 0, or -1.
int semSet(dsmContext* ctx, int semid, int n, int value);

}  // namespace dak
