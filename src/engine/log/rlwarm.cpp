// Warm start (warmstrt): the repair of the cluster ring (rlclfix), the
// redo pass (rlrollf, rlredo.cpp), the reopen of the newest cluster for
// writing (rlclropn) and the backout of what a crash left live
// (rlbackout.cpp).
//
// A log kept at a clean close (the master block's DBSKIP_RECOVER with the
// position of the last note) takes the warm start with backout flag 0:
// nothing is redone or backed out and the newest cluster reopens just
// after that note (where a reader of the cluster ends instead, said by
// 17900, when the kept position is not there). A crashed database
// takes backout flag 1: redo from the start cluster, the log reopened
// after the last note read, then the physical and logical backout.
//
// Latch 4 is held throughout, released around master-block flushes and the
// limbo step (which may ask the operator).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/fma.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbexit.h"
#include "engine/env/latch.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlredo.h"
#include "engine/log/rltm.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgCounterTwice = 874;
constexpr int kMsgEndlessRing = 876;
constexpr int kMsgSecondWrap = 880;
constexpr int kMsgLostClusters = 882;
constexpr int kMsgLinkInsideCluster = 17665;
constexpr int kMsgAgeLimit = 12423;
constexpr int kMsgKeptNotEnd = 17900;
constexpr int32_t kMaxTrans = 32000;
constexpr int32_t kDefaultXids = 100;
constexpr uint16_t kSeq64Enabled = 0x400;  // mb_flags: 64-bit sequences in use

constexpr auto get32 = rlbiGet32;
constexpr auto get64 = rlbiGet64;
constexpr auto put32 = rlbiPut32;
constexpr auto put64 = rlbiPut64;

// The header of BI block `n`, writable in its ring buffer (valid until the
// next block is read).
uint8_t* headerAt(dsmContext* ctx, uint64_t n) {
  const uint8_t* b = rlbird(ctx, n);
  if (!b) rlbiFatal(ctx, 17265, {static_cast<long long>(n)});
  return const_cast<uint8_t*>(b);
}

// What the ring walk needs of one cluster header.
struct Header {
  int32_t ctr;
  uint64_t next, prev;
  int32_t tmSlots, xids;
};
Header readHeader(dsmContext* ctx, uint64_t n) {
  const uint8_t* h = headerAt(ctx, n);
  return {get32(h, RLBH_CTR), get64(h, RLCH_NEXT), get64(h, RLCH_PREV), get32(h, RLCH_TMSLOTS),
          get32(h, RLCH_MAXXIDS)};
}

void flushMasterWithoutBib(dsmContext* ctx) {
  int saved = 0;
  latfrlatch(ctx, MTL_BIB, &saved);
  bmFlushMasterblock(ctx);
  latrelatch(ctx, MTL_BIB, saved);
}

// A checkpoint that marks every changed block, so that the next one writes
// and syncs it. Latch 4 held.
void checkpointRedone(dsmContext* ctx) {
  int saved = 0;
  latfrlatch(ctx, MTL_BIB, &saved);
  bmFlushx(ctx, 2);
  latrelatch(ctx, MTL_BIB, saved);
}

// The master block written and synced with its area (17251 when the sync
// fails): on disk before the log or a block goes on.
void flushMasterDurably(dsmContext* ctx) {
  flushMasterWithoutBib(ctx);
  if (rlbiSyncSchemaArea(ctx) != 0) rlbiFatal(ctx, 17251, {"the master block", errno});
}

// Where this redo begins, on disk before the redo changes a block (it may
// write some older than their notes of a later cluster: a cluster made
// again from its note, in a pool too small to hold it): a recovery cut
// short must be followed by one that starts no later. Cleared by the
// checkpoint that writes what the redo changed (rlflsh).
void recordRedoFloor(dsmContext* ctx, uint64_t from) {
  MSTRBLK* mb = ctx->pdbcontext->pmstrblk;
  const uint8_t* h = rlbird(ctx, from);
  const int32_t ctr = h ? rlbiGet32(h, RLBH_CTR) : 0;
  if (ctr <= 0 || (mb->mb_redoFloorCtr == ctr && uint64_t(mb->mb_redoFloorBlock) == from)) return;
  mb->mb_redoFloorBlock = static_cast<int64_t>(from);
  mb->mb_redoFloorCtr = ctr;
  flushMasterDurably(ctx);
}

