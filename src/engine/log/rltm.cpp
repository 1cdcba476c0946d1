// The transaction table (rltm.h): building it, the slot arithmetic, the
// small queries other modules ask, and the do-functions of the notes that
// move an entry (begin, end, ready to commit, its abort, last modification).
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/shmseg.h"
#include "engine/env/shpool.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/log/rltmint.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

// The most transactions the in-memory notes of a BI cluster can carry.
int32_t maxByLog(dsmContext* ctx) { return rlGetMaxActiveTxs(ctx); }

// The transaction table and the ready-to-commit table, inline: the begin
// and end notes redo applies for every transaction look them up.
inline dbshm* pubOf(dsmContext* ctx) { return ctx && ctx->pdbcontext ? ctx->pdbcontext->pdbpub : nullptr; }
// The result is a direct pointer into shared memory, not a copy, so a field that other users
// change is read or written through it under latch 8.
inline tmtbl* txTable(dsmContext* ctx) {
  dbshm* pub = pubOf(ctx);
  return pub ? shmQPtoT<tmtbl>(ctx, pub->qtmtbl) : nullptr;
}
inline tmrcmtbl* rcmTable(dsmContext* ctx) {
  dbshm* pub = pubOf(ctx);
  return pub ? shmQPtoT<tmrcmtbl>(ctx, pub->qrcmtbl) : nullptr;
}

// Drops `trid`'s ready-to-commit entry when it has one. REQUIRES: latch 8.
void removeRcm(dsmContext* ctx, const tmtbl* t, uint32_t trid) {
  tmrcmtbl* r = rcmTable(ctx);
  if (!r) return;
  // The transaction table's mask serves here too: tmrcmalc sizes the ready-to-commit table from
  // it, so a trid has the same slot number in both tables.
  tmrcmEntry& c = r->entries()[trid & static_cast<uint32_t>(t->mask)];
  // Another trid with the same low bits may hold the slot, or none; the entry and the count then
  // stay as they are.
  if (c.trid != trid) return;
  std::memset(&c, 0, sizeof c);
  --r->count;
}

// The tables come from a storage pool of their own (as the buffer pool's
// records do), so that the private road gives them back at once.
void* rentTable(dsmContext* ctx, tmtbl* owner, uint64_t bytes) {
  // With an owner, the memory comes from the pool recorded in that table. Without one, this is the
  // first table, and a new pool is made for it.
  auto* store = owner ? static_cast<dsmStoragePool*>(shmQPtoP(ctx, owner->qstpool)) : nullptr;
  if (!store) {
    store = static_cast<dsmStoragePool*>(stRentIt(ctx, pdsmStoragePool, sizeof(dsmStoragePool), 0));
    if (!store) return nullptr;
    stmInitPool(ctx, store, 0, 0);
  }
  void* p = stGetIt(ctx, store, bytes, 0);
  if (!p) {
    // Only a pool made in this call is given back. An owner's pool still holds the owner itself.
    if (!owner) {
      stFree(ctx, store);
      stVacate(ctx, pdsmStoragePool, store);
    }
    return nullptr;
  }
  std::memset(p, 0, bytes);
  // Set after the clear, which would wipe it. tmfree and the later request for the ready-to-commit
  // table find the pool through this field.
  if (!owner) static_cast<tmtbl*>(p)->qstpool = shmPtoQP(ctx, store);
  return p;
}

// The header is 4 bytes and an entry 20, so mask 127 gives 4 + 128 x 20 = 2564 bytes.
uint64_t rcmBytes(int32_t mask) { return sizeof(tmrcmtbl) + uint64_t(mask + 1) * sizeof(tmrcmEntry); }

// Copies the bytes out in native order, so a field may lie at an offset that is not aligned for T.
template <typename T>
T get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// ---- building -------------------------------------------------------------------

int32_t tmInitMask(int32_t n) {
  // For n = 100, p doubles from 1 to 128 and the mask is 127; n = 128 gives 127 too. For n of 1 or
  // less the mask is 0, a single slot. The bound at 1 << 30 keeps the shift from overflowing.
  int32_t p = 1;
  while (p < n && p < (1 << 30)) p <<= 1;
  return p - 1;
}

