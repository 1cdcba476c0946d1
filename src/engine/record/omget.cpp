// Storage-object rows found through their index (om.h): the key of an
// object's `_StorageObject` row in index 1026, the row's rowid and its
// decoded descriptor, the broker's preload of the cache from every row,
// and the choice of a new object number from the numbers in use.
//
// Index 1026 is walked without the object cache: its root comes from the
// master block (`mb_objectRoot`) and its object block is that of the
// schema area (a Type I area), so that reading the rows never needs the
// rows. Roots of the area indexes 1027 and 1028 live in the control block
// instead of their rows, which structure changes leave stale.
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxcursor.h"
#include "engine/index/cxwalk.h"
#include "engine/index/keyformat.h"
#include "engine/index/syskeys.h"
#include "engine/record/om.h"
#include "engine/record/omint.h"
#include "engine/record/rm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/objblk_format.h"

namespace dak {

namespace {

constexpr int kMsgNoBuffer = 7139;
constexpr int kMsgNoBlock = 7140;
constexpr int kMsgScanRow = 7141;
constexpr int kMsgNoNumber = 7142;
constexpr int kMsgNumberError = 7143;
constexpr int kMsgOtherObject = 17937;
constexpr int kMsgOutsideArea = 17938;
constexpr int kMsgNotItsEntry = 17939;
constexpr int kMsgNotItsBlock = 17945;

constexpr uint16_t kBrokerBit = 0x01;

// Object numbers an index may not get: below them the numbers a new
// index is given first, above them the rest.
constexpr int32_t kIndexLimit = 994;
constexpr int32_t kReservedLow = 994;
constexpr int32_t kReservedHigh = 1093;
constexpr int32_t kOtherLimit = 32767;
constexpr int32_t kHighestGiven = 32765;

// Offsets of the area index roots in the control block.
constexpr size_t kAreaRootAt = offsetof(bkControlBlock, areaRoot);
constexpr size_t kExtentRootAt = offsetof(bkControlBlock, areaExtentRoot);
static_assert(kAreaRootAt == 16 && kExtentRootAt == 24);

dbcontext* dbOf(dsmContext* ctx) { return ctx ? ctx->pdbcontext : nullptr; }

const bkAreaDesc* areaOf(dsmContext* ctx, int32_t area) {
  bkAreaDesc* a = nullptr;
  bkAreaFtblGet(ctx, area, nullptr, &a);
  return a;
}

// Index 1026 has no root until structure create writes the first rows: a
// database without one has no object rows.
bool objectIndexExists(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  return db && db->pmstrblk && db->pmstrblk->mb_objectRoot != 0;
}

int64_t dbRecid(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  return db && db->pmstrblk ? int64_t{db->pmstrblk->mb_dbrecid} : 0;
}

// A key of index 1026 over (recid, type, number), the first `count` of
// them, followed by a filler component when `filler` is REC_HIGH_FILLER or
// REC_LOW_FILLER. 0 or the key builder's code.
int objectKey(dsmContext* ctx, dsmKey* key, int count, int64_t recid, uint32_t type,
              int32_t number, uint32_t filler) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->pmstrblk) return -1;
  const int64_t values[SYSKEY_OBJECT_COUNT] = {recid, type, number};
  return sysKeyBuild(ctx, key, SYSIX_OBJECT, SYSIX_OBJECT_AREA, db->pmstrblk->mb_objectRoot,
                     values, count, filler);
}

// The root of index 1027 or 1028, kept in the control block.
int64_t controlBlockRoot(dsmContext* ctx, int32_t index) {
  const bkAreaDesc* control = areaOf(ctx, DSMAREA_CONTROL);
  uint8_t* image = nullptr;
  const QP buf = control ? bmLocateBuffer2(ctx, DSMAREA_CONTROL, int64_t{1} << control->recbits,
                                           BM_SHARE, &image, nullptr, nullptr)
                         : 0;
  if (!buf) dsmFatalMsgnCallBack(ctx, kMsgNoBuffer);
  if (!image) {
    bmReleaseBuffer(ctx, buf);
    dsmFatalMsgnCallBack(ctx, kMsgNoBlock);
    return 0;
  }
  uint32_t root = 0;
  std::memcpy(&root, image + (index == SYSIX_AREA ? kAreaRootAt : kExtentRootAt), sizeof root);
  bmReleaseBuffer(ctx, buf);
  return root;
}

