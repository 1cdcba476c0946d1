// Latches: the short-term locks that the processes and threads of a database
// hold while they read or change a shared structure.
//
// Shared latches 1 to 31 (0 is never used) live in one latch area (`latctl`)
// in the database's shared memory, one 128-byte line each. Every latch has a
// kind (spinning or queueing, each with or without statistics) and an
// ordering mask naming the latches that must not be held when it is asked
// for; asking against the order is fatal. Each user-control slot records the
// latches its user holds (a mask) and in which order (a stack of 32
// entries); releases must come in the reverse order. The order table is in
// engine/env/README.md.
//
// Waiting: spinning kinds nap (`latSleep`: -nap milliseconds doubling up to
// -napmax); queueing kinds put the user on the latch's waiter queue and
// sleep on the user's wait semaphore, taking 3; user waits (buffer locks,
// transaction-end locks ...) take 1, so the two kinds of wake-up are never
// confused. Once the shutdown state of the shared block is 2 (emergency),
// every process other than the broker and the watchdog ends with status 2
// at its next nap or sleep.
//
// Lighter kinds: private latches (a bare word, no order, no stack), a
// process's fast lock, and object latches (a 12-byte word embedded in a
// buffer or lock chain, ordered and counted through a governing latch and
// recorded on the stack with a value above 31).
//
// A context in private memory (single user, the shared block private) takes
// no shared latch, object latch or fast lock: those return at once. Private
// latches are still taken, since the threads of one process share them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/env/latcharea.h"