// The age floor applied in this open is recorded for good.
void recordAgeFloor(dsmContext* ctx) {
  MSTRBLK* mb = ctx->pdbcontext->pmstrblk;
  if (!rlBiCtl(ctx)->ring.ageRule || mb->mb_rlAgeFloorDone) return;
  mb->mb_rlAgeFloorDone = 1;
  flushMasterWithoutBib(ctx);
}

// After redo the newest cluster is the one holding the last note read (a
// cluster left opening, counter -1, behind it is the oldest); the log goes
// on just after that note.
void reopenAfterRedo(dsmContext* ctx) {
  bictl* bi = rlBiCtl(ctx);
  const uint64_t cb = static_cast<uint64_t>(bi->clusterBlocks);
  const uint64_t cluster = bi->redoBlk / cb * cb;
  if (cluster != bi->rlcurr) {
    bi->rlcurr = cluster;
    bi->left = readHeader(ctx, cluster).next;
    bi->rlctr = readHeader(ctx, cluster).ctr;
  }
  rlclropn(ctx, bi->redoBlk, bi->redoOfst);
}

// Where a reader of the newest cluster's use ends: the last byte of its
// last whole note (block, offset), as the crash road's redo would end;
// false when it read no note. `*sound`: the reader ended at the end of
// the use (or at a torn note in the log's last block, as redo does), not
// refusing a note (damage, which redo would end the process for).
bool readersEnd(dsmContext* ctx, uint64_t* block, int32_t* offset, bool* sound) {
  bictl* bi = rlBiCtl(ctx);
  rlReader r;
  rlinitn(ctx, &r, bi->rlcurr, nullptr);
  // Nothing writes the log meanwhile: the reader reads ahead, as redo's.
  r.pinned = bi;
  const uint8_t* n = nullptr;
  int rc;
  bool any = false;
  while ((rc = rlBiReadNext(ctx, &r, &n)) == 1) any = true;
  *sound = rc == 0;
  if (!any) return false;
  *block = r.posBlock;
  *offset = r.posOffset;
  return true;
}

// Whether the position kept at a clean close (block, last byte of the last
// note) names the end of the newest cluster's notes: a block that the
// cluster's use wrote, whose used bytes end just after it, where a reader
// of the use ends. The close made it so and flushed the block; anything
// else is damage in the master block or the log: an offset past the block
// or inside its header would send the writer outside it, one before or
// past the block's notes would cut a note or leave bytes no reader takes
// for one, and one past where the readers end (a block of the use before
// it not full, a note before it damaged) would put the notes written after
// it where no recovery reads them, or after notes that end every recovery.
// `*end` and `*endOffset` get where the readers end, 0 when they read no
// note (no note ends at offset 0). A newest cluster that the reopen leaves for the next one uses no
// position.
bool keptPositionIsEnd(dsmContext* ctx, uint64_t block, int32_t offset, uint64_t* end, int32_t* endOffset) {
  const bictl* bi = rlBiCtl(ctx);
  *end = 0;
  *endOffset = 0;
  const uint64_t first = bi->rlcurr;
  const uint8_t* h = headerAt(ctx, first);
  const int32_t ctr = get32(h, RLBH_CTR);
  if (ctr == 0 || get32(h, RLCH_CLOSETIME) != 0) return true;
  bool sound = false;
  if (!readersEnd(ctx, end, endOffset, &sound)) return false;
  if (!sound || *end != block || *endOffset != offset) return false;
  if (block < first || block - first >= static_cast<uint64_t>(bi->clusterBlocks)) return false;
  for (uint64_t b = first; b <= block; ++b) {
    if (get32(headerAt(ctx, b), RLBH_CTR) != ctr) return false;
  }
  const uint8_t* k = headerAt(ctx, block);
  const int32_t hs = rlbiGet16(k, RLBH_HDRSIZE);
  const int32_t used = rlbiGet16(k, RLBH_USED);
  return offset >= hs && offset < bi->blockSize && offset + 1 == used;
}

}  // namespace

