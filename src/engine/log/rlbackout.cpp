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
// For a replication source, the logical-operation table (rebuilt by redo)
// keeps the compensation notes of logical record and index operations
// numbered and sequenced after their transaction's own, and every
// operation the backout leaves open gets its end note before RL_PBKEND.
//
// Latch 4 is held on entry, released around block locks, undo functions and
// transaction ends; latch 1 is taken around each note the backout writes.
#include <cstring>
#include <ctime>
#include <map>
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
#include "engine/log/rltxe.h"
#include "engine/log/rlundo.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchain_format.h"
#include "engine/storage/bkchainint.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/objblk_format.h"
#include "engine/storage/objlist_format.h"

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
constexpr int kMsgNoBeginning = 17860;
constexpr uint32_t kPbkEndLen = 56;
constexpr size_t kPbkEndBlock = 40, kPbkEndOffset = 48;
// The transaction-end lock's operation category of the orphan walk.
constexpr int kTxeOpOrphan = 6;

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
bool readBack(dsmContext* ctx, rlBiCursor* c, std::vector<uint8_t>* out, rlBackWalk* w) {
  if (rlrdprv(ctx, c, out) != 1) return false;
  rlBackWalkCount(ctx, w, *out, *c);
  return true;
}

// An RL_PBKEND of an earlier backout: the cursor goes to where it stopped,
// which lies before the note. A position at or after the note would bring
// the walk back to it for ever.
void jumpOver(dsmContext* ctx, rlBiCursor* c, const std::vector<uint8_t>& note) {
  // A note too short to name the position is damaged as well: walking on
  // past it would take back an earlier backout's compensations.
  if (rlNoteLen(note.data()) < kPbkEndLen) rlBackWalkDamaged(ctx, note, c->block);
  const uint64_t block = get64BE(note.data() + kPbkEndBlock);
  const auto offset = static_cast<int32_t>(get32BE(note.data() + kPbkEndOffset));
  const rlBiCursor at = *c;  // where the note begins
  rlBackWalkJumpCheck(ctx, at, block, offset, note, c);
  rlinitp(ctx, c, block, offset);
  c->flags = RLCUR_PRIVATE;
}

// The kind of a save-point note. One shorter than its fixed length was
// damaged: the kind read past it would be its data's (or what an earlier
// note left in the walk's buffer), which can make a mark an
// index-operation record, undone as one with the notes before it, or the
// reverse. Ends the backout as a damaged link does.
int32_t saveKind(dsmContext* ctx, const rlBiCursor& at, const std::vector<uint8_t>& note) {
  if (rlNoteLen(note.data()) < RL_TMSAVE_LEN) rlBackWalkDamaged(ctx, note, at.block);
  int32_t k;
  std::memcpy(&k, note.data() + RLS_KIND, 4);
  return k;
}

