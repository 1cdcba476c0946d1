// The record-manager chain diagnostics (rldisp.h): a dump of an object's
// chain counters and chain blocks, and the check that the chain agrees
// with its object block. Both only read. The object block is held in share
// mode for the whole run; each chain block only while its next pointer is
// read, so writers may change the chain meanwhile: the output is a snapshot
// for diagnosis. A walk is bounded by the recorded count, taken at most as
// the area's size, so a chain that loops cannot keep it going whatever a
// damaged count says, and a next pointer outside the area ends it before
// any block is asked for. An object block whose header size leaves its
// body no room in the block holds no chain: inconsistent, and nothing of
// it dumped.
#include <algorithm>
#include <cstdint>

#include "engine/api/dsmmsg.h"
#include "engine/log/rldisp.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmpool.h"

namespace dak {

bool rlCheckRmChainDumps = false;

namespace {

// Blocks a dump lists past the recorded last block (or past the recorded
// count when it never meets it) before it gives up.
constexpr int64_t kDumpSlack = 10;

// A dbkey that names a data block of the area.
bool inArea(const bkAreaDesc* a, int64_t dbkey) {
  return dbkey >= (int64_t{1} << a->recbits) && dbkey < a->endDbkey;
}

// The most blocks a walk takes the recorded count for. A chain holds each
// block of its area at most once, so a count past the area's size is
// damage: bounded by the size, a loop under such a count ends as soon as
// under a sound one, and the bound plus the slack cannot overflow.
int64_t countBound(const bkAreaDesc* a, int64_t recorded) {
  const int64_t blocks = (a->endDbkey >> a->recbits) - 1;
  return std::min(recorded, blocks);
}

// The next pointer of chain block `dbkey`, read under a share lock that
// is released at once.
int64_t nextOf(dsmContext* ctx, const bkAreaDesc* a, int32_t area, int64_t dbkey) {
  uint8_t* block = nullptr;
  const QP q = bmLocateBuffer2(ctx, area, dbkey, BM_SHARE, &block, nullptr, nullptr);
  const int64_t next = bkGetNextf(block, a->version > 1);
  bmReleaseBuffer(ctx, q);
  return next;
}

// The object block held in share mode while the holder lives. Its body
// lies past the header size the block records, which damage can make
// leave no room for it in the block: then it has none.
class ObjectBlock {
 public:
  ObjectBlock(dsmContext* ctx, int32_t area, int64_t dbkey) : ctx_(ctx) {
    uint8_t* block = nullptr;
    q_ = bmLocateBuffer2(ctx, area, dbkey, BM_SHARE, &block, nullptr, nullptr);
    const bkAreaDesc* a = bkAreaDescOf(ctx, area);
    const int32_t at = bkBodyOffsetChecked(block, static_cast<int32_t>(a->blockSize), a->version > 1, OBJBLK_SIZE);
    if (at >= 0) obj_ = reinterpret_cast<const OBJBLK*>(block + at);
  }
  ~ObjectBlock() { bmReleaseBuffer(ctx_, q_); }
  ObjectBlock(const ObjectBlock&) = delete;
  ObjectBlock& operator=(const ObjectBlock&) = delete;

  bool hasBody() const { return obj_ != nullptr; }
  const OBJBLK& body() const { return *obj_; }

