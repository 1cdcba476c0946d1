// The finds and steps of index cursors (contract in cxcursor.h): the first
// or last rowid of a bracket, an exact key and rowid, the first entry at or
// after a key and rowid, and the next or previous rowid inside the bracket,
// each found row locked and delete holders of ended transactions skipped.
//
// Positions are full keys in plain unsigned byte order (a proper prefix
// first), the tree's order. Found keys meet the bracket ends through
// cxNewKeyCompare, which reads an end less its limit bytes (0xFF 0xFF or
// 0x01 0xFE): for the ends keyBracketBuild makes, which never end so, that
// is the byte order itself. A find starts from its bracket end (less its
// limit bytes where the comparison reads it so) extended by a zero rowid
// part: no entry equals it, every entry above the low end lies above it
// and every entry below the high end below it. A step that meets
// the end of the bracket or of the index puts the cursor back on the entry
// it started from, moved half a rowid in the step direction (cxForward /
// cxBackUp), so that the next step in that direction meets the end again
// and a step the other way returns that entry.
#include <algorithm>
#include <compare>
#include <cstring>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxcursor.h"
#include "engine/index/cxkey.h"
#include "engine/index/keyformat.h"
#include "engine/log/rltm.h"
#include "engine/record/lk.h"
#include "engine/storage/bmpool.h"

