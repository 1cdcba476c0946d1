// The database log's services that the storage-manager API uses: the log
// prefix of a message line.
#pragma once

namespace dak {

struct dsmContext;

// Fills `prefix` (16 bytes, cleared by the caller) with the log prefix of
// the context: the user-type short name and, when known, the user or server
// number right-aligned to position 8, then ": " (11 characters and a NUL).
void dbLogAddPrefix(dsmContext* ctx, char* prefix);

}  // namespace dak
