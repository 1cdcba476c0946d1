// Searching one index block and measuring its entries: cxFindEntry, the
// entry walkers (cxSkipEntry, cxExpandKey), the entry readers (cxDbkeyGet,
// cxGetKey, cxGetInfo), the room check before an insert (cxCheckInsert) and
// the all-holders test (cxCheckLocks) and the leaf walk behind the holder
// purge and the live-entry test (cxLeafWalk). Every walk stays inside the data area
// that the header's entry length and the data length allow, so a damaged
// block ends a walk instead of leading it out of the buffer.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/index/cxblock.h"
#include "engine/index/cxtreeint.h"
#include "engine/index/keyformat.h"

namespace dak {

namespace {

// Room for the full key rebuilt during a walk: above every key the index
// layer makes (maximum key size, rowid part and tag); a longer key is
// damage and ends the walk.
constexpr int kFullKeyRoom = 4096;

using cxtree::commonPrefix;
using cxtree::compareBytes;
using cxtree::entriesEnd;


// An entry's full key f (its rowid part erps bytes) against the search key
// s (rowid part rps bytes): across rowid forms, when both parts are delete
// holders, the bytes before the rowid parts decide, then only the last
// three bytes of each rowid part (the id bytes both forms keep there). A
// live rowid is never a holder: a 64-bit one whose last bytes are a
// holder's id bytes would otherwise be found as that holder, and its
// removal take another transaction's holder out.
int compareLeaf(const uint8_t* f, int fl, int erps, const uint8_t* s, int sl, int rps) {
  if (erps != rps && fl >= erps && sl >= rps && cxIsHolder(f + fl - erps, erps) &&
      cxIsHolder(s + sl - rps, rps)) {
    const int c = compareBytes(f, fl - erps, s, sl - rps);
    if (c != 0) return c;
    return std::memcmp(f + fl - 3, s + sl - 3, 3);
  }
  return compareBytes(f, fl, s, sl);
}

}  // namespace

int cxFindEntry(cxEntryPosition* pos) {
  uint8_t* first = reinterpret_cast<uint8_t*>(pos->ixblk) + IDX_HEADER;
  return cxFindEntryFrom(pos, first, nullptr, nullptr, 0, 0);
}

namespace {

// The walk of cxFindEntryFrom. In a leaf searched with its rowid part
// (kRowids), the cross-form rule of delete holders needs an entry's whole
// key. It can only decide for an entry that shares the search key's key
// proper (`proper` bytes); every other entry is placed as bytes order it.
// The first such entry's full key is the key's first cs bytes and its
// suffix (it shares at least cs bytes with the key); from there on each
// suffix is copied over the last key. Any other search (a branch, a leaf
// searched without its rowid part) places every entry by its bytes: its
// walk is the first loop alone, which no test of the key proper weighs
// down.
template <bool kRowids>
int walkFrom(cxEntryPosition* pos, uint8_t* start, uint8_t* startPrev, uint8_t* startPrevprev,
             int startMatched, int32_t startOrdinal) {
  uint8_t* end = entriesEnd(pos->ixblk, pos->dataLength);
  const uint8_t* key = pos->key;
  const int keyLength = pos->keyLength;
  const int rps = pos->rowidSize;

  // The matched count alone decides most entries: one that shares more
  // with its predecessor than the key does is below the key like it, one
  // that shares less is above it; only an entry that shares exactly as much
  // has its suffix compared. No full key is rebuilt for that.
  int matched = startMatched;
  uint8_t* p = start;
  uint8_t* prev = startPrev;
  uint8_t* prevprev = startPrevprev;
  int32_t ordinal = startOrdinal;
  bool found = false;
  // The entry at p against the key, and the bytes it shares with it.
  auto against = [&](const cxEntryFields& f, int* shared) __attribute__((always_inline)) {
    if (f.cs < matched) {
      *shared = f.cs;
      return 1;
    }
    if (f.cs > matched) {
      *shared = matched;
      return -1;
    }
    const uint8_t* suffix = p + f.hs;
    const uint8_t* rest = key + matched;
    // The suffix bytes the key has too (one bound, not two a byte).
    const int n = std::min(f.ks, keyLength - matched);
    int i = 0;
    while (i < n && suffix[i] == rest[i]) ++i;
    *shared = matched + i;
    if (i == f.ks && *shared == keyLength) return 0;
    // Above: the key ends first, or the entry's byte is the larger one.
    return i < f.ks && (*shared == keyLength || suffix[i] > key[*shared]) ? 1 : -1;
  };
  // Until an entry shares the key proper no full key is kept, and the
  // walk needs nothing but the entries' bytes: its own loop, which the
  // full key's upkeep does not weigh down. The first entry that shares
  // the key proper, unless its bytes decide, goes to the walk below,
  // which measures it again.
  [[maybe_unused]] const int proper = keyLength - rps;
  while (p < end) {
    cxEntryFields f;
    if (cxEntryMeasure(p, end, &f) != 0) goto done;
    int shared;
    const int c = against(f, &shared);
    if (kRowids && shared >= proper && f.cs + f.ks > 0) {
      // The first entry that shares the key proper has cs == matched (the
      // entries before it shared less), so its suffix against the key was
      // the whole comparison of the bytes: in the key's own rowid form that
      // decides, and an entry at or above the key ends the walk without
      // the full key, which only the cross-form rule and the entries after
      // it need.
      if (c < 0 || (f.is64 ? CX_ROWID8 : CX_ROWID3) != rps || f.cs + f.ks > kFullKeyRoom) break;
      found = c == 0;
      goto done;
    }
    if (c == 0) {
      found = true;
      goto done;
    }
    if (c > 0) goto done;
    matched = shared;
    prevprev = prev;
    prev = p;
    ++ordinal;
    p += f.hs + f.ks + f.is;
  }
  if constexpr (kRowids) {
    uint8_t* first = reinterpret_cast<uint8_t*>(pos->ixblk) + IDX_HEADER;
    uint8_t full[kFullKeyRoom];
    int fullLength = -1;  // -1: not kept yet
    while (p < end) {
      cxEntryFields f;
      if (cxEntryMeasure(p, end, &f) != 0) break;
      if (fullLength >= 0) {
        if (f.cs > fullLength || f.cs + f.ks > kFullKeyRoom) break;
        std::memcpy(full + f.cs, p + f.hs, static_cast<size_t>(f.ks));
        fullLength = f.cs + f.ks;
      }
      int shared;  // bytes the entry shares with the key
      int c = against(f, &shared);  // the entry against the key
      if (shared >= proper && f.cs + f.ks > 0) {
        if (fullLength < 0) {
          // The previous entries shared less than the key proper, so this one
          // shares at least its cs bytes with the key.
          if (f.cs + f.ks > kFullKeyRoom) break;
          if (f.cs <= matched) {
            if (f.cs > 0) std::memcpy(full, key, static_cast<size_t>(f.cs));
            std::memcpy(full + f.cs, p + f.hs, static_cast<size_t>(f.ks));
            fullLength = f.cs + f.ks;
          } else {
            fullLength = cxExpandKey(full, first, p, end, kFullKeyRoom);
            if (fullLength < 0) break;
          }
        }
        c = compareLeaf(full, fullLength, f.is64 ? CX_ROWID8 : CX_ROWID3, key, keyLength, rps);
        if (c < 0) shared = commonPrefix(full, fullLength, key, keyLength);
      }
      if (c == 0) {
        found = true;
        break;
      }
      if (c > 0) break;
      matched = shared;
      prevprev = prev;
      prev = p;
      ++ordinal;
      p += f.hs + f.ks + f.is;
    }
  }
done:
  // The walk keeps its state in locals: stores into the position on every
  // entry would stall the next entry's loads.
  pos->entry = p;
  pos->prev = prev;
  pos->prevprev = prevprev;
  pos->ordinal = ordinal;
  pos->matched = matched;
  return found ? CX_FOUND : CX_NOTFOUND;
}

}  // namespace

int cxFindEntryFrom(cxEntryPosition* pos, uint8_t* start, uint8_t* startPrev,
                    uint8_t* startPrevprev, int startMatched, int32_t startOrdinal) {
  const int rps = pos->rowidSize;
  if (pos->ixblk->ih_bot && (rps == CX_ROWID3 || rps == CX_ROWID8))
    return walkFrom<true>(pos, start, startPrev, startPrevprev, startMatched, startOrdinal);
  return walkFrom<false>(pos, start, startPrev, startPrevprev, startMatched, startOrdinal);
}

int cxSkipEntry(const cxEntryPosition* pos, const uint8_t* entry, const uint8_t* next,
                uint8_t* key, int keyRoom, int rebuild) {
  // Both entries are measured against the entries' end the header gives.
  uint8_t* const first = reinterpret_cast<uint8_t*>(pos->ixblk) + IDX_HEADER;
  const uint8_t* const end = entriesEnd(pos->ixblk, pos->dataLength);
  cxEntryFields f{};
  if (entry < first || entry >= end || cxEntryMeasure(entry, end, &f) != 0) return -1;
  int count = 1;
  // 0: the empty first entry.
  if (pos->ixblk->ih_bot && f.is > 0) count = cxInfoCount(entry + f.hs + f.ks, f.is);
  if (rebuild && next) {
    cxEntryFields g{};
    if (next < first || next >= end || cxEntryMeasure(next, end, &g) != 0) return -1;
    if (g.cs + g.ks <= keyRoom) std::memcpy(key + g.cs, next + g.hs, static_cast<size_t>(g.ks));
  }
  return count;
}

int cxExpandKey(uint8_t* key, const uint8_t* first, const uint8_t* entry, const uint8_t* end,
                int length) {
  int fullLength = 0;
  const uint8_t* p = first;
  while (p <= entry) {
    cxEntryFields f;
    if (cxEntryMeasure(p, end, &f) != 0 || f.cs > fullLength) return -1;
    // Only the bytes below `length` are kept; those at and above it are
    // never read back for a shorter prefix.
    if (f.cs < length)
      std::memcpy(key + f.cs, p + f.hs, static_cast<size_t>(std::min(f.ks, length - f.cs)));
    fullLength = f.cs + f.ks;
    if (p == entry) return fullLength;
    p += f.hs + f.ks + f.is;
  }
  return -1;
}

int cxDbkeyGet(const uint8_t* entry, DBKEY* dbkey) {
  const uint8_t* info = cxEntryInfo(entry);
  if (cxEntryInfoSize(entry) == 8) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | info[i];
    *dbkey = static_cast<DBKEY>(v);
  } else {
    const uint32_t v = (uint32_t{info[0]} << 24) | (uint32_t{info[1]} << 16) |
                       (uint32_t{info[2]} << 8) | info[3];
    *dbkey = static_cast<int32_t>(v);
  }
  return 0;
}

