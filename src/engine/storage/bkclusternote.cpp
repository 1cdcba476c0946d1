// Cluster notes' handlers (bkcluster.h): formatting a cluster (RL_BKMAKE,
// RL_BKFORMAT) and its backouts, the cluster links of the free-cluster
// list and of an object's cluster chain (RL_BKCHAIN, RL_BKCHAIN_PREV; the
// next link is RL_BKCHAIN_NEXT, handled with the chain-block notes), and
// the stamp of the transaction that freed a cluster (RL_CLUSTER_OWNER).
//
// A new cluster's blocks are formatted in the pool when it has room for
// them (bkClusterFitsPool): changed and marked with the note's counter,
// they reach the disk as any changed block does, after the note, and the
// rows that fill them next find them resident instead of reading back what
// was just written. In a pool too small for that, all blocks but the first
// are built in one private image and written straight to disk, so that
// making space does not empty the pool; they lie beyond every mark and
// chain until the notes after this one are durable. Either way a crash
// after the note leaves formatted blocks or blocks that redo formats
// again.
#include <cstring>
#include <vector>

#include "engine/log/rlnote.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchain_format.h"
#include "engine/storage/objlist_format.h"
#include "engine/storage/bkchainint.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

// The system blocks that open an object's first cluster (`newStobjBlks`).
constexpr uint8_t kNewStobjBlks[] = {OBJECTBLK, OBJ_CLIST_BLK, BLOCK_MAP_BLK, CLUSTER_MAP_BLK};
constexpr int kSystemBlocks = 4;
constexpr uint16_t kMaxClusterBlocks = 512;
// A new cluster is formatted in the pool when it takes at most this share
// of the buffers: the rows that fill it then find its blocks resident
// while older blocks make way.
constexpr int64_t kPoolShare = 4;

// The owner record as the note's data carries it (objListEntry, 24 bytes).
struct Owner {
  int64_t serial = 0, objDbkey = 0;
  int32_t objectType = 0;
  uint16_t objectId = 0;
};

Owner ownerOf(const uint8_t* data) {
  Owner o;
  std::memcpy(&o.serial, data, 8);
  std::memcpy(&o.objDbkey, data + 8, 8);
  std::memcpy(&o.objectType, data + 16, 4);
  std::memcpy(&o.objectId, data + 20, 2);
  return o;
}

struct Make {
  bkAreaDesc* a;
  bool t2;
  DBKEY first, last;
  uint16_t n;
  uint8_t type, chain;
  int32_t take;
  DBKEY objDbkey, prev, nextInChain;
};

Make readMake(dsmContext* ctx, const uint8_t* note, uint32_t dlen) {
  Make m{};
  m.a = bkNoteAreaDesc(ctx, note);
  m.t2 = m.a->version > 1;
  m.first = rlNoteDbkey(note);
  std::memcpy(&m.n, note + BKMK_NBLOCKS, 2);
  m.type = note[BKMK_TYPE];
  m.chain = note[BKMK_CHAIN];
  m.take = bkld32(note + BKMK_TAKE);
  m.objDbkey = bkld64(note + BKMK_OBJ);
  m.prev = bkld64(note + BKMK_PREV);
  m.nextInChain = bkld64(note + BKMK_NEXT);
  // A damaged note must not format blocks outside its cluster or its area.
  // Every writer makes one whole cluster of the area (one block in a Type
  // I area), and redo applies a make whatever the blocks hold: a note that
  // names more, fewer or other blocks would format over blocks in use.
  const uint16_t cluster = m.t2 && m.a->clusterSize ? m.a->clusterSize : 1;
  if (m.n == 0 || m.n > kMaxClusterBlocks || m.n != cluster) bkBadNote(ctx, note, "blocksToMake", m.n);
  const int64_t firstBlock = m.first >> m.a->recbits;
  if (m.first <= 0 || (m.first & ((int64_t{1} << m.a->recbits) - 1)) != 0 || firstBlock % cluster != 0 ||
      firstBlock <= (m.t2 ? int64_t{cluster} - 1 : BK_AREA_OBJBLOCK)) {
    bkBadNote(ctx, note, "dbkey", m.first);
  }
  if (dlen < 24) bkBadNote(ctx, note, "owner record length", dlen);
  if (m.chain > LOCKCHN && m.chain != NOCHN) bkBadNote(ctx, note, "chain", m.chain);
  m.last = m.first + (static_cast<int64_t>(m.n - 1) << m.a->recbits);
  return m;
}

