// The first process's open of a database's files: the buffer pool, then the
// area table from the structure file's control block and the `_Area` and
// `_AreaExtent` rows of the control area, then the open dates.
//
// Order matters: area 1 (the structure file) is built first, so that the
// rows it holds can be read through the pool; area 6 next, so that the
// master block can be fixed in the pool before the other areas are built;
// the extent headers are stamped last, the structure file after every other
// extent (bkUpdateExtentHeaders), so a crash part way through leaves every
// extent matching the old date slot.
#include "engine/storage/bkopen.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "engine/env/dbenv.h"
#include "engine/env/dbtempdb.h"
#include "engine/index/cxbtree.h"
#include "engine/index/cxwalk.h"
#include "engine/index/syskeys.h"
#include "engine/record/om.h"
#include "engine/record/recfield.h"
#include "engine/record/rm.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkdw.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/bmpool_format.h"
#include "engine/storage/objblk_format.h"

namespace dak {

namespace {

constexpr int kMsgPathDiffers = 598;
constexpr int kMsgControlOpen = 7104;
constexpr int kMsgNoBiArea = 7105;
constexpr int kMsgNoBiExtents = 7106;
constexpr int kMsgTooManyAreas = 13795;
constexpr int kMsgRowUnusable = 17361;
constexpr int kMsgBadIndexRoot = 17885;
constexpr int kMsgIndexWalk = 17995;
constexpr int kMsgOneFile = 17363;

constexpr int32_t kNoMaxAreasSlots = DSMAREA_MAX + 1;
constexpr int32_t kTempMaxAreas = 6;
constexpr int32_t kControlOnlySlots = 7;
constexpr int32_t kDefaultLargestBlock = 16384;

bool tempDb(const dbcontext* e) { return e->dbType == DBTYPE_TEMP || e->dbCode == DBTYPE_TEMP; }

// Record bits of the structure file's blocks: 5, or 6 for 8192-byte blocks,
// unless block 1's own dbkey says otherwise (a database made with other
// record bits keeps them).
uint16_t controlRecbits(int32_t blockSize, const uint8_t* blockOneHeader) {
  const uint16_t byBlockSize = blockSize == 8192 ? 6 : 5;
  if (!blockOneHeader) return byBlockSize;
  const DBKEY own = bkBlockDbkey(blockOneHeader, false);
  for (uint16_t r = 0; r < 16; ++r)
    if (own == (DBKEY{1} << r)) return r;
  return byBlockSize;
}

// An index root the control block records, checked before a walk goes
// down from it: a root outside the structure file's blocks, off a block's
// first dbkey, or on a block that is no index block is damage the walk
// would meet only as a block read past the area (fatal, naming no root) or
// as a tree it cannot read. Said (17885) with the root and what is wrong.
bool rootUsable(dsmContext* ctx, const char* index, uint32_t root) {
  bkAreaDesc* a = nullptr;
  bkAreaFtblGet(ctx, DSMAREA_CONTROL, nullptr, &a);
  const char* wrong = nullptr;
  if (a == nullptr) {
    wrong = "not in a structure file the open holds";
  } else if (int64_t(root) < (int64_t{1} << a->recbits) || int64_t(root) >= a->endDbkey) {
    wrong = "outside the structure file's blocks";
  } else if ((int64_t(root) & ((int64_t{1} << a->recbits) - 1)) != 0) {
    wrong = "not the dbkey of a block";
  } else {
    const QP q = bmLocateBuffer2(ctx, DSMAREA_CONTROL, root, BM_SHARE, nullptr, nullptr, nullptr);
    const uint8_t type = bmGetBlockPointer(ctx, q)[offsetof(bkBlockHeader, bk_type)] &
                         uint8_t(~(BK_TYPE_ENCIPHERED | BK_TYPE_KEYMARKER));
    bmReleaseBuffer(ctx, q);
    if (type != IDXBLK) wrong = "not an index block";
  }
  if (wrong == nullptr) return true;
  const dbcontext* e = bkDb(ctx);
  bkMsgn(ctx, kMsgBadIndexRoot, {index, e && e->pdbname ? dbBasePath(e->pdbname) : std::string(),
                                 static_cast<long long>(root), wrong});
  return false;
}

// A walk of the area or extent index ends at the bracket's end (CX_END);
// any other status is a walk that failed on its way below a sound root (no
// cursor or key room, a step that left the bracket backwards): taken for
// the end, the list would come out short and the open go on without the
// areas or extents past it. Said (17995) with the index and the status.
bool walkEnded(dsmContext* ctx, const char* index, int rc) {
  if (rc == CX_END) return true;
  const dbcontext* e = bkDb(ctx);
  bkMsgn(ctx, kMsgIndexWalk, {index, e && e->pdbname ? dbBasePath(e->pdbname) : std::string(), rc});
  return false;
}

omdesc controlTable(int32_t table) {
  omdesc d{};
  d.area = SYSIX_AREA_AREA;
  d.objectNumber = int16_t(table);
  return d;
}

// The area table's highest area in use and the master block's mark.
void raiseAreaMark(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  if (!e->pmstrblk || !e->pbkAreas) return;
  const uint32_t highest = uint32_t(e->pbkAreas->highest > 0 ? e->pbkAreas->highest : 0);
  if (e->pmstrblk->mb_areaHWM < highest) e->pmstrblk->mb_areaHWM = highest;
}

// Builds a data area of one file and puts it into the table: 0 or 2.
int buildOneFileArea(dsmContext* ctx, int flags, bkAreaTable* table, int32_t number,
                     uint16_t version, uint16_t clusterSize, uint16_t recbits,
                     const bkExtentRecord& file, const EXTHDR* structHdr) {
  bkAreaDesc* a = nullptr;
  if (bkBuildExtentTable(ctx, flags, DSMAREA_TYPE_DATA, number, version, clusterSize, recbits, &a, 1,
                         &file, structHdr) != 0)
    return 2;
  table->areas[number] = a;
  if (number > table->highest) table->highest = number;
  return 0;
}

// Two extents of the table that are one file (a link at one's name to the
// other, or rows naming it twice) would take two areas' blocks into that
// file. Files are told apart by device and inode, so that a link to a file
// of its own (an extent kept on another disk) is accepted. 0, or 2 with
// 17363 naming both paths.
int refuseSharedFiles(dsmContext* ctx, const bkAreaTable* table) {
  const std::vector<bkExtentFile> seen = bkExtentFiles(table);
  for (size_t i = 1; i < seen.size(); ++i) {
    if (bkSameFile(seen[i], seen[i - 1])) {
      bkMsgn(ctx, kMsgOneFile, {seen[i - 1].path, seen[i].path});
      return 2;
    }
  }
  return 0;
}

}  // namespace

std::vector<bkExtentFile> bkExtentFiles(const bkAreaTable* table) {
  std::vector<bkExtentFile> out;
  if (!table) return out;
  for (int32_t n = 1; n <= table->highest && n < table->slots; ++n) {
    bkAreaDesc* a = table->areas[n];
    if (!a) continue;
    bkExtentDesc* x = &a->extents[0];
    for (uint32_t i = 0; i < a->numExtents && x; ++i, x = bkxtnNextExtent(x)) {
      struct stat st {};
      if (!x->qpath || ::stat(x->qpath, &st) != 0 || !S_ISREG(st.st_mode)) continue;
      out.push_back({st.st_dev, st.st_ino, x->qpath});
    }
  }
  // Sorted by identity, table order kept among equals: a database may have
  // thousands of extents.
  std::stable_sort(out.begin(), out.end(), bkExtentFileBefore);
  return out;
}

int bkForEachExtent(dsmContext* ctx, uint32_t extentRoot, int32_t area, int* count,
                    bkExtentRow* out) {
  *count = 0;
  dbcontext* e = bkDb(ctx);
  // Recorded paths starting with "." are resolved against the database's
  // own folder, made absolute so that a name given relative to the working
  // directory names the same files as its full path.
  const std::string db = e && e->pdbname ? dbBasePath(e->pdbname) : "";
  if (!rootUsable(ctx, "_AreaExtent", extentRoot)) return -1;
  cxBracketWalk w(ctx, SYSTBL_EXTENT);
  // A bracket's high key without a filler stops before an entry equal to
  // it: the high filler keeps extent 1024 inside the walk.
  const int64_t low[2] = {area, 1}, high[2] = {area, BK_EXTENTS_MAX};
  if (sysKeyBuild(ctx, &w.low, SYSIX_EXTENT, SYSIX_AREA_AREA, extentRoot, low, 2, 0) != 0 ||
      sysKeyBuild(ctx, &w.high, SYSIX_EXTENT, SYSIX_AREA_AREA, extentRoot, high, 2, REC_HIGH_FILLER) != 0)
    return -1;
  const omdesc table = controlTable(SYSTBL_EXTENT);
  uint8_t row[BK_AREA_ROW_MAX];
  int64_t rowid = 0;
  int rc = w.first(&rowid);
  for (; rc == 0; rc = w.next(&rowid)) {
    if (*count >= BK_EXTENTS_MAX) return 0;
    const int32_t len = rmRecordFetch(ctx, table, rowid, row, int32_t(sizeof row), 0);
    if (len < 0) {
      bkMsgn(ctx, kMsgRowUnusable, {"_AreaExtent", area});
      return -1;
    }
    const int d = bkExtentRowDecode(ctx, row, len, db.c_str(), &out[*count]);
    if (d == BKROW_TOO_LONG) return -1;
    if (d != BKROW_OK) {
      bkMsgn(ctx, kMsgRowUnusable, {"_AreaExtent", area});
      return -1;
    }
    ++*count;
  }
  return walkEnded(ctx, "_AreaExtent", rc) ? 0 : -1;
}

int bkForEachArea(dsmContext* ctx, int flags, bkAreaTable* table, const bkControlBlock* cb,
                  const EXTHDR* structHdr, bool area6Only) {
  dbcontext* e = bkDb(ctx);
  if (!rootUsable(ctx, "_Area", cb->areaRoot)) return -1;
  cxBracketWalk w(ctx, SYSTBL_AREA);
  // Area 6 alone is the walk from 6 that stops at the first row past it.
  // The high filler keeps the highest area, 32000, inside the walk.
  const int64_t from = area6Only ? DSMAREA_SCHEMA : 2, to = DSMAREA_MAX;
  if (sysKeyBuild(ctx, &w.low, SYSIX_AREA, SYSIX_AREA_AREA, cb->areaRoot, &from, 1, 0) != 0 ||
      sysKeyBuild(ctx, &w.high, SYSIX_AREA, SYSIX_AREA_AREA, cb->areaRoot, &to, 1, REC_HIGH_FILLER) != 0)
    return -1;
  const omdesc areaTable = controlTable(SYSTBL_AREA);
  uint8_t row[BK_AREA_ROW_MAX];
  // Room for an area's largest extent list, left uninitialised: the walk
  // fills the rows it counts, and zeroing 1024 paths per call cost more
  // than the rest of the walk.
  std::unique_ptr<bkExtentRow[]> extents(new bkExtentRow[BK_EXTENTS_MAX]);
  std::vector<bkExtentRecord> records;
  int32_t highest = table->highest;
  int64_t rowid = 0;
  int rc = w.first(&rowid);
  for (; rc == 0; rc = w.next(&rowid)) {
    const int32_t len = rmRecordFetch(ctx, areaTable, rowid, row, int32_t(sizeof row), 0);
    bkAreaRow a{};
    const int d = len < 0 ? BKROW_MISSING : bkAreaRowDecode(ctx, row, len, &a);
    if (d == BKROW_TOO_LONG) return -1;
    if (d != BKROW_OK) {
      bkMsgn(ctx, kMsgRowUnusable, {"_Area", 0});
      return -1;
    }
    if (area6Only && a.number != DSMAREA_SCHEMA) {
      rc = CX_END;
      break;
    }
    if (a.number == DSMAREA_SCHEMA && !area6Only) continue;
    if (a.number >= table->slots) {
      const uint32_t hwm = e->pmstrblk ? e->pmstrblk->mb_areaHWM : 0;
      bkMsgn(ctx, kMsgTooManyAreas,
             {table->slots - 1, int32_t(uint32_t(a.number) > hwm ? uint32_t(a.number) : hwm)});
      return -1;
    }
    int count = 0;
    if (bkForEachExtent(ctx, cb->areaExtentRoot, a.number, &count, extents.get()) != 0) return 2;
    records.clear();
    for (int i = 0; i < count; ++i)
      records.push_back({extents[i].type, extents[i].sizeKb, extents[i].path});
    bkAreaDesc* desc = nullptr;
    if (bkBuildExtentTable(ctx, flags, a.type, a.number, a.version, a.clusterSize, a.recbits, &desc,
                           count, records.data(), structHdr) != 0)
      return 2;
    desc->attributes = a.attributes;
    desc->altBufferPool = (a.attributes & 0x40) ? 1 : 0;
    // A second row for the area (a damaged table) replaces the descriptor
    // built from the first, whose files go with it.
    bkioDropAreaSlots(ctx, table->areas[a.number]);
    bkFreeFileTable(table->areas[a.number]);
    table->areas[a.number] = desc;
    // Raised with each area stored, so that a walk that fails later still
    // leaves every stored descriptor where the table's free looks.
    if (a.number > highest) table->highest = highest = a.number;
  }
  table->highest = highest;
  return walkEnded(ctx, "_Area", rc) ? 0 : -1;
}

int bkOpenControlArea(dsmContext* ctx, int flags, bkAreaTable* table, const bkControlBlock* cb,
                      const EXTHDR* structHdr) {
  dbcontext* e = bkDb(ctx);
  const std::string base = dbBasePath(e->pdbname);
  const std::string structure = base + ".db";
  const uint16_t recbits = controlRecbits(e->pdbpub->blockSize, cb->hdr);
  const bkExtentRecord st{BKETYPE_DATA, 0, structure.c_str()};
  if (buildOneFileArea(ctx, flags, table, DSMAREA_CONTROL, 1, 1, recbits, st, structHdr) != 0)
    return 2;
  if (flags & BKOPEN_FLAG_READONLY) return 0;
  // Area 6 from the control block: "." names the database's own ".d1".
  char d1[sizeof cb->d1PathName + 1] = {};
  std::memcpy(d1, cb->d1PathName, sizeof cb->d1PathName);
  const std::string path = d1[0] == '.' || d1[0] == '\0' ? base + ".d1" : std::string(d1);
  const bool named = path.size() >= 3 && path.compare(path.size() - 3, 3, ".d1") == 0;
  const bkExtentRecord six{uint8_t(named ? BKETYPE_DATA | BKETYPE_RAW | BKETYPE_FIXED : BKETYPE_DATA),
                           named ? 32 : 0, path.c_str()};
  const uint16_t sixRecbits =
      e->pmstrblk ? controlRecbits(e->pdbpub->blockSize, e->pmstrblk->mb_hdr) : recbits;
  return buildOneFileArea(ctx, flags, table, DSMAREA_SCHEMA, 1, 1, sixRecbits, six, structHdr);
}

int bkLoadAreas(dsmContext* ctx, int flags) {
  dbcontext* e = bkDb(ctx);
  dbshm* pub = bkPub(ctx);
  iotbl* st = dbStructureIo(ctx);
  if (!e || !pub || !e->pdbname || !st) return 2;
  const bool temp = tempDb(e);
  const bool controlOnly = (flags & BKOPEN_FLAG_CONTROL) && !temp;
  const std::string base = dbBasePath(e->pdbname);
  // The temporary database's path is its file's name alone: the file lies
  // in the temporary directory, not in the working one.
  const std::string structure = temp ? dbTempDbPath(e) : base + ".db";
  const int32_t maxAreas = temp ? kTempMaxAreas : e->maxAreas;
  const int32_t blockSize = pub->blockSize;
  if (blockSize <= 0) return 2;

  // The structure header and the control block, through the environment's
  // descriptor of the structure file.
  EXTHDR hdr{};
  bkControlBlock cb{};
  if (bkReadAmount(ctx, structure.c_str(), st->fd, 0, sizeof hdr, &hdr) != 0 ||
      bkDbVersionCheck(ctx, hdr.dbVersion, 0) != 0 ||
      bkReadAmount(ctx, structure.c_str(), st->fd, blockSize, sizeof cb, &cb) != 0)
    return 2;
  const uint16_t recbits = controlRecbits(blockSize, cb.hdr);

  bool masterFixed = false;
  auto fixMaster = [&] {
    if (masterFixed) return;
    bmLockDownMasterBlock(ctx);
    masterFixed = true;
  };

  if (controlOnly) {
    if (bkAreaTableCreate(ctx, kControlOnlySlots) != 0) return 2;
    if (bkOpenControlArea(ctx, flags, e->pbkAreas, &cb, &hdr) != 0) {
      bkMsgn(ctx, kMsgControlOpen);
      return 2;
    }
    const bool both = (flags & BKOPEN_FLAG_READONLY) != 0;
    if (!both) fixMaster();
  } else {
    const int32_t slots = maxAreas > 0 ? maxAreas + 1 : kNoMaxAreasSlots;
    if (bkAreaTableCreate(ctx, slots) != 0) return 2;
    bkAreaTable* table = e->pbkAreas;
    const bkExtentRecord one{BKETYPE_DATA, 0, structure.c_str()};
    if (temp) {
      if (buildOneFileArea(ctx, flags, table, DSMAREA_SCHEMA, 7, 8, recbits, one, nullptr) != 0)
        return 2;
    } else {
      if (buildOneFileArea(ctx, flags, table, DSMAREA_CONTROL, 1, 1, recbits, one, &hdr) != 0)
        return 2;
      // The control area's own row must name this structure file.
      std::unique_ptr<bkExtentRow[]> rows(new bkExtentRow[BK_EXTENTS_MAX]);
      int count = 0;
      if (bkForEachExtent(ctx, cb.areaExtentRoot, DSMAREA_CONTROL, &count, rows.get()) != 0) return 2;
      if (count < 1 || structure != rows[0].path) {
        bkMsgn(ctx, kMsgPathDiffers, {structure, count < 1 ? "" : rows[0].path});
        return 2;
      }
      if (const int rc = bkForEachArea(ctx, flags, table, &cb, &hdr, true); rc != 0) return rc;
      fixMaster();
      if (const int rc = bkForEachArea(ctx, flags, table, &cb, &hdr, false); rc != 0) return rc;
      bkAreaDesc* bi = DSMAREA_BI < table->slots ? table->areas[DSMAREA_BI] : nullptr;
      if (!bi) {
        bkMsgn(ctx, kMsgNoBiArea);
        return 2;
      }
      if (bi->numExtents == 0 && !(flags & BKOPEN_FLAG_FILES)) {
        bkMsgn(ctx, kMsgNoBiExtents);
        return 2;
      }
      if (const int rc = refuseSharedFiles(ctx, table); rc != 0) return rc;
    }
    fixMaster();
  }

  // The open time, the stamps and the area mark.
  if ((flags & BKOPEN_FLAG_CONTROL) && (flags & BKOPEN_FLAG_READONLY)) return 0;
  auto* pool = static_cast<bmpool*>(e->pbmpool);
  MSTRBLK* mb = e->pmstrblk;
  if (!pool || !mb) return 2;
  uint32_t openTime = bkNextOpenTime(uint32_t(pool->bp_starttime), mb->mb_oppdate, hdr);
  pool->bp_starttime = int32_t(openTime);
  const bool writeOverride = ctx->pusrctl && ctx->pusrctl->uc_ero;
  const bool readOnly = ((flags & BKOPEN_FLAG_READONLY) || e->readOnly) && !writeOverride;
  if (!temp && !readOnly && !(flags & BKOPEN_FLAG_CONTROL)) {
    if (bkUpdateExtentHeaders(ctx, openTime, hdr.dateVerification ? 0 : 1, e->pbkAreas) != 0)
      return 2;
  }
  raiseAreaMark(ctx);
  return 0;
}

int bkOpen(dsmContext* ctx, int flags) {
  dbcontext* e = bkDb(ctx);
  dbshm* pub = bkPub(ctx);
  if (!e || !pub) return 2;
  if (!e->pbmpool) {
    if (const int rc = bmbufo(ctx); rc != 0) return rc;
  }
  auto* pool = static_cast<bmpool*>(e->pbmpool);
  pool->bp_starttime = int32_t(std::time(nullptr));
  if (const int rc = bkLoadAreas(ctx, flags); rc != 0) return rc;
  MSTRBLK* mb = e->pmstrblk;
  if (!((flags & BKOPEN_FLAG_CONTROL) && (flags & BKOPEN_FLAG_READONLY)) && mb) {
    const bool writeOverride = ctx->pusrctl && ctx->pusrctl->uc_ero;
    const bool readOnly = ((flags & BKOPEN_FLAG_READONLY) || e->readOnly) && !writeOverride;
    // A read-only open stamps nothing, so the master block keeps the dates
    // the files carry: a report then shows the last real open, not itself.
    if (!readOnly) mb->mb_oprdate = mb->mb_oppdate = uint32_t(pool->bp_starttime);
    int32_t largest = pub->blockSize;
    if (mb->mb_biblksize > largest) largest = mb->mb_biblksize;
    if (mb->mb_aiblksize > largest) largest = mb->mb_aiblksize;
    pool->bp_maxblksize = largest;
    // The extents now carry the new open date: the master block records
    // it at once, so that the next open (even without a before-image open
    // that would write it) starts above it and never stamps the same date.
    if (!readOnly && !tempDb(e) && (bkdwOpen(ctx) != 0 || bmFlushMasterblock(ctx) != 0)) return 2;
  }
  if (pool->bp_maxblksize == 0) pool->bp_maxblksize = kDefaultLargestBlock;
  return 0;
}

}  // namespace dak
