// Latches that the engine's pools take: the process-private latch of a pool
// (`latPrivLatch`/`latFreePrivLatch`, a 32-bit word cleared by `tstclr`) and
// the shared latches 1 to 31 of a database (`latlatch`/`latunlatch`), whose
// words live in the database's shared memory (`dbcontext::plattbl`).
// Both kinds are recursive for their holder.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct usrctl;

// Shared latch of the shared pools' lists.
inline constexpr int MTL_SHPOOL = 7;

// Takes the private latch word; returns once it is held.
void latPrivLatch(dsmContext* ctx, int32_t* latch);
// Releases one hold of the private latch.
void latFreePrivLatch(dsmContext* ctx, int32_t* latch);

// Takes shared latch n; returns at once when the context runs without
// latches (no latch table).
void latlatch(dsmContext* ctx, int n);
void latunlatch(dsmContext* ctx, int n);

// A user's private fast lock (a 32-bit word): with wait non-zero the take
// returns once it is held (1); with wait 0 it returns 1 when it got the
// lock and 0 when it is busy. Not recursive.
int latPrivFastLock(dsmContext* ctx, int32_t* lock, int wait);
void latFreePrivFastLock(dsmContext* ctx, int32_t* lock);

// User sleeps and wake-ups: `latUsrWait` sleeps until the caller's current
// wait code (its slot's `uc_waitCode`) is woken; `latUsrWake` wakes `slot`,
// which waits with `code`.
void latUsrWait(dsmContext* ctx);
void latUsrWake(dsmContext* ctx, usrctl* slot, int code);

}  // namespace dak