bool cxChildGet(const uint8_t* entry, const uint8_t* end, DBKEY* dbkey) {
  cxEntryFields f{};
  if (cxEntryMeasure(entry, end, &f) != 0 || (f.is != 4 && f.is != 8)) return false;
  return cxDbkeyGet(entry, dbkey) == 0;
}

bool cxBranchChildren(const idxblk* ixblk, int32_t dataLength, std::vector<DBKEY>* out) {
  out->clear();
  const uint8_t* first = reinterpret_cast<const uint8_t*>(ixblk) + IDX_HEADER;
  const int32_t lnent = std::max<int32_t>(0, std::min<int32_t>(ixblk->ih_lnent, dataLength - IDX_HEADER));
  const uint8_t* end = first + lnent;
  for (const uint8_t* e = first; e < end;) {
    DBKEY child = 0;
    if (!cxChildGet(e, end, &child)) return false;
    out->push_back(child);
    e += cxEntryLength(e);
  }
  return true;
}

uint8_t* cxFindChildPointer(uint8_t* ixdata, int32_t dataLength, int64_t dbkey, int* size,
                            int maxEntries) {
  idxblk h;
  std::memcpy(&h, ixdata, sizeof h);
  uint8_t* first = ixdata + IDX_HEADER;
  const int32_t lnent = std::max<int32_t>(0, std::min<int32_t>(h.ih_lnent, dataLength - IDX_HEADER));
  const uint8_t* end = first + lnent;
  cxEntryFields f{};
  int n = 0;
  for (uint8_t* e = first; e < end && cxEntryMeasure(e, end, &f) == 0 &&
                           (maxEntries < 0 || n < maxEntries);
       e += f.hs + f.ks + f.is, ++n) {
    uint8_t* info = e + f.hs + f.ks;
    if (f.is == 8 && dbkey >= (int64_t{1} << 31)) {
      uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v = (v << 8) | info[i];
      if (static_cast<int64_t>(v) == dbkey) {
        *size = 8;
        return info;
      }
    } else if (f.is >= 4 && f.is != 8 && dbkey >= 0 && dbkey < (int64_t{1} << 31)) {
      uint8_t* p = info + f.is - 4;
      const uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
      if (v == static_cast<uint32_t>(dbkey)) {
        *size = 4;
        return p;
      }
    }
  }
  return nullptr;
}

