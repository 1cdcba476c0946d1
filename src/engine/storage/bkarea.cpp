// Area and extent descriptors, the area table and their lookups.
#include "engine/storage/bkarea.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/storage/bkctx.h"
#include "engine/storage/bkmsg.h"

namespace dak {

namespace {
constexpr int kMsgNoDescriptor = 548;
constexpr int kMsgNoMemory = 1450;
}  // namespace

bkAreaDesc* bkLoadFileTable(dsmContext* ctx, int count, const bkExtentRecord* records) {
  if (count < 0) count = 0;
  // The descriptors of the extents follow the area's fields, then one zeroed
  // slot that ends the list.
  const size_t size = sizeof(bkAreaDesc) + static_cast<size_t>(count) * sizeof(bkExtentDesc);
  auto* area = static_cast<bkAreaDesc*>(std::calloc(1, size));
  if (!area) {
    bkMsgn(ctx, kMsgNoDescriptor);
    return nullptr;
  }
  area->numExtents = static_cast<uint32_t>(count);
  area->extentSlots = count + 1;
  for (int i = 0; i < count; ++i) {
    bkExtentDesc* x = &area->extents[i];
    const char* path = records[i].path ? records[i].path : "";
    x->qpath = ::strdup(path);
    if (!x->qpath) {
      bkFreeFileTable(area);
      bkMsgn(ctx, kMsgNoDescriptor);
      return nullptr;
    }
    x->extentType = records[i].extentType;
    x->ioSlot = -1;
    x->qself = x;
    if (x->extentType & BKETYPE_FIXED) x->extlen = records[i].size * 1024;
    else x->maxSize = records[i].size;
  }
  return area;
}

void bkFreeExtents(bkAreaDesc* area) {
  if (!area || area->numExtents == 0) return;
  // Extents added later sit in chunks linked from the slot before them.
  std::vector<bkExtentDesc*> chunks;
  bkExtentDesc* x = &area->extents[0];
  for (uint32_t i = 0; i < area->numExtents; ++i) {
    bkExtentDesc* next = bkxtnNextExtent(x);
    std::free(x->qpath);
    x->qpath = nullptr;
    if (x->qnext) chunks.push_back(x->qnext);
    x->qnext = nullptr;
    x = next;
  }
  for (bkExtentDesc* c : chunks) std::free(c);
  area->numExtents = 0;
}

void bkFreeFileTable(bkAreaDesc* area) {
  if (!area) return;
  bkFreeExtents(area);
  std::free(area);
}

int bkAreaTableCreate(dsmContext* ctx, int32_t slots) {
  dbcontext* e = bkDb(ctx);
  if (!e || e->pbkAreas || slots <= 0) return -1;
  // Short memory is said here: every open that needs the table ends on
  // this failure, and none of its callers has more to say.
  auto* t = static_cast<bkAreaTable*>(std::calloc(1, sizeof(bkAreaTable)));
  if (t) t->areas = static_cast<bkAreaDesc**>(std::calloc(static_cast<size_t>(slots), sizeof(bkAreaDesc*)));
  if (!t || !t->areas) {
    std::free(t);
    bkMsgn(ctx, kMsgNoMemory);
    return -1;
  }
  t->slots = slots;
  e->pbkAreas = t;
  return 0;
}

int bkAreaTablePut(dsmContext* ctx, bkAreaDesc* area) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pbkAreas) return BK_NO_AREA_TABLE;
  bkAreaTable* t = e->pbkAreas;
  const int64_t n = area->areaNumber;
  if (n <= 0 || n >= t->slots) return BK_NO_SUCH_AREA;
  bkFreeFileTable(t->areas[n]);
  t->areas[n] = area;
  if (n > t->highest) t->highest = static_cast<int32_t>(n);
  return 0;
}

void bkAreaTableFree(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pbkAreas) return;
  // Every writer of a slot raises the highest area in use, so the slots
  // above it (most of the up to 32001) are empty and need no walk.
  const int32_t last = std::min(e->pbkAreas->highest, e->pbkAreas->slots - 1);
  for (int32_t i = 0; i <= last; ++i)
    if (bkAreaDesc* a = e->pbkAreas->areas[i]) bkFreeFileTable(a);
  std::free(e->pbkAreas->areas);
  std::free(e->pbkAreas);
  e->pbkAreas = nullptr;
}

int bkAreaFtblGet(dsmContext* ctx, int32_t area, bkExtentDesc** first, bkAreaDesc** desc) {
  dbcontext* e = bkDb(ctx);
  bkAreaDesc* d = bkAreaDescAt(e ? e->pbkAreas : nullptr, area);
  if (!d) return BK_NO_SUCH_AREA;
  if (desc) *desc = d;
  if (d->numExtents == 0) return BK_NO_EXTENTS;
  if (first) *first = &d->extents[0];
  return 0;
}

int bkGetAreaFtbl(dsmContext* ctx, int32_t area, bkExtentDesc** first) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pbkAreas) return BK_NO_AREA_TABLE;
  return bkAreaFtblGet(ctx, area, first, nullptr);
}

int64_t bkflen(dsmContext* ctx, int32_t area) {
  bkExtentDesc* x = nullptr;
  bkAreaDesc* d = nullptr;
  const int rc = bkGetAreaFtbl(ctx, area, &x);
  if (rc != 0) return rc;
  bkAreaFtblGet(ctx, area, &x, &d);
  int64_t blocks = 0;
  for (uint32_t i = 0; i < d->numExtents; ++i) {
    blocks += x->extlen >> x->blockShift;
    x = bkxtnNextExtent(x);
  }
  return blocks;
}

}  // namespace dak
