// The buffer pool's latches on the shared road: the hash latch of a chain
// (one of 256 words governed by MTL_BHT with object latches, else MTL_BHT
// itself), a buffer's latch (its own word with object latches, else its
// governing latch 24 to 27) and an LRU chain's latch (22 or 23, none in the
// temporary database). A context whose environment is private takes none:
// the inline helpers of bmint.h call these only on the shared road.
#include "engine/env/latch.h"
#include "engine/storage/bmint.h"

#include <utility>

namespace dak {

namespace {

bool objectLatches(dsmContext* ctx) {
  dbshm* pub = bkPub(ctx);
  dbcontext* e = bkDb(ctx);
  return pub && pub->mux && e->phashLatches;
}

latObjLatch* hashWord(dsmContext* ctx, int32_t bucket) {
  return reinterpret_cast<latObjLatch*>(bkDb(ctx)->phashLatches + 12 * (uint32_t(bucket) & 255));
}

latObjLatch* bufferWord(bktbl* b) { return reinterpret_cast<latObjLatch*>(b->bt_latch); }

}  // namespace

void bmLatchBufferOn(dsmContext* ctx, bktbl* b) {
  if (objectLatches(ctx)) latObjLatchLock2(ctx, b->bt_latchno, bmQ(ctx, bufferWord(b)), bufferWord(b));
  else latlatch(ctx, b->bt_latchno);
}

void bmUnlatchBufferOn(dsmContext* ctx, bktbl* b) {
  if (objectLatches(ctx)) latObjLatchFree2(ctx, b->bt_latchno, bmQ(ctx, bufferWord(b)), bufferWord(b));
  else latunlatch(ctx, b->bt_latchno);
}

void bmLatchHashOn(dsmContext* ctx, int32_t bucket) {
  if (objectLatches(ctx)) {
    latObjLatch* w = hashWord(ctx, bucket);
    latObjLatchLock2(ctx, MTL_BHT, bmQ(ctx, w), w);
  } else {
    latlatch(ctx, MTL_BHT);
  }
}

void bmUnlatchHashOn(dsmContext* ctx, int32_t bucket) {
  if (objectLatches(ctx)) {
    latObjLatch* w = hashWord(ctx, bucket);
    latObjLatchFree2(ctx, MTL_BHT, bmQ(ctx, w), w);
  } else {
    latunlatch(ctx, MTL_BHT);
  }
}

// Both chains' hash latches, the lower word first and one word only once.
void bmLatchHash2On(dsmContext* ctx, int32_t a, int32_t b) {
  if (!objectLatches(ctx) || (a & 255) == (b & 255)) {
    bmLatchHashOn(ctx, a);
    return;
  }
  if ((a & 255) > (b & 255)) std::swap(a, b);
  bmLatchHashOn(ctx, a);
  bmLatchHashOn(ctx, b);
}

void bmUnlatchHash2On(dsmContext* ctx, int32_t a, int32_t b) {
  if (!objectLatches(ctx) || (a & 255) == (b & 255)) {
    bmUnlatchHashOn(ctx, a);
    return;
  }
  if ((a & 255) > (b & 255)) std::swap(a, b);
  bmUnlatchHashOn(ctx, b);
  bmUnlatchHashOn(ctx, a);
}

void bmLatchQueueOn(dsmContext* ctx, const bmque* queue) {
  if (queue && queue->qu_latch) latlatch(ctx, queue->qu_latch);
}

void bmUnlatchQueueOn(dsmContext* ctx, const bmque* queue) {
  if (queue && queue->qu_latch) latunlatch(ctx, queue->qu_latch);
}

void bmLatchChainOn(dsmContext* ctx, const bmlru* chain) {
  if (chain && chain->lr_latch) latlatch(ctx, chain->lr_latch);
}

void bmUnlatchChainOn(dsmContext* ctx, const bmlru* chain) {
  if (chain && chain->lr_latch) latunlatch(ctx, chain->lr_latch);
}

}  // namespace dak
