// Semaphore sets of a database as the engine's pools read them.
#pragma once

namespace dak {

struct dsmContext;

// The current value of semaphore n of System V semaphore set `semid`; -1
// when it cannot be read.
int semValue(dsmContext* ctx, int semid, int n);

}  // namespace dak
