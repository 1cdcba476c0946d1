// Test databases on disk: every file written through the storage layer's
// own routines. The structure file, the before-image extent and Type I
// extents are grown by the extension writer, headers and the control block
// written by its amount writer, the master block by bkWriteMasterBlock;
// Type II extents are made and formatted by bkExtentCreateFile against an
// area table that holds the structure file and the new area.
#include "support/testdb.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmcursor.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmrecord.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/api/fma.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/index/cxblock.h"
#include "engine/index/cxentry.h"
#include "engine/index/cxnote_format.h"
#include "engine/index/cxtree.h"
#include "engine/index/keyformat.h"
#include "engine/index/syskeys.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlnote_format.h"
#include "engine/record/om.h"
#include "engine/record/rec.h"
#include "engine/record/recfield.h"
#include "engine/record/rm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchain_format.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/objblk_format.h"
#include "engine/storage/objlist_format.h"
#include "runtime/byteorder.h"
#include "utilities/structure/mvrecord.h"

namespace daktest {

using namespace dak;

namespace {

// A dbkey in area 1 is the block number shifted left by this, so block 1 is dbkey 32. The control
// block, the master block and the area list all take the value from here and must agree.
constexpr uint16_t kControlRecbits = 5;
constexpr uint16_t kTypeTwoVersion = 2;
constexpr uint32_t kFirstCreation = 1700000000;  // 2023-11-14 22:13:20 UTC
// The creation stamp of the last database this process built. The first gets kFirstCreation and
// each later one a second more (1700000000, 1700000001), so two databases of one run differ and a
// rerun gives the same stamps.
uint32_t lastCreation = 0;

uint32_t shiftOf(int32_t size) {
  // The smallest shift whose power of two reaches `size`: 4096 gives 12. The shifted one is 64
  // bits wide so that a size near the top of int32_t cannot overflow it.
  uint32_t s = 0;
  while ((int64_t{1} << s) < size) ++s;
  return s;
}

// An extent's type in the area list: every extent of a data area fixed
// but the last, which grows up to its maximum.
uint8_t dataExtentType(const TestDbArea& a, size_t extent) {
  // `extent` counts from 0. Of extents {32, 32}, number 0 is fixed and number 1 may grow; a single
  // extent is at once the last and so may grow.
  return extent + 1 < a.extentBlocks.size() ? uint8_t(BKETYPE_DATA | BKETYPE_FIXED) : BKETYPE_DATA;
}

// Grows one extent file through the extension writer: its header block,
// then `blocks` more (rounded by the writer), and writes its header.
int makeExtent(dsmContext* ctx, const std::string& path, uint8_t type, int32_t blockSize,
               int64_t blocks, const EXTHDR& header, int32_t recbits) {
  // O_EXCL makes a second build on the same base fail here instead of growing an old file. The
  // descriptor only creates the file; the writes below use the one from bkIOTableGet.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
  if (fd < 0) return -1;
  ::close(fd);
  bkExtentRecord r{type, 0, path.c_str()};
  // A table of one extent that lives only for this call: it gives the extension writer a
  // descriptor to work on and is freed at the end.
  bkAreaDesc* area = bkLoadFileTable(ctx, 1, &r);
  if (!area) return -1;
  bkExtentDesc& x = area->extents[0];
  x.blockSize = blockSize;
  x.blockShift = shiftOf(blockSize);
  // The file is still empty, so growth has to start from offset and length 0. extlen is read back
  // further down as the length really reached.
  x.extFirstOffset = 0;
  x.extlen = 0;
  x.openMode = BKOPEN_BUFFERED;
  // The header block is asked for alone and must come back as exactly 1. The second call may
  // answer more than asked, because the writer rounds up, so only a smaller answer is a failure.
  int rc = bkxtnfile(ctx, &x, area, 1) == 1 ? 0 : -1;
  if (rc == 0 && blocks > 0 && bkxtnfile(ctx, &x, area, blocks) < blocks) rc = -1;
  iotbl* io = rc == 0 ? bkIOTableGet(ctx, &x, "mkdb") : nullptr;
  // A null `io` also sets rc here, and the loop below tests rc before it touches `io`; keep that
  // order.
  if (!io || bkWriteAmount(ctx, path.c_str(), io->fd, 0, sizeof header, &header) != 0) rc = -1;
  // Data blocks carry their own dbkeys, as the block reader checks.
  const int64_t total = (x.extlen >> x.blockShift) - 1;
  std::vector<uint8_t> block(static_cast<size_t>(blockSize), 0);
  // Block 0 is the header, so numbering starts at 1, and the log extent is left out by its kind.
  // With 5 record bits block 3 gets dbkey 96. The loop covers the rounded length, not just the
  // blocks asked for.
  for (int64_t n = 1; rc == 0 && (type & BKETYPE_KIND) == BKETYPE_DATA && n <= total; ++n) {
    // Each block is read first so that whatever the extension writer put in it survives the
    // stamping. After a failed read the buffer is still stamped, but the test of rc keeps it from
    // being written.
    if (bkReadAmount(ctx, path.c_str(), io->fd, n * blockSize, block.size(), block.data()) != 0) rc = -1;
    bkSetBlockDbkey(block.data(), n << recbits, false);
    if (rc == 0 && bkWriteAmount(ctx, path.c_str(), io->fd, n * blockSize, block.size(), block.data()) != 0)
      rc = -1;
  }
  // Failures after the table was loaded only set rc, so this clean-up runs for them too.
  bkFreeFileTable(area);
  bkClose(ctx);
  return rc;
}

// A Type I data area's own blocks: the area block and the area object
// block (the mark at block 2, the total of all its extents); the schema
// area's block 1 is the master block instead.
int formatTypeOneArea(dsmContext* ctx, const std::string& base, int32_t blockSize,
                      const TestDbArea& t) {
  int64_t total = 0;
  // The counts in extentBlocks include each extent's header block, which is no part of the area's
  // total: {16} counts as 15.
  for (int64_t b : t.extentBlocks) total += b - 1;
  // The image starts at block 1, not at the header: it holds the area block and then the object
  // block. That is why it is written at offset blockSize, which with 4096-byte blocks means 8192
  // bytes at offset 4096.
  std::vector<uint8_t> image(size_t(BK_AREA_OBJBLOCK) * size_t(blockSize), 0);
  if (bkFormatAreaBlocks(image.data(), BK_AREA_OBJBLOCK, blockSize, t.recbits, 1, 1, total) != 0)
    return -1;
  const std::string path = extentPath(base, t.number, 1);
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return -1;
  const int rc = bkWriteAmount(ctx, path.c_str(), fd, blockSize, image.size(), image.data());
  ::close(fd);
  return rc == 0 ? 0 : -1;
}

// The first extent's object block counts only that extent's blocks: the
// area's total is written into it, with the block's checksum made again.
// Not through the object-block note's do, which counts only blocks that
// files in the area's descriptors hold, and these extents are in none.
int setTotalBlocks(dsmContext* ctx, bkAreaDesc* a, const std::string& base, int64_t total) {
  const std::string path = extentPath(base, int32_t(a->areaNumber), 1);
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return -1;
  std::vector<uint8_t> block(a->blockSize);
  const off_t at = off_t(BK_AREA_OBJBLOCK) * a->blockSize;
  int rc = bkReadAmount(ctx, path.c_str(), fd, at, block.size(), block.data());
  if (rc == 0) {
    // The total has to go in before the checksum is made; in the other order the stored checksum
    // would not match the block.
    bkObjBlk(a, block.data())->totalBlocks = total;
    bkSetChecksum(block.data(), int32_t(a->blockSize));
    rc = bkWriteAmount(ctx, path.c_str(), fd, at, block.size(), block.data());
  }
  ::close(fd);
  return rc == 0 ? 0 : -1;
}

// The Type II areas' extents, made by bkExtentCreateFile: it reads the
// structure file's header and the area's cluster size, record bits and
// block size from the context's area table, built here for the purpose.
int makeTypeTwoExtents(dsmContext* ctx, const std::string& base, int32_t blockSize,
                       const std::vector<TestDbArea>& areas) {
  // The table is asked for one more slot than the highest area number, not for the number of
  // areas: with areas 6 to 10 that is 11.
  int32_t highest = DSMAREA_CONTROL;
  for (const TestDbArea& a : areas) highest = std::max(highest, a.number);
  if (bkAreaTableCreate(ctx, highest + 1) != 0) return -1;
  const std::string structure = base + ".db";
  const bkExtentRecord r{BKETYPE_DATA, 0, structure.c_str()};
  bkAreaDesc* control = bkLoadFileTable(ctx, 1, &r);
  int rc = control ? 0 : -1;
  if (rc == 0) {
    control->areaNumber = DSMAREA_CONTROL;
    control->areaType = DSMAREA_TYPE_DATA;
    control->blockSize = uint32_t(blockSize);
    control->recbits = kControlRecbits;
    control->clusterSize = control->version = 1;
    // Until the put succeeds the descriptor belongs to this function and must be freed here;
    // afterwards bkAreaTableFree below releases it with the table. The same rule holds for the
    // areas in the loop.
    if (bkAreaTablePut(ctx, control) != 0) {
      bkFreeFileTable(control);
      rc = -1;
    }
  }
  for (const TestDbArea& t : areas) {
    // Areas of cluster size 1 are skipped, as makeDatabase has already built them through
    // makeExtent.
    if (rc != 0 || t.clusterSize <= 1) continue;
    // The area is loaded with no extents. Its descriptor only carries the sizes that
    // bkExtentCreateFile looks up, so they must be filled in and the area entered before the first
    // extent is made.
    bkAreaDesc* a = bkLoadFileTable(ctx, 0, nullptr);
    if (!a) {
      rc = -1;
      break;
    }
    a->areaNumber = uint32_t(t.number);
    a->areaType = DSMAREA_TYPE_DATA;
    a->blockSize = uint32_t(blockSize);
    a->recbits = t.recbits;
    a->clusterSize = t.clusterSize;
    a->version = kTypeTwoVersion;
    if (bkAreaTablePut(ctx, a) != 0) {
      bkFreeFileTable(a);
      rc = -1;
      break;
    }
    int64_t total = 0;
    for (size_t i = 0; rc == 0 && i < t.extentBlocks.size(); ++i) {
      const std::string path = extentPath(base, t.number, int(i + 1));
      // Extent numbers and file names count from 1, the vector from 0. Extent 1 comes first, and
      // its object block is the one corrected after the loop.
      rc = bkExtentCreateFile(ctx, t.extentBlocks[i], t.number, int32_t(i + 1),
                              dataExtentType(t, i), path.c_str());
      total += t.extentBlocks[i] - 1;
    }
    // A single extent's own count is already the area's total. For {32, 32} the total written is
    // 31 + 31 = 62.
    if (rc == 0 && t.extentBlocks.size() > 1) rc = setTotalBlocks(ctx, a, base, total);
  }
  bkAreaTableFree(ctx);
  return rc;
}

// What the layout must hold before anything is written: a Type I schema
// area; a Type II area's first extent holds its first cluster.
bool layoutUsable(int32_t blockSize, const std::vector<TestDbArea>& areas) {
  // Only powers of two pass, so shiftOf gives an exact shift, and the size can later be OR-ed into
  // the version word and masked out again.
  if (blockSize != 1024 && blockSize != 2048 && blockSize != 4096 && blockSize != 8192) return false;
  bool schema = false;
  for (const TestDbArea& a : areas) {
    // Numbers below the schema area are refused, which includes the control area that every
    // database gets anyway. An area needs an extent because its first one is formatted or
    // corrected later.
    if (a.number < DSMAREA_SCHEMA || a.extentBlocks.empty() || a.recbits > 8) return false;
    // Stays false when the list has no schema area at all, so a missing one is refused just like
    // one with larger clusters.
    if (a.number == DSMAREA_SCHEMA) schema = a.clusterSize == 1;
    if (a.clusterSize != 1 && a.clusterSize != 8 && a.clusterSize != 64 && a.clusterSize != 512)
      return false;
    // The floor applies to every extent, not just the first: with cluster size 64 an extent of 32
    // blocks is refused. With cluster size 1 the floor is 2, the header and one block.
    for (int64_t b : a.extentBlocks)
      if (b < std::max<int64_t>(2, a.clusterSize)) return false;
    // An area counts itself, so 1 means unique. Two areas of one number would share their extent
    // paths, and the second creation would fail halfway through the build.
    if (std::count_if(areas.begin(), areas.end(), [&](const TestDbArea& o) { return o.number == a.number; }) != 1)
      return false;
  }
  return schema;
}

}  // namespace

// The values are area number, cluster size, record bits, blocks of each extent with its header,
// and the maximum in KB of the last extent.
std::vector<TestDbArea> typeOneAreas() {
  return {TestDbArea{DSMAREA_SCHEMA, 1, 5, {16}, 0}, TestDbArea{7, 1, 5, {16}, 0}};
}

// One Type II area for each larger cluster size that layoutUsable accepts. Only area 8 has two
// extents, so it alone exercises a fixed extent and the corrected total of setTotalBlocks.
std::vector<TestDbArea> typeTwoAreas() {
  std::vector<TestDbArea> l = typeOneAreas();
  l.push_back(TestDbArea{8, 8, 6, {32, 32}, 0});
  l.push_back(TestDbArea{9, 64, 6, {128}, 0});
  l.push_back(TestDbArea{10, 512, 6, {512}, 0});
  return l;
}

std::vector<TestDbArea> splitRowAreas() {
  return {TestDbArea{DSMAREA_SCHEMA, 1, 5, {16}, 0}, TestDbArea{7, 1, 5, {400}, 0},
          TestDbArea{8, 8, 6, {400}, 0}};
}

// With base "db", the schema area's first extent is "db.d1" and area 8's second is "db_8.d2".
// `extent` counts from 1.
std::string extentPath(const std::string& base, int32_t area, int extent) {
  return base + (area == DSMAREA_SCHEMA ? "" : "_" + std::to_string(area)) + ".d" +
         std::to_string(extent);
}

void installAreaList(const std::string& base, const std::vector<TestDbArea>& areas) {
  std::vector<std::string> paths = {base + ".db", base + ".b1"};
  std::vector<dbAreaListEntry> l = {
      {DSMAREA_CONTROL, DSMAREA_TYPE_DATA, kControlRecbits, 1, 1, BKETYPE_DATA, nullptr},
      {DSMAREA_BI, DSMAREA_TYPE_BI, 0, 1, 1, BKETYPE_BI, nullptr}};
  std::vector<TestDbArea> sorted = areas;
  // A sorted copy, so the caller's order does not matter and the entries of the data areas go in
  // by ascending number, with each area's extents together.
  std::sort(sorted.begin(), sorted.end(),
            [](const TestDbArea& a, const TestDbArea& b) { return a.number < b.number; });
  for (const TestDbArea& a : sorted) {
    for (size_t i = 0; i < a.extentBlocks.size(); ++i) {
      paths.push_back(extentPath(base, a.number, int(i + 1)));
      // Only the last extent can grow, so only it carries the area's maximum; the others get 0.
      l.push_back({a.number, DSMAREA_TYPE_DATA, a.recbits, a.clusterSize,
                   uint16_t(a.clusterSize > 1 ? kTypeTwoVersion : 1), dataExtentType(a, i), nullptr,
                   i + 1 == a.extentBlocks.size() ? a.maxKb : 0});
    }
  }
  // The path pointers are set only once both vectors are complete: a push_back may move the
  // strings, and pointers taken earlier would dangle. Entry i of `l` belongs to paths[i], so both
  // must be filled in step.
  for (size_t i = 0; i < l.size(); ++i) l[i].path = paths[i].c_str();
  dbSetAreaList(base.c_str(), l.data(), int(l.size()));
}

namespace {

// makeTestDb with `controlBlocks` blocks after the structure file's header.
int makeDatabase(const std::string& base, int32_t blockSize, const std::vector<TestDbArea>& areas,
                 int64_t controlBlocks) {
  // Checked before any file is created, so a refused layout leaves nothing on disk.
  if (!layoutUsable(blockSize, areas)) return -1;
  dsmContext* ctx = nullptr;
  if (dsmContextCreate(&ctx) != 0) return -1;
  if (dbContextInit(ctx) != 0) {
    dsmContextDelete(ctx);
    return -1;
  }
  // One stamp for the whole database: it goes into each header made from `h` and into the master
  // block's creation date, so they match.
  const uint32_t now = lastCreation = lastCreation ? lastCreation + 1 : kFirstCreation;
  EXTHDR h{};
  h.hdr[offsetof(bkBlockHeader, bk_type)] = EXTHDRBLK;
  // The block size travels inside the version word, from which markKeyStore later masks it out.
  h.dbVersion = uint16_t(DBVERSION | blockSize);
  h.creationDate[0] = h.creationDate[1] = now;
  h.lastOpenDate[0] = h.lastOpenDate[1] = now;
  // The count depends on the block size: 16 blocks of 1024 bytes, but 2 of 8192.
  const int32_t biBlocks = 16384 / blockSize;  // one cluster of 16384 bytes
  int rc = 0;
  auto extent = [&](const std::string& path, uint8_t type, uint16_t kind, int64_t blocks,
                    uint16_t recbits) {
    // Each extent gets its own copy of the common header and differs only in its kind. Once rc is
    // set later calls do nothing, so they can follow one another without a test between them.
    EXTHDR x = h;
    x.extentType = kind;
    if (rc == 0) rc = makeExtent(ctx, path, type, blockSize, blocks, x, recbits);
  };
  extent(base + ".db", BKETYPE_DATA, DBMSTR, controlBlocks, kControlRecbits);
  extent(base + ".b1", BKETYPE_BI, DBMBI, biBlocks, 0);
  for (const TestDbArea& a : areas) {
    if (a.clusterSize > 1) continue;
    // makeExtent adds the header block itself, so it is asked for one block less: an extent of 16
    // asks for 15.
    for (size_t i = 0; i < a.extentBlocks.size(); ++i)
      extent(extentPath(base, a.number, int(i + 1)), BKETYPE_DATA, DBMDB, a.extentBlocks[i] - 1,
             a.recbits);
    if (rc == 0 && a.number != DSMAREA_SCHEMA) rc = formatTypeOneArea(ctx, base, blockSize, a);
  }
  if (rc == 0) {
    // The control block: its first extent of area 6 is "<db>.d1".
    bkControlBlock cb{};
    cb.hdr[offsetof(bkBlockHeader, bk_type)] = CONTROLBLK;
    // Block 1 at 5 record bits is dbkey 32. It matches the place of the write below, one block
    // size into the file, right behind the header.
    bkSetBlockDbkey(cb.hdr, int64_t{1} << kControlRecbits, false);
    std::strcpy(cb.d1PathName, ".");
    const int fd = ::open((base + ".db").c_str(), O_RDWR);
    rc = fd >= 0 && bkWriteAmount(ctx, (base + ".db").c_str(), fd, blockSize, sizeof cb, &cb) == 0 ? 0 : -1;
    if (fd >= 0) ::close(fd);
  }
  // Must come after the structure file is complete, because bkExtentCreateFile reads that file's
  // header.
  if (rc == 0) rc = makeTypeTwoExtents(ctx, base, blockSize, areas);
  if (rc == 0) {
    MSTRBLK mb{};
    bkSetBlockDbkey(mb.mb_hdr, int64_t{1} << kControlRecbits, false);
    mb.mb_hdr[offsetof(bkBlockHeader, bk_type)] = MASTERBLK;
    mb.mb_dbvers = uint16_t(DBVERSION | blockSize);
    // Closed, with a truncated log: the state that fits a log extent nothing has been logged to
    // yet.
    mb.mb_dbstate = DBCLOSED;
    mb.mb_crdate = now;
    mb.mb_biblksize = uint16_t(blockSize);
    mb.mb_aiblksize = uint16_t(blockSize);
    mb.mb_rlclsize = 1;
    mb.mb_bistate = BITRUNC;
    // A new database's feature bitmaps, which the open checks.
    uint64_t enabled = 0, active = 0;
    rc = fmaFeatureGetFBM(ctx, FMA_FBM_NEW_ENABLED, int(sizeof enabled), &enabled,
                          FMA_FBM_NEW_ACTIVE, int(sizeof active), &active, 0) == 0 ? 0 : -1;
    mb.mb_fmaDBEnabled = enabled;
    mb.mb_fmaDBContent = active;
    mb.mb_fmaEnabledCRC = uint16_t(fmaGetFeatureBitMapCRC(ctx, enabled));
    mb.mb_fmaContentCRC = uint16_t(fmaGetFeatureBitMapCRC(ctx, active));
    if (rc == 0) rc = bkWriteMasterBlock(ctx, base.c_str(), &mb) == BKMB_OK ? 0 : -1;
  }
  // Success and failure both pass here, and the database context goes before the context that
  // holds it. After a failure the files made so far stay on disk, and the area list is not
  // installed.
  dbContextDelete(ctx);
  dsmContextDelete(ctx);
  if (rc != 0) return rc;
  installAreaList(base, areas);
  return 0;
}

}  // namespace

// One block behind the structure file's header is room for the control block only. makeObjectDb
// asks for more, since rows and index blocks go into that area too.
int makeTestDb(const std::string& base, int32_t blockSize, const std::vector<TestDbArea>& areas) {
  return makeDatabase(base, blockSize, areas, 1);
}

// ---- scratch directories and connections ----------------------------------------------------

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/daktestdb.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the template must be an array of its own. If
  // it fails path_ stays empty and the destructor removes nothing.
  if (::mkdtemp(tmpl)) path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The overload with an error code is used so that a failed removal does not throw out of the
  // destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

namespace {

int keepMessage(void* data, int, const char*, int number, const char*, char*, MsgArgs) {
  // `data` is the connection that registered itself in the constructor. Only the number is kept;
  // keepWhole below is the callback that keeps text and arguments.
  if (data) static_cast<TestDbConnection*>(data)->recordMessage(number);
  return 0;
}

}  // namespace

// If the set-up fails, the answer is -1 and *ctx stays null. If the connect itself fails, its
// status is returned but *ctx is set, so the caller must delete the context in that case too.
int connectPrivateUser(const std::string& base, const char* user, uint32_t flags, void (*callback)(),
                       void* data, int32_t buffers, dsmContext** ctx, int32_t users, dsmConnectContext* cc) {
  *ctx = nullptr;
  dsmContext* c = nullptr;
  if (dsmContextCreate(&c) != 0) return -1;
  if (dbContextInit(c) != 0 ||
      dsmContextSetVoidFunction(c, DSM_TAGCONTEXT_MSGCALLBACK, reinterpret_cast<dsmVoidFunction>(callback)) != 0 ||
      dsmContextSetVoidPointer(c, DSM_TAGCONTEXT_MSGCALLBACK_DATA, data) != 0 ||
      dsmContextSetString(c, DSM_TAGCONTEXT_DBNAME, int(base.size()), base.c_str()) != 0) {
    dsmContextDelete(c);
    return -1;
  }
  dbcontext* db = c->pdbcontext;
  db->shmemFlag = 1;
  db->dbCode = 1;
  // These settings have to be in place before the connect below. With `users` at 5 the database
  // opens for several users with room for 5; with 1 or less it opens for a single user.
  if (users > 1) {
    db->singleUsr = 0;
    db->pdbpub->users = users;
    db->pdbpub->maxServs = 0;
    db->pdbpub->totalUsers = users;
  } else {
    db->singleUsr = 1;
    db->pdbpub->totalUsers = 1;
  }
  // A count of 0 or less leaves the number the context was initialised with.
  if (buffers > 0) db->pdbpub->bufNum = buffers;
  db->usrType = 0x0004;
  *ctx = c;
  return dsmUserSecureConnect(c, user, flags, cc);
}

// Changes the schema area's first extent directly in the file, past the engine. Use it on a closed
// database: an open one works with its own copy of the master block in memory.
int markKeyStore(const std::string& base) {
  const int fd = ::open((base + ".d1").c_str(), O_RDWR);
  if (fd < 0) return -1;
  int rc = 0;
  uint16_t v = 0;
  uint8_t b = 0;
  if (::pread(fd, &v, 2, 16) != 2) rc = -1;
  // The masked word is the block size, so adding it skips the header and lands in block 1, the
  // master block: with 4096-byte blocks the byte is at 4357.
  const off_t at = off_t(v & DBBLKSIZE_MASK) + 261;
  if (rc == 0 && ::pread(fd, &b, 1, at) != 1) rc = -1;
  // Taken before the bit is set. On a second run the bit is already there, so the check value
  // below must stay as it is: the first run adds 1, the second 0.
  const bool added = !(b & 0x20);
  b |= 0x20;
  if (rc == 0 && ::pwrite(fd, &b, 1, at) != 1) rc = -1;
  // The enabled bitmap's check value (its set bits) follows the bit.
  const off_t crcAt = off_t(v & DBBLKSIZE_MASK) + 680;
  uint16_t crc = 0;
  if (rc == 0 && ::pread(fd, &crc, 2, crcAt) != 2) rc = -1;
  crc = uint16_t(crc + (added ? 1 : 0));
  if (rc == 0 && ::pwrite(fd, &crc, 2, crcAt) != 2) rc = -1;
  ::close(fd);
  return rc;
}

TestDbConnection::TestDbConnection(const std::string& base, uint32_t flags) {
  // The object hands its own address to the message callback, so it must stay where it is while
  // the context lives. Passing 0 buffers keeps the default number.
  status_ = connectPrivateUser(base, "testdb", flags, reinterpret_cast<void (*)()>(&keepMessage), this, 0,
                               &ctx_);
  // After a failed connect ctx_ may still be set; the destructor then deletes it without
  // disconnecting.
  connected_ = ctx_ && status_ == 0;
}

int TestDbConnection::disconnect(int status) {
  if (!connected_) return -1;
  // Cleared before the call, so the destructor does not disconnect again even if this attempt
  // fails. A second call gets -1.
  connected_ = false;
  return dsmUserDisconnect(ctx_, status);
}

std::vector<uint8_t> valueRow(int16_t table, int32_t value) {
  std::vector<uint8_t> buf(64);
  uint32_t len = 0;
  if (dak::recRecordInit(table, buf.data(), uint32_t(buf.size()), &len, 2) != dak::REC_OK ||
      dak::recPutLONG(buf.data(), uint32_t(buf.size()), &len, 2, 0, value, 0) != dak::REC_OK)
    return {};
  // The 64 bytes are only working room; the row is cut to the length the record routines report.
  // An empty vector means that one of them failed.
  buf.resize(len);
  return buf;
}

int makeTestTable(dak::dsmContext* ctx, int16_t table, int32_t area) {
  using namespace dak;
  bkAreaDesc* a = bkAreaDescOf(ctx, area);
  if (!a) return -1;
  omdesc d{};
  d.area = area;
  d.objectNumber = table;
  d.objectAssociateType = OM_INDEX;
  if (a->version > 1) {
    d.objectAttributes = OM_ATTR_TYPE2;
    objListEntry own{};
    own.serialNumber = static_cast<uint64_t>(bkObjSerialNum(ctx));
    own.objectType = int32_t(OM_TABLE);
    own.objectId = static_cast<uint16_t>(table);
    // The dbkey of the area's object block: block 2 at 6 record bits is 128.
    const DBKEY areaObj = BK_AREA_OBJBLOCK << a->recbits;
    const QP q = bkGetFromFreeChain(ctx, a, &own, areaObj, 0, OBJECTBLK, BK_TAKE_FIRST,
                                    BK_RMCOUNT_NONE);
    if (q == 0) return -1;
    // The dbkey is read while the buffer is still held, and the buffer is given back before the
    // list entry is added. The entry needs this dbkey, so it cannot be made earlier.
    d.objectBlock = bkBlockDbkey(bmGetBlockPointer(ctx, q), true);
    bmReleaseBuffer(ctx, q);
    own.objDbkey = d.objectBlock;
    bkObjListAddEntry(ctx, area, areaObj, &own);
  }
  // This enters the descriptor only; a test that needs the table's row in the object table adds it
  // with addObjectRow.
  return omCreate(ctx, OM_TABLE, table, &d) == 0 ? 0 : -1;
}

TestDbConnection::~TestDbConnection() {
  if (!ctx_) return;
  // The disconnect needs the context, so it comes before the deletion.
  if (connected_) disconnect();
  dsmContextDelete(ctx_);
}

namespace {

int keepWhole(void* data, int kind, const char*, int number, const char* format, char*,
              MsgArgs args) {
  SeenMessage m{kind, number, format ? format : "", {}, {}};
  // Numbers and texts go into separate lists, each in the order of the arguments; how the two were
  // mixed is not kept, and arguments of other kinds are left out.
  for (const MsgArg& a : args) {
    if (a.kind() == MsgArg::Kind::Int) m.ints.push_back(a.asInt());
    if (a.kind() == MsgArg::Kind::Text) m.texts.emplace_back(a.asText());
  }
  // Unlike keepMessage this needs a non-null `data`, which must point at a vector of SeenMessage.
  static_cast<std::vector<SeenMessage>*>(data)->push_back(std::move(m));
  return 0;
}

}  // namespace

ObjectDbSession::ObjectDbSession(int32_t blockSize, const std::vector<TestDbArea>& areas,
                                 uint32_t flags) {
  base_ = dir_ / "db";
  // Each step runs only if the one before succeeded. When the making fails there is no connection
  // at all, so a test must check for that before it uses the context.
  made_ = makeObjectDb(base_, blockSize, areas);
  if (made_ != 0) return;
  conn_ = std::make_unique<TestDbConnection>(base_, flags);
  if (conn_->status() != 0) return;
  // Replaced only after the connect, so messages of the connect itself go to the connection's own
  // record and `seen` starts with what follows.
  ctx()->msgCallback = reinterpret_cast<dsmVoidFunction>(&keepWhole);
  ctx()->msgCallbackData = &seen;
}

ObjectDbSession::~ObjectDbSession() = default;

}  // namespace daktest

