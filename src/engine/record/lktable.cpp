// Table locks without a lock table: the logged table-lock note RL_TBLLK of
// shared transactions (its do and undo), the periodic table-locking check
// and the `_Db` guard of schema-table changes. Table locking (intent
// entries on every table a row lock touches) needs the lock table, which
// a single-user database never has: it stays off.
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlnote.h"
#include "engine/record/lk.h"

namespace dak {

namespace {

constexpr size_t kRequestAt = 32, kTableAt = 36;
constexpr uint8_t kGlobalOpByte = 1;  // operation byte: a shared (global) transaction's note
constexpr int kPhaseRedo = 1;          // plain redo: the note's lock is not taken
constexpr int kPhaseSharedRedo = 2;    // redo of shared transactions: failures reported

bool lockTable(const dsmContext* ctx) {
  return ctx->pdbcontext && ctx->pdbcontext->pdbpub && ctx->pdbcontext->pdbpub->qlkctl;
}

constexpr int kMsgNoteNotSound = 17292;

// A note read back from a damaged log may be cut short: its request and
// table would be read past its end. It stops the redo before any lock is
// asked for (the length the verifier holds it to too).
void refuseUnsound(dsmContext* ctx, const uint8_t* note) {
  if (rlNoteLen(note) == RL_TBLLK_LEN) return;
  dsmFatalMsgnCallBack(ctx, kMsgNoteNotSound,
                       {"RL_TBLLK", static_cast<int>(rlNoteArea(note)),
                        static_cast<long long>(rlNoteDbkey(note)), "length", static_cast<long long>(rlNoteLen(note))});
}

lkname noteName(const uint8_t* note) {
  int16_t table;
  std::memcpy(&table, note + kTableAt, 2);
  return {table, 0};
}

}  // namespace

void lkBuildTableLockNote(uint8_t* note, int16_t table, uint32_t request) {
  rlInitNote(note, RL_TBLLK_LEN, RL_TBLLK, RL_LOGBI | RL_PHY, RL_TBLLK_VERSION);
  note[RLN_OPBYTE] = kGlobalOpByte;
  const uint32_t word = request & LK_NOTE_REQUEST_MASK;
  std::memcpy(note + kRequestAt, &word, 4);
  std::memcpy(note + kTableAt, &table, 2);
}

void lkDoTableLock(dsmContext* ctx, uint8_t* note, uint8_t*, uint32_t, const uint8_t*) {
  refuseUnsound(ctx, note);
  const int phase = rlGetWarmStartState(ctx);
  if (phase == kPhaseRedo) return;
  uint32_t request;
  std::memcpy(&request, note + kRequestAt, 4);
  const lkname name = noteName(note);
  const int rc = lklocky(ctx, &name, request, LK_KIND_TABLE, nullptr, nullptr);
  if (rc == 0) return;
  if (ctx->pusrctl) ctx->pusrctl->uc_noteResult = rc;
  if (phase == kPhaseSharedRedo) dsmMsgnCallBack(ctx, 12609, {name.table});
}

int lkUndoTableLock(dsmContext* ctx, const uint8_t* note) {
  // Its table lies past a short note's end: nothing to release by it.
  if (rlNoteLen(note) != RL_TBLLK_LEN) return -1;
  const lkname name = noteName(note);
  return lkrels(ctx, &name);
}

void lkTableLockCheck(dsmContext* ctx) {
  if (!lockTable(ctx)) return;
  // STANDIN: with a lock table, table locking would be switched off after
  // 1800 seconds without a strong table lock (and on by the test switch);
  // no database has a lock table before it is built.
}

int lkDbTableLockAcquire(dsmContext* ctx, const lkname*, uint32_t request) {
  const dbcontext* db = ctx->pdbcontext;
  if (db && db->utilExemption) return 0;
  if (ctx->pusrctl && (ctx->pusrctl->uc_schlk & (LKSCH_HELD_EXCL | LKSCH_HELD_BOTH))) return 0;
  // Without a lock table there is no lock list to find an IX or stronger
  // lock of {-6, 0} in: the request itself answers for a held one.
  const lkname dbTable{LK_TABLE_DB, 0};
  return lklocky(ctx, &dbTable, (request & ~LK_MODE_MASK) | LK_IX, LK_KIND_TABLE, nullptr,
                 nullptr);
}

int lkTableIntentLock(dsmContext* ctx, const lkname* name, uint32_t request, int* needRowLock,
                      const char*) {
  *needRowLock = 1;
  if (name->rowid == 0) return 0;
  const int32_t t = name->table;
  const bool schemaTable = t == -1 || t == -2 || t == -3 || t == -67;
  if (schemaTable && (request & LK_MODE_MASK) == LK_X && ctx->pusrctl &&
      ctx->pusrctl->uc_schemaUpdate) {
    if (const int rc = lkDbTableLockAcquire(ctx, name, request)) return rc;
  }
  // Table locking is off while there is no lock table: row locks need no
  // intent entries.
  return 0;
}

}  // namespace dak