bool areaIndexInControl(uint32_t type, int32_t number, const omdesc& d) {
  return type == OM_INDEX && d.area == DSMAREA_CONTROL &&
         (number == SYSIX_AREA || number == SYSIX_EXTENT);
}

// A dbkey the object's area holds as a block: 0 (none, or for the object
// block the area's own), or a whole block between the area's first block
// and its end.
bool blockOfArea(const bkAreaDesc& a, int64_t dbkey) {
  if (dbkey == 0) return true;
  const int64_t slots = (int64_t{1} << a.recbits) - 1;
  return dbkey > slots && (dbkey & slots) == 0 && dbkey < a.endDbkey;
}

// Whether the object block and an index's root of (type, number), as its
// row gives them in *d, are blocks of its area: one that is not would end
// the process at the first block read. In a Type II area the object block
// must also be the object's own. Said and refused (-1). An area that is
// not open (or whose end is not known yet) cannot be checked, and its
// blocks cannot be read either: *checked is then false.
int vetObjectBlocks(dsmContext* ctx, uint32_t type, int32_t number, const omdesc& d, bool* checked) {
  const bkAreaDesc* a = d.area > 0 ? areaOf(ctx, d.area) : nullptr;
  *checked = a && a->endDbkey != 0;
  const bool sound = d.area > 0 && (!a || a->endDbkey == 0 ||
                                    (blockOfArea(*a, d.objectBlock) &&
                                     (type != OM_INDEX || blockOfArea(*a, d.objectRoot))));
  if (!sound) {
    dsmMsgnCallBack(ctx, kMsgOutsideArea,
                    {number, static_cast<int>(type), d.area, d.objectBlock, d.objectRoot});
    return -1;
  }
  // The area's own object block (block 2) is every object's in a Type I
  // area. In a Type II area an object's own object block, below the
  // area's high-water mark, is stamped with its type and number: a block
  // of another object, or no object block, would give every row call of
  // this object that one's chains (a block never formatted would end the
  // process when read).
  if (!a || a->endDbkey == 0 || d.objectBlock == 0 ||
      d.objectBlock == BK_AREA_OBJBLOCK << a->recbits)
    return 0;
  bkBlockHeader h{};
  bool own = false;
  if (a->version >= 2 && (d.objectBlock >> a->recbits) <= rmHighWater(ctx, d.area)) {
    uint8_t* image = nullptr;
    const QP buf = bmLocateBuffer2(ctx, d.area, d.objectBlock, BM_SHARE | rmPoolOf(ctx, d),
                                   &image, nullptr, nullptr);
    if (image) std::memcpy(&h, image, sizeof h);
    if (buf) bmReleaseBuffer(ctx, buf);
    own = image && (h.bk_type & 0x3f) == OBJECTBLK && h.objectId == static_cast<uint16_t>(number) &&
          h.objectType == static_cast<uint16_t>(type);
  }
  const int blockType = h.bk_type & 0x3f;
  if (own) return 0;
  dsmMsgnCallBack(ctx, kMsgNotItsBlock,
                  {number, static_cast<int>(type), d.objectBlock, d.area,
                   static_cast<int>(static_cast<int16_t>(h.objectId)), int{h.objectType}, blockType});
  return -1;
}

bool reservedIndexNumber(uint32_t type, int32_t n) {
  return type == OM_INDEX && n >= kReservedLow && n <= kReservedHigh;
}

// What numberInRange answers besides 0 (a number found) and an error.
constexpr int kRangeEmpty = 1;  // no number of the range is in use
constexpr int kRangeFull = 2;   // every number of the range is in use