int32_t rlclfix(dsmContext* ctx) {
  bictl* bi = rlBiCtl(ctx);
  dbcontext* db = ctx->pdbcontext;
  dbshm* pub = db->pdbpub;
  const MSTRBLK* mb = db->pmstrblk;
  const uint64_t cb = static_cast<uint64_t>(bi->clusterBlocks);
  // 1.
  int64_t oldest = -1, newest = -1;
  if (pub->maxxids == 0) pub->maxxids = kDefaultXids;
  const bool xa = mb->mb_XAsupportEnabled != 0;
  int32_t tmSize = xa ? pub->totalUsers + pub->maxxids : pub->totalUsers;
  // A link that names no cluster start was damaged: the header read there
  // would be note bytes, and the repair below would write into them.
  auto mustStartCluster = [&](uint64_t from, uint64_t to) {
    if (to % cb != 0)
      rlbiFatal(ctx, kMsgLinkInsideCluster, {static_cast<long long>(from), static_cast<long long>(to)});
  };
  // 2.
  const uint64_t start = readHeader(ctx, 0).next;
  mustStartCluster(0, start);
  uint64_t high = start;
  uint64_t expected = start / cb + 1;
  uint64_t seen = 1;
  Header h = readHeader(ctx, start);
  int32_t highest = h.ctr;
  // 3.
  bool wrapped = false;
  uint64_t cur = start;
  // Back links to mend, written only once the whole ring has been walked:
  // a ring refused part-way is left as it was found.
  std::vector<std::pair<uint64_t, uint64_t>> backLinks;
  for (;;) {
    const uint64_t prev = cur;
    const int32_t prevCtr = h.ctr;
    cur = h.next;
    mustStartCluster(prev, cur);
    h = readHeader(ctx, cur);
    if (cur > high) {
      high = cur;
      expected = cur / cb + 1;
    }
    if (h.prev != prev) {
      backLinks.emplace_back(cur, prev);
      h.prev = prev;
    }
    highest = std::max(highest, h.ctr);
    tmSize = std::max(tmSize, h.tmSlots);
    if (h.ctr < prevCtr) {
      if (wrapped) rlbiFatal(ctx, kMsgSecondWrap, {static_cast<long long>(cur)});
      wrapped = true;
      if (h.ctr == RLCH_OPENING) {
        oldest = static_cast<int64_t>(h.next);
        newest = static_cast<int64_t>(cur);
      } else {
        oldest = static_cast<int64_t>(cur);
        newest = static_cast<int64_t>(prev);
      }
    } else if (h.ctr == prevCtr && h.ctr != 0) {
      rlbiFatal(ctx, kMsgCounterTwice, {static_cast<long long>(prev), static_cast<long long>(cur)});
    }
    if (cur == start) break;
    if (seen >= expected) rlbiFatal(ctx, kMsgEndlessRing, {});
    ++seen;
  }
  for (const auto& [cluster, back] : backLinks) {
    uint8_t* w = headerAt(ctx, cluster);
    put64(w, RLCH_PREV, back);
    rlbiwrt(ctx, w);
  }
  if (!wrapped) {
    oldest = 0;
    newest = static_cast<int64_t>(readHeader(ctx, 0).prev);
  }
  // 5. Clusters of the file that lost their links rejoin as the oldest.
  // A back link that names no cluster start, or a block past the file,
  // was damaged: such a cluster is taken as lost, and the block the link
  // names is not read as a header (note bytes there could pass for a
  // forward link, a block past the file cannot be read). Its header is
  // made anew as it rejoins. A link past the clusters the walk reached is
  // followed: a walk cut short by a damaged forward link does not reach a
  // cluster that still holds its notes, whose back link names it rightly.
  // The file's length in blocks, known before the repair sets the ring's.
  const uint64_t fileBlocks = bi->rlsize > high ? bi->rlsize : UINT64_MAX;
  for (uint64_t b = 0; seen < expected && b <= high; b += cb) {
    const Header x = readHeader(ctx, b);
    const bool linked =
        x.next != b && x.prev % cb == 0 && x.prev < fileBlocks && readHeader(ctx, x.prev).next == b;
    if (linked) continue;
    rlclins(ctx, b, static_cast<uint64_t>(oldest));
    oldest = static_cast<int64_t>(b);
    ++seen;
  }
  // 6.-7.
  if (seen < expected) rlbiFatal(ctx, kMsgLostClusters, {});
  bi->rlsize = high + cb;
  bi->left = static_cast<uint64_t>(oldest);
  bi->rlcurr = static_cast<uint64_t>(newest);
  bi->rlctr = highest;
  return tmSize;
}

