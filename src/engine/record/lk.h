// The lock manager as far as it goes without a lock table: the schema lock
// (one database-wide lock ordering schema readers and changers), the
// logged table-lock note RL_TBLLK and the table-lock checks that return at
// once without a lock table, and the waits and wake-ups of wait chains.
//
// Schema lock: any number of share holders, or one exclusive holder that
// may also be the single share holder. Two counters in `dbshm`
// (schlkCount[mode >> 1]), the user's flags `uc_schlk`, and a FIFO queue
// of waiting users (dbshm::qschHead / qschTail, linked through
// usrctl::uc_qwtnext); latch 5 guards all of it. A queued user waits with
// `lkwait` and asks again when woken. Releasing the exclusive lock marks
// every user's schema-changed word and empties the mandatory-field cache.
// With the replication plug-in (20) active, each exclusive grant and
// release is announced to it and an exclusive grantee waits for its answer.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct usrctl;

// Schema-lock request and release codes; the mode is code & 7, bit 8 of
// the code marks a request.
inline constexpr int LKSCH_SHARE = 9;
inline constexpr int LKSCH_EXCL = 10;
inline constexpr int LKSCH_EXCL_ALT = 12;      // taken as 10
inline constexpr int LKSCH_REL_SHARE = 17;
inline constexpr int LKSCH_REL_EXCL = 18;
inline constexpr int LKSCH_REL_CLEANUP = 20;   // user cleanup's exclusive release, taken as 18

// usrctl::uc_schlk bits.
inline constexpr uint8_t LKSCH_HELD_SHARE = 1;
inline constexpr uint8_t LKSCH_HELD_EXCL = 2;
inline constexpr uint8_t LKSCH_CLEANED = 4;    // released with code 20 by user cleanup
inline constexpr uint8_t LKSCH_HELD_BOTH = 8;  // counted as both by the checks
// usrctl::uc_waitFlags: the user's schema wait timed out; it is not woken.
inline constexpr uint8_t LKSCH_TIMED_OUT = 0x80;

// usrctl::uc_schChanged: an exclusive holder released since the last share grant.
inline constexpr int32_t LKSCH_CHANGED = 0x20;

// Wait kinds (usrctl::uc_wait) of the lock waits.
inline constexpr uint8_t LK_WAIT_RECORD = 1;
inline constexpr uint8_t LK_WAIT_SCHEMA = 2;
inline constexpr uint8_t LK_WAIT_TRANSACTION = 3;
inline constexpr uint8_t LK_WAIT_PLUGIN = 23;  // a plug-in's answer

inline constexpr int LK_QUEUED = -1216;
inline constexpr int LK_REFUSED = -1217;
inline constexpr int LK_INTERRUPTED = -1218;
inline constexpr int LKSCH_ALREADY_HELD = -20041;
inline constexpr int LKSCH_NOT_HELD = -20039;
inline constexpr int LKSCH_NO_PLUGIN_HANDLE = -1014;

// The schema lock. Returns 0 when granted or released; for a share grant
// the user's schema-changed word instead; -1216 queued (wait with lkwait,
// then ask again); -20041 the mode is already held; -20039 releasing what
// is not held (fatal 307 in access environment 1); -1014 the replication
// plug-in is active without a handle; a plug-in send's failure code.
int dblksch(dsmContext* ctx, int code);
// *out = 16 when the user holds the exclusive lock, | 4 when it holds
// share (0 without a user). Returns 0.
int dblkschcheck(dsmContext* ctx, int32_t* out);
// The queued wake-up of -schlockwq (latch 5 held): from the head, a run of
// share requesters or one exclusive requester, passing over timed-out
// users; without -schlockwq every queued user. The number woken.
int dblkschWakeUp(dsmContext* ctx);
// The calling user's end: off the schema queue, and the queue woken when
// nothing held keeps its waiters out (the user may have been woken for the
// lock and never asked again). Its held modes are released separately.
void dblkschLeave(dsmContext* ctx);

// How an exclusive grantee waits for the replication plug-in's answer
// (latUsrWait with wait kind 23); replaceable so that a test can act for
// the plug-in. Null restores latUsrWait.
extern void (*dblkschPluginWait)(dsmContext* ctx);
void dblkschSetPluginWait(void (*wait)(dsmContext*));

// ---- waits and wake-ups -------------------------------------------------

// Waits for what the user is queued on (its wait kind: 1, 2 or 3): 0 when
// woken, -1218 interrupted, -1217 / -1218 at the lock-wait time-out.
int lkwait(dsmContext* ctx, int reason, const char* resourceName);
// Wakes, in order, every user on the chain at *head whose waited key is
// `key` (every user for 0) with `wakeCode`, unlinking it. For schema waits
// (wake code 2) timed-out users are passed over and the queue's tail is
// kept right. The number woken.
int lkwakeup(dsmContext* ctx, uint64_t* head, int64_t key, int wakeCode);
// Wakes one user that waits on a lock with `wakeCode`.
void lkwakeusr(dsmContext* ctx, usrctl* u, int wakeCode);

