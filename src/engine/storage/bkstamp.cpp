// The master-block stamps the schema layer reads and writes: the schema
// time stamp (kept strictly rising), the object serial number and the
// minor version. The master block is block 1 of area 6; every change goes
// through a block-replace note.
#include <cstring>
#include <ctime>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbmand.h"
#include "engine/log/rltxe.h"
#include "engine/record/rmsvc.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgResyncing = 1111;
constexpr int kTxeOpStamp = 6;

int64_t systemClock() { return static_cast<int64_t>(std::time(nullptr)); }

// The resynchronisation refusal and the connection check every stamp
// routine starts with: 0 to go on.
int connectionCheck(dsmContext* ctx) {
  const dbcontext* e = bkDb(ctx);
  if (e && e->resyncing) bkFatalMsgn(ctx, kMsgResyncing);
  return lkservcon(ctx);
}

// Locks the master block; its image through `mb`.
QP lockMaster(dsmContext* ctx, int action, MSTRBLK** mb) {
  bkAreaDesc* a = nullptr;
  bkExtentDesc* first = nullptr;
  if (bkAreaFtblGet(ctx, DSMAREA_SCHEMA, &first, &a) != 0 || !a) bkFatalMsgn(ctx, 13623, {DSMAREA_SCHEMA});
  uint8_t* block = nullptr;
  const QP q = bmLocateBuffer2(ctx, DSMAREA_SCHEMA, int64_t{1} << a->recbits, action, &block,
                               nullptr, nullptr);
  *mb = reinterpret_cast<MSTRBLK*>(block);
  return q;
}

// The stamp writers: the next stamp logged into mb_timestamp.
// The lock is held in share for the step alone: a caller that holds it
// already (a schema change in its transaction) keeps what it holds.
uint32_t putStamp(dsmContext* ctx) {
  uint32_t stamp = 0;
  {
    const rlTXEHold txe(ctx, TXE_SHARE, kTxeOpStamp);
    const int64_t now = bkStampClock();
    MSTRBLK* mb = nullptr;
    const QP q = lockMaster(ctx, BM_EXCL, &mb);
    stamp = int64_t{mb->mb_timestamp} >= now ? mb->mb_timestamp + 1 : static_cast<uint32_t>(now);
    bkReplace(ctx, q, reinterpret_cast<uint8_t*>(&mb->mb_timestamp),
              reinterpret_cast<const uint8_t*>(&stamp), sizeof stamp);
    bmReleaseBuffer(ctx, q);
  }
  // The mandatory-field entries were made under the old stamp: a schema
  // change made and read within one holding of the schema lock must not
  // find them (the lock's release empties the cache too, too late for that).
  dbflushm(ctx);
  return stamp;
}

}  // namespace

int64_t (*bkStampClock)() = systemClock;

int bkGetStamp(dsmContext* ctx, uint32_t* stamp) {
  if (const int rc = connectionCheck(ctx)) return rc;
  MSTRBLK* mb = nullptr;
  const QP q = lockMaster(ctx, BM_SHARE, &mb);
  *stamp = mb->mb_timestamp;
  bmReleaseBuffer(ctx, q);
  return 0;
}

int bkPutStamp(dsmContext* ctx) {
  if (const int rc = connectionCheck(ctx)) return rc;
  putStamp(ctx);
  return 0;
}

int bkTimeStampCurrent(dsmContext* ctx, uint32_t* stamp) {
  if (const int rc = connectionCheck(ctx)) return rc;
  *stamp = putStamp(ctx);
  return 0;
}

int64_t bkObjSerialNum(dsmContext* ctx) {
  if (const int rc = connectionCheck(ctx)) return rc;
  MSTRBLK* mb = nullptr;
  const QP q = lockMaster(ctx, BM_EXCL, &mb);
  const int64_t serial = mb->mb_objSerialNum + 1;
  bkReplace(ctx, q, reinterpret_cast<uint8_t*>(&mb->mb_objSerialNum),
            reinterpret_cast<const uint8_t*>(&serial), sizeof serial);
  bmReleaseBuffer(ctx, q);
  return serial;
}

int bkPutMinorV(dsmContext* ctx, int32_t value) {
  if (const int rc = connectionCheck(ctx)) return rc;
  {
    const rlTXEHold txe(ctx, TXE_SHARE, kTxeOpStamp);
    MSTRBLK* mb = nullptr;
    const QP q = lockMaster(ctx, BM_EXCL, &mb);
    bkReplace(ctx, q, reinterpret_cast<uint8_t*>(&mb->mb_dbMinorVers),
              reinterpret_cast<const uint8_t*>(&value), sizeof value);
    bmReleaseBuffer(ctx, q);
  }
  bmFlushx(ctx, 1);
  return 0;
}

int bkGetMinorV(dsmContext* ctx, int32_t* value) {
  if (const int rc = connectionCheck(ctx)) return rc;
  MSTRBLK* mb = nullptr;
  const QP q = lockMaster(ctx, BM_SHARE, &mb);
  *value = mb->mb_dbMinorVers;
  bmReleaseBuffer(ctx, q);
  return 0;
}

int bkGetVersNum(dsmContext* ctx, uint16_t* value) {
  if (const int rc = connectionCheck(ctx)) return rc;
  MSTRBLK* mb = nullptr;
  const QP q = lockMaster(ctx, BM_SHARE, &mb);
  *value = mb->mb_dbvers;
  bmReleaseBuffer(ctx, q);
  return 0;
}

}  // namespace dak