namespace dak {

namespace {

// Room of a cursor's key buffer: the largest key string, its image head and tag.
constexpr int kCursorKeyRoom = kKeyBufferRoom + CX_IMAGE_HEAD + 16;

// The key proper of a kind-1 or kind-2 key structure.
const uint8_t* keyProper(const dsmKey* k) { return k->keystr + kKeyEntryHeader - 4; }
int keyProperLength(const dsmKey* k) { return k->keyLength; }

// The saved key of a cursor: its bytes, length and rowid-part size.
struct Saved {
  uint8_t* key;
  int length;
  int rowidSize;
  uint8_t tag() const { return key[length]; }
};
Saved savedOf(cxcursor* c) {
  uint8_t* image = c->keyBuffer;
  return Saved{image + CX_IMAGE_HEAD, int(cxGet16(image + 2)),
               (cxGet16(image + 4) & CX_INFO_64) ? CX_ROWID8 : CX_ROWID3};
}

// Writes the image of `length` key bytes already at the buffer's key with
// `tag` and the form of `rowidSize`.
void setImage(cxcursor* c, int length, int rowidSize, uint8_t tag) {
  uint8_t* image = c->keyBuffer;
  cxPut16(image, uint32_t(length) + 7);
  cxPut16(image + 2, uint32_t(length));
  cxPut16(image + 4, rowidSize == CX_ROWID8 ? 1u + CX_INFO_64 : 1u);
  image[CX_IMAGE_HEAD + length] = tag;
}

// The bytes of a bracket end that cxNewKeyCompare reads: less its trailing
// limit bytes.
int limitLess(const dsmKey* k) {
  const uint8_t* p = keyProper(k);
  const int n = keyProperLength(k);
  if (n >= 2 && ((p[n - 2] == 0xFF && p[n - 1] == 0xFF) || (p[n - 2] == 0x01 && p[n - 1] == 0xFE)))
    return n - 2;
  return n;
}

// The cursor's saved key made the first `n` bytes of `bytes` with a zero
// rowid part.
void startAt(cxcursor* c, const uint8_t* bytes, int n) {
  std::memmove(c->keyBuffer + CX_IMAGE_HEAD, bytes, size_t(n));
  std::memset(c->keyBuffer + CX_IMAGE_HEAD + n, 0, CX_ROWID3);
  setImage(c, n + CX_ROWID3, CX_ROWID3, 0);
  c->savedLeaf = 0;
  c->flags = static_cast<uint16_t>(c->flags & ~(CX_CURSOR_BACK | CX_CURSOR_FORWARD));
}

// The rowid of a full key of a leaf with its tag; negative for a delete
// holder.
int64_t rowidOf(const uint8_t* key, int length, int rowidSize, uint8_t tag) {
  const uint8_t* p = key + length - rowidSize;
  if (rowidSize == CX_ROWID3) {
    const uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | tag;
    return int64_t{static_cast<int32_t>(v)};
  }
  uint64_t v = 0;
  for (int i = 1; i < CX_ROWID8; ++i) v = (v << 8) | p[i];
  return static_cast<int64_t>((v << 8) | tag);
}

// A found full key against a bracket end (cxNewKeyCompare): CX_KEY_BELOW,
// CX_KEY_EQUAL, CX_KEY_ABOVE, or CX_KEY_PREFIX when the end less its limit
// bytes is a proper prefix of the key. A delete holder's first rowid byte
// counts as 1, so that a holder sorts with the rowids of its key rather
// than above a high end made of 0xFF fillers.
int boundCompare(const uint8_t* key, int length, int rowidSize, const dsmKey* bound) {
  const int rowidAt = length - rowidSize;
  if (rowidAt < 0 || !cxIsHolder(key + rowidAt, rowidSize))
    return cxNewKeyCompare(key, length, keyProper(bound), keyProperLength(bound));
  std::vector<uint8_t> read(key, key + length);
  read[size_t(rowidAt)] = 1;
  return cxNewKeyCompare(read.data(), length, keyProper(bound), keyProperLength(bound));
}

// Whether a found key's comparison with a bracket end puts it beyond that
// end in the step direction: above the high end forward, below the low end
// backward. A key the high end (less its limit bytes) is a proper prefix of
// lies inside when the bracket's low key carries spare byte 2 (the
// begins-with marker), outside otherwise.
bool beyond(int cmp, bool forward, bool prefixInside) {
  if (forward) return cmp == CX_KEY_ABOVE || (cmp == CX_KEY_PREFIX && !prefixInside);
  return cmp == CX_KEY_BELOW;
}
bool prefixInside(const dsmKey* low) { return low && low->spare2; }

// The cursor's index fields from the key structure of a find.
void bindCursor(cxcursor* c, const dsmKey* k) {
  c->root = k->root;
  c->objectBlock = k->objectBlock;
  c->area = k->area;
  c->index = k->index;
  c->unique = k->unique;
  c->word = k->word;
}

// The key structure a tree call needs, made from the cursor.
void describe(const cxcursor* c, dsmKey* k) {
  k->root = c->root;
  k->objectBlock = c->objectBlock;
  k->area = c->area;
  k->index = c->index;
  k->unique = c->unique;
  k->word = c->word;
  k->mode = 0;
}

constexpr int kMsgStepNoProgress = 17980;

// The key, tag and rowid-part size of the entry a step left the cursor on,
// to tell whether the next step moved past it.
struct StepMark {
  std::vector<uint8_t> key;
  uint8_t tag = 0;
  int rowidSize = CX_ROWID3;
  void take(cxcursor* c) {
    const Saved t = savedOf(c);
    key.assign(t.key, t.key + t.length);
    tag = t.tag();
    rowidSize = t.rowidSize;
  }
};

// The key proper's length of a leaf key, or -1 for one shorter than its
// rowid part.
int properLength(int length, int rowidSize) { return length >= rowidSize ? length - rowidSize : -1; }

// Whether the step from `from` to the entry `to` went in its direction.
// Entries are in byte order of their key, then their tag; only a delete
// holder is found from one of the other rowid form, so that two entries of
// one key proper of which one is a holder are not ordered by their bytes
// alone.
bool movedPast(const StepMark& from, const Saved& to, bool forward) {
  const int n = properLength(int(from.key.size()), from.rowidSize);
  if (n >= 0 && n == properLength(to.length, to.rowidSize) &&
      (cxIsHolder(from.key.data() + n, from.rowidSize) || cxIsHolder(to.key + n, to.rowidSize)) &&
      std::memcmp(from.key.data(), to.key, size_t(n)) == 0) {
    return true;
  }
  const auto order = std::lexicographical_compare_three_way(from.key.begin(), from.key.end(), to.key,
                                                            to.key + to.length);
  if (order != 0) return forward ? order < 0 : order > 0;
  return forward ? from.tag < to.tag() : from.tag > to.tag();
}

// A step must move in its direction: a leaf chain or a branch that a
// damaged block turns back on itself would give the same entries again
// without end, and a scan of a bracket would never end. Fatal when the
// step from `mark` did not move past it; else `mark` becomes the entry the
// step left the cursor on.
void requireProgress(dsmContext* ctx, cxcursor* c, StepMark* mark, bool forward) {
  if (!movedPast(*mark, savedOf(c), forward))
    dsmFatalMsgnCallBack(ctx, kMsgStepNoProgress,
                         {int{c->index}, static_cast<long long>(c->savedLeaf)});
  mark->take(c);
}

// One step of the tree from the cursor's saved key: 0 with the new key,
// tag and leaf saved in the cursor by the tree, -1215 at the end of the
// index. The leaf the tree leaves locked is released.
int stepOnce(dsmContext* ctx, cxcursor* c, dsmKey* desc, bool forward) {
  cxIndexOp op{};
  op.cursor = c;
  op.keyDesc = desc;
  op.flags = CX_OP_TAGS | (forward ? CX_OP_NEXT : CX_OP_PREV);
  const int rc = cxNextPrevious(ctx, &op);
  if (op.buffer) bmReleaseBuffer(ctx, op.buffer);
  return rc;
}

// Holds a temporary cursor for a find made without one.
class TempCursor {
 public:
  explicit TempCursor(dsmContext* ctx) : ctx_(ctx) {}
  ~TempCursor() { cxDeactivateCursor(ctx_, &id_); }
  TempCursor(const TempCursor&) = delete;
  TempCursor& operator=(const TempCursor&) = delete;
  cxCursorId* id() { return &id_; }

