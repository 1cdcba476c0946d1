// Reads and steps: the exact find (cxGet), re-positioning at a cursor's
// saved entry (cxPositionToNext) and the step to the next or previous
// entry and tag (cxNextPrevious), which crosses to the neighbouring leaf
// through the subtree the descent noted at the deepest level that has one.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/index/cxstats.h"
#include "engine/index/cxtreeint.h"
#include "engine/index/keyformat.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"

namespace dak {

using namespace cxtree;

namespace {

constexpr int kStepKeyRoom = 4096;  // above every key with its rowid part
constexpr int kMsgDamagedEntry = 17940;

// A step landed on an entry that passes the block's entries or whose key
// cannot be made whole from the entries before it: there is no key to give
// and nothing after it to step to. Ends the process naming the entry.
constexpr int kMsgNoEntries = 17964;

// A step crossed into a leaf, or a branch under the root, that holds no
// entries. A sound tree has none (an emptied block leaves its parent in the
// same change), and taking it for the end of the index would end a scan
// early as if it were whole. Ends the process naming the block.
[[noreturn]] void fatalNoEntries(dsmContext* ctx, cxSearchPath* path, int index, DBKEY dbkey) {
  releaseAll(ctx, path);
  dsmFatalMsgnCallBack(ctx, kMsgNoEntries, {index, static_cast<long long>(dbkey)});
}

[[noreturn]] void fatalDamagedEntry(dsmContext* ctx, cxSearchPath* path, int index,
                                    const cxBlockHandle& leaf, const uint8_t* e) {
  const int offset = static_cast<int>(e - entriesStart(leaf.ixblk));
  const long long dbkey = leaf.dbkey;
  releaseAll(ctx, path);
  dsmFatalMsgnCallBack(ctx, kMsgDamagedEntry, {index, offset, dbkey});
}

// The cursor's saved key image: u16 total, u16 key length, u16 info word,
// the full key, then the tag byte when the info word's size is 1. The key
// points into the cursor's buffer, valid until the next saveKey.
struct Saved {
  const uint8_t* key = nullptr;
  int keyLength = 0;
  bool hasTag = false;
  uint8_t tag = 0;
  int rowidSize = CX_ROWID3;
};

Saved savedOf(const cxcursor* c) {
  Saved s;
  if (!c->keyBuffer || c->keyBufferSize < CX_IMAGE_HEAD) return s;
  const int length = static_cast<int>(cxGet16(c->keyBuffer + 2));
  const int word = static_cast<int>(cxGet16(c->keyBuffer + 4));
  if (CX_IMAGE_HEAD + length + 1 > c->keyBufferSize) return s;
  s.key = c->keyBuffer + CX_IMAGE_HEAD;
  s.keyLength = length;
  s.hasTag = (word & CX_INFO_MASK) == 1;
  s.tag = c->keyBuffer[CX_IMAGE_HEAD + length];
  s.rowidSize = (word & CX_INFO_64) ? CX_ROWID8 : CX_ROWID3;
  return s;
}

// Writes the key image into the cursor's key buffer (malloc'd memory,
// grown when too small).
void saveKey(cxcursor* c, const uint8_t* key, int length, bool hasTag, uint8_t tag, bool is64) {
  const size_t need = CX_IMAGE_HEAD + static_cast<size_t>(length) + 1;
  if (!c->keyBuffer || c->keyBufferSize < need) {
    const size_t size = need + 16;
    auto* grown = static_cast<uint8_t*>(std::realloc(c->keyBuffer, size));
    if (!grown) return;
    c->keyBuffer = grown;
    c->keyBufferSize = static_cast<uint16_t>(std::min<size_t>(size, UINT16_MAX));
  }
  const int word = (hasTag ? 1 : 0) | (is64 ? CX_INFO_64 : 0);
  cxPut16(c->keyBuffer, static_cast<uint32_t>(length + (hasTag ? 1 : 0) + CX_IMAGE_HEAD));
  cxPut16(c->keyBuffer + 2, static_cast<uint32_t>(length));
  cxPut16(c->keyBuffer + 4, static_cast<uint32_t>(word));
  if (length) std::memcpy(c->keyBuffer + CX_IMAGE_HEAD, key, static_cast<size_t>(length));
  c->keyBuffer[CX_IMAGE_HEAD + length] = tag;
}

void savePosition(cxcursor* c, const cxEntryPosition& pos, const uint8_t* entry, int16_t index) {
  c->savedLeaf = pos.dbkey;
  c->savedUpdate = updateCounter(pos.block);
  c->savedOffset = static_cast<int16_t>(entry - entriesStart(pos.ixblk));
  c->index = index;
}

// Descends with the operation's key temporarily set to `key`.
int descendWith(dsmContext* ctx, cxIndexOp* op, const uint8_t* key, int keyLength, int rowidSize,
                uint32_t flags, cxEntryPosition* pos, cxSearchPath* path) {
  uint8_t* const savedKey = op->key;
  const uint16_t savedLength = op->keyLength, savedRowid = op->rowidSize;
  const uint32_t savedFlags = op->flags;
  uint8_t empty = 0;
  // The descent only reads the key.
  op->key = key ? const_cast<uint8_t*>(key) : &empty;
  op->keyLength = static_cast<uint16_t>(keyLength);
  op->rowidSize = static_cast<uint16_t>(rowidSize);
  op->flags = flags;
  startPath(op, path);
  const int rc = cxSearchTree(ctx, op, pos, path);
  op->key = savedKey;
  op->keyLength = savedLength;
  op->rowidSize = savedRowid;
  op->flags = savedFlags;
  pos->key = nullptr;  // the temporary key is gone
  return rc;
}

#ifdef DAK_TEST_SEAMS
void (*seamFn)(void*) = nullptr;
void* seamArg = nullptr;
void crossingSeam() {
  if (seamFn) seamFn(seamArg);
}
#else
void crossingSeam() {}
#endif

enum class Cross { Crossed, End, Again };

// From the leaf at the path's level, the first (forward) or last leaf of
// the neighbouring subtree: the leaf is left locked at the path's level and
// its handle returned. End at the end of the index. Every block of the path
// goes first, so another user may split or free blocks before the next
// lock: the block that named the neighbour is locked again and followed
// only while its update counter is the one seen by the descent (its entries
// unchanged, the neighbour is still the subtree after the saved key's);
// else Again, and the caller descends again with the saved key. Down the
// subtree each child is locked before its parent goes; a branch on the way
// without entries ends the process (17964).
Cross crossToNeighbour(dsmContext* ctx, cxIndexOp* op, cxSearchPath* path, bool forward,
                       cxBlockHandle* out) {
  const int leafLevel = path->level;
  int l = leafLevel - 1;
  while (l >= 0 && path->levels[l].neighbour == -1) --l;
  releaseAll(ctx, path);
  if (l < 0) return Cross::End;
  crossingSeam();
  const int index = op->keyDesc->index;
  {
    cxBlockHandle p{};
    cxGetIndexBlock(ctx, &p, path->area, path->levels[l].dbkey, BM_SHARE);
    if ((p.block[offsetof(bkBlockHeader, bk_type)] & 0x3f) != IDXBLK || p.ixblk->ih_ixnum != index ||
        p.ixblk->ih_bot || updateCounter(p.block) != path->levels[l].update) {
      bmReleaseBuffer(ctx, p.buffer);
      return Cross::Again;
    }
    path->levels[l].buffer = p.buffer;
  }
  DBKEY dbkey = path->levels[l].neighbour;
  path->levels[l].neighbour = -1;
  for (int level = l + 1; level < CX_MAX_LEVELS; ++level) {
    cxBlockHandle h{};
    cxGetIndexBlock(ctx, &h, path->area, dbkey, BM_SHARE);
    path->level = static_cast<int16_t>(level);
    path->levels[level] = {dbkey, -1, h.buffer, updateCounter(h.block)};
    if ((h.block[offsetof(bkBlockHeader, bk_type)] & 0x3f) != IDXBLK || h.ixblk->ih_ixnum != index) {
      releaseAll(ctx, path);
      fatalNotIndexBlock(ctx, dbkey, index);
    }
    // The parent, whose entry led here, goes once the child is held.
    bmReleaseBuffer(ctx, path->levels[level - 1].buffer);
    path->levels[level - 1].buffer = 0;
    if (h.ixblk->ih_bot) {
      *out = h;
      return Cross::Crossed;
    }
    uint8_t* const end = entriesEnd(h.ixblk, h.dataLength);
    uint8_t* first = entriesStart(h.ixblk);
    uint8_t* last = nullptr;
    uint8_t* beforeLast = nullptr;
    for (uint8_t* e = first; e < end; e = nextEntry(e, end)) {
      beforeLast = last;
      last = e;
    }
    if (!last) fatalNoEntries(ctx, path, index, dbkey);
    uint8_t* chosen = forward ? first : last;
    uint8_t* other = forward ? nextEntry(first, end) : beforeLast;
    // Children only from entries that lie whole in the block and hold one
    // (the walk above ends at a damaged entry, taking it for the last).
    DBKEY child = 0;
    if ((other && other < end && !cxChildGet(other, end, &path->levels[level].neighbour)) ||
        !cxChildGet(chosen, end, &child)) {
      releaseAll(ctx, path);
      fatalNotIndexBlock(ctx, dbkey, index);
    }
    dbkey = child;
  }
  releaseAll(ctx, path);
  fatalTooDeep(ctx, index);
}

}  // namespace

#ifdef DAK_TEST_SEAMS
void cxTestSetCrossingSeam(void (*fn)(void*), void* arg) {
  seamFn = fn;
  seamArg = arg;
}
#endif

int cxGet(dsmContext* ctx, cxIndexOp* op) {
  cxCountStat(ctx, op->keyDesc->index, CX_STAT_READ);
  cxSearchPath path;
  startPath(op, &path);
  cxEntryPosition pos{};
  const uint32_t f = op->flags;
  op->flags = f & ~(CX_OP_INSERT | CX_OP_DELETE | CX_OP_OPTIMISTIC);
  const int rc = cxSearchTree(ctx, op, &pos, &path);
  op->flags = f;
  const bool tags = (f & CX_OP_TAGS) != 0;
  if (rc != 0 || (tags && cxFindTag(pos.entry, op->info[0], 0) != 0)) {
    releaseAll(ctx, &path);
    op->state = CX_NOT_POSITIONED;
    if (op->cursor) {
      op->cursor->savedLeaf = 0;
      op->cursor->flags |= CX_CURSOR_FORWARD;
    }
    return 1;
  }
  // The leaf is the caller's now; every ancestor the descent still holds
  // goes, whatever the coupling left locked.
  op->buffer = path.levels[path.level].buffer;
  op->leaf = pos.dbkey;
  op->state = CX_POSITIONED;
  path.levels[path.level].buffer = 0;
  releaseAll(ctx, &path);
  if (op->cursor) {
    savePosition(op->cursor, pos, pos.entry, op->keyDesc->index);
    saveKey(op->cursor, op->key, op->keyLength, tags, tags ? op->info[0] : 0,
            tags && op->rowidSize == CX_ROWID8);
  }
  return 0;
}

int cxPositionToNext(dsmContext* ctx, cxIndexOp* op, cxEntryPosition* pos, cxSearchPath* path) {
  cxcursor* c = op->cursor;
  const Saved s = savedOf(c);
  const bool forward = (op->flags & (CX_OP_NEXT | CX_OP_NEXT2)) != 0;
  const uint32_t flags = (op->flags & ~(CX_OP_INSERT | CX_OP_DELETE | CX_OP_OPTIMISTIC)) |
                         (forward ? CX_OP_NEXT : CX_OP_PREV);
  startPath(op, path);
  path->level = -1;  // not descended
  if (c->savedLeaf) {
    cxBlockHandle h{};
    cxGetIndexBlock(ctx, &h, op->keyDesc->area, c->savedLeaf, BM_SHARE);
    const bool same = (h.block[offsetof(bkBlockHeader, bk_type)] & 0x3f) == IDXBLK &&
                      h.ixblk->ih_bot == 1 && h.ixblk->ih_ixnum == c->index &&
                      updateCounter(h.block) == c->savedUpdate;
    if (same) {
      // The saved leaf, unchanged: the entry is where it was left.
      path->levels[0] = {h.dbkey, -1, h.buffer, 0};
      *pos = positionOver(h, nullptr, 0, s.rowidSize, flags, 100);
      if (forward) {
        pos->entry = entriesStart(h.ixblk) + c->savedOffset;
        return 0;
      }
      uint8_t empty = 0;
      pos->key = s.key ? s.key : &empty;
      pos->keyLength = s.keyLength;
      const int rc = cxFindEntry(pos);
      pos->key = nullptr;
      return rc == CX_FOUND ? 0 : 1;
    }
    bmReleaseBuffer(ctx, h.buffer);
  }
  return descendWith(ctx, op, s.key, s.keyLength, s.rowidSize, flags, pos, path);
}

int cxNextPrevious(dsmContext* ctx, cxIndexOp* op) {
  cxcursor* c = op->cursor;
  if (!c) return CX_END;
  cxCountStat(ctx, op->keyDesc->index, CX_STAT_READ);
  const bool forward = (op->flags & (CX_OP_NEXT | CX_OP_NEXT2)) != 0;
  const uint32_t flags = (op->flags & ~(CX_OP_INSERT | CX_OP_DELETE | CX_OP_OPTIMISTIC)) |
                         (forward ? CX_OP_NEXT : CX_OP_PREV);
  const Saved s = savedOf(c);
  cxEntryPosition pos{};
  cxSearchPath path;
  int rc = cxPositionToNext(ctx, op, &pos, &path);
  bool descended = path.level >= 0;
  if (!descended) path.level = 0;  // the saved leaf sits in slot 0 until a descent

  cxBlockHandle leaf{};
  uint8_t* e = nullptr;
  int tag = -1;
  uint8_t* end = nullptr;
  bool atEdge = false;  // the entry is the first (last) of the leaf crossed into
  for (;;) {
    leaf = handleOf(ctx, pos.dbkey, pos.buffer);
    tag = -1;
    end = entriesEnd(leaf.ixblk, leaf.dataLength);
    if (forward) {
      if (rc == 0 && pos.entry < end) {
        if (s.hasTag) tag = cxFindTag(pos.entry, s.tag, CX_TAG_NEXT);
        e = tag >= 0 ? pos.entry : nextEntry(pos.entry, end);
      } else {
        e = pos.entry;
      }
    } else {
      if (rc == 0 && s.hasTag) tag = cxFindTag(pos.entry, s.tag, CX_TAG_PREV);
      if (tag >= 0) {
        e = pos.entry;
      } else {
        // The entry before the saved one, found again by a search when the
        // position came from the saved leaf's offset.
        e = pos.prev;
      }
    }
    if (forward ? e < end : e != nullptr) break;
    if (descended) {
      const Cross x = crossToNeighbour(ctx, op, &path, forward, &leaf);
      if (x == Cross::End) {
        releaseAll(ctx, &path);
        op->state = CX_NOT_POSITIONED;
        return CX_END;
      }
      if (x == Cross::Crossed) {
        atEdge = true;
        break;
      }
      // The tree changed under the crossing: from the saved key again.
    }
    // The neighbours come from a descent to the saved key.
    releaseAll(ctx, &path);
    rc = descendWith(ctx, op, s.key, s.keyLength, s.rowidSize, flags, &pos, &path);
    descended = true;
  }
  if (atEdge) {
    end = entriesEnd(leaf.ixblk, leaf.dataLength);
    pos = positionOver(leaf, nullptr, 0, 0, flags, 100);
    e = entriesStart(leaf.ixblk);
    if (!forward) {
      uint8_t* last = nullptr;
      for (uint8_t* x = e; x < end; x = nextEntry(x, end)) last = x;
      e = last;
    }
    if (!e || e >= end) fatalNoEntries(ctx, &path, op->keyDesc->index, leaf.dbkey);
  }
  // The entry found: its full key and tag. A forward step from the saved
  // entry takes the saved key's first cs bytes and the entry's suffix, a
  // leaf's first entry its suffix alone; otherwise the key is rebuilt from
  // the leaf's start.
  cxEntryFields found{};
  if (cxEntryMeasure(e, end, &found) != 0) fatalDamagedEntry(ctx, &path, op->keyDesc->index, leaf, e);
  const int infoSize = found.is;
  uint8_t keyRoom[kStepKeyRoom];
  int keyLength = -1;
  {
    const cxEntryFields& f = found;
    const bool measured = f.cs + f.ks <= kStepKeyRoom;
    // The saved entry holds the saved key itself unless the search matched
    // it across rowid forms (a delete holder), which only different forms do.
    const bool savedHere = rc == 0 && !atEdge && s.key && pos.entry < end &&
                           cxEntryRowidSize(pos.entry) == s.rowidSize;
    if (measured && savedHere && e == pos.entry && s.keyLength == f.cs + f.ks) {
      std::memcpy(keyRoom, s.key, static_cast<size_t>(s.keyLength));
      keyLength = s.keyLength;
    } else if (measured && forward &&
               (atEdge ? e == entriesStart(leaf.ixblk) && f.cs == 0
                       : savedHere && e == nextEntry(pos.entry, end) && f.cs <= s.keyLength)) {
      if (f.cs > 0) std::memcpy(keyRoom, s.key, static_cast<size_t>(f.cs));
      std::memcpy(keyRoom + f.cs, e + f.hs, static_cast<size_t>(f.ks));
      keyLength = f.cs + f.ks;
    }
  }
  Bytes rebuilt;
  if (keyLength < 0) {
    rebuilt = fullKeyOf(leaf.ixblk, leaf.dataLength, e);
    // A prefix longer than the key before it, or a damaged entry before.
    if (rebuilt.size() != static_cast<size_t>(found.cs + found.ks))
      fatalDamagedEntry(ctx, &path, op->keyDesc->index, leaf, e);
  }
  struct {
    const uint8_t* p;
    int n;
    const uint8_t* data() const { return p; }
    size_t size() const { return static_cast<size_t>(n); }
    bool empty() const { return n == 0; }
  } key{keyLength >= 0 ? keyRoom : rebuilt.data(),
        keyLength >= 0 ? keyLength : static_cast<int>(rebuilt.size())};
  // Every leaf entry with rowids has a key proper and a rowid part; only
  // the empty first entry of the leftmost leaf, which holds none, is shorter.
  if (infoSize > 0 && key.size() < static_cast<size_t>(found.is64 ? CX_ROWID8 : CX_ROWID3))
    fatalDamagedEntry(ctx, &path, op->keyDesc->index, leaf, e);
  if (!forward && key.empty()) {
    releaseAll(ctx, &path);
    op->state = CX_NOT_POSITIONED;
    return CX_END;  // the empty first entry of the leftmost leaf
  }
  const bool tags = (op->flags & CX_OP_TAGS) != 0 && infoSize > 0;
  if (tags && tag < 0) tag = cxFindTag(e, 0, forward ? CX_TAG_LOWEST : CX_TAG_HIGHEST);
  if ((op->flags & CX_OP_BRACKET) &&
      commonPrefix(key.data(), static_cast<int>(key.size()), op->key, op->keyLength) <
          op->prefixLength) {
    releaseAll(ctx, &path);
    op->state = CX_NOT_POSITIONED;
    return CX_END;
  }
  // Out: the full key, then the tag; the info or its size.
  if (op->outKey) {
    const int n = std::min<int>(static_cast<int>(key.size()), op->outKeySize);
    if (n > 0) std::memcpy(op->outKey, key.data(), static_cast<size_t>(n));
    if (tags && n < op->outKeySize) op->outKey[n] = static_cast<uint8_t>(tag);
  }
  op->outKeyLength = static_cast<uint16_t>(key.size());
  if (tags) {
    op->infoSize = 1;
  } else {
    op->infoSize = static_cast<uint16_t>(infoSize);
    if ((op->flags & CX_OP_INFO) && op->info)
      cxGetInfo(e, op->info, std::min<int>(infoSize, op->infoBufferSize));
  }
  savePosition(c, pos, e, op->keyDesc->index);
  saveKey(c, key.data(), static_cast<int>(key.size()), tags, static_cast<uint8_t>(tag < 0 ? 0 : tag),
          cxEntry64(e));
  // The leaf stays locked for the caller.
  op->buffer = leaf.buffer;
  op->leaf = leaf.dbkey;
  op->state = CX_POSITIONED;
  for (auto& l : path.levels) {
    if (l.buffer == leaf.buffer) l.buffer = 0;
  }
  releaseAll(ctx, &path);
  return 0;
}

}  // namespace dak
