// The descent of the tree (cxSearchTree) with lock coupling, the path's
// lock handling (cxUpgradeLock, cxReleaseAbove, cxReleaseBelow,
// cxProcessDownList) and the helpers every tree file shares.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxnote_format.h"
#include "engine/index/cxsearchdir.h"
#include "engine/index/cxtreeint.h"
#include "engine/index/keycomp.h"
#include "engine/index/keyformat.h"
#include "engine/log/rltm.h"
#include "engine/log/rltxe.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"

namespace dak {
namespace cxtree {

namespace {

constexpr int kMsgRootRemoval = 2671;
constexpr int kMsgParentLink = 2672;
constexpr int kMsgTooDeep = 17310;
constexpr int kMsgNotIndexBlock = 17311;
constexpr int kMsgNoParent = 17312;

// The databases that mark index operations, and each user's index
// operation number, kept here until the master block and the user slot
// carry them.
std::mutex markLock;
std::set<const dbcontext*> marking;
std::map<const usrctl*, uint16_t> opIds;

}  // namespace

IndexOpMark::IndexOpMark(dsmContext* ctx, const cxSearchPath* path) : ctx_(ctx) {
  if (!cxSplitMarking(ctx) || !ctx->pusrctl) return;
  {
    std::lock_guard<std::mutex> g(markLock);
    opId_ = ++opIds[ctx->pusrctl];
  }
  DBKEY list[CX_MAX_LEVELS];
  const int n = cxProcessDownList(path, list);
  if (n < 1) return;
  std::memset(record_, 0, sizeof record_);
  const int32_t area = path->area;
  const int16_t last = static_cast<int16_t>(n - 1);
  std::memcpy(record_ + 8, &area, 4);
  std::memcpy(record_ + 12, &last, 2);
  std::memcpy(record_ + 16, list, sizeof(DBKEY) * static_cast<size_t>(n));
  length_ = 16 + 8 * static_cast<uint32_t>(n);
  int32_t savePoint = 0;
  if (tmMarkSavePoint(ctx, &savePoint, TM_SP_LOGOP, record_, length_, opId_) != 0) length_ = 0;
}

IndexOpMark::~IndexOpMark() {
  if (length_ == 0) return;
  int32_t savePoint = 0;
  tmMarkSavePoint(ctx_, &savePoint, TM_SP_LOGOP_LAST, record_, length_, opId_);
}

cxIndexDesc indexOf(const cxIndexOp* op) {
  const dsmKey* k = op->keyDesc;
  return cxIndexDesc{k->area, k->index, static_cast<DBKEY>(k->root),
                     static_cast<DBKEY>(k->objectBlock)};
}

uint8_t attrOf(const cxIndexOp* op) {
  const dsmKey* k = op->keyDesc;
  return static_cast<uint8_t>((k->unique ? CX_ATTR_UNIQUE : 0) | (k->word ? CX_ATTR_WORD : 0));
}

int maxKeySize(dsmContext* ctx) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (db && db->pdbpub && db->pdbpub->maxKeySize > 0) return db->pdbpub->maxKeySize;
  return kKyDefaultMax;
}

bool roomForAnySeparator(dsmContext* ctx, const idxblk* ix, int32_t dataLength, int target) {
  const int64_t used = std::max<int16_t>(ix->ih_lnent, 0);
  const int64_t needed = maxKeySize(ctx) + CX_LONG_HS + 8;
  const int64_t room = dataLength - IDX_HEADER;
  if (target < 100) return (used + needed) * 100 <= int64_t{target} * room;
  return used + needed <= room;
}

cxBlockHandle handleOf(dsmContext* ctx, DBKEY dbkey, QP buffer) {
  cxBlockHandle h{};
  uint8_t* data = nullptr;
  int32_t length = 0;
  h.dbkey = dbkey;
  h.buffer = buffer;
  h.block = bmGetBlockPointer2(ctx, buffer, &data, &length);
  h.ixblk = reinterpret_cast<idxblk*>(data);
  h.dataLength = length;
  return h;
}

cxBlockHandle levelHandle(dsmContext* ctx, const cxSearchPath* path, int level) {
  return handleOf(ctx, path->levels[level].dbkey, path->levels[level].buffer);
}

// Every field is written below: a field added to the position must be
// added here too, which the size check recalls.
static_assert(sizeof(cxEntryPosition) == 104, "positionAt writes every field of the position");
void positionAt(cxEntryPosition* p, const cxBlockHandle& h, const uint8_t* key, int keyLength,
                int rowidSize, uint32_t flags, int target) {
  p->dbkey = h.dbkey;
  p->buffer = h.buffer;
  p->block = h.block;
  p->ixblk = h.ixblk;
  p->dataLength = h.dataLength;
  p->entry = entriesStart(h.ixblk);
  p->key = key;
  p->prev = nullptr;
  p->prevprev = nullptr;
  p->keyLength = keyLength;
  p->matched = 0;
  p->ordinal = 0;
  p->flags = flags;
  p->rowidSize = rowidSize;
  p->target = target;
  p->infoSize = 0;
}

cxEntryPosition positionOver(const cxBlockHandle& h, const uint8_t* key, int keyLength,
                             int rowidSize, uint32_t flags, int target) {
  cxEntryPosition p;
  positionAt(&p, h, key, keyLength, rowidSize, flags, target);
  return p;
}

uint8_t* nextEntry(uint8_t* e, uint8_t* end) {
  cxEntryFields f{};
  if (cxEntryMeasure(e, end, &f) != 0) return end;
  return e + f.hs + f.ks + f.is;
}

int entryCount(idxblk* ix, int32_t dataLength) {
  uint8_t* end = entriesEnd(ix, dataLength);
  int n = 0;
  for (uint8_t* e = entriesStart(ix); e < end; e = nextEntry(e, end)) ++n;
  return n;
}

Bytes fullKeyOf(idxblk* ix, int32_t dataLength, const uint8_t* entry) {
  uint8_t* end = entriesEnd(ix, dataLength);
  cxEntryFields f{};
  if (cxEntryMeasure(entry, end, &f) != 0) return {};
  Bytes key(static_cast<size_t>(f.cs + f.ks));
  const int n = cxExpandKey(key.data(), entriesStart(ix), entry, end, f.cs + f.ks);
  if (n < 0) return {};
  key.resize(static_cast<size_t>(n));
  return key;
}

uint8_t chainOf(const uint8_t* block) { return block[offsetof(bkBlockHeader, bk_frchn)]; }

void releaseAll(dsmContext* ctx, cxSearchPath* path) {
  // Deepest first: the blocks were locked root first, so each is then on
  // top of the caller's buffer stack, where the release is inline.
  for (int i = CX_MAX_LEVELS - 1; i >= 0; --i) {
    if (path->levels[i].buffer) {
      bmReleaseBuffer(ctx, path->levels[i].buffer);
      path->levels[i].buffer = 0;
    }
  }
  path->locked = 0;
}

void startPath(const cxIndexOp* op, cxSearchPath* path) {
  // Each field stored once (a memset and a second pass cost twice that),
  // without a loop's count and branch for each level.
  path->area = op->keyDesc->area;
  path->level = 0;
  path->locked = 0;
#pragma GCC unroll 16
  for (auto& l : path->levels) l = {0, -1, 0, 0};
  path->levels[0].dbkey = static_cast<DBKEY>(op->keyDesc->root);
}

void fatalRootRemoval(dsmContext* ctx, DBKEY root, int index) {
  dsmFatalMsgnCallBack(ctx, kMsgRootRemoval, {static_cast<long long>(root), index});
}
void fatalParentLink(dsmContext* ctx, DBKEY parent, DBKEY found, DBKEY freed) {
  dsmFatalMsgnCallBack(ctx, kMsgParentLink,
                       {static_cast<long long>(parent), static_cast<long long>(found),
                        static_cast<long long>(freed)});
}
void fatalTooDeep(dsmContext* ctx, int index) {
  dsmFatalMsgnCallBack(ctx, kMsgTooDeep, {index, CX_MAX_LEVELS});
}
void fatalNotIndexBlock(dsmContext* ctx, DBKEY dbkey, int index) {
  dsmFatalMsgnCallBack(ctx, kMsgNotIndexBlock, {static_cast<long long>(dbkey), index});
}

void fatalNoParent(dsmContext* ctx, int index) { dsmFatalMsgnCallBack(ctx, kMsgNoParent, {index}); }

bool blockOfIndex(dsmContext* ctx, const cxBlockHandle& h, DBKEY dbkey, int32_t index) {
  if (!h.buffer) return false;
  if ((h.block[offsetof(bkBlockHeader, bk_type)] & 0x3f) != IDXBLK) return false;
  return h.ixblk->ih_ixnum == index && bmBuf(ctx, h.buffer)->bt_dbkey == dbkey;
}

}  // namespace cxtree

