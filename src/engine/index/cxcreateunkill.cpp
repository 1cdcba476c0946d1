// The rebuild of a deleted index on rollback (cxUnKill). Rollback meets the
// notes of a delete newest first: RL_IXKIL, then the freed blocks' RL_IXDBLK
// from the root down, right to left (the reverse of the children-first
// order that freed them). Each image goes into a block of the object's free
// chain by an RL_IXIBLK; the parent's child pointer is changed to the new
// block by a logged replace. A stack of levels (a tree state) knows each
// restored branch and how many of its children are still to come; when
// only the root is left with none, the tree is whole and the index's
// `_StorageObject` row gets the new root.
//
// The TXE lock (update) taken with the state is held until the tree is
// whole, so no other structural change can meet a half-built tree. The
// restored root's buffer is not kept locked meanwhile: the TXE lock keeps
// the tree from every other structural change already, and a buffer held
// across rollback's log reads would stand before any later TXE request.
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/index/cxblock.h"
#include "engine/index/cxcreateint.h"
#include "engine/index/cxnote_format.h"
#include "engine/index/cxtree.h"
#include "engine/index/cxtreeint.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlnote_format.h"
#include "engine/record/om.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

cxTreeState* treeListHead = nullptr;
int32_t extTreeListLatch = 0;

namespace {

constexpr int kMsgLeafSearched = 638;
constexpr int kMsgPointerMissing = 641;
constexpr int kMsgFirstNotRoot = 804;
constexpr int kMsgNotActive = 805;
constexpr int kMsgUnexpectedCode = 807;
constexpr int kMsgNoBlock = 17389;
constexpr int kMsgTooDeep = 17310;
constexpr int kMsgNotAnchored = 17843;
constexpr int kMsgRebuildStranger = 17864;  // the note's root is not the index's
constexpr int kMsgPointerNoRoom = 17893;  // fatal: a widened child pointer does not fit

class ListHold {
 public:
  explicit ListHold(dsmContext* ctx) : ctx_(ctx) { latPrivLatch(ctx_, &extTreeListLatch); }
  ~ListHold() { latFreePrivLatch(ctx_, &extTreeListLatch); }
  ListHold(const ListHold&) = delete;
  ListHold& operator=(const ListHold&) = delete;

 private:
  dsmContext* ctx_;
};

idxblk imageHeader(const uint8_t* image, uint32_t dlen) {
  idxblk h{};
  if (image && dlen >= sizeof h) std::memcpy(&h, image, sizeof h);
  return h;
}

// Widens the 4-byte child pointer at `info` of the held branch to 8 bytes
// holding `newDbkey`: the entry's info size, the entries after it moved up
// by 4 and the entries' length, by logged replaces in pieces a replace note
// holds. A branch without the 4 bytes free stops the rollback (17893): the
// pointer cut to 4 bytes would name another block.
void widenPointer(dsmContext* ctx, cxBlockHandle* parent, uint8_t* info, int64_t newDbkey) {
  uint8_t* const first = reinterpret_cast<uint8_t*>(parent->ixblk) + IDX_HEADER;
  const int32_t lnent = std::max<int32_t>(0, std::min<int32_t>(parent->ixblk->ih_lnent,
                                                               parent->dataLength - IDX_HEADER));
  uint8_t* const end = first + lnent;
  uint8_t* entry = nullptr;
  cxEntryFields f{};
  for (uint8_t* e = first; e < end && cxEntryMeasure(e, end, &f) == 0; e += f.hs + f.ks + f.is) {
    if (e + f.hs + f.ks == info) {
      entry = e;
      break;
    }
  }
  const int32_t room = parent->dataLength - IDX_HEADER - lnent;
  if (!entry || f.is != 4 || room < 4) {
    const DBKEY at = bmBuf(ctx, parent->buffer)->bt_dbkey;
    bmReleaseBuffer(ctx, parent->buffer);
    dsmFatalMsgnCallBack(ctx, kMsgPointerNoRoom, {newDbkey, static_cast<long long>(at), room});
  }
  // The new bytes from the entry's info-size byte to the entries' new end.
  uint8_t* const from = entry + f.hs - 1;
  std::vector<uint8_t> image;
  image.reserve(static_cast<size_t>(end - from) + 4);
  image.push_back(static_cast<uint8_t>((*from & ~CX_INFO_MASK) | 8));
  image.insert(image.end(), from + 1, info);
  for (int i = 0; i < 8; ++i) image.push_back(static_cast<uint8_t>(static_cast<uint64_t>(newDbkey) >> (56 - 8 * i)));
  image.insert(image.end(), info + 4, end);
  constexpr size_t kPiece = RL_MAX_FIXED - BKREPL_EXTRA;
  for (size_t at = 0; at < image.size(); at += kPiece) {
    const size_t n = std::min(kPiece, image.size() - at);
    bkReplace(ctx, parent->buffer, from + at, image.data() + at, static_cast<uint32_t>(n));
  }
  uint16_t grown = static_cast<uint16_t>(lnent + 4);
  bkReplace(ctx, parent->buffer, reinterpret_cast<uint8_t*>(&parent->ixblk->ih_lnent),
            reinterpret_cast<const uint8_t*>(&grown), 2);
}

// Points the held parent's entry for `oldDbkey` at `newDbkey` by a logged
// replace; only the first `maxEntries` entries are candidates (the later
// ones already hold restored blocks, whose new dbkeys may equal an old one).
// A 4-byte pointer to a new block past 31 bits is widened first.
void repoint(dsmContext* ctx, cxBlockHandle* parent, int64_t oldDbkey, int64_t newDbkey,
             int maxEntries) {
  if (parent->ixblk->ih_bot == 1) dsmFatalMsgnCallBack(ctx, kMsgLeafSearched, {});
  int size = 0;
  uint8_t* p = cxFindChildPointer(reinterpret_cast<uint8_t*>(parent->ixblk), parent->dataLength, oldDbkey,
                           &size, maxEntries);
  if (!p) dsmFatalMsgnCallBack(ctx, kMsgPointerMissing, {oldDbkey});
  if (size == 4 && (newDbkey < 0 || newDbkey >= (int64_t{1} << 31))) {
    widenPointer(ctx, parent, p, newDbkey);
    return;
  }
  uint8_t bytes[8];
  const uint64_t v = static_cast<uint64_t>(newDbkey);
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * (size - 1 - i)));
  bkReplace(ctx, parent->buffer, p, bytes, static_cast<uint32_t>(size));
}