int rlrollf(dsmContext* ctx, uint8_t* work, int64_t* start, int32_t, int backout) {
  MSTRBLK* mb = ctx->pdbcontext->pmstrblk;
  bictl* bi = rlBiCtl(ctx);
  // 1.
  bi->redoBlk = 0;
  bi->redoOfst = 0;
  // 2. The kept position is spent by this open: a crash from here on
  // recovers from the log, never reopens at a stale position.
  if (mb->mb_flags & MBF_REDO_CLEAN) {
    mb->mb_flags = static_cast<uint16_t>(mb->mb_flags & ~(MBF_SKIP_RECOVER | MBF_REDO_CLEAN));
    mb->mb_biReopenBlock = 0;
    mb->mb_biReopenOffset = 0;
    // On disk before the log takes a note after the kept one, whichever
    // descriptor the master block went through: else a crash could reopen
    // at the old position and write over a commit made since.
    flushMasterDurably(ctx);
  }
  // 4. Nothing to redo.
  uint64_t from = 0;
  if (backout == 0 || bi->rlcurr == uint64_t(-1) || rlRedoStart(ctx, &from) == 0) {
    *start = -1;
    recordAgeFloor(ctx);
    return RLREDO_NONE;
  }
  // 5.-6.
  *start = static_cast<int64_t>(from);
  recordRedoFloor(ctx, from);
  bi->redoPass = 1;
  const int rc = dorollf(ctx, from, work);
  bi->redoPass = 0;
  // 8.
  recordAgeFloor(ctx);
  return rc;
}

