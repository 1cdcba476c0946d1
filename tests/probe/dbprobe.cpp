// The probe's calls on a database on disk. `mkdb` makes a database in the
// probe's scratch directory through the test-database library
// (support/testdb.h, `makeObjectDb`: the storage objects, area and extent
// rows and the feature bitmaps structure create writes): Type I areas 6
// and 7, with Type II areas when asked;
// the area list stays known for `arealist`. The other calls connect and
// disconnect, damage the files, and drive the connect contexts and
// pass-phrase records.
#include "dbprobe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
#include "engine/log/rlnotetrace.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/blkhdr_format.h"
#include "support/testdb.h"

namespace dak::probe {

namespace {

std::map<std::string, dsmConnectContext*> connectContexts;
std::map<std::string, dsmPassPhrase*> records;
// The areas of each database made, by its path without ".db".
std::map<std::string, std::vector<daktest::TestDbArea>> layouts;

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

// One area of the area-list form of `mkdb`: N/CLUSTER/RECBITS/BLOCKS[+BLOCKS...][/MAXKB].
bool parseArea(const std::string& text, daktest::TestDbArea* a) {
  std::vector<std::string> f;
  for (size_t at = 0;;) {
    const size_t slash = text.find('/', at);
    f.push_back(text.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (f.size() != 4 && f.size() != 5) return false;
  try {
    a->number = std::stoi(f[0]);
    a->clusterSize = uint16_t(std::stoi(f[1]));
    a->recbits = uint16_t(std::stoi(f[2]));
    a->extentBlocks.clear();
    for (size_t at = 0; at <= f[3].size();) {
      size_t plus = f[3].find('+', at);
      if (plus == std::string::npos) plus = f[3].size();
      a->extentBlocks.push_back(std::stoll(f[3].substr(at, plus - at)));
      at = plus + 1;
    }
    a->maxKb = f.size() == 5 ? std::stoll(f[4]) : 0;
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// NAME [BLOCKSIZE] [type2 | AREA...]: the Type I areas, with Type II ones
// added (an area given replaces the default of its number).
int mkdb(const std::string& base, const std::vector<std::string>& w, std::string* out) {
  const int32_t blockSize = w.size() > 2 ? int32_t(std::stoll(w[2], nullptr, 0)) : 1024;
  std::vector<daktest::TestDbArea> areas = daktest::typeOneAreas();
  if (w.size() > 3 && w[3] == "type2") {
    areas = daktest::typeTwoAreas();
  } else {
    for (size_t i = 3; i < w.size(); ++i) {
      daktest::TestDbArea a;
      if (!parseArea(w[i], &a)) return -1;
      std::erase_if(areas, [&](const daktest::TestDbArea& o) { return o.number == a.number; });
      areas.push_back(a);
    }
  }
  // The notes of the schema rows' writes are the database's making, not
  // the script's: the trace sleeps meanwhile.
  const rlNoteTraceFn trace = rlSetNoteTrace(nullptr);
  const int rc = daktest::makeObjectDb(base, blockSize, areas);
  rlSetNoteTrace(trace);
  if (rc != 0) return rc;
  layouts[base] = areas;
  *out = "areas=" + std::to_string(areas.size() + 2) + " blocksize=" + std::to_string(blockSize);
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
  if (op == "mkdb") {  // NAME [BLOCKSIZE] [type2 | AREA...]
    ::setenv("TZ", "UTC", 1);  // the dates in messages
    ::tzset();
    *rc = ensureScratch(scratch) ? mkdb(baseOf(*scratch, arg(1)), w, out) : -1;
    return true;
  }
  if (op == "arealist") {  // NAME [type2]: the area list of a database made earlier
    const std::string base = baseOf(*scratch, arg(1));
    const auto made = layouts.find(base);
    // Made by another process: the layout the script names.
    const std::vector<daktest::TestDbArea> other =
        arg(2) == "type2" ? daktest::typeTwoAreas() : daktest::typeOneAreas();
    daktest::installAreaList(base, made != layouts.end() ? made->second : other);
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
  if (op == "damage") {  // NAME short|version|foreign OTHER|missing [AREA]|unreadable [AREA]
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
      *rc = daktest::markKeyStore(base);
    } else if (arg(2) == "missing" || arg(2) == "unreadable") {
      // The first extent of area 7, or of the area given, gone; or a
      // directory in its place, which no open for reading or writing takes
      // (a file without read rights would not stop a privileged user).
      const std::string extent = daktest::extentPath(base, arg(3).empty() ? 7 : num(arg(3)), 1);
      if (!std::filesystem::remove(extent, ec)) *rc = -1;
      if (*rc == 0 && arg(2) == "unreadable" && !std::filesystem::create_directory(extent, ec))
        *rc = -1;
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