// A new block of the note's object holding the image (RL_IXIBLK): its
// dbkey. The block is released.
int64_t placeImage(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* image,
                   int index) {
  cxBlockNote b;
  std::memcpy(&b, note, sizeof b);
  const int32_t area = static_cast<int32_t>(rlNoteArea(note));
  cxBlockHandle h{};
  if (cxGetNewBlock(ctx, area, b.objDbkey, &h) != 0) {
    dsmFatalMsgnCallBack(ctx, kMsgNoBlock, {index, area});
  }
  rlInitNote(b.hdr, CX_BLOCK_LEN, RL_IXIBLK, CX_NOTE_PHYSICAL, 2);
  uint8_t ib[CX_BLOCK_LEN];
  std::memcpy(ib, &b, sizeof ib);
  rlLogAndDo(ctx, ib, h.buffer, dlen, image);
  const int64_t dbkey = h.dbkey;
  bmReleaseBuffer(ctx, h.buffer);
  return dbkey;
}

// A restored block becomes the top level; a branch waits for the children
// its entries name, the ones the kill freed, whatever its header counts
// (a count damaged on disk made the rebuild wait for children that never
// came, or look for a later child among too few entries).
void push(dsmContext* ctx, cxTreeState* s, int64_t newDbkey, int64_t oldDbkey, const uint8_t* image,
          uint32_t dlen) {
  if (s->levels >= CX_TREE_LEVELS) dsmFatalMsgnCallBack(ctx, kMsgTooDeep, {int(s->index), CX_TREE_LEVELS});
  int children = 0;
  if (imageHeader(image, dlen).ih_bot != 1) {
    // The image as an aligned block body: the log's copy may lie anywhere.
    const std::vector<uint8_t> body(image, image + dlen);
    std::vector<DBKEY> kids;
    if (dlen < sizeof(idxblk) ||
        !cxBranchChildren(reinterpret_cast<const idxblk*>(body.data()), static_cast<int32_t>(dlen), &kids))
      cxtree::fatalNotIndexBlock(ctx, oldDbkey, s->index);
    children = static_cast<int>(kids.size());
  }
  cxTreeLevel& l = s->level[s->levels++];
  l.newDbkey = newDbkey;
  l.oldDbkey = oldDbkey;
  l.remaining = children;
  s->top = &l;
}

