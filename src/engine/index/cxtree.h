// The tree operations the index notes' rollback calls: a key added to or
// removed from an index without a record lock, and the undo of an index
// deletion.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct dsmKey;

// Adds `key` (without its rowid part) with `rowid`: 0, 1 when the entry is
// there, -1216 when a live delete holder keeps the key.
int cxAddNL(dsmContext* ctx, dsmKey* key, int64_t rowid, const char* name, int altIndex);
// Removes `key` with `rowid`: 0, or -1214 when there is no such entry.
int cxDeleteNL(dsmContext* ctx, dsmKey* key, int64_t rowid, int holderAllowed, const char* name);
// Logical undo of RL_IXKIL and RL_IXDBLK: rebuilds the deleted index.
int cxUnKill(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data);

}  // namespace dak
