// The lock file: create, test, update, verify, remove.
#include "engine/storage/bklkfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "engine/env/dbuserr.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/lkfile_format.h"
#include "runtime/alloc.h"
#include "runtime/checksum.h"
#include "runtime/fileio.h"
#include "runtime/fsops.h"
#include "runtime/leftovers.h"
#include "runtime/msg/msgerr.h"
#include "runtime/sysinfo.h"
#include "runtime/testhold.h"

namespace dak {

namespace {

constexpr int kMsgCreateFailed = 43;
constexpr int kMsgSingleUser = 263;
constexpr int kMsgMultiUser = 276;
constexpr int kMsgOpenLock = 316;
constexpr int kMsgOpenLockNoFiles = 17585;
constexpr int kMsgUnknownMode = 331;
constexpr int kMsgNoHost1 = 528;
constexpr int kMsgNoHost2 = 529;
constexpr int kMsgNoHost3 = 530;
constexpr int kMsgNoHost4 = 531;
constexpr int kMsgNoHost5 = 532;
constexpr int kMsgShortMode = 1383;
constexpr int kMsgWriteFailed = 3707;
constexpr int kMsgOpenForUpdate = 4029;
constexpr int kMsgShortField = 4191;
constexpr int kMsgOtherHost = 4192;
constexpr int kMsgOtherPid = 4193;
constexpr int kMsgReplaced = 17250;
constexpr int kMsgUnflushed = 17251;
constexpr int kMsgNotRemoved = 17850;
constexpr int kMsgBadMode = 17254;

constexpr size_t kPathBuffer = 256;
constexpr int kEntries = 240;

// The process's kept lock-file descriptors by the CRC of their path.
struct LkEntry {
  int32_t fd = -1;  // -1 free: 0 is a descriptor like any other
  uint16_t crc;
};
LkEntry lkstr[kEntries];
std::mutex lkstrLatch;

// The table under its latch. The exit road of a terminate signal removes
// the lock files this process holds through the same latch, so a handler
// that landed here would wait on it for ever: it waits instead, as for the
// heap, until the latch is given back (the mark is made first, so it ends
// after the unlock and runs what waited then).
struct LkLatch {
  UtHeapCall signalsWait;
  std::lock_guard<std::mutex> hold{lkstrLatch};
};

// The lock path; a path that does not fit ends the call (message 332).
std::string lockPath(dsmContext* ctx, const char* dbPath) {
  std::string p = std::string(dbPath ? dbPath : "") + ".lk";
  if (p.size() >= kPathBuffer)
    dbUserError(ctx, DBUT_NAME_TOO_LONG, 0, 1, {static_cast<int>(kPathBuffer), p});
  return p;
}

uint16_t crcOf(const std::string& p) {
  return dbut_calc_crc(0, reinterpret_cast<const uint8_t*>(p.data()), static_cast<int32_t>(p.size()));
}

bool usable(int32_t fd) { return fd >= 0; }

int keptFd(uint16_t crc) {
  LkLatch latched;
  for (const LkEntry& e : lkstr)
    if (e.crc == crc && usable(e.fd)) return e.fd;
  return -1;
}

// Test seams (runtime/testhold.h): with DAKTESTLKHOLD=N the N-th lock file
// this process makes is held inside the table's latch, with
// DAKTESTLKHOLDNEW=N once it exists and before its record is written.
void testHoldInLatch() { DAK_TEST_HOLD("DAKTESTLKHOLD", "lk"); }
void testHoldNew() { DAK_TEST_HOLD("DAKTESTLKHOLDNEW", "lk"); }

bool remember(int fd, uint16_t crc) {
  LkLatch latched;
  testHoldInLatch();
  for (LkEntry& e : lkstr) {
    if (e.fd < 0) {
      e.fd = fd;
      e.crc = crc;
      return true;
    }
  }
  return false;
}

void forget(uint16_t crc) {
  LkLatch latched;
  for (LkEntry& e : lkstr) {
    if (e.crc == crc && usable(e.fd)) {
      ::close(e.fd);
      e.fd = -1;
      e.crc = 0;
      return;
    }
  }
}

void thisHost(char* buf, size_t size) {
  std::memset(buf, 0, size);
  if (dbut_utgethostname(buf, size - 1) != 0) std::memset(buf, 0, size);
}

// False after a short read, with `err` the error its message names.
bool readAt(int fd, int64_t off, void* buf, size_t size, int& err) {
  size_t got = 0;
  err = 0;
  if (dbut_utReadFromFile(fd, off, buf, size, &got, &err) == 0) return true;
  err = msgReadError(err);
  return false;
}

bool readAt(int fd, int64_t off, void* buf, size_t size) {
  int err = 0;
  return readAt(fd, off, buf, size, err);
}

// Errors of flock that say the file system has no locks, not that another
// process holds one.
bool locksUnsupported(int err) {
  return err == ENOLCK || err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP;
}

// A lock file without a whole record is left by a power loss between its
// making in place and the flush of its record (createWhole), its maker
// gone; every open would refuse it (1383, or 263 naming a process id of
// nobody) until it was removed by hand. It is taken for stale as a hidden
// leftover is: nobody holds its flock (the caller has it, `flocked`), it
// is at least kLeftoverAge old, so that a maker elsewhere is not between
// the making and the record, and the part of the host name it holds names
// no other host, whose locks are never judged here. On a file system
// without locks no flock says the maker is gone: the record must then
// name it, a process id that is gone on this host (whose name the host
// bytes there are); one too short to say so stays.
bool isTornLock(int fd, bool flocked);

// Tests the lock at `lk`; a stale lock is removed while this process holds
// its flock.
int testLock(dsmContext* ctx, const std::string& lk) {
  int err = 0;
  const int fd = dbut_utOsOpen(lk.c_str(), O_RDONLY, -1, UTOPEN_NOWAIT, &err);
  if (fd < 0) {
    if (err == ENOENT) return LKTEST_NONE;
    // A name the file layer refuses (a wildcard, a tab, a line end) names no
    // lock any opener could have made: the open of the database's own files
    // then says why it fails, with no fatal end.
    if (err == EINVAL && dbut_utCheckFname(lk.c_str()) != 0) return LKTEST_NONE;
    // Out of descriptors (the process's open-file limit, or the system's)
    // says nothing of the lock: the open fails with that, no fatal end
    // with a core and a stack trace.
    if (err == EMFILE || err == ENFILE) {
      bkMsgn(ctx, kMsgOpenLockNoFiles, {lk, err});
      return LKTEST_NOFILES;
    }
    bkFatalMsgn(ctx, kMsgOpenLock, {lk, err});
  }
  // A folder opens for reading too: it is no lock file, as a named pipe
  // (refused by the open above) is not; its reads would call it too short.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    bkFatalMsgn(ctx, kMsgOpenLock, {lk, UT_ENOTREG});
  }
  // Whoever holds the file's flock has the database open now.
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  const int flockErr = locked ? 0 : errno;
  const bool held = !locked && flockErr == EWOULDBLOCK;
  const bool noLocks = !locked && locksUnsupported(flockErr);
  int result;
  int32_t mode = 0, pid = 0;
  if ((locked || noLocks) && isTornLock(fd, locked)) {
    result = LKTEST_NONE;
  } else if (!readAt(fd, 0, &mode, 4)) {
    bkMsgn(ctx, kMsgShortMode, {lk});
    result = LKTEST_SHORT;
  } else if (mode != 0 && mode != LKMODE_SINGLE && mode != LKMODE_MULTI &&
             mode != LKMODE_MULTI_CREATED) {
    // Not a mode any opener writes: handed back raw it could pass for
    // another answer (0 would remove the file, 3 and 4 name other faults).
    bkMsgn(ctx, kMsgBadMode, {lk, mode});
    result = LKTEST_BADMODE;
  } else if (!readAt(fd, 4, &pid, 4) || pid == 0) {
    result = mode;
  } else {
    char mine[LKFILE_HOST_SIZE], theirs[LKFILE_HOST_SIZE] = {};
    thisHost(mine, sizeof mine);
    if (!readAt(fd, 8, theirs, LKFILE_HOST_SIZE)) {
      result = mode;
    } else if (theirs[0] == '\0') {
      result = LKTEST_NOHOST;
    } else {
      theirs[LKFILE_HOST_SIZE - 1] = '\0';
      // A negative id names a process group (-1 every process): never an owner.
      // The flock is what proves the owner alive: it holds it from the
      // file's making to its removal, and the system gives it up when the
      // owner ends, however it ends. A record whose flock this process could
      // take names a process that is gone, though its id may name another,
      // live process now (ids are handed out again, after a restart or
      // within the same boot). Only where the file system has no locks does
      // the process id decide. A record naming another host stays: a flock
      // may not reach across hosts.
      const bool here = pid > 0 && ::strcasecmp(theirs, mine) == 0;
      const bool dead = here && (locked || (::kill(pid, 0) != 0 && errno == ESRCH));
      result = dead ? LKTEST_NONE : mode;
    }
  }
  if (result == LKTEST_NONE && held) result = mode != 0 ? mode : LKTEST_SHORT;
  if (result == LKTEST_NONE) {
    // Removed only while this process holds the file's flock and the path
    // still names the file that was examined.
    forget(crcOf(lk));
    if (utNamesFile(lk.c_str(), fd)) ::unlink(lk.c_str());
  }
  ::close(fd);
  return result;
}

constexpr int kLkWriteFailed = -2;

// A hidden file without a whole record is taken for a leftover only once
// it is this old: its maker, on another host sharing the directory, may be
// between the file's making and its record.
constexpr time_t kLeftoverAge = 60;

// Whether the hidden file open on `fd` is a leftover that may go: nobody
// holds its flock (its maker holds one from just after making it to the
// end; taken here, it is held until the removal); a whole record naming
// this host, or no whole record and older than kLeftoverAge.
// On a file system without locks the same judgement holds without the
// flock: its maker's process id, in the name, is gone here (the walk
// checked), and a record naming this host says the maker was here; with
// no whole record, a maker elsewhere held up past kLeftoverAge before its
// record would find its file gone at the link, and refuse its open (43).
bool isLeftover(int fd, const struct stat& st) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && !locksUnsupported(errno)) return false;
  bkLockFile rec{};
  if (st.st_size >= static_cast<off_t>(LKFILE_SIZE) && readAt(fd, 0, &rec, LKFILE_SIZE)) {
    char mine[LKFILE_HOST_SIZE];
    thisHost(mine, sizeof mine);
    rec.host[LKFILE_HOST_SIZE - 1] = '\0';
    return mine[0] != '\0' && ::strcasecmp(rec.host, mine) == 0;
  }
  return std::time(nullptr) - st.st_mtime >= kLeftoverAge;
}

