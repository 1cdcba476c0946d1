// Reading the before-image log forward (rlbiwrite.h): rlinitn and rlinitnAt
// position a reader, rlrdnxt hands over one note after another, through
// rdbifwd for the notes that cross blocks.
//
// A reader keeps to one use of each cluster: a block carrying another
// cluster counter than the reader's ends that use, as do a block left
// part-filled and the cluster's last block; the reader then goes on in the
// next cluster of the ring, whose counter must be higher (870), until the
// oldest cluster or one not part of the log (counter 0 or -1). Every block
// is checked before a byte of it is used (header size 24 or 128, used bytes
// between the header and the block end), so no copy leaves a block and no
// note is read beyond the bytes it framed.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbexit.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlnote.h"
#include "runtime/byteorder.h"

namespace dak {

namespace {

constexpr int kMsgLength = 5111;
constexpr int kMsgAssembled = 7167;
constexpr int kMsgNewer = 11730;
constexpr int kMsgVersion = 11731;
constexpr int kMsgNoRow = 17263;
constexpr int kMsgUnsound = 17264;
constexpr int kMsgUnreadable = 17265;
constexpr int kMsgCounter = 870;
constexpr int kMsgFixed = 17266;
// rdbifwd's answer for a note that runs past the used bytes of a part-filled
// block: 17264, unless the note began in that block and the block is the
// log's last (readNext decides).
constexpr int kCutShort = -1000000 - kMsgUnsound;

// The note comes back at work + 8 (8-aligned); its leading length word
// sits just before it.
constexpr size_t kWorkNote = 8;
static_assert(kWorkNote - 2 + RL_MAX_TOTAL <= RLRD_WORK);

// The smallest framed total whose note holds its 32-byte header: shorter
// ones would have their header fields read beyond the note.
constexpr int32_t kMinTotal = int32_t(RL_HDR_SIZE + RL_FRAME_EXTRA);

int refuse(rlReader* r, int rc, int32_t first, int32_t second) {
  r->seen[0] = first;
  r->seen[1] = second;
  return rc;
}

// The current block, checked, with the reader's offset moved to its first
// note byte when it was 0: 1 and `*out` set, 0 when the block belongs to
// another use of the cluster (the reader's cluster use ends before it), or
// a negated message number.
int loadBlock(dsmContext* ctx, bictl* bi, rlReader* r, const uint8_t** out) {
  if (r->block >= bi->rlsize) return 0;
  const uint8_t* b;
  if (r->pinned) {
    // Nothing writes a pinned log: its reader reads ahead, up to the end
    // of its cluster.
    if (!r->run) r->run = std::make_unique<rlReadRun>();
    const uint64_t end = std::min<uint64_t>(r->cluster + static_cast<uint64_t>(bi->clusterBlocks), bi->rlsize);
    b = rlbiReadAhead(ctx, bi, r->block, end, r->run.get());
  } else {
    b = rlbiReadWith(ctx, bi, r->block, &r->cur);
  }
  r->seenAt[0] = static_cast<int32_t>(r->block);
  if (!b) return refuse(r, -kMsgUnreadable, 0, 0);
  int32_t ctr;
  std::memcpy(&ctr, b + RLBH_CTR, 4);
  if (r->counter == 0) r->counter = ctr;
  if (ctr != r->counter) return 0;
  const int32_t hs = rlbiGet16(b, RLBH_HDRSIZE);
  const int32_t used = rlbiGet16(b, RLBH_USED);
  if ((hs != RLBI_HDR && hs != RLBI_CLHDR) || used < hs || used > bi->blockSize) {
    return refuse(r, -kMsgUnsound, hs, used);
  }
  if (r->offset == 0) r->offset = hs;
  if (r->offset < hs || r->offset > used) return refuse(r, -kMsgUnsound, hs, used);
  *out = b;
  return 1;
}


// Moves the reader, at the end of the `used` bytes of its block, to the
// first note byte of the next block of its cluster use: 1, 0 at the end of
// the log, or a negated message number.
int nextBlock(dsmContext* ctx, bictl* bi, rlReader* r, int32_t used) {
  const uint64_t next = r->block + 1;
  // The writer moves to the next block only from a full one, so a block
  // left part-filled is the last of its use: a later block with the same
  // counter was written after it and reached the disk while its own
  // rewrite did not (writes between two flushes land in any order). Its
  // notes are past the last flush, so no commit that returned is in them.
  const bool full = used >= bi->blockSize;
  if (full && next < r->cluster + static_cast<uint64_t>(bi->clusterBlocks)) {
    const uint64_t was = r->block;
    const int32_t wasOffset = r->offset;
    r->block = next;
    r->offset = 0;
    const uint8_t* b;
    const int rc = loadBlock(ctx, bi, r, &b);
    if (rc != 0) return rc;
    r->block = was;  // the next block is not of this use: stay at the end
    r->offset = wasOffset;
  }
  // The cluster use ends. The cluster after the newest one is the oldest
  // or one never used: either way the log ends there.
  if (r->cluster == bi->rlcurr) {
    r->eol = -1;
    return 0;
  }
  // On to the next cluster of the ring, through this cluster's header.
  const uint8_t* h = rlbiReadWith(ctx, bi, r->cluster, &r->cur);
  if (!h) return refuse(r, -kMsgUnreadable, 0, 0);
  uint64_t link;
  std::memcpy(&link, h + RLCH_NEXT, 8);
  const uint64_t per = static_cast<uint64_t>(bi->clusterBlocks);
  if (link >= bi->rlsize || link % per != 0) return refuse(r, -kMsgUnsound, 0, 0);
  if (link == bi->left) {
    r->eol = -1;
    return 0;
  }
  const uint8_t* n = rlbiReadWith(ctx, bi, link, &r->cur);
  if (!n) return refuse(r, -kMsgUnreadable, 0, 0);
  int32_t ctr;
  std::memcpy(&ctr, n + RLBH_CTR, 4);
  // A cluster never used, or one whose open never finished, is not part of
  // the log.
  if (ctr == 0 || ctr == RLCH_OPENING) {
    r->eol = -1;
    return 0;
  }
  if (ctr <= r->counter) {
    r->seenAt[0] = static_cast<int32_t>(link);
    return refuse(r, -kMsgCounter, ctr, r->counter);
  }
  r->cluster = link;
  r->block = link;
  r->offset = 0;
  r->counter = ctr;
  return 1;
}

// Copies the next `n` bytes of the note stream to `dst`: 1, 0 when the log
// ends first, or a negated message number. Steps to a further block only
// when more bytes are wanted, so the reader stays in the block of the last
// byte copied.
int rdbifwd(dsmContext* ctx, bictl* bi, rlReader* r, uint8_t* dst, uint32_t n) {
  while (n > 0) {
    const uint8_t* b;
    const int rc = loadBlock(ctx, bi, r, &b);
    if (rc <= 0) {
      if (rc == 0) r->eol = -1;
      return rc;
    }
    const int32_t used = rlbiGet16(b, RLBH_USED);
    if (r->offset >= used) {
      // Only ever inside a note here. The writer leaves a block only when
      // it is full, so no note runs past the used bytes of a part-filled
      // block: such used bytes were damaged, and taking them for the log's
      // end would silently drop the notes after them, committed ones too.
      if (used < bi->blockSize) return refuse(r, kCutShort, rlbiGet16(b, RLBH_HDRSIZE), used);
      const int moved = nextBlock(ctx, bi, r, used);
      if (moved <= 0) return moved;
      continue;
    }
    const uint32_t take = std::min<uint32_t>(n, static_cast<uint32_t>(used - r->offset));
    std::memcpy(dst, b + r->offset, take);
    dst += take;
    n -= take;
    r->offset += static_cast<int32_t>(take);
  }
  return 1;
}

// True when the reader's block is the last of the log: in the newest
// cluster, with no later block of this use after it. Reads the next block,
// so the caller keeps nothing of the current one.
bool lastOfLog(dsmContext* ctx, bictl* bi, rlReader* r) {
  if (r->cluster != bi->rlcurr) return false;
  const uint64_t next = r->block + 1;
  if (next >= r->cluster + static_cast<uint64_t>(bi->clusterBlocks) || next >= bi->rlsize) return true;
  const uint8_t* n = rlbiReadWith(ctx, bi, next, &r->cur);
  if (!n) return false;
  int32_t ctr;
  std::memcpy(&ctr, n + RLBH_CTR, 4);
  return ctr != r->counter;
}

// A note whose framing fails in the log's last block, as the write of that
// block leaves it when a power loss tears it: its first sector (the header,
// with its used bytes) new, the rest up to some sector as written and past
// it what the disk held, zeros or notes of an earlier use of the cluster.
// That write was not flushed, and every commit waits for the flush of its
// notes, so no finished transaction rests on the note or any after it: the
// log ends before the note (`block`, `offset`), just after the note before
// it (`prevBlock`, `prevOffset`), which must lie in the same cluster.
// Damage to that block cannot be told from a tear, and redo says where the
// log ended (17727). The same findings anywhere else in the log are damage,
// refused with `rc`.
int endAtTear(dsmContext* ctx, bictl* bi, rlReader* r, uint64_t block, int32_t offset, uint64_t prevBlock,
              int32_t prevOffset, int rc, int32_t first, int32_t second) {
  const uint64_t per = static_cast<uint64_t>(bi->clusterBlocks);
  const bool afterANote = prevOffset >= 0 && per > 0 && prevBlock - prevBlock % per == r->cluster;
  if (!afterANote || !lastOfLog(ctx, bi, r)) return refuse(r, rc, first, second);
  r->posBlock = prevBlock;
  r->posOffset = prevOffset;
  r->tornBlock = block;
  r->tornOffset = offset;
  r->heldBlk = nullptr;
  r->eol = -1;
  return 0;
}

// The checks every note handed over passes: a fixed length that holds the
// header and lies within the note (redo takes the bytes past it for the
// data, so a damaged one would have the change applied short, or not at
// all, as if it were whole), a row for its code, a version its row
// accepts, an 8-aligned address (unless `anyAddress`: a code the reader's
// inPlace table marks, in its block).
[[gnu::always_inline]] inline int handOver(rlReader* r, const uint8_t* note, const uint8_t** out,
                                           bool anyAddress = false) {
  const int32_t fixed = rlNoteLen(note);
  if (fixed < int32_t(RL_HDR_SIZE) || fixed > r->len) return refuse(r, -kMsgFixed, fixed, r->len);
  const uint8_t code = rlNoteCode(note);
  if (code >= RL_ROWS) return refuse(r, -kMsgNoRow, code, 0);
  const uint8_t version = note[RLN_VERSION];
  if (version > prldisp[code].maxVersion) return refuse(r, -kMsgVersion, code, version);
  if (!anyAddress && reinterpret_cast<uintptr_t>(note) % 8 != 0) return refuse(r, RLRD_UNALIGNED, 0, 0);
  *out = note;
  return 1;
}

}  // namespace

void rlinitnAt(dsmContext* ctx, rlReader* r, uint64_t block, int32_t offset, uint8_t* work) {
  const bictl* bi = rlBiCtl(ctx);
  const uint64_t per = bi && bi->clusterBlocks > 0 ? static_cast<uint64_t>(bi->clusterBlocks) : 1;
  r->posBlock = block;
  r->posOffset = offset - 1;
  r->block = block;
  r->offset = offset;
  r->cluster = block - block % per;
  r->counter = 0;
  r->len = 0;
  r->eol = 0;
  r->where = 0;
  r->seen[0] = r->seen[1] = 0;
  r->tornBlock = 0;
  r->tornOffset = -1;
  r->tornTail = false;
  r->cur = rlBiCursor{};
  r->cur.flags = RLCUR_PRIVATE;
  r->pinned = nullptr;
  r->inPlace = nullptr;
  r->heldBlk = nullptr;
  r->heldReads = -1;
  if (r->run) {
    r->run->count = 0;
    r->run->checked = -1;
  }
  if (!work) {
    if (!r->own) r->own = std::make_unique<uint64_t[]>(RLRD_WORK / 8);
    work = reinterpret_cast<uint8_t*>(r->own.get());
  }
  r->work = work;
}

void rlinitn(dsmContext* ctx, rlReader* r, uint64_t cluster, uint8_t* work) {
  rlinitnAt(ctx, r, cluster, 0, work);
}

namespace {

// rlBiReadNext's body, inlined into rlrdnxt as well: redo reads every note
// through rlrdnxt, and one call a note is enough.
[[gnu::always_inline]] inline int readNext(dsmContext* ctx, rlReader* r, const uint8_t** note) {
  bictl* bi = r->pinned ? r->pinned : rlBiCtl(ctx);
  // 1.
  if (!bi || r->eol) return 0;
  // 2. The note from its block when the block holds the whole of it.
  const uint8_t* b = nullptr;
  int32_t used;
  if (r->heldBlk && r->block == r->heldNo && bi->stats.reads == r->heldReads && r->offset < r->heldUsed) {
    // The block checked for the note before, the offset moved on inside
    // its used bytes since.
    b = r->heldBlk;
    used = r->heldUsed;
  } else {
    for (;;) {
      const int rc = loadBlock(ctx, bi, r, &b);
      if (rc == 0) r->eol = -1;
      if (rc <= 0) return rc;
      used = rlbiGet16(b, RLBH_USED);
      if (r->offset < used) break;
      if (used < bi->blockSize && !rlbiTailClear(b, used, bi->blockSize)) {
        // Past the used bytes of a torn last block lies what the disk held.
        const int rc = endAtTear(ctx, bi, r, r->block, used, r->posBlock, r->posOffset, -kMsgUnsound,
                                 rlbiGet16(b, RLBH_HDRSIZE), used);
        if (rc == 0) r->tornTail = true;
        return rc;
      }
      const int moved = nextBlock(ctx, bi, r, used);
      if (moved <= 0) return moved;
    }
    if (r->pinned) {
      r->heldBlk = b;
      r->heldNo = r->block;
      r->heldReads = bi->stats.reads;
      r->heldUsed = used;
    }
  }
  const int32_t avail = used - r->offset;
  r->seenAt[0] = static_cast<int32_t>(r->block);
  r->seenAt[1] = r->offset;
  if (avail >= 2) {
    const int32_t total = static_cast<uint16_t>(xct(b + r->offset));
    if (total < kMinTotal || total > int32_t(RL_MAX_TOTAL)) {
      return endAtTear(ctx, bi, r, r->block, r->offset, r->posBlock, r->posOffset, -kMsgLength, total, 0);
    }
    if (total <= avail) {
      const uint8_t* at = b + r->offset;
      const int32_t suffix = static_cast<uint16_t>(xct(at + total - 2));
      if (suffix != total) {
        return endAtTear(ctx, bi, r, r->block, r->offset, r->posBlock, r->posOffset, RLRD_BADSUFFIX, total,
                         suffix);
      }
      r->posBlock = r->block;
      r->posOffset = r->offset + total - 1;
      r->offset += total;
      r->len = total - int32_t(RL_FRAME_EXTRA);
      if (reinterpret_cast<uintptr_t>(at + 2) % 8 == 0) {
        r->where = RLRD_INBLOCK;
        return handOver(r, at + 2, note);
      }
      if (r->inPlace && r->inPlace[rlNoteCode(at + 2)]) {
        r->where = RLRD_INBLOCK;
        return handOver(r, at + 2, note, true);
      }
      std::memcpy(r->work + kWorkNote, at + 2, static_cast<size_t>(r->len));
      r->where = RLRD_ASSEMBLED;
      return handOver(r, r->work + kWorkNote, note);
    }
  }
  // 3. Assembled in the work buffer: its length word, then the rest.
  const uint64_t startBlock = r->block;
  const int32_t startOffset = r->offset;
  const uint64_t prevBlock = r->posBlock;
  const int32_t prevOffset = r->posOffset;
  // A note that runs past the used bytes of the block it began in had a
  // length word a tear could have left; one begun in a full block before
  // had its length word there, whole.
  auto cutShort = [&](int rc) {
    if (rc != kCutShort) return rc;
    if (r->block != startBlock) return refuse(r, -kMsgUnsound, r->seen[0], r->seen[1]);
    return endAtTear(ctx, bi, r, startBlock, startOffset, prevBlock, prevOffset, -kMsgUnsound, r->seen[0],
                     r->seen[1]);
  };
  uint8_t* w = r->work + kWorkNote - 2;
  int rc = rdbifwd(ctx, bi, r, w, 2);
  if (rc <= 0) return cutShort(rc);
  // A length word split over a full block and the next: the next block's
  // byte lies in its first sector, which a tear leaves whole.
  const int32_t total = static_cast<uint16_t>(xct(w));
  if (total < kMinTotal || total > int32_t(RL_MAX_TOTAL)) return refuse(r, RLRD_BADLENGTH, total, 0);
  // A note the log ends inside (after a full block) was never whole on
  // disk: nothing waited for it and no block carries its change, so the log
  // ends before it.
  rc = rdbifwd(ctx, bi, r, w + 2, static_cast<uint32_t>(total - 2));
  if (rc <= 0) return cutShort(rc);
  const int32_t suffix = static_cast<uint16_t>(xct(w + total - 2));
  r->posBlock = r->block;
  r->posOffset = r->offset - 1;
  if (suffix != total) {
    return endAtTear(ctx, bi, r, startBlock, startOffset, prevBlock, prevOffset, -kMsgAssembled, total, suffix);
  }
  r->len = total - int32_t(RL_FRAME_EXTRA);
  r->where = RLRD_ASSEMBLED;
  return handOver(r, w + 2, note);
}

}  // namespace

int rlBiReadNext(dsmContext* ctx, rlReader* r, const uint8_t** note) { return readNext(ctx, r, note); }

namespace {

// What rlrdnxt does with a negative answer: kept out of line so that the
// call made for every note redo reads stays a plain call and return.
[[gnu::noinline, gnu::cold]] const uint8_t* readRefused(dsmContext* ctx, rlReader* r, int rc) {
  const long long at = r->seenAt[0];
  if (rc != RLRD_UNALIGNED) rlStructDump(ctx, 0);  // what the log looked like, before the end
  switch (rc) {
    case RLRD_UNALIGNED:
      dsmMsgdCallBack(ctx, r->where == RLRD_INBLOCK ? "%Brlrdnxt: Note not aligned in BI block."
                                                    : "%Brlrdnxt: Note not aligned in BI assemble buffer.");
      return nullptr;
    case RLRD_BADSUFFIX:
    case RLRD_BADLENGTH:
      if (p_dbshm) p_dbshm->shutdownFlag = 2;
      if (ctx->pdbcontext && ctx->pdbcontext->pdbpub) ctx->pdbcontext->pdbpub->shutdownFlag = 2;
      if (rc == RLRD_BADSUFFIX) {
        dsmMsgdCallBack(ctx, "%G rlrdnxt: note prefix and suffix lengths don't match %i %i",
                        {r->seen[0], r->seen[1]});
      } else {
        dsmMsgdCallBack(ctx, "%GInvalid note length %i", {r->seen[0]});
      }
      dbExit(ctx, 0, 2);
    case -kMsgLength:
      rlbiFatal(ctx, kMsgLength, {at, r->seenAt[1], r->seen[0]});
    case -kMsgAssembled:
      rlbiFatal(ctx, kMsgAssembled, {static_cast<long long>(r->posBlock), r->seen[0], r->seen[1]});
    case -kMsgVersion:
      dsmMsgnCallBack(ctx, kMsgNewer, {static_cast<long long>(r->posBlock), r->posOffset});
      rlbiFatal(ctx, kMsgVersion, {"rlrdnxt:", r->seen[0], r->seen[1], int(prldisp[r->seen[0]].maxVersion)});
    case -kMsgNoRow:
      rlbiFatal(ctx, kMsgNoRow, {r->seen[0]});
    case -kMsgFixed:
      rlbiFatal(ctx, kMsgFixed, {static_cast<long long>(r->posBlock), r->posOffset, r->seen[0], r->seen[1]});
    case -kMsgUnsound:
      rlbiFatal(ctx, kMsgUnsound, {at, r->seen[0], r->seen[1]});
    case -kMsgCounter:
      rlbiFatal(ctx, kMsgCounter, {at, r->seen[0], r->seen[1]});
    default:
      rlbiFatal(ctx, -rc, {at});
  }
}

}  // namespace

const uint8_t* rlrdnxt(dsmContext* ctx, rlReader* r) {
  const uint8_t* note = nullptr;
  const int rc = readNext(ctx, r, &note);
  if (rc >= 0) return rc == 1 ? note : nullptr;
  return readRefused(ctx, r, rc);
}

}  // namespace dak