void rlclropn(dsmContext* ctx, uint64_t block, int32_t offset) {
  bictl* bi = rlBiCtl(ctx);
  const uint64_t first = bi->rlcurr;
  // 1. A newest cluster closed (or never used) is left for the next one.
  {
    const uint8_t* h = headerAt(ctx, first);
    if (get32(h, RLBH_CTR) == 0 || get32(h, RLCH_CLOSETIME) != 0) {
      rlclcls(ctx, 0);
      rlclnxt(ctx);
      return;
    }
  }
  // 2.
  const tmtbl* t = tmTable(ctx);
  const dbshm* pub = ctx->pdbcontext->pdbpub;
  const int32_t slots = t ? t->maxtrn : pub->users;
  const int32_t xids = pub->maxxids ? pub->maxxids : kDefaultXids;
  uint8_t* h = headerAt(ctx, first);
  const int32_t ctr = get32(h, RLBH_CTR);
  if (get32(h, RLCH_TMSLOTS) < slots || get32(h, RLCH_MAXXIDS) < xids) {
    put32(h, RLCH_TMSLOTS, std::max(slots, get32(h, RLCH_TMSLOTS)));
    put32(h, RLCH_MAXXIDS, std::max(xids, get32(h, RLCH_MAXXIDS)));
    rlbiwrt(ctx, h);
  }
  // 3. The blocks this use of the cluster wrote carry its counter.
  int32_t used = 0;
  uint64_t last = first;
  for (uint64_t b = first; b < first + uint64_t(bi->clusterBlocks); ++b) {
    const uint8_t* x = headerAt(ctx, b);
    if (get32(x, RLBH_CTR) != ctr) break;
    const int32_t filled = rlbiGet16(x, RLBH_USED);
    used += filled - RLBI_HDR;
    last = b;
    // A kept position in block 0 stops there too (its offset is not 0).
    if ((block != 0 || offset != 0) && b == block) break;
    // The writer moves on only from a full block: one that is not ends the
    // use for every reader, and the log goes on from there.
    if (filled < bi->blockSize) break;
  }
  // Blocks past the kept position that still carry this use's counter were
  // written before a crash that lost an earlier block of this use: a reader
  // would take their notes after the ones written from here on. They lose
  // the counter, durably, before a note is added.
  bool cleared = false;
  for (uint64_t b = last + 1; b < first + uint64_t(bi->clusterBlocks); ++b) {
    uint8_t* x = headerAt(ctx, b);
    if (get32(x, RLBH_CTR) != ctr) continue;
    put32(x, RLBH_CTR, 0);
    rlbiwrt(ctx, x);
    cleared = true;
  }
  if (cleared) rlbiSyncLog(ctx, "rlclropn");
  // 4.
  rlbiout(ctx, headerAt(ctx, last));
  rlbuf* o = bi->outBuf;
  uint8_t* out = o->mem.data();
  const int32_t had = rlbiGet16(out, RLBH_USED);
  const int32_t end = (block == 0 && offset == 0) ? had - 1 : offset;
  // Past the used bytes of the last block torn by the crash lies what the
  // disk held before its write: zeroed with the rest.
  const int32_t keep = end + 1;
  const bool tailDirty = !rlbiTailClear(out, keep, bi->blockSize);
  if (keep != had || tailDirty) {
    // What lies past the position the log goes on from goes, bytes too:
    // past its used bytes a block holds zeros, which is how a reader tells
    // damaged used bytes from the end of the log.
    if (tailDirty) std::memset(out + keep, 0, static_cast<size_t>(bi->blockSize - keep));
    rlbiPut16(out, RLBH_USED, end + 1);
    used -= had - (end + 1);
    if (!(o->bk.bt_flags & BK_CHANGED)) {
      o->bk.bt_flags |= BK_CHANGED;
      ++bi->dirty;
    }
  }
  o->dpend = o->sdpend = bi->depend;
  bi->rlctr = ctr;
  bi->rlclused = used;
  bi->curBlk = bi->nxtBlk = bi->lastblk = last;
  bi->curOfst = bi->nxtOfst = end + 1;
  bi->lastOfst = end;
  bi->PrevBlk = last > first ? last - 1 : first;
}