// Undoes one note physically: its compensation logged first, then its
// undo (or, for a compensation, its do) applied to the block.
void lotUndoOne(dsmContext* ctx, uint8_t* note, uint8_t* data, uint32_t dlen, int kind);
void undoOne(dsmContext* ctx, const std::vector<uint8_t>& raw, int kind) {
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
  // Checked before its compensation is logged: the log keeps no note that
  // recovery could not apply.
  if ((dbkey == 0 || area == 0) && rlNoteNeedsBlock(code)) rlNoBlockFatal(ctx, note);
  if (dbkey != 0 && area != 0) {
    latfrlatch(ctx, MTL_BIB, &saved);
    q = bmLocateBuffer2(ctx, area, dbkey, BM_EXCL | (raw80 ? BM_RAW : 0), &block, nullptr, nullptr);
    const uint32_t b = blockCounter(block);
    const uint32_t u = rlNoteUpdctr(note);
    // Compared as serial numbers: a block's counter wraps past its largest
    // value to 0, and its changes after the wrap are newer than those before
    // it (a live transaction's changes of one block are never 2^31 apart).
    if (rlSerialAhead(b, u) < 0) {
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
  lotUndoOne(ctx, note, const_cast<uint8_t*>(h.data), h.dlen, kind);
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

// The logical-operation table of each database under recovery in this
// process.
std::map<const dbcontext*, std::vector<uint64_t>>& lotRegistry() {
  static std::map<const dbcontext*, std::vector<uint64_t>> r;
  return r;
}

bool replSource(dsmContext* ctx) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  return db && db->pmstrblk && (db->pmstrblk->mb_replEnabled & 0x1) != 0;
}

// The database's last logical-operation sequence, one higher.
int64_t nextLogOpSeq(dsmContext* ctx) {
  MSTRBLK* mb = ctx->pdbcontext->pmstrblk;
  const int64_t seq = mb->mb_lastLogOpSeq + 1;
  mb->mb_lastLogOpSeq = seq;
  return seq;
}

// Logical-operation notes (70 start, 71 end): operation id, type, area and
// rowid big-endian, sequence native.
constexpr size_t kOpId = 32, kOpType = 33, kOpArea = 36, kOpRowid = 40, kOpSeq = 48;
constexpr uint8_t kOpLen = 56;
constexpr uint8_t kLogOpStart = 70, kLogOpEnd = 71;
// The operation-id byte of the row notes.
size_t opIdByte(uint8_t code) {
  switch (code) {
    case 18:
    case 19: return 42;
    case 23: return 49;
    case 28: return 39;
    default: return 0;
  }
}

int64_t getNative64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void putNative64(uint8_t* p, int64_t v) { std::memcpy(p, &v, 8); }

rlLotEntry* lotEntry(dsmContext* ctx, int32_t slot) {
  rlLotHeader* h = rlLOT(ctx);
  return h && slot >= 0 && static_cast<uint32_t>(slot) < h->capacity ? &rlLOTEntries(h)[slot] : nullptr;
}

// The row notes' operation id follows the transaction's: the note undone
// takes the entry's number, or starts the entry with its own.
void lotRowNote(dsmContext* ctx, uint8_t* note, uint32_t trid, size_t at) {
  int32_t slot = -1;
  if (rlEntryInLOT(ctx, trid, &slot, RLLOT_RECORD)) {
    note[at] = lotEntry(ctx, slot)->opNumber;
  } else {
    rlLOTEntryAdd(ctx, trid, note[at], &slot, RLLOT_RECORD);
  }
}

// A logical-operation note backed out: undoing a start ends the operation
// with the entry's number and sequence; undoing an end opens a new one,
// numbered and sequenced after the transaction's last.
void lotLogOpNote(dsmContext* ctx, uint8_t* note, uint32_t trid) {
  const bool start = rlNoteCode(note) == kLogOpStart;
  int32_t slot = -1;
  if (rlEntryInLOT(ctx, trid, &slot, RLLOT_RECORD)) {
    rlLotEntry* e = lotEntry(ctx, slot);
    if (start) {
      note[kOpId] = e->opNumber;
      if (e->seqSet) putNative64(note + kOpSeq, e->seq);
      e->opState = RLLOT_ENDED;
    } else {
      note[kOpId] = ++e->opNumber;
      const int64_t seq = nextLogOpSeq(ctx);
      rlLOTEntrySetSeq(ctx, slot, seq);
      putNative64(note + kOpSeq, seq);
      e->opState = RLLOT_STARTED;
      e->opArea = static_cast<int32_t>(get32BE(note + kOpArea));
      e->opRowid = static_cast<int64_t>(get64BE(note + kOpRowid));
    }
    return;
  }
  if (start) {
    rlLOTEntryAdd(ctx, trid, note[kOpId], &slot, RLLOT_RECORD);
    rlLOTEntrySetSeq(ctx, slot, getNative64(note + kOpSeq));
    lotEntry(ctx, slot)->opState = RLLOT_ENDED;
  } else {
    note[kOpId] = static_cast<uint8_t>(note[kOpId] + 1);
    const int64_t seq = nextLogOpSeq(ctx);
    putNative64(note + kOpSeq, seq);
    rlLOTEntryAdd(ctx, trid, note[kOpId], &slot, RLLOT_RECORD);
    rlLOTEntrySetSeq(ctx, slot, seq);
    rlLotEntry* e = lotEntry(ctx, slot);
    e->opState = RLLOT_STARTED;
    e->opArea = static_cast<int32_t>(get32BE(note + kOpArea));
    e->opRowid = static_cast<int64_t>(get64BE(note + kOpRowid));
  }
}

// An index-operation mark (save-point kinds 4 and 5) backed out: a start
// takes the entry's index number and sequence, an end those of a new
// index operation. The sequence is the first word of the data.
void lotIndexNote(dsmContext* ctx, uint8_t* note, uint8_t* data, uint32_t dlen, uint32_t trid, int kind) {
  int32_t slot = -1;
  if (!rlEntryInLOT(ctx, trid, &slot, RLLOT_INDEX)) {
    dsmMsgdCallBack(ctx, "%Btrid:%l", {static_cast<long long>(trid)});
    return;
  }
  rlLotEntry* e = lotEntry(ctx, slot);
  if (kind != TM_SP_LOGOP) {
    ++e->indexNumber;
    e->indexSeq = nextLogOpSeq(ctx);
  }
  std::memcpy(note + RLS_IDXOPID, &e->indexNumber, 2);
  if (data && dlen >= 8) putNative64(data, e->indexSeq);
}

// The table's upkeep for a note the physical backout undoes, before its
// compensation is written (replication source only).
void lotUndoOne(dsmContext* ctx, uint8_t* note, uint8_t* data, uint32_t dlen, int kind) {
  if (!rlLOT(ctx)) return;
  const uint8_t code = rlNoteCode(note);
  const uint32_t trid = rlNoteTrid(note);
  const uint32_t len = rlNoteLen(note);
  if (code == RL_TBGN) {
    if (rlNoteFlags(note) & RL_UNDONE) return;
    int32_t slot = -1;
    rlEntryInLOT(ctx, trid, &slot, RLLOT_RECORD | RLLOT_INDEX);
    if (slot >= 0) rlLOTEntryRemove(ctx, slot);
  } else if (const size_t at = opIdByte(code); at != 0) {
    if (at < len) lotRowNote(ctx, note, trid, at);
  } else if (code == kLogOpStart || code == kLogOpEnd) {
    if (len >= kOpLen) lotLogOpNote(ctx, note, trid);
  } else if (code == RL_TMSAVE && (kind == TM_SP_LOGOP || kind == TM_SP_LOGOP_LAST)) {
    lotIndexNote(ctx, note, data, dlen, trid, kind);
  }
}

}  // namespace

void rlLOTAlloc(dsmContext* ctx) {
  rlLOTFree(ctx);
  if (!replSource(ctx)) return;
  const int32_t cap = rlGetMaxActiveTxs(ctx) > 0 ? rlGetMaxActiveTxs(ctx) : 1;
  const size_t bytes = 56 + 40 * static_cast<size_t>(cap - 1);
  std::vector<uint64_t>& mem = lotRegistry()[ctx->pdbcontext];
  mem.assign(bytes / 8, 0);
  rlLOT(ctx)->capacity = static_cast<uint32_t>(cap);
}

void rlLOTFree(dsmContext* ctx) {
  if (ctx && ctx->pdbcontext) lotRegistry().erase(ctx->pdbcontext);
}

rlLotHeader* rlLOT(dsmContext* ctx) {
  if (!ctx || !ctx->pdbcontext) return nullptr;
  auto& r = lotRegistry();
  const auto it = r.find(ctx->pdbcontext);
  return it == r.end() || it->second.empty() ? nullptr : reinterpret_cast<rlLotHeader*>(it->second.data());
}

bool rlEntryInLOT(dsmContext* ctx, uint32_t trid, int32_t* slot, int kinds) {
  *slot = -1;
  rlLotHeader* h = rlLOT(ctx);
  if (!h) return false;
  rlLotEntry* e = rlLOTEntries(h);
  uint32_t seen = 0;
  for (uint32_t i = 0; i < h->capacity && seen < h->live; ++i) {
    if (e[i].trid == 0) continue;
    ++seen;
    if (e[i].trid == trid) {
      *slot = static_cast<int32_t>(i);
      return (e[i].kinds & kinds) != 0;
    }
  }
  return false;
}

void rlLOTEntryAdd(dsmContext* ctx, uint32_t trid, int64_t value, int32_t* slot, int kind) {
  rlLotHeader* h = rlLOT(ctx);
  if (!h) return;
  rlLotEntry* e = rlLOTEntries(h);
  if (*slot < 0) {
    for (uint32_t i = 0; i < h->capacity; ++i) {
      if (e[i].trid != 0) continue;
      *slot = static_cast<int32_t>(i);
      e[i] = rlLotEntry{};
      e[i].trid = trid;
      ++h->live;
      break;
    }
    if (*slot < 0) {
      dsmMsgdCallBack(ctx, "%BrlLOTEntryAdd error -- no room in LOT");
      dsmMsgdCallBack(ctx, "%G%L    lotTotalEntries: %l lotLiveEntries: %l",
                      {static_cast<long long>(h->capacity), static_cast<long long>(h->live)});
      return;
    }
  }
  if (static_cast<uint32_t>(*slot) >= h->capacity) return;
  rlLotEntry& x = e[*slot];
  if ((kind & RLLOT_RECORD) && !(x.kinds & RLLOT_RECORD)) ++h->recordOps;
  x.kinds = static_cast<uint8_t>(x.kinds | kind);
  if (kind & RLLOT_RECORD) x.opNumber = static_cast<uint8_t>(value);
  if (kind & RLLOT_INDEX) x.indexNumber = static_cast<uint16_t>(value);
}

void rlLOTEntrySetSeq(dsmContext* ctx, int32_t slot, int64_t seq) {
  rlLotEntry* e = lotEntry(ctx, slot);
  if (!e) {
    dsmMsgdCallBack(ctx, "%G%LrlLOTEntrySetSeq: invalid slot: %l", {static_cast<long long>(slot)});
    return;
  }
  e->seq = seq;
  e->seqSet = 1;
}

void rlLOTEntryRemove(dsmContext* ctx, int32_t slot) {
  rlLotEntry* e = lotEntry(ctx, slot);
  if (!e) {
    dsmMsgdCallBack(ctx, "%G%LrlLOTEntryRemove: invalid slot: %l", {static_cast<long long>(slot)});
    return;
  }
  rlLotHeader* h = rlLOT(ctx);
  if (e->trid == 0) return;
  if (e->kinds & RLLOT_RECORD) --h->recordOps;
  *e = rlLotEntry{};
  --h->live;
}

void rlEndAllLogicalOps(dsmContext* ctx) {
  rlLotHeader* h = rlLOT(ctx);
  if (!h) return;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < h->capacity && seen < h->recordOps; ++i) {
    rlLotEntry& e = rlLOTEntries(h)[i];
    if (e.trid == 0 || !(e.kinds & RLLOT_RECORD)) continue;
    ++seen;
    if (e.opState != RLLOT_STARTED) continue;
    // Written inside the backout's region, off the transaction's chain: a
    // later backout jumps over it, and redo ends the entry's operation.
    uint8_t note[kOpLen];
    rlInitNote(note, kOpLen, kLogOpEnd, RL_LOGBI | RL_PHY, 1);
    put32BE(note + RLN_TRID, e.trid);
    note[kOpId] = e.opNumber;
    note[kOpType] = 2;
    put32BE(note + kOpArea, static_cast<uint32_t>(e.opArea));
    put64BE(note + kOpRowid, static_cast<uint64_t>(e.opRowid));
    putNative64(note + kOpSeq, e.seq);
    writeNote(ctx, note, 0, nullptr);
    e.opState = RLLOT_ENDED;
  }
}

