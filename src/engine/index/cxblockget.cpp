// Index blocks from the buffer pool: locating one (cxGetIndexBlock), taking
// a new one from the index's free chain or the index build's list
// (cxGetNewBlock, cxMakeNewBlock), and the root check (cxCheckRoot).
#include "engine/api/dsmmsg.h"
#include "engine/index/cxblock.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"

namespace dak {

namespace {

constexpr int kMsgNotIndexBlock = 4227;
constexpr int kMsgOtherIndex = 2828;
constexpr int kMsgNotRoot = 2829;
constexpr int kMsgNotAvailable = 17290;

// Fills the handle from a buffer the caller holds.
void fill(dsmContext* ctx, QP buffer, int32_t area, cxBlockHandle* h) {
  uint8_t* data = nullptr;
  int32_t length = 0;
  h->buffer = buffer;
  h->block = bmGetBlockPointer2(ctx, buffer, &data, &length);
  h->ixblk = reinterpret_cast<idxblk*>(data);
  h->dataLength = length;
  h->dbkey = bkBlockDbkey(h->block, bkAreaDescOf(ctx, area)->version > 1);
}

}  // namespace

int cxGetIndexBlock(dsmContext* ctx, cxBlockHandle* h, int32_t area, DBKEY dbkey, int lockMode) {
  uint8_t* block = nullptr;
  uint8_t* data = nullptr;
  int32_t length = 0;
  if (lockMode == BM_SHARE || lockMode == BM_BYLEVEL) {
    // Asked without the data area, a share lock of a resident block (by
    // level: of a non-leaf block) is taken inline (bmShareQuick); the data
    // area follows from the buffer.
    h->buffer = bmLocateBuffer2(ctx, area, dbkey, lockMode, &block, nullptr, nullptr);
    if (h->buffer) bmGetBlockPointer2(ctx, h->buffer, &data, &length);
  } else {
    h->buffer = bmLocateBuffer2(ctx, area, dbkey, lockMode, &block, &data, &length);
  }
  h->dbkey = dbkey;
  h->block = block;
  h->ixblk = reinterpret_cast<idxblk*>(data);
  h->dataLength = length;
  return 0;
}

#ifdef DAK_TEST_SEAMS
namespace {
int (*newBlockSeamFn)(void*) = nullptr;
void* newBlockSeamArg = nullptr;
}  // namespace

void cxTestSetNewBlockSeam(int (*fn)(void*), void* arg) {
  newBlockSeamFn = fn;
  newBlockSeamArg = arg;
}
#endif

int cxGetNewBlock(dsmContext* ctx, int32_t area, DBKEY objDbkey, cxBlockHandle* h) {
#ifdef DAK_TEST_SEAMS
  if (newBlockSeamFn && newBlockSeamFn(newBlockSeamArg) != 0) return -1;
#endif
  const QP q = bkAcRemove1stEntry(ctx, area, objDbkey, IDXBLK, FREECHN, BK_RMCOUNT_NONE, nullptr);
  if (!q) return -1;
  fill(ctx, q, area, h);
  return 0;
}

int cxMakeNewBlock(dsmContext* ctx, int32_t area, bkIdxBlockList* list, bkIdxListFile* files,
                   int32_t* fileIndex, cxBlockHandle* h) {
  const QP q = bkMakeIndexBlock(ctx, area, list, files, fileIndex);
  if (!q) return -1;
  fill(ctx, q, area, h);
  return 0;
}

int cxCheckRoot(dsmContext* ctx, int index, const cxIndexDesc* desc) {
  if (!desc) {
    // The index's storage object comes from the object cache, which is not
    // here yet: no check can be made, and none is claimed.
    dsmMsgnCallBack(ctx, kMsgNotAvailable, {"cxCheckRoot without the index's storage object"});
    return 1;
  }
  if (desc->root == 0) return -1;
  cxBlockHandle h{};
  cxGetIndexBlock(ctx, &h, desc->area, desc->root, BM_SHARE);
  int result = 0;
  if ((h.block[offsetof(bkBlockHeader, bk_type)] & ~(BK_TYPE_ENCIPHERED | BK_TYPE_KEYMARKER)) !=
      IDXBLK) {
    dsmMsgnCallBack(ctx, kMsgNotIndexBlock, {desc->root, index});
    result = 1;
  } else if (h.ixblk->ih_ixnum != index) {
    dsmMsgnCallBack(ctx, kMsgOtherIndex, {desc->root, index, int{h.ixblk->ih_ixnum}});
    result = 1;
  } else if (!h.ixblk->ih_top) {
    dsmMsgnCallBack(ctx, kMsgNotRoot, {desc->root, index});
    result = 1;
  }
  bmReleaseBuffer(ctx, h.buffer);
  return result;
}

}  // namespace dak