// ---- the storage schema of a new database -------------------------------------------------

namespace daktest {

using namespace dak;

namespace {

// Block 2 of the first extent of a Type I area whose block 1 is taken (the
// control block, the master block) as the area's object block, for rows
// and index blocks: `blocks` the area's blocks after the headers.
int formatObjectBlockOnly(dsmContext* ctx, const std::string& path, int32_t blockSize,
                          uint16_t recbits, int64_t blocks) {
  // Both blocks are formatted in memory, but only the second is written, from the image's second
  // half. Block 1 on disk already holds the control or master block and must survive. With
  // 4096-byte blocks, 4096 bytes go to offset 8192.
  std::vector<uint8_t> image(size_t(BK_AREA_OBJBLOCK) * size_t(blockSize), 0);
  if (bkFormatAreaBlocks(image.data(), BK_AREA_OBJBLOCK, blockSize, recbits, 1, 1, blocks) != 0)
    return -1;
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return -1;
  const int rc = bkWriteAmount(ctx, path.c_str(), fd, int64_t{BK_AREA_OBJBLOCK} * blockSize,
                               size_t(blockSize), image.data() + blockSize);
  ::close(fd);
  return rc == 0 ? 0 : -1;
}

// Writes `bytes` at `offset` of block 1 of a file (the structure file's
// control block).
int patchBlockOne(const std::string& path, int32_t blockSize, size_t offset, const void* bytes,
                  size_t length) {
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return -1;
  // Only these bytes change; the rest of the block stays as it is. A short write counts as a
  // failure.
  const ssize_t n = ::pwrite(fd, bytes, length, off_t(blockSize) + off_t(offset));
  ::close(fd);
  return n == ssize_t(length) ? 0 : -1;
}

// One storage object and its partner: a table's row names its index, and the index's row names the
// table.
struct ObjectRow {
  uint32_t type;
  int16_t number;
  uint32_t associateType;
  int16_t associate;
  int32_t area;
};

// The storage objects a new database holds: the area tables in area 1,
// the object and sequence tables in area 6, each table with its index.
constexpr ObjectRow kStorageObjects[] = {
    {OM_TABLE, SYSTBL_AREA, OM_INDEX, SYSIX_AREA, DSMAREA_CONTROL},
    {OM_INDEX, SYSIX_AREA, OM_TABLE, SYSTBL_AREA, DSMAREA_CONTROL},
    {OM_TABLE, SYSTBL_EXTENT, OM_INDEX, SYSIX_EXTENT, DSMAREA_CONTROL},
    {OM_INDEX, SYSIX_EXTENT, OM_TABLE, SYSTBL_EXTENT, DSMAREA_CONTROL},
    {OM_TABLE, SYSTBL_OBJECT, OM_INDEX, SYSIX_OBJECT, DSMAREA_SCHEMA},
    {OM_INDEX, SYSIX_OBJECT, OM_TABLE, SYSTBL_OBJECT, DSMAREA_SCHEMA},
    {OM_TABLE, SYSTBL_SEQUENCE, OM_INDEX, SYSIX_SEQUENCE, DSMAREA_SCHEMA},
    {OM_INDEX, SYSIX_SEQUENCE, OM_TABLE, SYSTBL_SEQUENCE, DSMAREA_SCHEMA},
};

// Fills the schema of an open database, inside a transaction that the caller starts and commits.
// objects() must run before areas(), because the area and extent rows are entered through indexes
// whose roots objects() makes.
class SchemaWriter {
 public:
  SchemaWriter(dsmContext* ctx, int32_t blockSize) : ctx_(ctx), blockSize_(blockSize) {}