// Pops finished levels; when the bottom level has nothing left the state
// ends: the TXE lock goes, a restored root is anchored, the state is freed.
void settle(dsmContext* ctx, cxTreeState* s, int32_t area) {
  while (s->levels > 1 && s->top->remaining == 0) {
    --s->levels;
    s->top = &s->level[s->levels - 1];
  }
  if (s->levels != 1 || s->top->remaining != 0) return;
  const int64_t root = s->level[0].newDbkey;
  const bool anchor = s->fromRoot != 0;
  const int index = s->index;
  if (s->txeTaken) rlTXErestore(ctx, s->txeBefore);
  s->txeTaken = 0;
  s->active = 0;
  deleteTreeState(ctx, s);
  if (!anchor) return;
  // Unanchored, the row would go on naming the old root, freed and maybe
  // taken since, with the rebuilt tree named by nothing: the rollback
  // stops and the next open backs the transaction out. A database without
  // the object index (a bare space) has no row to name it.
  const int rc = cxIndexAnchorUpdate(ctx, area, index, OM_INDEX, 0, 0, root, 0x10, 1);
  const dbcontext* db = ctx->pdbcontext;
  const bool rows = db && db->pmstrblk && db->pmstrblk->mb_objectRoot != 0;
  if (rc != 0 && rows) dsmFatalMsgnCallBack(ctx, kMsgNotAnchored, {root, index, area, rc});
}

cxTreeState* newState(dsmContext* ctx, int index) {
  auto* s = static_cast<cxTreeState*>(std::calloc(1, sizeof(cxTreeState)));
  s->active = 1;
  s->index = static_cast<int16_t>(index);
  // Held in update over the whole rebuild, from one note to the next.
  s->txeBefore = static_cast<uint8_t>(rlTXEtake(ctx, TXE_UPDATE, kCxTxeOpIndex));
  s->txeTaken = 1;
  addTreeState(ctx, s);
  return s;
}

// One block of an active state: restored under its parent, the top level.
void restore(dsmContext* ctx, cxTreeState* s, uint8_t* note, uint32_t dlen, const uint8_t* image) {
  const idxblk img = imageHeader(image, dlen);
  const int32_t area = static_cast<int32_t>(rlNoteArea(note));
  if (s->levels == 0 && img.ih_top != 1) dsmFatalMsgnCallBack(ctx, kMsgFirstNotRoot, {});
  const int64_t oldDbkey = rlNoteDbkey(note);
  const int64_t newDbkey = placeImage(ctx, note, dlen, image, s->index);
  if (s->levels > 0) {
    cxTreeLevel* parent = s->top;
    cxBlockHandle p{};
    cxGetIndexBlock(ctx, &p, area, parent->newDbkey, BM_EXCL);
    repoint(ctx, &p, oldDbkey, newDbkey, parent->remaining);
    bmReleaseBuffer(ctx, p.buffer);
    if (parent->remaining > 0) --parent->remaining;
  } else {
    s->fromRoot = img.ih_top == 1;
  }
  push(ctx, s, newDbkey, oldDbkey, image, dlen);
  settle(ctx, s, area);
}

}  // namespace

cxTreeState* findTreeState(cxTreeState* list, int index) {
  for (cxTreeState* s = list; s; s = s->next) {
    if (s->index == index) return s;
  }
  return nullptr;
}

void addTreeState(dsmContext* ctx, cxTreeState* state) {
  ListHold hold(ctx);
  state->next = treeListHead;
  treeListHead = state;
}

void deleteTreeState(dsmContext* ctx, cxTreeState* state) {
  {
    ListHold hold(ctx);
    for (cxTreeState** p = &treeListHead; *p; p = &(*p)->next) {
      if (*p == state) {
        *p = state->next;
        break;
      }
    }
  }
  std::free(state);
}

uint8_t* cxFindDbKey(dsmContext* ctx, uint8_t* ixdata, int32_t dataLength, int64_t dbkey, int* size) {
  idxblk h;
  std::memcpy(&h, ixdata, sizeof h);
  if (h.ih_bot == 1) dsmFatalMsgnCallBack(ctx, kMsgLeafSearched, {});
  // The block's data bounds the walk, not the header's length: a damaged
  // header would lead it, and the pointer given back to be written, past it.
  uint8_t* p = cxFindChildPointer(ixdata, dataLength, dbkey, size, -1);
  if (!p) dsmFatalMsgnCallBack(ctx, kMsgPointerMissing, {dbkey});
  return p;
}

int64_t getNthDBkey(const idxblk* ixblk, int32_t dataLength, int n) {
  std::vector<DBKEY> kids;
  cxBranchChildren(ixblk, dataLength, &kids);
  return n >= 1 && static_cast<size_t>(n) <= kids.size() ? kids[static_cast<size_t>(n) - 1] : 0;
}

