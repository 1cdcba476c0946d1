// The row notes: their writers, the do and undo handlers the dispatch
// table calls, the difference record of an in-place update and the
// verification of the notes. Every inconsistency between a note and its
// block is fatal: recovery cannot go on with a block it cannot explain.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/log/rlnote.h"
#include "engine/record/notefield.h"
#include "engine/record/rm.h"
#include "engine/record/rmblock_format.h"
#include "engine/record/rmint.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bmpool.h"

namespace dak {

namespace {

[[noreturn]] void badNote(dsmContext* ctx, const uint8_t* note, const char* what, long long value) {
  dsmFatalMsgnCallBack(ctx, 17292, {prldisp[rlNoteCode(note)].name, rlNoteArea(note),
                                    static_cast<long long>(rlNoteDbkey(note)), what, value});
}

// The block a handler works on.
struct Target {
  const bkAreaDesc* a;
  uint8_t* block;
  uint8_t* body;
  int32_t bodySize;
  int32_t bs;
  rmDirBits bits;
};

// The note's area descriptor. Redo asks for it once a row note, so the
// table is read here rather than through a call; a miss takes
// bkNoteAreaDesc, whose checks and fatal message are the same.
const bkAreaDesc* noteArea(dsmContext* ctx, const uint8_t* note) {
  const bkAreaTable* tab = ctx && ctx->pdbcontext ? ctx->pdbcontext->pbkAreas : nullptr;
  if (const bkAreaDesc* d = bkAreaDescAt(tab, static_cast<int32_t>(rlNoteArea(note)))) return d;
  return bkNoteAreaDesc(ctx, note);
}

// The block of `a` that a note names, its body null when a Type II header
// size leaves none.
[[gnu::always_inline]] inline Target targetIn(const bkAreaDesc* a, uint8_t* block) {
  Target t{};
  t.a = a;
  t.block = block;
  t.bs = static_cast<int32_t>(a->blockSize);
  t.body = rmBody(a, block, &t.bodySize);
  t.bits = rmDirBitsFor(t.bs);
  return t;
}

[[gnu::always_inline]] inline Target target(dsmContext* ctx, const uint8_t* note, uint8_t* block) {
  const Target t = targetIn(noteArea(ctx, note), block);
  if (!t.body) badNote(ctx, note, "block header size", t.bs);
  return t;
}

// Where the block's lowest row begins: past the body header, the directory
// and the free gap its count gives.
int32_t lowestRow(const Target& t) {
  return static_cast<int32_t>(t.body - t.block) + RMB_HEADER + 2 * rmNumdir(t.body) + rmFreeBytes(t.body);
}

// The lowest offset a directory entry names (the block size when none is
// in use). Below lowestRow in a damaged block or note only.
int32_t lowestEntry(const Target& t) {
  int32_t lowest = t.bs;
  for (int s = 0, n = rmNumdir(t.body); s < n; ++s) {
    const uint16_t e = rmDirEntry(t.body, s);
    if (e != 0) lowest = std::min<int32_t>(lowest, e & t.bits.offMask);
  }
  return lowest;
}

int32_t rowSpace(bool split, int32_t ptr, int32_t dlen) {
  return split ? dlen + 2 + ptr : std::max(dlen + 2, RM_MIN_ROW_SPACE);
}

// What a handler refuses, as it says it: message 17292 naming the field
// and its value, or 822 / 817 when the row or its directory entries have
// no room. `msg` 0: nothing refused.
struct Refusal {
  int msg = 0;
  const char* what = nullptr;
  long long value = 0;
};

Refusal refused(const char* what, long long value) { return Refusal{17292, what, value}; }

// A refusal of a note read back from the log (redo, or undo) says first
// that the block and its note disagree: a damaged block the note was
// logged for stops recovery here until the block is repaired, which the
// note's own message does not tell.
[[noreturn]] void reportFatal(dsmContext* ctx, const uint8_t* note, const Refusal& r) {
  if (!rlApplyingNewNote()) {
    dsmMsgnCallBack(ctx, 17953, {static_cast<long long>(rlNoteDbkey(note)), rlNoteArea(note),
                                 prldisp[rlNoteCode(note)].name, r.what ? r.what : "", r.value});
  }
  if (r.msg == 17292) badNote(ctx, note, r.what, r.value);
  dsmFatalMsgnCallBack(ctx, r.msg, {static_cast<long long>(rlNoteDbkey(note)), rlNoteArea(note)});
}

// The lowest row lies inside the block, and no row lies below it: a free
// count that places it past the end or above a row is damage, and a row
// put in or taken out by it would go past the block or over that row.
bool freeCountSound(const Target& t) {
  const int32_t low = lowestRow(t);
  return low <= t.bs && lowestEntry(t) >= low;
}

// The row note its writer has just checked against the block it holds
// exclusively (rmLogRowNote), while the note's handler applies it: the
// block cannot change in between, so the handler's own check would only
// repeat the writer's. Every other note, each one read back from the log
// by redo or undo among them, is checked by its handler.
thread_local const uint8_t* writerChecked = nullptr;

bool checkedByWriter(const uint8_t* note) { return note == writerChecked && rlApplyingNewNote(); }

// What putting a row of `dlen` bytes into `slot` refuses.
Refusal insertRefusal(const Target& t, int slot, uint16_t flags, int64_t next, int32_t dlen) {
  const bool split = flags & RM_SPLITREC;
  const int32_t ptr = split ? (next < 0 ? 8 : 4) : 0;
  // A 4-byte pointer holds a value below 2^31 (its first byte's top bit
  // marks the 8-byte form): a larger one without the mark is damage, and
  // cut to 4 bytes it would read back as the other form.
  if (ptr == 4 && next > 0x7fffffff) return refused("next rowid for a 4-byte pointer", next);
  const int32_t space = rowSpace(split, ptr, dlen);
  const int numdir = rmNumdir(t.body);
  if (slot >= rmRowLimit(t.a->recbits)) return refused("slot", slot);
  if (slot < numdir && rmDirEntry(t.body, slot) != 0) return refused("slot in use", slot);
  const int32_t free = rmFreeBytes(t.body) - space;
  if (free < 0) return Refusal{822, "free bytes", rmFreeBytes(t.body)};
  if (!freeCountSound(t)) return refused("free bytes", rmFreeBytes(t.body));
  if (slot >= numdir && free - 2 * (slot - numdir + 1) < 0) return Refusal{817, "free bytes", rmFreeBytes(t.body)};
  return {};
}

// Puts a row into `slot`: its pointer (0 width without SPLITREC), length
// and data at the lowest position, the directory grown when needed.
void insertRow(dsmContext* ctx, const uint8_t* note, const Target& t, int slot, uint16_t flags,
               int64_t next, const uint8_t* data, int32_t dlen, bool check) {
  if (check) {
    if (const Refusal r = insertRefusal(t, slot, flags, next, dlen); r.msg != 0) reportFatal(ctx, note, r);
  }
  const bool split = flags & RM_SPLITREC;
  const int32_t ptr = split ? (next < 0 ? 8 : 4) : 0;
  const int32_t space = rowSpace(split, ptr, dlen);
  const int numdir = rmNumdir(t.body);
  int32_t free = rmFreeBytes(t.body) - space;
  const int32_t at = lowestRow(t) - space;
  uint8_t* row = t.block + at;
  if (split) {
    if (ptr == 8) {
      rmPut64be(row, static_cast<uint64_t>(next));
    } else {
      rmPut32be(row, static_cast<uint32_t>(next));
    }
  }
  rmPut16be(row + ptr, static_cast<uint16_t>(dlen));
  if (dlen > 0) std::memcpy(row + ptr + 2, data, static_cast<size_t>(dlen));
  if (ptr + 2 + dlen < space) std::memset(row + ptr + 2 + dlen, 0, static_cast<size_t>(space - ptr - 2 - dlen));
  int nd = numdir;
  if (slot >= numdir) {
    free -= 2 * (slot - numdir + 1);
    for (int s = numdir; s <= slot; ++s) rmSetDirEntry(t.body, s, 0);
    nd = slot + 1;
  }
  t.body[RMB_NUMDIR] = static_cast<uint8_t>(nd);
  t.body[RMB_FREEDIR] = static_cast<uint8_t>(rmFreedir(t.body) - 1);
  rmSetFree(t.body, static_cast<uint16_t>(free));
  rmSetDirEntry(t.body, slot, static_cast<uint16_t>(at | (flags & ~t.bits.offMask)));
}

// What taking out the row of `slot`, whose stored data length must be
// `dlen`, refuses.
Refusal deleteRefusal(const Target& t, int slot, int32_t dlen) {
  if (slot >= rmNumdir(t.body) || rmDirEntry(t.body, slot) == 0) return refused("empty slot", slot);
  const uint16_t e = rmDirEntry(t.body, slot);
  const int32_t off = e & t.bits.offMask;
  const bool split = e & RM_SPLITREC;
  // The rows between the free gap and this one move up over it: a free
  // count that places the gap above a row would leave that row's first
  // bytes behind while its entry moves, as an insert refuses it too.
  if (!freeCountSound(t)) return refused("free bytes", rmFreeBytes(t.body));
  // The pointer's width is known only from its first byte: its length is
  // read past it only once both lie inside the block.
  if (off < lowestRow(t) || off >= t.bs) return refused("row offset", off);
  const int32_t ptr = split ? rmPtrWidth(t.block[off]) : 0;
  if (off + ptr + 2 > t.bs) return refused("row offset", off);
  const int32_t stored = rmGet16be(t.block + off + ptr);
  if (stored != dlen) return refused("stored length", stored);
  if (off + rowSpace(split, ptr, dlen) > t.bs) return refused("row length", dlen);
  return {};
}

// Removes the row of `slot`, whose stored data length must be `dlen`.
void deleteRow(dsmContext* ctx, const uint8_t* note, const Target& t, int slot, int32_t dlen, bool check) {
  if (check) {
    if (const Refusal r = deleteRefusal(t, slot, dlen); r.msg != 0) reportFatal(ctx, note, r);
  }
  const int numdir = rmNumdir(t.body);
  const uint16_t e = rmDirEntry(t.body, slot);
  const int32_t off = e & t.bits.offMask;
  const bool split = e & RM_SPLITREC;
  const int32_t low = lowestRow(t);
  const int32_t ptr = split ? rmPtrWidth(t.block[off]) : 0;
  const int32_t space = rowSpace(split, ptr, dlen);
  std::memmove(t.block + low + space, t.block + low, static_cast<size_t>(off - low));
  // The free gap holds no stale row bytes: a delete of the lowest row
  // gives back the block its insert found.
  std::memset(t.block + low, 0, static_cast<size_t>(space));
  int32_t free = rmFreeBytes(t.body) + space;
  rmSetDirEntry(t.body, slot, 0);
  t.body[RMB_FREEDIR] = static_cast<uint8_t>(rmFreedir(t.body) + 1);
  int nd = numdir;
  while (nd > 0 && rmDirEntry(t.body, nd - 1) == 0) {
    --nd;
    free += 2;
  }
  std::memset(t.body + RMB_DIR + 2 * nd, 0, static_cast<size_t>(2 * (numdir - nd)));
  t.body[RMB_NUMDIR] = static_cast<uint8_t>(nd);
  rmSetFree(t.body, static_cast<uint16_t>(free));
  for (int s = 0; s < nd; ++s) {
    const uint16_t d = rmDirEntry(t.body, s);
    if (d != 0 && (d & t.bits.offMask) < off) rmSetDirEntry(t.body, s, static_cast<uint16_t>(d + space));
  }
}

// Runs `change` on the block, validating it afterwards when block-change
// validation is on.
template <class F>
void guarded(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data,
             F change) {
  const int32_t area = static_cast<int32_t>(rlNoteArea(note));
  if (!rmValidationOn(ctx, area)) {
    change();
    return;
  }
  const int32_t bs = static_cast<int32_t>(bkNoteAreaDesc(ctx, note)->blockSize);
  std::vector<uint8_t> before(block, block + bs);
  change();
  rmDoValidateBlock(ctx, before.data(), block, bs, note, dlen, data);
}

// What writing `value` into the next pointer of `slot` refuses.
Refusal nextRefusal(const Target& t, int slot, int64_t value) {
  if (slot >= rmNumdir(t.body)) return refused("slot", slot);
  const uint16_t e = rmDirEntry(t.body, slot);
  if (!(e & RM_SPLITREC)) return refused("row without a next pointer", slot);
  const int32_t off = e & t.bits.offMask;
  // The row lies among the rows, as a delete demands: a slot naming a place
  // below them would have the pointer written over the headers. Its
  // pointer and length lie inside the block, and no more: a row with a
  // 4-byte pointer and fewer than two data bytes ends 6 or 7 bytes past
  // `off`, and may do so at the block's very end.
  if (off < lowestRow(t) || off >= t.bs || off + rmPtrWidth(t.block[off]) + 2 > t.bs) {
    return refused("row offset", off);
  }
  // A 4-byte slot cannot take a value past 31 bits; the writer never asks
  // for that.
  if (!(t.block[off] & RM_PTR8_MARK) && (value < 0 || value > 0x7fffffff)) {
    return refused("next rowid for a 4-byte pointer", value);
  }
  return {};
}

void writeNext(dsmContext* ctx, uint8_t* note, const Target& t, int64_t value) {
  const int slot = note[RMX_RECNUM];
  if (!checkedByWriter(note)) {
    if (const Refusal r = nextRefusal(t, slot, value); r.msg != 0) reportFatal(ctx, note, r);
  }
  uint8_t* p = t.block + (rmDirEntry(t.body, slot) & t.bits.offMask);
  if (p[0] & RM_PTR8_MARK) {
    rmPut64be(p, static_cast<uint64_t>(value) | (uint64_t{1} << 63));
  } else {
    rmPut32be(p, static_cast<uint32_t>(value));
  }
}

// Links the logical undos into rollback wherever the handlers are linked.
[[maybe_unused]] const bool undoRegistered = [] {
  rmRegisterUndo();
  return true;
}();

}  // namespace

// ---- writers ----------------------------------------------------------------------

namespace {

// The body RL_RMCR and RL_RMDEL share.
void rowNote(uint8_t* note, uint8_t code, uint16_t hdrFlags, uint16_t dirFlags, int32_t slot,
             int32_t recsz, uint8_t logOp, int16_t objnum, int64_t objBlock, int64_t next) {
  rlInitNote(note, RL_RMCR_LEN, code, hdrFlags, 2);
  notePut<uint16_t>(note + RMN_FLAGS, dirFlags);
  note[RMN_RECNUM] = static_cast<uint8_t>(slot);
  notePut<uint16_t>(note + RMN_RECSZ, static_cast<uint16_t>(recsz));
  note[RMN_LOGOP] = logOp;
  notePut<int16_t>(note + RMN_OBJNUM, objnum);
  notePut<int64_t>(note + RMN_OBJ, objBlock);
  notePut<int64_t>(note + RMN_NEXT, next);
}

}  // namespace

namespace {

Refusal changeRowRefusal(const Target& t, int slot);

// What the handler of the row note `note` would refuse in `block` of `a`,
// checked by its writer before the note is logged: a refusal after it
// would leave in the log a note that redo refuses again at every open.
// The writer makes the note from the block, so a refusal is the block's
// damage (its header, free count or the row's entry), or room its caller
// did not count.
Refusal noteRefusal(const bkAreaDesc* a, const uint8_t* note, uint8_t* block, uint32_t dlen) {
  const Target t = targetIn(a, block);
  if (!t.body) return refused("block header size", t.bs);
  const auto n = static_cast<int32_t>(dlen);
  switch (rlNoteCode(note)) {
    case RL_RMCR:
      return insertRefusal(t, note[RMN_RECNUM], noteGet<uint16_t>(note + RMN_FLAGS), noteGet<int64_t>(note + RMN_NEXT), n);
    case RL_RMDEL:
      return deleteRefusal(t, note[RMN_RECNUM], n);
    case RL_RMNXTF:
      return nextRefusal(t, note[RMX_RECNUM], noteGet<int64_t>(note + RMX_NEXT));
    default: {
      const int slot = note[RMC_RECNUM];
      if (const Refusal r = changeRowRefusal(t, slot); r.msg != 0) return r;
      const uint16_t entry = rmDirEntry(t.body, slot);
      const int32_t stored = rmGet16be(t.block + (entry & t.bits.offMask));
      const int32_t newsz = noteGet<uint16_t>(note + RMC_NEWSZ);
      if (newsz == stored) return {};
      // Another length takes the row out and puts it back.
      if (const Refusal r = deleteRefusal(t, slot, stored); r.msg != 0) return r;
      if (rmFreeBytes(t.body) + rowSpace(false, 0, stored) < rowSpace(false, 0, newsz)) {
        return Refusal{822, "free bytes", rmFreeBytes(t.body)};
      }
      return {};
    }
  }
}

}  // namespace

bool rmLogRowNote(dsmContext* ctx, uint8_t* note, QP buf, uint32_t dlen, const uint8_t* data, rmRefused onRefusal) {
  uint8_t* block = bmGetBlockPointer(ctx, buf);
  const int32_t area = static_cast<int32_t>(bmGetArea(ctx, buf));
  const Refusal r = noteRefusal(bkAreaDescOf(ctx, area), note, block, dlen);
  if (r.msg == 0) {
    // Marked for the handler for the call only, also when a fatal end
    // unwinds through it.
    struct Mark {
      explicit Mark(const uint8_t* n) : before(writerChecked) { writerChecked = n; }
      ~Mark() { writerChecked = before; }
      const uint8_t* before;
    } mark(note);
    rlLogAndDo(ctx, note, buf, dlen, data);
    return true;
  }
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  const MsgArgs args{static_cast<long long>(bkBlockDbkey(block, a->version > 1)), area,
                     prldisp[rlNoteCode(note)].name, r.what, r.value};
  if (onRefusal == rmRefused::fatal) dsmFatalMsgnCallBack(ctx, 17951, args);
  dsmMsgnCallBack(ctx, 17950, args);
  return false;
}

bool rmBlockTakesNotes(const bkAreaDesc* a, uint8_t* block) {
  const Target t = targetIn(a, block);
  return t.body && freeCountSound(t);
}

bool rmLogCreate(dsmContext* ctx, const omdesc& obj, QP buf, int32_t slot, uint16_t dirFlags,
                 uint16_t hdrFlags, int32_t recsz, uint8_t logOp, int16_t objnum, int64_t next,
                 const uint8_t* data, int32_t dlen, rmRefused onRefusal) {
  uint8_t note[RL_RMCR_LEN];
  rowNote(note, RL_RMCR, hdrFlags, dirFlags, slot, recsz, logOp, objnum, obj.objectBlock, next);
  return rmLogRowNote(ctx, note, buf, static_cast<uint32_t>(dlen), data, onRefusal);
}

int64_t rmStoredNext(const rmctl* rc) {
  if (!(rc->flags & RM_SPLITREC)) return 0;
  const uint8_t* p = rc->block + rc->offset;
  return rmPtrWidth(p[0]) == 8 ? static_cast<int64_t>(rmGet64be(p)) : static_cast<int64_t>(rmGet32be(p));
}

bool rmLogDelete(dsmContext* ctx, const rmctl* rc, uint16_t hdrFlags, int32_t recsz, uint8_t logOp,
                 rmRefused onRefusal) {
  const int64_t next = rmStoredNext(rc);
  uint8_t note[RL_RMCR_LEN];
  rowNote(note, RL_RMDEL, hdrFlags, rc->flags, rc->slot, recsz, logOp, rc->obj.objectNumber,
          rc->obj.objectBlock, next);
  // The data is copied: the handler moves the rows of the block it lies in.
  std::vector<uint8_t> data(rc->data, rc->data + static_cast<uint16_t>(rc->length));
  return rmLogRowNote(ctx, note, rc->buf, static_cast<uint32_t>(data.size()), data.data(), onRefusal);
}

// ---- handlers -----------------------------------------------------------------------

void rmDoInsert(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data) {
  guarded(ctx, note, block, dlen, data, [&] {
    const Target t = target(ctx, note, block);
    insertRow(ctx, note, t, note[RMN_RECNUM], noteGet<uint16_t>(note + RMN_FLAGS), noteGet<int64_t>(note + RMN_NEXT),
              data, static_cast<int32_t>(dlen), !checkedByWriter(note));
  });
}

void rmDoDelete(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data) {
  guarded(ctx, note, block, dlen, data, [&] {
    const Target t = target(ctx, note, block);
    deleteRow(ctx, note, t, note[RMN_RECNUM], static_cast<int32_t>(dlen), !checkedByWriter(note));
  });
}

void rmDoNextFrag(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data) {
  guarded(ctx, note, block, dlen, data,
          [&] { writeNext(ctx, note, target(ctx, note, block), noteGet<int64_t>(note + RMX_NEXT)); });
}

void rmUndoNextFrag(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                    const uint8_t* data) {
  guarded(ctx, note, block, dlen, data,
          [&] { writeNext(ctx, note, target(ctx, note, block), noteGet<int64_t>(note + RMX_PREV)); });
}

namespace {

// A span of at most 16 bytes (a field or two) compared and copied with two
// overlapping words rather than a library call; longer spans by the
// library. `dst` and `src` do not overlap.
template <class W>
inline bool sameWords(const uint8_t* a, const uint8_t* b, size_t n) {
  W x0, y0, x1, y1;
  std::memcpy(&x0, a, sizeof(W));
  std::memcpy(&y0, b, sizeof(W));
  std::memcpy(&x1, a + n - sizeof(W), sizeof(W));
  std::memcpy(&y1, b + n - sizeof(W), sizeof(W));
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}
inline bool sameSpan(const uint8_t* a, const uint8_t* b, size_t n) {
  if (n >= 8 && n <= 16) return sameWords<uint64_t>(a, b, n);
  if (n >= 4 && n < 8) return sameWords<uint32_t>(a, b, n);
  return std::memcmp(a, b, n) == 0;
}
template <class W>
inline void copyWords(uint8_t* dst, const uint8_t* src, size_t n) {
  W x0, x1;
  std::memcpy(&x0, src, sizeof(W));
  std::memcpy(&x1, src + n - sizeof(W), sizeof(W));
  std::memcpy(dst, &x0, sizeof(W));
  std::memcpy(dst + n - sizeof(W), &x1, sizeof(W));
}
inline void copySpan(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n >= 8 && n <= 16) return copyWords<uint64_t>(dst, src, n);
  if (n >= 4 && n < 8) return copyWords<uint32_t>(dst, src, n);
  std::memcpy(dst, src, n);
}

// A forward change that keeps the row's length and whose difference is one
// span of the same length on both sides (what an update of a fixed-width
// field writes): its new bytes written over the old ones in the block.
// True when done; false, having changed nothing, for any other difference
// and for one that rmDoDif would refuse or not rebuild to `stored` bytes,
// which the general way then reports as it always has.
bool changeSpanInPlace(uint8_t* row, int32_t stored, const uint8_t* dif, uint32_t difLen) {
  if (difLen < RM_DIFF_HEAD || noteGet<int16_t>(dif) != 1) return false;
  const int32_t oldOff = noteGet<int16_t>(dif + 2), newOff = noteGet<int16_t>(dif + 4);
  const int32_t oldLen = noteGet<int16_t>(dif + 6), newLen = noteGet<int16_t>(dif + 8);
  if (oldOff < 0 || oldOff != newOff || oldLen < 0 || oldLen != newLen) return false;
  if (uint64_t{RM_DIFF_HEAD} + 2 * uint64_t(oldLen) > difLen || oldOff + oldLen > stored) return false;
  const uint8_t* oldBytes = dif + RM_DIFF_HEAD;
  if (oldLen > 0 && !sameSpan(row + oldOff, oldBytes, static_cast<size_t>(oldLen))) return false;
  if (oldLen > 0) copySpan(row + oldOff, oldBytes + oldLen, static_cast<size_t>(oldLen));
  return true;
}

// What a change note refuses in the row it names: the slot in use, a row
// without a next pointer (a split row never changes in place), lying among
// the rows and inside the block, as a delete demands.
Refusal changeRowRefusal(const Target& t, int slot) {
  if (slot >= rmNumdir(t.body) || rmDirEntry(t.body, slot) == 0) return refused("empty slot", slot);
  const uint16_t entry = rmDirEntry(t.body, slot);
  if (entry & RM_SPLITREC) return refused("split row", slot);
  const int32_t off = entry & t.bits.offMask;
  if (off < lowestRow(t) || off + 2 > t.bs) return refused("row offset", off);
  const int32_t stored = rmGet16be(t.block + off);
  if (off + 2 + stored > t.bs) return refused("row length", stored);
  return {};
}

// The change of an in-place row, forward or backward.
void applyChange(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data,
                 bool forward) {
  const Target t = target(ctx, note, block);
  const int slot = note[RMC_RECNUM];
  // The writer's check covers the row and its delete below, not the
  // insert that puts it back.
  const bool check = !checkedByWriter(note);
  if (check) {
    if (const Refusal r = changeRowRefusal(t, slot); r.msg != 0) reportFatal(ctx, note, r);
  }
  // The row's flags, length and data as rmRCtl finds them (the directory
  // bits of t.bits are those of the block size, rmRCtl's too), read here
  // without the rest of its control: redo applies a change note per
  // updated row.
  const uint16_t entry = rmDirEntry(t.body, slot);
  const uint16_t rowFlags = static_cast<uint16_t>(entry & ~t.bits.offMask);
  uint8_t* const row = t.block + (entry & t.bits.offMask);
  const int32_t recsz = noteGet<uint16_t>(note + RMC_RECSZ);
  const int32_t newsz = noteGet<uint16_t>(note + RMC_NEWSZ);
  const int32_t stored = rmGet16be(row);
  uint8_t* const rowData = row + 2;
  if (forward && stored != recsz) {
    dsmMsgnCallBack(ctx, 11098, {static_cast<long long>(rlNoteDbkey(note) + slot), rlNoteArea(note),
                                 noteGet<uint32_t>(t.block + 12), stored, recsz, rlNoteTrid(note),
                                 rlNoteUpdctr(note)});
  }
  if (!forward && stored != newsz) {
    dsmFatalMsgnCallBack(ctx, 11103, {static_cast<long long>(rlNoteDbkey(note) + slot), rlNoteArea(note),
                                      stored, newsz});
  }
  const int32_t want = forward ? newsz : recsz;
  if (forward && want == stored && changeSpanInPlace(rowData, stored, data, dlen)) return;
  // Most rows are short: those are built on the stack, not the heap (redo
  // applies a change note per updated row).
  // rmDoDif writes the row from its first byte on and returns how many it
  // wrote; only a full `want` bytes is ever used, so the buffer needs no
  // clearing.
  uint8_t small[256];
  std::vector<uint8_t> large;
  uint8_t* out = small;
  if (want > int32_t(sizeof small)) {
    large.resize(static_cast<size_t>(want));
    out = large.data();
  }
  const int32_t got = rmDoDif(ctx, forward ? 1 : 0, stored, rowData, data, dlen, want, out);
  if (got == -2) badNote(ctx, note, "difference over other bytes than stored", slot);
  if (got != want) {
    dsmFatalMsgnCallBack(ctx, forward ? 11099 : 11104, {got, want});
  }
  if (want == stored) {
    std::memcpy(rowData, out, static_cast<size_t>(want));
    return;
  }
  deleteRow(ctx, note, t, slot, stored, check);
  // The row goes back with the flags its entry had (a split row never
  // comes here): a continuation keeps the CONT its chain is read through,
  // as a change of the same length keeps it.
  insertRow(ctx, note, t, slot, rowFlags, 0, out, want, true);
}

}  // namespace

