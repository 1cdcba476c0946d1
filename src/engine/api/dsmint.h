// Records and helpers that the storage-manager API's own files share: the
// auditing state and the audit client context of a database context, and
// the rent and vacate of plain records from the engine pool.
#pragma once

#include <cstdint>
#include <new>

#include "engine/api/dsmcontext.h"
#include "engine/env/shpool.h"

namespace dak {

// The auditing state of a database context (its policies come with the
// auditing layer).
struct dbAuditState {
  int32_t eventTable;      // the audit-policy event table (-1: none loaded)
  int16_t maxAudSecLevel;  // the maximum audit security level
  int16_t pad;
};

// The audit client context of a user slot.
struct dsmClientCtx {
  char* text[4];      // 26-byte buffers, rented on first use
  char* longText;     // 513 bytes, rented again each time
  uint16_t privileges;  // 1 administrator, 2 archiver, 4 reader, 8
};

// A zero-filled record of type T from `pool`, or null when it has no room.
template <class T>
T* dsmRentRecord(dsmContext* ctx, dsmStoragePool* pool) {
  void* p = stRentIt(ctx, pool, sizeof(T), 0);
  return p ? new (p) T{} : nullptr;
}

// Whether a change through the API is refused: the database was opened
// read-only (the context's `readOnly`, as -RO sets it, or the open's
// read-only mode, `openedReadOnly`), or its user may only read
// (`uc_readOnly`). A refusal for the open says so (17896, with `what`):
// its files are open for reading, or shared with processes that count on
// them not changing, and the change would have gone into the pool and out
// to them at the next flush. A read-only user's refusal says nothing.
bool dsmChangeRefused(dsmContext* ctx, const char* what);

}  // namespace dak
