// STANDIN: segments for the engine's shared pools before the database
// environment exists. A segment is made with IPC_PRIVATE and marked for
// removal at once (it goes with the last process attached; others attach it
// by id as Linux allows), so no segment list, process-id table, stale-segment
// check, geometry sizing or high-address window is kept yet, and the
// segment-table layout is read from `pshmsegctl` as this file defines it.
#include "engine/env/shmseg.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/shpool.h"

namespace dak {

namespace {
constexpr uint64_t kOffsetMask = (uint64_t{1} << 48) - 1;
}

shmSegmentTable* shmSegTableOf(dsmContext* ctx) {
  if (!ctx || !ctx->pdbcontext) return nullptr;
  return static_cast<shmSegmentTable*>(static_cast<dbcontext*>(ctx->pdbcontext)->pshmsegctl);
}

int shmPutSegmentAddress(dsmContext*, void* header, int index, uint64_t size,
                         shmSegmentTable* table) {
  if (!table || !header || size == 0) return -1;
  if (table->nextSlot < kShmHighSlots + 1) table->nextSlot = kShmHighSlots + 1;
  int slot = index >= 0 ? index + kShmHighSlots + 1 : table->nextSlot;
  if (slot >= kShmSlots) return -1;
  table->base[slot] = reinterpret_cast<uintptr_t>(header);
  table->size[slot] = size;
  if (slot >= table->nextSlot) table->nextSlot = static_cast<int16_t>(slot + 1);
  return slot;
}

QP shmPtoQP(dsmContext* ctx, const void* address) {
  if (!address) return 0;
  const uint64_t a = reinterpret_cast<uintptr_t>(address);
  if (shmSegmentTable* t = shmSegTableOf(ctx)) {
    for (int s = t->nextSlot - 1; s > kShmHighSlots && s < kShmSlots; --s) {
      if (t->base[s] != 0 && a >= t->base[s] && a - t->base[s] < t->size[s])
        return (uint64_t(s) << 48) | (a - t->base[s]);
    }
  }
  return a;  // slot 0: the address itself
}

void* shmQPtoP(dsmContext* ctx, QP qp) {
  if (qp == 0) return nullptr;
  const uint64_t slot = qp >> 48;
  if (slot == 0) return reinterpret_cast<void*>(static_cast<uintptr_t>(qp));
  shmSegmentTable* t = shmSegTableOf(ctx);
  if (!t || slot >= kShmSlots || slot >= uint64_t(t->nextSlot) || t->base[slot] == 0)
    return nullptr;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(t->base[slot] + (qp & kOffsetMask)));
}

void* shmFormatSegment(dsmContext* ctx, shmPoolDesc* desc) {
  shmSegmentTable* t = shmSegTableOf(ctx);
  if (!t || !desc) return nullptr;
  auto* pool = static_cast<dsmStoragePool*>(shmQPtoP(ctx, desc->pool));
  if (!pool) return nullptr;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t size = (desc->segSize + page - 1) / page * page;
  if (size < kShmSegHead + 8) return nullptr;
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* base = shmat(id, nullptr, 0);
  shmctl(id, IPC_RMID, nullptr);
  if (base == reinterpret_cast<void*>(-1)) return nullptr;
  const int slot = shmPutSegmentAddress(ctx, base, -1, size, t);
  if (slot < 0) {
    shmdt(base);
    return nullptr;
  }
  auto* h = static_cast<shmSegHeader*>(base);
  h->magic = kShmMagic;
  h->shmid = id;
  h->version = kShmVersion;
  h->self = shmPtoQP(ctx, h);
  h->index = static_cast<int16_t>(slot - kShmHighSlots - 1);
  h->segSize = size;
  if (auto* prev = static_cast<shmSegHeader*>(shmQPtoP(ctx, desc->lastSegment)))
    prev->next = h->self;
  desc->lastSegment = h->self;
  desc->segments++;
  auto* block = reinterpret_cast<dsmAbk*>(static_cast<uint8_t*>(base) + kShmBlockOffset);
  const uint64_t data = size - kShmSegHead;
  stIntabk(ctx, block, pool, data, desc->notAvailable ? 0 : data);
  stLnk(ctx, pool, block);
  return block;
}

}  // namespace dak