void rmDoChange(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data) {
  guarded(ctx, note, block, dlen, data, [&] { applyChange(ctx, note, block, dlen, data, true); });
}

void rmUndoChange(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                  const uint8_t* data) {
  guarded(ctx, note, block, dlen, data, [&] { applyChange(ctx, note, block, dlen, data, false); });
}

// ---- difference records ------------------------------------------------------------

int32_t rmGenDif(const uint8_t* oldRow, int32_t oldLen, const uint8_t* newRow, int32_t newLen,
                 uint8_t* out) {
  int32_t prefix = 0;
  const int32_t shorter = std::min(oldLen, newLen);
  while (prefix < shorter && oldRow[prefix] == newRow[prefix]) ++prefix;
  int32_t suffix = 0;
  while (suffix < shorter - prefix && oldRow[oldLen - 1 - suffix] == newRow[newLen - 1 - suffix]) ++suffix;
  const int32_t oldSpan = oldLen - prefix - suffix;
  const int32_t newSpan = newLen - prefix - suffix;
  const int16_t head[5] = {1, static_cast<int16_t>(prefix), static_cast<int16_t>(prefix),
                           static_cast<int16_t>(oldSpan), static_cast<int16_t>(newSpan)};
  std::memcpy(out, head, sizeof head);
  if (oldSpan > 0) std::memcpy(out + RM_DIFF_HEAD, oldRow + prefix, static_cast<size_t>(oldSpan));
  if (newSpan > 0) std::memcpy(out + RM_DIFF_HEAD + oldSpan, newRow + prefix, static_cast<size_t>(newSpan));
  return RM_DIFF_HEAD + oldSpan + newSpan;
}