int tmalc(dsmContext* ctx, int32_t requested) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  dbshm* pub = db ? db->pdbpub : nullptr;
  if (!pub || pub->qtmtbl) return -1;
  int32_t size = maxByLog(ctx);
  // The request can only lower the log's limit; zero or a negative number leaves that limit in
  // force.
  if (requested > 0 && requested < size) size = requested;
  // maxtrn is 16 bits wide: 70000 would be stored as 4464.
  if (size > 0xFFFF) size = 0xFFFF;
  const int32_t mask = tmInitMask(size);
  latlatch(ctx, MTL_TXT);
  // A size of 100 gives mask 127, so 56 + 128 x 32 = 4152 bytes: there may be more slots than
  // maxtrn allows transactions.
  const uint64_t bytes = sizeof(tmtbl) + uint64_t(mask + 1) * sizeof(tmentry);
  auto* t = static_cast<tmtbl*>(rentTable(ctx, nullptr, bytes));
  if (!t) {
    latunlatch(ctx, MTL_TXT);
    return -1;
  }
  t->maxtrn = static_cast<uint16_t>(size);
  t->mask = mask;
  // The table can be found through tmTable only from here on, with its mask already set; a mask of
  // 0 would send every trid to slot 0.
  pub->qtmtbl = shmPtoQP(ctx, t);
  latunlatch(ctx, MTL_TXT);
  const MSTRBLK* mb = db->pmstrblk;
  // tmrcmalc takes its size and its pool from the transaction table, so it can run only after
  // qtmtbl is set.
  if (db->dbType != DBTYPE_TEMP && mb && mb->mb_nicknm[0] != 0) return tmrcmalc(ctx);
  return 0;
}

int tmrealc(dsmContext* ctx, int32_t size) {
  tmtbl* t = tmTable(ctx);
  if (!t || size < 1) return -1;
  latlatch(ctx, MTL_TXT);
  // The memory is not resized. With maxtrn 200 and mask 255, a size of 50 gives maxtrn 50 and,
  // when nothing is started, mask 63; the slots above 63 then go unused.
  if (size < t->maxtrn) {
    t->maxtrn = static_cast<uint16_t>(size);
    // A narrower mask would move live entries to other slots: it is taken
    // only while no transaction is started; a smaller limit alone already
    // keeps the number search below it.
    if (t->numStarted == 0 && t->numLive == 0) t->mask = tmInitMask(size);
  }
  latunlatch(ctx, MTL_TXT);
  return 0;
}

int tmrcmalc(dsmContext* ctx) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  dbshm* pub = db ? db->pdbpub : nullptr;
  tmtbl* t = tmTable(ctx);
  if (!pub || !t) return -1;
  // A table already there counts as success, so callers may ask without checking first.
  if (pub->qrcmtbl) return 0;
  const uint64_t bytes = rcmBytes(t->mask);
  auto* r = static_cast<tmrcmtbl*>(rentTable(ctx, t, bytes));
  if (!r) return -1;
  pub->qrcmtbl = shmPtoQP(ctx, r);
  return 0;
}

void tmfree(dsmContext* ctx) {
  dbshm* pub = ctx && ctx->pdbcontext ? ctx->pdbcontext->pdbpub : nullptr;
  if (!pub) return;
  rlrctReset(ctx);  // a series staged for the table goes with it
  const tmtbl* t = tmTable(ctx);
  // The pool's address is read out of the table before the pool is freed, because the table lies
  // in that pool. Freeing it gives back the ready-to-commit table as well.
  if (auto* store = t ? static_cast<dsmStoragePool*>(shmQPtoP(ctx, t->qstpool)) : nullptr) {
    stFree(ctx, store);
    stVacate(ctx, pdsmStoragePool, store);
  }
  // Both must be zero before a new open: tmalc refuses while qtmtbl is set, and tmrcmalc would
  // take a stale qrcmtbl for a table.
  pub->qrcmtbl = 0;
  pub->qtmtbl = 0;
}

int tmClearTxnTable(dsmContext* ctx) {
  usrctl* u = ctx ? ctx->pusrctl : nullptr;
  tmtbl* t = tmTable(ctx);
  if (!u || u->uc_usertype != TM_USRTYPE_REPLAGENT || !t) return -1;
  latlatch(ctx, MTL_TXT);
  // These three fields describe the memory, not the transactions, so they outlive the clear.
  // Without qstpool, tmfree could not find the pool.
  const uint16_t maxtrn = t->maxtrn;
  const int32_t mask = t->mask;
  const uint64_t store = t->qstpool;
  std::memset(t, 0, sizeof(tmtbl) + uint64_t(mask + 1) * sizeof(tmentry));
  t->maxtrn = maxtrn;
  t->mask = mask;
  t->qstpool = store;
  latunlatch(ctx, MTL_TXT);
  return 0;
}

// ---- queries --------------------------------------------------------------------

tmtbl* tmTable(dsmContext* ctx) { return txTable(ctx); }

tmrcmtbl* tmRcmTable(dsmContext* ctx) { return rcmTable(ctx); }

