// Log writers: routing of logged texts, the log line and prefixes written
// without a storage context, the date line, the log-file openers, the
// data-server logging context, and the key brackets of schema scans.
#include "driver/logwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/datetime.h"
#include "runtime/ditem.h"
#include "client/fdctl.h"
#include "driver/options/argglobals.h"
#include "runtime/common.h"
#include "driver/dbctl.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsgissuer.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/dblog.h"
#include "runtime/msg/msg.h"
#include "runtime/msg/msgfile.h"
#include "runtime/msg/msginst.h"
#include "runtime/msg/msgout.h"
#include "runtime/msg/procflags.h"
#include "runtime/fileio.h"
#include "runtime/loglock.h"
#include "runtime/itemstack.h"
#include "engine/index/keycomp.h"
#include "codepage/sortkey.h"
#include "runtime/stpool.h"

namespace dak {

namespace {

dblgctl current;
time_t (*clockFn)() = nullptr;

time_t now() { return clockFn ? clockFn() : std::time(nullptr); }

void putName(char* buf, const char* name) {
  std::memset(buf, ' ', kLogPrefixLen);
  std::memcpy(buf, name, std::strlen(name));
}

// Copies the digits of "%5d" so the last lands at byte 8, then ": ".
void putNumber(char* buf, int number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%5d", number);
  const size_t len = std::strlen(digits);
  for (size_t i = 0; i < 5 && i < len; ++i) {
    const char c = digits[len - 1 - i];
    if (c != ' ') buf[8 - i] = c;
  }
  buf[9] = ':';
  buf[10] = ' ';
}

// The database whose log takes an engine line: the one whose context
// issued the message, else the process's current one.
dsmContext* logContext() {
  dsmContext* issuer = dsmMsgIssuer();
  return issuer && issuer->pdbcontext ? issuer : p_dsmContext;
}

// Hands a text to the engine's database log with the class pair that
// follows its terminator (the message layer's texts are 512-byte buffers).
int engineLog(const char* text) {
  char buf[512] = {};
  const size_t n = strnlen(text, sizeof buf - 3);
  std::memcpy(buf, text, n);
  if (n < sizeof buf - 3 && text[n] == '\0' && text[n + 1] == '%') {
    buf[n + 1] = '%';
    buf[n + 2] = text[n + 2];
  }
  return dbLogMessage(logContext(), buf);
}

}  // namespace

dblgctl* dblgCurrent() { return &current; }

void dblgFollow(const dbctl* b) {
  dblgctl& c = current;
  const dbcontext* e = b ? b->engineContext : nullptr;
  c.present = b != nullptr;
  c.hasStorageCtx = b && b->storageContext;
  c.userType = e ? static_cast<uint16_t>(e->usrType) : 0;
  c.singleUser = e ? e->singleUsr != 0 : b && b->singleUser;
  c.hasShm = e && e->pdbpub && !e->privDbpub;
  c.shmGone = e && e->shmgone;
}

void dblgSetClock(time_t (*clock)()) { clockFn = clock; }

int dblgpfx(char* buf) {
  const dblgctl& c = current;
  if (!c.present) return 0;
  const int hi = c.userType >> 8;
  const char* name = nullptr;
  if ((c.userType & 0x03) && hi != 6 && hi != 7) {
    if (!c.hasServerRec || !c.hasShm) {
      std::memcpy(buf, "SERVER   : ", kLogPrefixLen);
      return kLogPrefixLen;
    }
    putName(buf, ((c.userType & 0x01) || c.serverKind == 3) ? "BROKER" : "SRV");
    putNumber(buf, c.serverNum);
    return kLogPrefixLen;
  }
  switch (hi) {
    case 0x03: name = "BIW"; break;
    case 0x04: name = "AIW"; break;
    case 0x05: name = "APW"; break;
    case 0x06: name = "WDOG"; break;
    case 0x01: name = "MON"; break;
    case 0x02: name = "BACKUP"; break;
    case 0x08: name = "DOROVO"; break;
    default: break;
  }
  if (!name) {
    if ((c.userType & 0x30) == 0x30) name = "QUIET";
    else if (hi == 0x07) name = (c.userType & 0x01) ? "OIBRKR" : "OIDRVR";
    else if (c.userType & 0x10) name = "SHUT";
    else if ((c.userType & 0x0C) && !c.singleUser) name = "Usr";
  }
  if (!name) return 0;
  putName(buf, name);
  if (c.curUserNum >= 0 && !c.shmGone) putNumber(buf, c.curUserNum);
  return kLogPrefixLen;
}

int gwlgpfx(char* buf) {
  const dblgctl& c = current;
  std::string p;
  if (!(c.userType & 0x04)) p += "(pid " + std::to_string(::getpid()) + ") ";
  if (c.gatewayBroker) {
    p += "BROKER Service: ";
    if (c.serviceName.size() > 31) p += c.serviceName.substr(0, 32) + "...";
    else p += c.serviceName;
    p += " ";
  }
  p += ": ";
  std::memcpy(buf, p.data(), p.size());
  return static_cast<int>(p.size());
}

int wrtmsg(int fd, const char* text, int len) {
  // Once a write has failed for good the routine hands back one attempt's
  // count, short or nothing, without a word: only the whole text is written.
  return writeit(fd, text, static_cast<size_t>(len)) == len ? 0 : -1;
}

int wrtdate(int fd) {
  const time_t t = now();
  char ct[32];
  if (!utctime(&t, ct)) return -1;
  std::string line = "\n" + std::string(16, ' ') + ct;
  return wrtmsg(fd, line.data(), static_cast<int>(line.size()));
}

int dblgm(const char* text) {
  dblgctl& c = current;
  ++c.timeReads;
  const time_t t = now();
  struct tm tmv {};
  utlocaltime(&t, &tmv);
  --c.timeReads;
  const int32_t day = ((tmv.tm_year + 1900) << 16) + tmv.tm_yday;

  char line[kLogLineMax + 200];
  int n = std::snprintf(line, sizeof line, "%02d:%02d:%02d ", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  n += c.gateway ? gwlgpfx(line + n) : dblgpfx(line + n);
  if (n > kLogLineMax) n = kLogLineMax;
  const size_t room = static_cast<size_t>(kLogLineMax - n);
  const size_t tl = strnlen(text, room);
  std::memcpy(line + n, text, tl);
  n += static_cast<int>(tl);
  line[n++] = '\n';

  int rc = -1;
  if (c.logOpen && c.logFd >= 0) {
    // Ordered with daklog's cut: written before its read or after the cut.
    const LogAppendLock ordered(c.logFd);
    if (c.gateway || !c.shmGone) {
      // A date line the file did not take is tried again with the next line.
      if (day != c.lastDay && wrtdate(c.logFd) == 0) c.lastDay = day;
    }
    // A line the file did not take is not logged: the router then shows
    // the text on the terminal rather than losing it.
    rc = wrtmsg(c.logFd, line, n);
  }
  if (srvfgnd) wrtmsg(1, line, n);
  return rc;
}

int logmsgw(globcntxt*, int logFlag, const char* given, int len, char) {
  // The text in the log's code page (room for threefold growth; a longer
  // result keeps what fitted).
  char text[1536] = {};
  if (len < 0) len = static_cast<int>(strnlen(given, kMsgOutMax));
  msgConvert(findLogmsgInstance()->logConv, given, len, text, static_cast<int>(sizeof text));
  if (sqlhli != 0) {
    if ((sqlhli & 0x2000) || (!logFlag && !(sqlhli & 0x4000))) return 0;
  }
  const dblgctl& c = current;
  if (c.present) {
    // With a storage context the engine writes the database log line.
    if (c.hasStorageCtx && logContext() && logContext()->pdbcontext) {
      // The engine reads the class pair ("%F", "%W") behind the text's
      // terminator: it follows the message layer's text (a 512-byte
      // buffer) and goes along behind the converted one.
      if (len + 2 < kMsgOutMax && given[len] == '\0' && given[len + 1] == '%') {
        const size_t tl = strnlen(text, sizeof text - 3);
        text[tl + 1] = '%';
        text[tl + 2] = given[len + 2];
      }
      if (engineLog(text) == 0) return 0;
    }
    // The logging context's writers join here with that layer.
    if (c.hasLoggingCtx) return 0;
    if ((c.logOpen || srvfgnd) && dblgm(text) == 0) return 0;
  }
  return fdlgm(text);
}

int dblgopn(const char* name) {
  std::string path = std::string(name ? name : "") + ".lg";
  // The database log is created for owner and group only (0640), as the
  // engine's own writer creates it; a symbolic link in its place is never
  // followed (ELOOP), or the lines would land in the file it names.
  const int mode = (!current.present || !current.hasShm || (current.userType & 0x01)) ? 0640 : 0;
  int fd = utopen(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | (mode ? O_CREAT : 0), mode ? mode : -1, 0);
  if (fd < 0) {
    msgn(2257, {path, errno});
    return -1;
  }
  current.logFd = fd;
  current.logOpen = true;
  setWellKnownFd(".lg", fd);
  return 0;
}

void dblgcls() {
  if (!current.logOpen) return;
  current.logOpen = false;
  utclose(current.logFd);
  current.logFd = -1;
  setWellKnownFd(".lg", -1);
}

const char* gwlgopn() {
  static std::string kept;
  static int keptFd = -1;
  if (keptFd >= 0) {
    current.logFd = keptFd;
    current.logOpen = true;
    return kept.c_str();
  }
  std::vector<std::string> bases;
  if (const char* d = std::getenv("DSLOGDIR"); d && *d) {
    std::string dir = d;
    if (dir.back() != '/') dir += '/';
    bases.push_back(dir + "dataserv");
  }
  bases.push_back("dataserv");
  bases.push_back("ds_" + std::to_string(::getpid()));
  for (const std::string& b : bases) {
    if (dblgopn(b.c_str()) == 0) {
      kept = b + ".lg";
      keptFd = current.logFd;
      return kept.c_str();
    }
  }
  return nullptr;
}

const char* drgwlgopn(const char* dslog) {
  static std::string kept;
  if (!kept.empty()) return kept.c_str();
  const bool unique = std::getenv("UNIQUE_DSLOG") != nullptr;
  const std::string pidName = "dataserv_" + std::to_string(::getpid());
  std::vector<std::string> candidates;
  const char* dir = std::getenv("DSLOGDIR");
  if (dslog && *dslog) {
    std::string n = dslog;
    if (unique) {
      size_t slash = n.rfind('/');
      n = (slash == std::string::npos ? std::string() : n.substr(0, slash + 1)) + pidName + ".lg";
    }
    candidates.push_back(n);
  } else if (dir && *dir) {
    std::string d = dir;
    if (d.back() != '/') d += '/';
    candidates.push_back(d + (unique ? pidName : "dataserv") + ".lg");
  }
  candidates.push_back(unique ? pidName + ".lg" : (dslog && *dslog ? dslog : "dataserv.lg"));
  candidates.push_back("ds_" + std::to_string(::getpid()) + ".lg");
  for (const std::string& c : candidates) {
    // A candidate that is a symbolic link is passed over (ELOOP): the
    // context's writers would append to whatever it names. Made for owner
    // and group only, as the database log is.
    const int fd = utopen(c.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0640, 0);
    if (fd >= 0) {
      utclose(fd);
      kept = c;
      return kept.c_str();
    }
  }
  return nullptr;
}

int drgwinitlogging(dbctl* b) {
  if (!b || !b->pool) return -1;
  auto* ctx = static_cast<dblogctx*>(ST_RENT(b->pool, sizeof(dblogctx)));
  b->loggingContext = ctx;
  const char* name = drgwlgopn(argsout_ds);
  // A name the context cannot hold whole would send the log elsewhere.
  if (!name || std::strlen(name) >= sizeof ctx->name) {
    // A context that is attached but never enabled would swallow texts.
    b->loggingContext = nullptr;
    ST_VACATE(b->pool, ctx);
    return -1;
  }
  std::strcpy(ctx->name, name);
  // The context's own initialisation and writers are absent in this
  // program: nothing opens the file.
  ctx->enabled = 1;
  ctx->numFiles = argnumlogfiles;
  ctx->threshold = arglogthreshold;
  if (ctx->threshold >= 1 && !(argdefusrtype & 0x02) &&
      (b->blockKind == 13 || b->blockKind == 30 || b->blockKind == 31) && !argweb &&
      !(pc && pc->brokerContext))
    ctx->rollOver = 1;
  return ctx->fd;
}

// ---- key brackets -------------------------------------------------------------

namespace {

// A typed item kept off the stack, with room for a short value.
struct LocalItem {
  alignas(8) uint8_t bytes[sizeof(ditem) + 16] = {};
  ditem* item() { return reinterpret_cast<ditem*>(bytes); }
};

// The component that bounds a key: before every value (flag-word bit 8,
// header 254) for the low key, after every value (bit 9, header 255) for
// the high key.
void boundary(LocalItem& li, bool high) {
  ditem* it = li.item();
  it->type = DT_RAW;
  it->state = high ? 0x200 : 0x100;
}

dbkeybkt* bracket(int32_t table, int index, int32_t value, int kind) {
  ditem *low = nullptr, *high = nullptr;
  if (dblpkys(index, value, &low, &high, kind) != 0) return nullptr;
  auto* b = static_cast<dbkeybkt*>(stkpshc(sizeof(dbkeybkt)));
  b->low = low;
  b->high = high;
  b->index = index;
  b->zero = 0;
  b->table = table;
  return b;
}

}  // namespace

int dblpkys(int index, int32_t value, ditem** low, ditem** high, int kind) {
  if (kind != 1 && kind != 2) return -1;
  // Kind 1: the value as an integer key component in sort-key form.
  LocalItem comp;
  if (kind == 1) {
    LocalItem integer;
    ditem* it = integer.item();
    it->type = DT_INTEGER;
    it->size = 16;
    it->len = sizeof value;
    std::memcpy(it->value(), &value, sizeof value);
    alignas(8) uint8_t keyBytes[sizeof(srtkey) + kSortIntMax] = {};
    auto* key = reinterpret_cast<srtkey*>(keyBytes);
    key->capacity = kSortIntMax;
    if (fmsrt(key, it, nullptr, nullptr) != 0) return -1;
    ditem* c = comp.item();
    c->type = DT_RAW;
    c->size = 16;
    c->len = static_cast<int16_t>(key->len);
    std::memcpy(c->value(), key->key(), key->len);
  }
  const int count = kind == 1 ? 2 : 1;
  void* const saved = stkpsh(0);
  ditem* keys[2] = {};
  for (int k = 0; k < 2; ++k) {
    ditem* key = stkditl(kKeyBracketList);
    LocalItem bound;
    boundary(bound, k == 1);
    if (kyinit(key, index, count, 0) != 0 || (kind == 1 && kyins(key, comp.item(), 1) != 0) ||
        kyins(key, bound.item(), count) != 0) {
      stkpop(saved);
      return -1;
    }
    stktrim(key);
    keys[k] = key;
  }
  *low = keys[0];
  *high = keys[1];
  return 0;
}

dbkeybkt* dbmemlp(int32_t table, int index, int32_t value) {
  return bracket(table, index, value, 1);
}

dbkeybkt* dballlp(int32_t table, int index) { return bracket(table, index, 0, 2); }

}  // namespace dak