int32_t rmDoDif(dsmContext* ctx, int direction, int32_t curLen, const uint8_t* cur,
                const uint8_t* dif, uint32_t difLen, int32_t expected, uint8_t* out) {
  if (difLen < 2) return -1;
  const int16_t count = noteGet<int16_t>(dif);
  size_t at = 2;
  int32_t pos = 0, len = 0;
  auto emit = [&](const uint8_t* p, int32_t n, int which, int entry) {
    if (len + n > expected) {
      dsmMsgnCallBack(ctx, 3837, {len + n, expected});
      dsmMsgnCallBack(ctx, which, {entry, n});
      // What comes back is the length the row would have reached, never
      // the expected one: output cut just at it would pass for whole.
      len += n;
      return false;
    }
    if (n > 0) std::memcpy(out + len, p, static_cast<size_t>(n));
    len += n;
    return true;
  };
  for (int i = 0; i < count; ++i) {
    if (at + 8 > difLen) return -1;
    const int32_t oldOff = noteGet<int16_t>(dif + at), newOff = noteGet<int16_t>(dif + at + 2);
    const int32_t oldLen = noteGet<int16_t>(dif + at + 4), newLen = noteGet<int16_t>(dif + at + 6);
    at += 8;
    if (oldOff < 0 || newOff < 0 || oldLen < 0 || newLen < 0 ||
        at + static_cast<size_t>(oldLen) + static_cast<size_t>(newLen) > difLen) {
      return -1;
    }
    const uint8_t* oldBytes = dif + at;
    const uint8_t* newBytes = dif + at + oldLen;
    at += static_cast<size_t>(oldLen) + static_cast<size_t>(newLen);
    const int32_t upTo = direction ? oldOff : newOff;
    const int32_t skip = direction ? oldLen : newLen;
    const uint8_t* span = direction ? oldBytes : newBytes;
    if (upTo < pos || upTo + skip > curLen) return -1;
    // Only a difference made from these very bytes may be applied.
    if (skip > 0 && std::memcmp(cur + upTo, span, static_cast<size_t>(skip)) != 0) return -2;
    if (!emit(cur + pos, upTo - pos, 11100, i)) return len;
    pos = upTo + skip;
    if (!emit(direction ? newBytes : oldBytes, direction ? newLen : oldLen, 11101, i)) return len;
  }
  if (!emit(cur + pos, curLen - pos, 11102, count)) return len;
  return len;
}

