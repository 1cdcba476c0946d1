// What the latch manager's files share: the context's latch area and user,
// the shutdown state, the fatal reports and the spin loops.
#pragma once

#include <cstdint>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbexit.h"
#include "engine/env/latch.h"
#include "engine/env/latcharea.h"
#include "engine/env/usrctl.h"

namespace dak::latint {

inline dbcontext* dbOf(dsmContext* ctx) { return ctx ? ctx->pdbcontext : nullptr; }
inline dbshm* shmOf(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  return db ? db->pdbpub : nullptr;
}
// The database context keeps everything in private memory (single user).
inline bool privateMemory(const dbcontext* db) { return !db || (db->privDbpub && !db->shmemFlag); }
// The latch area, or null when the context takes no shared latch.
inline latctl* areaOf(dsmContext* ctx) { return latAreaOf(ctx); }
inline usrctl* caller(dsmContext* ctx) { return ctx ? ctx->pusrctl : nullptr; }
inline int latIndex(const latctl* lat, const latEntry* e) { return static_cast<int>(e - lat->lt); }

inline constexpr uint8_t kShutdownEmergency = 2;

// Emergency shutdown: from now on every process but the broker and the
// watchdog ends at its next nap or sleep.
void setShutdown(dsmContext* ctx);
bool shutdownSet(dsmContext* ctx);
// Ends the process with status 2 when the shutdown state is 2 and the
// caller is neither the broker nor the watchdog.
void exitIfShutdown(dsmContext* ctx);

// Shutdown state 2, then the fatal message / fatal inline text.
[[noreturn]] void fatal(dsmContext* ctx, int number, MsgArgs args = {});
[[noreturn]] void fatalText(dsmContext* ctx, const char* format, MsgArgs args = {});

// Pushes a latch or object-latch value on u's stack (the caller checked the
// depth).
void push(usrctl* u, uint64_t value);

inline int32_t load(const int32_t* w) { return __atomic_load_n(w, __ATOMIC_RELAXED); }

// Sets `word` from 0 to `value` in one step: true when it was free.
inline bool takeWord(int32_t* word, int32_t value) {
  int32_t free = 0;
  return __atomic_compare_exchange_n(word, &free, value, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// The lock word of a latch entry names its taker: the user number + 1, set
// by the take itself, so that no state between a take and its record, or
// between a release's record and the word cleared, leaves a word taken by
// nobody (a user that died there would have stuck the latch for good).
inline int32_t wordOf(const usrctl* u) { return u ? int32_t{u->uc_usrnum} + 1 : 1; }

// Takes `word` (setting it to `value`): spin + 2 tests per pass, a nap
// (latSleep) after each pass. The naps taken.
uint32_t spinTake(dsmContext* ctx, int32_t* word, int32_t spin, int32_t value = 1);
// The same, counting failed test-and-sets and tests in e, the area and the
// user; naps through latSleepStats, the longest recorded in e.
uint32_t spinTakeStats(dsmContext* ctx, int32_t* word, int32_t spin, latEntry* e, latctl* lat,
                       usrctl* u, int32_t value = 1);

// The slot a QP names, and a slot's own QP.
usrctl* slotAt(dsmContext* ctx, QP qp);
QP slotQP(dsmContext* ctx, usrctl* u);

}  // namespace dak::latint