namespace dak {

struct dsmContext;
struct usrctl;

using QP = uint64_t;

// Latch numbers.
inline constexpr int MTL_MTX = 1;    // notes to the logs with transaction start and end
inline constexpr int MTL_USR = 2;    // user-control slots and server entries
inline constexpr int MTL_OM = 3;     // the storage-object cache
inline constexpr int MTL_BIB = 4;    // before-image buffers and log state
inline constexpr int MTL_SCC = 5;    // the schema lock
inline constexpr int MTL_LKP = 6;    // the lock table, table-lock chains
inline constexpr int MTL_GST = 7;    // the shared storage pool and its segments
inline constexpr int MTL_TXT = 8;    // the transaction table
inline constexpr int MTL_LHT = 9;    // record-lock hash chains (9 to 12)
inline constexpr int MTL_LHT2 = 10;
inline constexpr int MTL_LHT3 = 11;
inline constexpr int MTL_LHT4 = 12;
inline constexpr int MTL_SEQ = 13;   // sequences
inline constexpr int MTL_AIB = 14;   // after-image buffers and extents
inline constexpr int MTL_TXQ = 15;   // the transaction-end lock queue
inline constexpr int MTL_EC = 16;    // the encryption-policy cache
inline constexpr int MTL_LKF = 17;   // the lock table's free list
inline constexpr int MTL_BFP = 18;   // the online-backup buffer queue
inline constexpr int MTL_BHT = 19;   // the buffer hash table
inline constexpr int MTL_PWQ = 20;   // the page-writer queue
inline constexpr int MTL_CPQ = 21;   // the checkpoint queue
inline constexpr int MTL_LRU = 22;   // the first LRU chain
inline constexpr int MTL_LRU2 = 23;  // the alternate LRU chain
inline constexpr int MTL_BF1 = 24;   // buffers (24 to 27)
inline constexpr int MTL_BF4 = 27;
inline constexpr int MTL_L31 = 31;
// The shared pool's latch (the shared pool's own name for MTL_GST).
inline constexpr int MTL_SHPOOL = MTL_GST;

inline constexpr int kLatCount = 32;       // latches 0 to 31
inline constexpr int kLatStackDepth = 32;  // entries of a user's latch stack

// Kinds.
inline constexpr int16_t MT_LT_SPIN = 0;
inline constexpr int16_t MT_LT_SSPIN = 1;   // spin with statistics
inline constexpr int16_t MT_LT_QUEUE = 2;
inline constexpr int16_t MT_LT_SQUEUE = 3;  // queue with statistics

// Wait codes (usrctl::uc_wait); 1 to 3 are lock waits.
inline constexpr int kWaitRecord = 1;
inline constexpr int kWaitSchema = 2;
inline constexpr int kWaitTransaction = 3;
inline constexpr int kWaitStmtCache = 26;
inline constexpr int kWaitCodes = 32;  // counters kept per code

// Semaphore deltas: latch waits and wake-ups take and add 3, user waits 1.
inline constexpr int kLatchSemDelta = 3;
inline constexpr int kUserSemDelta = 1;

// One shared latch: a 128-byte line of the latch area. Every field but the
// lock word is written only by the holder of the lock word or the latch.
struct latEntry {
  int32_t lockWord;     // 0 free, else the taker's user number + 1
  int32_t busy;         // queueing kinds: 1 while a user holds the latch
  int16_t num;          // latch number
  int16_t holder;       // holder's user number, -1 none
  int16_t qholder;      // user that last took the lock word of a queueing latch
  int16_t kind;         // MT_LT_*
  QP qhead;             // first waiter (a usrctl QP), 0 empty
  QP qtail;             // last waiter
  uint32_t mask;        // bit m: latch m must not be held when asking
  uint32_t lockCnt;     // acquisitions
  uint32_t busyCnt;     // failed test-and-sets / waits (statistics kinds)
  uint32_t spinCnt;     // tests of the lock word (statistics)
  uint32_t napCnt;      // naps while acquiring
  uint32_t lockedTime;  // timing fields (kept only with timing on)
  uint32_t lockTime;
  uint32_t waitTime;
  uint32_t napMaxCnt;   // naps of the longest length
  uint16_t napMax;      // the longest nap in milliseconds
  int16_t recursion;    // takes by the holder not yet released
  uint8_t reserved[56];
};
static_assert(sizeof(latEntry) == 128);
static_assert(offsetof(latEntry, qhead) == 16 && offsetof(latEntry, mask) == 32);
static_assert(offsetof(latEntry, recursion) == 70);

// The latch area: rented once by the creator (latalloc), 4712 bytes in
// shared memory so that it can start on a 128-byte line, 4584 in private
// memory.
struct latctl {
  latEntry lt[kLatCount];
  uint64_t waitCnt[kWaitCodes];  // waits by wait code; [0] also failed test-and-sets
  uint64_t totalLocks;           // acquisitions in statistics mode
  uint64_t semWaits;             // sleeps on a wait semaphore
  uint64_t latchWaits;           // sleeps in a latch queue
  int16_t userCount;             // latGetUsrCount
  uint8_t initialised;
  uint8_t stats;                 // statistics mode
  uint8_t timing;                // timing mode (never switched on yet)
  uint8_t pad[3];
  int32_t spin;                  // -spin copied by latseto
  uint8_t reserved[196];
};
static_assert(sizeof(latctl) == 4584);
static_assert(offsetof(latctl, waitCnt) == 4096);

inline constexpr int32_t kLatAreaRent = 4712;  // latGetSizeofStruct

// An object latch embedded in a buffer, hash bucket or lock chain.
// Its word names its taker from the step that takes it: the buffer kind
// holds the user number + 1; the lock-chain kind holds the held flag (1) in
// its first byte and the number + 1 in the three after it, low byte first.
// A release frees the word last; the owner field, written after the take,
// is for displays.
struct latObjLatch {
  int32_t word;     // lock word (above)
  uint8_t latNum;   // governing latch number
  uint8_t reserved;
  int16_t owner;    // owner's user number
  uint32_t lockCnt;
};
static_assert(sizeof(latObjLatch) == 12);

// Machine primitives. tstset exchanges the word with 1 and returns the old
// value (0: taken); tstclr stores 0 (declared with the engine context);
// muxset / muxclr exchange one byte with 1 / 0 and return the old byte.
int32_t tstset(int32_t* word);
void tstclr(int32_t* word);
uint8_t muxset(uint8_t* byte);
uint8_t muxclr(uint8_t* byte);

// The latch area's rent, and its name for displays ("MTL_GST"; latch 0 and
// numbers out of range: null).
int32_t latGetSizeofStruct();
const char* latName(int n);
const char* latKindName(int kind);  // "MT_LT_SPIN" ...

// Rents the latch area from the shared pool (private memory: unaligned) and
// records it in the database context; 0, or -1 when the pool has no room.
int latalloc(dsmContext* ctx);
// Initialises it: kinds from -spin (0: every latch queues and object-latch
// mode goes off), the order masks, holders -1. Skipped in private memory.
void latseto(dsmContext* ctx);

// Take and release latch n (1 to 31) as the context's user. Inline: in
// private memory (no latch area) they return without a call, which redo's
// latch per note relies on; the work is in the out-of-line `...In` forms.
void latlatchIn(dsmContext* ctx, latctl* lat, int n);
void latunlatchIn(dsmContext* ctx, latctl* lat, int n);
inline void latlatch(dsmContext* ctx, int n) {
  if (latctl* lat = latAreaOf(ctx)) latlatchIn(ctx, lat, n);
}
inline void latunlatch(dsmContext* ctx, int n) {
  if (latctl* lat = latAreaOf(ctx)) latunlatchIn(ctx, lat, n);
}
// Whether the context's user holds latch n.
bool latHeld(const dsmContext* ctx, int n);
// Latch n for a scope unless the caller holds it already. Let go at the
// end only when taken here and still held: an armed call's fatal answer
// goes on past a release made on its way.
class latHoldUnlessHeld {
 public:
  latHoldUnlessHeld(dsmContext* ctx, int n) : ctx_(ctx), n_(n), took_(!latHeld(ctx, n)) {
    if (took_) latlatch(ctx_, n_);
  }
  ~latHoldUnlessHeld() {
    if (took_ && latHeld(ctx_, n_)) latunlatch(ctx_, n_);
  }
  latHoldUnlessHeld(const latHoldUnlessHeld&) = delete;
  latHoldUnlessHeld& operator=(const latHoldUnlessHeld&) = delete;

