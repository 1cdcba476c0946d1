// The do and physical-undo handlers of the index notes (rldisptab rows 1-3,
// 33-36, 56-59): the only code that changes the entries of an index block.
// Note bodies are in cxnote_format.h, the block layout in idxblk_format.h.
//
// Every move is checked against the end of the block's data area before a
// byte is written, whatever the memory-check setting: a note from a
// damaged log must stop the process (own message, block dump, 14039), not
// overwrite the block's neighbour. When block validation is on the block is
// saved to pGBlockBuffer first and checked after the change.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/index/cxblock.h"
#include "engine/index/cxnote_format.h"
#include "engine/index/cxnotes.h"
#include "engine/index/cxsearchdir.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmpool.h"

namespace dak {

namespace {

constexpr int kMsgMoveDump = 14039;     // closes the dump of a move past the block
constexpr int kMsgRoutine = 15152;      // routine, index, place, area, dbkey
constexpr int kMsgSplitEnd = 14040;     // end split: the first entry does not fit
constexpr int kMsgSplitPrefix = 14041;  // end split: the prefix bytes are missing
constexpr int kMsgSplitCopy = 14042;    // end split without prefix: the entries do not fit
constexpr int kMsgInsTag = 14043;       // insert of a rowid tag
constexpr int kMsgInsPlace = 14044;     // insert: offset or room
constexpr int kMsgInsImage = 14045;     // insert: key image
constexpr int kMsgInsNext = 14046;      // insert: re-heading the next entry
constexpr int kMsgHeaderSize = 17293;   // the header leaves no data area in the block

// One handler call on one block: the data area, its index header, and the
// way out when the note does not fit the block.
class Ix {
 public:
  // The block is about to change: its search directory goes, or, for a
  // handler that carries it through the change, goes to `dirs`.
  Ix(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data,
     cxSearchDirChange* dirs = nullptr)
      : ctx(ctx), note(note), block(block), dlen(dlen), data(data) {
    const bkAreaDesc* a = bkNoteAreaDesc(ctx, note);
    blockSize = static_cast<int32_t>(a->blockSize);
    uint8_t* d = nullptr;
    bmGetData(a, block, &d, &len);
    // The data area lies where the block's header size puts it: a damaged
    // size would put it over the header or past the block's end, or leave
    // the index header unaligned (every header size is a multiple of 4),
    // where the block check after a validated change reads it in place.
    const bool t2 = a->version > 1;
    const int32_t at = bkBodyOffsetChecked(block, blockSize, t2, IDX_HEADER);
    if (at < 0 || at % alignof(idxblk) != 0 || len < IDX_HEADER || d + len > block + blockSize) {
      uint16_t hs = BKHDR_TYPE1_SIZE;
      if (t2) std::memcpy(&hs, block + offsetof(bkBlockHeader, bkHeaderSize), 2);
      dsmFatalMsgnCallBack(ctx, kMsgHeaderSize,
                           {static_cast<long long>(bkBlockDbkey(block, t2)), a->areaNumber, "index entries",
                            hs, a->blockSize});
    }
    area = d;
    if (dirs) {
      dirs->take(static_cast<int32_t>(rlNoteArea(note)), block, reinterpret_cast<idxblk*>(area));
    } else {
      cxSearchDirDrop(static_cast<int32_t>(rlNoteArea(note)), block);
    }
    std::memcpy(&h, area, sizeof h);
  }

  // Validation on: the block saved before the change.
  void begin() {
    const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
    validate = db && db->pdbpub && db->pdbpub->dbCheck;
    if (validate && pGBlockBuffer && pGBlockBufferSize >= blockSize) {
      std::memcpy(pGBlockBuffer, block, static_cast<size_t>(blockSize));
    }
  }
  // The header written back, then the block checked when validation is on.
  void end() {
    std::memcpy(area, &h, sizeof h);
    if (validate) {
      cxDoValidateBlock(ctx, note, block, blockSize, reinterpret_cast<idxblk*>(area), len, dlen,
                        data);
    }
  }

  uint8_t* entries() const { return area + IDX_HEADER; }
  uint8_t* entriesEnd() const { return area + IDX_HEADER + h.ih_lnent; }
  // The first byte past the data area: nothing is written there.
  uint8_t* limit() const { return area + len; }
  int32_t room() const { return len - IDX_HEADER; }
  bool leaf() const { return h.ih_bot == 1; }

  // The entry bytes must be sound before anything moves.
  void checkLength(int number, const char* routine) {
    if (h.ih_lnent < 0 || h.ih_lnent > room()) fail(number, routine, 'a');
  }

