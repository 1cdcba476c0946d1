// Redo: the notes of the log read forward from the start cluster, each
// applied to its block unless the block has seen it already (dorollf,
// rlredo).
//
// The block's update counter is the idempotence test: a note carries the
// counter its block had after the change, so a block at or past it has the
// change, a block exactly one below gets it, and a block further below has
// lost a change the log no longer holds (fatal 873). "At or past" and
// "below" are serial-number orders: the counter wraps past 2^32 - 1 to 0.
//
// Latch 4 is held while notes are read, released around every block lock
// and every apply function.
#include <array>
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlredo.h"
#include "engine/log/rltm.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgRedoGap = 873;
constexpr int kMsgNoFirstNote = 883;
constexpr int kMsgRedoStart = 5326;
constexpr int kMsgNotSnapshot = 7159;
constexpr int kMsgSnapshotOrder = 7160;
constexpr int kMsgRedoDone = 7161;
constexpr int kMsgTableEntries = 13547;
constexpr int kMsgTornEnd = 17727;
constexpr int kMsgTornTail = 17728;
constexpr int kMsgTridsDiffer = 17912;
constexpr int kMsgTridShort = 17913;
constexpr uint8_t kLogOpStart = 70, kLogOpLen = 56;
constexpr size_t kLogOpSeq = 48;

// What redo does differently for a note code, looked up once a note:
// kRawLock, a block that may not be formatted yet, locked without a read
// check and dropped from the pool's hash when released; kWordData, data the
// do-function reads as words, so it must be 8-aligned; kTwoTrids, a
// transaction note whose trid is in its header and again at byte 32
// (tridsAgree).
constexpr uint8_t kRawLock = 1, kWordData = 2, kTwoTrids = 4;
constexpr std::array<uint8_t, 256> kCodeTraits = [] {
  std::array<uint8_t, 256> t{};
  for (int c : {45, 74, 75, 79, 80, 81}) t[size_t(c)] |= kRawLock;
  for (int c : {int(RL_BKFORMAT), int(RL_BKMAKE), int(RL_TMSAVE)}) t[size_t(c)] |= kWordData;
  for (int c = 0; c < 256; ++c)
    if (rlNoteHasTwoTrids(static_cast<uint8_t>(c))) t[size_t(c)] |= kTwoTrids;
  return t;
}();

// A transaction note's trid is in its header, which the backout goes by,
// and at byte 32, which its do- and undo-functions go by. Copies that
// differ would set the table and the backout at odds: an end note clearing
// another entry leaves the committed transaction live, and the backout
// undoes its work; a begin note entering another one leaves the live
// transaction's work kept. So would a note too short to hold the second
// copy, which its function passes over. Neither copy can be trusted over
// the other: recovery stops at the note, before it is applied and before
// any backout, the database left for -F or a repair.
[[gnu::cold]] void tridsAgree(dsmContext* ctx, const uint8_t* note, const rlReader* r) {
  const uint8_t code = rlNoteCode(note);
  const long long block = static_cast<long long>(r->posBlock);
  int32_t body = 0;
  switch (rlTwoTridsFault(note, &body)) {
    case RL_TRIDS_SHORT:
      rlbiFatal(ctx, kMsgTridShort, {int(code), block, r->posOffset, static_cast<long long>(rlNoteLen(note))});
    case RL_TRIDS_DIFFER:
      rlbiFatal(ctx, kMsgTridsDiffer,
                {int(code), block, r->posOffset, static_cast<int32_t>(rlNoteTrid(note)), body});
    case RL_TRIDS_SOUND:
      break;
  }
}

bool rawLock(uint8_t code) { return kCodeTraits[code] & kRawLock; }

uint32_t blockCounter(const uint8_t* block) {
  uint32_t v;
  std::memcpy(&v, block + offsetof(bkBlockHeader, bk_updctr), 4);
  return v;
}
void setBlockCounter(uint8_t* block, uint32_t v) {
  std::memcpy(block + offsetof(bkBlockHeader, bk_updctr), &v, 4);
}

