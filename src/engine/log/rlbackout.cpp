// Backout of the transactions a crash left live: the physical backout
// (rlphase4, rlpbcrsh) undoes the notes redone physically from the log's
// end back to the last point every live transaction's changes are whole,
// writing for each a compensation note (its "U" flag inverted) so that a
// crash inside the backout is finished by the next open: redo replays the
// compensations and counts them, and the resumed backout skips as many.
// An RL_PBKEND closes a finished backout and names where it stopped, so a
// later backout jumps over what it undid. The logical backout (rllbk) then
// undoes the live transactions' chained notes before that point and ends
// each transaction.
//
// Latch 4 is held on entry, released around block locks, undo functions and
// transaction ends; latch 1 is taken around each note the backout writes.
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlredo.h"
#include "engine/log/rltm.h"
#include "engine/log/rlundo.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"

namespace dak {

namespace {

constexpr int kMsgBackedOutTo = 5331;
constexpr int kMsgPhysicalBackout = 7163;
constexpr int kMsgLogicalBackout = 7162;
constexpr int kMsgLogicalFrom = 11231;
constexpr int kMsgLogicalDone = 12095;
constexpr int kMsgBlockOlder = 7164;
constexpr int kMsgBlockCounters = 7165;
constexpr int kMsgBlockProcessed = 7166;
constexpr int kMsgBackoutStopped = 17486;
constexpr uint32_t kPbkEndLen = 56;
constexpr size_t kPbkEndBlock = 40, kPbkEndOffset = 48;

uint64_t get64BE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
uint32_t get32BE(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put64BE(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void put32BE(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint32_t blockCounter(const uint8_t* block) {
  uint32_t v;
  std::memcpy(&v, block + offsetof(bkBlockHeader, bk_updctr), 4);
  return v;
}

bool rawLock(uint8_t code) {
  return code == 45 || code == 74 || code == 75 || code == 79 || code == 80 || code == 81;
}

// Undo functions that put fixed bytes back, whatever the block holds: safe
// to run over a block that never saw the change.
bool idempotentUndo(uint8_t code) { return code == RL_BKREPL; }

// A note read backward, its data 8-aligned behind its header.
struct Held {
  std::unique_ptr<uint64_t[]> mem;
  uint8_t* note = nullptr;
  const uint8_t* data = nullptr;
  uint32_t dlen = 0;
};
Held hold(const std::vector<uint8_t>& raw) {
  Held h;
  const uint32_t fixed = raw.empty() ? 0 : rlNoteLen(raw.data());
  const uint32_t total = static_cast<uint32_t>(raw.size());
  h.dlen = total > fixed ? total - fixed : 0;
  const uint32_t at = (fixed + 7u) & ~7u;
  h.mem = std::make_unique<uint64_t[]>((at + h.dlen) / 8 + 2);
  h.note = reinterpret_cast<uint8_t*>(h.mem.get());
  std::memcpy(h.note, raw.data(), fixed < total ? fixed : total);
  if (h.dlen) {
    std::memcpy(h.note + at, raw.data() + fixed, h.dlen);
    h.data = h.note + at;
  }
  return h;
}

uint64_t writeNote(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* data) {
  latlatch(ctx, MTL_MTX);
  const uint64_t counter = rlwrite(ctx, note, dlen, data);
  latunlatch(ctx, MTL_MTX);
  return counter;
}

// The note before the cursor, or false at the log's start.
bool readBack(dsmContext* ctx, rlBiCursor* c, std::vector<uint8_t>* out) {
  return rlrdprv(ctx, c, out) == 1;
}

// An RL_PBKEND of an earlier backout: the cursor goes to where it stopped.
void jumpOver(dsmContext* ctx, rlBiCursor* c, const uint8_t* note) {
  if (rlNoteLen(note) < kPbkEndLen) return;
  rlinitp(ctx, c, get64BE(note + kPbkEndBlock), static_cast<int32_t>(get32BE(note + kPbkEndOffset)));
  c->flags = RLCUR_PRIVATE;
}

// Undoes one note physically: its compensation logged first, then its
// undo (or, for a compensation, its do) applied to the block.
void undoOne(dsmContext* ctx, const std::vector<uint8_t>& raw) {
  bictl* bi = rlBiCtl(ctx);
  Held h = hold(raw);
  uint8_t* note = h.note;
  const uint8_t code = rlNoteCode(note);
  const uint16_t flags = rlNoteFlags(note);
  const int32_t area = static_cast<int32_t>(rlNoteArea(note));
  const int64_t dbkey = rlNoteDbkey(note);
  const bool raw80 = rawLock(code);
  int saved = 0;
  QP q = 0;
  uint8_t* block = nullptr;
  if (dbkey != 0 && area != 0) {
    latfrlatch(ctx, MTL_BIB, &saved);
    q = bmLocateBuffer2(ctx, area, dbkey, BM_EXCL | (raw80 ? BM_RAW : 0), &block, nullptr, nullptr);
    const uint32_t b = blockCounter(block);
    const uint32_t u = rlNoteUpdctr(note);
    if (b < u) {
      // The block never saw this change: its undo would take back bytes
      // the block does not hold. Only an undo that writes fixed bytes may
      // go on; any other stops recovery, the database left for repair.
      dsmMsgnCallBack(ctx, kMsgBlockOlder, {});
      dsmMsgnCallBack(ctx, kMsgBlockCounters, {static_cast<long long>(dbkey), static_cast<long long>(b),
                                               static_cast<long long>(u)});
      dsmMsgnCallBack(ctx, kMsgBlockProcessed, {});
      if (!idempotentUndo(code)) dsmFatalMsgnCallBack(ctx, kMsgBackoutStopped, {static_cast<int>(code)});
    }
    put32BE(note + RLN_UPDCTR, b + 1);
    latrelatch(ctx, MTL_BIB, saved);
  }
  // 5.
  rlSetNoteFlags(note, static_cast<uint16_t>(flags ^ RL_UNDONE));
  const uint64_t counter = writeNote(ctx, note, h.dlen, h.data);
  ++bi->ring.pbkCount;
  rlSetNoteFlags(note, flags);
  // 7.-8.
  latfrlatch(ctx, MTL_BIB, &saved);
  const rlDoFn fn = (flags & RL_UNDONE) ? prldisp[code].doFn : prldisp[code].undoFn;
  fn(ctx, note, block, h.dlen, h.data);
  if (q) {
    const uint32_t next = blockCounter(block) + 1;
    std::memcpy(block + offsetof(bkBlockHeader, bk_updctr), &next, 4);
    bmMarkModified(ctx, q, counter);
    if (raw80) bmHashRemoveBufferRelease(ctx, q);
    else bmReleaseBuffer(ctx, q);
  }
  latrelatch(ctx, MTL_BIB, saved);
}

}  // namespace

// STANDIN: the return of orphan clusters and blocks at the top of data areas to the free lists is not built: it returns nothing, so their space stays unused until a repair
void rlOrphanClean(dsmContext*) {}

void rlpbcrsh(dsmContext* ctx, rlBiCursor* c) {
  bictl* bi = rlBiCtl(ctx);
  // 1.
  dsmMsgnCallBack(ctx, kMsgPhysicalBackout, {tmntask(ctx), static_cast<long long>(c->block), c->offset});
  int32_t skip = bi->ring.pbkCount;
  std::vector<uint8_t> n;
  // 2. The RL_PBKOUT itself.
  readBack(ctx, c, &n);
  int kind = 0;
  rlBiCursor stopAt = *c;
  for (;;) {
    stopAt.block = c->block;
    stopAt.offset = c->offset;
    if (!readBack(ctx, c, &n)) break;
    const uint8_t code = rlNoteCode(n.data());
    const uint16_t flags = rlNoteFlags(n.data());
    if (code == RL_PBKEND) {
      jumpOver(ctx, c, n.data());
      continue;
    }
    if (code == RL_TMSAVE) {
      const int k = n.size() > RLS_KIND ? n[RLS_KIND] : 0;
      kind = (k == TM_SP_LOGOP || k == TM_SP_LOGOP_LAST) ? k : 0;
    }
    if (code == RL_TEND || code == RL_RCOMM || code == RL_CTEND || code == RL_GPREP || code == RL_GTEND) break;
    if (code == RL_INMEM || code == RL_TABRT || code == RL_RTEND || code == RL_AIEXT_CODE || code == RL_GXID ||
        code == 77 || code == 89 || (code == RL_TMSAVE && kind == 0) || code == RL_GTBGN)
      continue;
    if (code == RL_TBGN) {
      const int32_t trid = static_cast<int32_t>(rlNoteTrid(n.data()));
      if (tmntask(ctx) == 1 && !tmdtask(ctx, trid)) break;
    }
    if (!(flags & RL_PHY)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    // 3.
    undoOne(ctx, n);
  }
  // 4. Back to just after the note that stopped the backout.
  *c = stopAt;
  rlOrphanClean(ctx);
  uint8_t end[kPbkEndLen];
  rlInitNote(end, kPbkEndLen, RL_PBKEND, RL_PHY, 2);
  put64BE(end + kPbkEndBlock, c->block);
  put32BE(end + kPbkEndOffset, static_cast<uint32_t>(c->offset));
  writeNote(ctx, end, 0, nullptr);
  bi->ring.pbkBlock = 0;
  bi->ring.pbkOffset = 0;
  bi->ring.pbkCount = 0;
  dsmMsgnCallBack(ctx, kMsgBackedOutTo, {static_cast<long long>(c->block), c->offset});
}

int rlphase4(dsmContext* ctx, rlBiCursor* c, int clean) {
  bictl* bi = rlBiCtl(ctx);
  if (tmntask(ctx) == 0) {
    if (clean) rlOrphanClean(ctx);
    return 0;
  }
  uint8_t pbk[RL_HDR_SIZE];
  rlInitNote(pbk, RL_HDR_SIZE, RL_PBKOUT, RL_PHY, 1);
  writeNote(ctx, pbk, 0, nullptr);
  // The open backout's position goes into every cluster header opened from
  // here, so that a crash inside it resumes it.
  bi->ring.pbkBlock = bi->nxtBlk;
  bi->ring.pbkOffset = bi->nxtOfst;
  bi->ring.pbkCount = 0;
  rlinitp(ctx, c, bi->nxtBlk, bi->nxtOfst);
  c->flags = RLCUR_PRIVATE;
  rlpbcrsh(ctx, c);
  return 1;
}

int rllbk(dsmContext* ctx, rlBiCursor* c) {
  int32_t live = tmntask(ctx);
  if (live < 1) return 0;
  dsmMsgnCallBack(ctx, kMsgLogicalBackout, {live});
  dsmMsgnCallBack(ctx, kMsgLogicalFrom, {static_cast<long long>(c->block), c->offset});
  usrctl* u = ctx->pusrctl;
  std::vector<uint8_t> n;
  while (live > 0 && readBack(ctx, c, &n)) {
    const uint8_t code = rlNoteCode(n.data());
    if (code == RL_PBKEND) {
      jumpOver(ctx, c, n.data());
      continue;
    }
    if (!(rlNoteFlags(n.data()) & RL_LOGBI)) continue;
    const int32_t trid = static_cast<int32_t>(rlNoteTrid(n.data()));
    if (tmdtask(ctx, trid)) continue;
    const int32_t own = u->uc_task;
    u->uc_task = trid;
    int saved = 0;
    if (code == RL_TBGN) {
      latfrlatch(ctx, MTL_BIB, &saved);
      tmend(ctx, TM_REJECT, nullptr, 0);
      latrelatch(ctx, MTL_BIB, saved);
      --live;
    } else if (code == RL_GTBGN) {
      // STANDIN: global branches (tmGlobalEnd) are not built: reaching one ends the process (17260)
      rlStandinReached(ctx, "tmGlobalEnd");
    } else if (code == RL_JMP || code == RL_RCOMM || code == RL_TABRT || code == RL_GXID || code == 77 ||
               code == 89 || code == RL_TMSAVE) {
      // Nothing to undo: log control, save points and index-operation marks.
    } else {
      Held h = hold(n);
      latfrlatch(ctx, MTL_BIB, &saved);
      rlundo(ctx, h.note, h.dlen, h.data);
      latrelatch(ctx, MTL_BIB, saved);
    }
    u->uc_task = own;
  }
  dsmMsgnCallBack(ctx, kMsgLogicalDone, {static_cast<long long>(c->block), c->offset});
  return 1;
}

int rlUndoProcess(dsmContext* ctx, uint64_t block, int32_t offset, uint8_t*) {
  bictl* bi = rlBiCtl(ctx);
  rlBiCursor c;
  c.flags = RLCUR_PRIVATE;
  int done = 0;
  if (block != 0 || offset != 0) {
    rlinitp(ctx, &c, block, offset);
    c.flags = RLCUR_PRIVATE;
    rlpbcrsh(ctx, &c);
    done = 1;
  } else {
    done = rlphase4(ctx, &c, 0);
  }
  bi->warmStart = 4;
  done |= rllbk(ctx, &c);
  return done;
}

int rlUndoAll(dsmContext* ctx) {
  bictl* bi = rlBiCtl(ctx);
  if (!bi) return -1;
  latlatch(ctx, MTL_BIB);
  auto work = std::make_unique<uint64_t[]>(RLRD_WORK / 8 + 1);
  const int32_t live = tmntask(ctx);
  bi->warmStart = 3;
  if (!bi->logOpen) {
    rlclropn(ctx, bi->redoBlk, bi->redoOfst);
    bi->logOpen = 1;
  }
  const int rc = rlUndoProcess(ctx, bi->ring.pbkBlock, bi->ring.pbkOffset, reinterpret_cast<uint8_t*>(work.get()));
  if (live > 0) {
    int saved = 0;
    latfrlatch(ctx, MTL_BIB, &saved);
    rlsetfl(ctx);
    tmlstmod(ctx, static_cast<int32_t>(std::time(nullptr)));
    latrelatch(ctx, MTL_BIB, saved);
  }
  if (live > 0 || bi->redoResult != RLREDO_NONE) {
    rlflsh(ctx, 0);
    bi->redoResult = RLREDO_NONE;
  }
  bi->warmStart = 0;
  tmNumStartedSet(ctx);
  latunlatch(ctx, MTL_BIB);
  return rc;
}

}  // namespace dak