// With mask 127, trid 1000 goes to slot 1000 AND 127 = 104. The 0 returned without a table is also
// a valid slot number.
int32_t tmSlot(dsmContext* ctx, int32_t trid) {
  const tmtbl* t = tmTable(ctx);
  return t ? (trid & t->mask) : 0;
}

// The slot may be free or hold another trid with the same low bits, so a caller has to compare the
// entry's trid with its own.
tmentry* tmEntry(dsmContext* ctx, int32_t trid) {
  tmtbl* t = tmTable(ctx);
  return t ? &t->entries()[trid & t->mask] : nullptr;
}

int32_t tmnum(dsmContext* ctx, int32_t slot) {
  tmtbl* t = tmTable(ctx);
  // The bound is the mask, not maxtrn, since a trid can fall into any of the mask + 1 slots.
  if (!t || slot < 0 || slot > t->mask) return 0;
  return t->entries()[slot].trid;
}

int32_t tmctask(dsmContext* ctx) { return ctx && ctx->pusrctl ? ctx->pusrctl->uc_task : 0; }

int32_t tmntask(dsmContext* ctx) {
  const tmtbl* t = tmTable(ctx);
  return t ? t->numLive : 0;
}

int32_t tmXAGetActiveNum(dsmContext* ctx) {
  const tmtbl* t = tmTable(ctx);
  return t ? t->numLiveGlobal : 0;
}

void tmNumStartedSet(dsmContext* ctx) {
  tmtbl* t = tmTable(ctx);
  if (!t) return;
  latlatch(ctx, MTL_TXT);
  // tmadd raises numLive alone, so transactions that redo brings back are not in numStarted until
  // this copy. tmrem lowers both.
  t->numStarted = t->numLive;
  latunlatch(ctx, MTL_TXT);
}

void tmGetTxInfo(dsmContext* ctx, int32_t* trid, int32_t* slot, int32_t* startTime) {
  *trid = *slot = *startTime = 0;
  const int32_t task = tmctask(ctx);
  const tmentry* e = task ? tmEntry(ctx, task) : nullptr;
  // The slot no longer holds the user's trid, so the outputs stay zero.
  if (!e || e->trid != task) return;
  *trid = task;
  *slot = tmSlot(ctx, task);
  *startTime = e->startTime;
}

int tmdtask(dsmContext* ctx, int32_t trid) {
  const tmentry* e = tmEntry(ctx, trid);
  if (!e) return ctx && ctx->pdbcontext && ctx->pdbcontext->usrType == 0x2800 ? 1 : 0;
  return e->trid != trid ? 1 : 0;
}

int tmremdlcok(dsmContext* ctx, int32_t trid) {
  const tmentry* e = tmEntry(ctx, trid);
  if (!e) return 1;
  // Allocated, active, preparing and prepared entries all give 0.
  return e->trid == trid && e->state != TM_TS_NONE && e->state != TM_TS_COMMITTING ? 0 : 1;
}

int tmrlctr(dsmContext* ctx, int32_t counter) {
  tmtbl* t = tmTable(ctx);
  if (!t) return 0;
  for (int32_t s = 0; s <= t->mask; ++s) {
    const tmentry& e = t->entries()[s];
    // An allocated entry is passed over, as its cluster counter comes only with the begin note.
    // With counter 7, an entry begun in cluster 5 or 7 gives 1, one begun in 8 does not.
    if (e.state >= TM_TS_ACTIVE && e.trid != 0 && e.rlcounter <= counter) return 1;
  }
  return 0;
}

int tmEntryState(dsmContext* ctx) {
  const int32_t task = tmctask(ctx);
  const tmentry* e = tmEntry(ctx, task);
  if (!e) return -1;
  // Trid 0 would otherwise be looked up in slot 0, which may hold someone else's transaction.
  if (task == 0 || e->trid != task) return TM_TS_NONE;
  return e->state;
}

// ---- do-functions ---------------------------------------------------------------