using namespace cxtree;

void cxSetSplitMarking(dsmContext* ctx, bool on) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!db) return;
  std::lock_guard<std::mutex> g(markLock);
  if (on) {
    marking.insert(db);
  } else {
    marking.erase(db);
  }
}

bool cxSplitMarking(dsmContext* ctx) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!db) return false;
  std::lock_guard<std::mutex> g(markLock);
  return marking.count(db) != 0;
}

namespace {

// Whether the block reached at this level lets the ancestors go.
bool ancestorsMayGo(dsmContext* ctx, const cxIndexOp* op, const cxEntryPosition* pos, int rc) {
  const uint32_t f = op->flags;
  if (f & CX_OP_KEEP) return false;
  if (f & CX_OP_INSERT) {
    if (f & CX_OP_OPTIMISTIC) return true;
    const int target = (f & CX_OP_TARGET) && op->target > 0 && op->target < 100 ? op->target : 100;
    return roomForAnySeparator(ctx, pos->ixblk, pos->dataLength, target);
  }
  if (f & CX_OP_DELETE) {
    if (pos->ixblk->ih_bot) return !(rc == CX_FOUND && cxCheckDelete(pos));
    return entryCount(pos->ixblk, pos->dataLength) > 1;
  }
  return true;
}

}  // namespace

