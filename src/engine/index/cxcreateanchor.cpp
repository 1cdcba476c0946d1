// The index's `_StorageObject` row rewritten in place: the area, the
// associate and its type, and the root, each on its own bit of the field
// mask. The rebuild on rollback stores a restored root here.
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxtree.h"
#include "engine/index/syskeys.h"
#include "engine/record/lk.h"
#include "engine/record/om.h"
#include "engine/record/recfield.h"
#include "engine/record/rm.h"
#include "engine/record/rmsvc.h"

namespace dak {

namespace {

constexpr int kNoTransaction = -20028;
constexpr int kRowTooLong = -20000;
constexpr int32_t kStorageObjectTable = SYSTBL_OBJECT;
constexpr int32_t kSchemaArea = 6;
// Both the size of the stack buffer for the row and the limit given to each put, so a row can grow
// to 1024 bytes at most.
constexpr int32_t kRowRoom = 1024;
constexpr int kExclusive = 16;
constexpr const char* kLockName = "_storageObject";
// Fields of a `_StorageObject` row.
constexpr uint32_t kFAssocType = 5, kFAssoc = 6, kFArea = 7, kFRoot = 9;

}  // namespace

// Reads the row into a local buffer under an exclusive lock, changes the chosen fields there and
// writes it back once. The area has no mask bit: any nonzero area is stored, and 0 leaves the
// field alone. With area 0 and mask 0x11, only the associate and the root change.
int cxIndexAnchorUpdate(dsmContext* ctx, int32_t area, int32_t number, uint32_t type,
                        int32_t associate, uint32_t associateType, int64_t root,
                        uint32_t fieldMask, int lockFlag) {
  if (!ctx->pusrctl || ctx->pusrctl->uc_task == 0) return kNoTransaction;
  int64_t rowid = 0;
  int rc = omGetObjectRowId(ctx, type, number, &rowid);
  if (rc != 0) return rc;
  rc = lklock(ctx, kStorageObjectTable, rowid, kExclusive, kLockName);
  // A wait that ends with 0 does not yet grant the lock, so the request is made again and may
  // queue again. Any other result ends the loop, and a nonzero one returns with no lock to
  // release.
  while (rc == LK_QUEUED) {
    rc = lkwait(ctx, LK_WAIT_RECORD, kLockName);
    if (rc == 0) rc = lklock(ctx, kStorageObjectTable, rowid, kExclusive, kLockName);
  }
  if (rc != 0) return rc;
  omdesc table{};
  omFetchDummy(ctx, OM_TABLE, kStorageObjectTable, kSchemaArea, &table);
  uint8_t row[kRowRoom];
  const int32_t n = rmRecordFetch(ctx, table, rowid, row, kRowRoom, 0);
  if (n < 0) {
    rc = n;
  } else if (n > kRowRoom) {
    rc = kRowTooLong;
  } else {
    uint32_t length = static_cast<uint32_t>(n);
    // The first put that fails turns off those after it, and the row is then not written: the
    // answer is -1, with no half-changed row stored.
    bool put = true;
    if (area != 0) put = put && recPutLONG(row, kRowRoom, &length, kFArea, 0, area, REC_VALUE) == 0;
    if (fieldMask & 0x01) {
      put = put && recPutLONG(row, kRowRoom, &length, kFAssoc, 0, associate, REC_VALUE) == 0;
    }
    if (fieldMask & 0x02) {
      put = put && recPutLONG(row, kRowRoom, &length, kFAssocType, 0,
                              static_cast<int32_t>(associateType), REC_VALUE) == 0;
    }
    if (fieldMask & 0x10) {
      put = put && recPutLONG64(row, kRowRoom, &length, kFRoot, 0, root, REC_VALUE) == 0;
    }
    rc = put ? rmRecordUpdateIt(ctx, table, rowid, row, static_cast<int32_t>(length), lockFlag)
             : -1;
    omDelete(ctx, type, number);
  }
  // Reached after a failed fetch or update too, so the row lock is released on every path that
  // obtained it.
  const lkname name{kStorageObjectTable, rowid};
  lkrels(ctx, &name);
  return rc;
}

}  // namespace dak
