// STANDIN: a database a test made without `_Area` and `_AreaExtent` rows
// (and the probe's such databases) is opened from the area list that
// `dbSetAreaList` installs in the process; every other database's areas
// come from its rows through bkOpen. What the area load does after the
// rows is done here the same way: every extent opened and checked against
// the structure file's header, the buffer pool with the master block
// locked in it, the descriptors' copies of each data area's block 2, and
// the open stamped on the extent headers and the master block.
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/dbenv_int.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/bmpool.h"

namespace dak {

namespace {

constexpr int kMsgNoEngine = 17002;

struct AreaRow {
  dbAreaListEntry e;
  std::string path;
};
// The area lists by the database's absolute path without ".db".
std::map<std::string, std::vector<AreaRow>> areaLists;

uint32_t shiftOf(int32_t blockSize) {
  uint32_t s = 0;
  while ((int64_t{1} << s) < blockSize) ++s;
  return s;
}

// Builds the area table from the installed area list: every extent opened
// (message 12541 names one that cannot be), its size taken from its file.
int loadAreas(dsmContext* ctx, int32_t blockSize, int32_t biBlockSize) {
  dbcontext* db = ctx->pdbcontext;
  const std::vector<AreaRow>& areaList = areaLists[dbBasePath(db->pdbname)];
  if (areaList.empty()) {
    dsmMsgnCallBack(ctx, kMsgNoEngine, {db->pdbname ? db->pdbname : ""});
    return 2;
  }
  int32_t highest = 0;
  for (const AreaRow& r : areaList) highest = r.e.area > highest ? r.e.area : highest;
  if (!db->pbkAreas && bkAreaTableCreate(ctx, highest + 1) != 0) return 2;
  for (size_t i = 0; i < areaList.size();) {
    size_t j = i;
    std::vector<bkExtentRecord> records;
    while (j < areaList.size() && areaList[j].e.area == areaList[i].e.area) {
      records.push_back({areaList[j].e.extentType, areaList[j].e.maxKb, areaList[j].path.c_str()});
      ++j;
    }
    const dbAreaListEntry& first = areaList[i].e;
    bkAreaDesc* a = bkLoadFileTable(ctx, int(records.size()), records.data());
    if (!a) return 2;
    const bool log = first.areaType == DSMAREA_TYPE_BI || first.areaType == DSMAREA_TYPE_AI;
    const int32_t size = log ? biBlockSize : blockSize;
    a->areaNumber = uint32_t(first.area);
    a->areaType = first.areaType;
    a->recbits = first.recbits;
    a->clusterSize = first.clusterSize ? first.clusterSize : 1;
    a->version = first.version ? first.version : 1;
    a->blockSize = uint32_t(size);
    if (bkAreaTablePut(ctx, a) != 0) {
      bkFreeFileTable(a);
      return 2;
    }
    int64_t blocks = 0;
    for (uint32_t x = 0; x < a->numExtents; ++x) {
      bkExtentDesc& d = a->extents[x];
      d.blockSize = size;
      d.blockShift = shiftOf(size);
      d.extFirstOffset = size;
      d.openMode = log ? BKOPEN_BOTH : BKOPEN_BUFFERED;
      d.extIncrement = uint16_t(a->clusterSize > 64 ? a->clusterSize : 64);
      if (!bkIOTableGet(ctx, &d, "dbSetOpen")) return 2;
      int64_t fileBlocks = 0;
      if (bkioFileInBlocks(ctx, d.qpath, &fileBlocks, int(d.blockShift)) != 0 || fileBlocks < 1)
        fileBlocks = 1;
      d.extlen = (fileBlocks - 1) << d.blockShift;
      blocks += fileBlocks - 1;
    }
    a->endDbkey = (blocks + 1) << a->recbits;
    i = j;
  }
  return 0;
}

// Every extent of every area against the structure file's header: an
// extent of another database is refused by its dates.
int checkExtents(dsmContext* ctx, EXTHDR* hdr) {
  dbcontext* db = ctx->pdbcontext;
  iotbl* st = dbStructureIo(ctx);
  if (!st || bkReadAmount(ctx, st->path, st->fd, 0, sizeof *hdr, hdr) != 0) return 2;
  for (int32_t n = 1; n <= db->pbkAreas->highest; ++n) {
    bkAreaDesc* a = db->pbkAreas->areas[n];
    if (!a) continue;
    if (const int rc = bkVerifyExtentHeader(ctx, hdr, a); rc != 0) return rc;
  }
  return 0;
}

}  // namespace

bool dbAreaListKnown(const std::string& base) {
  auto known = areaLists.find(base);
  return known != areaLists.end() && !known->second.empty();
}

int dbOpenAreaList(dsmContext* ctx, uint32_t mode) {
  dbcontext* db = ctx->pdbcontext;
  const bool readOnly = (mode & DBOPEN_READONLY) || db->readOnly;
  const bool filesOnly = mode & DBOPEN_FILESONLY;
  if (const int rc = loadAreas(ctx, db->pdbpub->blockSize, db->pmstrblk->mb_biblksize); rc != 0)
    return rc;
  EXTHDR hdr{};
  if (const int rc = checkExtents(ctx, &hdr); rc != 0) return rc;
  if (const int rc = bmbufo(ctx); rc != 0) return rc;
  // The master block is read and written through the pool from here on.
  bmLockDownMasterBlock(ctx);
  // The descriptors' copies of each data area's block 2, as the area load
  // takes them: a mark left at 0 would make the space checks that go by
  // it refuse every block the area holds.
  bkAreaDescsFromPool(ctx);
  MSTRBLK* mb = db->pmstrblk;
  if (!mb) return -1;
  // A read-only open stamps nothing: its dates stay as they were read, so
  // that no later write of the master block (its flush at the close)
  // carries a stamp of an open that was only to read.
  if (readOnly) return 0;
  // Open times only ever grow, whatever the clock says.
  const uint32_t openTime = bkNextOpenTime(uint32_t(std::time(nullptr)), mb->mb_oppdate, hdr);
  if (!filesOnly) {
    // The other date slot than the one the extents were last verified by.
    if (const int rc = bkUpdateExtentHeaders(ctx, openTime, hdr.dateVerification ? 0 : 1,
                                             db->pbkAreas);
        rc != 0)
      return rc;
  }
  mb->mb_oprdate = openTime;
  mb->mb_oppdate = openTime;
  if (bmFlushMasterblock(ctx) != 0) return -1;
  return 0;
}

void dbSetAreaList(const char* dbPath, const dbAreaListEntry* list, int count) {
  const std::string key = dbBasePath(dbPath);
  if (count <= 0) {
    areaLists.erase(key);
    return;
  }
  std::vector<AreaRow>& rows = areaLists[key];
  rows.clear();
  for (int i = 0; list && i < count; ++i) rows.push_back(AreaRow{list[i], list[i].path ? list[i].path : ""});
  for (AreaRow& r : rows) r.e.path = r.path.c_str();
}

}  // namespace dak
