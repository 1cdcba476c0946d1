// Commands on a named database that read it or its files without changing
// the database: the lock-file tests (dbusHolder, dbusBusy), the description
// report (dbusDbDescribe) and the database log's truncation (dbusDaklog,
// the daklog tool).
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <cstdio>

#include "driver/commands/cmdmsg.h"
#include "driver/commands/dbuscmds.h"
#include "driver/commands/utlctx.h"
#include "driver/dbctl.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/fma.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/bkio.h"
#include "engine/env/dbenv.h"
#include "engine/storage/dblog.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/alloc.h"
#include "runtime/datetime.h"
#include "runtime/fileio.h"
#include "runtime/loglock.h"
#include "runtime/testhold.h"

namespace dak {

namespace {

constexpr int kMsgLogUnchanged = 12866;
constexpr int kMsgLogShared = 17862;
constexpr int kMsgLogMark = 12684;
constexpr int kMsgWriteFailed = 4775;  // "Unable to write %s, %e"
constexpr int kMsgCannotOpen = 43;     // "Unable to open %s, %e"
constexpr int kMsgLogBusy = 17715;
constexpr int kMsgLogNoLock = 17710;
constexpr int kMsgLogAppending = 17705;
constexpr int kBusyInUse = 6;
constexpr int kBusyStarting = 64;
constexpr uint16_t kUserTypeLogTruncate = 0x2c00;
constexpr off_t kLogTail = 3072;
constexpr uint64_t kEncryptionBit = uint64_t{1} << FMA_ENCRYPTION;

dbcontext* engineOf(dsmContext* ctx) { return ctx ? ctx->pdbcontext : nullptr; }

// Test seam: DAKTESTLOGCUTHOLD=1 holds daklog between writing the kept lines
// and reading what other processes logged since; =2 holds it between that
// last read and the cut.
void logCutHold() { DAK_TEST_HOLD("DAKTESTLOGCUTHOLD", "logcut"); }

void say(dsmContext* ctx, const char* format, MsgArgs args = {}) {
  dsmMsgdCallBack(ctx, format, args);
}

// A table row with column widths, which message substitution does not
// have: laid out here, then shown as one text.
template <typename... A>
void sayRow(dsmContext* ctx, const char* format, A... args) {
  char line[256];
  std::snprintf(line, sizeof line, format, args...);
  say(ctx, "%s", {static_cast<const char*>(line)});
}

// The lock-file test both commands share: dblk's answer for a single-user
// open, with a lock file this process made removed again.
// Nothing stays open after it: the I/O table dblk made goes too.
// A database another process is creating has no lock file until the
// create opens it, and none again after that open: it is in use all the
// same, single-user, and no lock file is made under the create (its own
// open would then find it).
int lockTest(dsmContext* ctx, dbutlctx* u) {
  if (u) u->opened = 0;
  if (dbCreateRefused(ctx)) return kDblkSingleUser;
  int rc;
  {
    // A terminate signal waits (as for the heap) until the lock file made
    // here is gone again: the exit road knows nothing of it, and one left
    // behind says the database is in use wherever its process cannot be
    // judged gone.
    UtHeapCall lockHeld;
    rc = dblk(ctx, 1, 1);
    if (rc != kDblkSingleUser && rc != kDblkMultiUser && rc != kDblkInUse) dbunlk(ctx, engineOf(ctx));
  }
  if (u) u->opened = 0;
  bkClose(ctx);
  return rc;
}

// The master block's 32-bit dates are unsigned and widen to their value; a
// file's times are taken whole, before 1970 or past 2106 as well.
std::string timeText(time_t when) {
  char buf[64] = {};
  dbut_uttime(&when, buf);
  return buf;
}

// The status line of the log file: owner, size, last access, path.
void statusLine(dsmContext* ctx, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const passwd* pw = ::getpwuid(st.st_uid);
  const std::string owner = pw ? pw->pw_name : std::to_string(st.st_uid);
  say(ctx, "%s     %J     %s     %s",
      {owner, static_cast<long long>(st.st_size), timeText(st.st_atime),
       path});
}

// The file's size, or -1.
off_t sizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Bytes [from, to) of the file, or false.
bool readSpan(int fd, off_t from, off_t to, std::string* out) {
  out->assign(static_cast<size_t>(to - from), '\0');
  size_t got = 0;
  int err = 0;
  return to == from ||
         dbut_utReadFromFile(fd, from, out->data(), out->size(), &got, &err) == 0;
}

// What the run's start mark added to the log, `span` read from where the
// log ended before it to where it ended after, less the mark: only the
// lines other processes wrote meanwhile (whole lines: the log's writers
// append each in one write). The mark is this process's line of the mark
// text; a date line is dropped only when nobody else's line came with it.
std::string withoutOwnMark(const std::string& span) {
  const std::string own = "P-" + std::to_string(::getpid()) + " ";
  const std::string mark = "**** dakutil log start ****";
  std::string others;
  bool foreign = false;
  size_t at = 0;
  while (at < span.size()) {
    size_t end = span.find('\n', at);
    end = end == std::string::npos ? span.size() : end + 1;
    const std::string line = span.substr(at, end - at);
    at = end;
    if (line.find(own) != std::string::npos && line.find(mark) != std::string::npos) continue;
    if (line.find_first_not_of(" \n") != std::string::npos && line.compare(0, 16, std::string(16, ' ')) != 0)
      foreign = true;
    others += line;
  }
  return foreign ? others : std::string();
}

}  // namespace

int dbusHolder(dsmContext* ctx, dbutlctx* u) {
  const int rc = lockTest(ctx, u);
  return rc == kDblkInUse ? kDblkMultiUser : rc;
}

int dbusBusy(dsmContext* ctx, dbutlctx* u) {
  const int rc = lockTest(ctx, u);
  if (rc == kDblkSingleUser || rc == kDblkMultiUser) return kBusyInUse;
  if (rc == kDblkInUse) return kBusyStarting;
  return rc;
}

int dbusDbDescribe(dsmContext* ctx, dbutlctx*) {
  dbcontext* e = engineOf(ctx);
  const MSTRBLK* mbp = e ? e->pmstrblk : nullptr;
  if (!mbp) return 2;
  if (cmdListingLost(ctx)) return 2;
  const MSTRBLK mb = *mbp;  // packed: read by value
  const bool encryption = (mb.mb_fmaDBEnabled & kEncryptionBit) != 0;
  say(ctx, " ");
  say(ctx, "Vellamar Database Description");
  say(ctx, " ");
  say(ctx, "Database Name               : %s", {dbBasePath(e->pdbname)});
  say(ctx, "Version                     : %i.%i",
      {static_cast<int>(mb.mb_dbvers & 0x1ff), static_cast<int>(mb.mb_dbMinorVers)});
  say(ctx, "Block Size                  : %i", {static_cast<int>(mb.mb_dbvers & ~0x1ffu)});
  say(ctx, "Largest Cluster             : %i", {static_cast<int>(mb.mb_maxcluster)});
  say(ctx, "Create Date                 : %s", {timeText(mb.mb_crdate)});
  say(ctx, "Last Open Date              : %s", {timeText(mb.mb_oprdate)});
  say(ctx, "Prior Open Date             : %s", {timeText(mb.mb_oppdate)});
  say(ctx, "Schema Change Date          : %s", {timeText(mb.mb_timestamp)});
  say(ctx, " ");
  say(ctx, "Before Imaging information");
  say(ctx, "  Block Size                : %i", {static_cast<int>(mb.mb_biblksize)});
  say(ctx, "  Cluster Size (16K Units)  : %i", {static_cast<int>(mb.mb_rlclsize)});
  say(ctx, "  Last Open Date            : %s", {timeText(mb.mb_biopen)});
  if (encryption)
    say(ctx, "  Bi Encryption             : %s", {mb.mb_biEncId[0] ? "Enabled" : "Disabled"});
  if (mb.mb_ai.ainew != 0) {
    say(ctx, " ");
    say(ctx, "After Imaging Information");
    say(ctx, "  Block Size                : %i", {static_cast<int>(mb.mb_aiblksize)});
    say(ctx, "  Begin Date                : %s", {timeText(mb.mb_ai.aibegin)});
    say(ctx, "  Last AIMAGE NEW           : %s", {timeText(mb.mb_ai.ainew)});
    say(ctx, "  Currently Busy Area       : %i", {static_cast<int>(mb.mb_aibusy_extent)});
    say(ctx, "  Current File Number       : %i", {static_cast<int>(mb.mb_ai.aigennbr)});
    if (encryption)
      say(ctx, "  Ai Encryption             : %s", {mb.mb_aiEncId[0] ? "Enabled" : "Disabled"});
  }
  if (mb.mb_nicknm[0]) {
    const std::string nick(mb.mb_nicknm, strnlen(mb.mb_nicknm, sizeof mb.mb_nicknm));
    say(ctx, " ");
    say(ctx, "Two-phase Commit Information");
    say(ctx, "  Nickname                  : %s", {nick});
    say(ctx, "  Coordinator Priority      : %i", {static_cast<int>(mb.mb_crd)});
  }
  say(ctx, " ");
  say(ctx, "Backup Information");
  if (mb.mb_fbdate)
    say(ctx, "  Last Full Backup Date     : %s", {timeText(mb.mb_fbdate)});
  else
    say(ctx, "  Last Full Backup Date     : *** Not yet backed up ***");
  if (mb.mb_ibdate)
    say(ctx, "  Last Incremental Backup   : %s", {timeText(mb.mb_ibdate)});
  else
    say(ctx, "  Last Incremental Backup   : *** Not yet performed ***");
  say(ctx, " ");
  say(ctx, "Database Features");
  // The enabled features a user can ask about (internal ones are not
  // listed), with their active state.
  fmaFeatureArray* features = nullptr;
  if (fmaAllocFeatureArray(ctx, &features) == 0)
    fmaRetrieveFeatures(ctx, features, FMA_LIST_ENABLED);
  const int count = features ? std::min(features->count, FMA_ARRAY_CAPACITY) : 0;
  if (count > 0) {
    say(ctx, " ");
    say(ctx, "   ID   Feature                            Active  Details");
    say(ctx, "  ----  ---------------------------------  ------  -------");
    for (int i = 0; i < count; ++i) {
      const fmaFeatureExtDef& f = features->entries[i];
      const char* details =
          f.id == FMA_REPLICATION ? (mb.mb_replEnabled ? "Source database" : "Target database")
                                  : " ";
      sayRow(ctx, "  %4d  %-32.32s   %-6.3s  %s", f.id, static_cast<const char*>(f.name),
             f.stateA ? "Yes" : "No", details);
    }
    if (mb.mb_clustEnabled) sayRow(ctx, "        %-32.32s   %-6.3s", "Failover Clusters", "Yes");
    if (mb.mb_SaveKeyEvents) sayRow(ctx, "        %-32.32s   %-6.3s", "Save Key Events", "Yes");
  } else {
    say(ctx, "No special Database Capabilities enabled");
  }
  fmaFreeFeatureArray(ctx, &features);
  say(ctx, " ");
  return 0;
}

int dbusDaklog(dsmContext* ctx, dbutlctx* u) {
  if (!u || !u->operand3.has()) return 2;
  const std::string path = u->operand3.get();
  const std::string dbPath = path.size() > 3 ? path.substr(0, path.size() - 3) : path;
  const std::string lock = dbPath + ".lk";
  if (dbctl* b = curdbctl()) b->userType |= kUserTypeLogTruncate;
  if (dbcontext* e = engineOf(ctx)) e->usrType |= kUserTypeLogTruncate;
  const bool online = (u->toolMode & 1) != 0;
  struct stat st {};
  if (!online && ::lstat(lock.c_str(), &st) == 0) {
    say(ctx, "%BThe file %s exists.  This indicates one of  ", {lock});
    say(ctx, "%B  - The database is in use by another user.");
    say(ctx, "%B  - The last session terminated abnormally.");
    say(ctx, "%BTo truncate the log file while the database");
    say(ctx, "%Bis running, use the daklog -online option. ");
    say(ctx, "%BIf you are CERTAIN the database is not in use");
    say(ctx, "%Bby any user or server, simply remove the %s", {lock});
    say(ctx, "%Band try again.");
    cmdMsgn(ctx, kMsgLogUnchanged);
    return 2;
  }
  // Never through a symbolic link: the cut would rewrite the file it names.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  const int openErr = errno;
  if (fd < 0 && openErr != ENOENT) {
    // There but not to be opened (no descriptor left, no right): not "no log".
    cmdMsgn(ctx, kMsgCannotOpen, {path, openErr});
    cmdMsgn(ctx, kMsgLogUnchanged);
    return 2;
  }
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    say(ctx, "%BYou do not have a log file -- %s\n", {path});
    cmdMsgn(ctx, kMsgLogUnchanged);
    return 2;
  }
  // A log with a second name (a hard link put in the database's folder)
  // shares its bytes with another file, which the cut would rewrite.
  if (st.st_nlink != 1) {
    ::close(fd);
    cmdMsgn(ctx, kMsgLogShared, {path});
    cmdMsgn(ctx, kMsgLogUnchanged);
    return 2;
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  // One cut at a time: a second daklog would read the log while the first
  // rewrites it and cut it again to its own length, leaving a line torn in
  // two. The lock goes with the descriptor. The size is read under it.
  // The log's appends take the shared lock around each write, so that none
  // lands between the last read below and the cut.
  const int locked = utLogLockForCut(fd);
  if (locked != 0 || ::fstat(fd, &st) != 0) {
    const int err = locked != 0 ? locked : errno;
    if (err == EWOULDBLOCK)
      cmdMsgn(ctx, kMsgLogBusy, {path});
    else if (err == EBUSY)
      cmdMsgn(ctx, kMsgLogAppending, {path});
    else if (locked != 0)
      cmdMsgn(ctx, kMsgLogNoLock, {path, err});  // the file opened; its lock is what failed
    else
      cmdMsgn(ctx, kMsgCannotOpen, {path, err});
    cmdMsgn(ctx, kMsgLogUnchanged);
    return 2;
  }
  // This process's own lines (the start mark, through the log writer's
  // descriptor) are written without the lock while it is held here; the
  // flag is cleared when the descriptor, and so the lock, goes.
  struct CutHeld {
    CutHeld() { utLogCutHeld(true); }
    ~CutHeld() { utLogCutHeld(false); }
  } cutHeld;
  // The size is judged, and the tail read, as the log was found: the start
  // mark written below is not part of it, and a log too short is left
  // without a byte added.
  const off_t size = st.st_size;
  if (size < kLogTail) {
    say(ctx, "%B%s is less than 3072 bytes - truncation aborted.", {path});
    cmdMsgn(ctx, kMsgLogUnchanged);
    return 1;
  }
  const bool logOpen = dbLogOpen(ctx, dbPath.c_str()) == 0;
  auto closeLog = [&] {
    if (logOpen) dbLogClose(ctx);
  };
  // Where the start mark went, so that the cut leaves it out but keeps
  // what other processes log meanwhile.
  const off_t markFrom = logOpen ? sizeOf(fd) : size;
  if (logOpen) cmdMsgn(ctx, kMsgLogMark, {"start"});
  const off_t markTo = logOpen ? sizeOf(fd) : size;
  const char* name = u->databaseName.has() ? u->databaseName.get() : dbPath.c_str();
  // The headings and status lines are shown only: the cut keeps the log's
  // lines as they were found, and a heading logged after them would stand
  // without the status line it introduces.
  say(ctx, "The status of the log file for %s is:", {name});
  statusLine(ctx, path);
  std::vector<char> tail(static_cast<size_t>(kLogTail));
  size_t got = 0;
  int readErr = 0;
  if (dbut_utReadFromFile(fd, size - kLogTail, tail.data(), tail.size(), &got, &readErr) != 0) {
    say(ctx, "%BRead failed %d with error %d", {static_cast<int>(got), readErr});
    cmdMsgn(ctx, kMsgLogUnchanged);
    closeLog();
    return 2;
  }
  const void* nl = std::memchr(tail.data(), '\n', tail.size());
  const size_t from = nl ? static_cast<size_t>(static_cast<const char*>(nl) - tail.data())
                         : tail.size();
  // The kept lines are written over the head of the log first and the file
  // cut to them after: a process ended between the two leaves them at the
  // front and again at the end, where cutting first and writing after lost
  // them. A write that fails leaves the rest as it was, with the failure
  // said; nothing of the kept lines is lost either way.
  const size_t keep = tail.size() - from;
  size_t put = 0;
  int err = 0;
  bool written = true;
  // On a log shorter than twice the kept lines the head they are written
  // over holds part of them: a power loss that kept some of that write and
  // not the rest would leave them whole in neither place. A copy past the
  // log's end, flushed first, stays whole whatever happens to the head.
  // One that fails is taken back, the log left as it was. Where the copy
  // went is kept, so that the lines gathered for after the cut leave it out
  // (a line another process appends just before it is the cut's window).
  off_t copyAt = -1;
  // From the first write to the cut or the restore, a terminate signal
  // waits (as for the heap): ended in between, the run left the kept lines
  // at the head, the old log's rest after them with a line torn where they
  // end, and the lines again further on. The span only reads, writes,
  // flushes and cuts the one file.
  std::optional<UtHeapCall> cutUnderWay;
  cutUnderWay.emplace();
  if (keep > static_cast<size_t>(size) - keep) {
    const off_t end = std::max(sizeOf(fd), size);
    if (dbut_utWriteToFile(fd, end, tail.data() + from, keep, &put, &err) != 0) {
      written = false;
    } else if (utSync(fd, true) != 0) {
      written = false;
      err = errno;
    }
    if (written) copyAt = end;
    else (void)!::ftruncate(fd, end);
  }
  // The bytes the cut writes over, as they were: a cut that fails after
  // (a flush or the truncation refused) puts them back, so that the log is
  // left as it was found rather than with the kept lines at its head and
  // again further on, the lines between them a torn remnant.
  std::string overwritten;
  bool touched = false;
  const auto saveTo = [&](size_t to) {
    if (to <= overwritten.size()) return true;
    std::string more;
    if (!readSpan(fd, static_cast<off_t>(overwritten.size()), static_cast<off_t>(to), &more)) return false;
    overwritten += more;
    return true;
  };
  if (written && keep != 0 && !saveTo(keep)) {
    written = false;
    err = errno;
  }
  touched = written && keep != 0;
  written = written && (keep == 0 || dbut_utWriteToFile(fd, 0, tail.data() + from, keep, &put, &err) == 0);
  // The kept lines reach the disk before the cut may: a power loss that
  // kept the shorter file without them would leave the log's oldest lines
  // in their place.
  if (written && keep != 0 && utSync(fd, true) != 0) {
    written = false;
    err = errno;
  }
  if (written) {
    logCutHold();
    // Lines other processes logged since the tail was read (a command that
    // opened the database meanwhile) follow the kept lines, so the cut
    // takes none of them. They are read up to the log's end as it is now;
    // the appends wait for the lock, so nothing is written between that
    // read and the cut. The kept copy stays at the old end until the cut.
    std::string after, span;
    off_t end = markTo;
    bool whole = markFrom >= size && markTo >= markFrom && readSpan(fd, size, markFrom, &after) &&
                 readSpan(fd, markFrom, markTo, &span);
    if (whole) after += withoutOwnMark(span);
    for (off_t now = sizeOf(fd); whole && now > end; now = sizeOf(fd)) {
      std::string more;
      whole = readSpan(fd, end, now, &more);
      // This run's own copy of the kept lines is not another's line.
      if (copyAt >= end && copyAt < now) {
        const size_t at = static_cast<size_t>(copyAt - end);
        more.erase(at, std::min(keep, more.size() - at));
      }
      after += more;
      end = now;
    }
    logCutHold();
    if (!whole) {
      written = false;
      err = errno;
    } else if (!after.empty()) {
      written = saveTo(keep + after.size()) &&
                dbut_utWriteToFile(fd, static_cast<int64_t>(keep), after.data(), after.size(), &put,
                                   &err) == 0 &&
                utSync(fd, true) == 0;
      if (!written && err == 0) err = errno;
    }
    if (written && ::ftruncate(fd, static_cast<off_t>(keep + after.size())) != 0) {
      written = false;
      err = errno;
    }
  }
  bool restored = false;
  if (!written && touched) {
    const int cause = err != 0 ? err : errno;
    size_t back = 0;
    int backErr = 0;
    restored = dbut_utWriteToFile(fd, 0, overwritten.data(), overwritten.size(), &back, &backErr) == 0 &&
               utSync(fd, true) == 0;
    // The copy of the kept lines past the old end goes too, where it can
    // and nobody's line followed it (an append that waited out the lock).
    if (restored && copyAt >= 0 && sizeOf(fd) == copyAt + static_cast<off_t>(keep))
      (void)!::ftruncate(fd, copyAt);
    err = cause;
  }
  cutUnderWay.reset();
  closer.fd = -1;
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  utLogCutHeld(false);
  if (!written) {
    say(ctx, "%BLog file truncation failed. %d", {err});
    cmdMsgn(ctx, kMsgWriteFailed, {path, err != 0 ? err : EIO});
    if (!touched || restored) cmdMsgn(ctx, kMsgLogUnchanged);
    closeLog();
    return 2;
  }
  if (::stat(path.c_str(), &st) == 0) {
    say(ctx, "The status of the log file for %s is now:", {name});
    statusLine(ctx, path);
  }
  if (logOpen) {
    cmdMsgn(ctx, kMsgLogMark, {"end"});
    dbLogClose(ctx);
  }
  return 0;
}

}  // namespace dak