  // A note that does not fit: its message, the dump, 14039 (fatal).
  [[noreturn]] void fail(int number, const char* routine, char place) {
    dsmMsgnCallBack(ctx, number,
                    {routine, int(h.ih_ixnum), int(place), static_cast<long long>(rlNoteArea(note)),
                     static_cast<long long>(rlNoteDbkey(note))});
    cxdoBlockDump(ctx, block, blockSize, note, dlen, data, kMsgMoveDump);
  }

  dsmContext* ctx;
  uint8_t* note;
  uint8_t* block;
  uint32_t dlen;
  const uint8_t* data;
  int32_t blockSize = 0;
  uint8_t* area = nullptr;
  int32_t len = 0;
  idxblk h{};
  bool validate = false;
};

// Measures the entry at e within [e, end); fails at `place` when it does not.
cxEntryFields measure(Ix& x, const uint8_t* e, const uint8_t* end, int number, const char* routine,
                      char place) {
  cxEntryFields f{};
  if (e < x.entries() || cxEntryMeasure(e, end, &f) != 0) x.fail(number, routine, place);
  return f;
}

int entryLength(const cxEntryFields& f) { return f.hs + f.ks + f.is; }
// These checks walk the block from its first entry, so they are left to
// notes read back from the log or undone: a note its writer has just made
// from the block it holds names the entry it found there.
//
// The note's key image must name the entry at `e` (measured `f`): its full
// key, the prefix it shares rebuilt from the entries before it, equal to
// the image's. Applied at another entry (a damaged note, a block not in
// the state the note expects) the note would change another key's entry.
void checkImageKey(Ix& x, const uint8_t* e, const uint8_t* end, const cxEntryFields& f,
                   int number, const char* routine) {
  const int length = f.cs + f.ks;
  if (x.dlen < CX_KEYIMAGE_HEAD || static_cast<int>(cxGet16(x.data + 2)) != length ||
      x.dlen < CX_KEYIMAGE_HEAD + static_cast<uint32_t>(length)) {
    x.fail(number, routine, 'k');
  }
  const uint8_t* want = x.data + CX_KEYIMAGE_HEAD;
  if (f.ks > 0 && std::memcmp(e + f.hs, want + f.cs, static_cast<size_t>(f.ks)) != 0) {
    x.fail(number, routine, 'k');
  }
  if (f.cs == 0) return;
  std::vector<uint8_t> prefix(static_cast<size_t>(f.cs));
  if (cxExpandKey(prefix.data(), x.entries(), e, end, f.cs) != length ||
      std::memcmp(prefix.data(), want, prefix.size()) != 0) {
    x.fail(number, routine, 'k');
  }
}

// Whether key a (al bytes) may stand before key b (bl bytes) in a block.
// Equal keys are never two entries. A leaf key may end in a rowid part of
// up to CX_ROWID8 bytes whose order across rowid forms is not the bytes'
// (delete holders): only a first difference before the last CX_ROWID8
// bytes of the shorter key lies in both keys proper and decides by bytes.
bool mayPrecede(const uint8_t* a, int al, const uint8_t* b, int bl) {
  const int n = std::min(al, bl);
  int i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return al != bl;
  return i >= n - CX_ROWID8 || a[i] < b[i];
}

// Takes the entry at `at` (measured into `g`) into `full`, the full key of
// the entry before it, which becomes the entry's own full key.
void stepKey(Ix& x, const uint8_t* at, const uint8_t* end, std::vector<uint8_t>& full, cxEntryFields* g,
             int number, const char* routine) {
  if (cxEntryMeasure(at, end, g) != 0 || g->cs > static_cast<int>(full.size())) x.fail(number, routine, 'k');
  full.resize(static_cast<size_t>(g->cs));
  full.insert(full.end(), at + g->hs, at + g->hs + g->ks);
}

// The full key of the entry right before `e` (empty when `e` is the
// first), rebuilt from the block's first entry on; *prev gets that entry
// (null for none). `e` must start an entry or end them.
std::vector<uint8_t> keyBefore(Ix& x, const uint8_t* e, const uint8_t* end, int number, const char* routine,
                               const uint8_t** prev = nullptr) {
  std::vector<uint8_t> full;
  const uint8_t* last = nullptr;
  const uint8_t* p = x.entries();
  while (p < e) {
    cxEntryFields g{};
    stepKey(x, p, end, full, &g, number, routine);
    last = p;
    p += entryLength(g);
  }
  if (p != e) x.fail(number, routine, 'k');
  if (prev) *prev = last;
  return full;
}

// A new entry at `e` takes its first `cs` key bytes from the entry before
// it: `e` must start an entry (or end the entries) and that entry's full
// key must begin with the image's first `cs` bytes, or the new entry's key
// would be another. The image's key must also fall between the full keys
// of the entries before and after `e`: met between other neighbours (a
// damaged offset that still starts an entry after the same shared bytes)
// the entry would break the block's key order.
void checkInsertPlace(Ix& x, const uint8_t* e, const uint8_t* end, int cs, int keyLength, int extracs,
                      int number, const char* routine) {
  const uint8_t* prev = nullptr;
  std::vector<uint8_t> full = keyBefore(x, e, end, number, routine, &prev);
  if (cs > 0 && !prev) x.fail(number, routine, 'k');
  const uint8_t* const key = x.data + CX_KEYIMAGE_HEAD;
  if (static_cast<int>(full.size()) < cs || (cs > 0 && std::memcmp(full.data(), key, static_cast<size_t>(cs)) != 0)) {
    x.fail(number, routine, 'k');
  }
  if (prev && !mayPrecede(full.data(), static_cast<int>(full.size()), key, keyLength)) {
    x.fail(number, routine, 'k');
  }
  if (e < end) {
    cxEntryFields g{};
    stepKey(x, e, end, full, &g, number, routine);
    if (!mayPrecede(key, keyLength, full.data(), static_cast<int>(full.size()))) x.fail(number, routine, 'k');
    // The entry after it keeps its stored bytes past extracs and takes the
    // rest of its key from the new entry's: those must be its own, or its
    // key changes.
    const int shared = g.cs + extracs;
    if (shared > keyLength || shared > static_cast<int>(full.size()) ||
        (shared > 0 && std::memcmp(key, full.data(), static_cast<size_t>(shared)) != 0)) {
      x.fail(number, routine, 'k');
    }
  }
}

// A whole entry `e` (measured `f`, its full key the note's image, checked)
// goes, and the entry after it (`next`) takes `extracs` of its first
// stored bytes into its own stored key: its cs becomes its old one less
// extracs, now shared with the entry before `e`. Its key stays only when
// that entry's key and the moved bytes are what its key held there.
void checkNextKeyKept(Ix& x, const uint8_t* e, const uint8_t* next, const uint8_t* end, const cxEntryFields& f,
                      int extracs, const char* routine) {
  const std::vector<uint8_t> full = keyBefore(x, e, end, kMsgRoutine, routine);
  cxEntryFields g{};
  if (cxEntryMeasure(next, end, &g) != 0) x.fail(kMsgRoutine, routine, 'k');
  const int cs = g.cs - extracs;
  const uint8_t* const key = x.data + CX_KEYIMAGE_HEAD;  // e's full key, f.cs + f.ks bytes
  if (extracs < 0 || extracs > f.ks || cs < 0 || cs > static_cast<int>(full.size()) || g.cs > f.cs + f.ks ||
      (cs > 0 && std::memcmp(full.data(), key, static_cast<size_t>(cs)) != 0) ||
      (extracs > 0 && std::memcmp(key + cs, e + f.hs, static_cast<size_t>(extracs)) != 0)) {
    x.fail(kMsgRoutine, routine, 'k');
  }
}

// A compaction note's key bytes for the entry at `e` (measured `f`): the
// first `length` bytes of its full key, or with whole its full key, as
// rebuilt from the entries before it.
void checkKeyBytes(Ix& x, const uint8_t* e, const uint8_t* end, const cxEntryFields& f,
                   const uint8_t* want, int length, bool whole, const char* routine) {
  const int fullLength = f.cs + f.ks;
  if (length < 0 || length > fullLength || (whole && length != fullLength)) x.fail(kMsgRoutine, routine, 'k');
  // One byte more, so that an empty key (a non-leaf block's first) still
  // has a buffer.
  std::vector<uint8_t> key(static_cast<size_t>(fullLength) + 1);
  if (cxExpandKey(key.data(), x.entries(), e, end, fullLength) != fullLength ||
      (length > 0 && std::memcmp(key.data(), want, static_cast<size_t>(length)) != 0)) {
    x.fail(kMsgRoutine, routine, 'k');
  }
}

uint8_t isByte(const cxEntryFields& f) {
  return static_cast<uint8_t>(f.is | (f.is64 ? CX_INFO_64 : 0));
}

}  // namespace

// ---- whole blocks ------------------------------------------------------------------------

void cxDoMasterInit(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                    const uint8_t* data) {
  Ix x(ctx, note, block, dlen, data);
  cxMasterNote n;
  std::memcpy(&n, note, sizeof n);
  if (x.room() < CX_SHORT_HS) x.fail(kMsgRoutine, "cxDoMasterInit", 'a');
  x.h.ih_top = 1;
  x.h.ih_bot = static_cast<int8_t>(n.ixbottom);
  x.h.ih_ixnum = n.ixnum;
  x.h.ih_nment = 1;
  x.h.ih_lnent = CX_SHORT_HS;
  std::memset(x.entries(), 0, CX_SHORT_HS);  // the empty first entry
  std::memcpy(x.area, &x.h, sizeof x.h);
}

void cxClearBlock(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                  const uint8_t* data) {
  Ix x(ctx, note, block, dlen, data);
  std::memset(x.area, 0, static_cast<size_t>(x.len));
}

void cxUndoClearBlock(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                      const uint8_t* data) {
  Ix x(ctx, note, block, dlen, data);
  if (dlen > static_cast<uint32_t>(x.len)) x.fail(kMsgRoutine, "cxUndoClearBlock", 'a');
  if (dlen) std::memcpy(x.area, data, dlen);
}

// ---- one entry ---------------------------------------------------------------------------

void cxDoInsert(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                const uint8_t* data) {
  static const char* const kName = "cxDoInsert";
  cxSearchDirChange dirs;
  Ix x(ctx, note, block, dlen, data, &dirs);
  x.begin();
  x.checkLength(kMsgInsPlace, kName);
  cxEntryNote n;
  std::memcpy(&n, note, sizeof n);
  uint8_t* const end = x.entriesEnd();
  if (n.offset < 0 || n.offset > x.h.ih_lnent) x.fail(kMsgInsPlace, kName, 'b');
  uint8_t* const e = x.entries() + n.offset;

  if (x.leaf() && n.cs == CX_TAG_ONLY) {
    // The rowid tag joins the entry at offset.
    const cxEntryFields f = measure(x, e, end, kMsgInsTag, kName, 'c');
    if (!rlApplyingNewNote()) checkImageKey(x, e, end, f, kMsgInsTag, kName);
    uint8_t* info = e + f.hs + f.ks;
    const uint8_t tag = n.rowid[7];
    if (f.is == CX_MAP_SIZE) {
      if (!cxAddBit(info, tag)) x.fail(kMsgInsTag, kName, 'd');
    } else {
      const int at = f.is >= 1 && f.is <= CX_MAX_LIST ? cxCharBinSearch(tag, info, f.is) : -1;
      if (at < 0 || (at < f.is && info[at] == tag)) x.fail(kMsgInsTag, kName, 'd');
      if (end + 1 > x.limit()) x.fail(kMsgInsTag, kName, 'e');
      std::memmove(info + f.is + 1, info + f.is, static_cast<size_t>(end - (info + f.is)));
      const int size = cxInfoAddTag(info, f.is, tag);
      (f.hs == CX_LONG_HS ? e[5] : e[2]) =
          static_cast<uint8_t>(size | (f.is64 ? CX_INFO_64 : 0));
      x.h.ih_lnent = static_cast<int16_t>(x.h.ih_lnent + 1);
      if (cxSearchDir* d = dirs.dir()) cxSearchDirEntryResized(d, IDX_HEADER + n.offset, 1);
    }
  } else {
    // A new entry at offset from the key image.
    if (dlen < CX_KEYIMAGE_HEAD) x.fail(kMsgInsImage, kName, 'c');
    const int keyLength = static_cast<int>(cxGet16(data + 2));
    const int is = static_cast<int>(cxGet16(data + 4)) & CX_INFO_MASK;
    if (dlen < CX_KEYIMAGE_HEAD + keyLength || n.cs < 0 || n.cs > keyLength || is > 8) {
      x.fail(kMsgInsImage, kName, 'd');
    }
    const int extracs = e < end ? n.extracs : 0;
    if (!rlApplyingNewNote()) checkInsertPlace(x, e, end, n.cs, keyLength, extracs, kMsgInsImage, kName);
    const int hs = cxHeadSize(keyLength);
    const int newLength = hs + keyLength - n.cs + is;
    if (extracs != 0) {
      // The following entry now shares extracs more bytes: re-headed
      // extracs bytes further on, over its first stored key bytes.
      const cxEntryFields f = measure(x, e, end, kMsgInsNext, kName, 'e');
      if (extracs < 0 || extracs > f.ks) x.fail(kMsgInsNext, kName, 'f');
      cxPutEntryHead(e + extracs, f.cs + extracs, f.ks - extracs, isByte(f), f.hs == CX_LONG_HS);
    }
    if (end - extracs + newLength > x.limit()) x.fail(kMsgInsPlace, kName, 'f');
    std::memmove(e + newLength, e + extracs, static_cast<size_t>(end - (e + extracs)));
    const uint8_t isb = static_cast<uint8_t>(is | (x.leaf() && n.dbkFlag ? CX_INFO_64 : 0));
    uint8_t* p = e + cxPutEntryHead(e, n.cs, keyLength - n.cs, isb, hs == CX_LONG_HS);
    std::memcpy(p, data + CX_KEYIMAGE_HEAD + n.cs, static_cast<size_t>(keyLength - n.cs));
    std::memcpy(p + keyLength - n.cs, n.rowid + 8 - is, static_cast<size_t>(is));
    x.h.ih_lnent = static_cast<int16_t>(x.h.ih_lnent + newLength - extracs);
    if (cxSearchDir* d = dirs.dir()) cxSearchDirEntryAdded(d, IDX_HEADER + n.offset, newLength, extracs);
  }
  x.h.ih_nment = static_cast<uint16_t>(x.h.ih_nment + 1);
  x.end();
  dirs.keep(reinterpret_cast<idxblk*>(x.area));
}

void cxDoDelete(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                const uint8_t* data) {
  static const char* const kName = "cxDoDelete";
  cxSearchDirChange dirs;
  Ix x(ctx, note, block, dlen, data, &dirs);
  x.begin();
  x.checkLength(kMsgRoutine, kName);
  cxEntryNote n;
  std::memcpy(&n, note, sizeof n);
  uint8_t* const end = x.entriesEnd();
  if (n.offset < 0 || n.offset >= x.h.ih_lnent) x.fail(kMsgRoutine, kName, 'b');
  uint8_t* const e = x.entries() + n.offset;
  const cxEntryFields f = measure(x, e, end, kMsgRoutine, kName, 'c');
  if (!rlApplyingNewNote()) checkImageKey(x, e, end, f, kMsgRoutine, kName);

  // A leaf entry of one tag goes whole, and only by a whole-entry note
  // naming that tag. A tag-only note is written for entries of two tags or
  // more (and undone by putting the tag back into the entry): met on an
  // entry of one tag or none it comes from a damaged note or a wrong
  // offset, like a tag a longer list or a map does not hold, and taking the
  // entry whole would remove another row's entry, leave the next entry
  // without the prefix it shared (tag notes carry no extracs) and give its
  // undo the wrong entry.
  if (x.leaf() && f.is < 2 &&
      (n.cs == CX_TAG_ONLY || (f.is == 1 && e[f.hs + f.ks] != n.rowid[7]))) {
    x.fail(kMsgRoutine, kName, 'd');
  }
  if (x.leaf() && n.cs == CX_TAG_ONLY && f.is >= 2) {
    // Only the rowid tag leaves the entry; a map left with 32 tags
    // becomes a list again.
    uint8_t* info = e + f.hs + f.ks;
    const int size = cxInfoRemoveTag(info, f.is, n.rowid[7]);
    if (size < 0) x.fail(kMsgRoutine, kName, 'd');
    const int shrink = f.is - size;
    std::memmove(info + size, info + f.is, static_cast<size_t>(end - (info + f.is)));
    (f.hs == CX_LONG_HS ? e[5] : e[2]) = static_cast<uint8_t>(size | (f.is64 ? CX_INFO_64 : 0));
    x.h.ih_lnent = static_cast<int16_t>(x.h.ih_lnent - shrink);
    if (cxSearchDir* d = dirs.dir()) cxSearchDirEntryResized(d, IDX_HEADER + n.offset, -shrink);
  } else {
    // The whole entry goes; the next one takes back extracs prefix bytes.
    uint8_t* const next = e + entryLength(f);
    if (next < end && !rlApplyingNewNote()) checkNextKeyKept(x, e, next, end, f, n.extracs, kName);
    x.h.ih_lnent = static_cast<int16_t>(x.h.ih_lnent - entryLength(f));
    if (next < end && n.extracs != 0) {
      const cxEntryFields g = measure(x, next, end, kMsgRoutine, kName, 'e');
      const int extracs = n.extracs;
      if (extracs < 0 || extracs > f.ks || extracs > g.cs) x.fail(kMsgRoutine, kName, 'f');
      const std::vector<uint8_t> prefix(e + f.hs, e + f.hs + extracs);
      std::memmove(e + g.hs + extracs, next + g.hs, static_cast<size_t>(end - (next + g.hs)));
      cxPutEntryHead(e, g.cs - extracs, g.ks + extracs, isByte(g), g.hs == CX_LONG_HS);
      std::memcpy(e + g.hs, prefix.data(), prefix.size());
      x.h.ih_lnent = static_cast<int16_t>(x.h.ih_lnent + extracs);
      if (cxSearchDir* d = dirs.dir();
          d && !cxSearchDirEntryRemoved(d, IDX_HEADER + n.offset, entryLength(f), extracs))
        dirs.drop();
    } else {
      std::memmove(e, next, static_cast<size_t>(end - next));
      if (cxSearchDir* d = dirs.dir(); d && !cxSearchDirEntryRemoved(d, IDX_HEADER + n.offset, entryLength(f), 0))
        dirs.drop();
    }
  }
  // The bytes given up are cleared: an insert undone leaves the block as
  // it was when its free space was clear.
  uint8_t* const newEnd = x.entriesEnd();
  if (newEnd < end) std::memset(newEnd, 0, static_cast<size_t>(end - newEnd));
  x.h.ih_nment = static_cast<uint16_t>(x.h.ih_nment - 1);
  x.end();
  dirs.keep(reinterpret_cast<idxblk*>(x.area));
}

// ---- split -------------------------------------------------------------------------------

void cxDoStartSplit(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                    const uint8_t* data) {
  Ix x(ctx, note, block, dlen, data);
  cxSplitNote n;
  std::memcpy(&n, note, sizeof n);
  if (n.ixhdr1.ih_lnent < 0 || n.ixhdr1.ih_lnent > x.room()) {
    x.fail(kMsgRoutine, "cxDoStartSplit", 'a');
  }
  // The moved entries stay behind the new end; the new block has its copy.
  x.h.ih_lnent = n.ixhdr1.ih_lnent;
  x.h.ih_nment = n.ixhdr1.ih_nment;
  x.h.ih_top = 0;
  std::memcpy(x.area, &x.h, sizeof x.h);
}

void cxUndoStartSplit(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                      const uint8_t* data) {
  static const char* const kName = "cxUndoStartSplit";
  Ix x(ctx, note, block, dlen, data);
  x.checkLength(kMsgRoutine, kName);
  cxSplitNote n;
  std::memcpy(&n, note, sizeof n);
  const int moved = n.ixhdr2.ih_lnent - n.extracs;
  if (moved < 0 || static_cast<uint32_t>(moved) > dlen) x.fail(kMsgRoutine, kName, 'b');
  if (x.entriesEnd() + moved > x.limit()) x.fail(kMsgRoutine, kName, 'c');
  if (moved > 0) std::memcpy(x.entriesEnd(), data, static_cast<size_t>(moved));
  x.h.ih_lnent = static_cast<int16_t>(x.h.ih_lnent + moved);
  x.h.ih_nment = static_cast<uint16_t>(x.h.ih_nment + n.ixhdr2.ih_nment);
  x.h.ih_top = n.ixhdr1.ih_top;
  std::memcpy(x.area, &x.h, sizeof x.h);
}

void cxDoEndSplit(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                  const uint8_t* data) {
  static const char* const kName = "cxDoEndSplit";
  Ix x(ctx, note, block, dlen, data);
  x.begin();
  cxSplitNote n;
  std::memcpy(&n, note, sizeof n);
  x.h = n.ixhdr2;
  x.h.ih_top = 0;
  const int extracs = n.extracs;
  const int moved = n.ixhdr2.ih_lnent - extracs;
  if (extracs == 0) {
    if (moved < 0 || static_cast<uint32_t>(moved) > dlen || moved > x.room()) {
      x.fail(kMsgSplitCopy, kName, 'a');
    }
    if (moved > 0) std::memcpy(x.entries(), data, static_cast<size_t>(moved));
  } else {
    // The first moved entry gets its full key back: cs 0, the prefix
    // bytes from the end of the data after its header.
    if (extracs < 0 || moved < 0 || static_cast<uint32_t>(moved + extracs) > dlen) {
      x.fail(kMsgSplitPrefix, kName, 'b');
    }
    cxEntryFields f{};
    if (cxEntryMeasure(data, data + moved, &f) != 0) x.fail(kMsgSplitEnd, kName, 'c');
    const int ks = f.ks + extracs;
    const int hs = ks >= CX_LONG_KEY ? CX_LONG_HS : CX_SHORT_HS;
    const int total = hs + extracs + (moved - f.hs);
    if (total > x.room()) x.fail(kMsgSplitEnd, kName, 'd');
    uint8_t* p = x.entries() + cxPutEntryHead(x.entries(), 0, ks, isByte(f), hs == CX_LONG_HS);
    std::memcpy(p, data + moved, static_cast<size_t>(extracs));
    std::memcpy(p + extracs, data + f.hs, static_cast<size_t>(moved - f.hs));
    x.h.ih_lnent = static_cast<int16_t>(total);
  }
  x.end();
}

// ---- compaction --------------------------------------------------------------------------

void cxDoCompactLeft(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                     const uint8_t* data) {
  static const char* const kName = "cxDoCompactLeft";
  Ix x(ctx, note, block, dlen, data);
  x.begin();
  x.checkLength(kMsgRoutine, kName);
  cxCompactNote n;
  std::memcpy(&n, note, sizeof n);
  const int mbs = n.moveBufferSize;
  if (mbs < 0 || static_cast<uint32_t>(mbs) > dlen || n.offset < 0 || n.offset > x.h.ih_lnent) {
    x.fail(kMsgRoutine, kName, 'b');
  }
  // The first moved entry comes with its full key; here it shares cs bytes
  // with the left block's last entry.
  cxEntryFields f{};
  if (cxEntryMeasure(data, data + mbs, &f) != 0 || n.cs < 0 || n.cs > f.ks) {
    x.fail(kMsgRoutine, kName, 'c');
  }
  uint8_t* e = x.entries() + n.offset;
  if (e + (mbs - n.cs) > x.limit()) x.fail(kMsgRoutine, kName, 'd');
  const int hs = cxPutEntryHead(e, n.cs, f.ks - n.cs, isByte(f), f.hs == CX_LONG_HS);
  std::memcpy(e + hs, data + f.hs + n.cs, static_cast<size_t>(mbs - f.hs - n.cs));
  x.h.ih_lnent = static_cast<int16_t>(x.h.ih_lnent + mbs - n.cs);
  x.h.ih_nment = static_cast<uint16_t>(x.h.ih_nment + n.numMoved);
  x.end();
}

void cxUndoCompactLeft(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                       const uint8_t* data) {
  Ix x(ctx, note, block, dlen, data);
  cxCompactNote n;
  std::memcpy(&n, note, sizeof n);
  if (n.lengthOfEntries < 0 || n.lengthOfEntries > x.room()) {
    x.fail(kMsgRoutine, "cxUndoCompactLeft", 'a');
  }
  x.h.ih_lnent = n.lengthOfEntries;
  x.h.ih_nment = static_cast<uint16_t>(x.h.ih_nment - n.numMoved);
  std::memcpy(x.area, &x.h, sizeof x.h);
}

namespace {

// The right block's entries rebuilt in a work copy, then written back
// whole once their length is known to fit.
void putEntries(Ix& x, const std::vector<uint8_t>& out, const char* routine) {
  if (static_cast<int64_t>(out.size()) > x.room()) x.fail(kMsgRoutine, routine, 'f');
  std::memcpy(x.entries(), out.data(), out.size());
  x.h.ih_lnent = static_cast<int16_t>(out.size());
}

void appendHead(std::vector<uint8_t>& out, int cs, int ks, uint8_t isb, bool longForm) {
  uint8_t head[CX_LONG_HS];
  const int hs = cxPutEntryHead(head, cs, ks, isb, longForm);
  out.insert(out.end(), head, head + hs);
}

}  // namespace

void cxDoCompactRight(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                      const uint8_t* data) {
  static const char* const kName = "cxDoCompactRight";
  Ix x(ctx, note, block, dlen, data);
  x.begin();
  x.checkLength(kMsgRoutine, kName);
  cxCompactNote n;
  std::memcpy(&n, note, sizeof n);
  const int mbs = n.moveBufferSize;
  if (mbs < 0 || static_cast<uint32_t>(mbs) > dlen || n.offset < 0 || n.offset >= x.h.ih_lnent ||
      n.cs < 0) {
    x.fail(kMsgRoutine, kName, 'b');
  }
  const uint8_t* prefix = data + mbs;
  const int prefixLength = static_cast<int>(dlen) - mbs;
  const uint8_t* const end = x.entriesEnd();
  const uint8_t* e = x.entries() + n.offset;
  const cxEntryFields f = measure(x, e, end, kMsgRoutine, kName, 'c');
  // The note's key bytes name the entry at offset: its shared prefix (leaf)
  // or its full key (non-leaf), as the compaction found it.
  if (x.leaf() && n.cs > prefixLength) x.fail(kMsgRoutine, kName, 'd');
  if (!rlApplyingNewNote()) {
    if (n.cs != f.cs) x.fail(kMsgRoutine, kName, 'k');
    checkKeyBytes(x, e, end, f, prefix, x.leaf() ? n.cs : prefixLength, !x.leaf(), kName);
  }
  std::vector<uint8_t> out;
  if (x.leaf()) {
    // The entry at offset becomes the first, with its full key.
    appendHead(out, 0, f.ks + n.cs, isByte(f), f.hs == CX_LONG_HS);
    out.insert(out.end(), prefix, prefix + n.cs);
    out.insert(out.end(), e + f.hs, end);
  } else {
    // The empty first entry stays and takes the child of the entry at
    // offset; the entry after that gets its full key from the prefix.
    const cxEntryFields first = measure(x, x.entries(), end, kMsgRoutine, kName, 'c');
    (void)first;
    appendHead(out, 0, 0, isByte(f), false);
    out.insert(out.end(), e + f.hs + f.ks, e + entryLength(f));
    if (x.h.ih_nment - n.numMoved >= 2) {
      const uint8_t* next = e + entryLength(f);
      const cxEntryFields g = measure(x, next, end, kMsgRoutine, kName, 'd');
      if (n.csofnext < 0 || n.csofnext > prefixLength || g.cs != n.csofnext) {
        x.fail(kMsgRoutine, kName, 'e');
      }
      const int ks = g.cs + g.ks;
      appendHead(out, 0, ks, isByte(g), ks >= CX_LONG_KEY);
      out.insert(out.end(), prefix, prefix + g.cs);
      out.insert(out.end(), next + g.hs, end);
    }
  }
  putEntries(x, out, kName);
  x.h.ih_nment = static_cast<uint16_t>(x.h.ih_nment - n.numMoved);
  x.end();
}

void cxUndoCompactRight(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                        const uint8_t* data) {
  static const char* const kName = "cxUndoCompactRight";
  Ix x(ctx, note, block, dlen, data);
  x.checkLength(kMsgRoutine, kName);
  cxCompactNote n;
  std::memcpy(&n, note, sizeof n);
  const int mbs = n.moveBufferSize;
  if (mbs < 0 || static_cast<uint32_t>(mbs) > dlen || n.cs < 0) x.fail(kMsgRoutine, kName, 'b');
  // A note without data has no data pointer: no byte of it is compared.
  const uint8_t* prefix = data + mbs;
  const int prefixLength = static_cast<int>(dlen) - mbs;
  const uint8_t* const end = x.entriesEnd();
  const uint8_t* first = x.entries();
  const cxEntryFields f = measure(x, first, end, kMsgRoutine, kName, 'c');
  std::vector<uint8_t> out(data, data + mbs);  // the moved entries in front
  if (x.leaf()) {
    if (n.cs > f.ks) x.fail(kMsgRoutine, kName, 'd');
    // The first entry, with its full key, gives up the bytes it shares
    // with the moved entries' last: they must be the note's.
    if (f.cs != 0 || n.cs > prefixLength ||
        (n.cs > 0 && std::memcmp(first + f.hs, prefix, static_cast<size_t>(n.cs)) != 0)) {
      x.fail(kMsgRoutine, kName, 'k');
    }
    appendHead(out, n.cs, f.ks - n.cs, isByte(f), f.hs == CX_LONG_HS);
    out.insert(out.end(), first + f.hs + n.cs, end);
  } else {
    // The entry that was at offset, from its full key in the prefix and
    // the child the first entry holds; the next one compressed again.
    if (n.cs > prefixLength) x.fail(kMsgRoutine, kName, 'd');
    appendHead(out, n.cs, prefixLength - n.cs, isByte(f), prefixLength >= CX_LONG_KEY);
    out.insert(out.end(), prefix + n.cs, prefix + prefixLength);
    out.insert(out.end(), first + f.hs + f.ks, first + entryLength(f));
    if (x.h.ih_nment >= 2) {
      const uint8_t* next = first + entryLength(f);
      const cxEntryFields g = measure(x, next, end, kMsgRoutine, kName, 'e');
      if (n.csofnext < 0 || n.csofnext > g.ks) x.fail(kMsgRoutine, kName, 'e');
      // It holds its full key and gives up the bytes it shares with the
      // entry rebuilt before it: they must be that entry's.
      if (g.cs != 0 || n.csofnext > prefixLength ||
          (n.csofnext > 0 && std::memcmp(next + g.hs, prefix, static_cast<size_t>(n.csofnext)) != 0)) {
        x.fail(kMsgRoutine, kName, 'k');
      }
      appendHead(out, n.csofnext, g.ks - n.csofnext, isByte(g), g.hs == CX_LONG_HS);
      out.insert(out.end(), next + g.hs + n.csofnext, end);
    }
  }
  putEntries(x, out, kName);
  x.h.ih_nment = static_cast<uint16_t>(x.h.ih_nment + n.numMoved);
  std::memcpy(x.area, &x.h, sizeof x.h);
}

}  // namespace dak
