// Making the before-image control and its buffer ring (rlInit,
// rlBiBufsGet), and the start of an empty log.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlcluster.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgNoControl = 765;
constexpr int kNoDescriptor = -21500;
constexpr uint64_t kDependStart = 0x7FFFFE0B;

// STANDIN: the control lives in this process's memory, one per engine
// context, instead of being rented from the shared pool; its buffers' blocks
// are the descriptors' own memory rather than blocks of the buffer pool.
std::map<const void*, std::unique_ptr<bictl>>& registry() {
  static std::map<const void*, std::unique_ptr<bictl>> r;
  return r;
}

// Every note asks for the control several times: each thread keeps the
// last answer, good while no control was made or freed since (the count
// of those changes).
std::atomic<uint64_t> registryChanges{0};
struct LastControl {
  const void* db = nullptr;
  bictl* bi = nullptr;
  uint64_t changes = ~uint64_t{0};
};
thread_local LastControl lastControl;

int log2Of(int32_t v) {
  int n = 0;
  while ((int32_t{1} << n) < v) ++n;
  return n;
}

rlbuf* takeFree(bictl* bi) {
  rlbuf* b = bi->qfree;
  if (b) {
    bi->qfree = b->link;
    b->link = nullptr;
  }
  return b;
}

}  // namespace

bictl* rlBiCtl(dsmContext* ctx) {
  if (!ctx || !ctx->pdbcontext) return nullptr;
  LastControl& last = lastControl;
  const uint64_t changes = registryChanges.load(std::memory_order_acquire);
  if (last.db == ctx->pdbcontext && last.changes == changes) return last.bi;
  auto& r = registry();
  auto it = r.find(ctx->pdbcontext);
  bictl* bi = it == r.end() ? nullptr : it->second.get();
  last = {ctx->pdbcontext, bi, changes};
  return bi;
}

int rlBiBufsGet(dsmContext* ctx, int count, int) {
  bictl* bi = rlBiCtl(ctx);
  if (!bi || count <= 0) return count <= 0 ? 0 : kNoDescriptor;
  std::vector<std::unique_ptr<rlbuf>> made;
  for (int i = 0; i < count; ++i) {
    auto b = std::make_unique<rlbuf>();
    b->mem.assign(static_cast<size_t>(bi->blockSize), 0);
    b->bk.bt_pblk = b->mem.data();
    b->bk.bt_area = DSMAREA_BI;
    b->bk.bt_ftype = BKBI;
    b->bk.bt_dbkey = -1;
    made.push_back(std::move(b));
  }
  latlatch(ctx, MTL_BIB);
  for (auto& b : made) {
    b->id = ++bi->numBufs;
    b->qnext = bi->qall;
    bi->qall = b.get();
    b->state = RLBUF_FREE;
    b->link = bi->qfree;
    bi->qfree = b.get();
    bi->owned.push_back(std::move(b));
  }
  latunlatch(ctx, MTL_BIB);
  if (dbshm* pub = ctx->pdbcontext->pdbpub) pub->numBIBufs = static_cast<int16_t>(pub->numBIBufs + count);
  return count;
}

int rlInit(dsmContext* ctx, int, int) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  const MSTRBLK* mb = db ? db->pmstrblk : nullptr;
  dbshm* pub = db ? db->pdbpub : nullptr;
  const int32_t blockSize = mb ? mb->mb_biblksize : 0;
  if (!db || !pub || blockSize < 512 || blockSize > 16384 || (blockSize & (blockSize - 1))) {
    dsmMsgnCallBack(ctx, kMsgNoControl, {});
    return -1;
  }
  auto owned = std::make_unique<bictl>();
  bictl* bi = owned.get();
  registry()[db] = std::move(owned);
  registryChanges.fetch_add(1, std::memory_order_acq_rel);
  bi->blockSize = blockSize;
  bi->blkLog = log2Of(blockSize);
  const uint16_t units = mb->mb_rlclsize ? mb->mb_rlclsize : 1;
  bi->bytes = static_cast<int32_t>(units) * 16384;
  bi->clusterBlocks = bi->bytes / blockSize;
  bi->rlcap = bi->clusterBlocks * (blockSize - RLBI_HDR);
  const int64_t size = bkflen(ctx, DSMAREA_BI);
  bi->rlsize = size > 0 ? static_cast<uint64_t>(size) : 0;
  bi->txe.skipLimit = pub->txeSkipLimit;
  const int n = pub->numBIBufs < RLBI_MINBUFS ? RLBI_MINBUFS : pub->numBIBufs;
  pub->numBIBufs = 0;
  if (rlBiBufsGet(ctx, n, 1) < RLBI_MINBUFS) {
    rlBiFree(ctx);
    dsmMsgnCallBack(ctx, kMsgNoControl, {});
    return -1;
  }
  // The first buffer receives notes, the second serves the log's readers.
  bi->outBuf = takeFree(bi);
  bi->outBuf->state = RLBUF_OUT;
  bi->readBuf = takeFree(bi);
  bi->readBuf->state = RLBUF_READ;
  bi->rdPriv[0] = bi->outBuf;
  bi->rdPriv[1] = bi->readBuf;
  if (std::getenv("DAKRLDEPEND")) bi->depend = bi->written = bi->durable = kDependStart;
  return 0;
}

int rlBiStart(dsmContext* ctx) {
  // The blocks the BI area holds become a fresh ring of whole clusters
  // (each header cleaned and linked, block 0 first), and the first cluster
  // is opened with its in-memory notes, as the clean open does once the
  // area is truncated. Nothing of an earlier log is read.
  bictl* bi = rlBiCtl(ctx);
  if (!bi) return -1;
  const int64_t inFile = bkflen(ctx, DSMAREA_BI);
  const int64_t clusters = inFile > 0 ? inFile / bi->clusterBlocks : 0;
  bi->rlsize = 0;
  bi->left = bi->rlcurr = 0;
  bi->rlctr = 0;
  rlInitRLtime(ctx);
  rlAgeLimit(ctx);
  latlatch(ctx, MTL_BIB);
  uint64_t first = 0;
  const int rc = rlclxtn(ctx, 0, clusters > 0 ? static_cast<int32_t>(clusters) : 1, &first);
  if (rc == 0) rlclopn(ctx, 0);
  bi->logOpen = rc == 0 ? 1 : 0;
  latunlatch(ctx, MTL_BIB);
  return rc == 0 ? 0 : -1;
}

void rlBiFree(dsmContext* ctx) {
  if (ctx && ctx->pdbcontext) {
    registry().erase(ctx->pdbcontext);
    registryChanges.fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace dak