  // Roots and descriptors of every storage object, entered into the cache.
  int objects(int64_t dbRecid) {
    // All roots and descriptors are made before the first row is written: a row of the object
    // table also goes into that table's index, which has to exist by then.
    for (const ObjectRow& o : kStorageObjects) {
      omdesc d{};
      d.area = o.area;
      d.objectNumber = o.number;
      d.objectAssociateType = o.associateType;
      d.objectAssociate = o.associate;
      const bkAreaDesc* a = bkAreaDescOf(ctx_, o.area);
      if (!a) return -1;
      d.objectBlock = int64_t{BK_AREA_OBJBLOCK} << a->recbits;
      // Only an index has a root block; a table's objectRoot stays 0.
      if (o.type == OM_INDEX) {
        d.objectAttributes = OM_ATTR_UNIQUE;
        if (makeIndexRoot(ctx_, o.area, o.number, &d.objectRoot) != 0) return -1;
      }
      if (omCreate(ctx_, o.type, o.number, &d) != 0) return -1;
      descs_.push_back(d);
    }
    MSTRBLK* mb = ctx_->pdbcontext->pmstrblk;
    mb->mb_dbrecid = uint32_t(dbRecid);
    // Must be set before the rows below, since addObjectRow takes the root from the master block
    // in memory and refuses to work while it is 0.
    mb->mb_objectRoot = uint32_t(desc(OM_INDEX, SYSIX_OBJECT).objectRoot);
    for (size_t i = 0; i < std::size(kStorageObjects); ++i)
      if (objectRow(kStorageObjects[i], descs_[i]) != 0) return -1;
    return 0;
  }

