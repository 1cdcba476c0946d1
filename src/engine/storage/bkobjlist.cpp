// Object lists: the directory of the storage objects of a Type II area, a
// chain of list blocks from block 6 whose slots hold owner records. Adding
// and removing entries, the notes that carry them (RL_OLIST_ADD,
// RL_OLIST_DEL), the replay of the cluster-list notes (RL_CLIST_ADD,
// RL_CLIST_DEL, which nothing here writes) and the logical rollback of the
// list notes and of the cluster-owner note: the list and the free-cluster
// list are shared by every user, so a rollback performs the inverse
// operation and logs it anew rather than restoring old images.
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/log/rltxe.h"
#include "engine/log/rlundo.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchainint.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bkspaceint.h"
#include "engine/storage/bmpool.h"

namespace dak {

using namespace bkspace;

namespace {

constexpr int kMsgNotInList = 14418;
constexpr int kMsgBadListNote = 17331;
constexpr int kTxeOpSpace = 7;
constexpr uint32_t kBlockLimit = 65536;  // no block is larger


// One list block held by the walk.
struct ListBlock {
  QP q = 0;
  uint8_t* block = nullptr;
  OBJLISTHDR* hdr = nullptr;
  uint8_t* slots = nullptr;
  int32_t count = 0;  // slots the block holds
  DBKEY dbkey = 0;
};

ListBlock lockList(dsmContext* ctx, bkAreaDesc* a, DBKEY d) {
  ListBlock l;
  l.dbkey = d;
  l.q = bmLocateBuffer2(ctx, static_cast<int32_t>(a->areaNumber), d, BM_EXCL, &l.block, nullptr,
                        nullptr);
  const int32_t hs = bkBodyOffsetChecked(l.block, static_cast<int32_t>(a->blockSize),
                                         a->version > 1, int32_t(OBJLIST_SLOTS_OFFSET));
  // A link to a block of another type would have its bytes read, and an
  // entry written, as list slots.
  if (hs < 0 || (l.block[offsetof(bkBlockHeader, bk_type)] & 0x3f) != OBJECT_LIST_BLK) {
    bmReleaseBuffer(ctx, l.q);
    bkFatalMsgn(ctx, kMsgBadListNote, {d, int64_t{a->areaNumber}});
  }
  l.hdr = reinterpret_cast<OBJLISTHDR*>(l.block + hs);
  l.slots = l.block + hs + OBJLIST_SLOTS_OFFSET;
  l.count = objListSlots(static_cast<int32_t>(a->blockSize), hs);
  return l;
}

DBKEY slotDbkey(const uint8_t* slots, int32_t k) {
  return get64(slots + size_t(k) * OBJLIST_ENTRY_SIZE + offsetof(objListEntry, objDbkey));
}

// Whether the transaction that freed a slot has ended (under latch 8).
bool ended(dsmContext* ctx, int32_t trid) {
  latlatch(ctx, MTL_TXT);
  const int gone = tmdtask(ctx, trid);
  latunlatch(ctx, MTL_TXT);
  return gone != 0;
}

// Builds a list note: prev and next unchanged unless said, counts, trid,
// slot and entry.
void listNote(uint8_t* note, uint8_t code, const OBJLISTHDR* h, DBKEY newNext, DBKEY newPrev,
              uint32_t newNum, int32_t trid, uint16_t entryLen, uint16_t slot,
              const uint8_t* entry) {
  rlInitNote(note, RL_OLIST_LEN, code, RL_LOGBI | RL_PHY, 1);
  put64(note + RLL_NEWPREV, newPrev);
  put64(note + RLL_OLDPREV, h->prevBlock);
  put64(note + RLL_NEWNEXT, newNext);
  put64(note + RLL_OLDNEXT, h->nextBlock);
  put32(note + RLL_TRID, trid);
  put32(note + RLL_NEWNUM, static_cast<int32_t>(newNum));
  put32(note + RLL_OLDNUM, static_cast<int32_t>(h->numObjects));
  put16(note + RLL_ENTRYLEN, entryLen);
  put16(note + RLL_CURENTRY, slot);
  if (entry) std::memcpy(note + RLL_ENTRY, entry, OBJLIST_ENTRY_SIZE);
}

// The slot a list note names in its block; a slot outside the block is a
// damaged note and is never written.
uint8_t* noteSlot(dsmContext* ctx, const uint8_t* note, uint8_t* block, OBJLISTHDR** hdr) {
  bkAreaDesc* a = bkNoteAreaOrDamaged(ctx, note);
  const int32_t hs = bkBodyOffsetChecked(block, static_cast<int32_t>(a->blockSize), a->version > 1,
                                         int32_t(OBJLIST_SLOTS_OFFSET));
  if (hs < 0) bkFatalMsgn(ctx, kMsgBadListNote, {rlNoteDbkey(note), int64_t{rlNoteArea(note)}});
  *hdr = reinterpret_cast<OBJLISTHDR*>(block + hs);
  if (get16(note + RLL_ENTRYLEN) == 0) return nullptr;
  const int32_t k = get16(note + RLL_CURENTRY);
  if (get16(note + RLL_ENTRYLEN) != OBJLIST_ENTRY_SIZE ||
      k >= objListSlots(static_cast<int32_t>(a->blockSize), hs)) {
    bkFatalMsgn(ctx, kMsgBadListNote, {rlNoteDbkey(note), int64_t{rlNoteArea(note)}});
  }
  return block + hs + OBJLIST_SLOTS_OFFSET + size_t(k) * OBJLIST_ENTRY_SIZE;
}

void setLinks(OBJLISTHDR* h, const uint8_t* note, size_t prev, size_t next, size_t num) {
  h->prevBlock = get64(note + prev);
  h->nextBlock = get64(note + next);
  h->numObjects = static_cast<uint32_t>(get32(note + num));
}

void freeSlot(uint8_t* slot, const uint8_t* note) {
  std::memset(slot, 0, OBJLIST_ENTRY_SIZE);
  put64(slot + offsetof(objListEntry, objDbkey), -int64_t{get32(note + RLL_TRID)});
}

}  // namespace

// ---- adding and removing ----------------------------------------------------------------

void bkObjListAddEntry(dsmContext* ctx, int32_t area, DBKEY areaObj, const objListEntry* entry) {
  std::optional<rlTXEHold> txe;
  bkAreaDesc* a = bkAreaDescOf(ctx, area);
  bkRaiseTxe(ctx, txe, kTxeOpSpace);
  const int32_t trid = ctx->pusrctl ? ctx->pusrctl->uc_task : 0;
  ListBlock cur = lockList(ctx, a, areaObj + (int64_t{4} << a->recbits));
  DBKEY prevToLog = cur.hdr->prevBlock;
  for (uint64_t walked = 0;; ++walked) {
    if (cur.hdr->numObjects < uint32_t(cur.count)) {
      for (int32_t k = 0; k < cur.count; ++k) {
        const DBKEY d = slotDbkey(cur.slots, k);
        if (d == 0 || (d < 0 && d >= -INT32_MAX && ended(ctx, static_cast<int32_t>(-d)))) {
          uint8_t note[RL_OLIST_LEN];
          listNote(note, RL_OLIST_ADD, cur.hdr, cur.hdr->nextBlock, prevToLog,
                   cur.hdr->numObjects + 1, trid, OBJLIST_ENTRY_SIZE, static_cast<uint16_t>(k),
                   reinterpret_cast<const uint8_t*>(entry));
          rlLogAndDo(ctx, note, cur.q, 0, nullptr);
          bmReleaseBuffer(ctx, cur.q);
          return;
        }
      }
    }
    if (cur.hdr->nextBlock != 0) {
      // A block that links to itself, or a list longer than the area has
      // blocks, is a cycle: the walk would never end.
      if (cur.hdr->nextBlock == cur.dbkey || walked > uint64_t(a->endDbkey >> a->recbits)) {
        bmReleaseBuffer(ctx, cur.q);
        bkFatalMsgn(ctx, kMsgBadListNote, {cur.dbkey, int64_t{a->areaNumber}});
      }
      // Hand over hand: the next block is held before this one goes.
      ListBlock next = lockList(ctx, a, cur.hdr->nextBlock);
      bmReleaseBuffer(ctx, cur.q);
      cur = next;
      prevToLog = cur.hdr->prevBlock;
      continue;
    }
    // The list is full: it grows by a block of the area's free chain.
    const QP nq = bkAcRemove1stEntry(ctx, area, areaObj, OBJECT_LIST_BLK, FREECHN,
                                     BK_RMCOUNT_NONE, nullptr);
    if (!nq) bkFatalMsgn(ctx, kMsgNotInList, {entry->objDbkey, area});
    const DBKEY nd = bkBlockDbkey(bmGetBlockPointer(ctx, nq), a->version > 1);
    uint8_t note[RL_OLIST_LEN];
    listNote(note, RL_OLIST_ADD, cur.hdr, nd, cur.hdr->prevBlock, cur.hdr->numObjects, trid, 0, 0,
             nullptr);
    rlLogAndDo(ctx, note, cur.q, 0, nullptr);
    prevToLog = cur.dbkey;
    bmReleaseBuffer(ctx, cur.q);
    uint8_t* nb = bmGetBlockPointer(ctx, nq);
    const int32_t hs = bkBodyOffset(a, nb);
    cur.q = nq;
    cur.block = nb;
    cur.dbkey = nd;
    cur.hdr = reinterpret_cast<OBJLISTHDR*>(nb + hs);
    cur.slots = nb + hs + OBJLIST_SLOTS_OFFSET;
    cur.count = objListSlots(static_cast<int32_t>(a->blockSize), hs);
  }
}

void bkObjListRemoveEntry(dsmContext* ctx, int32_t area, DBKEY areaObj, DBKEY objBlock) {
  std::optional<rlTXEHold> txe;
  bkAreaDesc* a = bkAreaDescOf(ctx, area);
  bkRaiseTxe(ctx, txe, kTxeOpSpace);
  const int32_t trid = ctx->pusrctl ? ctx->pusrctl->uc_task : 0;
  ListBlock cur = lockList(ctx, a, areaObj + (int64_t{4} << a->recbits));
  for (uint32_t walked = 0;; ++walked) {
    uint32_t seen = 0;
    for (int32_t k = 0; k < cur.count && seen < cur.hdr->numObjects; ++k) {
      const DBKEY d = slotDbkey(cur.slots, k);
      if (d <= 0) continue;
      ++seen;
      if (d != objBlock) continue;
      uint8_t note[RL_OLIST_LEN];
      listNote(note, RL_OLIST_DEL, cur.hdr, cur.hdr->nextBlock, cur.hdr->prevBlock,
               cur.hdr->numObjects - 1, trid, OBJLIST_ENTRY_SIZE, static_cast<uint16_t>(k),
               cur.slots + size_t(k) * OBJLIST_ENTRY_SIZE);
      rlLogAndDo(ctx, note, cur.q, 0, nullptr);
      bmReleaseBuffer(ctx, cur.q);
      return;
    }
    const DBKEY next = cur.hdr->nextBlock;
    // A list longer than the area has blocks is a cycle.
    if (next == 0 || next == cur.dbkey || walked > uint64_t(a->endDbkey >> a->recbits)) {
      bmReleaseBuffer(ctx, cur.q);
      bkFatalMsgn(ctx, kMsgNotInList, {objBlock, area});
    }
    ListBlock n = lockList(ctx, a, next);
    bmReleaseBuffer(ctx, cur.q);
    cur = n;
  }
}

// ---- list notes ---------------------------------------------------------------------------

void bkObjListAddDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  OBJLISTHDR* h = nullptr;
  uint8_t* slot = noteSlot(ctx, note, block, &h);
  setLinks(h, note, RLL_NEWPREV, RLL_NEWNEXT, RLL_NEWNUM);
  if (slot) std::memcpy(slot, note + RLL_ENTRY, OBJLIST_ENTRY_SIZE);
}

void bkObjListAddUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  OBJLISTHDR* h = nullptr;
  uint8_t* slot = noteSlot(ctx, note, block, &h);
  setLinks(h, note, RLL_OLDPREV, RLL_OLDNEXT, RLL_OLDNUM);
  if (slot) freeSlot(slot, note);
}

void bkObjListDeleteDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  OBJLISTHDR* h = nullptr;
  uint8_t* slot = noteSlot(ctx, note, block, &h);
  setLinks(h, note, RLL_NEWPREV, RLL_NEWNEXT, RLL_NEWNUM);
  if (slot) freeSlot(slot, note);
}

void bkObjListDeleteUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t,
                         const uint8_t*) {
  OBJLISTHDR* h = nullptr;
  uint8_t* slot = noteSlot(ctx, note, block, &h);
  setLinks(h, note, RLL_OLDPREV, RLL_OLDNEXT, RLL_OLDNUM);
  if (slot) std::memcpy(slot, note + RLL_ENTRY, OBJLIST_ENTRY_SIZE);
}

// ---- cluster-list notes (replayed only) ---------------------------------------------------

namespace {

// The cluster-list block's header and the number of clist entries that fit.
CLISTHDR* clistOf(dsmContext* ctx, const uint8_t* note, uint8_t* block, uint8_t** entries,
                  uint32_t* room) {
  bkAreaDesc* a = bkNoteAreaOrDamaged(ctx, note);
  const int32_t bs = static_cast<int32_t>(a->blockSize);
  const int32_t hs = bkBodyOffsetChecked(block, bs, a->version > 1, int32_t(CLIST_ENTRIES_OFFSET));
  if (hs < 0 || rlNoteLen(note) < RLCD_END) {
    bkFatalMsgn(ctx, kMsgBadListNote, {rlNoteDbkey(note), int64_t{rlNoteArea(note)}});
  }
  *entries = block + hs + CLIST_ENTRIES_OFFSET;
  *room = static_cast<uint32_t>(bs - hs - int32_t(CLIST_ENTRIES_OFFSET));  // bytes
  return reinterpret_cast<CLISTHDR*>(block + hs);
}

// A copy into the clist that must stay inside the block and the note data.
void clistCopy(dsmContext* ctx, const uint8_t* note, uint8_t* entries, uint32_t room, uint32_t entry,
               const uint8_t* from, uint32_t bytes) {
  if (uint64_t{entry} * 8 + bytes > room || bytes > kBlockLimit) {
    bkFatalMsgn(ctx, kMsgBadListNote, {rlNoteDbkey(note), int64_t{rlNoteArea(note)}});
  }
  std::memcpy(entries + size_t(entry) * 8, from, bytes);
}

void dataRange(dsmContext* ctx, const uint8_t* note, uint32_t dlen, uint32_t off, uint32_t bytes) {
  if (uint64_t{off} + bytes > dlen) {
    bkFatalMsgn(ctx, kMsgBadListNote, {rlNoteDbkey(note), int64_t{rlNoteArea(note)}});
  }
}

}  // namespace

void bkClusterListAddDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  uint8_t* e = nullptr;
  uint32_t room = 0;
  CLISTHDR* h = clistOf(ctx, note, block, &e, &room);
  if (rlNoteLen(note) < RLCA_END) bkFatalMsgn(ctx, kMsgBadListNote, {rlNoteDbkey(note), 0});
  h->nextBlock = get64(note + RLCA_NEWNEXT);
  h->prevBlock = get64(note + RLCA_NEWPREV);
  const uint32_t num = static_cast<uint32_t>(get32(note + RLCA_NEWNUM));
  if (num != 0) {
    clistCopy(ctx, note, e, room, num - 1, note + RLCA_NEWENTRY, 8);
    h->numClusters = num;
  }
}

void bkClusterListAddUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t,
                          const uint8_t*) {
  uint8_t* e = nullptr;
  uint32_t room = 0;
  CLISTHDR* h = clistOf(ctx, note, block, &e, &room);
  if (rlNoteLen(note) < RLCA_END) bkFatalMsgn(ctx, kMsgBadListNote, {rlNoteDbkey(note), 0});
  h->nextBlock = get64(note + RLCA_OLDNEXT);
  h->prevBlock = get64(note + RLCA_OLDPREV);
  if (get32(note + RLCA_NEWNUM) != 0) {
    const uint32_t old = static_cast<uint32_t>(get32(note + RLCA_OLDNUM));
    clistCopy(ctx, note, e, room, old, note + RLCA_OLDENTRY, 8);
    h->numClusters = old;
  }
}

void bkClusterListChangeDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                           const uint8_t* data) {
  uint8_t* e = nullptr;
  uint32_t room = 0;
  CLISTHDR* h = clistOf(ctx, note, block, &e, &room);
  const uint32_t x = get16(note + RLCD_X), y = get16(note + RLCD_Y), z = get16(note + RLCD_Z),
                 s = get16(note + RLCD_S);
  const uint32_t newNum = static_cast<uint32_t>(get32(note + RLCD_NEWNUM));
  h->prevBlock = get64(note + RLCD_NEWPREV);
  h->numClusters = newNum;
  if (y + z != 0) {
    dataRange(ctx, note, dlen, x, y + z);
    clistCopy(ctx, note, e, room, s, data + x, y + z);
  }
  if (y == 0 && x != 0) {
    static const uint8_t zeros[kBlockLimit] = {};
    clistCopy(ctx, note, e, room, newNum, zeros, x);
  }
}

void bkClusterListChangeUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                             const uint8_t* data) {
  uint8_t* e = nullptr;
  uint32_t room = 0;
  CLISTHDR* h = clistOf(ctx, note, block, &e, &room);
  const uint32_t x = get16(note + RLCD_X), y = get16(note + RLCD_Y), z = get16(note + RLCD_Z),
                 s = get16(note + RLCD_S);
  h->prevBlock = get64(note + RLCD_OLDPREV);
  h->numClusters = static_cast<uint32_t>(get32(note + RLCD_OLDNUM));
  if (z != 0) {
    dataRange(ctx, note, dlen, y, z + x);
    clistCopy(ctx, note, e, room, s, data + y, z + x);
  } else if (x != 0) {
    dataRange(ctx, note, dlen, y, 8);
    clistCopy(ctx, note, e, room, s, data + y, 8);
  } else {
    static const uint8_t zeros[8] = {};
    clistCopy(ctx, note, e, room, s, zeros, 8);
  }
}