void tmadd(dsmContext* ctx, uint8_t* note, uint8_t*, uint32_t, const uint8_t*) {
  tmtbl* t = txTable(ctx);
  if (!t || rlNoteLen(note) < RLB_LASTTASK + 4) return;  // too short to carry the fields
  const int32_t trid = get<int32_t>(note + RLB_TRID);
  latlatch(ctx, MTL_TXT);
  tmentry& e = t->entries()[trid & t->mask];
  // Wipes what the allocated state or an earlier transaction left in the slot, such as the
  // rollback flag and the global entry's QP.
  std::memset(&e, 0, sizeof e);
  e.state = TM_TS_ACTIVE;
  e.trid = trid;
  e.rlcounter = get<int32_t>(note + RLB_CLUSTER);
  e.startTime = get<int32_t>(note + RLB_TIME);
  e.usrnum = static_cast<uint16_t>(get<int16_t>(note + RLB_USRNUM));
  ++t->numLive;
  // The note's numbers are copies of the master block's; without a master
  // block the table's own counter stands.
  MSTRBLK* mb = ctx->pdbcontext->pmstrblk;
  // A note with another code still fills the entry but leaves the master block's numbers alone.
  if (mb && (rlNoteCode(note) == RL_TBGN || rlNoteCode(note) == RL_GTBGN)) {
    mb->mb_lasttask = static_cast<uint32_t>(get<int32_t>(note + RLB_LASTTASK));
    // The length test at the top covers only the fields up to the last task, so the sequence is
    // read only from a note of full length.
    if (rlNoteLen(note) >= RL_TBGN_LEN) mb->mb_txnSequence = get<int64_t>(note + RLB_SEQUENCE);
  }
  if (note[RLN_OPBYTE] & 1) ++t->numLiveGlobal;
  latunlatch(ctx, MTL_TXT);
}

void tmrem(dsmContext* ctx, uint8_t* note, uint8_t*, uint32_t, const uint8_t*) {
  tmtbl* t = txTable(ctx);
  if (!t || rlNoteLen(note) < RLE_TRID + 4) return;
  // The begin note's undo comes here too; both carry the trid at 32.
  const int32_t trid = get<int32_t>(note + RLE_TRID);
  latlatch(ctx, MTL_TXT);
  tmentry& e = t->entries()[trid & t->mask];
  // An end note applied twice, or one whose slot now holds another trid, must not lower the counts
  // again.
  if (e.trid == trid && e.state != TM_TS_NONE) {
    // The counts are unsigned 16-bit: one step below 0 would give 65535. During redo numStarted
    // can be 0 while numLive is not.
    if (t->numLive > 0) --t->numLive;
    if (t->numStarted > 0) --t->numStarted;
    std::memset(&e, 0, sizeof e);
  }
  removeRcm(ctx, t, static_cast<uint32_t>(trid));
  latunlatch(ctx, MTL_TXT);
}

void trcmadd(dsmContext* ctx, uint8_t* note, uint8_t*, uint32_t dlen, const uint8_t* data) {
  tmtbl* t = tmTable(ctx);
  if (!t || rlNoteLen(note) < RLR_TRID + 4) return;
  // tmalc builds this table only when the master block has a nickname, so the first
  // ready-to-commit note may have to make it.
  if (!tmRcmTable(ctx) && tmrcmalc(ctx) != 0) return;
  const int32_t trid = get<int32_t>(note + RLR_TRID);
  latlatch(ctx, MTL_TXT);
  tmentry& e = t->entries()[trid & t->mask];
  if (e.trid == trid) e.state = TM_TS_PREPARED;
  tmrcmEntry& c = tmRcmTable(ctx)->entries()[trid & t->mask];
  // Remembered before the clear, so that a repeated note overwrites its entry without being
  // counted twice.
  const bool was = c.trid != 0;
  std::memset(&c, 0, sizeof c);
  c.trid = static_cast<uint32_t>(trid);
  // The coordinator's trid is stored high byte first: 00 00 01 2C is 300. Without the four bytes
  // it stays 0.
  if (dlen >= 4) c.coordTrid = static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
  // The name follows from byte 4 and ends at a zero byte or after 11 characters; the twelfth stays
  // zero from the clear and terminates it.
  for (uint32_t i = 4; i < dlen && i - 4 < sizeof c.coordName - 1 && data[i]; ++i) c.coordName[i - 4] = static_cast<char>(data[i]);
  if (!was) ++tmRcmTable(ctx)->count;
  latunlatch(ctx, MTL_TXT);
}

void tmrmrcm(dsmContext* ctx, uint8_t* note, uint8_t*, uint32_t, const uint8_t*) {
  const tmtbl* t = tmTable(ctx);
  if (!t || rlNoteLen(note) < RLE_TRID + 4) return;
  latlatch(ctx, MTL_TXT);
  removeRcm(ctx, t, static_cast<uint32_t>(get<int32_t>(note + RLE_TRID)));
  latunlatch(ctx, MTL_TXT);
}

void dolstmod(dsmContext* ctx, uint8_t* note, uint8_t*, uint32_t, const uint8_t*) {
  MSTRBLK* mb = ctx && ctx->pdbcontext ? ctx->pdbcontext->pmstrblk : nullptr;
  if (!mb || rlNoteLen(note) < RLM_TIME + 4) return;
  // Changes only the master block in memory; nothing is written to disk here.
  mb->mb_chgd = 1;
  mb->mb_lstmod = static_cast<uint32_t>(get<int32_t>(note + RLM_TIME));
}

}  // namespace dak