int cxSearchTree(dsmContext* ctx, cxIndexOp* op, cxEntryPosition* pos, cxSearchPath* path) {
  const uint32_t f = op->flags;
  const bool forward = (f & (CX_OP_NEXT | CX_OP_NEXT2)) != 0;
  const bool backward = (f & (CX_OP_PREV | CX_OP_PREV2)) != 0;
  const int mode = (f & CX_OP_OPTIMISTIC)                              ? BM_BYLEVEL
                   : (f & (CX_OP_INSERT | CX_OP_DELETE | CX_OP_KEEP)) ? BM_INTENT
                                                                      : BM_SHARE;
  // A unique insert searches without the rowid part: it stops at any entry
  // holding the same key.
  const bool withoutRowid =
      (f & CX_OP_INSERT) && (f & CX_OP_TAGS) && (f & CX_OP_UNIQUE) && op->rowidSize > 0;
  const int searchLength = op->keyLength - (withoutRowid ? op->rowidSize : 0);
  const int index = op->keyDesc->index;
  DBKEY dbkey = path->levels[0].dbkey;
  const DBKEY root = dbkey;
  // This thread's last descent: its index (area and root) and its levels.
  struct Depth {
    int32_t area;
    DBKEY root;
    int levels;
  };
  static thread_local Depth depth{0, 0, 0};
  path->locked = 0;
  for (int level = 0;; ++level) {
    if (level >= CX_MAX_LEVELS) {
      releaseAll(ctx, path);
      fatalTooDeep(ctx, index);
    }
    cxBlockHandle h{};
    // The root and the branches, which the descents share, are in the
    // caches already: only the leaves have misses to overlap. A level is
    // taken for a branch when the index's last descent went deeper (a tree
    // that has since shrunk only goes without the hint).
    if (level > 0 && !(level + 1 < depth.levels && depth.area == path->area && depth.root == root))
      cxSearchDirPrefetch(ctx, path->area, dbkey, (f & (CX_OP_INSERT | CX_OP_DELETE)) != 0);
    cxGetIndexBlock(ctx, &h, path->area, dbkey, mode);
    path->level = static_cast<int16_t>(level);
    path->levels[level].dbkey = dbkey;
    path->levels[level].buffer = h.buffer;
    path->levels[level].neighbour = -1;
    if ((h.block[offsetof(bkBlockHeader, bk_type)] & 0x3f) != IDXBLK || h.ixblk->ih_ixnum != index ||
        (level == 0 && !h.ixblk->ih_top)) {
      releaseAll(ctx, path);
      fatalNotIndexBlock(ctx, dbkey, index);
    }
    const bool leaf = h.ixblk->ih_bot != 0;
    positionAt(pos, h, op->key, searchLength, leaf && !withoutRowid ? op->rowidSize : 0, f,
               op->target);
    const int rc = cxFindEntryCached(ctx, pos);
    if (level > 0) {
      if (ancestorsMayGo(ctx, op, pos, rc)) {
        cxReleaseAbove(ctx, path);
      } else {
        ++path->locked;
      }
    }
    if (leaf) {
      op->leaf = dbkey;
      depth = {path->area, root, level + 1};
      return rc == CX_FOUND ? 0 : 1;
    }
    // The child: that of the entry equal to the key, else of the last entry
    // below it (the first entry, with its empty key, when none is below).
    uint8_t* const first = entriesStart(h.ixblk);
    uint8_t* const end = entriesEnd(h.ixblk, h.dataLength);
    uint8_t* chosen = rc == CX_FOUND ? pos->entry : (pos->prev ? pos->prev : first);
    // Every child pointer read, the neighbour's too, comes from an entry
    // that lies whole in the block and holds one: a damaged entry's bytes
    // (past the block, in a header claiming too many) are no dbkey to
    // follow, now or at the step's crossing.
    bool sound = chosen < end;
    // An insert notes the right neighbours too: an insert through a cursor
    // arms the ascending fast path only at the end of the rightmost leaf,
    // which it knows by every level having none.
    if (sound && (forward || (f & CX_OP_INSERT))) {
      uint8_t* next = nextEntry(chosen, end);
      if (next < end) sound = cxChildGet(next, end, &path->levels[level].neighbour);
    } else if (sound && backward && chosen != first) {
      uint8_t* before = rc == CX_FOUND ? pos->prev : pos->prevprev;
      if (!before) before = first;
      sound = cxChildGet(before, end, &path->levels[level].neighbour);
    }
    // A step's crossing follows the neighbour only while this block is as
    // it was now (cxtreeread.cpp).
    path->levels[level].update = updateCounter(h.block);
    if (!sound || !cxChildGet(chosen, end, &dbkey)) {
      releaseAll(ctx, path);
      fatalNotIndexBlock(ctx, dbkey, index);
    }
  }
}

