// The master block read before the real open: pre-steps that must look at a
// database's state before opening it take the lock file single-user and
// read block 1 of the first data extent, then give both back.
#pragma once

#include "engine/storage/mstrblk_format.h"

namespace dak {

struct dsmContext;
struct dbcontext;

// The master block of the database, read with its lock file held
// single-user; null (after a message) when the lock, the memory or the read
// fails, with nothing left held.
MSTRBLK* openMb(dsmContext* ctx, dbcontext* e);
// Frees `mb` and removes the lock file when `mb` is not null; returns 0.
int closeMb(dsmContext* ctx, dbcontext* e, MSTRBLK* mb);

}  // namespace dak