// The note's data, 8-aligned for the codes whose do-functions read it as
// words: moved up in the work buffer behind its header.
[[gnu::always_inline]] inline const uint8_t* alignedData(uint8_t*& note, rlReader* r, uint32_t dlen) {
  const uint32_t fixed = rlNoteLen(note);
  const uint8_t* data = note + fixed;
  if (dlen == 0) return nullptr;
  const uint8_t code = rlNoteCode(note);
  if ((kCodeTraits[code] & kWordData) && (reinterpret_cast<uintptr_t>(data) & 7) != 0) [[unlikely]] {
    // Header and type fields at the start of the work buffer, the data at
    // the next 8-byte boundary behind them.
    uint8_t* w = r->work;
    const uint32_t at = (fixed + 7u) & ~7u;
    if (note == w) {
      std::memmove(w + at, data, dlen);
    } else {
      std::memmove(w, note, fixed);
      std::memmove(w + at, data, dlen);
    }
    note = w;
    return w + at;
  }
  return data;
}

// Functions of notes without a block that touch nothing but the
// transaction table and the master block's copy in memory: a held block
// buffer may stay locked across them.
bool leavesPoolAlone(rlDoFn apply) { return apply == tmadd || apply == tmrem || apply == rlnull; }

void releaseBlock(dsmContext* ctx, QP q, bool raw) {
  if (raw) bmHashRemoveBufferRelease(ctx, q);
  else bmReleaseBuffer(ctx, q);
}

void releaseSlot(dsmContext* ctx, rlRedoHold::Slot* s) {
  const QP q = s->q;
  *s = rlRedoHold::Slot{};
  bmReleaseBuffer(ctx, q);
}

// Both held buffers, the later lock first (the top of the pool's stack).
void dropHold(dsmContext* ctx, rlRedoHold* hold) {
  if (!hold) return;
  if (hold->held[1].q) releaseSlot(ctx, &hold->held[1]);
  if (hold->held[0].q) releaseSlot(ctx, &hold->held[0]);
}

rlRedoHold::Slot* heldSlot(rlRedoHold* hold, int32_t area, int64_t dbkey) {
  for (rlRedoHold::Slot& s : hold->held)
    if (s.q && area == s.area && (dbkey >> s.recbits) == s.key) return &s;
  return nullptr;
}

// With two blocks held, releases the one of the older note: at most two
// are locked when the next is.
void makeRoom(dsmContext* ctx, rlRedoHold* hold) {
  if (!hold->held[1].q) return;
  if (hold->mru == 1) {
    releaseSlot(ctx, &hold->held[0]);
    hold->held[0] = hold->held[1];
    hold->held[1] = rlRedoHold::Slot{};
  } else {
    releaseSlot(ctx, &hold->held[1]);
  }
  hold->mru = 0;
}

// Keeps the buffer just locked in the free slot.
void addHeld(dsmContext* ctx, rlRedoHold* hold, QP q, uint8_t* block, int32_t area, int64_t dbkey) {
  // An area's row bits stay for the pass: looked up when the area changes.
  if (area != hold->recArea) {
    hold->recbits = bmAreaRecbits(ctx, area);
    hold->recArea = area;
  }
  const int at = hold->held[0].q ? 1 : 0;
  hold->held[at] = rlRedoHold::Slot{q, block, area, hold->recbits, dbkey >> hold->recbits};
  hold->mru = at;
}