void rlLOTRedo(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* data) {
  if (!rlLOT(ctx)) return;
  const uint8_t code = rlNoteCode(note);
  const uint32_t trid = rlNoteTrid(note);
  int32_t slot = -1;
  if ((code == RL_TBGN && (rlNoteFlags(note) & RL_UNDONE)) || code == RL_TEND) {
    rlEntryInLOT(ctx, trid, &slot, RLLOT_RECORD | RLLOT_INDEX);
    if (slot >= 0) rlLOTEntryRemove(ctx, slot);
    return;
  }
  if (code == kLogOpStart || code == kLogOpEnd) {
    if (rlNoteLen(note) < kOpLen) return;
    rlEntryInLOT(ctx, trid, &slot, RLLOT_RECORD);
    rlLOTEntryAdd(ctx, trid, note[kOpId], &slot, RLLOT_RECORD);
    rlLOTEntrySetSeq(ctx, slot, getNative64(note + kOpSeq));
    rlLotEntry* e = lotEntry(ctx, slot);
    e->opState = code == kLogOpStart ? RLLOT_STARTED : RLLOT_ENDED;
    e->opArea = static_cast<int32_t>(get32BE(note + kOpArea));
    e->opRowid = static_cast<int64_t>(get64BE(note + kOpRowid));
    return;
  }
  if (code == RL_TMSAVE && rlNoteLen(note) >= RL_TMSAVE_LEN) {
    int32_t kind;
    std::memcpy(&kind, note + RLS_KIND, 4);
    if (kind != TM_SP_LOGOP && kind != TM_SP_LOGOP_LAST) return;
    uint16_t index;
    std::memcpy(&index, note + RLS_IDXOPID, 2);
    rlEntryInLOT(ctx, trid, &slot, RLLOT_INDEX);
    rlLOTEntryAdd(ctx, trid, index, &slot, RLLOT_INDEX);
    if (data && dlen >= 8) lotEntry(ctx, slot)->indexSeq = getNative64(data);
  }
}

