// Opening the before-image log: the check that the BI file belongs to this
// database (chkdte), the stamp of a new BI date (rlbidte) and the repair of
// a legacy cluster-size value (rlfixclhdr), and the replication
// transaction list of the warm start.
//
// The date is written to the master block first, then into the BI's first
// cluster header, then the master block's previous date is cleared: a crash
// between the first two writes leaves mb_biprev equal to the header's date,
// which chkdte recognises and heals.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/shpool.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlbiopen.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/datetime.h"

namespace dak {

namespace {

constexpr int kMsgNoBiFile = 877;
constexpr int kMsgClusterMismatch = 881;
constexpr int kMsgMasterDate = 886;
constexpr int kMsgBiDate = 887;
constexpr int kMsgDatesDiffer = 888;
constexpr int kMsgClusterSizes = 15331;
constexpr int kMsgUnreadable = 17265;
constexpr int32_t kLegacyClusterSize = 16384;
constexpr int kMsgNoReplList = 12086;

void* rentFromEnginePool(dsmContext* ctx, uint64_t bytes) {
  return stRentIt(ctx, pdsmStoragePool, bytes, 0);
}

// The list reserved by each database's open until its warm start takes it.
std::map<const void*, void*>& reservedLists() {
  static std::map<const void*, void*> lists;
  return lists;
}

// Writes the master block with latch 4 released when held.
int flushMaster(dsmContext* ctx) {
  const usrctl* u = ctx->pusrctl;
  if (!u || !(u->uc_latchMask & (1u << MTL_BIB))) return bmFlushMasterblock(ctx);
  int saved = 0;
  latfrlatch(ctx, MTL_BIB, &saved);
  const int rc = bmFlushMasterblock(ctx);
  latrelatch(ctx, MTL_BIB, saved);
  return rc;
}

int32_t get32(const uint8_t* b, size_t at) {
  int32_t v;
  std::memcpy(&v, b + at, 4);
  return v;
}

// A date as ctime text without its newline, in at most 32 bytes.
void dateText(uint32_t t, char out[32]) {
  const time_t when = static_cast<time_t>(t);
  struct tm parts {};
  if (!utlocaltime(&when, &parts) || std::strftime(out, 32, "%a %b %e %H:%M:%S %Y", &parts) == 0)
    std::snprintf(out, 32, "%u", t);
}

}  // namespace

int rlfixclhdr(dsmContext*, uint8_t* header) {
  if (get32(header, RLCH_CLSIZE) != kLegacyClusterSize) return 0;
  const int32_t one = 1;
  std::memcpy(header + RLCH_CLSIZE, &one, 4);
  return 1;
}

int rlbiSyncSchemaArea(dsmContext* ctx) {
  int saved = 0;
  latfrlatch(ctx, MTL_BIB, &saved);
  const int synced = bkioAreaSync(ctx, DSMAREA_SCHEMA);
  const int err = errno;
  latrelatch(ctx, MTL_BIB, saved);
  errno = err;
  return synced;
}

void rlbidte(dsmContext* ctx) {
  dbcontext* db = ctx->pdbcontext;
  MSTRBLK* mb = db->pmstrblk;
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  mb->mb_biprev = mb->mb_biopen;
  mb->mb_biopen = now;
  flushMaster(ctx);
  // The master block's new date is on disk before the header takes it:
  // else a power loss could keep the header's date and lose the master
  // block's, and neither of its dates would name the header's.
  if (rlbiSyncSchemaArea(ctx) != 0) dsmFatalMsgnCallBack(ctx, 17251, {"the master block", errno});
  auto* b = const_cast<uint8_t*>(rlbird(ctx, 0));
  if (!b) dsmFatalMsgnCallBack(ctx, kMsgUnreadable, {0});
  std::memcpy(b + RLCH_OPENDATE, &now, 4);
  rlbiwrt(ctx, b);
  // The header's date is on disk before the master block stops naming the
  // earlier one: else a power loss could keep the master block and lose the
  // header, and the dates would differ at every later open.
  rlbiSyncLog(ctx, "rlbidte");
  mb->mb_bistate = BIEXIST;
  mb->mb_biprev = 0;
  flushMaster(ctx);
  // The live log's state is on disk before the log takes a note: a master
  // block the system still held would let a power loss leave it saying
  // "truncated", and the next open would throw away the log that the
  // blocks written meanwhile depend on.
  if (rlbiSyncSchemaArea(ctx) != 0) dsmFatalMsgnCallBack(ctx, 17251, {"the master block", errno});
  if (!db->pdbpub->integ && bkioSync(ctx) != 0) dsmFatalMsgnCallBack(ctx, 17251, {"database files", errno});
}

int chkdte(dsmContext* ctx) {
  dbcontext* db = ctx->pdbcontext;
  MSTRBLK* mb = db->pmstrblk;
  const bictl* bi = rlBiCtl(ctx);
  if (!bi || bi->rlsize == 0) {
    if (mb->mb_bistate == BIEXIST) {
      dsmMsgnCallBack(ctx, kMsgNoBiFile, {db->pdbname ? db->pdbname : ""});
      return -1;
    }
    return 0;
  }
  auto* b = const_cast<uint8_t*>(rlbird(ctx, 0));
  if (!b) dsmFatalMsgnCallBack(ctx, kMsgUnreadable, {0});
  rlfixclhdr(ctx, b);
  const int32_t clusterSize = get32(b, RLCH_CLSIZE);
  const int32_t counter = get32(b, RLBH_CTR);
  if (clusterSize == 0 && counter == 0 && mb->mb_bistate == BITRUNC) return 0;
  const int32_t mbCluster = mb->mb_rlclsize ? mb->mb_rlclsize : 1;
  if (clusterSize != mbCluster) {
    dsmMsgnCallBack(ctx, kMsgClusterSizes, {clusterSize, mbCluster});
    dsmFatalMsgnCallBack(ctx, kMsgClusterMismatch, {});
  }
  const uint32_t opened = static_cast<uint32_t>(get32(b, RLCH_OPENDATE));
  if (mb->mb_biprev != 0 && mb->mb_biprev == opened) {
    // A crash came between the master block's new date and the header's.
    std::memcpy(b + RLCH_OPENDATE, &mb->mb_biopen, 4);
    rlbiwrt(ctx, b);
    rlbiSyncLog(ctx, "chkdte");
    mb->mb_biprev = 0;
    flushMaster(ctx);
    return 0;
  }
  if (opened == mb->mb_biopen) {
    rlbidte(ctx);
    return 0;
  }
  char master[32], header[32];
  dateText(mb->mb_biopen, master);
  dateText(opened, header);
  dsmMsgnCallBack(ctx, kMsgMasterDate, {master});
  dsmMsgnCallBack(ctx, kMsgBiDate, {header});
  dsmMsgnCallBack(ctx, kMsgDatesDiffer, {});
  return -1;
}

void* (*rlReplListRent)(dsmContext* ctx, uint64_t bytes) = rentFromEnginePool;

int rlReplListReserve(dsmContext* ctx) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  const MSTRBLK* mb = db ? db->pmstrblk : nullptr;
  if (!mb || !(mb->mb_replEnabled & 0x3)) return 0;
  // Only a live log takes the warm start: a truncated one opens clean, even
  // after a crash, and so does the force option, which throws the log away.
  if (mb->mb_bistate == BITRUNC || (db->force && db->confirmForce)) return 0;
  if (reservedLists().count(db)) return 0;
  void* list = rlReplListRent(ctx, rlReplListBytes(RLREPL_LARGEST_MASK));
  if (!list) {
    dsmMsgnCallBack(ctx, kMsgNoReplList, {});
    return -1;
  }
  reservedLists()[db] = list;
  return 0;
}