uint16_t masterIncr(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  uint16_t incr = 0;
  if (e && e->pmstrblk) std::memcpy(&incr, e->pmstrblk->mb_hdr + offsetof(bkBlockHeader, bk_incr), 2);
  return incr;
}

bool blockIsLast(const Make& m, DBKEY h) {
  const int64_t b = h >> m.a->recbits;
  return m.a->clusterSize > 1 && (b + 1) % m.a->clusterSize == 0;
}
bool blockIsFirst(const Make& m, DBKEY h) {
  const int64_t b = h >> m.a->recbits;
  return m.a->clusterSize > 1 && b % m.a->clusterSize == 0;
}

// Writes a privately built block straight to its extent.
void writePrivate(dsmContext* ctx, bkAreaDesc* a, uint8_t* image, DBKEY h) {
  bktbl b{};
  b.bt_pblk = image;
  b.bt_dbkey = h;
  b.bt_area = static_cast<int32_t>(a->areaNumber);
  b.bt_ftype = BKDATA;
  bkaddr(ctx, &b);
  bkWrite(ctx, &b, BKWRITE_PLAIN | 0x01);
}

// Recovery replays a cluster beyond the area's end when the crash came
// before the extension reached the disk: the area grows first.
void recoveryExtend(dsmContext* ctx, const Make& m) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pmstrblk || !(e->pmstrblk->mb_dbstate & DBRECOV) || m.last < m.a->endDbkey) return;
  const int64_t gained = bkxtn(ctx, m.a, 0);
  if (gained <= 0) return;
  const DBKEY areaObj = BK_AREA_OBJBLOCK << m.a->recbits;
  const QP q = bmLocateBuffer2(ctx, static_cast<int32_t>(m.a->areaNumber), areaObj, BM_EXCL, nullptr,
                               nullptr, nullptr);
  OBJBLK* o = bkObjBodyChecked(ctx, m.a, bmGetBlockPointer(ctx, q), "area object block");
  o->totalBlocks += gained;
  m.a->endDbkey = (o->totalBlocks + 1) << m.a->recbits;
  bmMarkModified(ctx, q, 0);
  bmReleaseBuffer(ctx, q);
}

// Writes a pool block now; the first block of a reused cluster carries on
// disk the update counter that rlLogAndDo gives it once the handler returns.
void flushNow(dsmContext* ctx, QP q, bool raiseCounter) {
  uint8_t* b = bmGetBlockPointer(ctx, q);
  uint32_t ctr;
  std::memcpy(&ctr, b + offsetof(bkBlockHeader, bk_updctr), 4);
  if (raiseCounter) {
    const uint32_t up = ctr + 1;
    std::memcpy(b + offsetof(bkBlockHeader, bk_updctr), &up, 4);
  }
  bmFlushHeld(ctx, q, 0);
  if (raiseCounter) std::memcpy(b + offsetof(bkBlockHeader, bk_updctr), &ctr, 4);
}

}  // namespace

bool bkClusterFitsPool(dsmContext* ctx, uint16_t n) {
  const bmpool* pool = bmPoolOf(ctx);
  return pool && int64_t{n} * kPoolShare <= pool->bp_totbufs;
}

