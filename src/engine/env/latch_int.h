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

// A lock-chain object latch's word: its first byte is the held flag (1),
// the three after it the taker's number + 1, low byte first.
int32_t chainWordOf(const usrctl* u);

// What a taken word is, which says whom it names and what a waiter may do
// when that user is gone.
enum class Word : uint8_t {
  plain,   // names nobody (private latches, fast locks)
  latch,   // a spin latch, or a word only a latch's holder takes
  entry,   // a queueing latch's entry word: it guards the entry alone
  object,  // a buffer or hash-bucket object latch
  chain,   // a lock-chain object latch (chainWordOf)
};
struct WordGuard {
  Word what;
  int n;  // the latch, or the governing latch of an object latch
};
// The user number a taken word of that kind names, -1 none.
int wordTaker(int32_t w, Word what);

// The slot of user `who` in the slot table, null when there is none.
usrctl* slotOfUser(dsmContext* ctx, int who);
usrctl* slotTable(dsmContext* ctx, int* count);
// True when user `who`'s slot names a process, not this one, that no longer
// exists. A slot naming no process (pid 0, or not in use) says nothing: a
// slot being taken holds latch 2 before it is marked in use, one being
// freed after it is marked free, and a clean-up acts as a dead slot.
bool userGone(dsmContext* ctx, int who);
bool processGone(const usrctl* s);  // the same for a slot
// The broker and the watchdog see an emergency shutdown through; every
// other process ends at its next nap or sleep.
bool shutdownExempt(dsmContext* ctx);

// A waiter's look at the word it waits for (after a nap): nothing while its
// taker lives. Its taker gone: an entry word is taken over and the entry
// mended under it (17852); anything else that user held may be half
// changed, so the database goes down (17854, 17855 for an object latch) and
// the caller ends, unless it is the broker or the watchdog, which takes the
// word over. True when the caller now holds the word as `value`.
bool takeFromGone(dsmContext* ctx, int32_t* word, const WordGuard& g, int32_t value);
// The database goes down because user `who`, gone, held latch n (an object
// latch of it when `object`); the caller ends unless exempt.
void downForGone(dsmContext* ctx, int n, int who, bool object);

// Takes `word` (setting it to `value`): spin + 2 tests per pass, a nap
// (latSleep) after each pass, and then, with a guard, the look at a gone
// taker. The naps taken.
uint32_t spinTake(dsmContext* ctx, int32_t* word, int32_t spin, int32_t value = 1,
                  const WordGuard* guard = nullptr);
// The same, counting failed test-and-sets and tests in e, the area and the
// user; naps through latSleepStats, the longest recorded in e.
uint32_t spinTakeStats(dsmContext* ctx, int32_t* word, int32_t spin, latEntry* e, latctl* lat,
                       usrctl* u, int32_t value = 1, const WordGuard* guard = nullptr);

// Whether `who` is in e's queue, walking at most `bound` links; the bound
// for a queue of every slot (a loop in a damaged queue ends there).
bool inQueue(dsmContext* ctx, const latEntry& e, QP who, int bound);
int queueBound(dsmContext* ctx);

// Puts right latch n's queueing entry, whose word the caller holds in
// place of user `who` (slot `u`), gone part way through a change of it.
void repairEntry(dsmContext* ctx, latctl* lat, int n, usrctl* u, int who);

// The slot a QP names, and a slot's own QP.
usrctl* slotAt(dsmContext* ctx, QP qp);
QP slotQP(dsmContext* ctx, usrctl* u);

}  // namespace dak::latint