// ---- logical rollback ---------------------------------------------------------------------

// Rollback of the shared space structures: the inverse operation, logged
// anew, never an old image (another user may have changed the block since).
// Registered with rollback for codes 72, 73 and 81 below.
void bkLogicalUndo(dsmContext* ctx, uint8_t* note, uint32_t, const uint8_t*) {
  const uint8_t code = rlNoteCode(note);
  const int32_t area = static_cast<int32_t>(rlNoteArea(note));
  const DBKEY d = rlNoteDbkey(note);
  if (code == RL_OLIST_ADD) {
    if (get16(note + RLL_ENTRYLEN) == 0) return;
    bkAreaDesc* a = bkNoteAreaOrDamaged(ctx, note);
    rlTXElock(ctx, TXE_SHARE, kTxeOpSpace);
    ListBlock l = lockList(ctx, a, d);
    const int32_t k = get16(note + RLL_CURENTRY);
    if (k >= l.count || slotDbkey(l.slots, k) <= 0) {
      // The entry is already gone: an undo that came first (an index's
      // creation) deleted the object and freed its run.
      bmReleaseBuffer(ctx, l.q);
      objListEntry made;
      std::memcpy(&made, note + RLL_ENTRY, sizeof made);
      if (made.objDbkey > 0) {
        rlTXElock(ctx, TXE_UPDATE, kTxeOpSpace);
        bkClusterUncreate(ctx, area, &made);
      }
      rlTXEunlock(ctx);
      return;
    }
    rlTXElock(ctx, TXE_UPDATE, kTxeOpSpace);
    objListEntry entry;
    std::memcpy(&entry, l.slots + size_t(k) * OBJLIST_ENTRY_SIZE, sizeof entry);
    uint8_t undo[RL_OLIST_LEN];
    const int32_t trid = get32(note + RLL_TRID);
    listNote(undo, RL_OLIST_DEL, l.hdr, l.hdr->nextBlock, l.hdr->prevBlock,
             l.hdr->numObjects - 1, trid, OBJLIST_ENTRY_SIZE, static_cast<uint16_t>(k),
             reinterpret_cast<const uint8_t*>(&entry));
    rlLogAndDo(ctx, undo, l.q, 0, nullptr);
    bmReleaseBuffer(ctx, l.q);
    bkClistAddUncreated(ctx, area, BK_AREA_OBJBLOCK << a->recbits, &entry, trid);
    rlTXEunlock(ctx);
    return;
  }
  if (code == RL_OLIST_DEL) {
    bkAreaDesc* a = bkNoteAreaOrDamaged(ctx, note);
    rlTXElock(ctx, TXE_UPDATE, kTxeOpSpace);
    ListBlock l = lockList(ctx, a, d);
    const int32_t k = get16(note + RLL_CURENTRY);
    uint8_t undo[RL_OLIST_LEN];
    listNote(undo, RL_OLIST_ADD, l.hdr, l.hdr->nextBlock, l.hdr->prevBlock,
             l.hdr->numObjects + 1, get32(note + RLL_TRID), OBJLIST_ENTRY_SIZE,
             static_cast<uint16_t>(k), note + RLL_ENTRY);
    rlLogAndDo(ctx, undo, l.q, 0, nullptr);
    bmReleaseBuffer(ctx, l.q);

    // The object's run of clusters comes back out of the free-cluster list.
    objListEntry entry;
    std::memcpy(&entry, note + RLL_ENTRY, sizeof entry);
    bkClistTakeBackRun(ctx, a, entry.objDbkey);
    rlTXEunlock(ctx);
    return;
  }
  if (code == RL_CLUSTER_OWNER) {
    rlTXElock(ctx, TXE_UPDATE, kTxeOpSpace);
    uint8_t* b = nullptr;
    const QP q = bmLocateBuffer2(ctx, area, d, BM_EXCL, &b, nullptr, nullptr);
    uint8_t undo[40];
    rlInitNote(undo, 40, RL_CLUSTER_OWNER, RL_LOGBI | RL_PHY, 1);
    std::memcpy(undo + 32, note + 36, 4);
    std::memcpy(undo + 36, note + 32, 4);
    rlLogAndDo(ctx, undo, q, 0, nullptr);
    bmReleaseBuffer(ctx, q);
    rlTXEunlock(ctx);
  }
}

