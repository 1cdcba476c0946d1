// Delete holders purged from a leaf once their transactions have ended, and
// the two questions about an index's contents that the key API and the
// utilities ask: does its root hold more than one rowid, does it hold any
// live entry at all.
#include <cstring>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/apinesting.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxbtree.h"
#include "engine/index/cxentry.h"
#include "engine/index/cxnotes.h"
#include "engine/index/cxtreeint.h"
#include "engine/index/keyformat.h"
#include "engine/log/rltm.h"
#include "engine/log/rltxe.h"
#include "engine/record/om.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"

namespace dak {

namespace {

constexpr int kMsgDamagedLeaf = 17942;

// The storage-object description of index `index`: 0, or the fetch's code.
int indexDesc(dsmContext* ctx, int index, omdesc* od) {
  *od = omdesc{};
  return omFetch(ctx, OM_INDEX, index, od);
}

// One tag after another of a leaf entry: the first (from -1) or the next
// above `tag`, -1 when none is left.
int nextTag(const uint8_t* entry, int tag) {
  return tag < 0 ? cxFindTag(entry, 0, CX_TAG_LOWEST) : cxFindTag(entry, tag, CX_TAG_NEXT);
}

// What one walk over a leaf found.
struct Walk {
  bool live = false;        // an entry that is not a delete holder
  bool liveHolder = false;  // a holder of a transaction that still lives
  uint8_t* entry = nullptr; // a removable holder (the first met)
  int fullLength = 0;       // its full key (in key) and rowid-part size
  int rowidSize = 0;
  uint8_t tag = 0;
  // Where the walk could not go on (cxLeafWalk), -1 when it read every
  // entry or stopped at the removable holder.
  int damagedAt = -1;
};

// What a walk is for: the leaf's answer (holders of ended transactions
// count as nothing), or the first holder that may be removed.
enum class WalkFor { Answer, Removable };

struct WalkState {
  dsmContext* ctx;
  WalkFor purpose;
  Walk w;
};

bool visitEntry(void* arg, uint8_t* e, const cxEntryFields& f, const uint8_t* key, int known,
                int size) {
  auto* s = static_cast<WalkState*>(arg);
  if (known <= size || f.is == 0) return false;
  const uint8_t* part = key + known - size;
  if (!cxIsHolder(part, size)) {
    s->w.live = true;
    return false;
  }
  for (int t = nextTag(e, -1); t >= 0; t = nextTag(e, t)) {
    if (tmremdlcok(s->ctx, cxHolderTrid(part, size, static_cast<uint8_t>(t))) == 0) {
      s->w.liveHolder = true;
      continue;
    }
    if (s->purpose != WalkFor::Removable) continue;
    s->w.entry = e;
    s->w.fullLength = known;
    s->w.rowidSize = size;
    s->w.tag = static_cast<uint8_t>(t);
    return true;
  }
  return false;
}

// Walks the leaf's entries, rebuilding each full key into `key`
// (CX_LEAF_KEY_ROOM bytes).
Walk walkLeaf(dsmContext* ctx, idxblk* ix, int32_t dataLength, uint8_t* key, WalkFor purpose) {
  WalkState s{ctx, purpose, {}};
  s.w.damagedAt = cxLeafWalk(ix, dataLength, key, visitEntry, &s);
  return s.w;
}

// A leaf the walk could not read whole: its answer would come from the
// entries before the damage as if they were all.
[[noreturn]] void fatalDamagedLeaf(dsmContext* ctx, int index, DBKEY dbkey, int at) {
  dsmFatalMsgnCallBack(ctx, kMsgDamagedLeaf, {index, static_cast<long long>(dbkey), at});
}

// 1 when the subtree of the block at dbkey holds an entry that is not a
// delete holder, of index `index`. Share locks, one block at a time below
// the caller's.
int anyLive(dsmContext* ctx, int32_t area, DBKEY dbkey, int index, int depth) {
  // A branch naming a block above it, or itself, would make the walk try
  // every path of the cycle; no descent goes deeper than this.
  if (depth >= CX_MAX_LEVELS) cxtree::fatalTooDeep(ctx, index);
  cxBlockHandle h{};
  cxGetIndexBlock(ctx, &h, area, dbkey, BM_SHARE);
  if ((h.block[offsetof(bkBlockHeader, bk_type)] & 0x3f) != IDXBLK || h.ixblk->ih_ixnum != index) {
    // Another object's block, read as this index's, answers by its bytes.
    bmReleaseBuffer(ctx, h.buffer);
    cxtree::fatalNotIndexBlock(ctx, dbkey, index);
  }
  if (h.ixblk->ih_bot == 1) {
    uint8_t key[CX_LEAF_KEY_ROOM];
    const Walk w = walkLeaf(ctx, h.ixblk, h.dataLength, key, WalkFor::Answer);
    bmReleaseBuffer(ctx, h.buffer);
    if (w.damagedAt >= 0) fatalDamagedLeaf(ctx, index, dbkey, w.damagedAt);
    return w.live ? 1 : 0;
  }
  // Collect the children first: the parent's lock is not kept while the
  // subtrees are read.
  // A damaged entry ends the process as the tree's descent does.
  std::vector<DBKEY> children;
  const bool sound = cxBranchChildren(h.ixblk, h.dataLength, &children);
  bmReleaseBuffer(ctx, h.buffer);
  if (!sound) cxtree::fatalNotIndexBlock(ctx, dbkey, index);
  for (DBKEY c : children)
    if (anyLive(ctx, area, c, index, depth + 1)) return 1;
  return 0;
}

}  // namespace

int cxDelLocks(dsmContext* ctx, QP buffer, int purgeMode, uint8_t*) {
  uint8_t* data = nullptr;
  int32_t dataLength = 0;
  bmGetBlockPointer2(ctx, buffer, &data, &dataLength);
  idxblk* const ix = reinterpret_cast<idxblk*>(data);
  if (ix->ih_bot != 1) return purgeMode ? 0 : 2;
  // The index's root and object block only name the index in the notes:
  // the purge's notes are physical and go without them when the object
  // cache does not know the index; the removal through the tree needs them.
  omdesc od{};
  if (indexDesc(ctx, ix->ih_ixnum, &od) != 0) {
    if (!purgeMode) return 2;
    od = omdesc{};
  }
  const cxIndexDesc desc{bmGetArea(ctx, buffer), ix->ih_ixnum, od.objectRoot, od.objectBlock};
  uint8_t key[CX_LEAF_KEY_ROOM + 1];
  // The holders before a damaged entry are not all the leaf holds: neither
  // the purge's count nor the leaf's answer would be known, and nothing is
  // removed from a leaf that cannot be read whole.
  if (const int at = cxLeafWhole(ix, dataLength); at >= 0)
    fatalDamagedLeaf(ctx, ix->ih_ixnum, bmBuf(ctx, buffer)->bt_dbkey, at);
  bool upgraded = false;
  int removed = 0;
  for (;;) {
    // Each removal leaves the leaf whole: the walk meets no damage now.
    const Walk w = walkLeaf(ctx, ix, dataLength, key, WalkFor::Removable);
    if (!w.entry) {
      if (upgraded) bmDownGrade(ctx, buffer);
      if (purgeMode) return removed ? 1 : 0;
      return w.live ? 2 : w.liveHolder ? 1 : 0;
    }
    key[w.fullLength] = w.tag;
    if (purgeMode && ix->ih_nment == 1) {
      // The block's last rowid: removing it here would leave an empty leaf
      // in the tree under a caller that holds it; the delete chain's purge
      // frees the block through the tree instead.
      if (upgraded) bmDownGrade(ctx, buffer);
      return removed ? 1 : 0;
    }
    if (!purgeMode && ix->ih_nment == 1) {
      // The block's last rowid: the tree removes it and frees the block.
      if (upgraded) bmDownGrade(ctx, buffer);
      bmReleaseBuffer(ctx, buffer);
      dsmKey k{};
      k.root = static_cast<uint64_t>(od.objectRoot);
      k.objectBlock = static_cast<uint64_t>(od.objectBlock);
      k.area = od.area ? od.area : desc.area;
      k.index = ix->ih_ixnum;
      k.unique = 1;
      cxIndexOp op{};
      op.flags = CX_OP_DELETE | CX_OP_TAGS | CX_OP_NOUNDO;
      op.key = key;
      op.keyLength = static_cast<uint16_t>(w.fullLength);
      op.rowidSize = static_cast<uint16_t>(w.rowidSize);
      op.info = key + w.fullLength;
      op.infoSize = 1;
      op.keyDesc = &k;
      return cxRemove(ctx, &op) == 0 ? 0 : 1;
    }
    if (!upgraded && bmBuf(ctx, buffer)->bt_state == BT_INTENT) {
      bmUpgrade(ctx, buffer);
      upgraded = true;
    }
    cxEntryPosition pos{};
    pos.buffer = buffer;
    pos.ixblk = ix;
    pos.dataLength = dataLength;
    pos.entry = w.entry;
    pos.key = key;
    pos.keyLength = w.fullLength;
    pos.rowidSize = w.rowidSize;
    pos.infoSize = 1;
    pos.flags = CX_OP_TAGS | CX_OP_NOUNDO;
    if (cxRemoveEntry(ctx, &pos, &desc, 1) != 0) {
      if (upgraded) bmDownGrade(ctx, buffer);
      return purgeMode ? (removed ? 1 : 0) : 2;
    }
    ++removed;
  }
}

int cxCountEntries(dsmContext* ctx, int index) {
  omdesc od{};
  if (indexDesc(ctx, index, &od) != 0 || od.objectRoot <= 0) return 0;
  const bool takeTxe = ctx->pusrctl && ctx->pusrctl->uc_txelk == 0;
  if (takeTxe) rlTXElock(ctx, TXE_SHARE, 0);
  cxBlockHandle h{};
  cxGetIndexBlock(ctx, &h, od.area, od.objectRoot, BM_EXCL);
  if ((h.block[offsetof(bkBlockHeader, bk_type)] & 0x3f) != IDXBLK || h.ixblk->ih_ixnum != index) {
    // A root the object row names that is not this index's block: the
    // purge would take holders out of another object's block, and the
    // answer be its count.
    bmReleaseBuffer(ctx, h.buffer);
    if (takeTxe) rlTXEunlock(ctx);
    cxtree::fatalNotIndexBlock(ctx, od.objectRoot, index);
  }
  if (h.ixblk->ih_bot == 1) cxDelLocks(ctx, h.buffer, 1, nullptr);
  const int more = h.ixblk->ih_nment > 1 ? 1 : 0;
  bmReleaseBuffer(ctx, h.buffer);
  if (takeTxe) rlTXEunlock(ctx);
  return more;
}

int cxCheckEntries(dsmContext* ctx, int index) {
  omdesc od{};
  if (indexDesc(ctx, index, &od) != 0 || od.objectRoot <= 0) return 0;
  const dbApiNesting nesting(ctx->pdbcontext);
  return anyLive(ctx, od.area, od.objectRoot, index, 0);
}

}  // namespace dak