// The number a new object gets from the numbers in use between `from` and
// `to`: 0 with *number, kRangeEmpty, kRangeFull (nothing said: the caller
// may look in another range), or an error (with its message).
int numberInRange(dsmContext* ctx, uint32_t type, int32_t from, int32_t to, int32_t* number) {
  if (!objectIndexExists(ctx)) return kRangeEmpty;
  cxBracketWalk w(ctx, SYSTBL_OBJECT);
  const int64_t recid = dbRecid(ctx);
  if (objectKey(ctx, &w.low, SYSKEY_OBJECT_COUNT, recid, type, from, 0) != 0 ||
      objectKey(ctx, &w.high, SYSKEY_OBJECT_COUNT, recid, type, to, REC_HIGH_FILLER) != 0) {
    dsmMsgnCallBack(ctx, kMsgNumberError, {-1});
    return -1;
  }
  int64_t rowid = 0;
  int rc = w.first(&rowid, CX_FIND_LAST);
  if (rc == OM_NOT_FOUND) return kRangeEmpty;
  int16_t n16 = 0;
  if (rc == 0 && omGetObjectRecord(ctx, rowid, nullptr, &n16, nullptr) != 0) {
    dsmMsgnCallBack(ctx, kMsgScanRow);
    rc = -1;
  }
  if (rc != 0) {
    dsmMsgnCallBack(ctx, kMsgNumberError, {rc});
    return rc;
  }
  const int32_t highest = n16;
  if (highest < to && highest <= kHighestGiven) {
    *number = highest + 1;
    return 0;
  }
  // Every number up to the top is taken: the lowest gap below it, seen
  // from the top down as the first row more than one below the previous.
  int32_t previous = highest;
  for (;;) {
    rc = w.next(&rowid, CX_FIND_PREV);
    if (rc != 0) break;
    if (omGetObjectRecord(ctx, rowid, nullptr, &n16, nullptr) != 0) {
      dsmMsgnCallBack(ctx, kMsgScanRow);
      rc = -1;
      break;
    }
    const int32_t n = n16;
    if (n < previous - 1 && !reservedIndexNumber(type, n + 1)) {
      *number = n + 1;
      return 0;
    }
    previous = n;
  }
  if (rc == OM_NOT_FOUND) {
    // Off the low end: the numbers below the lowest in use are free too.
    int32_t candidate = from < 1 ? 1 : from;
    if (reservedIndexNumber(type, candidate)) candidate = kReservedHigh + 1;
    if (candidate < previous) {
      *number = candidate;
      return 0;
    }
    return kRangeFull;
  }
  dsmMsgnCallBack(ctx, kMsgNumberError, {rc});
  return rc;
}

}  // namespace

int omBuildKey(dsmContext* ctx, dsmKey* key, uint32_t type, int32_t number) {
  if (!key) return -1;
  return objectKey(ctx, key, SYSKEY_OBJECT_COUNT, dbRecid(ctx), type, number, 0) == 0 ? 0 : -1;
}

int omGetObjectRowId(dsmContext* ctx, uint32_t type, int32_t number, int64_t* rowid) {
  if (!rowid) return -1;
  if (!objectIndexExists(ctx)) return OM_NOT_FOUND;
  cxBracketWalk w(ctx, SYSTBL_OBJECT);
  const int64_t recid = dbRecid(ctx);
  if (objectKey(ctx, &w.low, SYSKEY_OBJECT_COUNT, recid, type, number, 0) != 0 ||
      objectKey(ctx, &w.high, SYSKEY_OBJECT_COUNT, recid, type, number, REC_HIGH_FILLER) != 0)
    return -1;
  const int rc = w.first(rowid);
  return rc == 0 ? 0 : rc;
}

int omGet(dsmContext* ctx, uint32_t type, int32_t number, omdesc* desc) {
  bool checked = true;
  return omGetChecked(ctx, type, number, desc, &checked);
}