int insertBlock(dsmContext* ctx, cxTreeState* state, cxBlockHandle* h, uint8_t* note,
                uint32_t dlen, const uint8_t* image) {
  if (h->ixblk->ih_bot == 1) return 0;
  const int32_t area = static_cast<int32_t>(rlNoteArea(note));
  const int64_t oldDbkey = rlNoteDbkey(note);
  // A damaged entry ends the rebuild as the tree's descent ends: a wild
  // dbkey would be searched, or repointed, as a block of the index.
  std::vector<DBKEY> kids;
  if (!cxBranchChildren(h->ixblk, h->dataLength, &kids)) {
    const DBKEY at = bmBuf(ctx, h->buffer)->bt_dbkey;
    bmReleaseBuffer(ctx, h->buffer);
    cxtree::fatalNotIndexBlock(ctx, at, state->index);
  }
  for (int n = static_cast<int>(kids.size()); n >= 1; --n) {
    const int64_t child = kids[static_cast<size_t>(n) - 1];
    if (child == oldDbkey) {
      const int64_t newDbkey = placeImage(ctx, note, dlen, image, state->index);
      repoint(ctx, h, oldDbkey, newDbkey, n);
      push(ctx, state, newDbkey, oldDbkey, image, dlen);
      return 1;
    }
    cxBlockHandle c{};
    cxGetIndexBlock(ctx, &c, area, child, BM_EXCL);
    const bool branch = (c.block[offsetof(bkBlockHeader, bk_type)] & 0x3f) == IDXBLK &&
                        c.ixblk->ih_ixnum == state->index && c.ixblk->ih_bot != 1;
    const int placed = branch ? insertBlock(ctx, state, &c, note, dlen, image) : 0;
    bmReleaseBuffer(ctx, c.buffer);
    if (placed) return 1;
  }
  return 0;
}

int insertFirstBlockToIndex(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* image,
                            cxTreeState* state) {
  const idxblk img = imageHeader(image, dlen);
  const int32_t area = static_cast<int32_t>(rlNoteArea(note));
  if (img.ih_top == 1) {
    // The whole tree was freed with the index kept (its blocks deleted for
    // activation): the rebuild starts at its root as after a kill.
    restore(ctx, state, note, dlen, image);
    return 0;
  }
  cxBlockNote b;
  std::memcpy(&b, note, sizeof b);
  cxBlockHandle root{};
  cxGetIndexBlock(ctx, &root, area, b.rootdbk, BM_EXCL);
  // A damaged note's root may be another index's block, or no index block:
  // its child pointer would be repointed at the restored block, and the
  // image placed under a tree it is no part of. The rollback stops first.
  if (!cxtree::blockOfIndex(ctx, root, b.rootdbk, state->index)) {
    if (root.buffer) bmReleaseBuffer(ctx, root.buffer);
    dsmFatalMsgnCallBack(ctx, kMsgRebuildStranger,
                         {static_cast<long long>(b.rootdbk), int(state->index), area});
  }
  const int placed = insertBlock(ctx, state, &root, note, dlen, image);
  bmReleaseBuffer(ctx, root.buffer);
  if (!placed) dsmFatalMsgnCallBack(ctx, kMsgPointerMissing, {rlNoteDbkey(note)});
  // A restored branch waits for its children; a leaf ends the state.
  settle(ctx, state, area);
  return 0;
}

int cxUnKill(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data) {
  const uint8_t code = rlNoteCode(note);
  if (code == RL_IXKIL) {
    cxIndexNote n;
    std::memcpy(&n, note, sizeof n);
    cxTreeState* s = newState(ctx, n.ixnum);
    std::memcpy(s->killNote, note, sizeof s->killNote);
    cxIndexNote u = n;
    rlInitNote(u.hdr, CX_INDEX_LEN, RL_IXUKL, CX_NOTE_LOGICAL, 1);
    uint8_t unkill[CX_INDEX_LEN];
    std::memcpy(unkill, &u, sizeof unkill);
    rlLogAndDo(ctx, unkill, 0, 0, nullptr);
    return 0;
  }
  if (code != RL_IXDBLK) dsmFatalMsgnCallBack(ctx, kMsgUnexpectedCode, {int(code)});
  const idxblk img = imageHeader(data, dlen);
  cxTreeState* s = nullptr;
  {
    ListHold hold(ctx);
    s = findTreeState(treeListHead, img.ih_ixnum);
  }
  if (!s) return insertFirstBlockToIndex(ctx, note, dlen, data, newState(ctx, img.ih_ixnum));
  if (!s->active) dsmFatalMsgnCallBack(ctx, kMsgNotActive, {int(img.ih_ixnum)});
  restore(ctx, s, note, dlen, data);
  return 0;
}

}  // namespace dak
