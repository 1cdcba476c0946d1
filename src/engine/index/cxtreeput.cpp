// Insert (cxPut): the ascending fast path, the optimistic pass with intent
// locks on the leaf only, uniqueness and delete holders, and the
// pessimistic pass that keeps every unsafe ancestor and splits (cxSplit),
// up to the root, which keeps its dbkey and gains a level.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxnote_format.h"
#include "engine/index/cxnotes.h"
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

namespace dak {

using namespace cxtree;

namespace {

constexpr int kMsgKeyTooLong = 2669;
constexpr int kMsgInfoTooLong = 2670;
constexpr int kMsgHolderStays = 17907;
constexpr int kMsgSplitUnfinished = 17908;
constexpr int kMsgEntryNotPut = 17881;
constexpr int kFreeBlocksBeforeSplit = 16;
constexpr int kFullKeyRoom = 4096;  // above every key with its rowid part

// The child pointer bytes of a separator: 4 below 2^31, else 8.
int putChild(uint8_t* out, DBKEY child) {
  const uint64_t v = static_cast<uint64_t>(child);
  const int n = child >= 0 && child < (DBKEY{1} << 31) ? 4 : 8;
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  return n;
}

// One entry of a block that splits, with the new entry among them. The
// full keys lie one after another in one arena (a split walks hundreds of
// entries: one allocation each would cost more than the walk).
struct Item {
  int off = 0;       // the full key's place in the arena
  int len = 0;       // and its length
  int info = 0;      // info bytes in the block
  int rowids = 1;    // rowids it stands for (leaf), 1 in a non-leaf
};

// Bytes an entry of key `it` takes after an entry of key `prev`.
int entryBytes(const uint8_t* arena, const Item* prev, const Item& it) {
  const int cs = prev ? commonPrefix(arena + prev->off, prev->len, arena + it.off, it.len) : 0;
  return cxHeadSize(it.len) + it.len - cs + it.info;
}

// Formats the block of `n` as an empty index block at the level of `like`
// (RL_CXSP2 with nothing moved): the right block of a split at the end.
void formatEmpty(dsmContext* ctx, const idxblk& like, cxBlockHandle* n) {
  cxSplitNote body{};
  rlInitNote(body.hdr, CX_SPLIT_LEN, RL_CXSP2, CX_NOTE_PHYSICAL, 1);
  body.ixhdr1 = like;
  body.ixhdr2 = like;
  body.ixhdr2.ih_top = 0;
  body.ixhdr2.ih_nment = 0;
  body.ixhdr2.ih_lnent = 0;
  uint8_t note[CX_SPLIT_LEN];
  std::memcpy(note, &body, sizeof note);
  rlLogAndDo(ctx, note, n->buffer, 0, nullptr);
}

// The blocks one split takes, up to the root, made sure of before anything
// changes (cxSplit): a level that fails after a level below it has split
// would leave that level's new right block named by no parent, its entries
// out of every search until the transaction is backed out. Once a block
// has changed, a failure ends the process instead of answering: the next
// open backs the transaction out whole.
struct SplitBlocks {
  std::vector<cxBlockHandle> taken;
  size_t used = 0;
  bool changed = false;
  DBKEY objDbkey = 0;

