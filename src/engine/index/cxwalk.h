// A walk over one bracket of keys with its own cursor, the cursor given
// back on every way out: the lookups of the system rows (storage objects,
// areas, extents) that run before any schema is cached.
#pragma once

#include <cstdint>

#include "engine/index/cxcursor.h"
#include "engine/index/keyformat.h"

namespace dak {

struct cxBracketWalk {
  dsmContext* ctx;
  int32_t table;
  dsmKey low, high;  // the bracket, filled in by the caller before first()
  cxCursorId cursor = CX_NO_CURSOR;

  cxBracketWalk(dsmContext* c, int32_t t) : ctx(c), table(t) {}
  ~cxBracketWalk() { cxDeactivateCursor(ctx, &cursor); }
  cxBracketWalk(const cxBracketWalk&) = delete;
  cxBracketWalk& operator=(const cxBracketWalk&) = delete;

  // The first (or, with CX_FIND_LAST, the last) rowid of the bracket.
  int first(int64_t* rowid, int mode = CX_FIND_FIRST) {
    return cxRowidFind(ctx, &low, &high, &cursor, table, rowid, 0, mode, 0);
  }
  int next(int64_t* rowid, int mode = CX_FIND_NEXT) {
    return cxRowidNext(ctx, &cursor, table, rowid, &low, &high, 0, mode, 0);
  }
};

}  // namespace dak
