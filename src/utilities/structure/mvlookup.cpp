// Finding the rows of the storage schema: `_Area` rows through index 1027
// by number or by name, `_AreaExtent` rows through index 1028, the count
// of storage objects in an area through index 1026; the helpers the row
// writers share (keys, descriptors, the control block); and the reads and
// writes of one block of an area through a private buffer control.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/index/cxwalk.h"
#include "engine/record/recfield.h"
#include "engine/record/rm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/objblk_format.h"
#include "runtime/msg/msg.h"
#include "runtime/strcase.h"
#include "utilities/structure/mvrecint.h"
#include "utilities/structure/mvrecord.h"

namespace dak {

namespace {

constexpr int kMsgExtentTooLong = 6983;
constexpr int kMsgNoExtent = 6984;
constexpr int kMsgExtentWalkFailed = 17926;
constexpr int kMsgFetchFailed = 6985;
constexpr int kMsgNoName = 6986;
constexpr int kMsgAreaEntryElsewhere = 17978;
constexpr int kMsgExtentEntryElsewhere = 17979;
constexpr int kMsgEntryOtherTable = 17981;
constexpr int kMsgPathTooLong = 17988;
constexpr int kMsgNameTooLong = 17989;

constexpr uint32_t kTableField = 1;
constexpr uint32_t kNameField = 4;
constexpr uint32_t kAreaNumberField = 3;
constexpr uint32_t kClusterField = 8;
constexpr uint32_t kRecbitsField = 10;
constexpr uint32_t kExtentNumberField = 4;
constexpr uint32_t kExtentAreaField = 5;
constexpr uint32_t kPathField = 10;
constexpr uint32_t kObjectAreaField = 7;
constexpr size_t kNameMax = 256;
constexpr size_t kPathMax = 301;
constexpr uint32_t kExtentRowMax = 333;

constexpr size_t kAreaRootAt = offsetof(bkControlBlock, areaRoot);
constexpr size_t kExtentRootAt = offsetof(bkControlBlock, areaExtentRoot);

// Fetches row `recid` of `table` (area 1 or 6) into `work`: its length
// (which may exceed the work buffer), or -1.
int32_t fetch(dsmContext* ctx, int32_t table, int32_t area, int64_t recid,
              std::vector<uint8_t>& work) {
  omdesc d{};
  if (!mvTableDesc(ctx, table, area, &d)) return -1;
  dbInService busy(ctx);
  return rmRecordFetch(ctx, d, recid, work.data(), int32_t(work.size()), 0);
}

// An integer field, or `otherwise` when the row has none there.
int32_t intField(const uint8_t* row, uint32_t len, uint32_t field, int32_t otherwise) {
  int32_t v = 0;
  uint32_t ind = 0;
  if (recGetLONG(row, field, 0, &v, &ind, row + len) != 0 || ind != REC_VALUE) return otherwise;
  return v;
}

// Whether row `rowid`, reached through an entry of `index`, is a row of
// `table`: the control area holds the rows of two tables, and the row
// reader takes whichever the rowid leads to. Said when it is not.
bool rowOfTable(const uint8_t* row, uint32_t len, int32_t table, int64_t rowid, int16_t index) {
  const int32_t found = intField(row, len, kTableField, 0);
  if (found == table) return true;
  msgn(kMsgEntryOtherTable, {static_cast<long long>(rowid), int{index}, found, table});
  return false;
}

// A character field into `out` (room bytes, NUL-ended): 0, -1 when it
// cannot be read, or its length when that leaves no room for the NUL (a
// name or path cut to fit is another one; `out` is then empty).
int64_t textField(const uint8_t* row, uint32_t len, uint32_t field, char* out, size_t room) {
  recBytes b{};
  b.pbytes = reinterpret_cast<uint8_t*>(out);
  b.size = static_cast<uint32_t>(room - 1);
  uint32_t ind = 0;
  const int rc = recGetBYTES(row, field, 0, &b, &ind, row + len);
  if (rc != 0 && ind != REC_TRUNCATED) return -1;
  if (b.length > room - 1) {
    out[0] = '\0';
    return b.length;
  }
  out[b.length] = '\0';
  return 0;
}

// A private buffer control of block `dbkey` of `area` over `buffer`.
bool privateBuffer(dsmContext* ctx, int32_t area, uint8_t flag, int64_t dbkey, uint8_t* buffer,
                   bktbl* buf) {
  if (buffer == nullptr || bkAreaDescOf(ctx, area) == nullptr) return false;
  buf->bt_area = area;
  buf->bt_dbkey = dbkey;
  buf->bt_ftype = static_cast<int8_t>(flag);
  buf->bt_pblk = buffer;
  return true;
}

}  // namespace

MSTRBLK* mvMasterBlock(dsmContext* ctx) {
  return ctx && ctx->pdbcontext ? ctx->pdbcontext->pmstrblk : nullptr;
}

bool mvTableDesc(dsmContext* ctx, int32_t table, int32_t area, omdesc* d) {
  dbInService busy(ctx);
  if (omFetch(ctx, OM_TABLE, table, d) == 0 && d->area == area) return true;
  *d = omdesc{};
  return omFetchDummy(ctx, OM_TABLE, table, area, d) == 0;
}

mvControlBlock::mvControlBlock(dsmContext* ctx) {
  const bkAreaDesc* control = bkAreaDescOf(ctx, DSMAREA_CONTROL);
  if (control == nullptr) return;
  uint8_t* image = nullptr;
  dbInService busy(ctx);
  const QP q = bmLocateBuffer2(ctx, DSMAREA_CONTROL, int64_t{1} << control->recbits, BM_SHARE,
                               &image, nullptr, nullptr);
  if (q == 0) return;
  if (image) {
    std::memcpy(bytes_, image, sizeof bytes_);
    ok_ = true;
  }
  bmReleaseBuffer(ctx, q);
}

int64_t mvControlRoot(const uint8_t* controlBlock, int16_t index) {
  uint32_t root = 0;
  if (controlBlock)
    std::memcpy(&root, controlBlock + (index == SYSIX_AREA ? kAreaRootAt : kExtentRootAt), 4);
  return root;
}

int mvAreaRowidFind(dsmContext* ctx, const uint8_t* controlBlock, char* name,
                    int32_t* areaNumber, int64_t* recid, uint8_t* row, uint32_t* length,
                    int16_t* recbits, int16_t* clusterSize) {
  if (areaNumber == nullptr || recid == nullptr || controlBlock == nullptr) return -1;
  const bool byNumber = *areaNumber != 0;
  if (!byNumber && (name == nullptr || name[0] == ' ')) return -1;
  const uint32_t room = length && *length ? *length : kMvAreaRowDefault;
  std::vector<uint8_t> work(room);
  dbInService busy(ctx);
  cxBracketWalk w(ctx, SYSTBL_AREA);
  const int64_t root = mvControlRoot(controlBlock, SYSIX_AREA);
  const int64_t wanted[] = {*areaNumber};
  const int built =
      byNumber ? (sysKeyBuild(ctx, &w.low, SYSIX_AREA, DSMAREA_CONTROL, root, wanted, 1, 0) |
                  sysKeyBuild(ctx, &w.high, SYSIX_AREA, DSMAREA_CONTROL, root, wanted, 1,
                           REC_HIGH_FILLER))
               : (sysKeyBuild(ctx, &w.low, SYSIX_AREA, DSMAREA_CONTROL, root, nullptr, 0,
                           REC_LOW_FILLER) |
                  sysKeyBuild(ctx, &w.high, SYSIX_AREA, DSMAREA_CONTROL, root, nullptr, 0,
                           REC_HIGH_FILLER));
  if (built != 0) return -1;
  const bool exact = !byNumber && std::strcmp(name, kMvEncryptionAreaName) == 0;
  const MSTRBLK* mb = mvMasterBlock(ctx);
  const int32_t encArea = mb ? int32_t(mb->mb_encPolicyArea) : 0;

  int64_t rowid = 0;
  for (int rc = w.first(&rowid);; rc = w.next(&rowid)) {
    if (rc != 0) return rc;
    int32_t len = fetch(ctx, SYSTBL_AREA, DSMAREA_CONTROL, rowid, work);
    // A row longer than the caller's buffer is read whole all the same: a
    // search by name reads every area's row on its way, and only the row
    // found must fit the caller's buffer (another area's long row ended
    // the search, the length given back that of a row not asked for).
    if (len > int32_t(work.size())) {
      work.resize(size_t(len));
      len = fetch(ctx, SYSTBL_AREA, DSMAREA_CONTROL, rowid, work);
      if (len > int32_t(work.size())) len = -1;  // changed under the walk
    }
    if (len < 0) {
      msgn(kMsgFetchFailed, {static_cast<long long>(rowid), 1});
      return -1;
    }
    const uint8_t* end = work.data() + len;
    if (!rowOfTable(work.data(), uint32_t(len), SYSTBL_AREA, rowid, SYSIX_AREA)) return -1;
    int32_t number = 0;
    uint32_t ind = 0;
    if (recGetLONG(work.data(), kAreaNumberField, 0, &number, &ind, end) != 0) return -1;
    // The entry's key is the number asked for: a row of another number is
    // not this area's, whatever the index says.
    if (byNumber && number != *areaNumber) {
      msgn(kMsgAreaEntryElsewhere, {*areaNumber, static_cast<long long>(rowid), number});
      return -1;
    }
    if (!byNumber) {
      char found[kNameMax + 1];
      const int64_t got = textField(work.data(), uint32_t(len), kNameField, found, sizeof found);
      if (got < 0) {
        msgn(kMsgNoName, {static_cast<long long>(rowid)});
        return -1;
      }
      // A name longer than any asked for is not the one asked for.
      if (got > 0) continue;
      const bool caseSensitive = exact || (encArea != 0 && number == encArea);
      const bool match = caseSensitive ? std::strcmp(found, name) == 0
                                       : sticmp(found, name) == 0;
      if (!match) continue;
    }
    if (uint32_t(len) > room) {
      if (length) *length = uint32_t(len);
      return -1;
    }
    if (!byNumber) {
      *areaNumber = number;
    } else if (name != nullptr) {
      const int64_t got = textField(work.data(), uint32_t(len), kNameField, name, kNameMax);
      if (got < 0) return -1;
      if (got > 0) {
        msgn(kMsgNameTooLong, {static_cast<long long>(rowid), static_cast<long long>(got),
                               static_cast<int>(kNameMax - 1)});
        return -1;
      }
    }
    *recid = rowid;
    int16_t v16 = 0;
    int32_t v32 = 0;
    if (recbits && recGetLONG(work.data(), kRecbitsField, 0, &v32, &ind, end) == 0)
      *recbits = int16_t(v32);
    if (clusterSize && recGetSMALL(work.data(), kClusterField, 0, &v16, &ind, end) == 0)
      *clusterSize = v16;
    if (row) std::memcpy(row, work.data(), size_t(len));
    if (length) *length = uint32_t(len);
    return 0;
  }
}

int mvExtentRowidFind(dsmContext* ctx, const uint8_t* controlBlock, char* path,
                      int32_t extentNumber, int32_t areaNumber, int64_t* recid, uint8_t* row,
                      uint32_t length) {
  if (extentNumber == 0) {
    // STANDIN: the search by path (extent number 0) is not built: it is
    // refused, said, with nothing of the caller's changed (no path, no
    // record id), never answered as a lookup that found a row.
    msgd("%Bsearch by extent Path NOT IMPLEMENTED YET!");
    return -1;
  }
  if (controlBlock == nullptr || recid == nullptr) return -1;
  const uint32_t room = length ? length : kMvAreaRowDefault;
  std::vector<uint8_t> work(std::max(room, kExtentRowMax));
  dbInService busy(ctx);
  cxBracketWalk w(ctx, SYSTBL_EXTENT);
  const int64_t root = mvControlRoot(controlBlock, SYSIX_EXTENT);
  const int64_t wanted[] = {areaNumber, extentNumber};
  if (sysKeyBuild(ctx, &w.low, SYSIX_EXTENT, DSMAREA_CONTROL, root, wanted, 2, 0) != 0 ||
      sysKeyBuild(ctx, &w.high, SYSIX_EXTENT, DSMAREA_CONTROL, root, wanted, 2, REC_HIGH_FILLER) != 0)
    return -1;
  int64_t rowid = 0;
  // Only the end of the bracket says the extent has no row: a walk that
  // failed on its way (a damaged index, a block it could not read, no
  // cursor) says nothing of the extent and is named as what it is.
  if (const int rc = w.first(&rowid); rc != 0) {
    if (rc == CX_END) msgn(kMsgNoExtent, {areaNumber, extentNumber});
    else msgn(kMsgExtentWalkFailed, {areaNumber, extentNumber, rc});
    return -1;
  }
  const int32_t len = fetch(ctx, SYSTBL_EXTENT, DSMAREA_CONTROL, rowid, work);
  if (len < 0) {
    msgn(kMsgFetchFailed, {static_cast<long long>(rowid), 1});
    return -1;
  }
  if (uint32_t(len) > work.size()) {
    msgn(kMsgExtentTooLong, {len});
    return -1;
  }
  if (!rowOfTable(work.data(), uint32_t(len), SYSTBL_EXTENT, rowid, SYSIX_EXTENT)) return -1;
  const int32_t area = intField(work.data(), uint32_t(len), kExtentAreaField, 0);
  const int32_t extent = intField(work.data(), uint32_t(len), kExtentNumberField, 0);
  if (area != areaNumber || extent != extentNumber) {
    msgn(kMsgExtentEntryElsewhere,
         {areaNumber, extentNumber, static_cast<long long>(rowid), area, extent});
    return -1;
  }
  if (path) {
    const int64_t got = textField(work.data(), uint32_t(len), kPathField, path, kPathMax);
    if (got < 0) return -1;
    if (got > 0) {
      msgn(kMsgPathTooLong, {extentNumber, areaNumber, static_cast<long long>(rowid),
                             static_cast<long long>(got), static_cast<int>(kPathMax - 1)});
      return -1;
    }
  }
  *recid = rowid;
  if (row) std::memcpy(row, work.data(), std::min({size_t(len), size_t(room), size_t(kExtentRowMax)}));
  return 0;
}

int mvNumberOfObjectsInArea(dsmContext* ctx, int32_t areaNumber) {
  std::vector<int> perArea;
  if (areaNumber < 0 || mvObjectsPerArea(ctx, &perArea) != 0) return -1;
  return size_t(areaNumber) < perArea.size() ? perArea[size_t(areaNumber)] : 0;
}

int mvObjectsPerArea(dsmContext* ctx, std::vector<int>* perArea) {
  perArea->clear();
  const MSTRBLK* mb = mvMasterBlock(ctx);
  if (mb == nullptr || mb->mb_objectRoot == 0) return -1;
  dbInService busy(ctx);
  cxBracketWalk w(ctx, SYSTBL_OBJECT);
  if (sysKeyBuild(ctx, &w.low, SYSIX_OBJECT, SYSIX_OBJECT_AREA, mb->mb_objectRoot, nullptr, 0,
               REC_LOW_FILLER) != 0 ||
      sysKeyBuild(ctx, &w.high, SYSIX_OBJECT, SYSIX_OBJECT_AREA, mb->mb_objectRoot, nullptr, 0,
               REC_HIGH_FILLER) != 0)
    return -1;
  std::vector<uint8_t> work(1024);
  int64_t rowid = 0;
  int rc = w.first(&rowid);
  for (; rc == 0; rc = w.next(&rowid)) {
    const int32_t len = fetch(ctx, SYSTBL_OBJECT, SYSIX_OBJECT_AREA, rowid, work);
    // A row that cannot be read leaves the count short: not a count.
    if (len < 0 || len > int32_t(work.size())) return -1;
    if (!rowOfTable(work.data(), uint32_t(len), SYSTBL_OBJECT, rowid, SYSIX_OBJECT)) return -1;
    int32_t area = 0;
    uint32_t ind = 0;
    if (recGetLONG(work.data(), kObjectAreaField, 0, &area, &ind, work.data() + len) != 0) return -1;
    if (area < 0 || area > 32767) continue;
    if (perArea->size() <= size_t(area)) perArea->resize(size_t(area) + 1, 0);
    ++(*perArea)[size_t(area)];
  }
  // Only the end of the index ends the count: a walk that failed on its
  // way (no cursor, a key it could not use) leaves rows uncounted.
  if (rc != CX_END) {
    perArea->clear();
    return -1;
  }
  return 0;
}

int mvReadBlock(dsmContext* ctx, int32_t area, uint8_t flag, int64_t dbkey, uint8_t* buffer,
                int readFlags) {
  bktbl buf{};
  if (!privateBuffer(ctx, area, flag, dbkey, buffer, &buf)) return -1;
  return bkRead(ctx, &buf, readFlags);
}

int mvWriteBlock(dsmContext* ctx, int32_t area, uint8_t flag, int64_t dbkey, int addressOption,
                 uint8_t* buffer, int writeFlags) {
  bktbl buf{};
  if (!privateBuffer(ctx, area, flag, dbkey, buffer, &buf)) return -1;
  // Option 0 resolves the address of a block on disk; any other, that of
  // a block new to the area.
  if (addressOption == 0) bkaddr(ctx, &buf);
  else bkCreate(ctx, &buf);
  return bkWrite(ctx, &buf, writeFlags + 1);
}

}  // namespace dak
