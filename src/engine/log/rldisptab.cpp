// The note dispatch table: one row per note code with its name, the
// highest version its readers accept and its do, undo, display and verify
// handlers. Redo, undo, display and verification all dispatch here.
#include <array>
#include <cstdint>
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/fma.h"
#include "engine/index/cxnotes.h"
#include "engine/log/dbxa.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/record/lk.h"
#include "engine/record/om.h"
#include "engine/record/rm.h"
#include "engine/record/seq.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/bkspace.h"

namespace dak {

namespace {

// STANDIN: the do and undo handlers below belong to the
// index manager, the record manager, sequences, the object cache, the lock
// manager, the feature bitmap, block-chain and area bookkeeping, the
// transaction table, two-phase commit and the global-transaction layer,
// none of which is built yet. Each carries its owner's name and ends the
// process when reached (message 17260).
#define RL_STANDIN_DO(name)                                                         \
  void name(dsmContext* ctx, uint8_t*, uint8_t*, uint32_t, const uint8_t*) {        \
    rlStandinReached(ctx, #name);                                                   \
  }

// Handlers of modules not built yet. Each is its module's own name; reaching one
// ends the process (17260): a note whose handler does not exist must never
// be taken as done.
RL_STANDIN_DO(dbAiBiEncryptManageDo)
RL_STANDIN_DO(dbAiBiEncryptManageUndo)
RL_STANDIN_DO(dbCacheDo)
RL_STANDIN_DO(dbCacheUndo)
RL_STANDIN_DO(dbEncrBufferUpdateDo)
RL_STANDIN_DO(dbEncrUpdateEndDo)
RL_STANDIN_DO(dbFlushDo)
RL_STANDIN_DO(dbInflightRowidDo)
RL_STANDIN_DO(dbxaDoGlobalEnd)
RL_STANDIN_DO(dbxaDoGlobalPrep)
RL_STANDIN_DO(dbxaDoGlobalXid)
RL_STANDIN_DO(dbxaDoRestart)
RL_STANDIN_DO(dbxaUndoEnd)
RL_STANDIN_DO(dbxaUndoPrepare)
RL_STANDIN_DO(dbxaUndoRestart)
RL_STANDIN_DO(rltlOnDo)
RL_STANDIN_DO(seqDoAdd)
RL_STANDIN_DO(seqDoAssign)
RL_STANDIN_DO(seqDoDelete)
RL_STANDIN_DO(seqDoIncrement)
RL_STANDIN_DO(seqDoSetTbl)
RL_STANDIN_DO(seqDoSetValue)
RL_STANDIN_DO(seqDoUpdate)
RL_STANDIN_DO(seqUndoAdd)
RL_STANDIN_DO(seqUndoAssign)
RL_STANDIN_DO(seqUndoDelete)
RL_STANDIN_DO(seqUndoSetTbl)
RL_STANDIN_DO(seqUndoSetValue)
RL_STANDIN_DO(seqUndoUpdate)
RL_STANDIN_DO(tmUndoGlobal)

}  // namespace

// The begin and end notes' handlers and the row create and change: those
// redo applies for nearly every note of a log.
bool rlDoReadsBytewise(rlDoFn fn) { return fn == tmadd || fn == tmrem || fn == rmDoInsert || fn == rmDoChange; }

bool rlNoteNeedsBlock(uint8_t code) {
  // The index, row, chain, list, cluster, extension and replace notes.
  static constexpr std::array<bool, 256> kNeeds = [] {
    std::array<bool, 256> t{};
    for (int c : {1, 2, 3, 4, 5, 6, 7, 8, 18, 19, 21, 23, 24, 25, 26, 27, 28, 33, 34, 35, 36, 47, 50, 56,
                  57, 58, 59, 72, 73, 74, 75, 76, 78, 79, 80, 81, 86})
      t[size_t(c)] = true;
    return t;
  }();
  return kNeeds[code];
}

rlTridFault rlTwoTridsFault(const uint8_t* note, int32_t* body) {
  *body = 0;
  const uint32_t fixed = rlNoteLen(note);
  if (fixed >= RLE_TRID + 4) std::memcpy(body, note + RLE_TRID, 4);
  // The begin notes' function reads on to the last transaction number.
  const uint8_t code = rlNoteCode(note);
  const size_t need = code == RL_TBGN || code == RL_GTBGN ? RLB_LASTTASK + 4 : RLE_TRID + 4;
  if (fixed < need) return RL_TRIDS_SHORT;
  return static_cast<int32_t>(rlNoteTrid(note)) == *body ? RL_TRIDS_SOUND : RL_TRIDS_DIFFER;
}

void rlNoBlockFatal(dsmContext* ctx, const uint8_t* note) {
  const int64_t dbkey = rlNoteDbkey(note);
  const uint32_t area = rlNoteArea(note);
  const bool noDbkey = dbkey == 0;
  dsmFatalMsgnCallBack(ctx, 17292, {prldisp[rlNoteCode(note)].name, area, static_cast<long long>(dbkey),
                                    noDbkey ? "dbkey" : "area", noDbkey ? 0LL : static_cast<long long>(area)});
}

const rldisp rldisptab[RL_ROWS] = {
    {"RL_NULL", 1, rlnull, rlnull, rlNoteDisplay, rlNoteVerify},  // 0
    {"RL_IXMSTR", 2, cxDoMasterInit, cxClearBlock, rlNoteDisplay, cxNoteVerify},  // 1
    {"RL_IXDBLK", 2, cxClearBlock, cxUndoClearBlock, rlNoteDisplay, cxNoteVerify},  // 2
    {"RL_IXIBLK", 2, cxUndoClearBlock, cxClearBlock, rlNoteDisplay, cxNoteVerify},  // 3
    {"RL_BKREPL", 1, bkrpldo, bkrplundo, rlNoteDisplay, bkNoteVerify},  // 4
    {"RL_BKFRM", 2, bkObjChainFirstRem, bkObjChainFirstAdd, rlNoteDisplay, bkNoteVerify},  // 5
    {"RL_BKFRB", 2, bkChainNextRem, bkChainNextAdd2, rlNoteDisplay, bkNoteVerify},  // 6
    {"RL_BKFAM", 2, bkObjChainFirstAdd, bkObjChainFirstRem, rlNoteDisplay, bkNoteVerify},  // 7
    {"RL_BKFAB", 1, bkChainNextAdd1, bkChainNextRem, rlNoteDisplay, bkNoteVerify},  // 8
    {"RL_INMEM", 3, rlmemchk, rlnull, rlNoteDisplay, rlLogNoteVerify},  // 9
    {"RL_TBGN", 1, tmadd, tmrem, tmdisp, rlLogNoteVerify},  // 10
    {"RL_TEND", 1, tmrem, tmadd, tmdisp, rlLogNoteVerify},  // 11
    {"RL_PBKOUT", 1, rlnull, rlnull, rlNoteDisplay, rlLogNoteVerify},  // 12
    {"RL_PBKEND", 2, rlnull, rlnull, rlNoteDisplay, rlLogNoteVerify},  // 13
    {"RL_IXDEL", 2, rlnull, rlnull, rlNoteDisplay, cxNoteVerify},  // 14
    {"RL_IXFILC", 1, rlnull, rlnull, rlNoteDisplay, cxNoteVerify},  // 15
    {"RL_IXKIL", 1, rlnull, rlnull, rlNoteDisplay, cxNoteVerify},  // 16
    {"RL_IXUKL", 1, rlnull, rlnull, rlNoteDisplay, cxNoteVerify},  // 17
    {"RL_RMCR", 2, rmDoInsert, rmDoDelete, rlNoteDisplay, rmNoteVerify},  // 18
    {"RL_RMDEL", 2, rmDoDelete, rmDoInsert, rlNoteDisplay, rmNoteVerify},  // 19
    {"RL_JMP", 2, rlnull, rlnull, rlNoteDisplay, rlLogNoteVerify},  // 20
    {"RL_XTDB", 2, bkExtendDo, rlnull, rlNoteDisplay, rlNoteVerify},  // 21
    {"RL_LSTMOD", 2, dolstmod, rlnull, rlNoteDisplay, rlLogNoteVerify},  // 22
    {"RL_RMNXTF", 2, rmDoNextFrag, rmUndoNextFrag, rlNoteDisplay, rmNoteVerify},  // 23
    {"RL_BK2EM", 2, bkObjChainTop2EndDo, bkObjChainTop2EndUndo, rlNoteDisplay, bkNoteVerify},  // 24
    {"RL_BK2EB", 2, bkChainTop2EndDo, bkChainTop2EndUndo, rlNoteDisplay, bkNoteVerify},  // 25
    {"RL_BKMBOT", 2, bkObjChainToEndDo, bkObjChainToEndUndo, rlNoteDisplay, bkNoteVerify},  // 26
    {"RL_BKBBOT", 1, bkChainToEndDo, bkChainToEndUndo, rlNoteDisplay, bkNoteVerify},  // 27
    {"RL_RMCHG", 2, rmDoChange, rmUndoChange, rlNoteDisplay, rmNoteVerify},  // 28
    {"RL_RCOMM", 1, trcmadd, rlnull, rlNoteDisplay, rlLogNoteVerify},  // 29
    {"RL_TABRT", 1, tmrmrcm, rlnull, rlNoteDisplay, rlLogNoteVerify},  // 30
    {"RL_CTEND", 1, tmrem, tmadd, tmdisp, rlLogNoteVerify},  // 31
    {"RL_RTEND", 1, tmrem, tmadd, tmdisp, rlLogNoteVerify},  // 32
    {"RL_CXINS", 2, cxDoInsert, cxDoDelete, rlNoteDisplay, cxNoteVerify},  // 33
    {"RL_CXREM", 2, cxDoDelete, cxDoInsert, rlNoteDisplay, cxNoteVerify},  // 34
    {"RL_CXSP1", 1, cxDoStartSplit, cxUndoStartSplit, rlNoteDisplay, cxNoteVerify},  // 35
    {"RL_CXSP2", 1, cxDoEndSplit, cxClearBlock, rlNoteDisplay, cxNoteVerify},  // 36
    {"RL_AIEXT", 2, rlnull, rlnull, rlNoteDisplay, rlLogNoteVerify},  // 37
    {"RL_SEASN", 1, seqDoAssign, seqUndoAssign, rlNoteDisplay, seqNoteVerify},  // 38
    {"RL_SEINC", 1, seqDoIncrement, rlnull, rlNoteDisplay, seqNoteVerify},  // 39
    {"RL_SESET", 1, seqDoSetValue, seqUndoSetValue, rlNoteDisplay, seqNoteVerify},  // 40
    {"RL_SEADD", 1, seqDoAdd, seqUndoAdd, rlNoteDisplay, seqNoteVerify},  // 41
    {"RL_SEDEL", 2, seqDoDelete, seqUndoDelete, rlNoteDisplay, seqNoteVerify},  // 42
    {"RL_SEUPD", 2, seqDoUpdate, seqUndoUpdate, rlNoteDisplay, seqNoteVerify},  // 43
    {"RL_RCTAB", 1, rlrctrd, rlnull, rlNoteDisplay, rlLogNoteVerify},  // 44
    {"RL_BKFORMAT", 2, bkMakeClusterDo, bkFormatClusterUndo, rlNoteDisplay, bkNoteVerify},  // 45
    {"RL_BKMAKE", 1, bkMakeClusterDo, bkMakeClusterUndo, rlNoteDisplay, bkNoteVerify},  // 46
    {"RL_BKHWM", 2, bkHwmDo, bkHwmUndo, rlNoteDisplay, bkNoteVerify},  // 47
    {"RL_BKAREA_ADD", 1, bkAreaAddDo, bkAreaRemoveDo, rlNoteDisplay, bkNoteVerify},  // 48
    {"RL_BKEXTENT_CREATE", 1, bkExtentCreateDo, rlnull, rlNoteDisplay, bkNoteVerify},  // 49
    {"RL_BKWRITE_OBJECT_BLOCK", 2, bkWriteObjectBlockDo, bkWriteObjectBlockUndo, rlNoteDisplay, bkNoteVerify},  // 50
    {"RL_TMSAVE", 2, rlnull, rlnull, rlNoteDisplay, rlLogNoteVerify},  // 51
    {"RL_OBJECT_CREATE", 1, rlnull, rlnull, rlNoteDisplay, omNoteVerify},  // 52
    {"RL__OBJECT_UPDATE", 1, rlnull, rlnull, rlNoteDisplay, omNoteVerify},  // 53
    {"RL_BKAREA_DELETE", 1, bkAreaRemoveDo, bkAreaAddDo, rlNoteDisplay, bkNoteVerify},  // 54
    {"RL_BKEXTENT_DELETE", 1, bkExtentRemoveDo, rlnull, rlNoteDisplay, bkNoteVerify},  // 55
    {"RL_IDXBLOCK_COPY", 2, cxUndoClearBlock, cxClearBlock, rlNoteDisplay, cxNoteVerify},  // 56
    {"RL_IDXBLOCK_UNCOPY", 2, cxClearBlock, cxUndoClearBlock, rlNoteDisplay, cxNoteVerify},  // 57
    {"RL_CXCOMPACT_LEFT", 2, cxDoCompactLeft, cxUndoCompactLeft, rlNoteDisplay, cxNoteVerify},  // 58
    {"RL_CXCOMPACT_RIGHT", 2, cxDoCompactRight, cxUndoCompactRight, rlNoteDisplay, cxNoteVerify},  // 59
    {"RL_CXTEMPROOT", 2, rlnull, rlnull, rlNoteDisplay, cxNoteVerify},  // 60
    {"RL_TL_ON", 1, rltlOnDo, rlnull, rlNoteDisplay, rlLogNoteVerify},  // 61
    {"RL_GTBGN", 1, tmadd, tmUndoGlobal, dbxaDisplayNote, rlLogNoteVerify},  // 62
    {"RL_GXID", 1, dbxaDoGlobalXid, rlnull, dbxaDisplayNote, dbxaNoteVerify},  // 63
    {"RL_GEND", 1, dbxaDoGlobalEnd, dbxaUndoEnd, dbxaDisplayNote, dbxaNoteVerify},  // 64
    {"RL_GJOIN", 1, dbxaDoRestart, dbxaUndoRestart, dbxaDisplayNote, dbxaNoteVerify},  // 65
    {"RL_GRESUME", 1, dbxaDoRestart, dbxaUndoRestart, dbxaDisplayNote, dbxaNoteVerify},  // 66
    {"RL_GSUSPEND", 1, dbxaDoGlobalEnd, dbxaUndoEnd, dbxaDisplayNote, dbxaNoteVerify},  // 67
    {"RL_GPREP", 1, dbxaDoGlobalPrep, dbxaUndoPrepare, dbxaDisplayNote, dbxaNoteVerify},  // 68
    {"RL_GTEND", 1, tmUndoGlobal, tmadd, dbxaDisplayNote, dbxaNoteVerify},  // 69
    {"RL_LOGOP_START", 1, rlnull, rlnull, rlNoteDisplay, rlLogNoteVerify},  // 70
    {"RL_LOGOP_END", 1, rlnull, rlnull, rlNoteDisplay, rlLogNoteVerify},  // 71
    {"RL_OLIST_ADD", 1, bkObjListAddDo, bkObjListAddUndo, rlNoteDisplay, rlNoteVerify},  // 72
    {"RL_OLIST_DEL", 1, bkObjListDeleteDo, bkObjListDeleteUndo, rlNoteDisplay, rlNoteVerify},  // 73
    {"RL_CLIST_ADD", 1, bkClusterListAddDo, bkClusterListAddUndo, rlNoteDisplay, rlNoteVerify},  // 74
    {"RL_CLIST_DEL", 1, bkClusterListChangeDo, bkClusterListChangeUndo, rlNoteDisplay, rlNoteVerify},  // 75
    {"RL_BKOBJHWM", 2, bkObjHwmDo, bkObjHwmUndo, rlNoteDisplay, bkNoteVerify},  // 76
    {"RL_TBLLK", 1, lkDoTableLock, rlnull, rlNoteDisplay, dbxaNoteVerify},  // 77
    {"RL_BKCHAIN", 2, bkChainAdd, bkChainRem, rlNoteDisplay, bkNoteVerify},  // 78
    {"RL_BKCHAIN_NEXT", 2, bkChainNextAdd1, bkChainNextRem, rlNoteDisplay, bkNoteVerify},  // 79
    {"RL_BKCHAIN_PREV", 2, bkChainPrevAdd, bkChainPrevRem, rlNoteDisplay, bkNoteVerify},  // 80
    {"RL_CLUSTER_OWNER", 1, bkClusterOwnerDo, bkClusterOwnerUndo, rlNoteDisplay, bkNoteVerify},  // 81
    {"RL_COMMENT", 1, rlnull, rlnull, rlNoteDisplay, rlNoteVerify},  // 82
    {"RL_SEQTBL", 1, seqDoSetTbl, seqUndoSetTbl, rlNoteDisplay, seqNoteVerify},  // 83
    {"RL_SEQENB64", 1, rlnull, rlnull, rlNoteDisplay, rlNoteVerify},  // 84
    {"RL_FMABMAP", 1, fmaDoBitMap, fmaUndoBitMap, rlNoteDisplay, fmNoteVerify},  // 85
    {"RL_BKINDEXFORMAT", 86, bkIndexBlockFormatDo, bkIndexBlockFormatUndo, rlNoteDisplay, bkNoteVerify},  // 86
    {"RL_CACHE", 1, dbCacheDo, dbCacheUndo, rlNoteDisplay, rlNoteVerify},  // 87
    {"RL_ENC_UPDATE", 1, dbEncrBufferUpdateDo, rlnull, rlNoteDisplay, dbNoteVerify},  // 88
    {"RL_INFLIGHT_ROWID", 1, dbInflightRowidDo, rlnull, rlNoteDisplay, rlNoteVerify},  // 89
    {"RL_FLUSH", 1, dbFlushDo, rlnull, rlNoteDisplay, rlNoteVerify},  // 90
    {"RL_SPARE_9", 1, rlnull, rlnull, rlNoteDisplay, rlNoteVerify},  // 91
    {"RL_SPARE_10", 1, rlnull, rlnull, rlNoteDisplay, rlNoteVerify},  // 92
    {"RL_ENC_MANAGE", 1, dbAiBiEncryptManageDo, dbAiBiEncryptManageUndo, rlNoteDisplay, rlNoteVerify},  // 93
    {"RL_ENC_UPDATE_END", 1, dbEncrUpdateEndDo, rlnull, rlNoteDisplay, rlNoteVerify},  // 94
};

const rldisp* prldisp = rldisptab;

}  // namespace dak