// ---- verification --------------------------------------------------------------------

void rmNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                  const uint8_t* data, int* errors) {
  rlNoteVerify(ctx, note, ignored, dlen, data, errors);
  if (rlPartialAiVerify(ctx)) return;
  const uint8_t code = rlNoteCode(note);
  const char* name = prldisp[code].name;
  int found = 0;
  auto field = [&](const char* what, long long value) {
    dsmMsgnCallBack(ctx, 14106, {"AiVerify", what, value, name});
    ++found;
  };
  auto numbered = [&](int msg, const char* what, long long value) {
    dsmMsgnCallBack(ctx, msg, {"AiVerify", what, value, name});
    ++found;
  };
  auto objnumCheck = [&](int16_t objnum) {
    if (objnum < -16384 || objnum == -209) field("objectNum", objnum);
  };
  if (code == RL_RMCR || code == RL_RMDEL) {
    if (rlNoteLen(note) < RL_RMCR_LEN) {
      field("note length", rlNoteLen(note));
    } else {
      const int32_t recsz = noteGet<uint16_t>(note + RMN_RECSZ);
      if (recsz < 1 || recsz > RM_MAX_ROW) field("record size", recsz);
      const int16_t objnum = noteGet<int16_t>(note + RMN_OBJNUM);
      if ((note[RLN_OPBYTE] & 1) && objnum == 0) field(name, objnum);
      objnumCheck(objnum);
      const int64_t obj = noteGet<int64_t>(note + RMN_OBJ);
      if (obj < 0) numbered(14107, "obj", obj);
      const int64_t next = noteGet<int64_t>(note + RMN_NEXT);
      if ((noteGet<uint16_t>(note + RMN_FLAGS) & RM_SPLITREC) && next >= 0 && next > 2147483647LL) {
        numbered(14108, "nextRowid", next);
      }
    }
  } else if (code == RL_RMNXTF) {
    const int64_t next = noteGet<int64_t>(note + RMX_NEXT), prev = noteGet<int64_t>(note + RMX_PREV);
    if (next >= 0 && next > 2147483647LL) numbered(14108, "nextRowid", next);
    if (prev >= 2147483648LL) numbered(14110, "prevRowid", prev);
  } else if (code == RL_RMCHG) {
    const int32_t recsz = noteGet<uint16_t>(note + RMC_RECSZ), newsz = noteGet<uint16_t>(note + RMC_NEWSZ);
    if (recsz < 1 || recsz > RM_MAX_ROW) field("recsz", recsz);
    if (newsz < 1 || newsz > RM_MAX_ROW) field("newsz", newsz);
    objnumCheck(noteGet<int16_t>(note + RMC_OBJNUM));
    if (noteGet<int64_t>(note + RMC_OBJ) == 0) numbered(14107, "obj", 0);
  } else {
    dsmMsgnCallBack(ctx, 14112, {static_cast<int>(code)});
    ++found;
  }
  if (found) {
    rlDispNote(ctx, note, "");
    dsmMsgnCallBack(ctx, 14105, {name});
    if (errors) *errors += found;
  }
}

}  // namespace dak