void bkMakeClusterDo(dsmContext* ctx, uint8_t* note, uint8_t*, uint32_t dlen, const uint8_t* data) {
  const Make m = readMake(ctx, note, dlen);
  const Owner own = ownerOf(data);
  const bool make = rlNoteCode(note) == RL_BKMAKE;
  const bool temp = bkIsTempDb(ctx);
  dbcontext* e = bkDb(ctx);
  const bool rebuild = e && e->utilCommand == DBUT_IDXBUILD;
  const int32_t area = static_cast<int32_t>(m.a->areaNumber);
  const uint32_t bs = m.a->blockSize;
  const uint16_t recbits = m.a->recbits;

  std::vector<uint8_t> image;
  if (m.t2 && make && !temp && !rebuild && !bkClusterFitsPool(ctx, m.n)) image.assign(bs, 0);
  recoveryExtend(ctx, m);

  const bool objCluster = m.type == OBJECTBLK && m.n > 1;
  const int sys = objCluster ? (temp ? 1 : kSystemBlocks) : 0;
  const bool ownerRows = own.objectType == 1 || own.objectType == 3;
  int64_t chainBlocks = 0;
  DBKEY lowest = 0;
  const uint16_t incr = masterIncr(ctx);

  for (int i = m.n - 1; i >= 0; --i) {
    const DBKEY h = m.first + (static_cast<int64_t>(i) << recbits);
    const int64_t blockNum = h >> recbits;
    uint8_t type, chain;
    if (objCluster && i < sys) {
      type = kNewStobjBlks[i];
      chain = NOCHN;
    } else if (objCluster) {
      chain = ownerRows ? RMCHN : FREECHN;
      type = ownerRows ? RMBLK : FREEBLK;
      ++chainBlocks;
      lowest = h;
    } else if (i == 0 && m.take == BK_TAKE_FIRST) {
      type = m.type;
      chain = NOCHN;
    } else {
      chain = m.chain;
      type = chain != FREECHN ? m.type : uint8_t{FREEBLK};
    }

    QP q = 0;
    uint8_t* b;
    if (!make) {
      q = bmLocateBuffer2(ctx, area, h, BM_EXCL | BM_RAW, nullptr, nullptr, nullptr);
      b = bmGetBlockPointer(ctx, q);
      bkClearData(ctx, m.a, b);
    } else if (i > 0 && !image.empty()) {
      b = image.data();
      std::memset(b, 0, bs);
    } else {
      // A buffer that never held a block is zero already: its clearing
      // is skipped (a made cluster's blocks are most of a redo's fresh ones).
      q = bmLocateFormatCleared(ctx, area, h, bs, &b);
    }

    if (make) {
      bkSetBlockDbkey(b, h, m.t2);
      if (m.t2) {
        const uint16_t hs = blockIsLast(m, h)    ? BKHDR_SIZE_CLLAST
                            : blockIsFirst(m, h) ? BKHDR_SIZE_CLFIRST
                                                 : BKHDR_SIZE_PLAIN;
        std::memcpy(b + offsetof(bkBlockHeader, bkHeaderSize), &hs, 2);
      }
      std::memcpy(b + offsetof(bkBlockHeader, bk_incr), &incr, 2);
    }
    b[offsetof(bkBlockHeader, bk_type)] = type;
    b[offsetof(bkBlockHeader, bk_frchn)] = chain;
    const DBKEY next = chain == NOCHN ? 0 : h == m.last ? m.nextInChain : h + (int64_t{1} << recbits);
    bkSetNextf(b, next, m.t2);
    if (m.t2) {
      std::memcpy(b + offsetof(bkBlockHeader, objectId), &own.objectId, 2);
      const uint16_t ot = static_cast<uint16_t>(own.objectType);
      std::memcpy(b + offsetof(bkBlockHeader, objectType), &ot, 2);
      bkst64(b + offsetof(bkBlockHeader, bkObjDbkey), m.objDbkey);
      if (blockIsFirst(m, h)) bkst64(b + BK_CLSERIAL, own.serial);
      if (make && blockIsLast(m, h)) {
        bkst64(b + BK_PREVCLUSTER, m.prev);
        bkst64(b + BK_NEXTCLUSTER, 0);
      }
    }
    if (type == RMBLK) bkFormatRowBlock(ctx, m.a, b);
    if (type == OBJECTBLK) {
      OBJBLK* o = bkObjBodyChecked(ctx, m.a, b, "object block");
      o->serialNumber = static_cast<uint64_t>(own.serial);
      o->objectType = static_cast<uint16_t>(own.objectType);
      o->objectId = own.objectId;
      o->hiWaterBlock = blockNum + m.n - 1;
      const uint8_t c = ownerRows ? RMCHN : FREECHN;
      o->chainFirst[c] = lowest;
      o->numBlocksOnChain[c] = chainBlocks;
      o->chainLast[c] = chainBlocks ? lowest + ((chainBlocks - 1) << recbits) : 0;
      o->totalBlocks = m.n;
    }

    if (!q) {
      writePrivate(ctx, m.a, b, h);
      continue;
    }
    if (make || temp) {
      // New space stays in the pool until the pool writes it, which
      // forces the log up to this note first.
      bmMarkModified(ctx, q, ctx->pusrctl ? ctx->pusrctl->uc_lastBiCtr : 0);
    } else {
      bmMarkModified(ctx, q, ctx->pusrctl ? ctx->pusrctl->uc_lastBiCtr : 0);
      if (!rebuild) flushNow(ctx, q, !make && i == 0);
    }
    bmReleaseBuffer(ctx, q);
  }
}