bool isTornLock(int fd, bool flocked) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= static_cast<off_t>(LKFILE_SIZE))
    return false;
  if (std::time(nullptr) - st.st_mtime < kLeftoverAge) return false;
  bkLockFile rec{};
  const size_t size = static_cast<size_t>(st.st_size);
  if (size != 0 && !readAt(fd, 0, &rec, size)) return false;
  if (size <= offsetof(bkLockFile, host)) return flocked;
  // The host bytes there are: a name ended within them must be this host's,
  // and one cut short the start of it.
  const size_t have = size - offsetof(bkLockFile, host);
  const size_t named = ::strnlen(rec.host, have);
  if (named == 0) return flocked;
  char mine[LKFILE_HOST_SIZE];
  thisHost(mine, sizeof mine);
  const bool here = named == have
                        ? ::strncasecmp(rec.host, mine, named) == 0
                        : ::strlen(mine) == named && ::strncasecmp(rec.host, mine, named) == 0;
  if (!here) return false;
  if (flocked) return true;
  // A negative id names a process group (-1 every process): never an owner.
  return rec.pid > 0 && ::kill(rec.pid, 0) != 0 && errno == ESRCH;
}

// Lock files this process is making now (createWhole): with another
// making under way a hidden file of this process's id may be its own.
std::atomic<int> makingNow{0};