void* rlReplListTake(dsmContext* ctx, int32_t mask) {
  if (mask < 0 || mask > RLREPL_LARGEST_MASK) mask = RLREPL_LARGEST_MASK;
  const uint64_t bytes = rlReplListBytes(mask);
  void* list = nullptr;
  auto it = reservedLists().find(ctx->pdbcontext);
  if (it != reservedLists().end()) {
    list = it->second;
    reservedLists().erase(it);
  }
  if (list && stSizeRented(ctx, list) < bytes) {
    stVacate(ctx, pdsmStoragePool, list);
    list = nullptr;
  }
  if (!list) list = rlReplListRent(ctx, bytes);
  if (!list) {
    dsmMsgnCallBack(ctx, kMsgNoReplList, {});
    return nullptr;
  }
  std::memset(list, 0, bytes);
  const uint32_t capacity = static_cast<uint32_t>(mask) + 1;
  std::memcpy(list, &capacity, sizeof capacity);
  return list;
}

void rlReplListFree(dsmContext* ctx, void* list) {
  if (!list) {
    auto it = reservedLists().find(ctx ? ctx->pdbcontext : nullptr);
    if (it == reservedLists().end()) return;
    list = it->second;
    reservedLists().erase(it);
  }
  stVacate(ctx, pdsmStoragePool, list);
}

}  // namespace dak