// rlredoHeld's body, inlined into the redo pass's loop. `lat` is the
// context's latch area (latAreaOf): the pass looks it up once, since
// nothing a note does changes where the context takes its latches.
[[gnu::always_inline]] inline int redoOne(dsmContext* ctx, uint8_t* note, rlReader* r, rlDoFn apply,
                                          rlRedoHold* hold, latctl* lat) {
  const uint32_t total = static_cast<uint32_t>(r->len);
  const uint32_t fixed = rlNoteLen(note);
  const uint32_t dlen = total > fixed ? total - fixed : 0;
  // 1. An unaligned note here is one the pass's reader left in place (a
  // code whose do-function reads it bytewise, no logical-operation table): it stays there for
  // its do-function, which reads it bytewise; an undo-function gets it
  // aligned.
  if ((reinterpret_cast<uintptr_t>(note) & 7) != 0 && (!hold || (rlNoteFlags(note) & RL_UNDONE))) {
    std::memmove(r->work, note, total);
    note = r->work;
  }
  const uint8_t* data = alignedData(note, r, dlen);
  // 2.-4.
  const uint8_t code = rlNoteCode(note);
  if (kCodeTraits[code] & kTwoTrids) [[unlikely]]
    tridsAgree(ctx, note, r);
  const int32_t area = static_cast<int32_t>(rlNoteArea(note));
  const int64_t dbkey = rlNoteDbkey(note);
  int applied = 0;
  QP q = 0;
  uint8_t* block = nullptr;
  const bool raw = rawLock(code);
  int saved = 0;
  if (lat) latfrlatchIn(ctx, lat, MTL_BIB, &saved);
  if (code == RL_BKMAKE && !(rlNoteFlags(note) & RL_UNDONE)) {
    // The area's high-water mark comes from the note itself; no block.
    dropHold(ctx, hold);
    applied = 1;
  } else if (dbkey != 0 && area != 0) {
    // 5.
    rlRedoHold::Slot* s = hold && !raw ? heldSlot(hold, area, dbkey) : nullptr;
    if (s) {
      q = s->q;
      block = s->block;
      hold->mru = static_cast<int>(s - hold->held);
    } else {
      if (raw) dropHold(ctx, hold);
      else if (hold) makeRoom(ctx, hold);
      q = bmLocateBuffer2(ctx, area, dbkey, BM_EXCL | (raw ? BM_RAW : 0), &block, nullptr, nullptr);
      if (hold && !raw) addHeld(ctx, hold, q, block, area, dbkey);
    }
    const uint32_t u = rlNoteUpdctr(note);
    const uint32_t b = blockCounter(block);
    // Compared as serial numbers: a block's counter is raised at every
    // change without a limit, so it passes the sign and wraps to 0 in a
    // busy block's life, and the block is at or past the note when it is
    // less than 2^31 changes ahead of it.
    if (rlSerialAhead(b, u) >= 0) {
      if (!hold || raw) releaseBlock(ctx, q, raw);
      if (lat) latrelatchIn(ctx, lat, MTL_BIB, saved);
      return 0;
    }
    if (b != u - 1) {
      dsmMsgdCallBack(ctx, "%Lrlredo: note code %t area %l dbkey %J",
                      {static_cast<int>(code), area, static_cast<long long>(dbkey)});
      dsmFatalMsgnCallBack(ctx, kMsgRedoGap, {static_cast<long long>(b), static_cast<long long>(u)});
    }
    applied = 1;
  } else if (rlNoteNeedsBlock(code)) {
    rlNoBlockFatal(ctx, note);
  } else if (!leavesPoolAlone(apply)) {
    dropHold(ctx, hold);
  }
  // 6. No replication plug-in or lock table exists: nothing to rebuild. A
  // started logical operation's sequence is the newest the database gave.
  if (!hold || !hold->noLot) rlLOTRedo(ctx, note, dlen, data);
  if (code == kLogOpStart && !(rlNoteFlags(note) & RL_UNDONE) && rlNoteLen(note) >= kLogOpLen) {
    if (MSTRBLK* mb = ctx->pdbcontext ? ctx->pdbcontext->pmstrblk : nullptr)
      std::memcpy(&mb->mb_lastLogOpSeq, note + kLogOpSeq, 8);
  }
  // 7.
  apply(ctx, note, block, dlen, data);
  if (q) {
    setBlockCounter(block, rlNoteUpdctr(note));
    bmMarkModified(ctx, q, 0);
    if (!hold || raw) releaseBlock(ctx, q, raw);
  }
  if (lat) latrelatchIn(ctx, lat, MTL_BIB, saved);
  return applied;
}

}  // namespace

void rlRedoRelease(dsmContext* ctx, rlRedoHold* hold) {
  if (!hold || !hold->held[0].q) return;
  int saved = 0;
  latfrlatch(ctx, MTL_BIB, &saved);
  dropHold(ctx, hold);
  latrelatch(ctx, MTL_BIB, saved);
}

int rlredo(dsmContext* ctx, uint8_t* note, rlReader* r, rlDoFn apply) {
  return redoOne(ctx, note, r, apply, nullptr, latAreaOf(ctx));
}

int rlredoHeld(dsmContext* ctx, uint8_t* note, rlReader* r, rlDoFn apply, rlRedoHold* hold) {
  return redoOne(ctx, note, r, apply, hold, latAreaOf(ctx));
}

