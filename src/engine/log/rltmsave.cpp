// Save points and the last-modification note (rltm.h). A save point is an
// RL_TMSAVE note in the transaction's chain: kind 1 records where the chain
// stood when it was marked (the note writer fills the position through
// tmSaveChainPosition), so that a rollback to it stops there; kinds 4 and 5
// carry a logical operation's record with its sequence number.
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

template <typename T>
void put(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

bool hasTransaction(dsmContext* ctx) {
  const usrctl* u = ctx ? ctx->pusrctl : nullptr;
  if (!u || u->uc_task == 0) return false;
  const tmentry* e = tmEntry(ctx, u->uc_task);
  return e && e->trid == u->uc_task && e->state != TM_TS_NONE;
}

// Builds an RL_TMSAVE note of `kind` for the user.
void saveNote(dsmContext* ctx, uint8_t* n, int32_t kind, int32_t number) {
  const usrctl* u = ctx->pusrctl;
  rlInitNote(n, RL_TMSAVE_LEN, RL_TMSAVE, RL_LOGBI | RL_PHY, 2);
  put<int32_t>(n + RLS_KIND, kind);
  put<int32_t>(n + RLS_NUMBER, number);
  put<int32_t>(n + RLS_TRID, u->uc_task);
  put<int16_t>(n + RLS_USRNUM, u->uc_usrnum);
}

void putBE32(uint8_t* p, int32_t v) {
  const auto w = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(w >> 24);
  p[1] = static_cast<uint8_t>(w >> 16);
  p[2] = static_cast<uint8_t>(w >> 8);
  p[3] = static_cast<uint8_t>(w);
}

}  // namespace

void tmSaveChainPosition(dsmContext* ctx, uint8_t* note) {
  const usrctl* u = ctx ? ctx->pusrctl : nullptr;
  int32_t kind;
  std::memcpy(&kind, note + RLS_KIND, 4);
  if (!u || kind != TM_SP_MARK) return;
  put<uint64_t>(note + RLS_BLOCK, u->uc_lastBlock);
  put<int32_t>(note + RLS_OFFSET, u->uc_lastOffset);
}

int tmMarkSavePoint(dsmContext* ctx, int32_t* savePoint, int kind, uint8_t* record,
                    uint32_t recordLen, uint16_t idxOpid) {
  if (!hasTransaction(ctx)) return TM_NO_TRANSACTION;
  usrctl* u = ctx->pusrctl;
  uint8_t n[RL_TMSAVE_LEN];
  switch (kind) {
    case TM_SP_MARK: {
      if (*savePoint <= u->uc_lastSavePoint) return TM_BAD_SAVEPOINT;
      uint8_t previous[4];
      putBE32(previous, u->uc_lastSavePoint);
      saveNote(ctx, n, TM_SP_MARK, *savePoint);
      rlLogAndDo(ctx, n, 0, 4, previous);
      u->uc_lastSavePoint = *savePoint;
      return 0;
    }
    case TM_SP_LOGOP:
    case TM_SP_LOGOP_LAST: {
      if (!record || recordLen < 24 || (recordLen - 24) % 8 != 0) return TM_BAD_SAVEPOINT;
      if (kind == TM_SP_LOGOP) {
        latlatch(ctx, MTL_MTX);
        MSTRBLK* mb = ctx->pdbcontext->pmstrblk;
        u->uc_lastLogOpSeq = mb ? ++mb->mb_lastLogOpSeq : u->uc_lastLogOpSeq + 1;
        latunlatch(ctx, MTL_MTX);
      }
      put<int64_t>(record, u->uc_lastLogOpSeq);
      saveNote(ctx, n, kind, savePoint ? *savePoint : 0);
      put<uint16_t>(n + RLS_IDXOPID, idxOpid);
      rlLogAndDo(ctx, n, 0, recordLen, record);
      return 0;
    }
    default:
      return 0;
  }
}

int tmMarkUnsavePoint(dsmContext* ctx, uint64_t block, int32_t offset, int32_t savePoint,
                      const int32_t* previous, bool passed) {
  if (!hasTransaction(ctx)) return TM_BAD_SAVEPOINT;
  uint8_t n[RL_TMSAVE_LEN];
  // The mark's own previous number, not the user's last: a later rollback
  // stops at this note by the rule it would have stopped at the mark by.
  // The user's last save point may lie in the part undone now, and a
  // rollback naming it would go on past this note into kept work.
  // A mark the rollback went past gets a second word, 1: a later rollback
  // never stops at that note (the work undone after it would come back),
  // it only jumps back over the mark.
  uint8_t data[8];
  uint32_t dlen = 0;
  if (previous || passed) {
    putBE32(data, previous ? *previous : 0);
    dlen = 4;
  }
  if (passed) {
    putBE32(data + 4, 1);
    dlen = 8;
  }
  saveNote(ctx, n, TM_SP_UNMARK, savePoint);
  put<uint64_t>(n + RLS_BLOCK, block);
  put<int32_t>(n + RLS_OFFSET, offset);
  rlLogAndDo(ctx, n, 0, dlen, dlen ? data : nullptr);
  return 0;
}

void tmlstmod(dsmContext* ctx, int32_t time) {
  dbcontext* db = ctx->pdbcontext;
  const dbshm* pub = db->pdbpub;
  // The note changes the master block, so it is logged against the master
  // block's buffer (the write-ahead rule then holds the block until the log
  // has the note). An environment whose pool does not hold the master block
  // has no block to log it against: nothing is logged there.
  if (!pub || !pub->qmstrbuf || !bmPoolOf(ctx)) return;
  const int64_t dbkey = bmBuf(ctx, pub->qmstrbuf)->bt_dbkey;
  const QP q = bmLocateBuffer2(ctx, DSMAREA_SCHEMA, dbkey, BM_EXCL, nullptr, nullptr, nullptr);
  if (!q) return;
  uint8_t n[RL_LSTMOD_LEN];
  rlInitNote(n, RL_LSTMOD_LEN, RL_LSTMOD, RL_PHY, 2);
  put<int32_t>(n + RLM_TIME, time);
  if (db->pmstrblk && db->pmstrblk->mb_XAsupportEnabled) n[RLN_OPBYTE] = 1;
  rlLogAndDoIt(ctx, n, q, 0, nullptr);
  bmReleaseBuffer(ctx, q);
}

}  // namespace dak
