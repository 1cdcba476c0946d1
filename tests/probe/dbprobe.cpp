// The probe's calls on a database on disk. `mkdb` makes a database of Type
// I areas only (the control area, the before-image area, schema area 6 and
// data area 7) in the probe's scratch directory, writing every file through
// the storage layer's own routines: extents grown by the extension writer,
// headers and the control block by its amount writer, the master block by
// bkWriteMasterBlock; then it installs the area list the environment open
// builds its area table from. The other calls connect and disconnect,
// damage the files, and drive the connect contexts and pass-phrase records.
#include "dbprobe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmpphr.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/shpool.h"
#include "engine/env/usrctl.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/blkhdr_format.h"

namespace dak::probe {

namespace {

constexpr uint16_t kRecbits = 5;
constexpr int32_t kDataBlocks = 15;  // each data extent: the header block and 15 blocks

std::map<std::string, dsmConnectContext*> connectContexts;
std::map<std::string, dsmPassPhrase*> records;
std::map<std::string, std::vector<dbAreaListEntry>> lists;
std::map<std::string, std::vector<std::string>> listPaths;
constexpr uint32_t kFirstCreation = 1700000000;  // 2023-11-14 22:13:20 UTC
uint32_t lastCreation = 0;

std::string* scratchDir = nullptr;

void removeScratch() {
  if (scratchDir && !scratchDir->empty()) std::filesystem::remove_all(*scratchDir);
}

bool ensureScratch(std::string* scratch) {
  if (!scratch->empty()) return true;
  char tmpl[] = "/tmp/smprobe.XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  *scratch = tmpl;
  scratchDir = scratch;
  std::atexit(removeScratch);
  return true;
}

uint32_t shiftOf(int32_t size) {
  uint32_t s = 0;
  while ((int64_t{1} << s) < size) ++s;
  return s;
}

std::function<void()> breakLine;

// A freed pass-phrase record: printed with whether it was all zero.
void watchFreed(const void* memory, size_t bytes) {
  const auto* p = static_cast<const uint8_t*>(memory);
  bool zero = true;
  for (size_t i = 0; i < bytes; ++i) zero &= p[i] == 0;
  if (breakLine) breakLine();
  std::cout << "  freed record of " << bytes << " bytes, " << (zero ? "all zero" : "NOT ZERO")
            << "\n" << std::flush;
}

// The area list of database `base` (paths made from its name).
std::vector<dbAreaListEntry>& areaListOf(const std::string& base) {
  std::vector<std::string>& paths = listPaths[base];
  paths = {base + ".db", base + ".b1", base + ".d1", base + "_7.d1"};
  std::vector<dbAreaListEntry>& l = lists[base];
  l = {{DSMAREA_CONTROL, DSMAREA_TYPE_DATA, kRecbits, 1, 1, BKETYPE_DATA, paths[0].c_str()},
       {DSMAREA_BI, DSMAREA_TYPE_BI, 0, 1, 1, BKETYPE_BI, paths[1].c_str()},
       {DSMAREA_SCHEMA, DSMAREA_TYPE_DATA, kRecbits, 1, 1, BKETYPE_DATA, paths[2].c_str()},
       {7, DSMAREA_TYPE_DATA, kRecbits, 1, 1, BKETYPE_DATA, paths[3].c_str()}};
  return l;
}

// Grows one extent file through the extension writer: its header block,
// then `blocks` more (rounded by the writer), and writes its header.
int makeExtent(dsmContext* ctx, const std::string& path, uint8_t type, int32_t blockSize,
               int64_t blocks, const EXTHDR& header, int32_t recbits) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
  if (fd < 0) return -1;
  ::close(fd);
  bkExtentRecord r{type, 0, path.c_str()};
  bkAreaDesc* area = bkLoadFileTable(ctx, 1, &r);
  if (!area) return -1;
  bkExtentDesc& x = area->extents[0];
  x.blockSize = blockSize;
  x.blockShift = shiftOf(blockSize);
  x.extFirstOffset = 0;
  x.extlen = 0;
  x.openMode = BKOPEN_BUFFERED;
  int rc = bkxtnfile(ctx, &x, area, 1) == 1 ? 0 : -1;
  if (rc == 0 && blocks > 0 && bkxtnfile(ctx, &x, area, blocks) < blocks) rc = -1;
  iotbl* io = rc == 0 ? bkIOTableGet(ctx, &x, "mkdb") : nullptr;
  if (!io || bkWriteAmount(ctx, path.c_str(), io->fd, 0, sizeof header, &header) != 0) rc = -1;
  // Data blocks carry their own dbkeys, as the block reader checks.
  const int64_t total = (x.extlen >> x.blockShift) - 1;
  std::vector<uint8_t> block(static_cast<size_t>(blockSize), 0);
  for (int64_t n = 1; rc == 0 && (type & BKETYPE_KIND) == BKETYPE_DATA && n <= total; ++n) {
    if (bkReadAmount(ctx, path.c_str(), io->fd, n * blockSize, block.size(), block.data()) != 0) rc = -1;
    bkSetBlockDbkey(block.data(), n << recbits, false);
    if (rc == 0 && bkWriteAmount(ctx, path.c_str(), io->fd, n * blockSize, block.size(), block.data()) != 0)
      rc = -1;
  }
  bkFreeFileTable(area);
  bkClose(ctx);
  return rc;
}

int mkdb(const std::string& base, int32_t blockSize, std::string* out) {
  if (blockSize != 1024 && blockSize != 2048 && blockSize != 4096 && blockSize != 8192) return -1;
  dsmContext* ctx = nullptr;
  if (dsmContextCreate(&ctx) != 0 || dbContextInit(ctx) != 0) return -1;
  // Fixed, strictly later creation times: two databases of one run tell
  // their extents apart, and the messages that show the dates read the
  // same in every run.
  const uint32_t now = lastCreation = lastCreation ? lastCreation + 1 : kFirstCreation;
  EXTHDR h{};
  h.hdr[offsetof(bkBlockHeader, bk_type)] = EXTHDRBLK;
  h.dbVersion = uint16_t(DBVERSION | blockSize);
  h.creationDate[0] = h.creationDate[1] = now;
  h.lastOpenDate[0] = h.lastOpenDate[1] = now;
  const int32_t biBlocks = 16384 / blockSize;  // one cluster of 16384 bytes
  int rc = 0;
  auto extent = [&](const std::string& path, uint8_t type, uint16_t kind, int64_t blocks) {
    EXTHDR x = h;
    x.extentType = kind;
    if (rc == 0) rc = makeExtent(ctx, path, type, blockSize, blocks, x, kRecbits);
  };
  extent(base + ".db", BKETYPE_DATA, DBMSTR, 1);
  extent(base + ".b1", BKETYPE_BI, DBMBI, biBlocks);
  extent(base + ".d1", BKETYPE_DATA, DBMDB, kDataBlocks);
  extent(base + "_7.d1", BKETYPE_DATA, DBMDB, kDataBlocks);
  if (rc == 0) {
    // The control block: its first extent of area 6 is "<db>.d1".
    bkControlBlock cb{};
    cb.hdr[offsetof(bkBlockHeader, bk_type)] = CONTROLBLK;
    bkSetBlockDbkey(cb.hdr, int64_t{1} << kRecbits, false);
    std::strcpy(cb.d1PathName, ".");
    const int fd = ::open((base + ".db").c_str(), O_RDWR);
    rc = fd >= 0 && bkWriteAmount(ctx, (base + ".db").c_str(), fd, blockSize, sizeof cb, &cb) == 0 ? 0 : -1;
    if (fd >= 0) ::close(fd);
  }
  if (rc == 0) {
    MSTRBLK mb{};
    bkSetBlockDbkey(mb.mb_hdr, int64_t{1} << kRecbits, false);
    mb.mb_hdr[offsetof(bkBlockHeader, bk_type)] = MASTERBLK;
    mb.mb_dbvers = uint16_t(DBVERSION | blockSize);
    mb.mb_dbstate = DBCLOSED;
    mb.mb_crdate = now;
    mb.mb_biblksize = uint16_t(blockSize);
    mb.mb_aiblksize = uint16_t(blockSize);
    mb.mb_rlclsize = 1;
    mb.mb_bistate = BITRUNC;
    rc = bkWriteMasterBlock(ctx, base.c_str(), &mb) == BKMB_OK ? 0 : -1;
  }
  dbContextDelete(ctx);
  dsmContextDelete(ctx);
  if (rc != 0) return rc;
  const std::vector<dbAreaListEntry>& l = areaListOf(base);
  dbSetAreaList(base.c_str(), l.data(), int(l.size()));
  *out = "areas=4 blocksize=" + std::to_string(blockSize);
  return 0;
}

std::string baseOf(const std::string& scratch, const std::string& name) { return scratch + "/" + name; }

int32_t num(const std::string& s) { return static_cast<int32_t>(std::stoll(s, nullptr, 0)); }

std::string slotText(dsmContext* c) {
  dbcontext* db = c->pdbcontext;
  return std::string("user=") + (c->pusrctl ? std::to_string(c->pusrctl->uc_usrnum) : "none") +
         " connections=" + std::to_string(db ? db->connections : 0);
}

// The value of a connect-context triple: an integer of the field's width,
// a text (identifier 8), or a pass-phrase record's name (identifier 7).
int ccSet(dsmConnectContext* cc, int id, int length, const std::string& value) {
  if (value == "null") {
    const dsmConnectField f[] = {{id, length, nullptr}};
    return dsmConnectContextFieldsSet(nullptr, cc, f, 1);
  }
  if (id == DSM_CC_PASSPHRASE_TEXT) {
    const std::string text = value == "empty" ? "" : value;
    const dsmConnectField f[] = {{id, length, text.c_str()}};
    return dsmConnectContextFieldsSet(nullptr, cc, f, 1);
  }
  if (id == DSM_CC_PASSPHRASE && records.count(value)) {
    dsmPassPhrase* p = records[value];
    records.erase(value);  // the connect takes it over
    const dsmConnectField f[] = {{id, length, &p}};
    return dsmConnectContextFieldsSet(nullptr, cc, f, 1);
  }
  const int64_t v = std::stoll(value, nullptr, 0);
  const dsmConnectField f[] = {{id, length, &v}};
  return dsmConnectContextFieldsSet(nullptr, cc, f, 1);
}

}  // namespace