 private:
  dsmContext* ctx_;
  QP q_ = 0;
  const OBJBLK* obj_ = nullptr;
};

}  // namespace

void rlDumpRMChain(dsmContext* ctx, int32_t area, int64_t objDbkey) {
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  if (!inArea(a, objDbkey)) {
    dsmMsgdCallBack(ctx, "%L    **** end of RM chain dump - numBlocks = %j ***********", {0});
    return;
  }
  const ObjectBlock held(ctx, area, objDbkey);
  if (!held.hasBody()) {
    dsmMsgdCallBack(ctx, "%L    **** end of RM chain dump - numBlocks = %j ***********", {0});
    return;
  }
  const OBJBLK& o = held.body();

  dsmMsgdCallBack(ctx, "%LObject Block:");
  dsmMsgdCallBack(ctx, "%L    totalBlocks: %j", {o.totalBlocks});
  dsmMsgdCallBack(ctx, "%L    hiWaterBlock: %j", {o.hiWaterBlock});
  for (int c = 0; c < OBJ_CHAINS; ++c) {
    dsmMsgdCallBack(ctx, "%L    numBlocksOnChain[%d]: %j", {c, o.numBlocksOnChain[c]});
    dsmMsgdCallBack(ctx, "%L    chainFirst[%d]:       %j", {c, o.chainFirst[c]});
    dsmMsgdCallBack(ctx, "%L    chainLast[%d]:        %j", {c, o.chainLast[c]});
    dsmMsgdCallBack(ctx, "%L");
  }

  const int64_t areaFirst[OBJ_CHAINS] = {a->freeChainFirst, a->rmChainFirst, a->lockChainFirst};
  const int64_t areaCount[OBJ_CHAINS] = {a->freeChainCount, a->rmChainCount, a->lockChainCount};
  dsmMsgdCallBack(ctx, "%LArea Descriptor:");
  dsmMsgdCallBack(ctx, "%L    hiWaterBlock: %j", {a->hiWaterBlock});
  for (int c = 0; c < OBJ_CHAINS; ++c) {
    dsmMsgdCallBack(ctx, "%L    bkNumBlocksOnChain[%d]: %j", {c, areaCount[c]});
    dsmMsgdCallBack(ctx, "%L    bkChainFirst[%d]:       %j", {c, areaFirst[c]});
    dsmMsgdCallBack(ctx, "%L");
  }

  dsmMsgdCallBack(ctx, "%LRM blocks in RM chain:");
  const int64_t last = o.chainLast[RMCHN];
  const int64_t recorded = o.numBlocksOnChain[RMCHN];
  const int64_t bound = countBound(a, recorded);
  int64_t listed = 0;
  int64_t lastAt = -1;  // blocks listed when the recorded last block was met
  for (int64_t d = o.chainFirst[RMCHN]; d != 0 && inArea(a, d);) {
    const int64_t next = nextOf(ctx, a, area, d);
    ++listed;
    dsmMsgdCallBack(ctx, "%L    dbkey: %j        next: %j", {d, next});
    if (d == last) {
      dsmMsgdCallBack(ctx, "%L    **** encountered dbkey thought to be last in chain w/%j blocks ****",
                      {listed});
      if (lastAt < 0) lastAt = listed;  // a loop through it meets it again
    }
    if (lastAt >= 0 ? listed - lastAt >= kDumpSlack : listed >= bound + kDumpSlack) {
      dsmMsgdCallBack(ctx, "%L    **** dumped numBlocksOnChain + 10 blocks and quit dumping ****");
      break;
    }
    d = next;
  }
  dsmMsgdCallBack(ctx, "%L    **** end of RM chain dump - numBlocks = %j ***********", {listed});
}

int rlCheckRmChainCount(dsmContext* ctx, int32_t area, int64_t objDbkey) {
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  bool consistent = false;
  if (inArea(a, objDbkey)) {
    const ObjectBlock held(ctx, area, objDbkey);
    if (held.hasBody()) {
      const OBJBLK& o = held.body();
      const int64_t first = o.chainFirst[RMCHN], last = o.chainLast[RMCHN];
      const int64_t recorded = o.numBlocksOnChain[RMCHN];
      const int64_t bound = countBound(a, recorded);
      int64_t count = 0;
      bool atLast = false, strayed = false;
      int64_t lastNext = 0;
      for (int64_t d = first; d != 0;) {
        if (!inArea(a, d)) {
          strayed = true;
          break;
        }
        const int64_t next = nextOf(ctx, a, area, d);
        ++count;
        if (d == last) {
          atLast = true;
          lastNext = next;
          break;
        }
        if (count > bound) break;
        d = next;
      }
      // An empty chain has nothing to end at: its head and tail are both 0.
      const bool ended = recorded == 0 && count == 0 ? first == 0 && last == 0 : atLast && lastNext == 0;
      consistent = !strayed && count == recorded && ended;
    }
  }
  if (consistent) {
    dsmMsgdCallBack(ctx, "%LChain is consistent");
    return 1;
  }
  dsmMsgdCallBack(ctx, "%L****ERROR: Chain inconsistency -- dumping RM chain");
  if (rlCheckRmChainDumps) rlDumpRMChain(ctx, area, objDbkey);
  return 0;
}

}  // namespace dak