 private:
  dsmContext* ctx_;
  int n_;
  bool took_;
};
void mtlockdb(dsmContext* ctx);
void mtunlkdb(dsmContext* ctx);
// The kind-dependent acquisition and release of one entry.
void latXlock(dsmContext* ctx, latEntry* e);
void latXfree(dsmContext* ctx, latEntry* e, int ignored);
// Release latch n for the length of an I/O (its stack entry stays) and take
// it back with the saved recursion count. Inline as latlatch.
void latfrlatchIn(dsmContext* ctx, latctl* lat, int n, int* savedCount);
void latrelatchIn(dsmContext* ctx, latctl* lat, int n, int savedCount);
inline void latfrlatch(dsmContext* ctx, int n, int* savedCount) {
  if (latctl* lat = latAreaOf(ctx)) latfrlatchIn(ctx, lat, n, savedCount);
}
inline void latrelatch(dsmContext* ctx, int n, int savedCount) {
  if (latctl* lat = latAreaOf(ctx)) latrelatchIn(ctx, lat, n, savedCount);
}
// Exchanges the two top entries of the caller's latch stack.
void latswaplk(dsmContext* ctx);
// Releases everything `u` holds (disconnect, dead users); the number of
// entries released.
int latpoplocks(dsmContext* ctx, usrctl* u);
// The same for a slot whose last process is gone (killed while its take or
// its freeing held latch 2 on its behalf, the slot not in use): what the
// latch table still gives it is released, and the database goes down as for
// any user that dies holding a latch. 0 when its process lives, it names
// none (pid 0), or the table gives it nothing.
int latPopGoneSlot(dsmContext* ctx, usrctl* u);
// Statistics: on/off (kinds 0<->1, 2<->3) and the flag.
void latSetStats(dsmContext* ctx, int on);
int latGetStatMode(dsmContext* ctx);
// 1 adds a user, 2 removes one; the count.
int latGetUsrCount(dsmContext* ctx, int op);
// Diagnostic dumps to the database log.
void latDumpLatches(dsmContext* ctx, latEntry* e);
void hexDumper(dsmContext* ctx, const void* address, int recordLength, int records);

// ---- naps and waits ----

// How a nap sleeps (milliseconds); replaceable so a test can record naps.
using latNapFunction = void (*)(int ms);
void latSetNapFunction(latNapFunction fn);  // null: the real sleep
// Test seam: called by a user wake-up between its woken marker and its
// reread of the slot (null: nothing), where a waker can be cut short.
using latWakeMarkedHook = void (*)(usrctl* u);
void latSetWakeMarkedHook(latWakeMarkedHook fn);

// One nap of *napLen milliseconds (0: the first of an acquisition, -nap),
// slept in pieces of at most -napmax; doubles *napLen while below -napmax.
void latSleep(dsmContext* ctx, int* napLen);
// The same, also keeping the longest piece and how many had that length.
void latSleepStats(dsmContext* ctx, int* napLen, uint32_t* napMaxCnt, uint16_t* napMax);

// Sleep in latch e's queue until woken for it; wake the queued slot `u`.
void latWait(dsmContext* ctx, latctl* lat, usrctl* u, latEntry* e);
void latWake(dsmContext* ctx, latctl* lat, latEntry* e, usrctl* u);
// A latch waiter whose wake-up marker is set but whose semaphore never got
// the wake-up (its waker died between the two): asleep on an empty
// semaphore, it is given it. Nothing for one that was woken or is awake.
void latRewake(dsmContext* ctx, usrctl* u);
// Takes the caller out of the latch queue it is in, passing on a wake-up it
// received but did not use.
void latRemoveQLock(dsmContext* ctx);

// Waits for the caller's current wait code (set by the owner of the wait).
void latUsrWait(dsmContext* ctx);
// Wakes `u`, which must wait with `code`.
void latUsrWake(dsmContext* ctx, usrctl* u, int code);
// One sleep on u's semaphore taking |delta|: 0 woken, 1 interrupted. A
// user wait's sleep (delta -1, `what` its wait code) also ends when the
// woken marker is set for it, by a waker that saw the slot's present
// connection, at two looks a second apart and the 1 never came; the slot
// then owes the 1.
int latWaitOnSem(dsmContext* ctx, int delta, usrctl* u, int what);
// Adds delta to u's semaphore.
void latPingSem(dsmContext* ctx, usrctl* u, int delta);
// Resets the caller's semaphore to 0.
void latSemClear(dsmContext* ctx);
// The clearing of a slot (its freeing and its hand-out), before anything
// else of it: the wait code emptied, and a user that was woken and whose +1
// is not on the semaphore leaves the slot owing it, so the +1, when it
// comes, is no wake-up of the slot's next user.
void latOweLastWake(dsmContext* ctx, usrctl* u);
// A wake-up that reached a wait its user gives up without sleeping on it
// again (the woken marker set): its +1 is taken off the semaphore if there,
// else the slot owes it, and the marker is cleared, so that neither ends
// the user's next wait.
void latTakeBackWake(dsmContext* ctx, usrctl* u);

// Lock waits with time-out: 0 granted, -1218 ended (time-out, shutdown,
// interrupt) or -1217 (time-out in access mode 2).
int latLockWait(dsmContext* ctx, int code, int lockType, const char* a, const char* b,
                const char* c);
// One check of the lock-wait loop: 1 keep waiting, 2 granted, 3 ended, 4
// timed out.
int latChkLockWaitOnIt(dsmContext* ctx, int poll);
// The watchdog's time-out of u's lock wait when its deadline has passed.
void latLockTimeout(dsmContext* ctx, usrctl* u, int32_t now);
// At disconnect: leaves when the database is gone or going down, else
// completes an outstanding wait.
void latcanwait(dsmContext* ctx);

// ---- private latches, fast locks, object latches ----

// Takes a private latch word (context may be null). A context that already
// holds it gets it at once (not counted: one release frees it) unless its
// process is multi-threaded.
void latPrivLatch(dsmContext* ctx, int32_t* latch);
void latFreePrivLatch(dsmContext* ctx, int32_t* latch);

// A process's fast lock: 1 when taken; 0 when busy and wait is 0, or when
// no fast lock is needed (private memory, the shared memory gone).
int latPrivFastLock(dsmContext* ctx, int32_t* lock, int wait);
void latFreePrivFastLock(dsmContext* ctx, int32_t* lock);

// Buffer and hash-bucket object latches governed by latch n. The stack
// value is the object latch's own QP: the clean-up of a dead user frees
// through it the object latches its stack names.
void latObjLatchLock2(dsmContext* ctx, int n, uint64_t stackValue, latObjLatch* obj);
void latObjLatchFree2(dsmContext* ctx, int n, uint64_t stackValue, latObjLatch* obj);
// Lock-chain object latches (the held flag is the word's first byte); the
// stack value is the latch's QP as above.
void latObjLatchLock(dsmContext* ctx, int n, uint64_t stackValue, latObjLatch* obj);
void latObjLatchFree(dsmContext* ctx, int n, latObjLatch* obj);

}  // namespace dak
