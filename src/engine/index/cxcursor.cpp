// The process's index-cursor table (layout and rules in cxcursor.h): ids
// handed out chunk by chunk, slot by slot, auxiliary copies, deactivation,
// the exit-path free, and the saved-key moves of cxBackUp / cxForward.
#include "engine/index/cxcursor.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/latch.h"
#include "engine/env/shpool.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxfree.h"

namespace dak {

cxCursorChunk* pcursorList = nullptr;
int32_t cursorsLatch = 0;
int32_t curscnt = 0;

namespace {

// Takes cursorsLatch for one scope.
class CursorsHold {
 public:
  explicit CursorsHold(dsmContext* ctx) : ctx_(ctx) { latPrivLatch(ctx_, &cursorsLatch); }
  ~CursorsHold() { latFreePrivLatch(ctx_, &cursorsLatch); }
  CursorsHold(const CursorsHold&) = delete;
  CursorsHold& operator=(const CursorsHold&) = delete;

 private:
  dsmContext* ctx_;
};

int16_t userOf(dsmContext* ctx) {
  return ctx && ctx->pusrctl ? ctx->pusrctl->uc_usrnum : int16_t{0};
}

// Chunks are rented from the engine pool; key buffers are malloc'd, since
// the tree grows them with realloc when a longer key is saved.

// The first free cursor's id, appending a chunk when none is free; -1 when
// no memory or id is left. Under cursorsLatch.
int takeFreeSlot(dsmContext* ctx) {
  cxCursorChunk** link = &pcursorList;
  int chunk = 0;
  for (; *link; link = &(*link)->next, ++chunk) {
    for (int slot = chunk == 0 ? 1 : 0; slot < CX_CHUNK_CURSORS; ++slot) {
      if ((*link)->cursors[slot].flags == 0) return chunk * CX_CHUNK_CURSORS + slot;
    }
  }
  if (chunk >= CX_MAX_CHUNKS) return -1;
  auto* fresh = static_cast<cxCursorChunk*>(stRentIt(ctx, pdsmStoragePool, sizeof(cxCursorChunk), 0));
  if (!fresh) return -1;
  *link = fresh;  // rented pieces come cleared: every cursor inactive, no next chunk
  curscnt += chunk == 0 ? CX_CHUNK_CURSORS - 1 : CX_CHUNK_CURSORS;
  return chunk * CX_CHUNK_CURSORS + (chunk == 0 ? 1 : 0);
}

// The rowid part of the saved key: its first byte and size (3 or 8 bytes
// before the tag), or false when the key is too short to hold one.
bool rowidPart(cxcursor* c, uint8_t** part, int* size, int* keyLength) {
  uint8_t* image = c->keyBuffer;
  if (!image) return false;
  *keyLength = int(cxGet16(image + 2));
  *size = (cxGet16(image + 4) & CX_INFO_64) ? CX_ROWID8 : CX_ROWID3;
  if (*keyLength < *size || *keyLength + CX_IMAGE_HEAD + 1 > c->keyBufferSize) return false;
  *part = image + CX_IMAGE_HEAD + *keyLength - *size;
  return true;
}

// The saved key one rowid back or forward (see cxBackUp).
void moveSavedKey(cxcursor* c, bool forward) {
  c->savedLeaf = 0;
  c->flags = static_cast<uint16_t>(c->flags | (forward ? CX_CURSOR_FORWARD : CX_CURSOR_BACK));
  uint8_t* part;
  int size, keyLength;
  if (!rowidPart(c, &part, &size, &keyLength)) return;
  // The rowid's bytes run on into the tag byte after the key; the 64-bit
  // form's 0x80 mark stays out of the arithmetic.
  if (c->unique) {
    if (!forward && size == CX_ROWID8) {
      // Zeros of the 64-bit form are longer than the 3-byte form of rowids
      // 1-255 and so sort above them: a key whose row came back with such
      // a rowid would be passed over. The 3-byte form of zero lies below
      // every rowid of the key in either form.
      keyLength -= CX_ROWID8 - CX_ROWID3;
      uint8_t* image = c->keyBuffer;
      cxPut16(image, cxGet16(image) - uint32_t{CX_ROWID8 - CX_ROWID3});
      cxPut16(image + 2, uint32_t(keyLength));
      cxPut16(image + 4, cxGet16(image + 4) & ~uint32_t{CX_INFO_64});
      size = CX_ROWID3;
    }
    std::memset(part, forward ? 0xFF : 0x00, size_t(size) + 1);
    return;
  }
  uint8_t* first = size == CX_ROWID8 ? part + 1 : part;
  uint8_t* last = part + size;  // the tag
  for (uint8_t* p = last; p >= first; --p) {
    if (forward) {
      if (++*p != 0) return;  // no carry
    } else {
      if ((*p)-- != 0) return;  // no borrow
    }
  }
}

}  // namespace

cxcursor* cxFindCursor(cxCursorId id) {
  cxCursorChunk* chunk = pcursorList;
  for (int n = id / CX_CHUNK_CURSORS; n > 0; --n) chunk = chunk->next;
  return &chunk->cursors[id % CX_CHUNK_CURSORS];
}

cxcursor* cxGetCursor(dsmContext* ctx, cxCursorId* id, int index) {
  if (*id != CX_NO_CURSOR) {
    // A valid id lies inside the chained chunks and is not slot 0 of the first.
    CursorsHold hold(ctx);
    int chunks = 0;
    for (cxCursorChunk* c = pcursorList; c; c = c->next) ++chunks;
    if (*id <= 0 || *id >= chunks * CX_CHUNK_CURSORS) return nullptr;
    return cxFindCursor(*id);
  }
  CursorsHold hold(ctx);
  const int fresh = takeFreeSlot(ctx);
  if (fresh < 0) return nullptr;
  cxcursor* c = cxFindCursor(static_cast<cxCursorId>(fresh));
  *id = static_cast<cxCursorId>(fresh);
  c->flags = CX_CURSOR_ACTIVE;
  c->index = static_cast<int16_t>(index);
  c->owner = ctx ? ctx->pdbcontext : nullptr;
  c->user = userOf(ctx);
  c->savedLeaf = 0;
  return c;
}

int cxSetCursor(dsmContext*, cxIndexOp* op, int length, int keep) {
  cxcursor* c = op->cursor;
  assert(c && length >= 0 && keep >= 0);
  if (!c->keyBuffer || c->keyBufferSize < length) {
    const int size = length + 16;
    if (size > 0xFFFF) return CX_NO_MEMORY;
    auto* fresh = static_cast<uint8_t*>(std::calloc(size_t(size), 1));
    if (!fresh) return CX_NO_MEMORY;
    uint8_t* old = c->keyBuffer;
    if (old) {
      const int copy = std::min(keep + CX_IMAGE_HEAD, int(c->keyBufferSize));
      std::memcpy(fresh, old, size_t(std::min(copy, size)));
      // A search key that lives in the old buffer moves with it.
      if (op->key >= old && op->key < old + c->keyBufferSize) op->key = fresh + (op->key - old);
      std::free(old);
    }
    c->keyBuffer = fresh;
    c->keyBufferSize = static_cast<uint16_t>(size);
  }
  op->outKey = c->keyBuffer + CX_IMAGE_HEAD;
  op->outKeySize = static_cast<uint16_t>(c->keyBufferSize - CX_IMAGE_HEAD);
  return 0;
}

cxcursor* cxGetAuxCursor(dsmContext* ctx, cxCursorId* id) {
  if (*id == CX_NO_CURSOR) return nullptr;  // nothing to copy
  cxcursor* source = cxGetCursor(ctx, id, 0);
  if (!source || !(source->flags & CX_CURSOR_ACTIVE)) return nullptr;
  uint8_t* key = nullptr;
  if (source->keyBuffer) {
    key = static_cast<uint8_t*>(std::malloc(source->keyBufferSize));
    if (!key) return nullptr;
    std::memcpy(key, source->keyBuffer, source->keyBufferSize);
  }
  cxCursorId copyId = CX_NO_CURSOR;
  cxcursor* copy = cxGetCursor(ctx, &copyId, source->index);
  if (!copy) {
    std::free(key);
    return nullptr;
  }
  // Chunks never move, so `source` is still good after the allocation.
  *copy = *source;
  copy->keyBuffer = key;
  copy->flags = static_cast<uint16_t>(copy->flags | CX_CURSOR_AUX);
  // The insert fast path's held leaf stays the source's.
  copy->lastInsertLeaf = 0;
  copy->lastInsertUpdate = 0;
  *id = copyId;
  return copy;
}

void cxDeactivateCursor(dsmContext* ctx, cxCursorId* id) {
  if (*id == CX_NO_CURSOR) return;
  cxcursor* c = cxGetCursor(ctx, id, 0);
  if (!c || !(c->flags & CX_CURSOR_ACTIVE)) return;
  std::free(c->keyBuffer);
  // The query message is query evaluation's; none is made yet, and an
  // auxiliary copy never owns it.
  std::memset(c->queryArea, 0, sizeof c->queryArea);
  c->index = 0;
  c->savedLeaf = 0;
  c->keyBuffer = nullptr;
  c->keyBufferSize = 0;
  c->user = 0;
  *id = CX_NO_CURSOR;
  CursorsHold hold(ctx);
  c->flags = 0;
}

void cxDeaCursors(dsmContext* ctx) {
  void* owner = ctx ? ctx->pdbcontext : nullptr;
  const int16_t user = userOf(ctx);
  int chunkNo = 0;
  for (cxCursorChunk* chunk = pcursorList; chunk; chunk = chunk->next, ++chunkNo) {
    for (int slot = 0; slot < CX_CHUNK_CURSORS; ++slot) {
      const cxcursor& c = chunk->cursors[slot];
      if (!(c.flags & CX_CURSOR_ACTIVE) || c.owner != owner || c.user != user) continue;
      cxCursorId id = static_cast<cxCursorId>(chunkNo * CX_CHUNK_CURSORS + slot);
      cxDeactivateCursor(ctx, &id);
    }
  }
}

void cxFreeCursors(dsmContext* ctx) {
  CursorsHold hold(ctx);
  for (cxCursorChunk* chunk = pcursorList; chunk;) {
    cxCursorChunk* next = chunk->next;
    // Key buffers of cursors still active go with their chunk.
    for (cxcursor& c : chunk->cursors) std::free(c.keyBuffer);
    stVacate(ctx, pdsmStoragePool, chunk);
    chunk = next;
  }
  pcursorList = nullptr;
  curscnt = 0;
}

void cxBackUp(dsmContext*, cxCursorId id) { moveSavedKey(cxFindCursor(id), false); }

void cxForward(dsmContext*, cxCursorId id) { moveSavedKey(cxFindCursor(id), true); }

void cxOutSize(cxIndexOp* op) {
  uint8_t* head = op->outKey - CX_IMAGE_HEAD;
  const bool is64 = op->rowidSize == CX_ROWID8;
  cxPut16(head, uint32_t(op->outKeyLength) + 7);
  cxPut16(head + 2, op->outKeyLength);
  cxPut16(head + 4, is64 ? 1u + CX_INFO_64 : 1u);
}

}  // namespace dak