int cxGetKey(const uint8_t* entry, uint8_t* out, int room) {
  const int n = std::max(0, std::min(cxEntryKs(entry), room));
  std::memcpy(out, cxEntryKey(entry), static_cast<size_t>(n));
  return n;
}

int cxGetInfo(const uint8_t* entry, uint8_t* out, int room) {
  const int n = std::max(0, std::min(cxEntryInfoSize(entry), room));
  std::memcpy(out, cxEntryInfo(entry), static_cast<size_t>(n));
  return n;
}

namespace {

// cxExtraCs of a position whose entry `f` measures (atEntry: the entry is
// inside the entries and measured cleanly).
int extraCsOf(const cxEntryPosition* pos, bool atEntry, const cxEntryFields& f) {
  if (!atEntry) return 0;
  if (f.cs != pos->matched) return 0;  // it shares no more with the new key than now
  const uint8_t* suffix = pos->entry + f.hs;
  int i = 0;
  while (i < f.ks && pos->matched + i < pos->keyLength && suffix[i] == pos->key[pos->matched + i])
    ++i;
  return i == f.ks ? 0 : i;  // a whole suffix matched: the entry itself, no new entry
}

}  // namespace

int cxExtraCs(const cxEntryPosition* pos) {
  uint8_t* end = entriesEnd(pos->ixblk, pos->dataLength);
  cxEntryFields f{};
  return extraCsOf(pos, pos->entry < end && cxEntryMeasure(pos->entry, end, &f) == 0, f);
}

