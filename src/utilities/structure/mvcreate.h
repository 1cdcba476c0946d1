// Making a database's control area from a structure description file:
// `mvDbCreate`, shared by structure create, rbcreate and builddb and by the
// restore and copy commands that build a missing target.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

// mvDbCreate modes.
inline constexpr int MVCREATE_CREATE = 1;
inline constexpr int MVCREATE_BUILDDB = 512;
inline constexpr int MVCREATE_RBCREATE = 1024;

// Creates the structure file `structPath` and reads the structure
// description file `stFile` (database `dbName`, block size `blockSize`)
// through the reader in `mode`. With `validate` the read is a check and
// nothing else is written. Returns 0 (a successful validation), 2 when the
// reader produced no entries, -1 after a reported failure. The structure
// file is left for the command function to remove.
int mvDbCreate(dsmContext* ctx, const char* cmdName, const char* dbName, const char* stFile,
               const char* structPath, int mode, uint16_t blockSize, uint8_t validate);

}  // namespace dak
