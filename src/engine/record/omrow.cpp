// Storage-object rows (om.h): reading a `_StorageObject` row by its rowid
// and decoding it into a descriptor, the descriptors that read schema tables without the cache,
// an object's area, its object block from the area's object list, and the
// temporary database's object numbers.
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/record/om.h"
#include "engine/record/omint.h"
#include "engine/record/rec.h"
#include "engine/index/syskeys.h"
#include "engine/record/recfield.h"
#include "engine/record/rm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/objlist_format.h"

namespace dak {

namespace {

constexpr int kMsgRowUnreadable = 7137;
constexpr int kMsgRowFields = 7138;
constexpr int kMsgTableZero = 12843;

// Serves both as the size of the stack buffer a row is fetched into and as the longest row the
// decoder accepts, so the two limits stay equal.
constexpr int32_t kRowBuffer = 256;
constexpr int32_t kSchemaArea = 6;
constexpr int32_t kStorageObjectTable = SYSTBL_OBJECT;
constexpr uint16_t kConversionUser = 0x12;  // high byte of the conversion utility's type

// Field positions of a `_StorageObject` row.
enum : uint32_t {
  // Positions count from 1 as in rec.cpp, where field 1 is the row header with the table number.
  // Fields 11 and 12 are not read here.
  kFType = 3, kFNumber = 4, kFAssocType = 5, kFAssoc = 6, kFArea = 7, kFBlock = 8, kFRoot = 9,
  kFAttrib = 10, kFCreate = 13, kFToss = 14
};

dbcontext* dbOf(dsmContext* ctx) { return ctx ? ctx->pdbcontext : nullptr; }

// Gives 0 when the context, database or its public part is missing; the default limits then fall
// to the small-block values.
int32_t blockSizeOf(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  return db && db->pdbpub ? db->pdbpub->blockSize : 0;
}

// The cut is strict: a block size of 1024 gives 75 here and 150 for the toss limit, while 4096
// gives 150 and 300.
uint16_t defaultCreate(int32_t blockSize) { return blockSize > 1024 ? 150 : 75; }
uint16_t defaultToss(int32_t blockSize) { return blockSize > 1024 ? 300 : 150; }

// The user's own control block wins; the type in the dbcontext is used only when there is none,
// and 0 when neither exists.
uint16_t userType(dsmContext* ctx) {
  if (ctx && ctx->pusrctl) return ctx->pusrctl->uc_usertype;
  dbcontext* db = dbOf(ctx);
  return db ? static_cast<uint16_t>(db->usrType) : 0;
}

// The lookup's result code is not looked at: `a` stays null unless an area was stored, so callers
// must test the pointer.
bkAreaDesc* areaOf(dsmContext* ctx, int32_t area) {
  bkExtentDesc* first = nullptr;
  bkAreaDesc* a = nullptr;
  bkAreaFtblGet(ctx, area, &first, &a);
  return a;
}

// A known value, or false (missing or unknown).
bool known32(const uint8_t* row, uint32_t n, const uint8_t* end, int32_t* v) {
  uint32_t ind = 0;
  return recGetLONG(row, n, 0, v, &ind, end) == REC_OK && ind == REC_VALUE;
}
bool known64(const uint8_t* row, uint32_t n, const uint8_t* end, int64_t* v) {
  uint32_t ind = 0;
  return recGetLONG64(row, n, 0, v, &ind, end) == REC_OK && ind == REC_VALUE;
}
// A field that may be unknown (0 then); false only when it is missing.
bool optional32(const uint8_t* row, uint32_t n, const uint8_t* end, int32_t* v) {
  uint32_t ind = 0;
  *v = 0;
  if (recGetLONG(row, n, 0, v, &ind, end) != REC_OK) return false;
  // An unknown field reads as 0 whatever the getter left in *v.
  if (ind != REC_VALUE) *v = 0;
  return true;
}

}  // namespace

// Decodes in two stages: the object number first, then everything else into locals, so a refused
// row leaves *desc and *type untouched. *number may already be set when -1 is returned. With a
// null desc only the number is decoded, and *type is not written.
int omDecodeObjectRecord(dsmContext* ctx, const uint8_t* row, int32_t length, omdesc* desc,
                         int16_t* number, uint32_t* type) {
  if (!row || length < 0 || length > kRowBuffer) {
    dsmMsgnCallBack(ctx, kMsgRowUnreadable, {length});
    return -1;
  }
  // Bounds each field lookup, so a damaged length inside the row cannot lead the walk past its
  // bytes.
  const uint8_t* end = row + length;
  int32_t num = 0;
  if (!known32(row, kFNumber, end, &num) || num < INT16_MIN || num > INT16_MAX) {
    dsmMsgnCallBack(ctx, kMsgRowFields);
    return -1;
  }
  if (number) *number = static_cast<int16_t>(num);
  if (!desc) return 0;
  int32_t objType = 0, assocType = 0, assoc = 0, area = 0, attrib = 0, create = 0, toss = 0;
  int64_t block = 0, root = 0;
  // Area, object block, root and attributes must hold known values. Type, associate and the two
  // limits may be unknown and then count as 0, but a row too short to contain them is refused.
  const bool ok = optional32(row, kFType, end, &objType) &&
                  optional32(row, kFAssocType, end, &assocType) &&
                  optional32(row, kFAssoc, end, &assoc) && known32(row, kFArea, end, &area) &&
                  known64(row, kFBlock, end, &block) && known64(row, kFRoot, end, &root) &&
                  known32(row, kFAttrib, end, &attrib) && optional32(row, kFCreate, end, &create) &&
                  optional32(row, kFToss, end, &toss);
  // The associate is a 16-bit object number: a wider stored value names no
  // object, and narrowing it would name another one.
  if (!ok || assoc < INT16_MIN || assoc > INT16_MAX) {
    dsmMsgnCallBack(ctx, kMsgRowFields);
    return -1;
  }
  std::memset(desc, 0, sizeof *desc);
  desc->area = area;
  desc->objectNumber = static_cast<int16_t>(num);
  desc->objectBlock = block;
  desc->objectRoot = root;
  desc->objectAttributes = static_cast<uint32_t>(attrib);
  desc->objectAssociateType = static_cast<uint32_t>(assocType);
  desc->objectAssociate = static_cast<int16_t>(assoc);
  const int32_t bs = blockSizeOf(ctx);
  // The high byte of the user type names the kind of utility: 0x1203 >> 8 is 0x12 and matches.
  if ((userType(ctx) >> 8) == kConversionUser) {
    // The conversion utility rebuilds the limits from the block size.
    desc->createLimit = defaultCreate(bs);
    desc->tossLimit = defaultToss(bs);
  } else {
    // A stored limit counts only from 1 to 65535, the range of the 16-bit field. Unknown (0),
    // negative or larger values take the default, so a stored 70000 with 4096-byte blocks becomes
    // 150 instead of wrapping to 4464.
    desc->createLimit = create > 0 && create <= UINT16_MAX ? uint16_t(create) : defaultCreate(bs);
    desc->tossLimit = toss > 0 && toss <= UINT16_MAX ? uint16_t(toss) : defaultToss(bs);
  }
  // The inactive bit matters only for an index; on an object of another type the mode stays
  // normal.
  desc->mode = objType == int32_t(OM_INDEX) && (attrib & OM_ATTR_INACTIVE) ? OM_MODE_PRETRUNCATE
                                                                         : OM_MODE_NORMAL;
  if (type) *type = static_cast<uint32_t>(objType);
  return 0;
}

// Reads the row through a made-up descriptor of the `_StorageObject` table, because looking that
// table up in the cache would itself call for an object row.
int omGetObjectRecord(dsmContext* ctx, int64_t rowid, omdesc* desc, int16_t* number,
                      uint32_t* type) {
  omdesc table{};
  omFetchDummy(ctx, OM_TABLE, kStorageObjectTable, kSchemaArea, &table);
  uint8_t row[kRowBuffer];
  const int32_t n = rmRecordFetch(ctx, table, rowid, row, kRowBuffer, 0);
  if (n < 0 || n > kRowBuffer) {
    dsmMsgnCallBack(ctx, kMsgRowUnreadable, {n});
    return -1;
  }
  return omDecodeObjectRecord(ctx, row, n, desc, number, type);
}

// Fills a descriptor without an object row. In the temporary database only the `_StorageObject`
// table is built this way; other objects come from omFetch, and the area argument is then ignored.
int omFetchDummy(dsmContext* ctx, uint32_t type, int32_t number, int32_t area, omdesc* desc) {
  if (!desc) return -1;
  std::memset(desc, 0, sizeof *desc);
  if (omTempDb(ctx)) {
    if (type != OM_TABLE || number != kStorageObjectTable) return omFetch(ctx, type, number, desc);
    const bkAreaDesc* a = areaOf(ctx, area);
    const bkAreaDesc* schema = areaOf(ctx, kSchemaArea);
    desc->objectBlock = int64_t{a ? a->clusterSize : 0} << (schema ? schema->recbits : 0);
  } else {
    const bkAreaDesc* a = areaOf(ctx, area);
    // Dbkey of block 2 of the area: with recbits 5 this is 2 << 5 = 64.
    desc->objectBlock = int64_t{2} << (a ? a->recbits : 0);
  }
  desc->area = area;
  desc->objectNumber = static_cast<int16_t>(number);
  if (type == OM_TABLE) {
    const int32_t bs = blockSizeOf(ctx);
    desc->createLimit = defaultCreate(bs);
    desc->tossLimit = defaultToss(bs);
  }
  desc->mode = OM_MODE_NORMAL;
  return 0;
}

int omIdToArea(dsmContext* ctx, uint32_t type, int32_t number, int32_t* area,
               int64_t* objectBlock) {
  if (type == OM_TABLE && number == 0) dsmFatalMsgnCallBack(ctx, kMsgTableZero);
  omdesc d{};
  const int rc = omFetch(ctx, type, number, &d);
  // Both outputs are stored even when the fetch fails, so callers must go by rc and not by the
  // values.
  if (area) *area = d.area;
  if (objectBlock) *objectBlock = d.objectBlock;
  return rc;
}

// Finds the object's block by walking the area's chain of object-list blocks, matching type and
// desc->objectNumber. The caller sets area and number beforehand; only objectBlock is changed, and
// only on success.
int omObjectDescFixup(dsmContext* ctx, uint32_t type, omdesc* desc) {
  if (!desc) return -1;
  const bkAreaDesc* a = areaOf(ctx, desc->area);
  if (!a || a->recbits == 0) return -1;
  const auto bs = static_cast<int32_t>(a->blockSize);
  // Dbkeys become block numbers by dropping recbits: with recbits 5, dbkey 160 is block 5. The
  // walk stays below this bound, and a next of 0 ends it.
  const int64_t lastBlock = a->endDbkey >> a->recbits;
  int64_t block = BK_OBJLIST_BLOCK;
  // Each list block is read at most once: a longer walk is a cycle.
  for (int64_t steps = 0; block > 0 && block < lastBlock && steps < lastBlock; ++steps) {
    uint8_t* image = nullptr;
    const QP buf = bmLocateBuffer2(ctx, desc->area, block << a->recbits, BM_SHARE, &image,
                                   nullptr, nullptr);
    if (!buf || !image) return -1;
    bkObjListView view{};
    const objListEntry* slots = nullptr;
    const bool sound = bkObjListRead(image, bs, a->version > 1, &view, &slots) == 0;
    int64_t found = 0;
    for (int32_t i = 0; sound && i < view.slots && !found; ++i) {
      objListEntry s;
      // The slots point into the shared buffer, so the match must be copied out before the buffer
      // is released.
      std::memcpy(&s, &slots[i], sizeof s);
      if (s.objDbkey > 0 && uint32_t(s.objectType) == type &&
          int16_t(s.objectId) == desc->objectNumber)
        found = s.objDbkey;
    }
    const DBKEY next = view.next;
    bmReleaseBuffer(ctx, buf);
    if (found) {
      desc->objectBlock = found;
      return 0;
    }
    // Checked after the release, so a damaged list block does not leave its buffer held.
    if (!sound) return -1;
    block = next >> a->recbits;
  }
  return -1;
}

// For the temporary database, steps a shared counter from the last number given out until omFetch
// reports no such object. *number is set only on success, and the number is not entered in the
// cache here.
int omGetNewObjectNumber(dsmContext* ctx, uint32_t type, int32_t* number) {
  dbcontext* db = dbOf(ctx);
  if (!db || !number) return -1;
  if (!omTempDb(ctx)) return omGetNewObjectNumberByIndex(ctx, type, number);
  // Held over the whole search so that two callers cannot step to the same candidate; each exit
  // from the loop is a break, which leads to the release below.
  latPrivLatch(ctx, &db->omNumberLatch);
  int32_t start = db->omTempNumber;
  int rc = OM_NO_NUMBER;
  // Every candidate is tried at most once, for any type: a database whose
  // every number is cached gets -20056 instead of an endless search.
  for (int32_t tries = 0; tries < 32766; ++tries) {
    int32_t n = db->omTempNumber + 1;
    // Numbers run from 1 to 32766: after 32766 the next candidate is 1.
    if (n > 32766) {
      n = 1;
      if (start <= 0) start = 2;
    }
    db->omTempNumber = static_cast<int16_t>(n);
    // An index search ends on coming back to its start: from 100 it tries 101 to 32766, then 1 to
    // 99. Other types try 100 as well, as the last candidate.
    if (type == OM_INDEX && n == start) break;
    omdesc d{};
    const int found = omFetch(ctx, type, n, &d);
    // OM_NO_ROWS means the number is free; 0 means it is taken and the search goes on. Another
    // code ends the search and is returned.
    if (found == OM_NO_ROWS) {
      *number = n;
      rc = 0;
      break;
    }
    if (found != 0) {
      rc = found;
      break;
    }
  }
  latFreePrivLatch(ctx, &db->omNumberLatch);
  return rc;
}

}  // namespace dak