 private:
  dsmContext* ctx_;
  cxCursorId id_ = CX_NO_CURSOR;
};

// The key-buffer size every cursor of a find gets.
int prepare(dsmContext* ctx, cxcursor* c) {
  cxIndexOp op{};
  op.cursor = c;
  return cxSetCursor(ctx, &op, kCursorKeyRoom, 0);
}

// The cursor's saved key moved half a rowid (see the top comment); the flag
// of a pending move is undone when a step in its direction begins.
void undoPending(cxcursor* c, bool forward) {
  const uint16_t flag = forward ? CX_CURSOR_FORWARD : CX_CURSOR_BACK;
  if (!(c->flags & flag)) return;
  c->flags = static_cast<uint16_t>(c->flags & ~flag);
  // In a unique index the move filled the rowid part; stepping on from the
  // filled part already passes the entry it came from. Otherwise the rowid
  // goes back by one.
  if (c->unique) return;
  const Saved s = savedOf(c);
  uint8_t* first = s.key + s.length - (s.rowidSize == CX_ROWID8 ? CX_ROWID8 - 1 : CX_ROWID3);
  for (uint8_t* p = s.key + s.length; p >= first; --p) {
    if (forward) {
      if ((*p)-- != 0) break;
    } else {
      if (++*p != 0) break;
    }
  }
}

// The end of a step: the cursor back on `before` (image bytes), moved half
// a rowid in the step direction.
void parkAfterEnd(dsmContext* ctx, cxCursorId id, cxcursor* c, const std::vector<uint8_t>& before,
                  bool forward) {
  std::memcpy(c->keyBuffer, before.data(), before.size());
  c->flags = static_cast<uint16_t>(c->flags & ~(CX_CURSOR_BACK | CX_CURSOR_FORWARD));
  (forward ? cxForward : cxBackUp)(ctx, id);
}

}  // namespace

int cxLock(dsmContext* ctx, int32_t table, int64_t rowid, int lockRequest) {
  // A database without locking locks nothing and knows no holders' owners.
  if (ctx && ctx->pdbcontext && ctx->pdbcontext->noLocking) return rowid < 0 ? CX_LOCK_SKIP : 0;
  if (rowid < 0) {
    // A delete holder: its key stays reserved while the deleting
    // transaction lives.
    const auto trid = static_cast<int32_t>(-rowid);
    const int32_t own = ctx && ctx->pusrctl ? ctx->pusrctl->uc_task : 0;
    if (trid == own || tmremdlcok(ctx, trid)) return CX_LOCK_SKIP;
    return (lockRequest & CX_LOCK_NOWAIT) ? CX_LOCKED : CX_LOCKED_WAIT;
  }
  if (!(lockRequest & CX_LOCK_MODES)) return 0;
  const lkname name{table, rowid};
  return lklocky(ctx, &name, uint32_t(lockRequest), LK_KIND_RECORD, nullptr, nullptr);
}

int cxRowidNext(dsmContext* ctx, cxCursorId* cursorId, int32_t table, int64_t* rowid,
                dsmKey* low, dsmKey* high, int option, int mode, int lockRequest) {
  if (mode != CX_FIND_NEXT && mode != CX_FIND_PREV && mode != CX_FIND_NEXT_ALL) {
    dsmMsgdCallBack(ctx, "%Gop == %d", {mode});
    return CX_END;
  }
  if (!cursorId || *cursorId == CX_NO_CURSOR) return CX_END;
  cxcursor* c = cxGetCursor(ctx, cursorId, 0);
  if (!c || !c->keyBuffer) return CX_END;
  if (c->index < CX_VIRTUAL_LIMIT) {
    return cxNextVirtual(ctx, cursorId, table, rowid, low, high, option, mode, lockRequest);
  }
  const bool forward = mode != CX_FIND_PREV;
  dsmKey* far = forward ? high : low;
  dsmKey* near = forward ? low : high;
  dsmKey desc{};
  describe(c, &desc);
  const int64_t asked = *rowid;
  const bool inside = prefixInside(low);
  // cxFindGE's caller holds the row it asked for; landing elsewhere gives
  // that lock back (once) before the row found is locked.
  bool restored = option != CX_OPT_GE || asked <= 0 || !(lockRequest & CX_LOCK_MODES);
  // Where the step started: an end met after passing delete holders parks
  // by this entry, not by the last holder passed, whose key may get a row
  // again before the next step.
  std::vector<uint8_t> before;
  // The entry each step starts from, which the step must move past.
  StepMark mark;
  for (;;) {
    undoPending(c, forward);
    if (before.empty()) {
      const Saved was = savedOf(c);
      before.assign(c->keyBuffer, c->keyBuffer + CX_IMAGE_HEAD + was.length + 1);
      mark.take(c);
    }
    const int rc = stepOnce(ctx, c, &desc, forward);
    // Only the end of the index ends the bracket: any other answer is the
    // caller's failure, never a scan that looks whole.
    if (rc != 0 && rc != CX_END) return rc;
    if (rc == 0) requireProgress(ctx, c, &mark, forward);
    if (rc != 0) {
      parkAfterEnd(ctx, *cursorId, c, before, forward);
      *rowid = 0;
      return CX_END;
    }
    // A step consumes any pending half-rowid move.
    c->flags = static_cast<uint16_t>(c->flags & ~(CX_CURSOR_BACK | CX_CURSOR_FORWARD));
    const Saved s = savedOf(c);
    if (far && beyond(boundCompare(s.key, s.length, s.rowidSize, far), forward, inside)) {
      parkAfterEnd(ctx, *cursorId, c, before, forward);
      *rowid = 0;
      return CX_END;
    }
    // A partial-key walk ends where the recorded prefix stops matching.
    if (option == CX_OPT_PARTIAL && c->prefixLength > 0 && low &&
        (s.length < c->prefixLength || keyProperLength(low) < c->prefixLength ||
         std::memcmp(s.key, keyProper(low), c->prefixLength) != 0)) {
      parkAfterEnd(ctx, *cursorId, c, before, forward);
      *rowid = 0;
      return CX_END;
    }
    if (near && beyond(boundCompare(s.key, s.length, s.rowidSize, near), !forward, inside)) {
      *rowid = 0;
      return CX_LEFT_BRACKET;
    }
    const int64_t found = rowidOf(s.key, s.length, s.rowidSize, s.tag());
    *rowid = found;
    int lk = 0;
    if (option != CX_OPT_GE || found != asked) {
      if (!restored) {
        const lkname held{table, asked};
        lkrestore(ctx, &held, uint32_t(lockRequest));
        restored = true;
      }
      lk = cxLock(ctx, table, found, lockRequest);
    }
    if (lk == CX_LOCK_SKIP && mode != CX_FIND_NEXT_ALL) continue;
    if (lk == CX_LOCK_SKIP) lk = 0;
    return lk;
  }
}

int cxRowidFind(dsmContext* ctx, dsmKey* low, dsmKey* high, cxCursorId* cursorId, int32_t table,
                int64_t* rowid, int option, int mode, int lockRequest) {
  if (low->index < CX_VIRTUAL_LIMIT) {
    return cxFindVirtual(ctx, low, high, cursorId, table, rowid, option, mode, lockRequest);
  }
  if (static_cast<uint16_t>(low->keyLength) == CX_KEY_UNUSABLE ||
      (high && static_cast<uint16_t>(high->keyLength) == CX_KEY_UNUSABLE)) {
    return CX_BAD_KEY;
  }
  // A cursor marked not to be used by finds is left as it is: the find runs
  // as one without a cursor.
  cxCursorId* given = cursorId;
  if (given && *given != CX_NO_CURSOR) {
    const cxcursor* g = cxGetCursor(ctx, given, low->index);
    if (g && (g->flags & CX_CURSOR_NOFIND)) given = nullptr;
  }
  TempCursor temp(ctx);
  cxCursorId* id = given ? given : temp.id();
  cxcursor* c = cxGetCursor(ctx, id, low->index);
  if (!c) return CX_NO_MEMORY;
  if (prepare(ctx, c) != 0) return CX_NO_MEMORY;
  bindCursor(c, low);
  c->savedLeaf = 0;
  dsmKey desc{};
  describe(c, &desc);

  if (option == CX_OPT_ROWID) {
    // The exact key and rowid: a forward step from the rowid before it
    // lands on it when it is there. (A step rather than cxGet, which in a
    // tree of several levels leaves an ancestor's buffer locked.)
    const int64_t asked = *rowid;
    if (asked < 1) {
      // No row has such a rowid. The miss below would park the cursor on
      // it marked as stepped forward, and undoing that mark borrows below
      // zero (or starts from a negative rowid's 64-bit form, above every
      // rowid): the next step would pass over every entry of the key. The
      // cursor waits before the key's first entry instead.
      startAt(c, keyProper(low), keyProperLength(low));
      *rowid = 0;
      return CX_END;
    }
    uint8_t part[CX_ROWID8 + 1];
    const int size = cxRowidPut(part, asked - 1);
    const int n = keyProperLength(low);
    std::memcpy(c->keyBuffer + CX_IMAGE_HEAD, keyProper(low), size_t(n));
    std::memcpy(c->keyBuffer + CX_IMAGE_HEAD + n, part, size_t(size));
    setImage(c, n + size, size, part[size]);
    c->flags = static_cast<uint16_t>(c->flags & ~(CX_CURSOR_BACK | CX_CURSOR_FORWARD));
    const int rc = stepOnce(ctx, c, &desc, true);
    if (rc == CX_NO_MEMORY) return rc;
    uint8_t want[CX_ROWID8 + 1];
    const int wantSize = cxRowidPut(want, asked);
    const Saved s = savedOf(c);
    const bool exact = rc == 0 && s.length == n + wantSize && s.tag() == want[wantSize] &&
                       std::memcmp(s.key, keyProper(low), size_t(n)) == 0 &&
                       std::memcmp(s.key + n, want, size_t(wantSize)) == 0;
    if (!exact) {
      // Not found: the cursor stays on the key asked for, marked so.
      std::memcpy(c->keyBuffer + CX_IMAGE_HEAD, keyProper(low), size_t(n));
      std::memcpy(c->keyBuffer + CX_IMAGE_HEAD + n, want, size_t(wantSize));
      setImage(c, n + wantSize, wantSize, want[wantSize]);
      c->savedLeaf = 0;
      c->flags = static_cast<uint16_t>(c->flags | CX_CURSOR_FORWARD);
      *rowid = 0;
      return CX_END;
    }
    return cxLock(ctx, table, asked, lockRequest);
  }

  // A partial-key find: the low key's leading bytes (its last terminator
  // dropped for a begins-with key, an ending empty component not counted)
  // must begin every entry found; the first such entry, or with the last
  // mode the last one.
  const bool last = mode == CX_FIND_LAST;
  const bool partial = (mode != CX_FIND_FIRST && !last) || (option == CX_OPT_PARTIAL && low->spare2);
  int prefix = 0;
  if (partial) {
    const uint8_t* k = keyProper(low);
    const int n = keyProperLength(low);
    prefix = n - (low->spare2 ? 1 : 0);
    if (n >= 7 && k[n - 3] == 0x01 && k[n - 2] == 0xF0 && k[n - 1] == 0x00 &&
        (n == 7 || k[n - 4] == 0x00)) {
      prefix -= 2;
    }
    c->prefixLength = static_cast<uint16_t>(std::max(prefix, 0));
  }
  // Where the step starts. Forward: the low end as the comparison reads it.
  // Backward: the high end; a backward partial find without one starts
  // above every key that begins with the prefix (no key continues a prefix
  // with 0xFF 0xFF 0xFF: an escaped 0xFF is 0xFF 0x01, the high filler
  // follows a terminator); a last find without one above every key.
  const bool inside = prefixInside(low);
  dsmKey* far = last ? low : high;
  uint8_t above[kKeyBufferRoom + 4];
  const uint8_t* from = keyProper(low);
  int fromLength = limitLess(low);
  if (last && high) {
    // A high end whose comparison leaves out its limit bytes, with prefixes
    // of it outside the bracket, is started from less those bytes too.
    from = keyProper(high);
    fromLength = inside ? keyProperLength(high) : limitLess(high);
  } else if (last) {
    const int keep = partial ? std::clamp(prefix, 0, kKeyBufferRoom) : 0;
    std::memcpy(above, keyProper(low), size_t(keep));
    std::memset(above + keep, 0xFF, 3);
    from = above;
    fromLength = keep + 3;
  }
  // A delete holder's 3-byte rowid part (0xFF bytes for a small
  // transaction id) sorts above the high filler of its key, so the holders
  // of a high end's key made with that filler lie above the start of a last
  // find: it takes the highest entry above the start that the bracket
  // compare still reads inside, before it steps back from the start.
  std::vector<uint8_t> heldAbove;
  if (last && high && c->unique) {
    startAt(c, from, fromLength);
    int up = stepOnce(ctx, c, &desc, true);
    for (; up == 0;) {
      const Saved t = savedOf(c);
      if (beyond(boundCompare(t.key, t.length, t.rowidSize, high), true, inside)) break;
      heldAbove.assign(c->keyBuffer, c->keyBuffer + CX_IMAGE_HEAD + t.length + 1);
      StepMark mark;
      mark.take(c);
      up = stepOnce(ctx, c, &desc, true);
      if (up == 0) requireProgress(ctx, c, &mark, true);
    }
    if (up == CX_NO_MEMORY) return up;
  }
  int rc = 0;
  if (!heldAbove.empty()) {
    std::memcpy(c->keyBuffer, heldAbove.data(), heldAbove.size());
    c->savedLeaf = 0;
    c->flags = static_cast<uint16_t>(c->flags & ~(CX_CURSOR_BACK | CX_CURSOR_FORWARD));
  } else {
    startAt(c, from, fromLength);
    rc = stepOnce(ctx, c, &desc, !last);
  }
  // The same order puts a holder of the key of a low end made with the
  // filler (greater than the key) above that end: the first step forward
  // lands on it, outside the bracket. Such entries are stepped over.
  for (dsmKey* nearEnd = last ? high : low; rc == 0 && nearEnd;) {
    const Saved t = savedOf(c);
    if (!beyond(boundCompare(t.key, t.length, t.rowidSize, nearEnd), last, inside)) break;
    StepMark mark;
    mark.take(c);
    rc = stepOnce(ctx, c, &desc, !last);
    if (rc == 0) requireProgress(ctx, c, &mark, !last);
  }
  if (rc == CX_NO_MEMORY) return rc;
  const Saved s = savedOf(c);
  const bool lostPrefix =
      partial && (s.length < prefix || std::memcmp(s.key, keyProper(low), size_t(std::max(prefix, 0))) != 0);
  if (rc != 0 || lostPrefix ||
      (far && beyond(boundCompare(s.key, s.length, s.rowidSize, far), !last, inside))) {
    startAt(c, from, fromLength);
    *rowid = 0;
    return partial ? CX_NOT_FOUND : CX_END;
  }
  *rowid = rowidOf(s.key, s.length, s.rowidSize, s.tag());
  const int lk = cxLock(ctx, table, *rowid, lockRequest);
  if (lk != CX_LOCK_SKIP) return lk;
  // A dead holder: go on to the next live entry of the bracket, which needs
  // the high key to re-position by and a cursor to step with.
  if (!high) {
    *rowid = 0;
    return CX_NOT_FOUND;
  }
  if (!given) return CX_LOCK_SKIP;
  // A partial find goes on only over entries that begin with its key; the
  // high key alone may reach past them.
  return cxRowidNext(ctx, id, table, rowid, low, high, partial ? CX_OPT_PARTIAL : option,
                     last ? CX_FIND_PREV : CX_FIND_NEXT, lockRequest);
}

int cxFindGE(dsmContext* ctx, cxCursorId* cursorId, int32_t table, int64_t* rowid, dsmKey* low,
             dsmKey* high, int lockRequest) {
  if (low->index < CX_VIRTUAL_LIMIT) {
    return cxFindVirtual(ctx, low, high, cursorId, table, rowid, CX_OPT_GE, CX_FIND_FIRST,
                         lockRequest);
  }
  if (low->unknown && low->keyLength == 250) return CX_BAD_KEY;
  cxcursor* c = cxGetCursor(ctx, cursorId, low->index);
  if (!c) return CX_NO_MEMORY;
  if (prepare(ctx, c) != 0) return CX_NO_MEMORY;
  bindCursor(c, low);
  // The saved key: the low key with the rowid before the one asked for, so
  // that the forward step lands on (low, rowid) or the first entry above.
  uint8_t part[CX_ROWID8 + 1];
  const int size = cxRowidPut(part, *rowid > 0 ? *rowid - 1 : 0);
  const int n = keyProperLength(low);
  std::memcpy(c->keyBuffer + CX_IMAGE_HEAD, keyProper(low), size_t(n));
  std::memcpy(c->keyBuffer + CX_IMAGE_HEAD + n, part, size_t(size));
  setImage(c, n + size, size, part[size]);
  c->savedLeaf = 0;
  c->flags = static_cast<uint16_t>(c->flags & ~(CX_CURSOR_BACK | CX_CURSOR_FORWARD));
  return cxRowidNext(ctx, cursorId, table, rowid, low, high, CX_OPT_GE, CX_FIND_NEXT,
                     lockRequest);
}

}  // namespace dak