  // An `_Area` row per area and an `_AreaExtent` row per extent.
  int areas(const std::string& base, const std::vector<TestDbArea>& list) {
    // The control and recovery areas are not in `list`, so their rows are written here, each with
    // a single extent.
    if (areaRows(DSMAREA_CONTROL, "Control Area", 6, 1, kControlRecbits, blockSize_,
                 {{base + ".db", 0, 1}}) != 0)
      return -1;
    if (areaRows(DSMAREA_BI, "Primary Recovery Area", 3, 1, 0, blockSize_,
                 {{base + ".b1", 0, 2}}) != 0)
      return -1;
    std::vector<TestDbArea> sorted = list;
    std::sort(sorted.begin(), sorted.end(),
              [](const TestDbArea& a, const TestDbArea& b) { return a.number < b.number; });
    for (const TestDbArea& a : sorted) {
      std::vector<Extent> extents;
      for (size_t i = 0; i < a.extentBlocks.size(); ++i) {
        const bool fixed = i + 1 < a.extentBlocks.size();
        // A fixed extent is recorded with its size in KB, header included: 32 blocks of 4096 bytes
        // are 128. The last extent may grow and is recorded with 0.
        extents.push_back({extentPath(base, a.number, int(i + 1)),
                           fixed ? a.extentBlocks[i] * blockSize_ / 1024 : 0,
                           fixed ? 1 + 32 : 1});
      }
      const std::string name = a.number == DSMAREA_SCHEMA ? "Schema Area" : "Area " + std::to_string(a.number);
      if (areaRows(a.number, name, 6, a.clusterSize, a.recbits, blockSize_, extents) != 0) return -1;
    }
    return 0;
  }