  // The next block taken; false when none is left (which the count
  // before the split rules out).
  bool take(cxBlockHandle* h) {
    if (used >= taken.size()) return false;
    *h = taken[used++];
    return true;
  }
  // A level's failure: -1 while nothing has changed, else the stop.
  int failed(dsmContext* ctx, const cxIndexOp* op, DBKEY dbkey, const char* why) const {
    if (changed) {
      dsmFatalMsgnCallBack(ctx, kMsgSplitUnfinished,
                           {int(op->keyDesc->index), static_cast<long long>(dbkey), why});
    }
    return -1;
  }
  // The blocks not used go back to the index's free chain.
  void giveBack(dsmContext* ctx) {
    for (size_t i = used; i < taken.size(); ++i) {
      cxDeleteBlockOrStop(ctx, &taken[i], CX_NOTE_PHYSICAL, 0, objDbkey);
      bmReleaseBuffer(ctx, taken[i].buffer);
    }
    used = taken.size();
  }
};

int separatorInto(dsmContext* ctx, cxIndexOp* op, cxSearchPath* path, int level,
                  const uint8_t* key, int keyLength, DBKEY child, SplitBlocks* blocks);

// The blocks a split of the path's current level may take: one a level
// that splits, two for the root (its entries move to a new block, which
// then splits). A level above splits only when it is held and lacks room
// for a separator of the largest key: the descent kept it for that.
int blocksForSplit(dsmContext* ctx, const cxSearchPath* path) {
  int need = 0;
  for (int l = path->level;; --l) {
    need += l == 0 ? 2 : 1;
    if (l == 0 || !path->levels[l - 1].buffer) break;
    const cxBlockHandle parent = levelHandle(ctx, path, l - 1);
    if (roomForAnySeparator(ctx, parent.ixblk, parent.dataLength, 100)) break;
  }
  return need;
}

// The root keeps its dbkey: its entries move into a new block, and it
// becomes a non-leaf whose one entry, with an empty key, points there. The
// path gains that block as level 1, held exclusively. 0 or -1.
int splitRoot(dsmContext* ctx, cxIndexOp* op, cxSearchPath* path, SplitBlocks* blocks) {
  if (path->level + 1 >= CX_MAX_LEVELS) fatalTooDeep(ctx, op->keyDesc->index);
  const cxIndexDesc desc = indexOf(op);
  cxBlockHandle root = levelHandle(ctx, path, 0);
  cxEntryPosition split = positionOver(root, nullptr, 0, 0, 0, 100);
  cxBlockHandle child{};
  if (!blocks->take(&child)) return blocks->failed(ctx, op, root.dbkey, "no block was left for it");
  if (cxDoSplit(ctx, &split, &desc, &child, 0) != 0) {
    --blocks->used;  // not changed: given back with the others
    return blocks->failed(ctx, op, root.dbkey, "the root's entries could not be moved");
  }
  blocks->changed = true;
  cxCountStat(ctx, desc.index, CX_STAT_SPLIT);
  uint8_t* data = reinterpret_cast<uint8_t*>(root.ixblk);
  const uint8_t bot = 0, top = 1;
  if (root.ixblk->ih_bot != 0) bkReplace(ctx, root.buffer, data + offsetof(idxblk, ih_bot), &bot, 1);
  bkReplace(ctx, root.buffer, data + offsetof(idxblk, ih_top), &top, 1);
  uint8_t info[8];
  cxEntryPosition first = positionOver(root, info, 0, 0, 0, 100);
  first.infoSize = putChild(info, child.dbkey);
  if (cxInsertEntry(ctx, &first, 0, &desc, attrOf(op)) != 0) {
    return blocks->failed(ctx, op, root.dbkey, "the root's entry could not be written");
  }
  for (int l = path->level; l >= 1; --l) path->levels[l + 1] = path->levels[l];
  path->levels[1] = {child.dbkey, -1, child.buffer, 0};
  ++path->level;
  ++path->locked;
  return 0;
}

// Splits the block at `level` (held exclusively, like every locked
// ancestor) and inserts the entry of `pos` (its key buffer holds the key
// then the info) into the half it belongs to; the separator goes up.
int splitInsert(dsmContext* ctx, cxIndexOp* op, cxSearchPath* path, int level,
                cxEntryPosition* pos, bool tagAdd, SplitBlocks* blocks) {
  const cxIndexDesc desc = indexOf(op);
  const uint8_t attr = attrOf(op);
  const Bytes newKey(pos->key, pos->key + pos->keyLength + pos->infoSize);
  const int keyLength = pos->keyLength;
  const int infoSize = pos->infoSize;
  const int rowidSize = pos->rowidSize;
  {
    cxBlockHandle d = levelHandle(ctx, path, level);
    // A split rebuilds every key and moves the bytes after its point as
    // they lie: it must not start on a block that does not read whole.
    if (!cxEntriesWhole(d.ixblk, d.dataLength)) {
      releaseAll(ctx, path);
      fatalNotIndexBlock(ctx, d.dbkey, op->keyDesc->index);
    }
  }
  if (level == 0) {
    if (splitRoot(ctx, op, path, blocks) != 0) return -1;
    level = 1;
  }
  cxBlockHandle b = levelHandle(ctx, path, level);
  const bool leaf = b.ixblk->ih_bot != 0;
  const int32_t room = b.dataLength - IDX_HEADER;
  cxEntryPosition at = positionOver(b, newKey.data(), keyLength, leaf ? rowidSize : 0,
                                    pos->flags & ~CX_OP_TARGET, 100);
  at.infoSize = infoSize;
  cxFindEntry(&at);
  const int q = at.ordinal;  // the new entry's place (tagAdd: the entry that takes the tag)

  // The block's entries with their full keys, the new one among them.
  std::vector<Item> items;
  uint8_t* const end = entriesEnd(b.ixblk, b.dataLength);
  std::vector<uint8_t*> where;
  // Every entry takes at least a short header: the vectors are reserved
  // once for as many entries as the bytes can hold (and the new one).
  const size_t most = static_cast<size_t>(end - entriesStart(b.ixblk)) / CX_SHORT_HS + 1;
  items.reserve(most + 1);
  where.reserve(most);
  // The keys' room, grown by doubling, is not cleared: every byte of a key
  // is written before it is read (a suffix's copy may write up to 16 bytes,
  // past its key, into where the next one goes).
  size_t arenaRoom = static_cast<size_t>(std::max<int16_t>(b.ixblk->ih_lnent, 0)) * 2 +
                static_cast<size_t>(keyLength) + 64;
  std::unique_ptr<uint8_t[]> arena(new uint8_t[arenaRoom]);
  auto makeRoom = [&](size_t size, size_t need) {
    if (need <= arenaRoom) return;
    arenaRoom = std::max(arenaRoom * 2, need);
    std::unique_ptr<uint8_t[]> grown(new uint8_t[arenaRoom]);
    std::memcpy(grown.get(), arena.get(), size);
    arena = std::move(grown);
  };
  const uint8_t* const dataEnd = reinterpret_cast<const uint8_t*>(b.ixblk) + b.dataLength;
  size_t used = 0;
  {
    int prevOff = 0;
    int prevLen = 0;
    for (uint8_t* e = entriesStart(b.ixblk); e < end;) {
      cxEntryFields f{};
      if (cxEntryMeasure(e, end, &f) != 0) break;
      // The full key: the previous key's first cs bytes (zeros past its
      // end, which the check above has already refused), then the suffix.
      Item it;
      it.off = static_cast<int>(used);
      it.len = f.cs + f.ks;
      makeRoom(used, used + static_cast<size_t>(it.len) + 16);
      uint8_t* const to = arena.get() + used;
      const int shared = std::min(f.cs, prevLen);
      if (shared > 0) std::memcpy(to, arena.get() + prevOff, static_cast<size_t>(shared));
      if (f.cs > shared) std::memset(to + shared, 0, static_cast<size_t>(f.cs - shared));
      copyKeyBytes(to + f.cs, e + f.hs, f.ks, e + f.hs + 16 <= dataEnd);
      used += static_cast<size_t>(it.len);
      it.info = f.is;
      // A list's size is its count of rowids; only a map counts its bits.
      it.rowids = !leaf || f.is == 0 ? 1 : f.is == CX_MAP_SIZE ? cxInfoCount(e + f.hs + f.ks, f.is) : f.is;
      prevOff = it.off;
      prevLen = it.len;
      items.push_back(it);
      where.push_back(e);
      e += f.hs + f.ks + f.is;
    }
  }
  const int n = static_cast<int>(items.size());
  if (tagAdd) {
    Item& t = items[static_cast<size_t>(q)];
    t.info += t.info == CX_MAP_SIZE ? 0 : 1;
    ++t.rowids;
  } else {
    Item e;
    e.off = static_cast<int>(used);
    e.len = keyLength;
    makeRoom(used, used + static_cast<size_t>(keyLength));
    if (keyLength > 0) std::memcpy(arena.get() + used, newKey.data(), static_cast<size_t>(keyLength));
    used += static_cast<size_t>(keyLength);
    e.info = infoSize;
    items.insert(items.begin() + q, e);
  }
  const uint8_t* const keys = arena.get();
  const int m = static_cast<int>(items.size());
  std::vector<int64_t> prefix(static_cast<size_t>(m) + 1, 0);
  for (int i = 0; i < m; ++i)
    prefix[i + 1] = prefix[i] + entryBytes(keys, i ? &items[i - 1] : nullptr, items[i]);
  auto rightBytes = [&](int s) { return entryBytes(keys, nullptr, items[s]) + (prefix[m] - prefix[s + 1]); };
  // The old block's first entry that moves, for a split before item s.
  auto moved = [&](int s) { return tagAdd || s <= q ? s : s - 1; };

  int s = -1;
  if (!tagAdd && q == n && rightBytes(q) <= room) {
    s = q;  // after the last entry: the new entry alone goes right
  } else {
    // Around the first entry that ends beyond the middle, the nearest
    // split where both halves fit.
    int mid = 1;
    while (mid < m - 1 && prefix[mid + 1] * 2 <= prefix[m]) ++mid;
    for (int d = 0; d < m && s < 0; ++d) {
      for (int c : {mid - d, mid + d}) {
        if (c < 1 || c > m - 1) continue;
        const int b0 = moved(c);
        if (b0 < 1 || b0 > n - 1) continue;
        if (prefix[c] <= room && rightBytes(c) <= room) {
          s = c;
          break;
        }
      }
    }
  }
  if (s < 0) return blocks->failed(ctx, op, b.dbkey, "no split point fits both halves");
  const int firstMoved = moved(s);
  int staying = 0;
  for (int i = 0; i < firstMoved; ++i) {
    const Item& it = items[static_cast<size_t>(i < q || tagAdd ? i : i + 1)];
    staying += it.rowids - (tagAdd && i == q ? 1 : 0);
  }
  cxBlockHandle right{};
  if (!blocks->take(&right)) return blocks->failed(ctx, op, b.dbkey, "no block was left for it");
  if (firstMoved == n) {
    formatEmpty(ctx, *b.ixblk, &right);
  } else {
    cxEntryPosition sp = positionOver(b, nullptr, 0, 0, 0, 100);
    sp.entry = where[static_cast<size_t>(firstMoved)];
    if (cxDoSplit(ctx, &sp, &desc, &right, staying) != 0) {
      --blocks->used;  // not changed: given back with the others
      return blocks->failed(ctx, op, b.dbkey, "its entries could not be moved");
    }
    cxCountStat(ctx, desc.index, CX_STAT_SPLIT);
  }
  blocks->changed = true;
  // The separator: in a leaf the shortest prefix of the right half's first
  // key above the left half's last key, in a non-leaf that whole key.
  const Item& lastLeft = items[static_cast<size_t>(s - 1)];
  const Item& firstRight = items[static_cast<size_t>(s)];
  const uint8_t* const separator = keys + firstRight.off;
  int sepLength = firstRight.len;
  if (leaf && !(lastLeft.len == 0 || (lastLeft.len == 1 && keys[lastLeft.off] == 0))) {
    sepLength = std::min(sepLength, commonPrefix(keys + lastLeft.off, lastLeft.len, separator,
                                                 firstRight.len) + 1);
  }

  // The new entry into its half.
  const bool goesRight = tagAdd ? q >= firstMoved : q >= s;
  cxBlockHandle target = goesRight ? right : levelHandle(ctx, path, level);
  cxEntryPosition ins = positionOver(target, newKey.data(), keyLength, leaf ? rowidSize : 0,
                                     pos->flags & ~CX_OP_TARGET, 100);
  ins.infoSize = infoSize;
  cxFindEntry(&ins);
  bool written = cxInsertEntry(ctx, &ins, tagAdd ? 1 : 0, &desc, attr) == 0;

  // A non-leaf block's first entry has an empty key.
  if (!leaf && written) {
    cxEntryPosition f = positionOver(right, nullptr, 0, 0, 0, 100);
    DBKEY child = 0;
    cxDbkeyGet(f.entry, &child);
    written = cxRemoveEntry(ctx, &f, &desc, attr) == 0;
    uint8_t info[8];
    cxEntryPosition e = positionOver(right, info, 0, 0, 0, 100);
    e.infoSize = putChild(info, child);
    written = written && cxInsertEntry(ctx, &e, 0, &desc, attr) == 0;
  }
  const DBKEY rightDbkey = right.dbkey;
  bmReleaseBuffer(ctx, right.buffer);
  if (!written) return blocks->failed(ctx, op, b.dbkey, "an entry of its halves could not be written");
  return separatorInto(ctx, op, path, level - 1, separator, sepLength, rightDbkey, blocks);
}

// Whether any entry of the leaf is a delete holder: keys rebuilt in a
// heap buffer of any length (a damaged block may ask for more than a key).
bool holdsHolderAnyLength(cxEntryPosition* pos) {
  uint8_t* const end = entriesEnd(pos->ixblk, pos->dataLength);
  Bytes full;
  for (uint8_t* e = entriesStart(pos->ixblk); e < end;) {
    cxEntryFields f{};
    if (cxEntryMeasure(e, end, &f) != 0) return false;
    full.resize(static_cast<size_t>(f.cs));
    full.insert(full.end(), e + f.hs, e + f.hs + f.ks);
    const int rps = f.is64 ? CX_ROWID8 : CX_ROWID3;
    if (static_cast<int>(full.size()) >= rps && cxIsHolder(full.data() + full.size() - rps, rps))
      return true;
    e += f.hs + f.ks + f.is;
  }
  return false;
}

// The same on the stack (every full leaf it asks): the walk of a block
// whose keys outgrow the room, which only damage makes, is left to the
// heap's.
bool holdsHolder(cxEntryPosition* pos) {
  uint8_t* const end = entriesEnd(pos->ixblk, pos->dataLength);
  const uint8_t* const dataEnd = reinterpret_cast<const uint8_t*>(pos->ixblk) + pos->dataLength;
  uint8_t full[kFullKeyRoom];
  int length = 0;
  for (uint8_t* e = entriesStart(pos->ixblk); e < end;) {
    cxEntryFields f{};
    if (cxEntryMeasure(e, end, &f) != 0) return false;
    if (f.cs + f.ks > kFullKeyRoom) return holdsHolderAnyLength(pos);
    // Past the previous key's end a shared byte is a zero, as a vector
    // grown to cs bytes holds.
    if (f.cs > length) std::memset(full + length, 0, static_cast<size_t>(f.cs - length));
    copyKeyBytes(full + f.cs, e + f.hs, f.ks, e + f.hs + 16 <= dataEnd && f.cs + 16 <= kFullKeyRoom);
    length = f.cs + f.ks;
    const int rps = f.is64 ? CX_ROWID8 : CX_ROWID3;
    if (length >= rps && cxIsHolder(full + length - rps, rps)) return true;
    e += f.hs + f.ks + f.is;
  }
  return false;
}

enum class Step { Done, Again, Pessimistic };

// What the fast path's walk of the leaf found, kept from one ascending
// insert to the next so that a leaf of hundreds of entries is not walked
// again for each key: the last entry and the one before it (offsets from
// the block's first byte, -1 when none), their count and the last entry's
// full key. It describes the leaf the cursor names at the update counter
// the cursor holds, and is checked against the leaf's bytes before use.
struct AscendMemo {
  const cxcursor* cursor = nullptr;  // nullptr: empty
  DBKEY leaf = 0;
  uint32_t update = 0;
  int32_t last = -1;
  int32_t before = -1;
  int count = 0;
  int fullLength = 0;
  uint8_t full[kFullKeyRoom];
};
thread_local AscendMemo ascendMemo;

// The memo's last entry and the one before it, if the memo is the
// cursor's for this leaf and the leaf's bytes still end as it says.
bool memoFits(const AscendMemo& m, const cxcursor* c, const uint8_t* block, const uint8_t* first,
              const uint8_t* end) {
  if (m.cursor != c || m.leaf != c->lastInsertLeaf || m.update != c->lastInsertUpdate || m.last < 0)
    return false;
  const uint8_t* e = block + m.last;
  cxEntryFields f{};
  if (e < first || e >= end || cxEntryMeasure(e, end, &f) != 0 || e + f.hs + f.ks + f.is != end ||
      f.cs + f.ks != m.fullLength || std::memcmp(m.full + f.cs, e + f.hs, size_t(f.ks)) != 0)
    return false;
  if (m.before < 0) return e == first && m.count == 1;
  const uint8_t* b = block + m.before;
  cxEntryFields g{};
  return b >= first && b < e && cxEntryMeasure(b, end, &g) == 0 && b + g.hs + g.ks + g.is == e &&
         m.count >= 2;
}

// The fast path of ascending inserts through a cursor: the leaf of the
// previous insert, still the rightmost leaf and unchanged since, takes a
// key above its last one at its end. Step::Again when it cannot.
Step fastPath(dsmContext* ctx, cxIndexOp* op, const uint8_t* kb, int* result) {
  cxcursor* c = op->cursor;
  if (!c || !c->lastInsertLeaf || c->index != op->keyDesc->index) return Step::Again;
  const cxIndexDesc desc = indexOf(op);
  cxBlockHandle h{};
  cxGetIndexBlock(ctx, &h, desc.area, c->lastInsertLeaf, BM_INTENT);
  const bool same = (h.block[offsetof(bkBlockHeader, bk_type)] & 0x3f) == IDXBLK &&
                    h.ixblk->ih_bot == 1 && h.ixblk->ih_ixnum == op->keyDesc->index &&
                    updateCounter(h.block) == c->lastInsertUpdate && chainOf(h.block) == NOCHN;
  AscendMemo& m = ascendMemo;
  if (same) {
    cxEntryPosition pos = positionOver(h, kb, op->keyLength, op->rowidSize, op->flags,
                                       op->target);
    pos.infoSize = op->infoSize;
    uint8_t* const first = entriesStart(h.ixblk);
    uint8_t* const end = entriesEnd(h.ixblk, h.dataLength);
    uint8_t* last = nullptr;
    uint8_t* before = nullptr;
    int count = 0;
    if (memoFits(m, c, h.block, first, end)) {
      last = h.block + m.last;
      before = m.before < 0 ? nullptr : h.block + m.before;
      count = m.count;
    } else {
      // One walk to the last entry, its full key rebuilt on the way.
      m.fullLength = 0;
      for (uint8_t* e = first; e < end;) {
        cxEntryFields f{};
        if (cxEntryMeasure(e, end, &f) != 0 || f.cs > m.fullLength || f.cs + f.ks > kFullKeyRoom) {
          last = nullptr;  // damage: the descent decides
          break;
        }
        std::memcpy(m.full + f.cs, e + f.hs, static_cast<size_t>(f.ks));
        m.fullLength = f.cs + f.ks;
        before = last;
        last = e;
        ++count;
        e += f.hs + f.ks + f.is;
      }
    }
    m.cursor = nullptr;  // filled again below once the key went in
    const uint8_t* const full = m.full;
    const int fullLength = m.fullLength;
    // Above the last key, and in a unique index above its key proper too.
    const bool unique = (op->flags & CX_OP_TAGS) && (op->flags & CX_OP_UNIQUE);
    const int cmpLength = unique ? op->keyLength - op->rowidSize : op->keyLength;
    if (last && compareBytes(kb, cmpLength, full, std::min(cmpLength, fullLength)) > 0) {
      pos.entry = end;
      pos.prev = last;
      pos.prevprev = before;
      pos.ordinal = count;
      pos.matched = commonPrefix(full, fullLength, kb, op->keyLength);
      if (cxCheckInsert(ctx, &pos, 0, 0, nullptr, 1) == 0) {
        bmChkUpgrade(ctx, h.buffer);
        const int32_t added = static_cast<int32_t>(end - h.block);
        if (cxInsertEntry(ctx, &pos, 0, &desc, attrOf(op)) != 0) {
          // Nothing written: the descent meets the damage and decides.
          bmReleaseBuffer(ctx, h.buffer);
          return Step::Again;
        }
        c->lastInsertUpdate = updateCounter(h.block);
        // The new entry is the leaf's last now: its full key is the old
        // last one's shared bytes and its own.
        uint8_t* const e = h.block + added;
        cxEntryFields f{};
        if (cxEntryMeasure(e, entriesEnd(h.ixblk, h.dataLength), &f) == 0 && f.cs <= fullLength &&
            f.cs + f.ks <= kFullKeyRoom) {
          std::memcpy(m.full + f.cs, e + f.hs, static_cast<size_t>(f.ks));
          m.fullLength = f.cs + f.ks;
          m.before = static_cast<int32_t>(last - h.block);
          m.last = added;
          m.count = count + 1;
          m.leaf = c->lastInsertLeaf;
          m.update = c->lastInsertUpdate;
          m.cursor = c;
        }
        bmReleaseBuffer(ctx, h.buffer);
        *result = 0;
        return Step::Done;
      }
      bmReleaseBuffer(ctx, h.buffer);
      return Step::Pessimistic;
    }
  }
  bmReleaseBuffer(ctx, h.buffer);
  return Step::Again;
}

// Removes a delete holder (its rowid part in `key`) without logical undo.
// The insert goes round again after it, finding the same entry again if it
// stayed: a remove that did not take it (a leaf whose holder the descent by
// the whole key does not reach) ends the process rather than turning for
// ever. The index's mode 2 answers a missing key with 0, so the remove is
// asked as an index of mode 0.
void removeHolder(dsmContext* ctx, const cxIndexOp* op, const Bytes& key, int rowidSize,
                  uint8_t tag, DBKEY leaf) {
  cxIndexOp rm{};
  Bytes k = key;
  uint8_t info = tag;
  dsmKey desc = *op->keyDesc;
  desc.mode = 0;
  rm.flags = CX_OP_DELETE | CX_OP_TAGS | CX_OP_NOUNDO;
  rm.key = k.data();
  rm.info = &info;
  rm.infoSize = 1;
  rm.keyDesc = &desc;
  rm.keyLength = static_cast<uint16_t>(k.size());
  rm.rowidSize = static_cast<uint16_t>(rowidSize);
  const int rc = cxRemove(ctx, &rm);
  if (rc != 0) {
    dsmFatalMsgnCallBack(ctx, kMsgHolderStays, {int(op->keyDesc->index), static_cast<long long>(leaf), rc});
  }
}

// The leaf bytes from the position to the end of its entries: the entry
// going in there moves them all, in its note's handler, after the note is
// logged. The search read only the lines before the position; asked for
// now, the rest arrive while the note is built and logged.
void prefetchTail(const cxEntryPosition* pos) {
  if (pos->ixblk && pos->entry) prefetchLines(pos->entry, entriesEnd(pos->ixblk, pos->dataLength) - pos->entry);
}

// A full leaf found to hold no delete holder, as it was then (its buffer's
// block, dbkey and update counter): the pass after an optimistic one meets
// the same leaf, and walking all of it again for holders would find none.
struct NoHolders {
  const uint8_t* block = nullptr;
  DBKEY dbkey = 0;
  uint32_t update = 0;
  bool is(const cxEntryPosition& pos) const {
    return block && block == pos.block && dbkey == pos.dbkey && update == updateCounter(pos.block);
  }
};

// One pass of the insert. The leaf's entry decides: a duplicate, a tag
// for an existing entry, a holder to wait for or replace, or room.
Step insertPass(dsmContext* ctx, cxIndexOp* op, const uint8_t* kb, bool optimistic, NoHolders* seen,
                int* result) {
  const cxIndexDesc desc = indexOf(op);
  const bool tags = (op->flags & CX_OP_TAGS) != 0;
  const bool unique = tags && (op->flags & CX_OP_UNIQUE);
  cxSearchPath path;
  startPath(op, &path);
  cxEntryPosition pos{};
  const uint32_t saved = op->flags;
  op->flags = (op->flags | CX_OP_INSERT) & ~CX_OP_OPTIMISTIC;
  if (optimistic) op->flags |= CX_OP_OPTIMISTIC;
  const int rc = cxSearchTree(ctx, op, &pos, &path);
  const uint32_t flags = op->flags;
  op->flags = saved;
  if (rc != 0) prefetchTail(&pos);
  bool tagAdd = false;
  bool sharesProper = true;  // the entry at the position may begin with the key proper
  if (rc == 0) {
    // Exact match: with tags the rowid joins the entry unless it is there.
    if (unique || !tags || cxFindTag(pos.entry, op->info[0], 0) == 0) {
      releaseAll(ctx, &path);
      op->result = CX_DUPLICATE;
      *result = CX_DUPLICATE;
      return Step::Done;
    }
    tagAdd = true;
  } else if (unique) {
    // The search without the rowid part stopped at the first entry at or
    // above the key proper. It holds the same key proper when it shares
    // all of it: its first cs bytes are the previous entry's, which shares
    // `matched` bytes with the key, and its suffix holds the rest.
    uint8_t* const end = entriesEnd(pos.ixblk, pos.dataLength);
    const int proper = op->keyLength - op->rowidSize;
    if (pos.entry >= end) sharesProper = false;
    if (pos.entry < end) {
      cxEntryFields ef{};
      if (cxEntryMeasure(pos.entry, end, &ef) == 0 && ef.cs <= pos.matched && ef.cs <= proper) {
        const uint8_t* suffix = pos.entry + ef.hs;
        int shared = ef.cs;
        while (shared < proper && shared - ef.cs < ef.ks &&
               suffix[shared - ef.cs] == kb[shared])
          ++shared;
        sharesProper = shared == proper;
        const int rps = ef.is64 ? CX_ROWID8 : CX_ROWID3;
        if (sharesProper && ef.cs + ef.ks == proper + rps && ef.is >= 1) {
          // An entry with the same key proper: a live key is a duplicate,
          // a holder is waited for or replaced.
          const uint8_t* part = suffix + (proper - ef.cs);
          // The holder's tag completes its transaction id. One tag is all a
          // holder has; of a damaged entry's list or map each tag is taken
          // as a holder of its own, the lowest first (a map's first byte is
          // its count, no tag).
          const int lowest = cxFindTag(pos.entry, 0, CX_TAG_LOWEST);
          const uint8_t tag = static_cast<uint8_t>(lowest < 0 ? suffix[ef.ks] : lowest);
          if (!cxIsHolder(part, rps)) {
            releaseAll(ctx, &path);
            op->result = CX_DUPLICATE;
            *result = op->keyDesc->mode == 2 ? 0 : CX_DUPLICATE;
            return Step::Done;
          }
          const int32_t trid = cxHolderTrid(part, rps, tag);
          const bool own = ctx->pusrctl && ctx->pusrctl->uc_task == trid;
          if (!own && !tmdtask(ctx, trid)) {
            releaseAll(ctx, &path);
            op->result = static_cast<int16_t>(CX_HOLDER_LIVE);
            *result = CX_HOLDER_LIVE;
            return Step::Done;
          }
          Bytes f(kb, kb + proper);
          f.insert(f.end(), part, part + rps);
          const DBKEY leaf = pos.dbkey;
          releaseAll(ctx, &path);
          removeHolder(ctx, op, f, rps, tag, leaf);
          return Step::Again;
        }
      }
    }
  }
  // The position of the whole entry, rowid part and info included.
  pos.key = kb;
  pos.keyLength = op->keyLength;
  pos.rowidSize = tags ? op->rowidSize : 0;
  pos.infoSize = op->infoSize;
  pos.flags = flags;
  // Only an entry that begins with the key proper may sort below the key
  // with its rowid part; before any other, the position stands.
  if (unique && sharesProper) cxFindEntry(&pos);
  // The room check's extracs goes into the note: nothing changes the leaf
  // in between.
  int extraCs = -1;
  int fits = cxCheckInsert(ctx, &pos, tagAdd, 0, nullptr, 1, &extraCs);
  if (fits != 0 && unique && !seen->is(pos)) {
    if (holdsHolder(&pos)) {
      fits = cxCheckInsert(ctx, &pos, tagAdd, 0, nullptr, 0, &extraCs);
    } else {
      *seen = {pos.block, pos.dbkey, updateCounter(pos.block)};
    }
  }
  if (fits == 0) {
    cxReleaseAbove(ctx, &path);
    cxUpgradeLock(ctx, &path);
    if (cxInsertEntry(ctx, &pos, tagAdd ? 1 : 0, &desc, attrOf(op), extraCs) != 0) {
      // The leaf does not hold the place the search gave: never answered
      // as an insert made.
      const int offset = static_cast<int>(pos.entry - entriesStart(pos.ixblk));
      const long long at = pos.dbkey;
      releaseAll(ctx, &path);
      dsmFatalMsgnCallBack(ctx, kMsgEntryNotPut, {int(op->keyDesc->index), offset, at});
    }
    if (op->cursor) {
      // Remembered for the fast path only at the end of the rightmost leaf.
      uint8_t* const end = entriesEnd(pos.ixblk, pos.dataLength);
      bool rightmost = !tagAdd && nextEntry(pos.entry, end) >= end;
      for (int l = 0; l < path.level && rightmost; ++l) rightmost = path.levels[l].neighbour == -1;
      op->cursor->lastInsertLeaf = rightmost ? pos.dbkey : 0;
      op->cursor->lastInsertUpdate = updateCounter(pos.block);
      op->cursor->index = op->keyDesc->index;
    }
    releaseAll(ctx, &path);
    *result = 0;
    return Step::Done;
  }
  if (optimistic || (path.level > 0 && path.locked == 0)) {
    releaseAll(ctx, &path);
    return Step::Pessimistic;
  }
  cxUpgradeLock(ctx, &path);
  int split = 0;
  {
    const IndexOpMark mark(ctx, &path);
    split = cxSplit(ctx, op, &pos, &path, tagAdd ? 1 : 0);
  }
  releaseAll(ctx, &path);
  if (op->cursor) op->cursor->lastInsertLeaf = 0;
  *result = split;
  return Step::Done;
}

// Inserts the separator (`key`, child `child`) into the block at `level`
// of the path, which is held exclusively, splitting it (and above it) when
// it has no room. 0 or -1.
int separatorInto(dsmContext* ctx, cxIndexOp* op, cxSearchPath* path, int level,
                  const uint8_t* key, int keyLength, DBKEY child, SplitBlocks* blocks) {
  // The parent of a split block is held: its child was unsafe.
  if (level < 0 || !path->levels[level].buffer) fatalNoParent(ctx, op->keyDesc->index);
  const cxIndexDesc desc = indexOf(op);
  Bytes kb(key, key + keyLength);
  kb.resize(kb.size() + 8);
  const int childSize = putChild(kb.data() + keyLength, child);
  cxBlockHandle h = levelHandle(ctx, path, level);
  cxEntryPosition pos = positionOver(h, kb.data(), keyLength, 0, 0, 100);
  pos.infoSize = childSize;
  cxFindEntry(&pos);
  int extraCs = -1;
  if (cxCheckInsert(ctx, &pos, 0, 1, nullptr, 1, &extraCs) == 0) {
    if (cxInsertEntry(ctx, &pos, 0, &desc, attrOf(op), extraCs) != 0) {
      return blocks->failed(ctx, op, h.dbkey, "the separator could not be written");
    }
    return 0;
  }
  return splitInsert(ctx, op, path, level, &pos, false, blocks);
}

}  // namespace

int cxSplit(dsmContext* ctx, cxIndexOp* op, cxEntryPosition* pos, cxSearchPath* path, int tagAdd) {
  const cxIndexDesc desc = indexOf(op);
  SplitBlocks blocks;
  blocks.objDbkey = desc.objDbkey;
  const int need = blocksForSplit(ctx, path);
  blocks.taken.reserve(static_cast<size_t>(need));
  for (int i = 0; i < need; ++i) {
    cxBlockHandle h{};
    if (cxGetNewBlock(ctx, desc.area, desc.objDbkey, &h) != 0) {
      blocks.giveBack(ctx);
      return -1;
    }
    blocks.taken.push_back(h);
  }
  const int rc = splitInsert(ctx, op, path, path->level, pos, tagAdd != 0, &blocks);
  blocks.giveBack(ctx);
  return rc;
}

int cxPut(dsmContext* ctx, cxIndexOp* op, int altIndex) {
  if (altIndex > 0) {
    dsmMsgdCallBack(ctx, "%GASA Can't use altixnum anymore");
    return -1;
  }
  const bool tags = (op->flags & CX_OP_TAGS) != 0;
  const int proper = op->keyLength - (tags ? op->rowidSize : 0);
  if (proper > maxKeySize(ctx) - 8) {
    dsmFatalMsgnCallBack(ctx, kMsgKeyTooLong, {int(op->keyDesc->index), proper, maxKeySize(ctx) - 8});
  }
  const int allowedInfo = tags ? 1 : 8;
  if (op->infoSize > allowedInfo) {
    dsmFatalMsgnCallBack(ctx, kMsgInfoTooLong, {int(op->keyDesc->index), int(op->infoSize), allowedInfo});
  }
  op->result = 0;
  // A split's upgrade to update (cxUpgradeLock) is given back with it. A
  // call without undo runs inside an operation that holds the lock.
  std::optional<rlTXEHold> txe;
  if (!(op->flags & CX_OP_NOUNDO)) txe.emplace(ctx, TXE_SHARE, kTxeKeyAdd);
  // The key then its info, as the entry holds them: on the stack, every
  // key of an index fits its room.
  uint8_t kbInline[kFullKeyRoom + 8];
  Bytes kbHeap;
  uint8_t* kb = kbInline;
  const size_t kbSize = size_t{op->keyLength} + op->infoSize;
  if (kbSize > sizeof kbInline) {
    kbHeap.resize(kbSize);
    kb = kbHeap.data();
  }
  std::memcpy(kb, op->key, op->keyLength);
  if (op->infoSize > 0) std::memcpy(kb + op->keyLength, op->info, op->infoSize);
  int result = 0;
  // An entry added (not a duplicate, which a mode-2 index answers with 0)
  // counts a create.
  auto done = [&](int r) {
    if (r == 0 && op->result != CX_DUPLICATE) cxCountStat(ctx, op->keyDesc->index, CX_STAT_CREATE);
    return r;
  };
  Step step = Step::Again;
  NoHolders seen;
  if (op->flags & CX_OP_TARGET) step = fastPath(ctx, op, kb, &result);
  if (step == Step::Done) return done(result);
  if (step == Step::Again) {
    // The chain's first block is purged; an empty chain (the usual case) is
    // known without locking the object block.
    const int32_t area = op->keyDesc->area;
    if (!deleteChainEmpty(ctx, area, static_cast<DBKEY>(op->keyDesc->objectBlock))) {
      int64_t counter = 1;
      cxRemoveFromDeleteChain(ctx, area, op->keyDesc, &counter);
    }
    do {
      step = insertPass(ctx, op, kb, true, &seen, &result);
    } while (step == Step::Again);
    if (step == Step::Done) return done(result);
  }
  if (bkAreaDescOf(ctx, op->keyDesc->area)->version > 1) {
    bkAcEnsureFreeBlocks(ctx, op->keyDesc->area, static_cast<DBKEY>(op->keyDesc->objectBlock),
                         kFreeBlocksBeforeSplit, FREECHN);
  }
  // The pessimistic pass keeps unsafe ancestors; a leaf found unsafe
  // after its parent went is tried again keeping every ancestor.
  bool keepAll = false;
  for (;;) {
    const uint32_t saved = op->flags;
    if (keepAll) op->flags |= CX_OP_KEEP;
    step = insertPass(ctx, op, kb, false, &seen, &result);
    op->flags = saved;
    if (step == Step::Done) return done(result);
    if (step == Step::Pessimistic) keepAll = true;
  }
}

}  // namespace dak
