// The rows of the storage schema: formatting `_Area`, `_AreaExtent` and
// `_StorageObject` rows, creating them with their system-index entries,
// updating and deleting them, and the extent-size rounding. The lookups
// are in mvlookup.cpp.
#include "utilities/structure/mvrecord.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/dbobject.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxentry.h"
#include "engine/record/om.h"
#include "engine/record/rec.h"
#include "engine/record/recfield.h"
#include "engine/record/rm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/msg/msg.h"
#include "utilities/structure/mvrecint.h"

namespace dak {

namespace {

// Rows and system-index entries are kept in step here. An add makes sure the index exists, formats
// the row in a heap buffer, creates the record, and then enters the key that carries the new
// recid. A delete goes the other way, key first and record second. An update fetches the row,
// changes one field and rewrites it without touching an index. Adds take the index root through a
// pointer the caller keeps, where 0 means not yet created, while deletes read it from the control
// block.
constexpr int kMsgNoMemory = 6748;
constexpr int kMsgRoundRemainder = 6834;
constexpr int kMsgRoundResult = 6835;
constexpr int kMsgSizeAbove = 13704;
constexpr int kMsgUpdRead = 6977;
constexpr int kMsgUpdStore = 6978;
constexpr int kMsgUpdRewrite = 6979;
constexpr int kMsgUpdTextRead = 6980;
constexpr int kMsgUpdTextStore = 6981;
constexpr int kMsgUpdTextRewrite = 6982;
constexpr int kMsgAreaType = 6988;

// Field counts handed to recRecordNew. The builders put values from field 2 upward; a field
// without a put stays as recRecordNew left it.
constexpr uint16_t kAreaFields = 12;
constexpr uint16_t kExtentFields = 11;
constexpr uint16_t kObjectFields = 14;
constexpr uint16_t kMiscElements = 8;
constexpr uint32_t kMiscField = 12;
constexpr int32_t kAreaVersionTypeOne = 1;
constexpr int32_t kAreaVersionTypeTwo = 7;
constexpr int32_t kExtentVersion = 1;
constexpr int32_t kTlBlockSize = 16384;
constexpr uint32_t kRowBuffer = 16000;     // area and extent rows
constexpr uint32_t kObjectBuffer = 32000;  // storage-object rows
// The longest row updateField accepts, not the size of its buffer, which has 64 bytes more.
constexpr uint32_t kUpdateBuffer = 288;

// A formatted row being filled; the first failure sticks.
struct Fill {
  // The buffer and the length belong to the caller. Each put passes the same length pointer on, so
  // after the last one it holds the length of the finished row.
  uint8_t* row;
  uint32_t size;
  uint32_t* len;
  // Once this is nonzero the later puts do nothing, so a builder can issue all its puts and test
  // once at the end.
  int rc = 0;
  void longv(uint32_t n, int32_t v) {
    if (rc == 0) rc = recPutLONG(row, size, len, n, 0, v, REC_VALUE);
  }
  void small(uint32_t n, int16_t v) {
    if (rc == 0) rc = recPutSMALL(row, size, len, n, 0, v, REC_VALUE);
  }
  void long64(uint32_t n, int64_t v) {
    if (rc == 0) rc = recPutLONG64(row, size, len, n, 0, v, REC_VALUE);
  }
  void text(uint32_t n, const char* s) {
    recBytes b{};
    // A null string is stored as an empty one. The cast is there because recBytes takes a
    // non-const pointer, and the length leaves out the terminator.
    b.pbytes = reinterpret_cast<uint8_t*>(const_cast<char*>(s ? s : ""));
    b.length = static_cast<uint32_t>(std::strlen(s ? s : ""));
    b.size = b.length;
    if (rc == 0) rc = recPutBYTES(row, size, len, n, 0, b, REC_VALUE);
  }
  void array(uint32_t n, uint16_t count) {
    if (rc == 0) rc = recInitArray(row, size, len, n, count);
  }
};

// The schema-update flag of the user for the duration of an insertion.
struct SchemaUpdate {
  // Null when there is no context or no connected user; the constructor and destructor then do
  // nothing.
  usrctl* u;
  uint8_t saved = 0;
  explicit SchemaUpdate(dsmContext* ctx) : u(ctx ? ctx->pusrctl : nullptr) {
    if (u) {
      // The old value is put back at the end, not 0, so an enclosing scope that had already set
      // the flag keeps it.
      saved = u->uc_schemaUpdate;
      u->uc_schemaUpdate = 1;
    }
  }
  ~SchemaUpdate() {
    if (u) u->uc_schemaUpdate = saved;
  }
  // A copy would restore the flag a second time, possibly after someone else had set it.
  SchemaUpdate(const SchemaUpdate&) = delete;
  SchemaUpdate& operator=(const SchemaUpdate&) = delete;
};

// Creates index `index` of area `area` as a storage object, when *root is
// 0, and returns its root there. 0 or -1.
int ensureIndex(dsmContext* ctx, int32_t area, int16_t index, int64_t* root) {
  if (root == nullptr) return -1;
  // A root that is already known costs nothing, so every add can call this first.
  if (*root != 0) return 0;
  // The number goes in by address and may come back different; the check below accepts the index
  // only under the number asked for.
  int32_t number = index;
  int64_t objectBlock = 0, newRoot = 0;
  int rc;
  {
    dbInService busy(ctx);
    rc = dbObjectCreate(ctx, area, &number, OM_INDEX, OM_ATTR_UNIQUE, &objectBlock, &newRoot, 0);
  }
  // On failure *root stays 0, so the caller's value never names an index that was not confirmed.
  if (rc != 0 || number != index || newRoot == 0) return -1;
  *root = newRoot;
  return 0;
}

// Creates a row of `table` in `area`: its recid, or 0.
int64_t createRow(dsmContext* ctx, int32_t table, int32_t area, const uint8_t* row, uint32_t len) {
  omdesc d{};
  // The descriptor is fetched before the in-service scope opens, the order the other routines here
  // follow too.
  if (!mvTableDesc(ctx, table, area, &d)) return 0;
  dbInService busy(ctx);
  const int64_t recid = rmRecordCreateIt(ctx, d, row, static_cast<int32_t>(len), 0);
  // Negative results are folded into 0, which leaves callers a single failure value to test.
  return recid > 0 ? recid : 0;
}

// Inserts the key of `values` into system index `index` for `recid`.
int insertKey(dsmContext* ctx, int16_t index, int32_t table, int32_t area, int64_t root,
              int64_t recid, const int64_t* values, int count) {
  dsmKey key;
  if (sysKeyBuild(ctx, &key, index, area, root, values, count, 0) != 0) return -1;
  // The index entry points at the row by table and recid, which is why the row has to be created
  // before its key.
  const cxRecRef ref{table, recid};
  dbInService busy(ctx);
  // Declared after the in-service scope and so destroyed before it: the flag is restored while the
  // user still counts as in service.
  SchemaUpdate flag(ctx);
  return cxAddEntry(ctx, &key, &ref, "mvrecord", 0);
}

// A row buffer of `size` bytes: false after 6748 when memory is short.
bool rowBuffer(std::vector<uint8_t>* row, uint32_t size) {
  // The callers report failure by return code, so the exception is turned into a message and false
  // here.
  try {
    row->resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    msgn(kMsgNoMemory);
    return false;
  }
}

uint32_t dbBlockSize(dsmContext* ctx) {
  const MSTRBLK* mb = mvMasterBlock(ctx);
  // Without a master block the result is 0, and mvRoundExtentSize then leaves a size unrounded.
  return mb ? uint32_t(mb->mb_dbvers & DBBLKSIZE_MASK) : 0;
}

// Reads row `recid` of `table` in area 1, stores one field with `put` and
// rewrites it; the three messages of the caller's kind.
template <typename Put>
int updateField(dsmContext* ctx, int64_t recid, int32_t table, Put put, const int msgs[3]) {
  omdesc d{};
  // The spare 64 bytes let the row grow when the new field value is longer than the old one: a
  // 288-byte row may reach 352.
  std::vector<uint8_t> row(kUpdateBuffer + 64);
  // Stays -1 when no descriptor can be had, so that case is reported with the read message as
  // well.
  int32_t len = -1;
  if (mvTableDesc(ctx, table, SYSIX_AREA_AREA, &d)) {
    dbInService busy(ctx);
    len = rmRecordFetch(ctx, d, recid, row.data(), kUpdateBuffer, 0);
  }
  // The fetch can return a length above the buffer's size, which means the row did not fit. A
  // 300-byte row is refused here, since rewriting it from 288 bytes would cut it.
  if (len <= 0 || len > int32_t(kUpdateBuffer)) {
    msgn(msgs[0], {static_cast<long long>(recid)});
    return -1;
  }
  // Goes into the put as the current length and comes back as the new one, which the rewrite must
  // use.
  uint32_t ulen = uint32_t(len);
  if (put(row.data(), uint32_t(row.size()), &ulen) != 0) {
    msgn(msgs[1], {static_cast<long long>(recid)});
    return -1;
  }
  int rc;
  {
    dbInService busy(ctx);
    rc = rmRecordUpdateIt(ctx, d, recid, row.data(), int32_t(ulen), 0);
  }
  if (rc != 0) {
    msgn(msgs[2], {static_cast<long long>(recid)});
    return -1;
  }
  return 0;
}

int deleteRow(dsmContext* ctx, int16_t index, int32_t table, int64_t recid, const int64_t* values,
              int count, const char* command) {
  const uint8_t* control = nullptr;
  // Deletes are given no root by their callers, so it is looked up in a fresh copy of the control
  // block.
  mvControlBlock cb(ctx);
  control = cb.image();
  if (control == nullptr) return -1;
  dsmKey key;
  const int64_t root = mvControlRoot(control, index);
  if (sysKeyBuild(ctx, &key, index, SYSIX_AREA_AREA, root, values, count, 0) != 0) return -1;
  const cxRecRef ref{table, recid};
  {
    dbInService busy(ctx);
    SchemaUpdate flag(ctx);
    // The entry goes before the row, so the index does not point at a record that is already gone.
    // If this fails the row is left untouched.
    if (cxDeleteEntry(ctx, &key, &ref, 0, command ? command : "mvrecord") != 0) return -1;
  }
  omdesc d{};
  if (!mvTableDesc(ctx, table, SYSIX_AREA_AREA, &d)) return -1;
  dbInService busy(ctx);
  return rmRecordDeleteIt(ctx, d, recid) == 0 ? 0 : -1;
}

}  // namespace

// Sizes are in KB and the unit is 16 database blocks. With 8192-byte blocks k is 8 and the unit
// 128, so 1000 leaves a remainder of 104.
uint64_t mvRoundExtentSize(uint64_t sizeKb, uint32_t blockSize, bool raw, uint64_t* remainder) {
  const uint64_t k = blockSize / 1024;
  const uint64_t unit = 16 * k;
  if (remainder) *remainder = unit ? sizeKb % unit : 0;
  // A block size below 1024 makes the unit 0; returning here keeps the divisions below from
  // dividing by zero.
  if (unit == 0 || sizeKb % unit == 0) return sizeKb;
  // A raw extent is cut to the unit below, 1000 becoming 896. One smaller than a unit falls
  // through instead, so raw 100 becomes 128 and not 0.
  if (raw && sizeKb > unit) return sizeKb / unit * unit;
  // Adding 15 blocks rounds a size in whole blocks up: 1000 + 120 is 1120, which gives 8 units or
  // 1024. A remainder of less than one block drops to the unit below, so 900 gives 896.
  return (sizeKb + 15 * k) / unit * unit;
}

int32_t mvAreaBlockSize(dsmContext* ctx, int32_t type) {
  const MSTRBLK* mb = mvMasterBlock(ctx);
  if (mb == nullptr) return 0;
  switch (type) {
    case MVAREA_BI: return mb->mb_biblksize;
    case MVAREA_AI: return mb->mb_aiblksize;
    case MVAREA_TL: return kTlBlockSize;
    // Data areas, and any type not named above, use the database block size held in the masked
    // bits of mb_dbvers.
    default: return int32_t(mb->mb_dbvers & DBBLKSIZE_MASK);
  }
}

int mvBuildAreaRecord(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, int32_t areaNumber,
                      const char* name, int32_t type, int32_t extents, uint16_t recbits,
                      uint16_t clusterSize, int32_t blockSize) {
  // The type is checked before the buffer is touched, so a refused type leaves the row as it was.
  if (type != MVAREA_BI && type != MVAREA_TL && type != MVAREA_DATA && type != MVAREA_AI) {
    msgn(kMsgAreaType, {type});
    return -1;
  }
  if (row == nullptr || rowLen == nullptr ||
      recRecordNew(SYSTBL_AREA, row, bufSize, rowLen, kAreaFields, 0) != 0)
    return -1;
  Fill f{row, bufSize, rowLen};
  f.array(kMiscField, kMiscElements);
  // A cluster size of 0 or 1 stores version 1; a cluster size of 8, say, stores 7.
  f.longv(2, clusterSize > 1 ? kAreaVersionTypeTwo : kAreaVersionTypeOne);
  f.longv(3, areaNumber);
  f.text(4, name);
  f.longv(5, type);
  f.long64(6, 0);
  f.longv(7, 0);
  f.small(8, int16_t(clusterSize));
  f.longv(9, blockSize);
  // Only data areas record their recbits; for the other types the argument is ignored and 0 is
  // stored.
  f.longv(10, type == MVAREA_DATA ? recbits : 0);
  f.longv(11, extents);
  return f.rc == 0 ? 0 : -1;
}

int mvBuildExtentRecord(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, int64_t areaRecid,
                        int32_t extentNumber, int32_t areaNumber, int64_t sizeKb,
                        int32_t typeFlags, const char* path, uint32_t dbBlockSize) {
  if (row == nullptr || rowLen == nullptr || sizeKb < 0 ||
      recRecordNew(SYSTBL_EXTENT, row, bufSize, rowLen, kExtentFields, 0) != 0)
    return -1;
  uint64_t remainder = 0;
  const uint64_t size =
      mvRoundExtentSize(uint64_t(sizeKb), dbBlockSize, (typeFlags & MVEXT_RAW) != 0, &remainder);
  // `_Extent-size` is a 32-bit field: a larger size would be stored cut to
  // its low bits, and the extent would be opened at another size.
  if (size > uint64_t(INT32_MAX)) {
    // The message names the largest aligned size that still fits the field: with a unit of 128
    // that is 2147483520, not 2147483647.
    const uint64_t unit = 16 * uint64_t(dbBlockSize / 1024);
    msgn(kMsgSizeAbove, {static_cast<long long>(unit ? INT32_MAX / unit * unit : INT32_MAX)});
    return -1;
  }
  // Rounding is reported but is not an error. For 1000 KB at 8192-byte blocks the messages carry
  // 104 and 128, then 1024 and 1000.
  if (size != uint64_t(sizeKb)) {
    msgn(kMsgRoundRemainder, {static_cast<long long>(remainder),
                              static_cast<long long>(16 * (dbBlockSize / 1024))});
    msgn(kMsgRoundResult, {static_cast<long long>(size), static_cast<long long>(sizeKb)});
  }
  Fill f{row, bufSize, rowLen};
  f.long64(2, areaRecid);
  f.longv(3, kExtentVersion);
  f.longv(4, extentNumber);
  f.longv(5, areaNumber);
  f.longv(6, typeFlags);
  f.longv(7, 0);
  f.longv(8, 0);
  // The limit check above guarantees that this cast keeps the value.
  f.longv(9, int32_t(size));
  f.text(10, path);
  return f.rc == 0 ? 0 : -1;
}

int mvFormatObjectRecord(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, int64_t dbRecid,
                         int32_t objectType, int16_t number, int32_t associateType,
                         int16_t associate, int32_t area, int64_t objectBlock, int64_t root,
                         int32_t attributes, int32_t system) {
  if (row == nullptr || rowLen == nullptr ||
      recRecordNew(SYSTBL_OBJECT, row, bufSize, rowLen, kObjectFields, 0) != 0)
    return -1;
  Fill f{row, bufSize, rowLen};
  f.array(kMiscField, kMiscElements);
  f.long64(2, dbRecid);
  f.longv(3, objectType);
  f.small(4, number);
  f.longv(5, associateType);
  f.small(6, associate);
  f.longv(7, area);
  f.long64(8, objectBlock);
  // The root kept here is a copy; for the area and extent indexes mvUpdObjectRecord rewrites this
  // field from the control block.
  f.long64(9, root);
  f.longv(10, attributes);
  f.longv(11, system);
  return f.rc == 0 ? 0 : -1;
}

int64_t mvAddAreaRecord(dsmContext* ctx, int32_t areaNumber, const char* name, int32_t type,
                        int32_t extents, int64_t* root, uint16_t recbits, uint16_t clusterSize) {
  // Must come first: insertKey needs the root that this may fill in. Unlike the other adds, this
  // function returns the recid, so 0 is its failure value.
  if (ensureIndex(ctx, SYSIX_AREA_AREA, SYSIX_AREA, root) != 0) return 0;
  std::vector<uint8_t> row;
  if (!rowBuffer(&row, kRowBuffer)) return 0;
  uint32_t len = 0;
  if (mvBuildAreaRecord(row.data(), kRowBuffer, &len, areaNumber, name, type, extents, recbits,
                        clusterSize, mvAreaBlockSize(ctx, type)) != 0)
    return 0;
  const int64_t recid = createRow(ctx, SYSTBL_AREA, SYSIX_AREA_AREA, row.data(), len);
  if (recid == 0) return 0;
  const int64_t key[] = {areaNumber};
  if (insertKey(ctx, SYSIX_AREA, SYSTBL_AREA, SYSIX_AREA_AREA, *root, recid, key, 1) != 0)
    return 0;
  return recid;
}

int mvAddExtentRecord(dsmContext* ctx, int64_t areaRecid, int32_t extentNumber,
                      int32_t areaNumber, int64_t sizeKb, int32_t /*unused*/, int32_t typeFlags,
                      const char* path, int64_t* root) {
  if (ensureIndex(ctx, SYSIX_AREA_AREA, SYSIX_EXTENT, root) != 0) return -1;
  std::vector<uint8_t> row;
  if (!rowBuffer(&row, kRowBuffer)) return -1;
  uint32_t len = 0;
  if (mvBuildExtentRecord(row.data(), kRowBuffer, &len, areaRecid, extentNumber, areaNumber,
                          sizeKb, typeFlags, path, dbBlockSize(ctx)) != 0)
    return -1;
  const int64_t recid = createRow(ctx, SYSTBL_EXTENT, SYSIX_AREA_AREA, row.data(), len);
  if (recid == 0) return -1;
  // The area number leads the key, then the extent number. mvDeleteExtentRecord has to build the
  // same order to find the entry.
  const int64_t key[] = {areaNumber, extentNumber};
  return insertKey(ctx, SYSIX_EXTENT, SYSTBL_EXTENT, SYSIX_AREA_AREA, *root, recid, key, 2);
}

int mvBuildObjectRecord(dsmContext* ctx, int32_t area, int16_t number, int32_t associateType,
                        int16_t associate, int32_t objectType, int32_t attributes,
                        int64_t objectBlock, int64_t root, int32_t system, int64_t* root1026,
                        int64_t* rowid) {
  const MSTRBLK* mb = mvMasterBlock(ctx);
  // The master block supplies the database recid, which goes into both the row and the key, so
  // nothing is created without it.
  if (mb == nullptr || ensureIndex(ctx, SYSIX_OBJECT_AREA, SYSIX_OBJECT, root1026) != 0) return -1;
  std::vector<uint8_t> row;
  if (!rowBuffer(&row, kObjectBuffer)) return -1;
  uint32_t len = 0;
  const int64_t dbRecid = mb->mb_dbrecid;
  if (mvFormatObjectRecord(row.data(), kObjectBuffer, &len, dbRecid, objectType, number,
                           associateType, associate, area, objectBlock, root, attributes,
                           system) != 0)
    return -1;
  const int64_t recid = createRow(ctx, SYSTBL_OBJECT, SYSIX_OBJECT_AREA, row.data(), len);
  if (recid == 0) return -1;
  const int64_t key[] = {dbRecid, objectType, number};
  const int rc =
      insertKey(ctx, SYSIX_OBJECT, SYSTBL_OBJECT, SYSIX_OBJECT_AREA, *root1026, recid, key, 3);
  // The caller's rowid is optional and is written only when both the row and its key are in place.
  if (rc == 0 && rowid) *rowid = recid;
  return rc;
}

int mvUpdObjectRecord(dsmContext* ctx) {
  // One copy serves both passes, so the two roots come from the same image of the control block.
  mvControlBlock cb(ctx);
  if (cb.image() == nullptr) return -1;
  // The rows are rewritten one after the other; a failure on the second returns -1 with the first
  // already updated.
  for (const int16_t index : {SYSIX_AREA, SYSIX_EXTENT}) {
    int64_t recid = 0;
    int rc;
    {
      dbInService busy(ctx);
      rc = omGetObjectRowId(ctx, OM_INDEX, index, &recid);
    }
    if (rc != 0) return -1;
    omdesc d{};
    if (!mvTableDesc(ctx, SYSTBL_OBJECT, SYSIX_OBJECT_AREA, &d)) return -1;
    // Rented at 1,024 bytes and again at the row's size when longer.
    std::vector<uint8_t> row(1024);
    int32_t len;
    {
      dbInService busy(ctx);
      len = rmRecordFetch(ctx, d, recid, row.data(), int32_t(row.size()), 0);
      // The returned length tells how much room the row needs: a 1500-byte row makes the buffer
      // 1564 bytes and is fetched again.
      if (len > int32_t(row.size())) {
        row.resize(size_t(len) + 64);
        len = rmRecordFetch(ctx, d, recid, row.data(), int32_t(row.size()), 0);
      }
    }
    if (len <= 0) return -1;
    uint32_t ulen = uint32_t(len);
    // Room for the row to grow in case the new root takes more bytes than the old one.
    row.resize(row.size() + 64);
    if (recPutLONG64(row.data(), uint32_t(row.size()), &ulen, 9, 0,
                     mvControlRoot(cb.image(), index), REC_VALUE) != 0)
      return -1;
    // This scope lasts to the end of the pass, so it covers the rewrite and its message and is
    // left before the next lookup.
    dbInService busy(ctx);
    if (rmRecordUpdateIt(ctx, d, recid, row.data(), int32_t(ulen), 0) != 0) {
      msgn(kMsgUpdTextRewrite, {static_cast<long long>(recid)});
      return -1;
    }
  }
  return 0;
}

int mvUpdateRecord(dsmContext* ctx, int64_t recid, int32_t table, int32_t value, uint32_t field) {
  // The order matters: updateField uses the first for a failed read, the second for a failed store
  // and the third for a failed rewrite.
  static const int msgs[3] = {kMsgUpdRead, kMsgUpdStore, kMsgUpdRewrite};
  return updateField(
      ctx, recid, table,
      [&](uint8_t* row, uint32_t size, uint32_t* len) {
        return recPutLONG(row, size, len, field, 0, value, REC_VALUE);
      },
      msgs);
}

int mvUpdateRecordText(dsmContext* ctx, int64_t recid, int32_t table, const char* value,
                       uint32_t field) {
  static const int msgs[3] = {kMsgUpdTextRead, kMsgUpdTextStore, kMsgUpdTextRewrite};
  return updateField(
      ctx, recid, table,
      [&](uint8_t* row, uint32_t size, uint32_t* len) {
        recBytes b{};
        // A null value clears the field to an empty string rather than failing.
        b.pbytes = reinterpret_cast<uint8_t*>(const_cast<char*>(value ? value : ""));
        b.length = static_cast<uint32_t>(std::strlen(value ? value : ""));
        b.size = b.length;
        return recPutBYTES(row, size, len, field, 0, b, REC_VALUE);
      },
      msgs);
}

int mvDeleteAreaRecord(dsmContext* ctx, int64_t recid, int32_t areaNumber, const char* /*name*/,
                       const char* command) {
  // The name is not part of the key; the area number alone finds the entry, as in mvAddAreaRecord.
  const int64_t key[] = {areaNumber};
  return deleteRow(ctx, SYSIX_AREA, SYSTBL_AREA, recid, key, 1, command);
}

int mvDeleteExtentRecord(dsmContext* ctx, int64_t recid, int32_t extentNumber,
                         int32_t areaNumber, const char* /*path*/, const char* command) {
  // The parameters come extent first, but the key is built area first, to match what
  // mvAddExtentRecord inserted.
  const int64_t key[] = {areaNumber, extentNumber};
  return deleteRow(ctx, SYSIX_EXTENT, SYSTBL_EXTENT, recid, key, 2, command);
}

}  // namespace dak
