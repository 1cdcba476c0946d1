// The search directory of an index block: restart points (every
// CX_DIR_STEP-th entry with its offset, ordinal, the offset of the entry
// before it and its full key) kept beside the block in memory, so that a
// search binary-searches the points and walks at most a few entries
// instead of scanning half the block. Nothing of it is ever written: the
// block's bytes and the notes stay as they are.
//
// The directories of pool blocks live in one process-wide cache keyed by
// the block's area and dbkey. A directory is used only while it is provably
// the block's:
//  - every index note handler drops the directory of the block it changes
//    before it touches a byte (cxSearchDirDrop, from the handlers' common
//    entry in cxnotes.cpp), whichever buffer the block was searched in;
//  - each directory carries the buffer memory it was built in, the block's
//    update counter (raised by every note on any block) and its index
//    header, all checked before use, so a block read into another buffer,
//    or changed by a note of another layer, is never searched through an
//    old directory;
//  - building or freeing a buffer pool clears the whole cache (a new pool
//    may reuse the memory of a freed one);
//  - only a pool in the process's own memory (the single-user road) uses
//    it; the shared road, where other processes change blocks, scans.
// A block gets its directory on its first search; entry inserts and
// deletes (the leaf changes of every key added or removed) carry it along
// (cxSearchDirChange), every other change drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/index/cxblock.h"

namespace dak {

struct dsmContext;

// Entries between restart points.
inline constexpr int CX_DIR_STEP = 8;
// A cached search that walks more entries than this from its point gives
// that gap points of its own (or rebuilds the block's directory): inserts
// between points lengthen the walks the points were built to keep short.
inline constexpr int CX_DIR_LONG_WALK = CX_DIR_STEP + CX_DIR_STEP / 2;

struct cxSearchDir {
  // One restart point. The points lie together, apart from their keys: an
  // entry added moves every later point, and a search reads a key only
  // when the heads (below) cannot decide, so the points an insert moves
  // take as few lines as they can.
  struct Point {
    int32_t offset;      // the entry, from the start of the data area
    int32_t prevOffset;  // the entry before it, -1 when none
    int32_t ordinal;     // entries before it
    int32_t keyLength;   // bytes of its full key
  };
  static_assert(sizeof(Point) == 16);
  std::vector<Point> points;   // `count` points
  std::vector<uint8_t> keys;   // their full keys, `stride` bytes each
  int32_t count = 0;
  int32_t stride = 0;
  bool usable = false;  // false: the block did not walk cleanly, scan it
  // The first probes of a search read these instead of the keys: the
  // eight key bytes of each point after the `skip` bytes every non-empty
  // point key begins with (big-endian, 0 past the key's end). The key's
  // length is the point's: the probes seldom need it, and eight bytes a
  // head keep twice as many heads to a line. Point `reference` (-1: none)
  // is a non-empty one.
  std::vector<uint64_t> heads;
  int32_t skip = 0;
  int32_t reference = -1;