bool runDb(const std::vector<std::string>& w, std::string* out, int* rc,
           const std::function<dsmContext*(const std::string&)>& context, std::string* scratch,
           const std::function<void()>& lineBreak) {
  breakLine = lineBreak;
  const std::string& op = w[0];
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  if (op == "mkdb") {  // NAME [BLOCKSIZE]
    ::setenv("TZ", "UTC", 1);  // the dates in messages
    ::tzset();
    *rc = ensureScratch(scratch) ? mkdb(baseOf(*scratch, arg(1)), w.size() > 2 ? num(arg(2)) : 1024, out) : -1;
    return true;
  }
  if (op == "arealist") {  // NAME: the area list of a database made earlier
    const std::string base = baseOf(*scratch, arg(1));
    const std::vector<dbAreaListEntry>& l = areaListOf(base);
    dbSetAreaList(base.c_str(), l.data(), int(l.size()));
    *rc = 0;
    return true;
  }
  if (op == "private") {  // C NAME single|USERS: the database's name and a private environment
    dsmContext* c = context(arg(1));
    if (!c || !c->pdbcontext) {
      *rc = DSM_S_INVALID_CONTEXT;
      return true;
    }
    const std::string path = baseOf(*scratch, arg(2));
    *rc = dsmContextSetString(c, DSM_TAGCONTEXT_DBNAME, int(path.size()), path.c_str());
    dbcontext* db = c->pdbcontext;
    db->shmemFlag = 1;
    db->dbCode = 1;
    db->singleUsr = arg(3) == "single" ? 1 : 0;
    if (!db->singleUsr) {
      db->pdbpub->users = num(arg(3));
      db->pdbpub->maxServs = 0;
      db->pdbpub->totalUsers = db->pdbpub->users;
    } else {
      db->pdbpub->totalUsers = 1;
    }
    db->usrType = 0x0004;  // a self-service user
    return true;
  }
  if (op == "connect") {  // C FLAGS [CC]
    dsmContext* c = context(arg(1));
    dsmConnectContext* cc = w.size() > 3 ? connectContexts[arg(3)] : nullptr;
    *rc = dsmUserSecureConnect(c, "smprobe", uint32_t(std::stoul(arg(2), nullptr, 0)), cc);
    if (c) *out = slotText(c);
    return true;
  }
  if (op == "disconnect") {  // C [STATUS]
    dsmContext* c = context(arg(1));
    *rc = dsmUserDisconnect(c, w.size() > 2 ? num(arg(2)) : 8);
    if (c) *out = slotText(c);
    return true;
  }
  if (op == "adminstatus") {  // C INDEX
    dsmUserAdminStatusRec r{};
    *rc = dsmUserAdminStatus(context(arg(1)), num(arg(2)), &r);
    if (*rc == 0) *out = "user=" + std::to_string(r.userNumber);
    return true;
  }
  if (op == "remoteaddr") {  // C LENGTH
    const std::string addr(size_t(std::max(num(arg(2)), 0)), 'a');
    *rc = dsmUserSetRemoteAddr(context(arg(1)), num(arg(2)), addr.c_str());
    return true;
  }
  if (op == "lockfile") {  // NAME: whether the lock file exists
    *out = std::filesystem::exists(baseOf(*scratch, arg(1)) + ".lk") ? "locked" : "unlocked";
    *rc = 0;
    return true;
  }
  if (op == "damage") {  // NAME short|version|foreign OTHER|missing
    const std::string base = baseOf(*scratch, arg(1));
    std::error_code ec;
    *rc = 0;
    if (arg(2) == "short") {  // the schema area's first extent ends inside its master block
      if (::truncate((base + ".d1").c_str(), 1024 + 100) != 0) *rc = -1;
    } else if (arg(2) == "version") {  // the structure file says another format version
      const int fd = ::open((base + ".db").c_str(), O_RDWR);
      uint16_t v = 0;
      if (fd < 0 || ::pread(fd, &v, 2, 16) != 2) *rc = -1;
      v = uint16_t((v & DBBLKSIZE_MASK) | 149);
      if (fd < 0 || ::pwrite(fd, &v, 2, 16) != 2) *rc = -1;
      if (fd >= 0) ::close(fd);
    } else if (arg(2) == "foreign") {  // area 7's extent taken from another database
      std::filesystem::copy_file(baseOf(*scratch, arg(3)) + "_7.d1", base + "_7.d1",
                                 std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) *rc = -1;
    } else if (arg(2) == "keystore") {  // the master block says the database keeps a key store
      const int fd = ::open((base + ".d1").c_str(), O_RDWR);
      uint16_t v = 0;
      uint8_t b = 0;
      if (fd < 0 || ::pread(fd, &v, 2, 16) != 2) *rc = -1;
      const off_t at = off_t(v & DBBLKSIZE_MASK) + 261;
      if (fd < 0 || ::pread(fd, &b, 1, at) != 1) *rc = -1;
      b |= 0x20;
      if (fd < 0 || ::pwrite(fd, &b, 1, at) != 1) *rc = -1;
      if (fd >= 0) ::close(fd);
    } else if (arg(2) == "missing") {
      if (!std::filesystem::remove(base + "_7.d1", ec)) *rc = -1;
    } else {
      *rc = -1;
    }
    return true;
  }
  // ---- connect contexts ----
  if (op == "cccreate") {  // CC C
    dsmConnectContext*& cc = connectContexts[arg(1)];
    *rc = dsmConnectContextCreate(context(arg(2)), &cc);
    return true;
  }
  if (op == "ccset") {  // CC ID LENGTH VALUE
    *rc = ccSet(connectContexts[arg(1)], num(arg(2)), num(arg(3)), arg(4));
    return true;
  }
  if (op == "ccget") {  // CC ID LENGTH
    uint8_t buf[256] = {};
    const int length = num(arg(3));
    const dsmFieldOut f[] = {{num(arg(2)), length, buf}};
    *rc = dsmConnectContextFieldsGet(nullptr, connectContexts[arg(1)], f, 1);
    if (*rc == 0) {
      if (num(arg(2)) == DSM_CC_PASSPHRASE_TEXT) {
        *out = "\"" + std::string(reinterpret_cast<char*>(buf)) + "\"";
      } else {
        int64_t v = 0;
        std::memcpy(&v, buf, size_t(std::min(length, 8)));
        *out = std::to_string(v);
      }
    }
    return true;
  }
  if (op == "ccdelete") {
    *rc = dsmConnectContextDelete(nullptr, &connectContexts[arg(1)]);
    return true;
  }
  // ---- pass-phrase records ----
  if (op == "ppwatch") {  // on|off: print every freed record and whether it was zero
    dsmPassPhraseFreed = arg(1) == "on" ? &watchFreed : nullptr;
    *rc = 0;
    return true;
  }
  if (op == "ppcreate") {  // P CAPACITY [C]: from C's private pool, else the heap
    dsmContext* c = w.size() > 3 ? context(arg(3)) : nullptr;
    dsmStoragePool* pool = c && c->pdbcontext ? c->pdbcontext->privPool : nullptr;
    if (w.size() > 3 && arg(3) == "nocontext") pool = pdsmStoragePool;
    dsmPassPhrase*& p = records[arg(1)];
    *rc = dsmPassPhraseCreate(c, pool, &p, num(arg(2)));
    return true;
  }
  if (op == "ppset") {  // P ID LENGTH TEXT|null
    const std::string& t = arg(4);
    const dsmConnectField f[] = {{num(arg(2)), num(arg(3)), t == "null" ? nullptr : t.c_str()}};
    *rc = dsmPassPhraseFieldsSet(nullptr, records[arg(1)], f, 1);
    return true;
  }
  if (op == "ppget") {  // P ID LENGTH
    uint8_t buf[4096];
    std::memset(buf, 0x7e, sizeof buf);
    const int length = num(arg(3));
    const int id = num(arg(2));
    const dsmFieldOut f[] = {{id, length, buf}};
    *rc = dsmPassPhraseFieldsGet(nullptr, records[arg(1)], f, 1);
    if (*rc == 0) {
      if (id == DSM_PP_TEXT) {
        const size_t n = strnlen(reinterpret_cast<char*>(buf), sizeof buf);
        *out = "\"" + std::string(reinterpret_cast<char*>(buf), n) + "\"" +
               (n < sizeof buf && buf[n] == 0 ? " NUL" : "");
      } else {
        uint32_t v = 0;
        std::memcpy(&v, buf, 4);
        *out = std::to_string(v);
      }
    }
    explicit_bzero(buf, sizeof buf);
    return true;
  }
  if (op == "ppdelete") {
    *rc = dsmPassPhraseDelete(nullptr, &records[arg(1)]);
    records.erase(arg(1));
    return true;
  }
  if (op == "ppobf" || op == "ppdeobf") {
    dsmPassPhrase* p = records[arg(1)];
    *rc = op == "ppobf" ? dsmPassPhraseObfuscate(nullptr, p) : dsmPassPhraseDeobfuscate(nullptr, p);
    if (p) *out = "kind=" + std::to_string(p->kind);
    return true;
  }
  if (op == "ppshmset") {  // C P
    *rc = dsmPassPhraseShmSet(context(arg(1)), records[arg(2)], nullptr);
    return true;
  }
  if (op == "ppshmget") {  // C P|null
    *rc = dsmPassPhraseShmGet(context(arg(1)), arg(2) == "null" ? nullptr : records[arg(2)], nullptr);
    return true;
  }
  return false;
}

}  // namespace dak::probe
