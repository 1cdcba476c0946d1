// Remove (cxRemove): an entry or one of its tags taken out, or in a unique
// index turned into a delete holder; a block left without entries freed and
// unlinked from its parent, a parent left without entries likewise, up to
// the root, and the root given its only child's entries when it has one
// child left (cxRemoveBlock). And the index's delete chain of leaves that
// hold only delete holders (cxRemoveFromDeleteChain, cxProcessDeleteChain).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxnote_format.h"
#include "engine/index/cxnotes.h"
#include "engine/index/cxsearchdir.h"
#include "engine/index/cxstats.h"
#include "engine/index/cxtreeint.h"
#include "engine/index/keyformat.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/log/rltxe.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/objblk_format.h"

namespace dak {

using namespace cxtree;

namespace {

constexpr uint32_t kReplaceChunk = 215;  // bytes per logged replacement
constexpr int32_t kControlArea = 1;
constexpr int kMsgHolderDoesNotFit = 17944;
constexpr int kMsgEntryNotRemoved = 17919;
constexpr int kMsgEntryNotPut = 17881;

// Logs RL_IXDEL, the logical record of a unique delete that leaves a
// holder: rollback adds the key with its rowid again.
void logIndexDelete(dsmContext* ctx, const cxIndexOp* op, const Bytes& key, int rowidSize,
                    uint8_t tag) {
  cxEntryNote n{};
  rlInitNote(n.hdr, CX_ENTRY_LEN, RL_IXDEL, CX_NOTE_LOGICAL, 2);
  const int32_t area = op->keyDesc->area;
  for (int i = 0; i < 4; ++i) n.hdr[RLN_AREA + i] = static_cast<uint8_t>(area >> (24 - 8 * i));
  n.objDbkey = static_cast<int64_t>(op->keyDesc->objectBlock);
  n.root = static_cast<int64_t>(op->keyDesc->root);
  n.attr = attrOf(op);
  n.dbkFlag = rowidSize == CX_ROWID8 ? 1 : 0;
  cxSetNoteRowid(n, static_cast<uint64_t>(
                        cxRowidGet(key.data() + key.size() - rowidSize, rowidSize, tag)));
  Bytes data(CX_KEYIMAGE_HEAD);
  const int infoWord = 1 | (rowidSize == CX_ROWID8 ? CX_INFO_64 : 0);
  cxPut16(data.data(), static_cast<uint32_t>(key.size() + 1 + CX_IMAGE_HEAD));
  cxPut16(data.data() + 2, static_cast<uint32_t>(key.size()));
  cxPut16(data.data() + 4, static_cast<uint32_t>(infoWord));
  data.insert(data.end(), key.begin(), key.end());
  uint8_t note[CX_ENTRY_LEN];
  std::memcpy(note, &n, sizeof note);
  rlLogAndDo(ctx, note, 0, static_cast<uint32_t>(data.size()), data.data());
}

// True when the holder can take the place of the rowid part of the entry
// at `pos` found for op's key: the entry lies whole in the entries and its
// own suffix holds the whole rowid part and the tag. A prefix reaching into
// the rowid part (two rowids of one key proper in a unique index, or a
// damaged entry) would place the holder over the entry's header and the
// bytes before it.
bool holderFits(const cxIndexOp* op, const cxEntryPosition& pos) {
  cxEntryFields f{};
  const int rps = op->rowidSize;
  return cxEntryMeasure(pos.entry, entriesEnd(pos.ixblk, pos.dataLength), &f) == 0 && f.is == 1 &&
         f.cs + f.ks == op->keyLength && f.cs <= op->keyLength - rps;
}

// The entry at `pos` (one rowid, rowid part last in its stored suffix)
// becomes the current transaction's delete holder; the leaf joins the
// delete chain when nothing else lives in it.
void leaveHolder(dsmContext* ctx, const cxIndexOp* op, cxEntryPosition* pos) {
  const int rps = op->rowidSize;
  const Bytes key(op->key, op->key + op->keyLength);
  const uint8_t tag = op->info[0];
  logIndexDelete(ctx, op, key, rps, tag);
  uint8_t holder[CX_ROWID8 + 1];
  cxHolderPut(holder, rps, ctx->pusrctl ? ctx->pusrctl->uc_task : 0);
  const int hs = cxEntryHs(pos->entry);
  const int cs = cxEntryCs(pos->entry);
  uint8_t* part = pos->entry + hs + (op->keyLength - rps - cs);
  bkReplace(ctx, pos->buffer, part, holder, static_cast<uint32_t>(rps + 1));
  if (chainOf(pos->block) == NOCHN && cxCheckLocks(pos->ixblk, pos->dataLength)) {
    bkAcAddToEnd(ctx, pos->buffer, static_cast<DBKEY>(op->keyDesc->objectBlock), LOCKCHN);
  }
}

// Takes out the entry at `pos`, or stops: an entry the search found but
// whose removal the block refuses (its key cannot be rebuilt from a damaged
// block) is never answered as removed, and the block it stays in is not
// freed as emptied.
void removeEntryOrStop(dsmContext* ctx, cxEntryPosition* pos, const cxIndexDesc& desc,
                       uint8_t attr, cxSearchPath* path) {
  if (cxRemoveEntry(ctx, pos, &desc, attr) == 0) return;
  const int offset = static_cast<int>(pos->entry - entriesStart(pos->ixblk));
  const long long at = pos->dbkey;
  releaseAll(ctx, path);
  dsmFatalMsgnCallBack(ctx, kMsgEntryNotRemoved, {int{desc.index}, offset, at});
}

// Puts `child` as the info of an empty-keyed first entry at the start of
// the block of `h` (whose first entry went), or stops: the block has lost
// the entries it replaces.
void putEmptyFirst(dsmContext* ctx, const cxIndexOp* op, const cxBlockHandle& h, DBKEY child,
                   cxSearchPath* path) {
  uint8_t info[8];
  const uint64_t v = static_cast<uint64_t>(child);
  const int n = child >= 0 && child < (DBKEY{1} << 31) ? 4 : 8;
  for (int i = 0; i < n; ++i) info[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  cxEntryPosition e = positionOver(h, info, 0, 0, 0, 100);
  e.infoSize = n;
  const cxIndexDesc desc = indexOf(op);
  if (cxInsertEntry(ctx, &e, 0, &desc, attrOf(op)) == 0) return;
  releaseAll(ctx, path);
  dsmFatalMsgnCallBack(ctx, kMsgEntryNotPut, {int{desc.index}, 0, static_cast<long long>(h.dbkey)});
}

// While the root holds one entry with an empty key, its child's entries
// and header (ih_top kept) are copied into it and the child is freed.
void collapseRoot(dsmContext* ctx, const cxIndexOp* op, cxSearchPath* path) {
  const cxIndexDesc desc = indexOf(op);
  cxBlockHandle root = levelHandle(ctx, path, 0);
  while (!root.ixblk->ih_bot && entryCount(root.ixblk, root.dataLength) == 1 &&
         cxEntryKs(entriesStart(root.ixblk)) == 0) {
    // The child from an entry whole in the block holding one: the bytes of
    // a damaged one name no block of the tree to copy into the root.
    DBKEY child = 0;
    if (!cxChildGet(entriesStart(root.ixblk), entriesEnd(root.ixblk, root.dataLength), &child)) {
      releaseAll(ctx, path);
      fatalNotIndexBlock(ctx, root.dbkey, desc.index);
    }
    cxBlockHandle c{};
    cxGetIndexBlock(ctx, &c, desc.area, child, BM_EXCL);
    // The child comes from the root's entry, not from the checked path:
    // a block that is not the index's is neither copied nor freed.
    if ((c.block[offsetof(bkBlockHeader, bk_type)] & 0x3f) != IDXBLK ||
        c.ixblk->ih_ixnum != desc.index) {
      bmReleaseBuffer(ctx, c.buffer);
      releaseAll(ctx, path);
      fatalNotIndexBlock(ctx, child, desc.index);
    }
    if (chainOf(c.block) == LOCKCHN) {
      bmReleaseBuffer(ctx, c.buffer);
      return;
    }
    const int32_t size =
        IDX_HEADER + std::clamp<int32_t>(c.ixblk->ih_lnent, 0, c.dataLength - IDX_HEADER);
    const uint8_t* from = reinterpret_cast<const uint8_t*>(c.ixblk);
    Bytes image(from, from + size);
    image[offsetof(idxblk, ih_top)] = 1;
    uint8_t* to = reinterpret_cast<uint8_t*>(root.ixblk);
    for (int32_t off = 0; off < size; off += static_cast<int32_t>(kReplaceChunk)) {
      const uint32_t len = std::min<uint32_t>(kReplaceChunk, static_cast<uint32_t>(size - off));
      if (std::memcmp(to + off, image.data() + off, len) != 0)
        bkReplace(ctx, root.buffer, to + off, image.data() + off, len);
    }
    // The root names the child no more: it must be freed, or stop.
    cxDeleteBlockOrStop(ctx, &c, CX_NOTE_PHYSICAL, 0, desc.objDbkey);
    bmReleaseBuffer(ctx, c.buffer);
    cxCountStat(ctx, desc.index, CX_STAT_BLOCKDELETE);
  }
}

// Frees the block at `level` of the path and unlinks it from its parent;
// a parent with no other entry goes the same way.
void removeLevel(dsmContext* ctx, const cxIndexOp* op, cxSearchPath* path, int level) {
  const cxIndexDesc desc = indexOf(op);
  if (level == 0) fatalRootRemoval(ctx, desc.root, desc.index);
  cxBlockHandle freed = levelHandle(ctx, path, level);
  const DBKEY freedDbkey = freed.dbkey;
  // Unlinked below: a block the lock chain keeps must not be left behind.
  cxDeleteBlockOrStop(ctx, &freed, CX_NOTE_PHYSICAL, 0, desc.objDbkey);
  bmReleaseBuffer(ctx, freed.buffer);
  path->levels[level].buffer = 0;
  cxCountStat(ctx, desc.index, CX_STAT_BLOCKDELETE);

  const int p = level - 1;
  if (!path->levels[p].buffer) fatalNoParent(ctx, desc.index);
  cxBlockHandle parent = levelHandle(ctx, path, p);
  // The parent entry the descent took.
  cxEntryPosition pos = positionOver(parent, op->key, op->keyLength, 0, 0, 100);
  const int rc = cxFindEntry(&pos);
  uint8_t* const first = entriesStart(parent.ixblk);
  uint8_t* const end = entriesEnd(parent.ixblk, parent.dataLength);
  uint8_t* chosen = rc == CX_FOUND ? pos.entry : (pos.prev ? pos.prev : first);
  DBKEY child = -1;
  if (chosen < end) cxChildGet(chosen, end, &child);
  if (child != freedDbkey) fatalParentLink(ctx, parent.dbkey, child, freedDbkey);

  if (nextEntry(first, end) >= end) {
    // The parent's only entry: the parent is left without entries (mend).
    removeLevel(ctx, op, path, p);
    return;
  }
  const uint8_t attr = attrOf(op);
  if (chosen == first) {
    // The second entry's child moves into the empty first entry.
    // Its child only from an entry whole in the block that holds one: a
    // damaged entry's bytes are no child to link.
    DBKEY second = 0;
    if (!cxChildGet(nextEntry(first, end), end, &second)) {
      releaseAll(ctx, path);
      fatalNotIndexBlock(ctx, parent.dbkey, desc.index);
    }
    cxEntryPosition e = positionOver(parent, nullptr, 0, 0, 0, 100);
    removeEntryOrStop(ctx, &e, desc, attr, path);
    e = positionOver(parent, nullptr, 0, 0, 0, 100);
    removeEntryOrStop(ctx, &e, desc, attr, path);
    putEmptyFirst(ctx, op, parent, second, path);
  } else {
    // The child is freed already: a parent entry left naming it would hand
    // a free block to the next descent.
    pos.entry = chosen;
    removeEntryOrStop(ctx, &pos, desc, attr, path);
  }
  if (p == 0) collapseRoot(ctx, op, path);
}

// Whether the leaf of `h` holds one rowid only, a delete holder whose
// transaction has ended: its full key (rowid part last), rowid-part size
// and tag then come back.
bool lastDeadHolder(dsmContext* ctx, const cxBlockHandle& h, Bytes* key, int* rowidSize,
                    uint8_t* tag) {
  if (h.ixblk->ih_bot != 1 || h.ixblk->ih_nment != 1) return false;
  uint8_t* const first = entriesStart(h.ixblk);
  uint8_t* const end = entriesEnd(h.ixblk, h.dataLength);
  cxEntryFields f{};
  if (first >= end || cxEntryMeasure(first, end, &f) != 0 || f.is != 1) return false;
  if (nextEntry(first, end) < end) return false;
  const int rps = f.is64 ? CX_ROWID8 : CX_ROWID3;
  // The block's first entry holds its whole key.
  if (f.cs != 0 || f.ks <= rps) return false;
  const uint8_t* part = first + f.hs + f.ks - rps;
  const uint8_t t = first[f.hs + f.ks];
  if (!cxIsHolder(part, rps) || tmremdlcok(ctx, cxHolderTrid(part, rps, t)) == 0) return false;
  key->assign(first + f.hs, first + f.hs + f.ks);
  *rowidSize = rps;
  *tag = t;
  return true;
}

// Delete chains seen empty, a few per thread (an index's object block
// each). An entry is trusted only while the pool it was made in lives (the
// generation, raised when a pool is built or freed, is checked before any
// pointer of it is followed), its buffer still holds the object block in
// the same memory, and the block's update counter is the one seen.
struct EmptyChain {
  uint64_t generation = 0;  // 0: unused
  const void* db = nullptr;
  const bktbl* buffer = nullptr;
  const uint8_t* block = nullptr;
  DBKEY obj = 0;
  int32_t area = 0;
  uint32_t updctr = 0;
};
constexpr int kEmptyChains = 4;
thread_local EmptyChain emptyChains[kEmptyChains];
thread_local int emptyChainNext = 0;
thread_local cxDeleteChainStats chainStats{};
std::atomic<uint64_t> poolGeneration{1};
std::atomic<bool> verifyChains{false};

// A copy of the object block's header, read under a share lock; with
// `seen`, the buffer, block and update counter it was read from.
OBJBLK readObjectBlock(dsmContext* ctx, int32_t area, DBKEY obj, EmptyChain* seen) {
  uint8_t* block = nullptr;
  uint8_t* data = nullptr;
  int32_t length = 0;
  const QP q = bmLocateBuffer2(ctx, area, obj, BM_SHARE, &block, &data, &length);
  OBJBLK ob{};
  std::memcpy(&ob, data, sizeof ob);
  if (seen) {
    seen->buffer = bmBuf(ctx, q);
    seen->block = block;
    seen->updctr = updateCounter(block);
  }
  bmReleaseBuffer(ctx, q);
  return ob;
}

// The number of blocks on the index's delete chain.
int64_t deleteChainLength(dsmContext* ctx, int32_t area, DBKEY objDbkey) {
  return readObjectBlock(ctx, area, objDbkey, nullptr).numBlocksOnChain[LOCKCHN];
}

// Whether the delete chain is empty now.
bool chainEmptyNow(dsmContext* ctx, int32_t area, DBKEY obj, EmptyChain* seen) {
  return readObjectBlock(ctx, area, obj, seen).chainFirst[LOCKCHN] == 0;
}

}  // namespace

namespace cxtree {

bool deleteChainEmpty(dsmContext* ctx, int32_t area, DBKEY objDbkey) {
  if (!cxPoolIsPrivate(ctx)) return false;
  const uint64_t generation = poolGeneration.load(std::memory_order_acquire);
  const void* db = ctx->pdbcontext;
  for (EmptyChain& e : emptyChains) {
    if (e.generation != generation || e.db != db || e.area != area || e.obj != objDbkey) continue;
    const bktbl* b = e.buffer;
    if (b->bt_pblk == e.block && b->bt_area == area && b->bt_dbkey == objDbkey &&
        b->bt_state != BT_READING && updateCounter(e.block) == e.updctr) {
      ++chainStats.hits;
      if (verifyChains.load(std::memory_order_relaxed) && !chainEmptyNow(ctx, area, objDbkey, nullptr))
        ++chainStats.mismatches;
      return true;
    }
    e.generation = 0;
    break;
  }
  ++chainStats.reads;
  EmptyChain seen{};
  if (!chainEmptyNow(ctx, area, objDbkey, &seen)) return false;
  seen.generation = generation;
  seen.db = db;
  seen.obj = objDbkey;
  seen.area = area;
  // The entry of this object block, else the next in turn.
  int slot = -1;
  for (int i = 0; i < kEmptyChains && slot < 0; ++i) {
    const EmptyChain& e = emptyChains[i];
    if (e.generation == generation && e.db == db && e.area == area && e.obj == objDbkey) slot = i;
  }
  if (slot < 0) {
    slot = emptyChainNext;
    emptyChainNext = (emptyChainNext + 1) % kEmptyChains;
  }
  emptyChains[slot] = seen;
  return true;
}

void forgetEmptyChains() { poolGeneration.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace cxtree

cxDeleteChainStats cxDeleteChainCounts() { return chainStats; }

void cxDeleteChainVerify(bool on) { verifyChains.store(on, std::memory_order_relaxed); }

int cxCheckDelete(const cxEntryPosition* pos) {
  uint8_t* const end = entriesEnd(pos->ixblk, pos->dataLength);
  cxEntryFields f{};
  if (pos->entry >= end || cxEntryMeasure(pos->entry, end, &f) != 0) return 0;
  if (pos->ixblk->ih_bot && f.is >= 2) return 0;  // one tag of several goes
  return entryCount(pos->ixblk, pos->dataLength) == 1 ? 1 : 0;
}

int cxRemove(dsmContext* ctx, cxIndexOp* op) {
  const uint32_t f = op->flags;
  const bool holder = (f & CX_OP_HOLDER) != 0;
  std::optional<rlTXEHold> txe;
  if (!(f & CX_OP_NOUNDO)) txe.emplace(ctx, holder ? TXE_UPDATE : TXE_SHARE, kTxeKeyDelete);
  const int missing = op->keyDesc->mode == 2 ? 0 : CX_KEY_MISSING;
  cxSearchPath path;
  startPath(op, &path);
  cxEntryPosition pos{};
  op->flags = f | CX_OP_DELETE;
  const int rc = cxSearchTree(ctx, op, &pos, &path);
  op->flags = f;
  const bool tags = (f & CX_OP_TAGS) != 0;
  if (rc != 0 || (tags && cxFindTag(pos.entry, op->info[0], 0) != 0)) {
    releaseAll(ctx, &path);
    return missing;
  }
  // The removed tag follows the key in the position's key buffer.
  Bytes kb(op->key, op->key + op->keyLength);
  kb.insert(kb.end(), op->info, op->info + op->infoSize);
  pos.key = kb.data();
  pos.flags = f;
  const cxIndexDesc desc = indexOf(op);
  if (holder && tags && cxEntryInfoSize(pos.entry) == 1) {
    if (!holderFits(op, pos)) {
      const int offset = static_cast<int>(pos.entry - entriesStart(pos.ixblk));
      const long long at = bmBuf(ctx, pos.buffer)->bt_dbkey;
      releaseAll(ctx, &path);
      dsmFatalMsgnCallBack(ctx, kMsgHolderDoesNotFit, {int{op->keyDesc->index}, offset, at});
    }
    cxReleaseAbove(ctx, &path);
    cxUpgradeLock(ctx, &path);
    leaveHolder(ctx, op, &pos);
  } else if (path.level > 0 && cxCheckDelete(&pos)) {
    cxUpgradeLock(ctx, &path);
    const IndexOpMark mark(ctx, &path);
    removeEntryOrStop(ctx, &pos, desc, attrOf(op), &path);
    cxRemoveBlock(ctx, op, &pos, &path);
  } else {
    cxReleaseAbove(ctx, &path);
    cxUpgradeLock(ctx, &path);
    removeEntryOrStop(ctx, &pos, desc, attrOf(op), &path);
  }
  releaseAll(ctx, &path);
  // The physical removal of a dead holder (0x2000) is upkeep: the delete
  // that left the holder was counted.
  if (!(f & CX_OP_NOUNDO)) cxCountStat(ctx, desc.index, CX_STAT_DELETE);
  return 0;
}

int cxRemoveBlock(dsmContext* ctx, cxIndexOp* op, cxEntryPosition* pos, cxSearchPath* path) {
  (void)pos;
  removeLevel(ctx, op, path, path->level);
  return 0;
}

int cxRemoveFromDeleteChain(dsmContext* ctx, int32_t area, const dsmKey* index, int64_t* counter) {
  const DBKEY obj = static_cast<DBKEY>(index->objectBlock);
  const QP q = bkAcRemove1stEntry(ctx, area, obj, IDXBLK, LOCKCHN, BK_RMCOUNT_NONE, nullptr);
  if (!q) {
    *counter = 0;
    return 0;
  }
  if (*counter > 0) --*counter;
  // The purge removes every ended transaction's holder but the block's
  // last rowid, which would leave the block empty under this lock.
  cxDelLocks(ctx, q, 1, nullptr);
  const cxBlockHandle h = handleOf(ctx, 0, q);
  Bytes last;
  int rowidSize = 0;
  uint8_t tag = 0;
  if (lastDeadHolder(ctx, h, &last, &rowidSize, &tag)) {
    // That last rowid goes through the tree, which frees the block and
    // unlinks it from its parent.
    bmReleaseBuffer(ctx, q);
    dsmKey k = *index;
    k.area = area;
    cxIndexOp op{};
    op.flags = CX_OP_DELETE | CX_OP_TAGS | CX_OP_NOUNDO;
    op.key = last.data();
    op.keyLength = static_cast<uint16_t>(last.size());
    op.rowidSize = static_cast<uint16_t>(rowidSize);
    op.info = &tag;
    op.infoSize = 1;
    op.keyDesc = &k;
    // -1214: another user removed it since the buffer went; nothing is left
    // to do for this block.
    cxRemove(ctx, &op);
    return 0;
  }
  // Holders of live transactions keep it on the chain, at its end.
  if (chainOf(h.block) == NOCHN && cxCheckLocks(h.ixblk, h.dataLength)) {
    bkAcAddToEnd(ctx, q, obj, LOCKCHN);
  }
  bmReleaseBuffer(ctx, q);
  return 0;
}

int cxProcessDeleteChain(dsmContext* ctx, int32_t area, const dsmKey* index, int ownTransactions) {
  int64_t counter = deleteChainLength(ctx, area, static_cast<DBKEY>(index->objectBlock));
  for (int64_t n = counter; n > 0 && counter > 0; --n) {
    if (ownTransactions) tmstrt(ctx);
    {
      std::optional<rlTXEHold> txe;
      if (area != kControlArea) txe.emplace(ctx, TXE_UPDATE, kTxeKeyDelete);
      cxRemoveFromDeleteChain(ctx, area, index, &counter);
    }
    if (ownTransactions) tmend(ctx, TM_COMMIT, nullptr, 0);
  }
  return 0;
}

}  // namespace dak