int warmstrt(dsmContext* ctx, int32_t flags, int backout) {
  bictl* bi = rlBiCtl(ctx);
  dbcontext* db = ctx->pdbcontext;
  MSTRBLK* mb = db->pmstrblk;
  // 1.-2.
  bi->warmStart = 1;
  // A refusal ends the recovery: nothing of it is under way once the open
  // has failed.
  auto refused = [bi] {
    bi->warmStart = 0;
    return -1;
  };
  const int32_t tmSize = rlclfix(ctx);
  if (!tmTable(ctx)) {
    const int32_t size = std::min(tmInitMask(std::max(tmSize, 1)) + 1, kMaxTrans);
    latunlatch(ctx, MTL_BIB);
    const int rc = tmalc(ctx, size);
    latlatch(ctx, MTL_BIB);
    if (rc != 0) return refused();
  }
  // 3. Without the list a replicated database's redo cannot be fixed up
  // after: the open fails (12086).
  if (mb->mb_replEnabled & 0x3) {
    const tmtbl* t = tmTable(ctx);
    void* list = rlReplListTake(ctx, t ? t->mask : RLREPL_LARGEST_MASK);
    if (!list) return refused();
    // STANDIN: rlReplFix and the filling of the list by redo are not built: a replicated database ends the process (17260) before redo changes a block
    rlReplListFree(ctx, list);
    rlStandinReached(ctx, "rlReplFix");
  }
  // 4.
  bi->ring.ageRule = 0;
  rlLoadRLtime(ctx);
  rlAgeLimit(ctx);
  if (bi->ring.ageLimit != 0) dsmMsgnCallBack(ctx, kMsgAgeLimit, {bi->ring.ageLimit});
  // 5. STANDIN: the redo pass of the encryption policy area (rlAreaRedo) is not built: an encrypted database ends the process (17260)
  if (mb->mb_encPolicyArea != 0) rlStandinReached(ctx, "rlAreaRedo");
  // 6.
  auto work = std::make_unique<uint64_t[]>(RLRD_WORK / 8 + 1);
  uint8_t* const wbuf = reinterpret_cast<uint8_t*>(work.get());
  int64_t start = -1;
  bi->redoResult = rlrollf(ctx, wbuf, &start, flags, backout);
  if (bi->redoResult == RLREDO_FAILED) return refused();
  // 8.-9. The log goes on after the kept note, or after the last note redo
  // read.
  const int32_t live = tmntask(ctx);
  if (backout == 0 && bi->reopenOfst != 0) {
    uint64_t endBlk = 0;
    int32_t endOfst = 0;
    if (keptPositionIsEnd(ctx, bi->reopenBlk, bi->reopenOfst, &endBlk, &endOfst)) {
      rlclropn(ctx, bi->reopenBlk, bi->reopenOfst);
    } else {
      // Where the readers end, so that what is written next is read: what
      // lies past it (damage, or notes that no reader reaches) goes. Those
      // notes are of transactions the close made durable, with every block
      // they changed: nothing is left to redo or undo. A use of which no
      // note reads (its snapshot damaged) gives way to a new use of the
      // cluster, with a snapshot of its own and a higher counter, so that
      // no reader takes the old use's blocks for it.
      dsmMsgnCallBack(ctx, kMsgKeptNotEnd, {static_cast<long long>(bi->reopenBlk), bi->reopenOfst});
      if (endOfst != 0) {
        rlclropn(ctx, endBlk, endOfst);
      } else {
        rlclopn(ctx, bi->rlcurr);
      }
    }
  } else if (start >= 0) {
    reopenAfterRedo(ctx);
  } else {
    rlclropn(ctx, 0, 0);
  }
  bi->logOpen = 1;
  // Redo changed its blocks in the pool only, each dirty as if changed
  // now: the next checkpoint (the close of the newest cluster, during the
  // backout) would merely mark them, yet that close lets the next recovery
  // start redo at the closed cluster as if every older note's block were
  // on disk. A checkpoint here marks them, so that the close writes and
  // syncs them; nothing is written yet, so a backout refused below leaves
  // the data blocks as they were.
  if (bi->redoResult != RLREDO_NONE && !(flags & RLOPEN_ROLLFORWARD)) checkpointRedone(ctx);
  // What redo changed is marked now (or it changed nothing): the next
  // checkpoint writes it, and then the floor may go.
  if (!(flags & RLOPEN_ROLLFORWARD)) bi->redoFloorClearable = true;
  // 10.
  if (flags & RLOPEN_ROLLFORWARD) {
    bi->warmStart = 0;
    tmNumStartedSet(ctx);
    return 0;
  }
  // 11.
  latunlatch(ctx, MTL_BIB);
  tmLimboTxnManage(ctx, flags);
  latlatch(ctx, MTL_BIB);
  // 12.
  if (backout) {
    bi->warmStart = 3;
    const int undone = rlUndoProcess(ctx, bi->ring.pbkBlock, bi->ring.pbkOffset, wbuf);
    if (live > 0 || undone) {
      int saved = 0;
      latfrlatch(ctx, MTL_BIB, &saved);
      rlsetfl(ctx);
      tmlstmod(ctx, static_cast<int32_t>(std::time(nullptr)));
      latrelatch(ctx, MTL_BIB, saved);
    }
    if (bi->redoResult != RLREDO_NONE || live > 0 || undone) rlflsh(ctx, 0);
  }
  // 13.
  bi->warmStart = 0;
  tmNumStartedSet(ctx);
  if ((mb->mb_fmaDBContent & (uint64_t{1} << FMA_64BIT_SEQUENCES)) && !(mb->mb_flags & kSeq64Enabled)) {
    mb->mb_flags = static_cast<uint16_t>(mb->mb_flags | kSeq64Enabled);
    flushMasterWithoutBib(ctx);
  }
  return 0;
}

}  // namespace dak