// Removes the hidden files that makers killed between the record and the
// link left beside the lock at `lk` (createWhole): only names of exactly
// that form, in the lock's own directory, of a process not alive here or
// of this process when it makes no other lock file now (an earlier process
// with this id left it); symbolic links and everything else stay.
void removeLeftovers(const std::string& lk) {
  const size_t slash = lk.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : lk.substr(0, slash + 1);
  utRemoveLeftovers(dir, ".lk.", ".new", makingNow.load() <= 1, isLeftover);
}

// Writes the record into a fresh file of `fd`, under its flock, and flushes
// it: the record reaches the disk before the lock's name may (linked) or
// before the open goes on (made in place), so that a power loss leaves an
// empty or partial lock file only while it is being made. False with
// `*err` set. Testers of a file still empty hold its flock only for a moment.
bool writeRecord(dsmContext* ctx, int fd, const std::string& path, const bkLockFile& rec, int* err) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  testHoldNew();
  size_t put = 0;
  if (dbut_utWriteToFile(fd, 0, &rec, LKFILE_SIZE, &put, err) != 0) return false;
  bkCrashTry(ctx, "bkioLkWrite", path.c_str());
  if (bkioFunctions.sync(fd) == 0) return true;
  *err = errno;
  return false;
}

// Makes the lock file at `lk` with its whole record: the record is written
// into a new file beside it, which is then linked under the lock's name (the
// link fails if the name exists, as the exclusive create does). A process
// killed part way, which no handler can hold back, so leaves at most a
// hidden file beside the lock and never an empty lock file (a power loss
// neither: the record is flushed before the link), which every
// later open would refuse as too short (1383) until someone removed it by
// hand. A file system without links gets the lock file made in place, its
// record flushed before the open goes on.
// Answers the descriptor, holding the file's flock, or a negative value
// with `*err` set: kLkWriteFailed when the record could not be written.
int createWhole(dsmContext* ctx, const std::string& lk, const bkLockFile& rec, int* err) {
  // The name is checked as the file layer checks every name it opens: the
  // link below does not go through it.
  if (dbut_utCheckFname(lk.c_str()) != 0) {
    *err = EINVAL;
    return -1;
  }
  static std::atomic<int> serial{0};
  struct Making {
    Making() { ++makingNow; }
    ~Making() { --makingNow; }
  } making;
  const size_t slash = lk.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : lk.substr(0, slash + 1);
  const std::string tmp = dir + ".lk." + std::to_string(dbut_utgetpid()) + "." +
                          std::to_string(serial++) + ".new";
  removeLeftovers(lk);
  // A file of this name is one a dead process of the same id left behind.
  ::unlink(tmp.c_str());
  int fd = dbut_utOsOpen(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0444, 0, err);
  if (fd >= 0) {
    if (!writeRecord(ctx, fd, tmp, rec, err)) {
      ::unlink(tmp.c_str());
      ::close(fd);
      return kLkWriteFailed;
    }
    const int linked = ::link(tmp.c_str(), lk.c_str());
    const int linkErr = errno;
    ::unlink(tmp.c_str());
    if (linked == 0) return fd;
    ::close(fd);
    if (linkErr != EPERM && linkErr != ENOTSUP && linkErr != EOPNOTSUPP && linkErr != ENOSYS) {
      *err = linkErr;
      return -1;
    }
  }
  // No new file beside the lock, or no links there: the lock file itself,
  // created exclusively and written in place.
  fd = dbut_utOsOpen(lk.c_str(), O_RDWR | O_CREAT | O_EXCL, 0444, 0, err);
  if (fd < 0) return -1;
  // A power loss while the database is open then leaves the whole record,
  // whose dead process makes it stale at once and whose host name keeps
  // another host's lock from being judged here. Only a loss before the
  // flush leaves it short, taken over once old (isTornLock).
  if (!writeRecord(ctx, fd, lk, rec, err)) {
    // The file goes before the message: writing the message can itself end
    // the process (its output on a full disk or a closed pipe), and a file
    // left part-written refuses every later open as held or too short.
    if (utNamesFile(lk.c_str(), fd)) ::unlink(lk.c_str());
    ::close(fd);
    return kLkWriteFailed;
  }
  return fd;
}

}  // namespace

