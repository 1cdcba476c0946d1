// Chain notes' handlers and the block helpers they share (bkchain.h). The
// object-block handlers change the head, tail and count of one chain (or,
// for chain 3, the area's free-cluster list); the chain-block handlers
// change one block's chain code, type and next pointer. A handler reads
// only the note's fields and the block it is given: redo, undo and the
// first do are the same code.
#include "engine/storage/bkchain.h"

#include <cstring>

#include "engine/log/rlnote.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain_format.h"
#include "engine/storage/objlist_format.h"
#include "engine/storage/bkchainint.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bkspaceint.h"
#include "engine/record/rmblock_format.h"
#include "engine/record/rmsvc.h"

namespace dak {

namespace {
constexpr int kMsgDamagedNoteArea = 17666;
}  // namespace

DBKEY bkGetNextf(const uint8_t* block, bool type2) {
  int32_t n;
  std::memcpy(&n, block + offsetof(bkBlockHeader, bk_nextf), 4);
  if (n < 0 && type2) return bkld64(block + offsetof(bkBlockHeader, bkNextf));
  return n;
}

void bkSetNextf(uint8_t* block, DBKEY next, bool type2) {
  const int32_t n = next >= 0 && next <= INT32_MAX ? static_cast<int32_t>(next) : BK_DBKEY_LARGE;
  std::memcpy(block + offsetof(bkBlockHeader, bk_nextf), &n, 4);
  if (type2) bkst64(block + offsetof(bkBlockHeader, bkNextf), next);
}

bkAreaDesc* bkAreaDescOf(dsmContext* ctx, int32_t area) {
  bkAreaDesc* d = nullptr;
  const int rc = bkAreaFtblGet(ctx, area, nullptr, &d);
  if (!d) bkFatalMsgn(ctx, 7113, {area, rc});
  return d;
}

bkAreaDesc* bkNoteAreaDesc(dsmContext* ctx, const uint8_t* note) {
  return bkAreaDescOf(ctx, static_cast<int32_t>(rlNoteArea(note)));
}

bkAreaDesc* bkNoteAreaOrDamaged(dsmContext* ctx, const uint8_t* note) {
  const int32_t area = static_cast<int32_t>(rlNoteArea(note));
  bkAreaDesc* d = bkspace::areaOf(ctx, area);
  if (!d) {
    const uint8_t code = rlNoteCode(note);
    const char* name = code < RL_ROWS && prldisp[code].name ? prldisp[code].name : "unknown";
    bkFatalMsgn(ctx, kMsgDamagedNoteArea, {name, area});
  }
  return d;
}

uint16_t bkHeaderSizeOf(const uint8_t* block, bool type2) {
  if (!type2) return BKHDR_TYPE1_SIZE;
  uint16_t hs;
  std::memcpy(&hs, block + offsetof(bkBlockHeader, bkHeaderSize), 2);
  return hs;
}

OBJBLK* bkObjBodyChecked(dsmContext* ctx, const bkAreaDesc* a, uint8_t* block, const char* what) {
  // The body lies in the caller's own writable block.
  return const_cast<OBJBLK*>(bkObjBodyChecked(ctx, a, static_cast<const uint8_t*>(block), what));
}

const OBJBLK* bkObjBodyChecked(dsmContext* ctx, const bkAreaDesc* a, const uint8_t* block, const char* what) {
  const bool t2 = a->version > 1;
  const int32_t at = bkBodyOffsetChecked(block, static_cast<int32_t>(a->blockSize), t2, OBJBLK_SIZE);
  if (at < 0) {
    const uint32_t hs = bkHeaderSizeOf(block, t2);
    bkFatalMsgn(ctx, 17293, {static_cast<long long>(bkBlockDbkey(block, t2)), a->areaNumber, what,
                             hs, a->blockSize});
  }
  return reinterpret_cast<const OBJBLK*>(block + at);
}

void bkClearData(dsmContext* ctx, const bkAreaDesc* a, uint8_t* block) {
  // A header size past the block, or below the fixed header (a damaged
  // block), clears nothing: clearing from there would wipe the header.
  if (bkBodyOffsetChecked(block, static_cast<int32_t>(a->blockSize), a->version > 1, 1) >= 0) {
    bkClear(ctx, block, static_cast<int32_t>(a->areaNumber));
  }
}

void bkFormatRowBlock(dsmContext* ctx, const bkAreaDesc* a, uint8_t* block) {
  // Likewise a body too small for a row block's head formats nothing: its
  // head would overwrite the header or reach past the block.
  const int32_t hs =
      bkBodyOffsetChecked(block, static_cast<int32_t>(a->blockSize), a->version > 1, RMB_HEADER);
  if (hs < 0) return;
  rmFormat(ctx, block + hs, static_cast<int32_t>(a->blockSize) - hs, static_cast<int32_t>(a->areaNumber));
}

void bkCopyChainToDesc(bkAreaDesc* a, const OBJBLK* o, uint8_t chain) {
  if (a->version > 1 || chain >= OBJ_CHAINS) return;
  int64_t* first[OBJ_CHAINS] = {&a->freeChainFirst, &a->rmChainFirst, &a->lockChainFirst};
  int64_t* count[OBJ_CHAINS] = {&a->freeChainCount, &a->rmChainCount, &a->lockChainCount};
  *first[chain] = o->chainFirst[chain];
  *count[chain] = o->numBlocksOnChain[chain];
}

[[noreturn]] void bkBadNote(dsmContext* ctx, const uint8_t* note, const char* field, long long value) {
  bkFatalMsgn(ctx, 17292, {prldisp[rlNoteCode(note)].name, rlNoteArea(note),
                           static_cast<long long>(rlNoteDbkey(note)), field, value});
}

namespace {

// Counts and dbkeys from a note are added as the log holds them: a damaged
// note wraps around instead of overflowing.
int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

struct ObjNote {
  bkAreaDesc* a;
  OBJBLK* o;
  uint8_t chain;
  DBKEY nw, old;
  int64_t count;
  uint16_t nblocks;
};

// Reads an object-block chain note (RL_BKFAM, RL_BKFRM, RL_BKMBOT) and the
// body it changes. A chain code that no object block holds is fatal: the
// note is damaged, and guessing would change another chain.
ObjNote objNote(dsmContext* ctx, const uint8_t* note, uint8_t* block) {
  ObjNote n{};
  n.a = bkNoteAreaDesc(ctx, note);
  n.o = bkObjBodyChecked(ctx, n.a, block, prldisp[rlNoteCode(note)].name);
  n.chain = note[BKCH_CHAIN];
  n.nw = bkld64(note + BKCH_NEW);
  n.old = bkld64(note + BKCH_OLD);
  n.count = bkld64(note + BKCH_COUNT);
  std::memcpy(&n.nblocks, note + BKCH_NBLOCKS, 2);
  if (n.chain > CLIST_FREECHN) bkBadNote(ctx, note, "chain", n.chain);
  return n;
}

bool type2Of(dsmContext* ctx, const uint8_t* note) { return bkNoteAreaDesc(ctx, note)->version > 1; }

// Both chain-add handlers (RL_BKFAB do, RL_BKFRB undo) and, for chain 3,
// the nextCluster link of a cluster's last block (RL_BKCHAIN_NEXT).
void chainNextAdd(dsmContext* ctx, const uint8_t* note, uint8_t* block) {
  bkAreaDesc* a = bkNoteAreaDesc(ctx, note);
  const bool t2 = a->version > 1;
  const uint8_t c = note[BKCB_CHAIN];
  if (c == CLIST_FREECHN) {
    bkSetClusterLink(ctx, a, block, BK_NEXTCLUSTER, bkld64(note + BKCB_NEW));
    return;
  }
  const uint8_t newtype = note[BKCB_NEWTYPE], oldtype = note[BKCB_OLDTYPE];
  // The type first: the clear's extent follows the type byte, and the note,
  // not a type byte a damaged block may hold, says this was a row block. A
  // block taken for an index block would keep its last bytes until a
  // second application cleared them.
  block[offsetof(bkBlockHeader, bk_type)] = newtype;
  if (newtype == FREEBLK && oldtype == RMBLK) bkClearData(ctx, a, block);
  block[offsetof(bkBlockHeader, bk_frchn)] = c;
  bkSetNextf(block, bkld64(note + BKCB_NEW), t2);
}

}  // namespace

void bkSetClusterLink(dsmContext* ctx, const bkAreaDesc* a, uint8_t* block, size_t at, DBKEY v) {
  // Only a Type II block has the cluster header extension; a link note on
  // anything else comes from a damaged log.
  if (a->version < 2 || a->blockSize < BKHDR_SIZE_CLLAST) {
    bkFatalMsgn(ctx, 17293, {static_cast<long long>(bkBlockDbkey(block, a->version > 1)),
                             a->areaNumber, "cluster link", bkHeaderSizeOf(block, a->version > 1),
                             a->blockSize});
  }
  bkst64(block + at, v);
}

DBKEY bkClusterLink(const uint8_t* block, size_t at) { return bkld64(block + at); }

void bkObjChainFirstAdd(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  ObjNote n = objNote(ctx, note, block);
  if (n.chain == CLIST_FREECHN) {
    n.o->firstFreeCluster = n.nw;
    if (n.nw == 0) n.o->lastFreeCluster = 0;
    return;
  }
  n.o->chainFirst[n.chain] = n.nw;
  n.o->numBlocksOnChain[n.chain] = n.count;
  if (n.old == 0) {
    n.o->chainLast[n.chain] =
        wrapAdd(n.nw, static_cast<int64_t>(uint64_t{n.nblocks ? n.nblocks - 1u : 0u} << n.a->recbits));
  }
  bkCopyChainToDesc(n.a, n.o, n.chain);
}

void bkObjChainFirstRem(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  ObjNote n = objNote(ctx, note, block);
  if (n.chain == CLIST_FREECHN) {
    n.o->firstFreeCluster = n.old;
    if (n.nw == 0) n.o->lastFreeCluster = n.old;
    return;
  }
  n.o->chainFirst[n.chain] = n.old;
  n.o->numBlocksOnChain[n.chain] = wrapAdd(n.count, -int64_t{n.nblocks});
  if (n.old == 0) n.o->chainLast[n.chain] = 0;
  bkCopyChainToDesc(n.a, n.o, n.chain);
}

void bkObjChainToEndDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  ObjNote n = objNote(ctx, note, block);
  if (n.chain == CLIST_FREECHN) {
    n.o->lastFreeCluster = n.nw;
    return;
  }
  if (n.old == 0) n.o->chainFirst[n.chain] = n.nw;
  n.o->chainLast[n.chain] = n.nw;
  n.o->numBlocksOnChain[n.chain] = n.count;
  bkCopyChainToDesc(n.a, n.o, n.chain);
}

void bkObjChainToEndUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  ObjNote n = objNote(ctx, note, block);
  if (n.chain == CLIST_FREECHN) {
    n.o->lastFreeCluster = n.old;
    return;
  }
  if (n.old == 0) n.o->chainFirst[n.chain] = 0;
  n.o->chainLast[n.chain] = n.old;
  n.o->numBlocksOnChain[n.chain] = wrapAdd(n.count, -int64_t{n.nblocks});
  bkCopyChainToDesc(n.a, n.o, n.chain);
}

void bkObjChainTop2EndDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  bkAreaDesc* a = bkNoteAreaDesc(ctx, note);
  OBJBLK* o = bkObjBodyChecked(ctx, a, block, "RL_BK2EM");
  o->chainFirst[RMCHN] = bkld64(note + BK2EM_SECOND);
  o->chainLast[RMCHN] = bkld64(note + BK2EM_TOP);
  bkCopyChainToDesc(a, o, RMCHN);
}

void bkObjChainTop2EndUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  bkAreaDesc* a = bkNoteAreaDesc(ctx, note);
  OBJBLK* o = bkObjBodyChecked(ctx, a, block, "RL_BK2EM");
  o->chainFirst[RMCHN] = bkld64(note + BK2EM_TOP);
  o->chainLast[RMCHN] = bkld64(note + BK2EM_BOT);
  bkCopyChainToDesc(a, o, RMCHN);
}