int cxRoomNeeded(const cxEntryPosition* pos, int tagAdd, int* extraCs) {
  if (extraCs) *extraCs = -1;
  uint8_t* end = entriesEnd(pos->ixblk, pos->dataLength);
  cxEntryFields f{};
  const bool atEntry = pos->entry < end && cxEntryMeasure(pos->entry, end, &f) == 0;
  if (tagAdd) return atEntry && f.is == CX_MAP_SIZE ? 0 : 1;
  // A delete holder of the 3-byte form that a key of the 8-byte form
  // replaces grows by the 5 rowid-part bytes only.
  if (atEntry && pos->ixblk->ih_bot && !f.is64 && pos->rowidSize == CX_ROWID8 &&
      f.cs <= pos->matched) {
    const int kp = f.cs + f.ks - CX_ROWID3;
    const uint8_t* suffix = pos->entry + f.hs;
    if (kp >= f.cs && kp == pos->keyLength - CX_ROWID8 && cxIsHolder(suffix + kp - f.cs, CX_ROWID3) &&
        std::memcmp(suffix, pos->key + f.cs, static_cast<size_t>(kp - f.cs)) == 0)
      return CX_ROWID8 - CX_ROWID3;
  }
  const int extra = extraCsOf(pos, atEntry, f);
  if (extraCs) *extraCs = extra;
  return cxHeadSize(pos->keyLength) + pos->keyLength + pos->infoSize - pos->matched - extra;
}