  // Needs a filled descs_, so it may be called only after objects() has succeeded. A pair that is
  // not in kStorageObjects gets the first descriptor, not an error.
  const omdesc& desc(uint32_t type, int16_t number) const {
    for (size_t i = 0; i < std::size(kStorageObjects); ++i)
      if (kStorageObjects[i].type == type && kStorageObjects[i].number == number) return descs_[i];
    return descs_.front();
  }

 private:
  struct Extent {
    std::string path;
    int64_t sizeKb;
    int32_t typeFlags;
  };

  int objectRow(const ObjectRow& o, const omdesc& d) {
    return addObjectRow(ctx_, o.type, o.number, d, nullptr);
  }

  // The rows go through structure create's own writers, with the roots
  // that objects() made.
  int areaRows(int32_t number, const std::string& name, int32_t type, uint16_t clusterSize,
               uint16_t recbits, int32_t /*blockSize*/, const std::vector<Extent>& extents) {
    int64_t root1027 = desc(OM_INDEX, SYSIX_AREA).objectRoot;
    int64_t root1028 = desc(OM_INDEX, SYSIX_EXTENT).objectRoot;
    // A root of 0 means the index was not made, and then no row is written.
    if (root1027 == 0 || root1028 == 0) return -1;
    // The area's row comes first because its rowid goes into each of its extent rows; 0 means that
    // it failed.
    const int64_t areaRowid = mvAddAreaRecord(ctx_, number, name.c_str(), type,
                                              int32_t(extents.size()), &root1027, recbits,
                                              clusterSize);
    if (areaRowid == 0) return -1;
    for (size_t i = 0; i < extents.size(); ++i)
      if (mvAddExtentRecord(ctx_, areaRowid, int32_t(i + 1), number, extents[i].sizeKb, 0,
                            extents[i].typeFlags, extents[i].path.c_str(), &root1028) != 0)
        return -1;
    return 0;
  }