int bkioTestLkFile(dsmContext* ctx, const char* dbPath) {
  return testLock(ctx, lockPath(ctx, dbPath));
}

int bkioCreateLkFile(dsmContext* ctx, int mode, const char* dbPath, int report) {
  const std::string lk = lockPath(ctx, dbPath);
  const int tested = testLock(ctx, lk);
  switch (tested) {
    case LKTEST_NONE:
      break;
    case LKMODE_SINGLE:
      if (report) bkMsgn(ctx, kMsgSingleUser, {dbPath});
      return tested;
    case LKMODE_MULTI:
    case LKMODE_MULTI_CREATED:
      if (report) bkMsgn(ctx, kMsgMultiUser, {dbPath});
      return tested;
    case LKTEST_NOHOST:
      bkMsgn(ctx, kMsgNoHost1, {lk});
      bkMsgn(ctx, kMsgNoHost2);
      bkMsgn(ctx, kMsgNoHost3);
      bkMsgn(ctx, kMsgNoHost4);
      bkMsgn(ctx, kMsgNoHost5, {lk});
      return tested;
    case LKTEST_SHORT:
      return tested;
    case LKTEST_NOFILES:
      return -1;
    case LKTEST_BADMODE:
      // Bytes on disk that no opener wrote say nothing of this process: the
      // open is refused with the file left for the administrator, not ended
      // as fatal with a core and a trace file.
      bkMsgn(ctx, kMsgUnknownMode, {dbPath});
      return -1;
    default:
      bkFatalMsgn(ctx, kMsgUnknownMode, {dbPath});
  }
  int err = 0;
  // From the file's making to the end, a handler waits (as for the heap): a
  // terminate signal would otherwise end the process with the file empty,
  // which every later open refuses as too short (1383), where a whole record
  // naming this process is taken for stale once it is gone.
  UtHeapCall whole;
  bkLockFile rec{};
  rec.mode = mode == LKMODE_MULTI ? LKMODE_MULTI_CREATED : mode;
  rec.pid = dbut_utgetpid();
  thisHost(rec.host, sizeof rec.host);
  const int fd = createWhole(ctx, lk, rec, &err);
  if (fd == kLkWriteFailed) {
    bkMsgn(ctx, kMsgWriteFailed, {lk, err});
    return -1;
  }
  if (fd < 0) {
    bkMsgn(ctx, kMsgCreateFailed, {lk, err});
    return -1;
  }
  if (!utNamesFile(lk.c_str(), fd)) {
    // Another opener removed this file as stale before it was complete and
    // made its own: that one has the database.
    bkMsgn(ctx, kMsgReplaced, {lk});
    ::close(fd);
    return -1;
  }
  // The name is made durable before the open goes on: else a power loss
  // could take the lock away from a database whose files the open then
  // changed, or, where the file system outlives its clients, while they
  // still have it open. Not durable, it is no lock: the open is refused.
  bkCrashTry(ctx, "bkioLkLink", lk.c_str());
  if (bkioSyncFolderOf(lk) != 0) {
    err = errno;
    if (utNamesFile(lk.c_str(), fd)) ::unlink(lk.c_str());
    ::close(fd);
    bkMsgn(ctx, kMsgWriteFailed, {lk, err});
    return -1;
  }
  if (!remember(fd, crcOf(lk))) {
    // No room to keep it: the lock cannot be held for the open's life.
    ::unlink(lk.c_str());
    ::close(fd);
    bkMsgn(ctx, kMsgCreateFailed, {lk, EMFILE});
    return -1;
  }
  return 0;
}