void bkChainNextAdd1(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  chainNextAdd(ctx, note, block);
}

void bkChainNextAdd2(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  chainNextAdd(ctx, note, block);
}

void bkChainNextRem(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  bkAreaDesc* a = bkNoteAreaDesc(ctx, note);
  const bool t2 = a->version > 1;
  const uint8_t c = note[BKCB_CHAIN];
  if (c == CLIST_FREECHN) {
    bkSetClusterLink(ctx, a, block, BK_NEXTCLUSTER, bkld64(note + BKCB_OLD));
    return;
  }
  const uint8_t ontype = note[BKCB_NEWTYPE], offtype = note[BKCB_OLDTYPE];
  block[offsetof(bkBlockHeader, bk_frchn)] = NOCHN;
  block[offsetof(bkBlockHeader, bk_type)] = offtype;
  bkSetNextf(block, 0, t2);
  if (ontype == FREEBLK && offtype == RMBLK) bkFormatRowBlock(ctx, a, block);
}

void bkChainTop2EndDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  bkSetNextf(block, bkld64(note + BK2EB_NEW), type2Of(ctx, note));
}

void bkChainTop2EndUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  bkSetNextf(block, bkld64(note + BK2EB_OLD), type2Of(ctx, note));
}

void bkChainToEndDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  bkSetNextf(block, 0, type2Of(ctx, note));
  block[offsetof(bkBlockHeader, bk_frchn)] =
      (block[offsetof(bkBlockHeader, bk_type)] & 0x3f) == RMBLK ? RMCHN : LOCKCHN;
}

void bkChainToEndUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  bkSetNextf(block, 0, type2Of(ctx, note));
  block[offsetof(bkBlockHeader, bk_frchn)] = NOCHN;
  block[offsetof(bkBlockHeader, bk_type)] = note[BKBBOT_OLDTYPE];
}

}  // namespace dak
