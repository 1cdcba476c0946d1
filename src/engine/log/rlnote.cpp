// Logging a note and performing it (rlnote.h): the begin note that a
// transaction's first change brings, the header filled from the block and
// the user, the jump fields that chain a transaction's notes when other
// users' notes came between, and the do-function run after the log holds
// the note.
#include "engine/log/rlnote.h"

#include <cstring>
#include <ctime>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rltm.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/byteorder.h"

namespace dak {

namespace {

constexpr uint16_t USRTYPE_REPLAGENT = 0x0A00;
constexpr uint64_t RL_JMP_LIMIT = 0x7FFFFFFF;  // beyond: reached through RL_JMP

uint32_t blockUpdctr(const uint8_t* block) {
  uint32_t v;
  std::memcpy(&v, block + offsetof(bkBlockHeader, bk_updctr), 4);
  return v;
}

// The block's own dbkey: the 32-bit field, or the 64-bit one of a Type II
// block whose dbkey needs more than 31 bits.
int64_t blockDbkey(const uint8_t* block) {
  int32_t d32;
  std::memcpy(&d32, block, 4);
  if (d32 != BK_DBKEY_LARGE) return d32;
  int64_t d64;
  std::memcpy(&d64, block + offsetof(bkBlockHeader, bkDbkey), 8);
  return d64;
}

void putU32(uint8_t* p, uint32_t v) { slng(p, static_cast<int32_t>(v)); }

void checkCode(dsmContext* ctx, const uint8_t* note) {
  if (rlNoteCode(note) >= RL_ROWS) dsmFatalMsgnCallBack(ctx, 17263, {int(rlNoteCode(note))});
}

}  // namespace

void rlInitNote(uint8_t* note, uint8_t fixedLength, uint8_t code, uint16_t flags, uint8_t version) {
  std::memset(note, 0, fixedLength > RL_HDR_SIZE ? fixedLength : RL_HDR_SIZE);
  note[RLN_LEN] = fixedLength;
  note[RLN_CODE] = code;
  rlSetNoteFlags(note, flags);
  note[RLN_VERSION] = version;
}

void rlnull(dsmContext*, uint8_t*, uint8_t*, uint32_t, const uint8_t*) {}

void rlStandinReached(dsmContext* ctx, const char* handler) {
  dsmFatalMsgnCallBack(ctx, 17260, {handler});
}

void rlLogAndDo(dsmContext* ctx, uint8_t* note, QP buf, uint32_t dlen, const uint8_t* data) {
  checkCode(ctx, note);
  usrctl* u = ctx->pusrctl;
  if (u && u->uc_task != 0 && tmEntryState(ctx) == TM_TS_ALLOCATED) {
    rlWriteTxBegin(ctx, rlNoteCode(note));
  }
  rlLogAndDoIt(ctx, note, buf, dlen, data);
}

namespace {
thread_local bool applyingNewNote = false;

// Marks the handler's call for rlApplyingNewNote, also when a fatal end
// unwinds through it.
struct NewNoteApplied {
  NewNoteApplied() : before(applyingNewNote) { applyingNewNote = true; }
  ~NewNoteApplied() { applyingNewNote = before; }
  const bool before;
  NewNoteApplied(const NewNoteApplied&) = delete;
  NewNoteApplied& operator=(const NewNoteApplied&) = delete;
};
}  // namespace

bool rlApplyingNewNote() { return applyingNewNote; }

void rlLogAndDoIt(dsmContext* ctx, uint8_t* note, QP buf, uint32_t dlen, const uint8_t* data) {
  checkCode(ctx, note);
  const uint8_t code = rlNoteCode(note);
  uint8_t* block = nullptr;
  uint32_t area = 0;
  if (buf) {
    block = bmGetBlockPointer(ctx, buf);
    area = static_cast<uint32_t>(bmGetArea(ctx, buf));
  } else if (code == RL_BKMAKE) {
    area = rlNoteArea(note);
  }
  uint64_t counter = 0;
  if (area == 1 || area == 5) {
    // The control area and area 5 are changed without a note in the log.
    if (code != RL_BKMAKE) {
      putU32(note + RLN_AREA, area);
      if (block) {
        putU32(note + RLN_UPDCTR, blockUpdctr(block) + 1);
        slng64(note + RLN_DBKEY, blockDbkey(block));
      }
    }
  } else {
    counter = rlputnote(ctx, note, area, block, dlen, data);
  }
  {
    const NewNoteApplied applying;
    prldisp[code].doFn(ctx, note, block, dlen, data);
  }
  if (block) {
    const uint32_t next = blockUpdctr(block) + 1;
    std::memcpy(block + offsetof(bkBlockHeader, bk_updctr), &next, 4);
    bmMarkModified(ctx, buf, counter);
  }
}

uint64_t rlputnote(dsmContext* ctx, uint8_t* note, uint32_t area, const uint8_t* block,
                   uint32_t dlen, const uint8_t* data) {
  usrctl* u = ctx->pusrctl;
  dbcontext* db = ctx->pdbcontext;
  if (db && db->readOnly && !(u && u->uc_usertype == USRTYPE_REPLAGENT)) return 0;
  const uint8_t code = rlNoteCode(note);
  if (block) {
    putU32(note + RLN_AREA, area);
    putU32(note + RLN_UPDCTR, blockUpdctr(block) + 1);
    slng64(note + RLN_DBKEY, blockDbkey(block));
  } else if (code != RL_BKMAKE) {  // RL_BKMAKE's writer names its first block itself
    putU32(note + RLN_UPDCTR, 0);
    slng64(note + RLN_DBKEY, 0);
  }
  if (code == RL_BKMAKE) putU32(note + RLN_UPDCTR, 0);
  if (!rlBiCtl(ctx)) return 0;

  latlatch(ctx, MTL_MTX);
  const bool integ = db && db->pdbpub && db->pdbpub->integ;
  uint64_t counter = 0;
  bool jumpFilled = false;
  if (integ || (rlNoteFlags(note) & RL_LOGBI)) {
    switch (code) {
      case RL_TABRT:
      case RL_RTEND:
        break;  // the writer's trid stands
      // STANDIN: the XID table is not built: a prepare or end note of a global branch, whose trid comes from the branch's entry, finds none; said, then the process ends (17260) rather than log the note under the user's trid
      case RL_GPREP:
        dsmMsgdCallBack(ctx, "%Lrlputnote: after dbxaGlobalTxnReserve call %i", {u ? int(u->uc_usrnum) : -1});
        rlStandinReached(ctx, "dbxaGlobalTxnReserve");
      case RL_GTEND:
        // A forced abort (end type 3) names no branch: the user's trid.
        if (rlNoteLen(note) > RLE_KIND && note[RLE_KIND] == 3) {
          putU32(note + RLN_TRID, u ? static_cast<uint32_t>(u->uc_task) : 0);
          break;
        }
        dsmMsgdCallBack(ctx, "%Lrlputnote: after dbxaXIDget call %i", {u ? int(u->uc_usrnum) : -1});
        rlStandinReached(ctx, "dbxaXIDget");
      case RL_TMSAVE:
        tmSaveChainPosition(ctx, note); [[fallthrough]];
      default:
        putU32(note + RLN_TRID, u ? static_cast<uint32_t>(u->uc_task) : 0);
    }
    latlatch(ctx, MTL_BIB);
    bictl* bi = rlBiCtl(ctx);
    if (u && u->uc_lastOffset != 0) {
      const bool isLast = bi->lastblk == u->uc_lastBlock &&
                          bi->lastOfst == u->uc_lastOffset;
      if (u->uc_lastBlock > RL_JMP_LIMIT) {
        if (u->uc_lastBlock != bi->lastblk) wrtjmp(ctx);
      } else if (!isLast) {
        putU32(note + RLN_JMPBLK, static_cast<uint32_t>(u->uc_lastBlock));
        sct(note + RLN_JMPOFF, u->uc_lastOffset);
        rlSetNoteFlags(note, rlNoteFlags(note) | RL_JMPFLD);
        jumpFilled = true;
      }
    }
    counter = rlwrite(ctx, note, dlen, data);
    latunlatch(ctx, MTL_BIB);
  }
  // STANDIN: the after-image journal and the two-phase-commit log are not
  // built: a database with after-imaging on, or a commit note bound for the
  // two-phase log, cannot be logged yet and ends here.
  if (db && db->paictl) rlStandinReached(ctx, "rlaiwrt");
  if (code == RL_CTEND) rlStandinReached(ctx, "rltlQueue");
  latunlatch(ctx, MTL_MTX);
  if (jumpFilled) {
    putU32(note + RLN_JMPBLK, 0);
    sct(note + RLN_JMPOFF, 0);
    rlSetNoteFlags(note, rlNoteFlags(note) & ~RL_JMPFLD);
  }
  return counter;
}

void wrtjmp(dsmContext* ctx) {
  usrctl* u = ctx->pusrctl;
  uint8_t n[RL_JMP_LEN];
  rlInitNote(n, RL_JMP_LEN, RL_JMP, RL_LOGBI, 2);
  putU32(n + RLN_TRID, static_cast<uint32_t>(u->uc_task));
  slng64(n + RLJ_BLOCK, static_cast<int64_t>(u->uc_lastBlock));
  putU32(n + RLJ_OFFSET, static_cast<uint32_t>(u->uc_lastOffset));
  rlwrite(ctx, n, 0, nullptr);
}

void rlWriteTxBegin(dsmContext* ctx, uint8_t firstCode) {
  usrctl* u = ctx->pusrctl;
  dbcontext* db = ctx->pdbcontext;
  const bool global = firstCode == RL_GXID;
  uint8_t n[RL_TBGN_LEN];
  rlInitNote(n, RL_TBGN_LEN, global ? RL_GTBGN : RL_TBGN, RL_LOGBI | RL_PHY, 1);
  n[RLN_OPBYTE] = global ? 1 : 0;
  latlatch(ctx, MTL_MTX);
  const bictl* bi = rlBiCtl(ctx);
  const int32_t trid = u->uc_task;
  const int32_t cluster = bi ? bi->rlctr : 0;
  const int32_t start = db && db->dbType == DBTYPE_TEMP ? 0 : static_cast<int32_t>(std::time(nullptr));
  const int16_t usrnum = u->uc_usrnum;
  MSTRBLK* mb = db ? db->pmstrblk : nullptr;
  const int32_t lasttask = mb ? static_cast<int32_t>(mb->mb_lasttask) : 0;
  const int64_t sequence = mb ? ++mb->mb_txnSequence : 0;
  std::memcpy(n + RLB_TRID, &trid, 4);
  std::memcpy(n + RLB_CLUSTER, &cluster, 4);
  std::memcpy(n + RLB_TIME, &start, 4);
  std::memcpy(n + RLB_USRNUM, &usrnum, 2);
  std::memcpy(n + RLB_LASTTASK, &lasttask, 4);
  std::memcpy(n + RLB_SEQUENCE, &sequence, 8);
  const char* name = u->uc_qusrnam ? u->uc_qusrnam : "";
  rlLogAndDoIt(ctx, n, 0, static_cast<uint32_t>(std::strlen(name)),
               reinterpret_cast<const uint8_t*>(name));
  latunlatch(ctx, MTL_MTX);
}

}  // namespace dak