int bkioUpdateLkFile(dsmContext* ctx, int mode, int pid, const char* host, const char* dbPath) {
  const std::string lk = lockPath(ctx, dbPath);
  // The host field is written whole, the name and zeros after it: a shorter
  // name must not leave the tail of the one before. A name the field cannot
  // hold with its terminator is refused before anything is written.
  char hostField[LKFILE_HOST_SIZE] = {};
  if (host) {
    const size_t len = std::strlen(host);
    if (len >= LKFILE_HOST_SIZE) {
      bkMsgn(ctx, kMsgWriteFailed, {lk, ENAMETOOLONG});
      return -1;
    }
    std::memcpy(hostField, host, len);
  }
  // The kept descriptor stays open: closing it would give up the flock.
  int fd = keptFd(crcOf(lk));
  const bool own = fd == -1;
  int err = 0;
  if (own) {
    // The lock file is only ever made as a file of its own: a symbolic link
    // in its place is not followed, or the fields would be written over
    // the head of whatever it names.
    fd = dbut_utOsOpen(lk.c_str(), O_RDWR | O_NOFOLLOW, -1, UTOPEN_NOWAIT, &err);
    if (fd < 0) {
      bkMsgn(ctx, kMsgOpenForUpdate, {lk, err});
      return -1;
    }
  }
  size_t put = 0;
  int rc = 0;
  const int32_t m = mode, p = pid;
  if (mode != 0) rc = dbut_utWriteToFile(fd, 0, &m, 4, &put, &err);
  if (rc == 0 && pid != 0) rc = dbut_utWriteToFile(fd, 4, &p, 4, &put, &err);
  if (rc == 0 && host) rc = dbut_utWriteToFile(fd, 8, hostField, sizeof hostField, &put, &err);
  // On a network file system the close is where a write the server refused
  // is reported; a lock file whose mode did not reach it misleads the others.
  if (own && utclose(fd) != 0 && rc == 0) {
    rc = -1;
    err = errno;
  }
  if (rc != 0) {
    bkMsgn(ctx, kMsgWriteFailed, {lk, err});
    return -1;
  }
  return 0;
}

