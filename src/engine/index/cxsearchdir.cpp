// The search directory of an index block and the process's cache of them
// (cxsearchdir.h says when a directory is trusted).
#include "engine/index/cxsearchdir.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/shpool.h"
#include "engine/index/cxtreeint.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bmpool.h"
#include "runtime/alloc.h"
#include "runtime/byteorder.h"
#include "runtime/testhold.h"

namespace dak {

namespace {

// Room for one full key; a longer one is damage (as in the block scan).
constexpr int kFullKeyRoom = 4096;
// Bytes from a restart point its walk is asked for ahead: the walk passes
// about a step of entries, some ten to twenty bytes each with short keys.
constexpr ptrdiff_t kWalkBytes = 256;

// Eight bytes of a key from `from` on, big-endian, 0 past its end: as
// numbers they order as the bytes do, a key ending first below.
[[gnu::always_inline]] inline uint64_t headOf(const uint8_t* key, int length, int from) {
  if (from >= 0 && length - from >= 8) return static_cast<uint64_t>(xlng64(key + from));
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | (from + i < length ? key[from + i] : 0);
  return v;
}

// A point's head: an empty key's is all zeros, any other's starts after the
// `skip` bytes every non-empty point key begins with.
uint64_t pointHead(const uint8_t* key, int length, int skip) { return headOf(key, length, length ? skip : 0); }

// Whether a point key fits the heads' layout: empty, or beginning with the
// reference key's first `skip` bytes.
bool sharesSkipBytes(const uint8_t* key, int length, const uint8_t* reference, int skip) {
  return length == 0 || (reference && length >= skip && std::memcmp(key, reference, size_t(skip)) == 0);
}

// The answer of a search, noting how many entries its walk passed from
// the ordinal it started at.
int finishWalk(int rc, const cxEntryPosition* pos, int32_t from, int32_t* walked, int32_t* point = nullptr,
               int32_t at = -1) {
  if (walked) *walked = pos->ordinal - from;
  if (point) *point = at;
  return rc;
}

}  // namespace

void cxSearchDirBuild(cxSearchDir* dir, const idxblk* ixblk, int32_t dataLength) {
  dir->points.clear();
  dir->keys.clear();
  dir->heads.clear();
  dir->count = 0;
  dir->stride = 0;
  dir->skip = 0;
  dir->reference = -1;
  dir->usable = false;
  idxblk* ix = const_cast<idxblk*>(ixblk);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(ix);
  const uint8_t* end = cxtree::entriesEnd(ix, dataLength);
  // The points, and their keys one after another; then the keys at one
  // stride, which the longest point key sets.
  std::vector<cxSearchDir::Point>& points = dir->points;
  thread_local std::vector<uint8_t> keys;
  keys.clear();
  const uint8_t* const dataEnd = base + dataLength;
  uint8_t full[kFullKeyRoom];
  int fullLength = 0;
  int maxLength = 0;
  int32_t ordinal = 0;
  const uint8_t* prev = nullptr;
  for (const uint8_t* p = cxtree::entriesStart(ix); p < end; ++ordinal) {
    cxEntryFields f;
    if (cxEntryMeasure(p, end, &f) != 0 || f.cs > fullLength || f.cs + f.ks > kFullKeyRoom) {
      points.clear();
      return;
    }
    cxtree::copyKeyBytes(full + f.cs, p + f.hs, f.ks, p + f.hs + 16 <= dataEnd && f.cs + 16 <= kFullKeyRoom);
    fullLength = f.cs + f.ks;
    if (ordinal % CX_DIR_STEP == 0) {
      points.push_back({static_cast<int32_t>(p - base), prev ? static_cast<int32_t>(prev - base) : -1,
                        ordinal, fullLength});
      keys.insert(keys.end(), full, full + fullLength);
      maxLength = std::max(maxLength, fullLength);
    }
    prev = p;
    p += f.hs + f.ks + f.is;
  }
  dir->count = static_cast<int32_t>(points.size());
  // At least one word a key, so that every point's key has an address even
  // when all of them are empty (comparisons of no bytes still name one).
  dir->stride = static_cast<int32_t>((std::max<size_t>(size_t(maxLength), 1) + 7) & ~size_t{7});
  dir->keys.assign(size_t(dir->count) * size_t(dir->stride), 0);
  size_t keyAt = 0;
  for (int32_t i = 0; i < dir->count; ++i) {
    const cxSearchDir::Point& pt = points[size_t(i)];
    // An empty key has no bytes to copy (and `keys` may have no storage).
    if (pt.keyLength > 0) {
      std::memcpy(dir->keys.data() + size_t(i) * size_t(dir->stride), keys.data() + keyAt,
                  size_t(pt.keyLength));
    }
    keyAt += size_t(pt.keyLength);
  }
  // The bytes every non-empty point key begins with, then the heads.
  for (int32_t i = 0; i < dir->count; ++i) {
    const int length = dir->point(i).keyLength;
    if (length == 0) continue;
    if (dir->reference < 0) {
      dir->reference = i;
      dir->skip = length;
    } else {
      const uint8_t* a = dir->key(dir->reference);
      const uint8_t* b = dir->key(i);
      const int n = std::min<int>(dir->skip, length);
      dir->skip = static_cast<int32_t>(std::mismatch(a, a + n, b).first - a);
    }
  }
  dir->heads.resize(size_t(dir->count));
  for (int32_t i = 0; i < dir->count; ++i) {
    const int length = dir->point(i).keyLength;
    dir->heads[size_t(i)] = pointHead(dir->key(i), length, dir->skip);
  }
  dir->usable = true;
}

int cxSearchDirFind(const cxSearchDir* dir, cxEntryPosition* pos, int32_t* walked, int32_t* point) {
  if (!dir->usable || dir->count == 0) return finishWalk(cxFindEntry(pos), pos, 0, walked, point);
  const uint8_t* key = pos->key;
  const int keyLength = pos->keyLength;
  const int rps = pos->rowidSize;
  // The bytes of the key proper: an entry sharing them may sort by the
  // holder rule, which only the scan applies.
  const bool rowids = pos->ixblk->ih_bot && (rps == CX_ROWID3 || rps == CX_ROWID8);
  const int proper = rowids ? keyLength - rps : keyLength + 1;
  // A point is passed when its key is below the search key by a byte inside
  // the key proper (or is a proper prefix of it there): entries are in byte
  // order up to the key proper, so the passed points are a leading run.
  // When the key begins with the bytes the point keys share, two
  // different heads decide without the record: the first differing byte,
  // unless one key ended before it, where the shorter one is below.
  const int skip = dir->skip;
  const bool sharesSkip = dir->reference >= 0 && keyLength >= skip &&
                          cxtree::commonPrefix(key, skip, dir->key(dir->reference), skip) == skip;
  const uint64_t keyHead = sharesSkip ? headOf(key, keyLength, skip) : 0;
  auto passed = [&](int32_t i, int* shared) __attribute__((always_inline)) {
    if (sharesSkip) {
      const uint64_t h = dir->heads[size_t(i)];
      if (h != keyHead) {
        const int differ = skip + __builtin_clzll(h ^ keyHead) / 8;
        const int at = std::min({differ, dir->point(i).keyLength, keyLength});
        *shared = at;
        return h < keyHead && at < proper;
      }
    }
    const cxSearchDir::Point& pt = dir->point(i);
    const uint8_t* k = dir->key(i);
    const int n = std::min(pt.keyLength, keyLength);
    const int at = static_cast<int>(std::mismatch(k, k + n, key).first - k);
    *shared = at;
    const bool below = at < n ? k[at] < key[at] : pt.keyLength < keyLength;
    return below && at < proper;
  };
  // The probes ask only whether a point is passed. Of two different heads
  // that is `passed` without its shared count: the head below the key's,
  // and the first difference (skip + the leading equal bytes of the heads)
  // or the end of either key before `proper`. The mask keeps the head bytes
  // before `proper`: a difference there is one before it.
  const int properBytes = proper - skip;
  // (A key that ends before `proper` is at < proper whatever the heads.)
  const uint64_t properMask = properBytes >= 8 || keyLength < proper ? ~uint64_t{0}
                              : properBytes <= 0                     ? 0
                                                 : ~uint64_t{0} << (64 - 8 * properBytes);
  int shared = 0;
  int32_t lo = 0, hi = dir->count;
  if (sharesSkip) {
    const uint64_t* heads = dir->heads.data();
    while (lo < hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      const uint64_t h = heads[mid];
      bool pass;
      if (h != keyHead) [[likely]] {
        pass = h < keyHead && (((h ^ keyHead) & properMask) != 0 || dir->point(mid).keyLength < proper);
      } else {
        pass = passed(mid, &shared);
      }
      if (pass) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  } else {
    while (lo < hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      if (passed(mid, &shared)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  }
  if (lo == 0) return finishWalk(cxFindEntry(pos), pos, 0, walked, point);
  // The walk resumes after the last passed point probed, which is lo - 1,
  // with the bytes it shares with the key.
  int cp = 0;
  passed(lo - 1, &cp);
  const cxSearchDir::Point& r = dir->point(lo - 1);
  uint8_t* base = reinterpret_cast<uint8_t*>(pos->ixblk);
  uint8_t* at = base + r.offset;
  uint8_t* end = cxtree::entriesEnd(pos->ixblk, pos->dataLength);
  // The walk reads on from the point, some entries, into the lines after
  // its own: asked for together, their misses overlap instead of coming
  // one after another as the walk reaches them.
  cxtree::prefetchLines(at, std::min(end - at, kWalkBytes));
  cxEntryFields f;
  if (cxEntryMeasure(at, end, &f) != 0) return finishWalk(cxFindEntry(pos), pos, 0, walked, point);
  const int32_t from = r.ordinal + 1;
  const int rc = cxFindEntryFrom(pos, at + f.hs + f.ks + f.is, at,
                                 r.prevOffset >= 0 ? base + r.prevOffset : nullptr, cp, from);
  return finishWalk(rc, pos, from, walked, point, lo - 1);
}

bool cxSearchDirSplitGap(cxSearchDir* dir, const idxblk* ixblk, int32_t dataLength, int32_t from) {
  if (!dir->usable || from < 0 || from >= dir->count) return false;
  idxblk* ix = const_cast<idxblk*>(ixblk);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(ix);
  const uint8_t* end = cxtree::entriesEnd(ix, dataLength);
  const uint8_t* stop = from + 1 < dir->count ? base + dir->point(from + 1).offset : end;
  const cxSearchDir::Point r = dir->point(from);
  const int skip = dir->skip;
  const uint8_t* reference = dir->reference >= 0 ? dir->key(dir->reference) : nullptr;
  // The gap's entries from the point on, their full keys rebuilt from the
  // point's; the new points and their keys (at the stride) aside until the
  // whole gap has walked cleanly.
  thread_local std::vector<cxSearchDir::Point> added;
  thread_local std::vector<uint8_t> addedKeys;
  added.clear();
  addedKeys.clear();
  uint8_t full[kFullKeyRoom];
  if (r.keyLength > 0) std::memcpy(full, dir->key(from), size_t(r.keyLength));
  int fullLength = r.keyLength;
  const uint8_t* p = base + r.offset;
  const uint8_t* prev = nullptr;
  for (int32_t ordinal = r.ordinal; p < stop; ++ordinal) {
    cxEntryFields f;
    if (cxEntryMeasure(p, end, &f) != 0 || f.cs > fullLength || f.cs + f.ks > kFullKeyRoom) return false;
    std::memcpy(full + f.cs, p + f.hs, static_cast<size_t>(f.ks));
    fullLength = f.cs + f.ks;
    if (prev && (ordinal - r.ordinal) % CX_DIR_STEP == 0) {
      if (fullLength > dir->stride) return false;
      if (!sharesSkipBytes(full, fullLength, reference, skip)) return false;
      added.push_back({static_cast<int32_t>(p - base), static_cast<int32_t>(prev - base), ordinal, fullLength});
      addedKeys.insert(addedKeys.end(), full, full + fullLength);
      addedKeys.resize(added.size() * size_t(dir->stride), 0);
    }
    prev = p;
    p += f.hs + f.ks + f.is;
  }
  // The walk must land on the next point (or the end) exactly.
  if (p != stop || added.empty()) return false;
  const size_t at = size_t(from) + 1;
  const size_t stride = size_t(dir->stride);
  dir->points.insert(dir->points.begin() + static_cast<ptrdiff_t>(at), added.begin(), added.end());
  dir->keys.insert(dir->keys.begin() + static_cast<ptrdiff_t>(at * stride), addedKeys.begin(), addedKeys.end());
  std::vector<uint64_t> heads(added.size());
  for (size_t i = 0; i < added.size(); ++i) {
    const int length = added[i].keyLength;
    heads[i] = pointHead(addedKeys.data() + i * stride, length, skip);
  }
  dir->heads.insert(dir->heads.begin() + static_cast<ptrdiff_t>(at), heads.begin(), heads.end());
  dir->count = static_cast<int32_t>(dir->points.size());
  return true;
}

namespace {

cxSearchDir::Point* pointAt(cxSearchDir* dir, int32_t i) {
  return &dir->points[size_t(i)];
}

// The first point at or after `offset`: the points lie in offset order.
int32_t firstFrom(cxSearchDir* dir, int32_t offset) {
  int32_t lo = 0, hi = dir->count;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (pointAt(dir, mid)->offset < offset) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

void cxSearchDirEntryAdded(cxSearchDir* dir, int32_t offset, int32_t length, int32_t extracs) {
  const int32_t delta = length - extracs;
  int32_t i = firstFrom(dir, offset);
  // Only the entry that was at offset, or the one after it, can be a point
  // whose entry or predecessor is at offset: the points' offsets and
  // predecessors both rise, so those come first.
  for (; i < dir->count; ++i) {
    cxSearchDir::Point* pt = pointAt(dir, i);
    if (pt->prevOffset > offset) break;
    // The entry that was at offset now follows the new one.
    if (pt->offset == offset) {
      pt->prevOffset = offset;
      pt->offset = offset + length;
    } else {
      pt->prevOffset = pt->prevOffset == offset ? offset + length : pt->prevOffset + delta;
      pt->offset += delta;
    }
    ++pt->ordinal;
  }
  // Every later point and its predecessor lie past the entry: they move by
  // what the two entries take together (one step per point on every insert).
  // A point is four 32-bit fields: one vector add moves all of it (offset
  // and predecessor by delta, ordinal by one, key length as it is).
  using Lanes = int32_t __attribute__((vector_size(16)));
  static_assert(sizeof(Lanes) == sizeof(cxSearchDir::Point) && offsetof(cxSearchDir::Point, offset) == 0 &&
                offsetof(cxSearchDir::Point, prevOffset) == 4 && offsetof(cxSearchDir::Point, ordinal) == 8);
  const Lanes step = {delta, delta, 1, 0};
  cxSearchDir::Point* const points = dir->points.data();
  // The count in a local: the stores into the points could otherwise be
  // stores into the directory, and the loop would read it again each time.
  // Four points a round keep the loop's own count and branch off most of them.
  const int32_t count = dir->count;
  int32_t k = i;
  auto move = [&](int32_t at) __attribute__((always_inline)) {
    Lanes v;
    std::memcpy(&v, &points[at], sizeof v);
    v += step;
    std::memcpy(&points[at], &v, sizeof v);
  };
  for (; k + 4 <= count; k += 4) {
    move(k);
    move(k + 1);
    move(k + 2);
    move(k + 3);
  }
  for (; k < count; ++k) move(k);
}

void cxSearchDirEntryResized(cxSearchDir* dir, int32_t offset, int32_t delta) {
  for (int32_t i = 0; i < dir->count; ++i) {
    cxSearchDir::Point* pt = pointAt(dir, i);
    if (pt->offset <= offset) continue;
    if (pt->prevOffset > offset) pt->prevOffset += delta;
    pt->offset += delta;
  }
}

bool cxSearchDirEntryRemoved(cxSearchDir* dir, int32_t offset, int32_t length, int32_t extracs) {
  const int32_t delta = length - extracs;
  for (int32_t i = 0; i < dir->count; ++i) {
    const cxSearchDir::Point* pt = pointAt(dir, i);
    if (pt->offset == offset || pt->prevOffset == offset) return false;
  }
  for (int32_t i = 0; i < dir->count; ++i) {
    cxSearchDir::Point* pt = pointAt(dir, i);
    if (pt->offset < offset) continue;
    // The entry after the one removed takes its place; those after it
    // move by what the two gave up together.
    if (pt->prevOffset == offset + length) {
      pt->prevOffset = offset;
    } else if (pt->prevOffset > offset) {
      pt->prevOffset -= delta;
    }
    pt->offset -= delta;
    --pt->ordinal;
  }
  return true;
}

namespace {

// One block's directory and what it was built from.
struct Slot {
  const uint8_t* block = nullptr;  // the buffer memory it was built in
  const void* control = nullptr;   // that buffer's control block (read by the block's lock)
  uint32_t updctr = 0;
  int32_t dataLength = 0;
  idxblk header{};
  bool changing = false;  // a note handler is changing the block: not searched through
  cxSearchDir dir;
};

// Blocks by area and dbkey, whatever buffer holds them: a note handler
// drops a block's directory wherever the block was searched before.
struct SlotKey {
  int32_t area;
  DBKEY dbkey;
  bool operator==(const SlotKey& o) const { return area == o.area && dbkey == o.dbkey; }
};
struct SlotHash {
  size_t operator()(const SlotKey& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.dbkey) * 0x9E3779B97F4A7C15ull ^
                                 static_cast<uint64_t>(k.area));
  }
};

using SlotMap = std::unordered_map<SlotKey, Slot, SlotHash>;

// The cache's lock. Its holders run a few hundred instructions (a build a
// few thousand) and the single-user engine never waits on it, while the
// calls of a pthread mutex cost more than the lookup they guard, taken at
// every level of every descent. A waiter yields while the holder runs.
class CacheLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// The lock as every caller holds it. The exit road of a terminate signal
// clears the cache under the same lock (the buffer pool's release), and a
// handler may run at the end of any heap call made while it is held (a
// build allocates): the handler waits instead, as for the heap, until the
// lock is let go (the mark is made first, so it ends after the unlock).
struct CacheHeld {
  explicit CacheHeld(CacheLock& l) : hold(l) {}
  UtHeapCall signalsWait;
  std::lock_guard<CacheLock> hold;
};

struct Cache {
  CacheLock lock;
  SlotMap slots;
  // The block each buffer's memory last held a directory for: a block read
  // into that memory ends the other's directory, so the cache holds no
  // more directories than the pool has buffers.
  std::unordered_map<const uint8_t*, SlotKey> owners;

  // Every slot leaves through here, so that `erasures` counts it and the
  // memo forgets it.
  void erase(SlotMap::iterator it) {
    MemoSet& set = memo[memoIndex(it->first)];
    for (Memo& m : set.ways) {
      if (m.is(it->first)) m = Memo{};
    }
    slots.erase(it);
    ++erasures;
  }
  // Every slot gone at once (the map cleared): the memo with them.
  void clearAll() {
    slots.clear();
    owners.clear();
    std::fill(std::begin(memo), std::end(memo), MemoSet{});
    ++erasures;
  }
  // Forgets the slot at `it` and its memory's owner entry.
  void forget(SlotMap::iterator it) {
    auto o = owners.find(it->second.block);
    if (o != owners.end() && o->second == it->first) owners.erase(o);
    erase(it);
  }
  int64_t builds = 0, hits = 0, scans = 0, kept = 0, rebuilds = 0, splits = 0, memoHits = 0;
  // Slots erased so far: a slot's address known at one count is good while
  // the count stands (unordered_map nodes move only when erased).
  uint64_t erasures = 0;

  // A memo entry: a recent key, its slot, and where a search of the
  // slot's block reads first (the block's first line, the heads of the
  // first probes, the reference key). A prefetch before the block's lock
  // reads those here, one miss, instead of the slot's node after the
  // memo's. They are the slot's as it is: whatever moves them (the block
  // in other memory, a directory built) aims the entry again (`aim`).
  // The key's two fields lie apart, so that the entry keeps to its line.
  struct Memo {
    DBKEY dbkey = 0;
    int32_t area = 0;
    uint16_t headLines = 0;   // lines the heads take
    uint16_t pointLines = 0;  // lines the points take
    Slot* slot = nullptr;
    const uint8_t* block = nullptr;
    const void* control = nullptr;
    const uint64_t* heads = nullptr;
    const uint8_t* referenceKey = nullptr;  // null: no reference point
    const cxSearchDir::Point* points = nullptr;

    Memo() = default;
    Memo(const SlotKey& key, Slot* s) : dbkey(key.dbkey), area(key.area), slot(s) {}
    bool is(const SlotKey& key) const { return dbkey == key.dbkey && area == key.area; }
    SlotKey key() const { return SlotKey{area, dbkey}; }
    void aim(const Slot& s) {
      block = s.block;
      control = s.control;
      heads = s.dir.heads.data();
      // (A block of at most 2^15 bytes of entries holds fewer than 2^12
      // points: their heads and points take fewer than 2^16 lines.)
      headLines = static_cast<uint16_t>((s.dir.heads.size() * sizeof(uint64_t) + 63) / 64);
      referenceKey = s.dir.reference >= 0 ? s.dir.key(s.dir.reference) : nullptr;
      points = s.dir.points.data();
      pointLines = static_cast<uint16_t>((s.dir.points.size() * sizeof(cxSearchDir::Point) + 63) / 64);
    }
    bool aimedAt(const Slot& s) const {
      Memo now;
      now.aim(s);
      return block == now.block && control == now.control && heads == now.heads &&
             headLines == now.headLines && referenceKey == now.referenceKey && points == now.points &&
             pointLines == now.pointLines;
    }
  };

  // The slot of `key`, made when missing, and its memo entry in `*way`. A
  // descent asks at every level, and the map's search (hash, bucket, a
  // chain of nodes compared) costs more than the rest of the level's
  // lookup: a memo of recent keys, two ways a set, answers first. An
  // erased slot leaves the memo (`erase`), so an entry always names a live
  // slot of its key: a split, which erases the directories of the blocks
  // it changes, leaves the memo's other blocks known.
  Slot& slotOf(const SlotKey& key, Memo** way) {
    MemoSet& set = memo[memoIndex(key)];
    for (Memo& m : set.ways) {
      if (m.slot && m.is(key)) {
        ++memoHits;
        *way = &m;
        return *m.slot;
      }
    }
    Slot& s = slots[key];
    set.ways[1] = set.ways[0];  // the older way goes
    set.ways[0] = Memo(key, &s);
    set.ways[0].aim(s);
    *way = &set.ways[0];
    return s;
  }
  // Whether every memo entry names the map's slot of its key, in its
  // key's set, and is aimed where that slot's search reads (for tests).
  bool memoSound() const {
    for (size_t i = 0; i < std::size(memo); ++i) {
      for (const Memo& m : memo[i].ways) {
        if (!m.slot) continue;
        const auto it = slots.find(m.key());
        if (it == slots.end() || &it->second != m.slot || memoIndex(m.key()) != i) return false;
        if (!m.aimedAt(it->second)) return false;
      }
    }
    return true;
  }
  // The memo entry of `key` when the memo knows it, else null.
  const Memo* memoFind(const SlotKey& key) const {
    const MemoSet& set = memo[memoIndex(key)];
    for (const Memo& m : set.ways) {
      if (m.slot && m.is(key)) return &m;
    }
    return nullptr;
  }

 private:
  static constexpr int kMemoBits = 12;
  // A way a line, the set's two lines together.
  struct alignas(128) MemoSet {
    alignas(64) Memo ways[2];
  };
  static_assert(sizeof(Memo) <= 64);
  static_assert(sizeof(MemoSet) == 128);
  // A dbkey's low bits are zero (the rows of a block): the index comes
  // from the product's high bits.
  static size_t memoIndex(const SlotKey& k) {
    const uint64_t mixed = (static_cast<uint64_t>(k.dbkey) ^ (static_cast<uint64_t>(uint32_t(k.area)) << 48)) *
                           0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(mixed >> (64 - kMemoBits));
  }
  MemoSet memo[size_t{1} << kMemoBits];
};

// The slot this thread's last cached search used: the leaf an insert then
// changes, found again without a map search.
struct LastSlot {
  SlotKey key{};
  Slot* slot = nullptr;
  uint64_t erasures = 0;
};
thread_local LastSlot lastSlot;

// The cache in memory of its own, advised for huge pages: every level of
// every descent reads a memo line, at random over the memo, whose small
// pages would cost a page walk nearly every time. Only a hint: where the
// system has none, the memory keeps small pages.
size_t cacheAdvised = 0;  // bytes of the cache's memory advised (0: none)
Cache* newCache() {
  const size_t size = (sizeof(Cache) + kDsmHugePage - 1) & ~size_t{kDsmHugePage - 1};
  void* p = std::aligned_alloc(kDsmHugePage, size);
  if (!p) return new Cache;
  dsmAdviseHugePages(p, size);
  cacheAdvised = size;
  return new (p) Cache;
}

[[gnu::always_inline]] inline Cache& cache() {
  static Cache* c = newCache();  // outlives every pool freed at exit
  return *c;
}

// memcmp(&kept, now, sizeof kept) == 0 of two index headers, without the call.
inline bool sameHeader(const idxblk& kept, const idxblk* now) {
  static_assert(sizeof(idxblk) == 12);
  uint64_t a8, b8;
  uint32_t a4, b4;
  std::memcpy(&a8, &kept, 8);
  std::memcpy(&b8, now, 8);
  std::memcpy(&a4, reinterpret_cast<const uint8_t*>(&kept) + 8, 4);
  std::memcpy(&b4, reinterpret_cast<const uint8_t*>(now) + 8, 4);
  return ((a8 ^ b8) | (a4 ^ b4)) == 0;
}

// The block's own dbkey from its header (a Type I block's first word is
// never the large-dbkey mark, so the Type II reading holds for both).
DBKEY headerDbkey(const uint8_t* block) { return bkBlockDbkey(block, true); }

// Test seam (runtime/testhold.h): with DAKTESTCXHOLD=N the N-th cached
// lookup is held inside the cache's lock.
void testHoldInCache() { DAK_TEST_HOLD("DAKTESTCXHOLD", "cx"); }

}  // namespace

int cxFindEntryCached(dsmContext* ctx, cxEntryPosition* pos) {
  if (!pos->buffer || !pos->block || !cxPoolIsPrivate(ctx)) return cxFindEntry(pos);
  const bktbl* b = bmBuf(ctx, pos->buffer);
  if (!b || b->bt_pblk != pos->block) return cxFindEntry(pos);
  const uint32_t updctr = cxtree::updateCounter(pos->block);
  Cache& c = cache();
  CacheHeld g(c.lock);
  testHoldInCache();
  const SlotKey key{b->bt_area, headerDbkey(pos->block)};
  Cache::Memo* way = nullptr;
  Slot& s = c.slotOf(key, &way);
  lastSlot = {key, &s, c.erasures};
  // A handler's change in progress: its directory is the handler's.
  if (s.changing) return cxFindEntry(pos);
  const bool same = s.block == pos->block && s.updctr == updctr &&
                    s.dataLength == pos->dataLength &&
                    sameHeader(s.header, pos->ixblk);
  if (!same) {
    if (s.block != pos->block) {
      // The block is in other memory now; whatever that memory held goes.
      auto mine = c.owners.find(s.block);
      if (mine != c.owners.end() && mine->second == key) c.owners.erase(mine);
      auto [o, made] = c.owners.try_emplace(pos->block, key);
      if (!made && !(o->second == key)) {
        auto other = c.slots.find(o->second);
        if (other != c.slots.end()) c.erase(other);
        o->second = key;
      }
    }
    s.block = pos->block;
    s.control = b;
    s.updctr = updctr;
    s.dataLength = pos->dataLength;
    std::memcpy(&s.header, pos->ixblk, sizeof s.header);
    cxSearchDirBuild(&s.dir, pos->ixblk, pos->dataLength);
    ++c.builds;
    way->aim(s);
  }
  if (!s.dir.usable) {
    ++c.scans;
    return cxFindEntry(pos);
  }
  ++c.hits;
  int32_t walked = 0, from = -1;
  const int rc = cxSearchDirFind(&s.dir, pos, &walked, &from);
  // The points stay where they were built while entries go in between
  // them (and a removal may drop one): once a walk grows this long its gap
  // gets points of its own, from the bytes just searched, still held (a
  // walk of the gap alone: the rest of the block keeps its points), or
  // failing that the block is measured again.
  if (walked > CX_DIR_LONG_WALK) {
    if (cxSearchDirSplitGap(&s.dir, pos->ixblk, pos->dataLength, from)) {
      ++c.splits;
    } else {
      cxSearchDirBuild(&s.dir, pos->ixblk, pos->dataLength);
    }
    ++c.rebuilds;
    way->aim(s);
  }
  return rc;
}

void cxSearchDirPrefetch(dsmContext* ctx, int32_t area, DBKEY dbkey, bool change) {
  if (!cxPoolIsPrivate(ctx)) return;
  Cache& c = cache();
  CacheHeld g(c.lock);
  const Cache::Memo* m = c.memoFind(SlotKey{area, dbkey});
  if (!m) return;
  // The buffer's control block, which the block's lock reads once its hash
  // chain leads there, and the block's first two lines (its header, which
  // the lock and the search check first, and the index header after it).
  __builtin_prefetch(m->control);
  __builtin_prefetch(m->block);
  __builtin_prefetch(m->block + 64);
  // The slot itself, which the search reads after the lock: its stamps,
  // then its directory's fields, over as many lines as it spans.
  cxtree::prefetchLines(m->slot, sizeof(Slot));
  // At once the directory's lines a search reads first, instead of one
  // miss after another as the probes reach them: all the heads (the
  // binary search's probes go where the key leads), the reference point's
  // key, and for a change the points (an insert moves every one after the
  // place; a read needs only the one it resumes from, and the rest would
  // only hold up the misses it waits for).
  cxtree::prefetchLines(m->heads, ptrdiff_t{m->headLines} * 64);
  if (m->referenceKey) __builtin_prefetch(m->referenceKey);
  if (change) cxtree::prefetchLines(m->points, ptrdiff_t{m->pointLines} * 64);
}

bool cxSearchDirMatches(const cxSearchDir* dir, const idxblk* ixblk, int32_t dataLength) {
  if (!dir->usable) return true;
  idxblk* ix = const_cast<idxblk*>(ixblk);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(ix);
  const uint8_t* end = cxtree::entriesEnd(ix, dataLength);
  uint8_t full[kFullKeyRoom];
  int fullLength = 0;
  int32_t ordinal = 0, next = 0;
  const uint8_t* prev = nullptr;
  for (const uint8_t* p = cxtree::entriesStart(ix); p < end; ++ordinal) {
    cxEntryFields f;
    if (cxEntryMeasure(p, end, &f) != 0 || f.cs > fullLength || f.cs + f.ks > kFullKeyRoom) return false;
    std::memcpy(full + f.cs, p + f.hs, static_cast<size_t>(f.ks));
    fullLength = f.cs + f.ks;
    if (next < dir->count && dir->point(next).offset == p - base) {
      const cxSearchDir::Point& pt = dir->point(next);
      if (pt.ordinal != ordinal || pt.prevOffset != (prev ? prev - base : -1) ||
          pt.keyLength != fullLength || std::memcmp(dir->key(next), full, size_t(fullLength)) != 0) {
        return false;
      }
      ++next;
    }
    prev = p;
    p += f.hs + f.ks + f.is;
  }
  if (next != dir->count || dir->heads.size() != size_t(dir->count)) return false;
  // The heads: every non-empty point key begins with the reference's first
  // `skip` bytes, and each head is its key's eight bytes after them.
  const uint8_t* reference = dir->reference >= 0 && dir->reference < dir->count ? dir->key(dir->reference) : nullptr;
  if (reference && dir->point(dir->reference).keyLength < dir->skip) return false;
  for (int32_t i = 0; i < dir->count; ++i) {
    const int length = dir->point(i).keyLength;
    if (!sharesSkipBytes(dir->key(i), length, reference, dir->skip)) return false;
    if (dir->heads[size_t(i)] != pointHead(dir->key(i), length, dir->skip)) return false;
  }
  return true;
}

// A directory held while its block changes: the cache's own slot, left in
// place (unordered_map nodes do not move) and marked changing, so that
// putting it back is a stamp and no map operation. The buffer memory's
// owner entry stays meanwhile (the block cannot leave a buffer its handler
// holds).
void cxSearchDirChange::take(int32_t area, const uint8_t* block, const idxblk* ixblk) {
  drop();
  Cache& c = cache();
  const SlotKey key{area, headerDbkey(block)};
  CacheHeld g(c.lock);
  Slot* found = nullptr;
  const LastSlot& last = lastSlot;
  if (last.slot && last.erasures == c.erasures && last.key == key) {
    found = last.slot;  // the block the insert just searched
  } else {
    auto it = c.slots.find(key);
    if (it == c.slots.end()) return;
    found = &it->second;
  }
  Slot& s = *found;
  // Only the directory of the block exactly as it is now can follow it.
  if (s.block == block && !s.changing && s.updctr == cxtree::updateCounter(block) &&
      s.dir.usable && sameHeader(s.header, ixblk)) {
    held_ = {key.area, key.dbkey, &s, c.erasures};
    s.changing = true;
    return;
  }
  auto it = c.slots.find(key);
  if (it != c.slots.end()) c.forget(it);
}

cxSearchDirChange::~cxSearchDirChange() { drop(); }

cxSearchDir* cxSearchDirChange::dir() {
  return held_.slot ? &static_cast<Slot*>(held_.slot)->dir : nullptr;
}

void cxSearchDirChange::drop() {
  if (!held_.slot) return;
  {
    Cache& c = cache();
    CacheHeld g(c.lock);
    auto it = c.slots.find(SlotKey{held_.area, held_.dbkey});
    if (it != c.slots.end() && &it->second == held_.slot) c.forget(it);
  }
  release();
}

void cxSearchDirChange::keep(const idxblk* after) {
  if (!held_.slot) return;
  Cache& c = cache();
  {
    CacheHeld g(c.lock);
    // Still the cache's slot (nothing clears the cache under a handler,
    // but a stale pointer would write freed memory): surely so while no
    // slot was erased since the take, else as a search finds it.
    if (c.erasures != held_.erasures) {
      auto it = c.slots.find(SlotKey{held_.area, held_.dbkey});
      if (it == c.slots.end() || &it->second != held_.slot) {
        release();
        return;
      }
    }
    Slot& s = *static_cast<Slot*>(held_.slot);
    s.updctr = cxtree::updateCounter(s.block) + 1;
    std::memcpy(&s.header, after, sizeof s.header);
    s.changing = false;
    ++c.kept;
  }
  release();
}

void cxSearchDirDrop(int32_t area, const uint8_t* block) {
  Cache& c = cache();
  CacheHeld g(c.lock);
  auto it = c.slots.find(SlotKey{area, headerDbkey(block)});
  if (it != c.slots.end()) c.forget(it);
}

bool cxPoolIsPrivate(dsmContext* ctx) {
  const dbcontext* e = ctx ? ctx->pdbcontext : nullptr;
  return e && (e->privMemory || !e->plattbl);
}

void cxSearchDirClear() {
  cxtree::forgetEmptyChains();
  Cache& c = cache();
  CacheHeld g(c.lock);
  c.clearAll();
}

bool cxSearchDirMemoSound() {
  Cache& c = cache();
  CacheHeld g(c.lock);
  return c.memoSound();
}

const void* cxSearchDirCacheMemory(size_t* advised) {
  const void* at = &cache();
  if (advised) *advised = cacheAdvised;
  return at;
}

cxSearchDirStats cxSearchDirCounts() {
  Cache& c = cache();
  CacheHeld g(c.lock);
  return {static_cast<int64_t>(c.slots.size()), c.builds, c.hits, c.scans, c.kept, c.rebuilds, c.splits, c.memoHits};
}

}  // namespace dak
