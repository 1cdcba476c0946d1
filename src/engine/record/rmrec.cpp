// Rows: create, fetch, update and delete by rowid, and the marks around
// each operation. A row too long for the room found is stored as a chain
// of fragments; the first keeps the rowid, so a row never moves. Every
// change is a note (rmnote.cpp). Notes that rollback undoes logically
// (header flags 3): the first fragment of a created row, every deleted
// fragment, and in-place changes; the rest is undone only physically.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/log/rltxe.h"
#include "engine/record/rm.h"
#include "engine/record/rmblock_format.h"
#include "engine/record/rmint.h"
#include "engine/record/rmsvc.h"
#include "engine/record/row_format.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/objlist_format.h"

namespace dak {

namespace {

constexpr int kOpCreate = 0, kOpUpdate = 1, kOpDelete = 2;  // transaction-end lock categories
constexpr int64_t kPtr8Marker = INT64_MIN;                   // an empty 8-byte pointer slot
constexpr DBKEY kRowid31 = DBKEY{1} << 31;


// The user's 8-bit operation counter and the database's marking flag, kept
// here by user slot and database context until the user slot and the
// master block carry them.
std::mutex stateLock;
std::map<const usrctl*, uint8_t> logOps;
std::set<const dbcontext*> markingOn;
// markingOn's size, read without the lock: with no database marking, a row
// operation asks nothing more.
std::atomic<size_t> markingCount{0};

uint8_t nextLogOp(dsmContext* ctx) {
  if (!ctx->pusrctl) return 0;
  // A thread keeps asking for the same user: its counter is kept at hand.
  // Entries are never erased, so the counter's place stays valid, and only
  // the user's own operations change it.
  thread_local const usrctl* lastUser = nullptr;
  thread_local uint8_t* lastCounter = nullptr;
  if (lastUser != ctx->pusrctl) {
    std::lock_guard<std::mutex> g(stateLock);
    lastCounter = &logOps[ctx->pusrctl];
    lastUser = ctx->pusrctl;
  }
  return ++*lastCounter;
}

bool marking(dsmContext* ctx) {
  if (markingCount.load(std::memory_order_acquire) == 0) return false;
  const dbcontext* e = rmDb(ctx);
  std::lock_guard<std::mutex> g(stateLock);
  return e && markingOn.count(e) != 0;
}

void mark(dsmContext* ctx, uint8_t code, uint8_t logOp, uint8_t type, int32_t area, DBKEY rowid) {
  if (marking(ctx)) rmMarkLogicalOp(ctx, code, logOp, type, area, rowid);
}

// A change note carries a difference record of up to both images whole,
// nearly two blocks, and the log writes each note inside one cluster: the
// smallest cluster (16384 bytes) cannot take that, and a note that passes
// its cluster's end ends the database. Such a change is written as a
// delete and a rewrite of the row instead, whose notes carry one image
// each. Half a fresh cluster leaves room for the notes that open it.
bool changeNoteFits(dsmContext* ctx, int32_t dlen) {
  const bictl* bi = rlBiCtl(ctx);
  if (!bi || bi->rlcap <= 0) return true;
  const int64_t total = int64_t{RL_RMCHG_LEN} + dlen + RL_FRAME_EXTRA;
  return total <= (int64_t{bi->rlcap} - RLBI_CLUSED0) / 2;
}

const bkAreaDesc* areaOf(dsmContext* ctx, const omdesc& obj) { return bkAreaDescOf(ctx, obj.area); }

// Rowids of the area may need more than 31 bits.
bool wideRowids(const bkAreaDesc* a) {
  return a->version > 1 && !rmForce32BitCont && ((a->endDbkey) >= kRowid31);
}

omdesc completed(dsmContext* ctx, const omdesc& in) {
  omdesc o = in;
  rmObjectDefaults(ctx, &o);
  return o;
}

DBKEY blockDbkey(dsmContext* ctx, QP q) { return bmBuf(ctx, q)->bt_dbkey; }

// What a failed locate of a row reports.
enum class Miss { quiet, warn, fatal };

// Locates `rowid` of obj into *rc with the object's pool: true with the
// block held, else false with message 10831 (rowid, area, cause) as
// `miss` says.
bool locateRow(dsmContext* ctx, const omdesc& obj, DBKEY rowid, int mode, Miss miss, int cause,
               rmctl* rc) {
  rc->obj = obj;
  rc->pool = rmPoolOf(ctx, obj);
  if (rmLocate(ctx, rowid, rc, mode) == 0) return true;
  const MsgArgs args{static_cast<long long>(rowid), obj.area, cause};
  if (miss == Miss::fatal) dsmFatalMsgnCallBack(ctx, 10831, args);
  if (miss == Miss::warn) dsmMsgnCallBack(ctx, 10831, args);
  return false;
}

// After a row went into the held block: keep it on the chain or not.
void chainAfterCreate(dsmContext* ctx, const omdesc& obj, QP q) {
  const bkAreaDesc* a = areaOf(ctx, obj);
  uint8_t* block = bmGetBlockPointer(ctx, q);
  const uint8_t* body = rmBody(a, block, nullptr);
  if (block[5] == RMCHN && rmFreeBytes(body) < obj.createLimit) {
    bkAcRemoveIfFirst(ctx, q, obj.objectBlock);
  } else {
    rmFree(ctx, obj, q, nullptr);
  }
}

void logNextFrag(dsmContext* ctx, QP q, int32_t slot, int64_t next, int64_t prev, uint8_t logOp) {
  uint8_t note[RL_RMNXTF_LEN];
  rlInitNote(note, RL_RMNXTF_LEN, RL_RMNXTF, RM_NOTE_PHYSICAL, 2);
  std::memcpy(note + RMX_NEXT, &next, 8);
  std::memcpy(note + RMX_PREV, &prev, 8);
  note[RMX_RECNUM] = static_cast<uint8_t>(slot);
  note[RMX_LOGOP] = logOp;
  // The fragment was written or located just now: a refusal is damage.
  rmLogRowNote(ctx, note, q, 0, nullptr, rmRefused::fatal);
}

// Room in a row block for a continuation that a 4-byte next pointer must
// name: the block's dbkey when it lies below 2^31 rowids, is a row block of
// the object and has a free slot with room for a fragment of at least one
// byte with a next pointer of the area's width (an 8-byte one in a Type II
// area, so that its own continuation may lie anywhere); else 0.
DBKEY lowRoom(dsmContext* ctx, const omdesc& obj, int64_t blockNumber, int64_t below, DBKEY skip) {
  const bkAreaDesc* a = areaOf(ctx, obj);
  if (blockNumber < 1 || blockNumber >= below) return 0;
  const DBKEY dbk = DBKEY{blockNumber} << a->recbits;
  if (dbk == skip) return 0;
  uint8_t* block = nullptr;
  const QP q = bmLocateBuffer2(ctx, obj.area, dbk, BM_SHARE | rmPoolOf(ctx, obj), &block, nullptr, nullptr);
  DBKEY found = 0;
  const uint8_t* body = (block[4] & 0x3f) == RMBLK ? rmBody(a, block, nullptr) : nullptr;
  bool own = body != nullptr;
  if (own && a->version > 1 && obj.objectNumber != 0) {
    uint16_t owner = 0;
    std::memcpy(&owner, block + offsetof(bkBlockHeader, objectId), 2);
    own = static_cast<int16_t>(owner) == obj.objectNumber;
  }
  if (own && rmFreedir(body) > 0 && rmBlockTakesNotes(a, block)) {
    const int32_t slot = rmFetchDir(ctx, body, obj.area);
    const int32_t d = slot < rmNumdir(body) ? 2 : 2 * (slot - rmNumdir(body)) + 4;
    if (rmFreeBytes(body) >= d + rmPtrSize(a) + 1) found = dbk;
  }
  bmReleaseBuffer(ctx, q);
  return found;
}

// A block whose rowids a 4-byte next pointer can name (below 2^31) with
// room for a continuation (lowRoom), searched near the fragment at `near`
// that must point to it: in a Type I area the blocks around it; in a
// Type II area the blocks of its own cluster, then the object's clusters
// from its first one on. Bounded: the search is for a rare case and reads
// each block it looks at. 0 when none is found.
DBKEY findLowRoom(dsmContext* ctx, const omdesc& obj, DBKEY near) {
  constexpr int kLooks = 512;
  const bkAreaDesc* a = areaOf(ctx, obj);
  const int R = a->recbits;
  const int64_t hw = rmHighWater(ctx, obj.area);
  const int64_t below = std::min<int64_t>(hw + 1, kRowid31 >> R);
  const DBKEY skip = near & ~((DBKEY{1} << R) - 1);
  const int64_t at = near >> R;
  int looks = 0;
  if (a->version < 2 || a->clusterSize <= 1) {
    for (int64_t step = 1; step <= kLooks / 2; ++step) {
      for (const int64_t b : {at - step, at + step}) {
        if (const DBKEY k = lowRoom(ctx, obj, b, below, skip); k != 0) return k;
      }
    }
    return 0;
  }
  const int64_t cs = a->clusterSize;
  for (int64_t b = at - at % cs; b < at - at % cs + cs && looks < kLooks; ++b, ++looks) {
    if (const DBKEY k = lowRoom(ctx, obj, b, below, skip); k != 0) return k;
  }
  // The object's clusters in their order, as a table scan follows them.
  for (int64_t b = obj.objectBlock >> R; b != 0 && b < below && looks < kLooks; ++looks) {
    if (const DBKEY k = lowRoom(ctx, obj, b, below, skip); k != 0) return k;
    if ((b + 1) % cs != 0) {
      ++b;
      continue;
    }
    uint8_t* last = nullptr;
    const QP q = bmLocateBuffer2(ctx, obj.area, DBKEY{b} << R, BM_SHARE, &last, nullptr, nullptr);
    uint16_t hs = 0;
    std::memcpy(&hs, last + offsetof(bkBlockHeader, bkHeaderSize), 2);
    DBKEY next = 0;
    if (hs >= BK_NEXTCLUSTER + 8) std::memcpy(&next, last + BK_NEXTCLUSTER, 8);
    bmReleaseBuffer(ctx, q);
    const int64_t n = next >> R;
    b = n > b ? n : 0;
  }
  return 0;
}

DBKEY createRec(dsmContext* ctx, const omdesc& obj, const uint8_t* row, int32_t len, bool cont,
                uint8_t logOp, DBKEY into = 0, std::vector<DBKEY>* wrote = nullptr);

// Deletes the fragments of a chain just written from `rowid` on: their
// notes are undone physically, as the notes that wrote them.
void dropNewFrags(dsmContext* ctx, const omdesc& obj, DBKEY rowid, uint8_t logOp) {
  std::unordered_set<DBKEY> passed;
  int32_t deleted = 0;
  while (rowid != 0 && passed.insert(rowid).second) {
    rmctl rc;
    if (!locateRow(ctx, obj, rowid, BM_EXCL, Miss::fatal, 2, &rc)) return;
    const DBKEY next = rc.nextRowid;
    deleted += static_cast<uint16_t>(rc.length);
    rmLogDelete(ctx, &rc, RM_NOTE_PHYSICAL, deleted, logOp);
    rmFree(ctx, obj, rc.buf, nullptr);
    bmReleaseBuffer(ctx, rc.buf);
    rowid = next;
  }
}

// What a row operation says when a 4-byte next pointer cannot name the
// rest of its row and no block within the pointer's reach has room: the
// operation is refused, nothing of it left.
int unreachable(dsmContext* ctx, const omdesc& obj, DBKEY rowid) {
  dsmMsgnCallBack(ctx, 10833, {static_cast<long long>(rowid), obj.area, 2});
  return RM_NOROW;
}

// One fragment (and by recursion the rest) of a new row: its rowid, or a
// negative code with every fragment it wrote deleted again (the rest's
// 4-byte pointer reaching no room). With `into`, the fragment goes into
// that block (found by findLowRoom, so it has a slot and room for a
// fragment with a pointer of the area's width). With `wrote`, the rowid of
// every fragment written is added to it (an update that may have to take
// them out again).
DBKEY createRec(dsmContext* ctx, const omdesc& obj, const uint8_t* row, int32_t len, bool cont,
                uint8_t logOp, DBKEY into, std::vector<DBKEY>* wrote) {
  const bkAreaDesc* a = areaOf(ctx, obj);
  rmctl rc;
  rc.obj = obj;
  rc.pool = rmPoolOf(ctx, obj);
  const QP q = into != 0 ? bmLocateBuffer2(ctx, obj.area, into, BM_EXCL | rc.pool, nullptr, nullptr, nullptr)
                         : rmFindSpace(ctx, &rc, len + 2, nullptr);
  uint8_t* block = bmGetBlockPointer(ctx, q);
  const uint8_t* body = rmBody(a, block, nullptr);
  const int32_t slot = rmFetchDir(ctx, body, obj.area);
  const int32_t fit = rmFitCheck(ctx, body, len, slot, obj.area);
  const DBKEY rowid = blockDbkey(ctx, q) + slot;
  const bool all = fit >= len;
  uint16_t dirFlags = cont ? RM_CONT : 0;
  int64_t next = 0;
  if (!all) {
    dirFlags |= RM_SPLITREC;
    if (wideRowids(a)) next = kPtr8Marker;
  }
  if (!cont) mark(ctx, RL_LOGOP_START, logOp, 1, obj.area, rowid);
  // Refused (said), nothing of this fragment is written: a continuation's
  // caller takes out what it wrote before, as for a rest it cannot link.
  if (!rmLogCreate(ctx, obj, q, slot, dirFlags, cont ? RM_NOTE_PHYSICAL : RM_NOTE_LOGICAL, len, logOp,
                   cont ? int16_t{0} : obj.objectNumber, next, row, all ? len : fit, rmRefused::refuse)) {
    bmReleaseBuffer(ctx, q);
    return RM_NOROW;
  }
  if (wrote) wrote->push_back(rowid);
  chainAfterCreate(ctx, obj, q);
  bmReleaseBuffer(ctx, q);
  if (all) return rowid;
  DBKEY rest = createRec(ctx, obj, row + fit, len - fit, true, logOp, 0, wrote);
  const bool slot8 = next != 0;
  if (rest > 0 && !slot8 && rest >= kRowid31) {
    // The 4-byte slot cannot name the rest (pointers are held to 4 bytes,
    // or the area grew past 31-bit rowids while the row was written): the
    // rest goes again where the slot can name it, or the row is refused.
    const DBKEY low = findLowRoom(ctx, obj, rowid);
    dropNewFrags(ctx, obj, rest, logOp);
    rest = low != 0 ? createRec(ctx, obj, row + fit, len - fit, true, logOp, low, wrote)
                    : DBKEY{unreachable(ctx, obj, rowid)};
  }
  if (rest < 0) {
    // Not linked yet, the fragment goes alone. A continuation's note is
    // undone physically, so its delete is too. A row's first fragment was
    // written by a note that rollback undoes by deleting the row: it is
    // deleted as a row, its placeholder standing until the transaction
    // ends, so that a rollback first brings back the row that note's undo
    // deletes.
    if (cont) {
      dropNewFrags(ctx, obj, rowid, logOp);
    } else {
      // First written again whole (the bytes it holds, no next pointer):
      // the gathering of a deleted row ends at a fragment without one.
      rmctl first;
      locateRow(ctx, obj, rowid, BM_EXCL, Miss::fatal, 5, &first);
      rmLogDelete(ctx, &first, RM_NOTE_PHYSICAL, first.length, logOp);
      rmLogCreate(ctx, obj, first.buf, first.slot, 0, RM_NOTE_PHYSICAL, fit, logOp, obj.objectNumber,
                  0, row, fit);
      bmReleaseBuffer(ctx, first.buf);
      if (rmRecordDeleteIt(ctx, obj, rowid) != 0)
        dsmFatalMsgnCallBack(ctx, 10833, {static_cast<long long>(rowid), obj.area, 2});
    }
    return rest;
  }
  rmctl first;
  locateRow(ctx, obj, rowid, BM_EXCL, Miss::fatal, 5, &first);
  logNextFrag(ctx, first.buf, first.slot, slot8 ? (rest | kPtr8Marker) : rest, slot8 ? kPtr8Marker : 0, logOp);
  bmReleaseBuffer(ctx, first.buf);
  return rowid;
}

// True for a continuation fragment, the only kind a row's chain passes
// through after its first fragment. Where a damaged chain leads into
// another row (its first fragment) or a placeholder, the walk of an old
// chain stops there with 10831 (`cause`), releasing the block: going on
// would delete that row as a piece of this one.
bool continuation(dsmContext* ctx, const omdesc& obj, DBKEY rowid, int cause, rmctl* rc) {
  const rmDirBits bits = rmDirBitsOfBody(rc->block, rc->body, rc->bodySize);
  if (rc->cont && !(rc->flags & bits.hold)) return true;
  bmReleaseBuffer(ctx, rc->buf);
  dsmMsgnCallBack(ctx, 10831, {static_cast<long long>(rowid), obj.area, cause});
  return false;
}

// The old chain of a row being deleted or rewritten: the bytes deleted so
// far and every rowid of it passed (the first fragment's among them). A
// damaged chain that names one of them again would lead the walk round
// again, into the slots it has deleted or already written anew, so the
// walk ends there as at a broken link (10831 with `cause`).
struct OldChain {
  int32_t deleted = 0;
  std::unordered_set<DBKEY> passed;
  // With `keep` (an update, which may be refused half way): each fragment
  // of the old row deleted, as it was, and every rowid the new row was
  // written to, so that a refusal can put the old row back (putBack).
  struct Frag {
    DBKEY rowid;
    uint16_t flags;
    int64_t next;
    std::vector<uint8_t> bytes;
  };
  bool keep = false;
  std::vector<Frag> gone;
  std::vector<DBKEY> wrote;
};

// Deletes the old row's fragment at `rc` (held) by a note of `hdrFlags`
// whose size field is `recsz`, kept in `old` as it was. False when its
// block refuses the note (said): nothing deleted, the block still held.
bool deleteOld(dsmContext* ctx, rmctl* rc, OldChain* old, uint16_t hdrFlags, int32_t recsz, uint8_t logOp) {
  if (old->keep) {
    const uint8_t* d = rc->data;
    old->gone.push_back({blockDbkey(ctx, rc->buf) + rc->slot, rc->flags, rmStoredNext(rc),
                         std::vector<uint8_t>(d, d + static_cast<uint16_t>(rc->length))});
  }
  if (rmLogDelete(ctx, rc, hdrFlags, recsz, logOp, rmRefused::refuse)) return true;
  if (old->keep) old->gone.pop_back();
  return false;
}

// An update refused after it began writing: every fragment of the new row
// still standing is deleted and each fragment of the old row deleted is
// written again into its own slot, as it was (its next pointer too), so
// that the old row stands whole as before. The notes are physical: a
// rollback then undoes the update's deletes of the old row as for an
// update that went through, rewriting the row with its own bytes.
void putBack(dsmContext* ctx, const omdesc& obj, DBKEY first, OldChain* old, uint8_t logOp) {
  const bkAreaDesc* a = areaOf(ctx, obj);
  std::unordered_set<DBKEY> done;
  for (auto it = old->wrote.rbegin(); it != old->wrote.rend(); ++it) {
    const DBKEY id = *it;
    rmctl rc;
    if (!done.insert(id).second || !locateRow(ctx, obj, id, BM_EXCL, Miss::quiet, 5, &rc)) continue;
    // A slot a refused part emptied again may hold nothing of this row.
    if (rc.cont || id == first) {
      rmLogDelete(ctx, &rc, RM_NOTE_PHYSICAL, static_cast<uint16_t>(rc.length), logOp);
      rmFree(ctx, obj, rc.buf, nullptr);
    }
    bmReleaseBuffer(ctx, rc.buf);
  }
  const DBKEY slotMask = (DBKEY{1} << a->recbits) - 1;
  for (auto it = old->gone.rbegin(); it != old->gone.rend(); ++it) {
    const QP q = bmLocateBuffer2(ctx, obj.area, it->rowid & ~slotMask, BM_EXCL | rmPoolOf(ctx, obj), nullptr,
                                 nullptr, nullptr);
    const int32_t n = static_cast<int32_t>(it->bytes.size());
    rmLogCreate(ctx, obj, q, static_cast<int32_t>(it->rowid & slotMask), it->flags, RM_NOTE_PHYSICAL, n, logOp,
                (it->flags & RM_CONT) ? int16_t{0} : obj.objectNumber, it->next, it->bytes.data(), n);
    rmFree(ctx, obj, q, nullptr);
    bmReleaseBuffer(ctx, q);
  }
}

bool passedBefore(dsmContext* ctx, const omdesc& obj, OldChain* old, DBKEY rowid, int cause) {
  if (old->passed.insert(rowid).second) return false;
  dsmMsgnCallBack(ctx, 10831, {static_cast<long long>(rowid), obj.area, cause});
  return true;
}

// Deletes the fragments of a chain from `rowid` on, counting the bytes.
void deleteFrags(dsmContext* ctx, const omdesc& obj, DBKEY rowid, OldChain* old, uint8_t logOp) {
  while (rowid != 0) {
    if (passedBefore(ctx, obj, old, rowid, 2)) return;
    rmctl rc;
    if (!locateRow(ctx, obj, rowid, BM_EXCL, Miss::warn, 2, &rc)) return;
    if (!continuation(ctx, obj, rowid, 2, &rc)) return;
    const DBKEY next = rc.nextRowid;
    old->deleted += static_cast<uint16_t>(rc.length);
    // A damaged block ends the walk as a broken link does.
    if (!deleteOld(ctx, &rc, old, RM_NOTE_LOGICAL, old->deleted, logOp)) {
      old->deleted -= static_cast<uint16_t>(rc.length);
      bmReleaseBuffer(ctx, rc.buf);
      return;
    }
    rmFree(ctx, obj, rc.buf, nullptr);
    bmReleaseBuffer(ctx, rc.buf);
    rowid = next;
  }
}

DBKEY updateRecFrags(dsmContext* ctx, const omdesc& obj, DBKEY oldChain, const uint8_t* row,
                     int32_t len, OldChain* old, uint8_t logOp);

// Whether the row at `rc`, rewritten to `n` bytes, may split with a 4-byte
// next pointer in its own slot (no room there for an 8-byte one, or an
// area whose pointers have 4 bytes) while the area has rowids at 2^31 and
// beyond, where its rest could land. Errs towards yes: the slot's room
// after the delete is counted as the row's space and the block's free
// bytes, and 12 bytes of it as too few for an 8-byte pointer.
bool mayNeedLowRest(const bkAreaDesc* a, const rmctl& rc, int32_t n) {
  if (a->endDbkey < kRowid31) return false;
  const int32_t room = rc.space + rmFreeBytes(rc.body);
  if (n + 2 <= room) return false;
  return !wideRowids(a) || room < 12;
}

// A large object's data record (a BLOB or CLOB row) of a Type II area
// that takes 9 bytes or less, in a block where it and the free bytes come
// to 9 or less, cannot grow: rewritten in its slot it would be split, its
// first fragment left with too little room for any of its bytes.
bool lobCannotGrow(const bkAreaDesc* a, const rmctl& rc, int32_t n) {
  const bool lob = rc.length > 0 && (rc.data[0] == BLOB_RES_2 || rc.data[0] == CLOB_RES_2);
  const rmDirBits bits = rmDirBitsOfBody(rc.block, rc.body, rc.bodySize);
  return a->version > 1 && lob && !(rc.flags & bits.hold) && n > rc.length && rc.space <= 9 &&
         rmFreeBytes(rc.body) + rc.space <= 9;
}

// Writes `row` into `slot` of the held block `rc->buf` (its old row
// deleted already), continuing over the old chain `oldNext`. Releases the
// block. With `low` (a block findLowRoom found), a rest behind a 4-byte
// next pointer goes there, the old chain deleted, instead of wherever the
// old chain or the free room lead. False when a rest behind a 4-byte
// pointer finds no block within its reach (10833 said once): what was
// written stays for the caller to take out (putBack).
bool updateRest(dsmContext* ctx, rmctl* rc, uint16_t dirFlags, const uint8_t* row, int32_t len,
                DBKEY oldNext, OldChain* old, uint8_t logOp, uint16_t hdrFlags, DBKEY low = 0) {
  const omdesc& obj = rc->obj;
  const bkAreaDesc* a = areaOf(ctx, obj);
  uint8_t* block = bmGetBlockPointer(ctx, rc->buf);
  const uint8_t* body = rmBody(a, block, nullptr);
  const int32_t slot = rc->slot;
  const int32_t fit = rmFitCheck(ctx, body, len, slot, obj.area);
  const bool all = fit >= len;
  int64_t next = 0;
  bool slot8 = false;
  if (!all) {
    dirFlags |= RM_SPLITREC;
    // An 8-byte pointer, the length and the directory entries the slot
    // needs again: the row's delete dropped its own entry and any empty
    // ones below it from the directory's end.
    const int32_t grow = slot >= rmNumdir(body) ? 2 * (slot - rmNumdir(body) + 1) : 0;
    slot8 = wideRowids(a) && rmFreeBytes(body) >= grow + 2 + 8;
    next = slot8 ? (oldNext | kPtr8Marker) : oldNext;
    if (!slot8 && (oldNext >= kRowid31 || low != 0)) next = 0;  // replaced below
  }
  rmLogCreate(ctx, obj, rc->buf, slot, dirFlags, hdrFlags, len, logOp,
              (dirFlags & RM_CONT) ? int16_t{0} : obj.objectNumber, next, row, all ? len : fit);
  if (old->keep) old->wrote.push_back(blockDbkey(ctx, rc->buf) + slot);
  if (!all) {
    const DBKEY rowid = blockDbkey(ctx, rc->buf) + slot;
    bmReleaseBuffer(ctx, rc->buf);
    DBKEY rest = 0;
    if (!slot8 && low != 0) {
      rest = createRec(ctx, obj, row + fit, len - fit, true, logOp, low, &old->wrote);
      if (rest > 0) deleteFrags(ctx, obj, oldNext, old, logOp);
    } else {
      rest = updateRecFrags(ctx, obj, oldNext, row + fit, len - fit, old, logOp);
    }
    if (rest > 0 && !slot8 && rest >= kRowid31) {
      // A slot with too little room for an 8-byte pointer cannot name a
      // rest beyond 2^31: the rest goes again where the slot can name it.
      const DBKEY again = findLowRoom(ctx, obj, rowid);
      if (again != 0) {
        dropNewFrags(ctx, obj, rest, logOp);
        rest = createRec(ctx, obj, row + fit, len - fit, true, logOp, again, &old->wrote);
      } else {
        rest = unreachable(ctx, obj, rowid);
      }
    }
    // The rest could not be written (its refusal said so): the caller
    // takes the new row out and puts the old one back.
    if (rest <= 0) return false;
    rmctl first;
    locateRow(ctx, obj, rowid, BM_EXCL, Miss::fatal, 5, &first);
    const int64_t stored = first.nextRowid;
    if (rest != stored) {
      logNextFrag(ctx, first.buf, slot, slot8 ? (rest | kPtr8Marker) : rest,
                  slot8 ? (stored | kPtr8Marker) : stored, logOp);
    }
    rmFree(ctx, obj, first.buf, nullptr);
    bmReleaseBuffer(ctx, first.buf);
    return true;
  }
  rmFree(ctx, obj, rc->buf, nullptr);
  bmReleaseBuffer(ctx, rc->buf);
  deleteFrags(ctx, obj, oldNext, old, logOp);
  return true;
}

DBKEY updateRecFrags(dsmContext* ctx, const omdesc& obj, DBKEY oldChain, const uint8_t* row,
                     int32_t len, OldChain* old, uint8_t logOp) {
  const bkAreaDesc* a = areaOf(ctx, obj);
  const int32_t bs = static_cast<int32_t>(a->blockSize);
  const int32_t bigRoom = bs * 70 / 100 + (a->version > 1 ? 25 : 21);
  const int32_t want = len + 2 > bigRoom ? bigRoom : len + 2;
  DBKEY at = oldChain;
  while (at != 0) {
    if (passedBefore(ctx, obj, old, at, 5)) break;
    rmctl rc;
    if (!locateRow(ctx, obj, at, BM_EXCL, Miss::warn, 5, &rc)) break;
    if (!continuation(ctx, obj, at, 5, &rc)) break;
    const DBKEY next = rc.nextRowid;
    old->deleted += static_cast<uint16_t>(rc.length);
    if (!deleteOld(ctx, &rc, old, RM_NOTE_LOGICAL, old->deleted, logOp)) {
      old->deleted -= static_cast<uint16_t>(rc.length);
      bmReleaseBuffer(ctx, rc.buf);
      break;
    }
    const uint8_t* body = rmBody(a, rc.block, nullptr);
    if (rmFreeBytes(body) > want || rmNumdir(body) == 0) {
      rc.slot = rmFetchDir(ctx, body, obj.area);
      const DBKEY rowid = blockDbkey(ctx, rc.buf) + rc.slot;
      return updateRest(ctx, &rc, RM_CONT, row, len, next, old, logOp, RM_NOTE_PHYSICAL) ? rowid : RM_NOROW;
    }
    rmFree(ctx, obj, rc.buf, nullptr);
    bmReleaseBuffer(ctx, rc.buf);
    at = next;
  }
  return createRec(ctx, obj, row, len, true, logOp, 0, &old->wrote);
}

}  // namespace

void rmSetLogOpMarking(dsmContext* ctx, bool on) {
  const dbcontext* e = rmDb(ctx);
  if (!e) return;
  std::lock_guard<std::mutex> g(stateLock);
  if (on) {
    markingOn.insert(e);
  } else {
    markingOn.erase(e);
  }
  markingCount.store(markingOn.size(), std::memory_order_release);
}

int rmMarkLogicalOp(dsmContext* ctx, uint8_t code, uint8_t counter, uint8_t type, int32_t area,
                    DBKEY rowid) {
  if (area == 1) return 0;
  if (tmctask(ctx) == 0) return RM_NOTRANS;
  usrctl* u = ctx->pusrctl;
  if (code == RL_LOGOP_START) {
    // The master block's sequence is shared by every process: it is drawn
    // under latch 1, as the index-operation save points draw theirs, or two
    // processes at once could both take the same number.
    dbcontext* e = rmDb(ctx);
    if (e && e->pmstrblk) {
      latlatch(ctx, MTL_MTX);
      u->uc_lastLogOpSeq = ++e->pmstrblk->mb_lastLogOpSeq;
      latunlatch(ctx, MTL_MTX);
    }
  }
  uint8_t note[RL_LOGOP_LEN];
  rlInitNote(note, RL_LOGOP_LEN, code, RM_NOTE_LOGICAL, 1);
  note[RMM_ID] = counter;
  note[RMM_TYPE] = type;
  rmPut32be(note + RMM_AREA, static_cast<uint32_t>(area));
  rmPut64be(note + RMM_ROWID, static_cast<uint64_t>(rowid));
  std::memcpy(note + RMM_SEQ, &u->uc_lastLogOpSeq, 8);
  rlLogAndDo(ctx, note, 0, 0, nullptr);
  return 0;
}

DBKEY rmRecordCreateIt(dsmContext* ctx, const omdesc& in, const uint8_t* row, int32_t length,
                       int flags) {
  (void)flags;  // single user: no record lock to take
  if (length > RM_MAX_ROW) return RM_TOOLONG;
  if (length <= 0) return RM_BADLEN;
  if (const int r = lkservcon(ctx); r != 0) return r;
  const omdesc obj = completed(ctx, in);
  rlTXEHold txe(ctx, TXE_SHARE, kOpCreate);
  // A split row spans several notes: its transaction must not end between them.
  const bkAreaDesc* a = areaOf(ctx, obj);
  std::optional<rlTXEHold> raised;
  if (length + 2 > static_cast<int32_t>(a->blockSize) - (a->version > 1 ? 117 : 49))
    raised.emplace(ctx, TXE_UPDATE, kOpCreate);
  const uint8_t logOp = nextLogOp(ctx);
  const DBKEY rowid = createRec(ctx, obj, row, length, false, logOp);
  mark(ctx, RL_LOGOP_END, logOp, 1, obj.area, rowid > 0 ? rowid : 0);
  return rowid;
}

namespace {

// A broken chain met after the first fragment of `first`.
int32_t brokenChain(dsmContext* ctx, int32_t area, DBKEY at, DBKEY first, int cause, int which) {
  dsmMsgnCallBack(ctx, 10831, {static_cast<long long>(at), area, cause});
  dsmMsgnCallBack(ctx, 10833, {static_cast<long long>(first), area, which});
  return RM_NOROW;
}

// Reads the row at `rowid` fragment by fragment: with `located`, its first
// fragment from that row control (whose block stays held). Copies while
// the total fits `size`; the total length, -1 or -3 as rmRecordFetch.
int32_t fetchRow(dsmContext* ctx, const omdesc& obj, DBKEY rowid, uint8_t* buf, int32_t size,
                 int fetchFlags, rmctl* located, int cause) {
  const DBKEY first = rowid;
  bool wantCont = (fetchFlags & RM_FETCH_CONT) != 0;
  int32_t total = 0;
  for (int steps = 0;; ++steps) {
    const bool chained = rowid != first;
    // A fragment may hold no bytes, so a loop of such fragments never
    // brings the total past the row limit: the steps are bounded too.
    if (steps > RM_MAX_ROW) {
      dsmMsgnCallBack(ctx, 10833, {static_cast<long long>(first), obj.area, 1});
      return RM_NOROW;
    }
    rmctl own;
    rmctl* rc = located && !chained ? located : &own;
    const bool release = rc == &own;
    if (release && !locateRow(ctx, obj, rowid, BM_SHARE, Miss::quiet, cause, rc)) {
      return chained ? brokenChain(ctx, obj.area, rowid, first, cause, 1) : RM_NOROW;
    }
    const rmDirBits bits = rmDirBitsOfBody(rc->block, rc->body, rc->bodySize);
    const bool bad = (rc->flags & bits.hold) || (wantCont != (rc->cont != 0)) || rc->length < 0;
    const bool split = rc->flags & RM_SPLITREC;
    int result = 0;
    if (bad) {
      result = RM_NOROW;
    } else if (split && (fetchFlags & 0xfff)) {
      result = RM_SPLIT;
    } else if (split && rc->nextRowid == 0) {
      result = RM_NOROW;
    }
    if (result != 0) {
      if (release) bmReleaseBuffer(ctx, rc->buf);
      return chained ? brokenChain(ctx, obj.area, rowid, first, cause, 1) : result;
    }
    const int32_t len = rc->length;
    if (buf && total + len <= size) std::memcpy(buf + total, rc->data, static_cast<size_t>(len));
    total += len;
    const DBKEY next = rc->nextRowid;
    if (release) bmReleaseBuffer(ctx, rc->buf);
    // A chain longer than any row is a loop or leads into another row's
    // fragments; checked at the last fragment too, or the read would answer
    // a length no row may have.
    if (total > RM_MAX_ROW) {
      dsmMsgnCallBack(ctx, 10833, {static_cast<long long>(first), obj.area, 1});
      return RM_NOROW;
    }
    if (!split) return total;
    rowid = next;
    wantCont = true;
  }
}

}  // namespace

int32_t rmRecordFetch(dsmContext* ctx, const omdesc& in, DBKEY rowid, uint8_t* buf, int32_t size,
                      int fetchFlags) {
  return fetchRow(ctx, completed(ctx, in), rowid, buf, size, fetchFlags, nullptr, 3);
}

int32_t rmRecordFetch2(dsmContext* ctx, int32_t area, DBKEY rowid, uint8_t* buf, int32_t size,
                       int fetchFlags, rmctl* rc) {
  if (!rc || !rc->buf || rc->obj.area != area) return RM_NOROW;
  return fetchRow(ctx, completed(ctx, rc->obj), rowid, buf, size, fetchFlags, rc, 7);
}

int32_t rmRecordFetchN(dsmContext* ctx, const omdesc& in, int pool, DBKEY rowid, uint8_t* buf,
                       int32_t size, int fetchFlags) {
  const omdesc obj = completed(ctx, in);
  const DBKEY first = rowid;
  bool wantCont = (fetchFlags & RM_FETCH_CONT) != 0;
  int32_t copied = 0;
  // The fragments followed so far. A chain that comes back to one of them
  // is a loop: the copy would repeat its bytes up to the size asked for.
  // The steps stay bounded too, as in the whole-row read.
  std::unordered_set<DBKEY> seen;
  for (int steps = 0;; ++steps) {
    const bool chained = rowid != first;
    if (steps > RM_MAX_ROW || seen.contains(rowid)) {
      dsmMsgnCallBack(ctx, 10833, {static_cast<long long>(first), obj.area, 2});
      return RM_NOROW;
    }
    rmctl rc;
    rc.obj = obj;
    rc.pool = pool ? pool : rmPoolOf(ctx, obj);
    if (rmLocate(ctx, rowid, &rc, BM_SHARE) != 0) {
      return chained ? brokenChain(ctx, obj.area, rowid, first, 6, 2) : RM_NOROW;
    }
    const rmDirBits bits = rmDirBitsOfBody(rc.block, rc.body, rc.bodySize);
    const bool split = rc.flags & RM_SPLITREC;
    if ((rc.flags & bits.hold) || wantCont != (rc.cont != 0) || rc.length < 0 ||
        (split && rc.nextRowid == 0 && copied + rc.length < size)) {
      bmReleaseBuffer(ctx, rc.buf);
      return chained ? brokenChain(ctx, obj.area, rowid, first, 6, 2) : RM_NOROW;
    }
    const int32_t take = std::min<int32_t>(rc.length, size - copied);
    if (take > 0) std::memcpy(buf + copied, rc.data, static_cast<size_t>(take));
    copied += take;
    const DBKEY next = rc.nextRowid;
    bmReleaseBuffer(ctx, rc.buf);
    if (!split || copied >= size) return copied;
    seen.insert(rowid);
    rowid = next;
    wantCont = true;
  }
}

int rmRecordUpdateIt(dsmContext* ctx, const omdesc& in, DBKEY rowid, const uint8_t* row,
                     int32_t n, int noLogicalUndo) {
  const omdesc obj = completed(ctx, in);
  if (n > RM_MAX_ROW) return RM_TOOLONG;
  if (n <= 0) {
    dsmMsgnCallBack(ctx, 14883, {static_cast<long long>(rowid), obj.area, n, noLogicalUndo});
    return RM_BADLEN;
  }
  rlTXEHold txe(ctx, TXE_SHARE, kOpUpdate);
  std::optional<rlTXEHold> raised;  // when the operation turns out to move rows
  rmctl rc;
  if (!locateRow(ctx, obj, rowid, BM_EXCL, Miss::warn, 4, &rc)) return RM_NOROW;
  if (rc.cont) {
    // A continuation fragment is a piece of another row, reached through
    // that row's chain: its rowid names no row, as a fetch finds, and
    // rewriting it as one would cut the chain.
    bmReleaseBuffer(ctx, rc.buf);
    dsmMsgnCallBack(ctx, 10831, {static_cast<long long>(rowid), obj.area, 4});
    return RM_NOROW;
  }
  if (rc.length < 0) {
    bmReleaseBuffer(ctx, rc.buf);
    dsmMsgnCallBack(ctx, 14834, {static_cast<long long>(rowid), obj.area, static_cast<int>(rc.length)});
    return RM_BADLEN;
  }
  const rmDirBits bits = rmDirBitsOfBody(rc.block, rc.body, rc.bodySize);
  const bool split = rc.flags & RM_SPLITREC;
  bool rewrite = split || (rc.flags & bits.hold) || rc.space + rmFreeBytes(rc.body) < n + 2;
  std::vector<uint8_t> dif;
  int32_t dlen = 0;
  if (!rewrite) {
    dif.resize(static_cast<size_t>(RM_DIFF_HEAD + rc.length + n));
    dlen = rmGenDif(rc.data, rc.length, row, n, dif.data());
    rewrite = !changeNoteFits(ctx, dlen);
  }
  if (rewrite && lobCannotGrow(areaOf(ctx, obj), rc, n)) {
    bmReleaseBuffer(ctx, rc.buf);
    const uint8_t logOp = nextLogOp(ctx);
    mark(ctx, RL_LOGOP_START, logOp, 2, obj.area, rowid);
    mark(ctx, RL_LOGOP_END, logOp, 2, obj.area, rowid);
    return RM_LOBNOGROW;
  }
  DBKEY low = 0;
  if (rewrite && mayNeedLowRest(areaOf(ctx, obj), rc, n)) {
    // Looked for before anything is written, the row's block let go
    // meanwhile (the search reads the blocks around it).
    bmReleaseBuffer(ctx, rc.buf);
    low = findLowRoom(ctx, obj, rowid);
    if (low == 0) return unreachable(ctx, obj, rowid);
    locateRow(ctx, obj, rowid, BM_EXCL, Miss::fatal, 4, &rc);
  }
  const uint8_t logOp = nextLogOp(ctx);
  mark(ctx, RL_LOGOP_START, logOp, 2, obj.area, rowid);
  if (rewrite) {
    raised.emplace(ctx, TXE_UPDATE, kOpUpdate);
    // A placeholder's removal is undone physically only: there is no row
    // to bring back.
    const bool placeholder = rc.flags & bits.hold;
    OldChain old;
    old.keep = true;
    old.deleted = placeholder ? 0 : rc.length;
    old.passed.insert(rowid);
    const DBKEY oldNext = rc.nextRowid;
    if (!deleteOld(ctx, &rc, &old, placeholder ? RM_NOTE_PHYSICAL : RM_NOTE_LOGICAL,
                   placeholder ? rc.length : old.deleted, logOp)) {
      bmReleaseBuffer(ctx, rc.buf);
      mark(ctx, RL_LOGOP_END, logOp, 2, obj.area, rowid);
      return RM_NOROW;
    }
    if (!updateRest(ctx, &rc, 0, row, n, oldNext, &old, logOp, RM_NOTE_PHYSICAL, low)) {
      // A rest deeper in the chain found no block within a 4-byte
      // pointer's reach (the first one's was looked for above). What is
      // left of the old chain is deleted too before all of it goes back:
      // a rollback gathers a deleted row from its last fragment's note on.
      const OldChain::Frag& last = old.gone.back();
      if (last.flags & RM_SPLITREC) deleteFrags(ctx, obj, last.next & ~kPtr8Marker, &old, logOp);
      putBack(ctx, obj, rowid, &old, logOp);
      mark(ctx, RL_LOGOP_END, logOp, 2, obj.area, rowid);
      return RM_NOROW;
    }
  } else {
    uint8_t note[RL_RMCHG_LEN];
    rlInitNote(note, RL_RMCHG_LEN, RL_RMCHG, noLogicalUndo ? RM_NOTE_PHYSICAL : RM_NOTE_LOGICAL, 2);
    note[RMC_RECNUM] = static_cast<uint8_t>(rc.slot);
    note[RMC_LOGOP] = logOp;
    const uint16_t oldsz = static_cast<uint16_t>(rc.length), newsz = static_cast<uint16_t>(n);
    std::memcpy(note + RMC_RECSZ, &oldsz, 2);
    std::memcpy(note + RMC_NEWSZ, &newsz, 2);
    std::memcpy(note + RMC_OBJNUM, &obj.objectNumber, 2);
    std::memcpy(note + RMC_OBJ, &obj.objectBlock, 8);
    if (!rmLogRowNote(ctx, note, rc.buf, static_cast<uint32_t>(dlen), dif.data(), rmRefused::refuse)) {
      bmReleaseBuffer(ctx, rc.buf);
      mark(ctx, RL_LOGOP_END, logOp, 2, obj.area, rowid);
      return RM_NOROW;
    }
    rmFree(ctx, obj, rc.buf, nullptr);
    bmReleaseBuffer(ctx, rc.buf);
  }
  mark(ctx, RL_LOGOP_END, logOp, 2, obj.area, rowid);
  return 0;
}

int rmRecordDeleteIt(dsmContext* ctx, const omdesc& in, DBKEY rowid) {
  const omdesc obj = completed(ctx, in);
  const bkAreaDesc* a = areaOf(ctx, obj);
  rlTXEHold txe(ctx, TXE_UPDATE, kOpDelete);
  rmctl rc;
  if (!locateRow(ctx, obj, rowid, BM_EXCL, Miss::warn, 1, &rc)) return RM_NOROW;
  const rmDirBits bits = rmDirBitsOfBody(rc.block, rc.body, rc.bodySize);
  // A placeholder is no row, nor is a continuation fragment (a piece of
  // another row, whose chain a placeholder in its slot would cut).
  if ((rc.flags & bits.hold) || rc.cont) {
    bmReleaseBuffer(ctx, rc.buf);
    dsmMsgnCallBack(ctx, 10831, {static_cast<long long>(rowid), obj.area, 1});
    return RM_NOROW;
  }
  int32_t hold = 4;
  if (a->version > 1) {
    hold = 8;
    if (rc.space <= 9 && rmFreeBytes(rc.body) + rc.space <= 9) {
      if ((rc.flags & RM_SPLITREC) && a->endDbkey > 1000000000) {
        bmReleaseBuffer(ctx, rc.buf);
        dsmMsgnCallBack(ctx, 13938, {static_cast<long long>(rowid), obj.area});
        return RM_NOROW;
      }
      // An 8-byte placeholder takes 10 bytes with its length: where the
      // row and the free bytes come to 9 or less it cannot fit, and would
      // be split off into a fragment of another block that no clearing of
      // placeholders ever frees.
      hold = 4;
    }
  }
  const uint8_t logOp = nextLogOp(ctx);
  mark(ctx, RL_LOGOP_START, logOp, 3, obj.area, rowid);
  OldChain old;
  old.deleted = rc.length;
  old.passed.insert(rowid);
  const DBKEY oldNext = rc.nextRowid;
  if (!rmLogDelete(ctx, &rc, RM_NOTE_LOGICAL, old.deleted, logOp, rmRefused::refuse)) {
    bmReleaseBuffer(ctx, rc.buf);
    mark(ctx, RL_LOGOP_END, logOp, 3, obj.area, rowid);
    return RM_NOROW;
  }
  uint8_t placeholder[8] = {};
  rmPut32be(placeholder, static_cast<uint32_t>(tmctask(ctx)));
  // The placeholder always fits (the row it replaces took at least as
  // much), so it is never split and never refused.
  updateRest(ctx, &rc, bits.hold, placeholder, hold, oldNext, &old, logOp, RM_NOTE_PHYSICAL);
  mark(ctx, RL_LOGOP_END, logOp, 3, obj.area, rowid);
  return 0;
}

int rmDelete(dsmContext* ctx, int32_t table, DBKEY rowid, const char* lockWait) {
  // Single user: the exclusive record lock on (table, rowid), its purge
  // and release need no lock table (the wait name is shown only while
  // waiting for another user).
  (void)lockWait;
  if (const int r = lkservcon(ctx); r != 0) return r;
  // Table 0 is no table: its descriptor takes a row of any object's block.
  if (table == 0) return OM_NOT_FOUND;
  omdesc obj{};
  if (const int r = omFetch(ctx, OM_TABLE, table, &obj); r != 0) return r;
  return rmRecordDeleteIt(ctx, obj, rowid);
}

}  // namespace dak