void cxUpgradeLock(dsmContext* ctx, cxSearchPath* path) {
  if (path->locked > 0 && ctx->pusrctl && ctx->pusrctl->uc_txelk == TXE_SHARE) {
    rlTXElock(ctx, TXE_UPDATE, kTxeKeyAdd);
  }
  for (int l = path->level - path->locked; l <= path->level; ++l) {
    if (l >= 0 && path->levels[l].buffer) bmChkUpgrade(ctx, path->levels[l].buffer);
  }
}

void cxReleaseAbove(dsmContext* ctx, cxSearchPath* path) {
  for (int l = path->level - path->locked; l < path->level; ++l) {
    if (l >= 0 && path->levels[l].buffer) {
      bmReleaseBuffer(ctx, path->levels[l].buffer);
      path->levels[l].buffer = 0;
    }
  }
  path->locked = 0;
}

void cxReleaseBelow(dsmContext* ctx, cxSearchPath* path) {
  for (int l = path->level + 1; l < CX_MAX_LEVELS; ++l) {
    if (path->levels[l].buffer) {
      bmReleaseBuffer(ctx, path->levels[l].buffer);
      path->levels[l].buffer = 0;
    }
  }
}

int cxProcessDownList(const cxSearchPath* path, DBKEY* list) {
  int n = 0;
  for (int l = 0; l <= path->level && l < CX_MAX_LEVELS; ++l) list[n++] = path->levels[l].dbkey;
  return n;
}

}  // namespace dak