int dorollf(dsmContext* ctx, uint64_t start, uint8_t* work) {
  bictl* bi = rlBiCtl(ctx);
  // 1.
  dsmMsgnCallBack(ctx, kMsgRedoStart, {static_cast<long long>(start)});
  rlLOTAlloc(ctx);
  rlReader r;
  rlinitn(ctx, &r, start, work);
  r.pinned = bi;  // one log control for the whole pass
  bi->readCluster = start;
  const uint8_t* n = rlrdnxt(ctx, &r);
  if (!n) rlbiFatal(ctx, kMsgNoFirstNote, {static_cast<long long>(start)});
  // 2. The after-image extent note is the journal's; nothing is journaled.
  if (rlNoteCode(n) == RL_AIEXT_CODE) {
    n = rlrdnxt(ctx, &r);
    if (!n) rlbiFatal(ctx, kMsgNoFirstNote, {static_cast<long long>(start)});
  }
  // 3. The cluster's snapshot rebuilds the transaction table.
  const int count = rlNoteCode(n) == RL_INMEM && rlNoteLen(n) >= RL_INMEM_LEN ? n[RLI_NOTES] : 0;
  // An after-image extent note among them is the journal's, as in step 2:
  // passed over without taking a place, so that the series' last note is
  // loaded rather than only checked by the loop below.
  for (int i = 0; i < count;) {
    const uint8_t code = rlNoteCode(n);
    if (code != RL_AIEXT_CODE) {
      if (code != RL_INMEM) rlbiFatal(ctx, kMsgNotSnapshot, {static_cast<int>(code)});
      if (n[RLI_PLACE] != i + 1) rlbiFatal(ctx, kMsgSnapshotOrder, {static_cast<int>(n[RLI_PLACE]), i});
      rlredo(ctx, const_cast<uint8_t*>(n), &r, rlmemrd);
      ++i;
    }
    if (i < count) {
      n = rlrdnxt(ctx, &r);
      if (!n) rlbiFatal(ctx, kMsgNoFirstNote, {static_cast<long long>(start)});
    }
  }
  if (count == 0) rlbiFatal(ctx, kMsgNotSnapshot, {static_cast<int>(rlNoteCode(n))});
  // 4.
  int result = 0;
  long long redone = 0;
  int32_t lastClose = 0;
  rlRedoHold hold;
  hold.noLot = rlLOT(ctx) == nullptr;
  // The codes whose do-function reads its note and data a byte at a time:
  // the reader hands such a note over in its block at any address, with no
  // copy. Only "P" notes are redone with it, and only when no
  // logical-operation table reads the notes too; any other use gets the
  // aligned copy.
  latctl* const lat = latAreaOf(ctx);
  std::array<bool, 256> inPlace{};
  if (hold.noLot) {
    for (int c = 0; c < RL_ROWS; ++c) inPlace[size_t(c)] = rlDoReadsBytewise(prldisp[c].doFn);
    r.inPlace = inPlace.data();
  }
  for (;;) {
    bi->redoBlk = r.posBlock;
    bi->redoOfst = r.posOffset;
    // Most notes lie whole in the block read for the one before: taken
    // without the reader's call.
    n = rlrdnxtHeld(&r);
    if (!n) n = rlrdnxt(ctx, &r);
    if (!n) {
      rlRedoRelease(ctx, &hold);
      break;
    }
    uint8_t* note = const_cast<uint8_t*>(n);
    const uint8_t code = rlNoteCode(note);
    const uint16_t flags = rlNoteFlags(note);
    const bool opensCluster = code == RL_INMEM && rlNoteLen(note) >= RL_INMEM_LEN && note[RLI_PLACE] == 1;
    rlDoFn fn = nullptr;
    bool redo = false;
    if (flags & RL_UNDONE) {
      ++bi->ring.pbkCount;
      fn = prldisp[code].undoFn;
      redo = true;
    } else if (flags & RL_PHY) {
      if (code == RL_PBKOUT) {
        // The backward reader resumes just past the note (the reader's
        // position is its last byte).
        bi->ring.pbkBlock = r.posBlock;
        bi->ring.pbkOffset = r.posOffset + 1;
        bi->ring.pbkCount = 0;
      } else if (code == RL_PBKEND) {
        bi->ring.pbkBlock = 0;
        bi->ring.pbkOffset = 0;
        bi->ring.pbkCount = 0;
      } else {
        fn = prldisp[code].doFn;
        redo = true;
      }
    }
    // One inlined copy of the note's redo for both kinds.
    const int applied = redo ? redoOne(ctx, note, &r, fn, &hold, lat) : 0;
    if (applied) {
      result = 1;
      ++redone;
    }
    if (opensCluster) {
      // A new cluster: its close time must not go back. Read once the note
      // is spent, since the header read may take the reader's buffer.
      const uint64_t cb = static_cast<uint64_t>(bi->clusterBlocks);
      bi->readCluster = r.posBlock / cb * cb;
      const int32_t close = rlbiGet32(rlbird(ctx, bi->readCluster), RLCH_CLOSETIME);
      if (close != 0 && close < lastClose) result = 1;
      lastClose = close;
    }
  }
  // 5.
  if (r.tornOffset >= 0) {
    dsmMsgnCallBack(ctx, r.tornTail ? kMsgTornTail : kMsgTornEnd,
                    {static_cast<long long>(r.tornBlock), r.tornOffset});
  }
  dsmMsgnCallBack(ctx, kMsgRedoDone, {static_cast<long long>(bi->redoBlk), bi->redoOfst, redone});
  const tmtbl* t = tmTable(ctx);
  dsmMsgnCallBack(ctx, kMsgTableEntries, {t ? t->maxtrn : 0});
  return result;
}