  dsmContext* ctx_;
  int32_t blockSize_;
  // One descriptor for each entry of kStorageObjects, in the same order; desc() and the row loop
  // in objects() pair them by position.
  std::vector<omdesc> descs_;
};

}  // namespace

int addObjectRow(dsmContext* ctx, uint32_t type, int16_t number, const omdesc& d, int64_t* rowid) {
  const MSTRBLK* mb = ctx && ctx->pdbcontext ? ctx->pdbcontext->pmstrblk : nullptr;
  // A database from makeTestDb has a master block but an object root of 0, so it is refused here;
  // only one with a storage schema can take the row.
  if (!mb || mb->mb_objectRoot == 0) return -1;
  // A copy is passed by address, so this call leaves the root in the master block alone. `rowid`
  // may be null when the caller does not need it.
  int64_t root1026 = mb->mb_objectRoot;
  return mvBuildObjectRecord(ctx, d.area, number, int32_t(d.objectAssociateType),
                             d.objectAssociate, int32_t(type), int32_t(d.objectAttributes),
                             d.objectBlock, d.objectRoot, 0, &root1026, rowid) == 0
             ? 0
             : -1;
}

int makeIndexRoot(dsmContext* ctx, int32_t area, int16_t index, int64_t* root) {
  // A new index block of the area's object block made an empty root leaf.
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  if (!a || !root) return -1;
  *root = cxCreateMaster(ctx, area, int64_t{BK_AREA_OBJBLOCK} << a->recbits, 0, index, 1);
  return *root ? 0 : -1;
}

int makeTestIndex(dsmContext* ctx, int16_t index, int16_t table, int32_t area, bool unique,
                  uint16_t mode, omdesc* out) {
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  if (!a) return -1;
  const DBKEY obj = BK_AREA_OBJBLOCK << a->recbits;
  int32_t sp = 0;
  // The root is made in a transaction of its own, unlike makeIndexRoot, which leaves that to its
  // caller.
  if (dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr) != 0) return -1;
  const int64_t root = cxCreateMaster(ctx, area, int64_t(obj), 0, index, 1);
  // The commit is tested first so that the transaction is ended even when no root was made.
  if (dsmTransaction(ctx, &sp, DSMTXN_COMMIT, nullptr, nullptr) != 0 || root == 0) return -1;
  omdesc d{};
  d.area = area;
  d.objectNumber = index;
  d.objectBlock = obj;
  d.objectRoot = root;
  d.objectAttributes = unique ? OM_ATTR_UNIQUE : 0;
  d.objectAssociateType = OM_TABLE;
  d.objectAssociate = table;
  d.mode = mode;
  if (omCreate(ctx, OM_INDEX, index, &d) != 0) return -1;
  // Filled only on success; a caller that does not need the descriptor passes null.
  if (out) *out = d;
  return 0;
}