  const Point& point(int32_t i) const { return points[size_t(i)]; }
  const uint8_t* key(int32_t i) const { return keys.data() + size_t(i) * size_t(stride); }
};

// Builds the directory of a data area (header and entries): every entry
// measured and its full key rebuilt once. A block whose walk fails (damage)
// gives an unusable directory.
void cxSearchDirBuild(cxSearchDir* dir, const idxblk* ixblk, int32_t dataLength);
// cxFindEntry through the directory of pos's block (built from the same
// bytes): the same answer and the same position fields. `walked`, when
// given, receives the entries the walk passed after its restart point, and
// `from` that point (-1: the walk began at the block's first entry).
int cxSearchDirFind(const cxSearchDir* dir, cxEntryPosition* pos, int32_t* walked = nullptr,
                    int32_t* from = nullptr);
// Adds restart points to the gap after point `from` (up to the next point,
// or the end of the entries), one every CX_DIR_STEP entries from it, as a
// build would space them: the entries put in there since the build made
// its walks long. The directory must be the block's as it is now. False,
// with the directory as it was, when the new points do not fit its layout
// (a key longer than the stride, one not sharing the bytes every point
// key begins with) or the gap does not walk cleanly: the caller builds it
// again.
bool cxSearchDirSplitGap(cxSearchDir* dir, const idxblk* ixblk, int32_t dataLength, int32_t from);

// Keeping a directory through a change of its block (all offsets from the
// start of the data area). An entry of `length` bytes put in at `offset`,
// before the entry that was there, which gave up `extracs` key bytes to it:
// the points at and after it move and count one more entry before them.
void cxSearchDirEntryAdded(cxSearchDir* dir, int32_t offset, int32_t length, int32_t extracs);
// The entry at `offset` grew by `delta` bytes (negative: shrank) in its
// info: the points after it move.
void cxSearchDirEntryResized(cxSearchDir* dir, int32_t offset, int32_t delta);
// The entry of `length` bytes at `offset` taken out, the next one taking
// back `extracs` key bytes: false when the directory cannot follow (the
// entry was a point, or the one after it is a point whose predecessor is
// not known), and must be dropped.
bool cxSearchDirEntryRemoved(cxSearchDir* dir, int32_t offset, int32_t length, int32_t extracs);

// A note handler's change of one block, for the handlers that can keep its
// directory (entry and tag inserts and deletes): made before the handler
// touches the block, it takes the block's directory, when it is the
// block's current one, and marks it changing in the cache (a search meanwhile
// scans instead); the handler tells it what it did, and `keep` stamps it
// with the block as the note leaves it (the update counter one up, as the
// logging of the note makes it). Whatever is not kept is dropped.
class cxSearchDirChange {
 public:
  cxSearchDirChange() = default;
  ~cxSearchDirChange();
  // Takes the directory of the block (its data area at ixblk), marked
  // changing in the cache; one kept only when it is the block's as it is now.
  void take(int32_t area, const uint8_t* block, const idxblk* ixblk);
  cxSearchDirChange(const cxSearchDirChange&) = delete;
  cxSearchDirChange& operator=(const cxSearchDirChange&) = delete;
  // The directory, or null when the block had none in use.
  cxSearchDir* dir();
  // Puts the directory back after the handler changed the block; `after`
  // is the index header as the handler wrote it.
  void keep(const idxblk* after);
  // The directory cannot follow this change.
  void drop();

  // The cache's slot held (null: none; its type is the cache's own), its
  // key and the cache's count of erased slots when taken. Kept in the
  // object, on the handler's stack: a change allocates nothing.
  struct Held {
    int32_t area = 0;
    DBKEY dbkey = 0;
    void* slot = nullptr;
    uint64_t erasures = 0;
  };

 private:
  void release() { held_.slot = nullptr; }
  Held held_{};
};

// True when every point of the directory names an entry of the block with
// its ordinal, the offset of the entry before it and its full key, in
// order, and the heads are those of the point keys (an unusable directory
// is true: it is never used).
bool cxSearchDirMatches(const cxSearchDir* dir, const idxblk* ixblk, int32_t dataLength);

// cxFindEntry of a pool buffer's block (pos->buffer set) through the cache.
int cxFindEntryCached(dsmContext* ctx, cxEntryPosition* pos);
// Asks the memory system for the lines a cached search of the block of
// `area` and `dbkey` reads first (its header, its directory's heads), and
// with `change` the points an entry change then moves, when the cache
// knows where they are: a descent asks before it locks the block, so that
// those misses overlap the lock's own. Changes nothing.
void cxSearchDirPrefetch(dsmContext* ctx, int32_t area, DBKEY dbkey, bool change);
// Forgets the directory of the block of `area` whose image (its header
// names its dbkey) is at `block`, in whatever buffer it was made: a note
// handler is about to change the block.
void cxSearchDirDrop(int32_t area, const uint8_t* block);
// Forgets every directory, and every other fact the index layer keeps
// about pool buffers (a pool is built or freed: its memory may be reused).
void cxSearchDirClear();
// Whether the context's pool is one no other process changes (the private
// road, or no latches at all): only then may a fact about a block be kept
// between calls.
bool cxPoolIsPrivate(dsmContext* ctx);
// Directories in the cache and how the cached searches went, for tests:
// built, answered through a directory, scanned (no usable directory),
// carried through an entry change, rebuilt after a long walk, and blocks
// whose directory the memo of recent blocks found without the map.
struct cxSearchDirStats {
  int64_t directories;
  int64_t builds;
  int64_t hits;
  int64_t scans;
  int64_t kept;
  int64_t rebuilds;  // a long walk measured the block again, or split its gap
  int64_t splits;    // of those, the gaps split without a build
  int64_t memoHits;
};
cxSearchDirStats cxSearchDirCounts();
// Whether every block the memo of recent blocks names is a live
// directory of that block in the cache (for tests).
bool cxSearchDirMemoSound();
// Where the cache and its memo lie, and how many bytes from there are
// advised for huge pages (0 when its own memory could not be had; for
// tests).
const void* cxSearchDirCacheMemory(size_t* advised);

}  // namespace dak