namespace {

// The area's high-water mark as its object block (block 2) records it, or
// -1 when block 2 is no sound area object block: not of its type, too
// short for its body, or a mark below the first cluster's end, past the
// recorded total or the extents, or not on a cluster's end. A mark read
// from anything else would send the walk through blocks in use.
int64_t orphanScanTop(dsmContext* ctx, const bkAreaDesc* a, int64_t perCluster) {
  const bool type2 = a->version > 1;
  const int32_t area = static_cast<int32_t>(a->areaNumber);
  const DBKEY areaObj = DBKEY{BK_AREA_OBJBLOCK} << a->recbits;
  uint8_t* b = nullptr;
  const QP q = bmLocateBuffer2(ctx, area, areaObj, BM_SHARE, &b, nullptr, nullptr);
  int64_t hw = -1;
  const int32_t at = bkBodyOffsetChecked(b, static_cast<int32_t>(a->blockSize), type2, OBJBLK_SIZE);
  if ((b[offsetof(bkBlockHeader, bk_type)] & 0x3f) == OBJECTBLK && at >= 0) {
    OBJBLK o;
    std::memcpy(&o, b + at, sizeof o);
    const int64_t firstClusterEnd = type2 ? perCluster - 1 : BK_AREA_OBJBLOCK;
    const int64_t inExtents = (a->endDbkey >> a->recbits) - 1;
    if (o.hiWaterBlock >= firstClusterEnd && o.hiWaterBlock <= o.totalBlocks && o.hiWaterBlock <= inExtents &&
        (o.hiWaterBlock + 1) % perCluster == 0)
      hw = o.hiWaterBlock;
  }
  bmReleaseBuffer(ctx, q);
  return hw;
}

// True when the cluster whose last block is `last` (held) may go onto the
// free-cluster list as it stands: a last block of the right size whose
// links, when set, name neighbours that link back to it, and a first
// block that, if it opens an object, ends its run here. A neighbour is a
// cluster's first block below the mark, never this cluster. Anything else
// is damage that a list change would spread. With `stale`, a link to such
// a neighbour that does not link back is let through and sets *stale.
bool orphanClusterSound(dsmContext* ctx, const bkAreaDesc* a, const uint8_t* last, DBKEY first, DBKEY step,
                        int64_t hiWater, bool* stale = nullptr) {
  const int32_t area = static_cast<int32_t>(a->areaNumber);
  uint16_t hs;
  std::memcpy(&hs, last + offsetof(bkBlockHeader, bkHeaderSize), 2);
  if (hs < BKHDR_SIZE_CLLAST || hs > a->blockSize) return false;
  const DBKEY lastOf = step - (DBKEY{1} << a->recbits);
  auto linksBack = [&](DBKEY neighbour, size_t at) {
    if (neighbour == 0) return true;
    if (neighbour == first || neighbour < step || neighbour % step != 0 ||
        (neighbour + lastOf) >> a->recbits > hiWater)
      return false;
    uint8_t* nb = nullptr;
    const QP nq = bmLocateBuffer2(ctx, area, neighbour + lastOf, BM_SHARE, &nb, nullptr, nullptr);
    const bool ok = bkClusterLink(nb, at) == first;
    bmReleaseBuffer(ctx, nq);
    if (!ok && stale) *stale = true;
    return ok || stale != nullptr;
  };
  if (!linksBack(bkClusterLink(last, BK_NEXTCLUSTER), BK_PREVCLUSTER) ||
      !linksBack(bkClusterLink(last, BK_PREVCLUSTER), BK_NEXTCLUSTER))
    return false;
  uint8_t* fb = nullptr;
  const QP fq = bmLocateBuffer2(ctx, area, first, BM_SHARE, &fb, nullptr, nullptr);
  bool ok = true;
  if ((fb[offsetof(bkBlockHeader, bk_type)] & 0x3f) == OBJECTBLK) {
    const int32_t at = bkBodyOffsetChecked(fb, static_cast<int32_t>(a->blockSize), true, OBJBLK_SIZE);
    OBJBLK o{};
    if (at >= 0) std::memcpy(&o, fb + at, sizeof o);
    ok = at >= 0 && (o.hiWaterBlock << a->recbits) == first + lastOf;
  }
  bmReleaseBuffer(ctx, fq);
  return ok;
}

// Returning a cluster makes its last block Free (on no chain) in its
// first note, then unlinks and appends it, each link its own note. True
// when the Free cluster whose last block is `last` (held) is one a crash
// cut off in between: sound but for links whose neighbours were already
// relinked, and not held by the free-cluster list as its links say (a
// neighbour or the list's head or tail naming it). Such a cluster is
// returned again from the links it has.
bool orphanReturnCut(dsmContext* ctx, const bkAreaDesc* a, const uint8_t* last, DBKEY first, DBKEY step,
                     int64_t hiWater) {
  bool stale = false;
  if (!orphanClusterSound(ctx, a, last, first, step, hiWater, &stale)) return false;
  if (stale) return true;
  uint8_t* ab = nullptr;
  const QP aq = bmLocateBuffer2(ctx, static_cast<int32_t>(a->areaNumber), DBKEY{BK_AREA_OBJBLOCK} << a->recbits,
                                BM_SHARE, &ab, nullptr, nullptr);
  const OBJBLK* ao = bkObjBlk(a, ab);
  const bool held = (bkClusterLink(last, BK_PREVCLUSTER) != 0 || ao->firstFreeCluster == first) &&
                    (bkClusterLink(last, BK_NEXTCLUSTER) != 0 || ao->lastFreeCluster == first);
  bmReleaseBuffer(ctx, aq);
  return !held;
}

// The first block of an orphan cluster, when it opens an object (a dead
// creation's, whose run is this cluster alone), retyped as a free block.
void uncreateOrphan(dsmContext* ctx, int32_t area, DBKEY first) {
  uint8_t* fb = nullptr;
  const QP fq = bmLocateBuffer2(ctx, area, first, BM_SHARE, &fb, nullptr, nullptr);
  objListEntry e{};
  e.objDbkey = first;
  uint16_t id = 0, type = 0;
  std::memcpy(&id, fb + offsetof(bkBlockHeader, objectId), 2);
  std::memcpy(&type, fb + offsetof(bkBlockHeader, objectType), 2);
  const bool opens = (fb[offsetof(bkBlockHeader, bk_type)] & 0x3f) == OBJECTBLK;
  bmReleaseBuffer(ctx, fq);
  if (!opens) return;
  e.objectId = id;
  e.objectType = type;
  bkClusterUncreate(ctx, area, &e);
}

}  // namespace