int bkioVerifyLkFile(dsmContext* ctx, int pid, const char* dbPath) {
  const std::string lk = lockPath(ctx, dbPath);
  int fd = keptFd(crcOf(lk));
  const bool own = fd == -1;
  int err = 0;
  if (own) {
    fd = dbut_utOsOpen(lk.c_str(), O_RDONLY, -1, UTOPEN_NOWAIT, &err);
    if (fd < 0) {
      bkMsgn(ctx, kMsgOpenForUpdate, {lk, err});
      return -1;
    }
  }
  int32_t mode = 0, filePid = 0;
  char host[LKFILE_HOST_SIZE] = {};
  int result = 0;
  const char* field = nullptr;
  if (!readAt(fd, 0, &mode, 4, err)) field = "MODE";
  else if (!readAt(fd, 4, &filePid, 4, err)) field = "PID";
  else if (!readAt(fd, 8, host, LKFILE_HOST_SIZE, err)) field = "HOSTNAME";
  if (field) {
    bkMsgn(ctx, kMsgShortField, {field, lk, err});
    result = -1;
  } else if (filePid != pid) {
    bkMsgn(ctx, kMsgOtherPid, {lk, filePid, pid});
    result = -1;
  } else {
    char mine[LKFILE_HOST_SIZE];
    thisHost(mine, sizeof mine);
    host[LKFILE_HOST_SIZE - 1] = '\0';
    if (::strcasecmp(host, mine) != 0) {
      bkMsgn(ctx, kMsgOtherHost, {lk, host, mine});
      result = -1;
    }
  }
  if (own) ::close(fd);
  return result;
}

int bkioRemoveLkFile(dsmContext* ctx, int, const char* dbPath) {
  const std::string lk = lockPath(ctx, dbPath);
  // Unlinked before the kept descriptor (and its flock) is given up, so no
  // tester can find this file unheld. A file at the name that is not the
  // one this process holds (another opener's, made after this one's was
  // taken away) is left alone.
  const int held = keptFd(crcOf(lk));
  int rc = -1;
  if (held < 0 || utNamesFile(lk.c_str(), held)) {
    rc = bkioFunctions.unlink(lk.c_str());
    // Gone already is no lock left behind; any other failure leaves the
    // file, which the close must not pass over as a clean end.
    if (rc != 0 && errno != ENOENT) {
      const int err = errno;
      bkMsgn(ctx, kMsgNotRemoved, {lk, err});
      forget(crcOf(lk));
      errno = err;
      return LKREMOVE_FAILED;
    }
  }
  // The removal is made durable while the flock is still held: a power
  // loss after a clean close must not bring back a lock file.
  if (rc == 0) {
    bkCrashTry(ctx, "bkioLkRemove", lk.c_str());
    if (bkioSyncFolderOf(lk) != 0) {
      const int err = errno;
      bkMsgn(ctx, kMsgUnflushed, {lk, err});
      errno = err;
      rc = LKREMOVE_UNFLUSHED;
    }
  }
  forget(crcOf(lk));
  return rc;
}

}  // namespace dak