int cxCheckInsert(dsmContext* ctx, cxEntryPosition* pos, int tagAdd, int separator, int* didPurge,
                  int noPurge, int* extraCs) {
  if (didPurge) *didPurge = 0;
  const int32_t room = pos->dataLength - IDX_HEADER;
  const bool leaf = pos->ixblk->ih_bot != 0;
  for (int attempt = 0;; ++attempt) {
    const int needed = cxRoomNeeded(pos, tagAdd, extraCs);
    const int64_t used = std::max<int16_t>(pos->ixblk->ih_lnent, 0);
    const bool fits = (pos->flags & CX_OP_TARGET) && pos->target < 100
                          ? (used + needed) * 100 <= int64_t{pos->target} * room
                          : used + needed <= room;
    if (fits) return 0;
    const bool uniqueLeaf = leaf && !separator && (pos->flags & CX_OP_TAGS) &&
                            (pos->flags & CX_OP_UNIQUE);
    if (attempt > 0 || noPurge || !uniqueLeaf || !pos->buffer) return 1;
    // Purge the holders of ended transactions, then look again.
    cxDelLocks(ctx, pos->buffer, 1, pos->entry);
    if (didPurge) *didPurge = 1;
    cxFindEntry(pos);
  }
}

static_assert(CX_LEAF_KEY_ROOM == kKeyBufferRoom + 32);

int cxLeafWalk(idxblk* ixblk, int32_t dataLength, uint8_t* key, cxLeafVisit visit, void* arg) {
  if (dataLength < IDX_HEADER) return 0;
  uint8_t* const first = reinterpret_cast<uint8_t*>(ixblk) + IDX_HEADER;
  const int32_t room = dataLength - IDX_HEADER;
  if (ixblk->ih_lnent < 0 || ixblk->ih_lnent > room) return ixblk->ih_lnent < 0 ? 0 : room;
  const uint8_t* const end = first + ixblk->ih_lnent;
  int known = 0;  // bytes of `key` that hold the previous full key
  for (uint8_t* e = first; e < end;) {
    cxEntryFields f{};
    if (cxEntryMeasure(e, end, &f) != 0 || f.cs > known || f.cs + f.ks > CX_LEAF_KEY_ROOM)
      return static_cast<int>(e - first);
    std::memcpy(key + f.cs, e + f.hs, static_cast<size_t>(f.ks));
    known = f.cs + f.ks;
    const int size = f.is64 ? CX_ROWID8 : CX_ROWID3;
    // Only the empty first entry of the leftmost leaf holds no rowid.
    if (f.is > 0 && known < size) return static_cast<int>(e - first);
    if (visit && visit(arg, e, f, key, known, size)) return -1;
    e += f.hs + f.ks + f.is;
  }
  return -1;
}

int cxLeafWhole(const idxblk* ixblk, int32_t dataLength) {
  uint8_t key[CX_LEAF_KEY_ROOM];
  return cxLeafWalk(const_cast<idxblk*>(ixblk), dataLength, key, nullptr, nullptr);
}

bool cxEntriesWhole(const idxblk* ixblk, int32_t dataLength) {
  if (dataLength < IDX_HEADER || ixblk->ih_lnent < 0 || ixblk->ih_lnent > dataLength - IDX_HEADER)
    return false;
  const uint8_t* e = reinterpret_cast<const uint8_t*>(ixblk) + IDX_HEADER;
  const uint8_t* const end = e + ixblk->ih_lnent;
  int length = 0;  // the key before's length
  while (e < end) {
    cxEntryFields f{};
    if (cxEntryMeasure(e, end, &f) != 0 || f.cs > length) return false;
    length = f.cs + f.ks;
    e += f.hs + f.ks + f.is;
  }
  return true;
}

namespace {

struct HolderCount {
  int holders = 0;
  bool live = false;  // an entry that is no holder, the empty first one too
};

bool countHolder(void* arg, uint8_t*, const cxEntryFields&, const uint8_t* key, int fullLength,
                 int rowidSize) {
  auto* c = static_cast<HolderCount*>(arg);
  if (fullLength < rowidSize || !cxIsHolder(key + fullLength - rowidSize, rowidSize)) {
    c->live = true;
    return true;
  }
  ++c->holders;
  return false;
}

}  // namespace

// A leaf that does not read whole answers 0: its callers then keep it off
// the lock chain, whose purge would walk the damage.
int cxCheckLocks(const idxblk* ixblk, int32_t dataLength) {
  uint8_t key[CX_LEAF_KEY_ROOM];
  HolderCount c;
  const int at = cxLeafWalk(const_cast<idxblk*>(ixblk), dataLength, key, countHolder, &c);
  return at == -1 && !c.live && c.holders > 0 ? 1 : 0;
}

}  // namespace dak