int rlRedoStart(dsmContext* ctx, uint64_t* start) {
  bictl* bi = rlBiCtl(ctx);
  uint64_t newest = bi->rlcurr;
  // A newest cluster whose open a crash cut short (counter -1) holds no
  // note: the cluster before it is the newest the log wrote, and redo
  // starts from it as from an open newest one, however long ago it closed.
  // Stopping at the opening cluster would redo nothing while the log still
  // holds changes the lost cache never wrote.
  bool cutOpen = false;
  if (const uint8_t* h = rlbird(ctx, newest); h && rlbiGet32(h, RLBH_CTR) == RLCH_OPENING) {
    newest = rlbiGet64(h, RLCH_PREV);
    cutOpen = true;
  }
  const int64_t limitTime = int64_t{bi->ring.clst} - bi->ring.ageLimit;
  // Where an earlier recovery that did not finish began its redo, while
  // that use of the cluster is still in the ring: this one starts there at
  // the latest (MSTRBLK, mb_redoFloorBlock).
  const MSTRBLK* mb = ctx->pdbcontext ? ctx->pdbcontext->pmstrblk : nullptr;
  const int32_t floorCtr = mb ? mb->mb_redoFloorCtr : 0;
  const uint64_t floorBlock = mb ? static_cast<uint64_t>(mb->mb_redoFloorBlock) : 0;
  bool floorPassed = false;
  uint64_t q = bi->left;
  int64_t prev = -1;
  int32_t lastClose = 0;
  const uint64_t clusters = bi->rlsize / static_cast<uint64_t>(bi->clusterBlocks);
  for (uint64_t walked = 0; walked <= clusters; ++walked) {
    const uint8_t* h = rlbird(ctx, q);
    if (!h) rlbiFatal(ctx, 17265, {static_cast<long long>(q)});
    const int32_t ctr = rlbiGet32(h, RLBH_CTR);
    const uint64_t next = rlbiGet64(h, RLCH_NEXT);
    if (ctr == 0 || ctr == RLCH_OPENING) {
      if (q == newest) return 0;
      q = next;
      continue;
    }
    const int32_t close = rlbiGet32(h, RLCH_CLOSETIME);
    bool stop = close <= 0;
    bool recent = false;
    if (!stop && (close > limitTime || q == newest || close < lastClose)) {
      recent = close >= limitTime && !(cutOpen && q == newest);
      stop = true;
    }
    if (stop) {
      uint64_t from = q;
      if (!recent && prev >= 0 && rlbiGet32(rlbird(ctx, uint64_t(prev)), RLBH_CTR) > 0) from = uint64_t(prev);
      if (floorPassed) from = floorBlock;
      const uint8_t* s = rlbird(ctx, from);
      bi->ring.pbkBlock = rlbiGet64(s, RLCH_PBKBLK);
      bi->ring.pbkOffset = rlbiGet32(s, RLCH_PBKOFST);
      bi->ring.pbkCount = rlbiGet32(s, RLCH_PBKCOUNT);
      *start = from;
      return 1;
    }
    lastClose = close;
    prev = static_cast<int64_t>(q);
    if (floorCtr != 0 && q == floorBlock && ctr == floorCtr) floorPassed = true;
    if (q == newest) return 0;
    q = next;
  }
  return 0;
}

}  // namespace dak