namespace dak {

namespace {

// Rows whose first byte is 234 to 237 hold large objects: a scan passes
// over them.
bool largeObjectRow(uint8_t first) { return first >= 234 && first <= 237; }

// A cluster link of the Type II header extension of `block` (0 when the
// header is too short to hold it).
DBKEY clusterLink(dsmContext* ctx, int32_t area, int64_t block, int R, size_t at) {
  uint8_t* b = nullptr;
  const QP q = bmLocateBuffer2(ctx, area, block << R, BM_SHARE, &b, nullptr, nullptr);
  uint16_t hs = 0;
  std::memcpy(&hs, b + offsetof(bkBlockHeader, bkHeaderSize), 2);
  DBKEY v = 0;
  if (hs >= at + 8) std::memcpy(&v, b + at, 8);
  bmReleaseBuffer(ctx, q);
  return v;
}

// The next block of a scan: the next block number in a Type I area; in a
// Type II area the next block of the cluster, or after a cluster's last
// block the first block of the object's next cluster (0: none). A next
// cluster may lie below the current one (a cluster given back by another
// object and taken again). One that is no cluster's first block, lies past
// the area's mark, is the current one, or lies below it without naming it
// as its previous cluster, or more steps from cluster to cluster than the
// area has clusters, is a damaged chain: the scan ends there (17990)
// rather than go round.
int64_t nextScanBlock(dsmContext* ctx, const omdesc& obj, int64_t block, int64_t* clusterSteps) {
  const bkAreaDesc* a = bkAreaDescOf(ctx, obj.area);
  const int64_t hw = rmHighWater(ctx, obj.area);
  if (a->version < 2 || a->clusterSize <= 1) return block + 1 <= hw ? block + 1 : 0;
  const int64_t cs = a->clusterSize;
  if ((block + 1) % cs != 0) return block + 1;
  const int R = a->recbits;
  const DBKEY next = clusterLink(ctx, obj.area, block, R, BK_NEXTCLUSTER);
  if (next == 0) return 0;
  const int64_t n = next >> R;
  const int64_t here = block + 1 - cs;
  bool sound = (next & ((DBKEY{1} << R) - 1)) == 0 && n > 0 && n % cs == 0 && n + cs - 1 <= hw && n != here &&
               ++*clusterSteps <= hw / cs + 1;
  // A step back could lead round the chain again: taken only where that
  // cluster names this one as its previous one. A step forward ends.
  if (sound && n < here) sound = clusterLink(ctx, obj.area, n + cs - 1, R, BK_PREVCLUSTER) == (here << R);
  if (sound) return n;
  dsmMsgnCallBack(ctx, 17990, {obj.objectNumber, obj.area, static_cast<long long>(block << R),
                               static_cast<long long>(next)});
  return 0;
}

}  // namespace

int rmRecordFind(dsmContext* ctx, rmScan* scan, int mode, int lockFlags, rmFound* out) {
  (void)lockFlags;  // single user: no record locks
  const omdesc obj = completed(ctx, scan->obj);
  const bkAreaDesc* a = bkAreaDescOf(ctx, obj.area);
  const int R = a->recbits;
  if (mode == 1 || mode == 2) {
    scan->block = 0;
    scan->slot = 0;
  }
  if (scan->block == 0) {
    const dbcontext* e = rmDb(ctx);
    // A Type I area has no clusters: every row block after the object
    // block is looked at (blocks that are not row blocks are passed over).
    const int64_t after = a->version < 2 ? 1 : (e && e->dbType == DBTYPE_TEMP ? 1 : 4);
    scan->block = (obj.objectBlock >> R) + after;
    scan->slot = 0;
  }
  const rmDirBits bits = rmDirBitsFor(static_cast<int32_t>(a->blockSize));
  const int64_t hw = rmHighWater(ctx, obj.area);
  int64_t clusterSteps = 0;
  while (scan->block != 0 && scan->block <= hw) {
    if (scan->slot >= rmRowLimit(R)) {
      scan->block = nextScanBlock(ctx, obj, scan->block, &clusterSteps);
      scan->slot = 0;
      continue;
    }
    uint8_t* block = nullptr;
    const QP q = bmLocateBuffer2(ctx, obj.area, scan->block << R, BM_SHARE | rmPoolOf(ctx, obj), &block,
                                 nullptr, nullptr);
    int32_t bodySize = 0;
    uint8_t* body = (block[4] & 0x3f) == RMBLK ? rmBody(a, block, &bodySize) : nullptr;
    if (body && a->version > 1 && obj.objectNumber != 0) {
      uint16_t owner = 0;
      std::memcpy(&owner, block + offsetof(bkBlockHeader, objectId), 2);
      if (static_cast<int16_t>(owner) != obj.objectNumber) {
        bmReleaseBuffer(ctx, q);
        dsmMsgdCallBack(ctx, "%LInvalid data object encountered during table scan of table %d.", {obj.objectNumber});
        return RM_ENDSCAN;
      }
    }
    DBKEY found = 0;
    bool firstByteElsewhere = false;
    for (int s = scan->slot; body && s < rmNumdir(body); ++s) {
      const uint16_t d = rmDirEntry(body, s);
      if (d == 0 || (d & (RM_CONT | bits.hold))) continue;
      if (const rmRowPlace p = rmCheckRowPlace(block, body, bodySize, s); p.msg != 0) {
        rmReportRowPlace(ctx, obj.area, block, s, p);
        continue;
      }
      rmctl rc;
      rmRCtl(ctx, block, body, bodySize, s, &rc);
      // A split row's first fragment may hold none of its bytes (written
      // into a block with no room left): its first byte is further on.
      const bool empty = rc.length == 0 && (rc.flags & RM_SPLITREC);
      if (!empty && rc.length > 0 && largeObjectRow(rc.data[0])) continue;
      const DBKEY rowid = (scan->block << R) + s;
      if (rowid == scan->skip) continue;
      found = rowid;
      scan->slot = s;
      firstByteElsewhere = empty;
      break;
    }
    bmReleaseBuffer(ctx, q);
    if (found == 0) {
      scan->slot = rmRowLimit(R);
      continue;
    }
    if (firstByteElsewhere) {
      uint8_t first = 0;
      if (rmRecordFetchN(ctx, obj, 0, found, &first, 1, 0) == 1 && largeObjectRow(first)) {
        ++scan->slot;
        continue;
      }
    }
    out->rowid = found;
    if (!out->buf) return 0;
    const int32_t n = rmRecordFetch(ctx, obj, found, out->buf, out->size, 0);
    if (n == RM_NOROW) {
      ++scan->slot;
      continue;
    }
    out->length = n;
    return n > out->size ? RM_BUFSHORT : 0;
  }
  return RM_ENDSCAN;
}

}  // namespace dak