namespace {

// Rollback finds these undos as soon as this module is linked in.
[[maybe_unused]] const bool undoRegistered = [] {
  rlUndoRegister(RL_OLIST_ADD, bkLogicalUndo);
  rlUndoRegister(RL_OLIST_DEL, bkLogicalUndo);
  rlUndoRegister(RL_CLUSTER_OWNER, bkLogicalUndo);
  return true;
}();

}  // namespace

int bkObjListRead(const uint8_t* block, int32_t blockSize, bool type2, bkObjListView* out,
                  const objListEntry** slots) {
  if (blockSize <= 0 || blockSize > int32_t(kBlockLimit)) return -1;
  const int32_t hs = bkBodyOffsetChecked(block, blockSize, type2, OBJLIST_OVERHEAD);
  if (hs < 0) return -1;
  OBJLISTHDR h;
  std::memcpy(&h, block + hs, sizeof h);
  out->next = h.nextBlock;
  out->prev = h.prevBlock;
  out->numObjects = h.numObjects;
  out->slots = objListSlots(blockSize, hs);
  out->used = 0;
  for (int32_t k = 0; k < out->slots; ++k) {
    if (slotDbkey(block + hs + OBJLIST_SLOTS_OFFSET, k) > 0) ++out->used;
  }
  if (slots) *slots = reinterpret_cast<const objListEntry*>(block + hs + OBJLIST_SLOTS_OFFSET);
  return h.numObjects > uint32_t(out->slots) ? -1 : 0;
}