// Physical backout undoes the formatting of space a dying transaction took
// at the top of an area (its last block goes back to Empty) but not the
// area's high-water mark, which never moves down. Walking down from the
// mark, each Empty block found (a cluster's last block in a Type II area)
// is such space, owned by no chain: it returns to the area's free chain or
// free-cluster list. Free blocks are passed, but for one whose return a
// crash cut short, which is finished; the first block of any other type
// is in use and ends the walk of that area.
void rlOrphanClean(dsmContext* ctx) {
  const dbcontext* e = ctx ? ctx->pdbcontext : nullptr;
  const bkAreaTable* t = e ? e->pbkAreas : nullptr;
  if (!t || !t->areas) return;
  for (int32_t area = 1; area < t->slots && area <= t->highest; ++area) {
    bkAreaDesc* a = t->areas[area];
    if (!a || a->areaType != DSMAREA_TYPE_DATA || a->numExtents == 0) continue;
    const bool type2 = a->version > 1;
    // A Type II area of one-block clusters is malformed: its cluster's
    // first block would be its last.
    if (type2 && a->clusterSize < 2) continue;
    const int64_t perCluster = type2 ? a->clusterSize : 1;
    const DBKEY areaObj = DBKEY{BK_AREA_OBJBLOCK} << a->recbits;
    const DBKEY step = static_cast<DBKEY>(perCluster) << a->recbits;
    int saved = 0;
    // 1.
    latfrlatch(ctx, MTL_BIB, &saved);
    const int64_t hiWater = orphanScanTop(ctx, a, perCluster);
    latrelatch(ctx, MTL_BIB, saved);
    if (hiWater < 0) continue;
    // 2.
    for (DBKEY d = static_cast<DBKEY>(hiWater) << a->recbits; d > step; d -= step) {
      latfrlatch(ctx, MTL_BIB, &saved);
      rlTXElock(ctx, TXE_UPDATE, kTxeOpOrphan);
      uint8_t* b = nullptr;
      QP q = bmLocateBuffer2(ctx, area, d, BM_EXCL | (type2 ? BM_RAW : 0), &b, nullptr, nullptr);
      const uint8_t type = b[offsetof(bkBlockHeader, bk_type)] & 0x3f;
      const bool unlinked = b[offsetof(bkBlockHeader, bk_frchn)] == NOCHN;
      const DBKEY first = d - step + (DBKEY{1} << a->recbits);
      bool stop = type != FREEBLK;
      const bool orphan =
          type2 && type == EMPTYBLK && unlinked && orphanClusterSound(ctx, a, b, first, step, hiWater);
      const bool cut = type2 && type == FREEBLK && unlinked && orphanReturnCut(ctx, a, b, first, step, hiWater);
      if (orphan || cut) {
        stop = false;
        // A dead creation's cluster first loses its object block's type, as
        // a rolled-back creation's does: typed so, it would be passed over
        // by every request of an object of the same number. First, so that
        // a crash before the return leaves a cluster the next walk returns.
        uncreateOrphan(ctx, area, first);
        const DBKEY next = bkClusterLink(b, BK_NEXTCLUSTER), prev = bkClusterLink(b, BK_PREVCLUSTER);
        if (type == EMPTYBLK) {
          uint8_t n[BKCH_BLK_LEN];
          rlInitNote(n, BKCH_BLK_LEN, RL_BKFAB, RL_PHY, 1);
          n[BKCB_CHAIN] = b[offsetof(bkBlockHeader, bk_frchn)];
          n[BKCB_NEWTYPE] = FREEBLK;
          n[BKCB_OLDTYPE] = EMPTYBLK;
          rlLogAndDo(ctx, n, q, 0, nullptr);
        }
        bmHashRemoveBufferRelease(ctx, q);
        q = 0;
        // Unlinked from wherever it still hangs (the list's head or tail
        // included, with the area object block held), then appended. Only
        // links that still name it change: a cut return's own links may
        // name neighbours already relinked.
        uint8_t* ab = nullptr;
        const QP aq = bmLocateBuffer2(ctx, area, areaObj, BM_EXCL, &ab, nullptr, nullptr);
        bkClistRemoveEntry(ctx, a, aq, bkObjBlk(a, ab), first, first, next, prev, true);
        bmReleaseBuffer(ctx, aq);
        bkClistAddEntry(ctx, area, areaObj, first, 0);
      } else if (type == EMPTYBLK && !type2 && unlinked) {
        stop = false;
        bkAcAddEntry(ctx, q, areaObj, FREECHN, 0);
      } else if (type == FREEBLK && !type2) {
        // Made Free and linked to the chain's head, but not yet its head.
        bkAcAddFinish(ctx, q, areaObj, FREECHN);
      }
      if (q) {
        if (type2) bmHashRemoveBufferRelease(ctx, q);
        else bmReleaseBuffer(ctx, q);
      }
      rlTXEunlock(ctx);
      latrelatch(ctx, MTL_BIB, saved);
      if (stop) break;
    }
  }
}