void bkMakeClusterUndo(dsmContext* ctx, uint8_t* note, uint8_t*, uint32_t dlen, const uint8_t*) {
  const Make m = readMake(ctx, note, dlen);
  const QP q = bmLocateBuffer2(ctx, static_cast<int32_t>(m.a->areaNumber), m.last, BM_EXCL, nullptr,
                               nullptr, nullptr);
  uint8_t* b = bmGetBlockPointer(ctx, q);
  bkClearData(ctx, m.a, b);
  b[offsetof(bkBlockHeader, bk_type)] = EMPTYBLK;
  b[offsetof(bkBlockHeader, bk_frchn)] = NOCHN;
  bkSetNextf(b, 0, m.t2);
  if (m.t2 && bkHeaderSizeOf(b, true) >= BKHDR_SIZE_CLLAST) {
    bkst64(b + BK_NEXTCLUSTER, 0);
    bkst64(b + BK_PREVCLUSTER, 0);
  }
  bmMarkModified(ctx, q, ctx->pusrctl ? ctx->pusrctl->uc_lastBiCtr : 0);
  flushNow(ctx, q, false);
  bmReleaseBuffer(ctx, q);
}

void bkFormatClusterUndo(dsmContext* ctx, uint8_t* note, uint8_t*, uint32_t dlen, const uint8_t*) {
  const Make m = readMake(ctx, note, dlen);
  const int32_t area = static_cast<int32_t>(m.a->areaNumber);
  for (int i = m.n - 1; i >= 0; --i) {
    const DBKEY h = m.first + (static_cast<int64_t>(i) << m.a->recbits);
    const QP q = bmLocateBuffer2(ctx, area, h, BM_EXCL | BM_RAW, nullptr, nullptr, nullptr);
    uint8_t* b = bmGetBlockPointer(ctx, q);
    bkClearData(ctx, m.a, b);
    b[offsetof(bkBlockHeader, bk_type)] = FREEBLK;
    b[offsetof(bkBlockHeader, bk_frchn)] = NOCHN;
    if (m.t2 && blockIsFirst(m, h)) {
      bkst32(b + BK_CLTRANSID, 0);
      bkst64(b + BK_CLSERIAL, 0);
    }
    // The cluster links stay: the format did not change them (the link
    // notes around it did, and their own backouts put them back), and a
    // cluster reused from the free-cluster list is on that list again once
    // its unlink is backed out; cleared, they would cut the list there.
    if (h == m.last) bkSetNextf(b, 0, m.t2);
    bmMarkModified(ctx, q, ctx->pusrctl ? ctx->pusrctl->uc_lastBiCtr : 0);
    flushNow(ctx, q, i == 0);
    bmReleaseBuffer(ctx, q);
  }
}

void bkChainAdd(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  if (note[BKCHAIN_CHAIN] != CLIST_FREECHN) return;
  const bkAreaDesc* a = bkNoteAreaDesc(ctx, note);
  bkSetClusterLink(ctx, a, block, BK_NEXTCLUSTER, bkld64(note + BKCHAIN_NEWNEXT));
  bkSetClusterLink(ctx, a, block, BK_PREVCLUSTER, bkld64(note + BKCHAIN_NEWPREV));
}

void bkChainRem(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  if (note[BKCHAIN_CHAIN] != CLIST_FREECHN) return;
  const bkAreaDesc* a = bkNoteAreaDesc(ctx, note);
  bkSetClusterLink(ctx, a, block, BK_NEXTCLUSTER, bkld64(note + BKCHAIN_OLDNEXT));
  bkSetClusterLink(ctx, a, block, BK_PREVCLUSTER, bkld64(note + BKCHAIN_OLDPREV));
}

void bkChainPrevAdd(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  if (note[BKCB_CHAIN] != CLIST_FREECHN) return;
  bkSetClusterLink(ctx, bkNoteAreaDesc(ctx, note), block, BK_PREVCLUSTER, bkld64(note + BKCB_NEW));
}

void bkChainPrevRem(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  if (note[BKCB_CHAIN] != CLIST_FREECHN) return;
  bkSetClusterLink(ctx, bkNoteAreaDesc(ctx, note), block, BK_PREVCLUSTER, bkld64(note + BKCB_OLD));
}

void bkClusterOwnerDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  const bkAreaDesc* a = bkNoteAreaDesc(ctx, note);
  if (a->version < 2) bkBadNote(ctx, note, "area version", a->version);
  bkst32(block + BK_CLTRANSID, bkld32(note + BKOWN_NEW));
}

void bkClusterOwnerUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  const bkAreaDesc* a = bkNoteAreaDesc(ctx, note);
  if (a->version < 2) bkBadNote(ctx, note, "area version", a->version);
  bkst32(block + BK_CLTRANSID, bkld32(note + BKOWN_OLD));
}

}  // namespace dak