namespace dak {

int cxFindFields(dsmContext* ctx, dsmKey* key, cxFieldPair* out, int32_t filter) {
  const int n = keyProperLength(key);
  if (n < 4 || n + 2 > kKeyBufferRoom - 6) return CX_BAD_KEY;
  // The bracket: the key's components with their terminators, up to the
  // same components followed by the limit bytes 0xFF 0xFF. Read less those
  // bytes the high end is a prefix of every key inside, which the low key's
  // begins-with marker keeps in.
  dsmKey low = *key;
  low.spare2 = 1;
  dsmKey high = *key;
  high.spare2 = 0;
  uint8_t* end = high.keystr + kKeyEntryHeader - 4 + n;
  end[0] = end[1] = 0xFF;
  high.keyLength = static_cast<int16_t>(n + 2);
  TempCursor temp(ctx);
  int count = 0;
  // Whether out[i] came from an entry holding no more than the key and the
  // number.
  bool exact[CX_MAX_FIELD_PAIRS] = {};
  int64_t rowid = 0;
  int rc = cxRowidFind(ctx, &low, &high, temp.id(), 0, &rowid, 0, CX_FIND_FIRST, 0);
  for (; rc == 0 && count < CX_MAX_FIELD_PAIRS;
       rc = cxRowidNext(ctx, temp.id(), 0, &rowid, &low, &high, 0, CX_FIND_NEXT, 0)) {
    const Saved s = savedOf(cxFindCursor(*temp.id()));
    // The component after the key's own, as an integer.
    const uint8_t* comp = s.key + n;
    const uint8_t* compEnd = s.key + s.length - s.rowidSize;
    uint8_t ex[16];
    int encoded = 0;
    uint32_t flags = 0;
    int32_t number = 0;
    const int len = comp < compEnd ? keyComponentCxToEx(comp, compEnd, &encoded, ex, sizeof ex, &flags)
                                   : -1;
    if (len < 0 || keyGetLong(ex, len, &number) != 0) continue;  // not a number: not a field row
    if (filter != -1 && number != filter) continue;
    // An entry whose key goes on past the number only extends the key: it
    // is left out once an exact entry of the same number was taken.
    const bool isExact = comp + keyComponentLength(comp, compEnd) == compEnd;
    if (!isExact && std::any_of(out, out + count, [&](const cxFieldPair& p) {
          return exact[&p - out] && p.number == number;
        })) {
      continue;
    }
    exact[count] = isExact;
    out[count++] = cxFieldPair{rowid, number};
  }
  out[count] = cxFieldPair{0, 0};
  if (rc != 0 && rc != CX_END) return rc;
  return count;
}

}  // namespace dak