void rlpbcrsh(dsmContext* ctx, rlBiCursor* c) {
  bictl* bi = rlBiCtl(ctx);
  // 1.
  dsmMsgnCallBack(ctx, kMsgPhysicalBackout, {tmntask(ctx), static_cast<long long>(c->block), c->offset});
  int32_t skip = bi->ring.pbkCount;
  std::vector<uint8_t> n;
  rlBackWalk walk(bi);
  // 2. The RL_PBKOUT itself. A resumed backout's position comes from a
  // cluster header: one that names no backout note was damaged, and a walk
  // from it would undo notes no backout began with, or none at all.
  const uint64_t from = c->block;
  if (!readBack(ctx, c, &n, &walk)) rlBackWalkDamaged(ctx, n, from);
  if (rlNoteCode(n.data()) != RL_PBKOUT || !(rlNoteFlags(n.data()) & RL_PHY)) rlBackWalkDamaged(ctx, n, from);
  int kind = 0;
  rlBiCursor stopAt = *c;
  for (;;) {
    stopAt.block = c->block;
    stopAt.offset = c->offset;
    if (!readBack(ctx, c, &n, &walk)) break;
    const uint8_t code = rlNoteCode(n.data());
    const uint16_t flags = rlNoteFlags(n.data());
    if (code == RL_PBKEND) {
      jumpOver(ctx, c, n);
      continue;
    }
    if (code == RL_TMSAVE) {
      const int32_t k = saveKind(ctx, *c, n);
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
    undoOne(ctx, n, kind);
  }
  // 4. Back to just after the note that stopped the backout.
  *c = stopAt;
  rlOrphanClean(ctx);
  if (replSource(ctx)) rlEndAllLogicalOps(ctx);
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
  if (live < 1) {
    rlLOTFree(ctx);
    return 0;
  }
  dsmMsgnCallBack(ctx, kMsgLogicalBackout, {live});
  dsmMsgnCallBack(ctx, kMsgLogicalFrom, {static_cast<long long>(c->block), c->offset});
  usrctl* u = ctx->pusrctl;
  std::vector<uint8_t> n;
  rlBackWalk walk(rlBiCtl(ctx));
  while (live > 0 && readBack(ctx, c, &n, &walk)) {
    const uint8_t code = rlNoteCode(n.data());
    if (code == RL_PBKEND) {
      jumpOver(ctx, c, n);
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
      int32_t slot = -1;
      rlEntryInLOT(ctx, static_cast<uint32_t>(trid), &slot, RLLOT_RECORD | RLLOT_INDEX);
      if (slot >= 0) rlLOTEntryRemove(ctx, slot);
      --live;
    } else if (code == RL_GTBGN) {
      // STANDIN: global branches (tmGlobalEnd) are not built: reaching one ends the process (17260)
      rlStandinReached(ctx, "tmGlobalEnd");
    } else if (code == RL_TMSAVE) {
      // Save points need nothing; an index-operation mark keeps the
      // transaction's index operations numbered on.
      const int32_t k = saveKind(ctx, *c, n);
      if ((k == TM_SP_LOGOP || k == TM_SP_LOGOP_LAST) && rlLOT(ctx)) {
        Held h = hold(n);
        int32_t slot = -1;
        if (rlEntryInLOT(ctx, static_cast<uint32_t>(trid), &slot, RLLOT_INDEX))
          lotIndexNote(ctx, h.note, const_cast<uint8_t*>(h.data), h.dlen, static_cast<uint32_t>(trid), k);
      }
    } else if (code == RL_JMP || code == RL_RCOMM || code == RL_TABRT || code == RL_GXID || code == 77 ||
               code == 89) {
      // Nothing to undo: log control, save points and index-operation marks.
    } else {
      Held h = hold(n);
      latfrlatch(ctx, MTL_BIB, &saved);
      rlundo(ctx, h.note, h.dlen, h.data);
      latrelatch(ctx, MTL_BIB, saved);
    }
    u->uc_task = own;
  }
  // The log read back ended before every live transaction's beginning:
  // those are neither undone nor ended, and a database opened with them
  // live would keep their changes. Recovery stops, the database left for
  // -F or a repair.
  if (live > 0) dsmFatalMsgnCallBack(ctx, kMsgNoBeginning, {live});
  rlLOTFree(ctx);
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
