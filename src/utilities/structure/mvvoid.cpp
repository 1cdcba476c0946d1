// The first rows of a new database's storage schema (mvAddVoidDbRecords)
// and the lookup of its first data extent in a structure description file
// (getD1Name).
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/api/dbobject.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/dbsvc.h"
#include "engine/index/syskeys.h"
#include "engine/log/rltxe.h"
#include "engine/record/om.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/objblk_format.h"
#include "runtime/fileio.h"
#include "runtime/msg/msg.h"
#include "runtime/namecheck.h"
#include "utilities/structure/mvcreate.h"
#include "utilities/structure/mvrecord.h"
#include "utilities/structure/stfile.h"

namespace dak {

namespace {

constexpr int kMsgCannotOpen = 4029;
constexpr int kTxeOpSchema = 1;
constexpr int32_t kObjectAttribTable = 0;
constexpr int32_t kObjectAttribIndex = 1;

int32_t areaType(uint8_t flags) {
  switch (flags & MVST_KIND_MASK) {
    case MVST_KIND_BI: return MVAREA_BI;
    case MVST_KIND_TL: return MVAREA_TL;
    case MVST_KIND_AI: return MVAREA_AI;
    default: return MVAREA_DATA;
  }
}

// The control area's own extent path: "./" and the database's last name
// component with relative paths (as the other extents' rows and the
// control block record theirs: one absolute path would tie the database to
// the folder it was made in), else its absolute name in the plain form
// every open compares it with (dbBasePath: no ".", ".." or "//"), with
// ".db". A name kept as given ("./db", "x/../db") would match no open.
std::string controlPath(const dsmContext* ctx) {
  std::string base = ctx->pdbcontext->pdbname ? ctx->pdbcontext->pdbname : "";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  base = utDbBaseName(std::move(base));
  if (mvRelativePaths()) {
    const size_t cut = base.rfind('/');
    return "./" + (cut == std::string::npos ? base : base.substr(cut + 1)) + ".db";
  }
  return dbBasePath(base.c_str()) + ".db";
}

// Stores the 4-byte `value` at `offset` of block `dbkey` of `area` as a
// logged change: 0, or -1 when the block is not granted (a waiting
// exclusive request is always granted today; a root left unset would
// leave the new database's rows out of reach).
int replaceWord(dsmContext* ctx, int32_t area, int64_t dbkey, size_t offset, uint32_t value) {
  uint8_t* block = nullptr;
  const QP q = bmLocateBuffer2(ctx, area, dbkey, BM_EXCL, &block, nullptr, nullptr);
  if (q == 0) return -1;
  if (block == nullptr) {
    bmReleaseBuffer(ctx, q);
    return -1;
  }
  bkReplace(ctx, q, block + offset, reinterpret_cast<const uint8_t*>(&value), sizeof value);
  bmReleaseBuffer(ctx, q);
  return 0;
}

struct StorageObject {
  int32_t area;
  int16_t number;
  int32_t type;
  int16_t associate;
  int32_t associateType;
  int64_t root;
};

}  // namespace

int mvAddVoidDbRecords(dsmContext* ctx, mvStExtent* entries, int count, int builddb) {
  if (ctx == nullptr || ctx->pdbcontext == nullptr || ctx->pdbcontext->pmstrblk == nullptr ||
      entries == nullptr)
    return -1;
  dbcontext* db = ctx->pdbcontext;
  const int32_t blockSize = db->pdbpub ? db->pdbpub->blockSize : 0;
  const uint16_t controlBits = blockSize == 8192 ? 6 : 5;

  // 1. The control area's entry (kept apart from the reader's array,
  // whose room may end right after its last entry).
  mvStExtent control{};
  control.extentNumber = 1;
  control.recordBits = controlBits;
  control.clusterSize = 1;
  control.flags = MVST_KIND_DATA;
  const std::string own = controlPath(ctx);
  std::strncpy(control.path, own.c_str(), sizeof control.path - 1);

  // 2. The control area's rows create indexes 1027 and 1028.
  int64_t root1027 = 0, root1028 = 0;
  const int64_t areaRecid = mvAddAreaRecord(ctx, DSMAREA_CONTROL, "Control Area", MVAREA_DATA, 1,
                                            &root1027, controlBits, 1);
  if (areaRecid == 0) return -1;
  if (const int rc = mvAddExtentRecord(ctx, areaRecid, 1, DSMAREA_CONTROL, 0, 0, MVST_KIND_DATA,
                                       control.path, &root1028);
      rc != 0)
    return rc;

  // 3. The storage objects of the schema's own tables.
  if (!builddb) {
    uint16_t schemaBits = controlBits;
    for (int i = 0; i < count; ++i)
      if (entries[i].areaNumber == uint32_t(DSMAREA_SCHEMA) && entries[i].extentNumber == 1)
        schemaBits = entries[i].recordBits;
    int64_t root1026 = 0;
    auto write = [&](const StorageObject& o) {
      const uint16_t bits = o.area == DSMAREA_CONTROL ? controlBits : schemaBits;
      const bool index = o.type == int32_t(OM_INDEX);
      return mvBuildObjectRecord(ctx, o.area, o.number, o.associateType, o.associate, o.type,
                                 index ? kObjectAttribIndex : kObjectAttribTable,
                                 BK_AREA_OBJBLOCK << bits, o.root, 0, &root1026);
    };
    const int32_t T = int32_t(OM_TABLE), I = int32_t(OM_INDEX);
    // The first row creates index 1026; its own row comes after it.
    const StorageObject first[] = {
        {DSMAREA_CONTROL, int16_t(SYSTBL_AREA), T, SYSIX_AREA, I, 0},
        {DSMAREA_CONTROL, SYSIX_AREA, I, int16_t(SYSTBL_AREA), T, root1027},
        {DSMAREA_CONTROL, int16_t(SYSTBL_EXTENT), T, SYSIX_EXTENT, I, 0},
        {DSMAREA_CONTROL, SYSIX_EXTENT, I, int16_t(SYSTBL_EXTENT), T, root1028},
        {DSMAREA_SCHEMA, int16_t(SYSTBL_OBJECT), T, SYSIX_OBJECT, I, 0}};
    for (const StorageObject& o : first)
      if (const int rc = write(o); rc != 0) return rc;
    if (const int rc = write({DSMAREA_SCHEMA, SYSIX_OBJECT, I, int16_t(SYSTBL_OBJECT), T, root1026});
        rc != 0)
      return rc;
    int32_t number = SYSIX_SEQUENCE;
    int64_t objectBlock = 0, root1025 = 0;
    int rc;
    {
      dbInService busy(ctx);
      rc = dbObjectCreate(ctx, DSMAREA_SCHEMA, &number, OM_INDEX, OM_ATTR_UNIQUE, &objectBlock,
                          &root1025, 0);
    }
    if (rc != 0) return rc;
    if (number != SYSIX_SEQUENCE) return -1;
    if ((rc = write({DSMAREA_SCHEMA, int16_t(SYSTBL_SEQUENCE), T, SYSIX_SEQUENCE, I, 0})) != 0 ||
        (rc = write({DSMAREA_SCHEMA, SYSIX_SEQUENCE, I, int16_t(SYSTBL_SEQUENCE), T, root1025})) != 0)
      return rc;
    if (replaceWord(ctx, DSMAREA_SCHEMA, int64_t{1} << schemaBits, offsetof(MSTRBLK, mb_objectRoot),
                    uint32_t(root1026)) != 0)
      return -1;
  }

  // 4. The control block's roots, under the transaction-end lock.
  rlTXElock(ctx, TXE_SHARE, kTxeOpSchema);
  const bool rooted =
      replaceWord(ctx, DSMAREA_CONTROL, int64_t{1} << controlBits,
                  offsetof(bkControlBlock, areaRoot), uint32_t(root1027)) == 0 &&
      replaceWord(ctx, DSMAREA_CONTROL, int64_t{1} << controlBits,
                  offsetof(bkControlBlock, areaExtentRoot), uint32_t(root1028)) == 0;
  rlTXEunlock(ctx);
  if (!rooted) return -1;

  // 5. An `_Area` row per area and an `_AreaExtent` row per extent.
  for (int i = 0; i < count; ++i) {
    const uint32_t area = entries[i].areaNumber;
    if (area == 0) continue;
    int64_t recid = 0;
    int32_t extents = 0;
    for (int j = i; j < count; ++j) {
      mvStExtent& e = entries[j];
      if (e.areaNumber != area) continue;
      if (e.extentNumber == 1 || (e.flags & MVST_KIND_MASK) == MVST_KIND_AI || recid == 0) {
        recid = mvAddAreaRecord(ctx, int32_t(area), e.areaName, areaType(e.flags), 1, &root1027,
                                entries[i].recordBits == kMvStUnset ? 0 : entries[i].recordBits,
                                entries[i].clusterSize == kMvStUnset ? 1 : entries[i].clusterSize);
        if (recid == 0) return -1;
        extents = 0;
      }
      ++extents;
      // builddb finds the extents in place, but they are the ones the
      // database's create made: they keep that mark (an after-image
      // extent's type would otherwise be 0, which ends an extent list).
      const int32_t type = builddb ? (e.flags | MVEXT_CREATED) : e.flags;
      if (const int rc = mvAddExtentRecord(ctx, recid, extents, int32_t(area), int64_t(e.size), 0,
                                           type, mvStoredExtentPath(e).c_str(), &root1028);
          rc != 0)
        return rc;
      e.areaNumber = 0;
    }
    if (mvUpdateRecord(ctx, recid, SYSTBL_AREA, extents, 11) != 0) return -1;
  }
  return 0;
}

bool getD1Name(const char* dbName, const char* stFile, char* out) {
  if (dbName == nullptr || stFile == nullptr || out == nullptr) return false;
  mvStInput in;
  in.fd = utOpenRetry(stFile, O_RDONLY | O_CLOEXEC);
  in.path = stFile;
  if (in.fd < 0) {
    msgn(kMsgCannotOpen, {stFile, errno});
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in.fd};
  char line[kMvStLineMax + 1];
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (mvLineGet(line, &in, kMvStLineMax) >= 0) {
    const char* p = line;
    while (blank(*p)) ++p;
    if (p[0] != 'd' || !(blank(p[1]) || p[1] == '\0')) continue;
    ++p;
    while (blank(*p)) ++p;
    if (*p == '\0') continue;
    // An optional quoted name, then ":area", ",records" and ";cluster"
    // up to the next blank; only area 6 is wanted. As the reader takes a
    // line: an empty name is the schema area whatever number follows; a
    // name of its own without a number is an area of its own (numbered
    // from 7 on), unless it is the schema area's name.
    bool named = false, emptyName = false, schemaName = false;
    if (*p == '"') {
      const char* close = std::strchr(p + 1, '"');
      if (close == nullptr || close - p - 1 > kMvStNameMax) continue;
      const std::string name(p + 1, close);
      named = true;
      emptyName = name.empty();
      schemaName = strcasecmp(name.c_str(), "Schema Area") == 0;
      p = close + 1;
    }
    bool skip = named && !emptyName && !schemaName;
    if (*p == ':') {
      ++p;
      if (*p < '0' || *p > '9') continue;
      long area = 0;
      while (*p >= '0' && *p <= '9' && area <= 32000) area = area * 10 + (*p++ - '0');
      skip = area != DSMAREA_SCHEMA && !emptyName;
    }
    // The records per block, then the cluster size, after which any one
    // character separates the path (";1;/db" names /db): skipped up to the
    // next blank instead, such a line's path was lost and builddb found no
    // schema extent the reader takes.
    if (*p == ',') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p == ';') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
      if (*p != '\0') ++p;
    }
    if (skip) continue;
    while (blank(*p) || *p == '!') ++p;
    std::string written;
    if (*p == '"') {
      const char* close = std::strchr(p + 1, '"');
      if (close == nullptr) continue;
      written.assign(p + 1, close);
    } else {
      const char* end = p;
      while (*end != '\0' && !blank(*end)) ++end;
      written.assign(p, end);
    }
    if (written.empty()) continue;
    mvStExtent ext{};
    ext.flags = MVST_KIND_DATA;
    ext.areaNumber = uint32_t(DSMAREA_SCHEMA);
    if (mvBuildName(&ext, 1, written.c_str(), dbName, false) != 0) return false;
    std::strcpy(out, ext.path);
    return true;
  }
  // The line may be in the part that could not be read.
  mvLineGetFailed(&in);
  return false;
}

}  // namespace dak