// Works in stages that depend on their order: the plain files, the object blocks, a full open that
// writes the schema rows, a second open that truncates the log, and last the roots patched into
// the closed files. A failure at any stage returns -1 and leaves the files as they are.
int makeObjectDb(const std::string& base, int32_t blockSize, const std::vector<TestDbArea>& areas,
                 int32_t dbRecid) {
  // At least 16 blocks and at least 32768 bytes, less the header: 31 blocks of 1024 bytes, 15 of
  // 4096. The inner max avoids a division by zero before the layout check has refused such a size.
  const int64_t controlBlocks = std::max<int64_t>(16, 32768 / std::max(blockSize, 1)) - 1;
  if (makeDatabase(base, blockSize, areas, controlBlocks) != 0) return -1;
  uint64_t enabled = 0, active = 0;
  if (fmaFeatureGetFBM(nullptr, FMA_FBM_NEW_ENABLED, int(sizeof enabled), &enabled,
                       FMA_FBM_NEW_ACTIVE, int(sizeof active), &active, 0) != 0)
    return -1;
  int64_t root1026 = 0, root1027 = 0, root1028 = 0;
  {
    dsmContext* ctx = nullptr;
    if (dsmContextCreate(&ctx) != 0) return -1;
    int rc = dbContextInit(ctx) == 0 ? formatObjectBlockOnly(ctx, base + ".db", blockSize,
                                                              kControlRecbits, controlBlocks)
                                     : -1;
    for (const TestDbArea& a : areas) {
      // Only the schema area still lacks its object block, since makeDatabase leaves it out; the
      // other areas were formatted there.
      if (rc != 0 || a.number != DSMAREA_SCHEMA) continue;
      int64_t total = 0;
      for (int64_t b : a.extentBlocks) total += b - 1;
      rc = formatObjectBlockOnly(ctx, extentPath(base, a.number, 1), blockSize, a.recbits, total);
    }
    dbContextDelete(ctx);
    dsmContextDelete(ctx);
    if (rc != 0) return -1;
  }
  {
    // The connection lives in this block only, so it is gone before the next open. On an early
    // return its destructor disconnects.
    TestDbConnection c(base, DBOPEN_FILES | DBOPEN_FULL);
    if (c.status() != 0) return -1;
    dsmContext* ctx = c.ctx();
    if (dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr) != 0) return -1;
    SchemaWriter w(ctx, blockSize);
    if (w.objects(dbRecid) != 0 || w.areas(base, areas) != 0) return -1;
    if (dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr) != 0) return -1;
    // Copied out while the writer exists, for the patches to the closed files below.
    root1026 = w.desc(OM_INDEX, SYSIX_OBJECT).objectRoot;
    root1027 = w.desc(OM_INDEX, SYSIX_AREA).objectRoot;
    root1028 = w.desc(OM_INDEX, SYSIX_EXTENT).objectRoot;
    if (c.disconnect() != 0) return -1;
  }
  {
    // The seeds' road: the log of the writes truncated by a files-only
    // open, so that the next full open finds a clean, truncated log.
    TestDbConnection t(base);
    // The tests stop at the first failure; if the truncation fails, the destructor does the
    // disconnect instead.
    if (t.status() != 0 || rlbitrnc(t.ctx(), 0, 0, 0) != 0 || t.disconnect() != 0) return -1;
  }
  // The closed database's master and control blocks get the roots, the
  // recid and the bitmaps (the close may or may not have written the copy
  // in memory: the files decide). The log of the making is gone with its
  // truncation: its reopen position and transaction ids are forgotten, so
  // that the database starts as a fresh one does (the first transaction
  // is 1 again).
  MSTRBLK mb{};
  {
    dsmContext* ctx = nullptr;
    if (dsmContextCreate(&ctx) != 0) return -1;
    // Read back from the file, so fields that the opens above changed on disk are kept, and only
    // those set below are replaced.
    int rc = dbContextInit(ctx) == 0 ? bkReadMasterBlock(ctx, base.c_str(), &mb, -1) : -1;
    if (rc == BKMB_OK) {
      mb.mb_objectRoot = uint32_t(root1026);
      mb.mb_dbrecid = uint32_t(dbRecid);
      mb.mb_fmaDBEnabled = enabled;
      mb.mb_fmaDBContent = active;
      mb.mb_fmaEnabledCRC = uint16_t(fmaGetFeatureBitMapCRC(ctx, enabled));
      mb.mb_fmaContentCRC = uint16_t(fmaGetFeatureBitMapCRC(ctx, active));
      mb.mb_lasttask = 0;
      mb.mb_flags = uint16_t(mb.mb_flags & ~(MBF_REDO_CLEAN | MBF_SKIP_RECOVER));
      mb.mb_biReopenOffset = 0;
      mb.mb_biReopenBlock = 0;
      rc = bkWriteMasterBlock(ctx, base.c_str(), &mb);
    }
    dbContextDelete(ctx);
    dsmContextDelete(ctx);
    if (rc != BKMB_OK) return -1;
  }
  // The patches copy four raw bytes each, so the 64-bit roots are narrowed into variables of that
  // size first.
  const uint32_t r27 = uint32_t(root1027), r28 = uint32_t(root1028);
  const std::string db = base + ".db";
  if (patchBlockOne(db, blockSize, offsetof(bkControlBlock, areaRoot), &r27, 4) != 0 ||
      patchBlockOne(db, blockSize, offsetof(bkControlBlock, areaExtentRoot), &r28, 4) != 0)
    return -1;
  installAreaList(base, areas);
  return 0;
}

