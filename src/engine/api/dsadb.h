// Administration entries of the storage-manager API over a database's
// files.
#pragma once

namespace dak {

struct dsmContext;

// The open mode recorded in the lock file of database `dbName` (the lock-file
// test of the block layer): 0 when there is none or its owner is gone (a
// stale lock is removed), 1 single-user, 2 or 5 multi-user, 3 no host name,
// 4 unreadable (reported), above 5 a mode no opener writes. -1 without a
// context or name.
int dsaGetDbStatus(dsmContext* ctx, const char* dbName);

}  // namespace dak