int omGetChecked(dsmContext* ctx, uint32_t type, int32_t number, omdesc* desc, bool* checked) {
  *checked = true;
  if (!desc) return -1;
  desc->area = 0;
  if (omTempDb(ctx)) return OM_NO_ROWS;
  int64_t rowid = 0;
  if (const int rc = omGetObjectRowId(ctx, type, number, &rowid); rc != 0) return rc;
  int16_t rowNumber = 0;
  uint32_t rowType = 0;
  if (omGetObjectRecord(ctx, rowid, desc, &rowNumber, &rowType) != 0) {
    desc->area = 0;
    return -1;
  }
  // A damaged index entry (or row) can lead to another object's row:
  // answering it would send every call on this object to that one's blocks.
  if (rowType != type || rowNumber != number) {
    dsmMsgnCallBack(ctx, kMsgOtherObject,
                    {rowid, number, static_cast<int>(type), int{rowNumber}, static_cast<int>(rowType)});
    *desc = omdesc{};
    return OM_NOT_FOUND;
  }
  // The roots of the area indexes are the control block's (their rows'
  // are left stale): what is checked is what is answered.
  if (areaIndexInControl(type, number, *desc)) desc->objectRoot = controlBlockRoot(ctx, number);
  if (vetObjectBlocks(ctx, type, number, *desc, checked) != 0) {
    *desc = omdesc{};
    return -1;
  }
  return 0;
}

int omCachePreload(dsmContext* ctx) {
  if (omTempDb(ctx)) return 0;
  const uint16_t user = ctx && ctx->pusrctl ? ctx->pusrctl->uc_usertype : 0;
  dbcontext* db = dbOf(ctx);
  if (!(user & kBrokerBit) || !db || !db->pdbpub || !objectIndexExists(ctx)) return 0;
  cxBracketWalk w(ctx, SYSTBL_OBJECT);
  const int64_t recid = dbRecid(ctx);
  if (objectKey(ctx, &w.low, 1, recid, 0, 0, 0) != 0 ||
      objectKey(ctx, &w.high, 1, recid, 0, 0, REC_HIGH_FILLER) != 0)
    return -1;
  const int32_t size = db->pdbpub->omSize;
  int32_t entered = 0;
  int64_t rowid = 0;
  int rc = w.first(&rowid);
  while (rc == 0) {
    omdesc d{};
    int16_t number = 0;
    uint32_t type = 0;
    if (omGetObjectRecord(ctx, rowid, &d, &number, &type) != 0) {
      dsmMsgnCallBack(ctx, kMsgScanRow);
      rc = -1;
      break;
    }
    // The walk reads rows, not keys: a row must be the one its own
    // object's key leads to, or it would be entered as that other object.
    int64_t own = 0;
    bool sound = omGetObjectRowId(ctx, type, number, &own) == 0 && own == rowid;
    if (!sound) dsmMsgnCallBack(ctx, kMsgNotItsEntry, {rowid, int{number}, static_cast<int>(type), own});
    if (sound && areaIndexInControl(type, number, d)) d.objectRoot = controlBlockRoot(ctx, number);
    // Rows of an area that is not open are not kept: their blocks were
    // not checked (a lookup once the area is open checks them).
    bool checked = false;
    sound = sound && vetObjectBlocks(ctx, type, number, d, &checked) == 0 && checked;
    if (sound && !(d.objectAttributes & (OM_ATTR_NOPRELOAD | OM_ATTR_INACTIVE))) {
      const int part = entered < size ? OM_PRELOAD : OM_LRU;
      if ((rc = omCreateEntry(ctx, type, number, &d, part)) != 0) break;
      if (++entered >= 2 * size) break;
    }
    rc = w.next(&rowid);
  }
  return rc == OM_NOT_FOUND ? 0 : rc;
}

int omGetNewObjectNumberByIndex(dsmContext* ctx, uint32_t type, int32_t* number) {
  if (!number) return -1;
  const int32_t limit = type == OM_INDEX ? kIndexLimit : kOtherLimit;
  int rc = numberInRange(ctx, type, 1, limit, number);
  if (rc == kRangeEmpty) {
    *number = 1;
    return 0;
  }
  // The numbers from 994 on are the system's up to 1093: an index that
  // would get one of them, or finds every number up to 994 taken (994 is
  // a system index of every database with a schema), gets one past them.
  if (type == OM_INDEX && (rc == kRangeFull || (rc == 0 && reservedIndexNumber(type, *number)))) {
    rc = numberInRange(ctx, type, kReservedHigh, kOtherLimit, number);
    if (rc == kRangeEmpty) {
      *number = kReservedHigh + 1;
      return 0;
    }
  }
  if (rc == kRangeFull) {
    dsmMsgnCallBack(ctx, kMsgNoNumber);
    return OM_NOT_FOUND;
  }
  return rc;
}

}  // namespace dak