std::vector<IndexRow> indexRows(dak::dsmContext* ctx, int32_t table, int16_t index) {
  // No key values and KEY_WHOLE make a bracket around the whole index.
  return indexRows(ctx, table, index, 0, nullptr, dak::KEY_WHOLE);
}

// Collects rowid and record of each row inside the bracket, in the order the cursor gives them. A
// failed bracket or cursor gives an empty vector, the same as a bracket without rows.
std::vector<IndexRow> indexRows(dak::dsmContext* ctx, int32_t table, int16_t index, int count,
                                const dak::recFieldValue* const* values, int op) {
  using namespace dak;
  std::vector<IndexRow> out;
  dsmKey low, high;
  std::memset(static_cast<void*>(&low), 0, sizeof low);
  std::memset(static_cast<void*>(&high), 0, sizeof high);
  if (keyBracketBuild(1, ctx, index, count, op, values, nullptr, kKeyBufferRoom, &low, kKeyBufferRoom,
                      &high) != 0)
    return out;
  cxCursorId id = -1;
  if (dsmCursorCreate(ctx, table, index, &id, 0) != 0) return out;
  // The first find uses mode 1 and every later one mode 3, which moves on from where the cursor
  // stands.
  for (int mode = 1;; mode = 3) {
    std::vector<uint8_t> buf(32000);
    dsmRecord rec{};
    rec.pbuffer = buf.data();
    rec.maxLength = uint32_t(buf.size());
    int32_t tb = 0;
    int64_t rowid = 0;
    // Any non-zero answer ends the loop, the end of the bracket and an error alike, so the rows
    // read up to then are returned in both cases.
    if (dsmCursorFindAndGet(ctx, &id, &low, &high, 0, mode, 0, &tb, &rowid, nullptr, &rec) != 0) break;
    // The buffer is made anew for each row at full size and then cut to the record's real length,
    // so a short row does not limit the one after it.
    buf.resize(rec.recLength);
    out.push_back({rowid, buf});
  }
  dsmCursorDelete(ctx, &id, 0);
  return out;
}

}  // namespace daktest