// ---- table locks ---------------------------------------------------------

// A lock name: {table, rowid}; rowid 0 names the table's lock.
struct lkname {
  int32_t table;
  int64_t rowid;
};

// Lock request word: mode bits (& 0x1f) and flags.
inline constexpr uint32_t LK_MODE_MASK = 0x1f;
inline constexpr uint32_t LK_IS = 1, LK_IX = 2, LK_S = 4, LK_SIX = 6, LK_X = 16;
inline constexpr uint32_t LK_NOTE_REQUEST_MASK = 0x701f;
inline constexpr int LK_KIND_RECORD = 0;
inline constexpr int LK_KIND_TABLE = 1;
inline constexpr int32_t LK_TABLE_DB = -6;  // `_Db`

// Requests a lock (kind 0 record, 1 table, 3 record-get): 0 granted,
// -1216 queued, -1217 refused, -1218 or -1221. `out`, when given, gets the
// entry's previous and new flags.
int lklocky(dsmContext* ctx, const lkname* name, uint32_t request, int kind,
            const char* resourceName, uint16_t* out);
// Releases the caller's lock of `name`: 0.
int lkrels(dsmContext* ctx, const lkname* name);
// Whether the caller holds a lock on `name`: *mode gets the held request
// mode (0 when none). 0 (also, doing nothing, without a lock table).
int lkcheck(dsmContext* ctx, const lkname* name, uint32_t* mode);
// Undoes the effect of the caller's latest request on `name` (a find
// whose row is not wanted): 0. Nothing for a negative rowid.
int lkrestore(dsmContext* ctx, const lkname* name, uint32_t request);

// RL_TBLLK (note code 77, 40 bytes): the header, then at 32 the request
// word (& 0x701f) and at 36 the table number (int16), native byte order.
inline constexpr uint8_t RL_TBLLK = 77;
inline constexpr uint8_t RL_TBLLK_LEN = 40;
inline constexpr uint8_t RL_TBLLK_VERSION = 1;
// Builds the note for a table lock of `table` with `request` (the
// transaction is filled in when it is logged).
void lkBuildTableLockNote(uint8_t* note, int16_t table, uint32_t request);
// Do of RL_TBLLK: nothing in the plain redo phase (1); otherwise requests
// {table, 0} as a table lock with the note's request word. A failure is
// left in the user's uc_noteResult (and reported with 12609 in the shared
// transactions' redo phase, 2).
void lkDoTableLock(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                   const uint8_t* data);
// Releases the table lock an RL_TBLLK note names.
int lkUndoTableLock(dsmContext* ctx, const uint8_t* note);

// The periodic table-locking check: returns at once without a lock table.
void lkTableLockCheck(dsmContext* ctx);
// The intent check of a record lock as far as it goes without table
// locking: *needRowLock = 1; the `_Db` guard for an X request on a row of
// `_File`, `_Field`, `_Index` or `_Sequence` by a user updating the schema.
// 0, or the guard's result.
int lkTableIntentLock(dsmContext* ctx, const lkname* name, uint32_t request, int* needRowLock,
                      const char* resourceName);
// The `_Db` intent lock: IX on {-6, 0} with the request's other bits,
// unless the utility is exempt or the user holds the exclusive schema lock.
int lkDbTableLockAcquire(dsmContext* ctx, const lkname* rowName, uint32_t request);

// ---- the user's end of lock-table activity ------------------------------

// Resynchronises the lock table for the context's user after its latches
// and buffer locks were released: 0, or -1 when it cannot.
int lkresync(dsmContext* ctx);
// Ends the user's lock-table activity (after an attach and at close; `flag` 1).
void lkrend(dsmContext* ctx, int flag);
// Builds the lock table with at least `entries` free entries (or the
// configured -L when larger); nothing in a single-user database. 0 or a
// code.
int lkinit(dsmContext* ctx, int entries);

// ---- what the stand-ins record (until the lock table exists) -------------

// One event: 'w' a wait (user, wait kind, waited key), 'k' a wake-up
// (user, wake code, waited key), 'l' a lock request (user, kind, request
// word, name), 'r' a release (user, name), 'u' a restore (user, request
// word, name).
struct lkStandinEvent {
  char what;
  int16_t user;
  int code;          // wait kind, wake code, request kind
  int64_t key;       // waited key
  uint32_t request;  // request word
  lkname name;
};
// The events so far (cleared by lkStandinClear).
const lkStandinEvent* lkStandinEvents(int* count);
void lkStandinClear();
// What a wait does in a private environment, where no other process can
// wake the user: null (the default) ends the wait with -1218 unless the
// user was already woken; a test's hook acts for the other users.
void lkStandinSetPrivateWait(void (*wait)(dsmContext* ctx));

}  // namespace dak