namespace {

// Whether object block `o` is the one slot `e` names: its own dbkey, and
// the serial number, type and id its body carries; in a Type II area its
// header also names the block as its own owner, with the same type and id.
bool objectMatches(const uint8_t* o, int32_t hs, bool type2, const objListEntry& e) {
  if (bkBlockDbkey(o, type2) != e.objDbkey) return false;
  OBJBLK body;
  std::memcpy(&body, o + hs, sizeof body);
  if (body.serialNumber != e.serialNumber || int32_t{body.objectType} != e.objectType ||
      body.objectId != e.objectId)
    return false;
  if (!type2) return true;
  bkBlockHeader h;
  std::memcpy(&h, o, sizeof h);
  return h.bkObjDbkey == e.objDbkey && int32_t{h.objectType} == e.objectType &&
         h.objectId == e.objectId;
}

// Whether `d` is among the first `steps` blocks of the list from `first`
// (a walk that found them sound).
bool walkedBefore(bkBlockReader read, void* arg, DBKEY first, int32_t blockSize, bool type2,
                  int64_t steps, DBKEY d) {
  DBKEY at = first;
  for (int64_t n = 0; n < steps && at != 0; ++n) {
    if (at == d) return true;
    const uint8_t* b = read(arg, at);
    bkObjListView v;
    if (!b || bkObjListRead(b, blockSize, type2, &v, nullptr) != 0) return false;
    at = v.next;
  }
  return false;
}

}  // namespace

int64_t bkObjListWalk(bkBlockReader read, void* arg, DBKEY first, int32_t blockSize, bool type2,
                      int64_t maxBlocks, bkObjListFault* fault) {
  bkObjListFault f;
  auto damaged = [&](int32_t status, DBKEY block, int32_t slot) {
    f.status = status;
    f.block = block;
    f.slot = slot;
    if (fault) *fault = f;
    return int64_t{-1};
  };
  int64_t objects = 0;
  DBKEY before = 0, next = 0;
  for (DBKEY d = first; d != 0; before = d, d = next) {
    f.before = before;
    if (f.blocks >= maxBlocks) {
      // Past the limit: a cycle when the link returns into the list.
      const bool cycle = walkedBefore(read, arg, first, blockSize, type2, f.blocks, d);
      return damaged(cycle ? BK_OLIST_CYCLE : BK_OLIST_TOO_LONG, d, -1);
    }
    const uint8_t* b = read(arg, d);
    if (!b) return damaged(BK_OLIST_NO_BLOCK, d, -1);
    bkObjListView v;
    const objListEntry* slots = nullptr;
    if (b[offsetof(bkBlockHeader, bk_type)] != OBJECT_LIST_BLK ||
        bkObjListRead(b, blockSize, type2, &v, &slots) != 0) {
      return damaged(BK_OLIST_NOT_LIST, d, -1);
    }
    if (v.prev != before) {
      // A link back into the list: every list block links back to the one
      // before it, so a block met again shows here first.
      const bool cycle = before != 0 && walkedBefore(read, arg, first, blockSize, type2, f.blocks, d);
      return damaged(cycle ? BK_OLIST_CYCLE : BK_OLIST_BACK_LINK, d, -1);
    }
    if (uint32_t(v.used) != v.numObjects) return damaged(BK_OLIST_COUNT, d, -1);
    for (int32_t k = 0; k < v.slots; ++k) {
      objListEntry e;
      std::memcpy(&e, reinterpret_cast<const uint8_t*>(slots) + size_t(k) * OBJLIST_ENTRY_SIZE,
                  sizeof e);
      if (e.objDbkey <= 0) continue;
      const uint8_t* o = read(arg, e.objDbkey);
      const int32_t hs =
          o ? bkBodyOffsetChecked(o, blockSize, type2, int32_t(OBJBLK_SIZE)) : -1;
      if (hs < 0 || o[offsetof(bkBlockHeader, bk_type)] != OBJECTBLK) {
        return damaged(BK_OLIST_NO_OBJECT, d, k);
      }
      if (!objectMatches(o, hs, type2, e)) return damaged(BK_OLIST_OBJECT_MISMATCH, d, k);
      ++objects;
    }
    ++f.blocks;
    next = v.next;
  }
  if (fault) *fault = f;
  return objects;
}

}  // namespace dak
