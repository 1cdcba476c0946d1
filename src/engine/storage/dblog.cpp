// The database log: open, close, line format and writes.
#include "engine/storage/dblog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/env/dbuserr.h"
#include "engine/env/usrtype.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkmsg.h"
#include "runtime/datetime.h"
#include "runtime/fileio.h"
#include "runtime/loglock.h"
#include "runtime/sysinfo.h"

namespace dak {

namespace {

constexpr int kMsgLogOpen = 2257;
constexpr int kMsgLogNotOwn = 17862;
constexpr int kMsgTooLarge = 4162;
constexpr int kMsgDiskFull = 4163;
constexpr size_t kPathBuffer = 256;
constexpr int kTries = 100;

constexpr uint16_t kBroker = 0x01;
constexpr uint16_t kServer = 0x02;
constexpr uint16_t kShutdown = 0x10;
constexpr uint16_t kWatchdog = 0x600;
constexpr uint16_t kOidServer = 0x700;

void systemClock(struct timespec* now) { ::clock_gettime(CLOCK_REALTIME, now); }
void (*logClock)(struct timespec*) = systemClock;

// A message about the log itself must not come back into the log.
thread_local bool writing = false;

int userNumber(dsmContext* ctx, dbcontext* e) {
  if (e->p1usrctl && e->p1usrctl->uc_usrnum >= 0) return e->p1usrctl->uc_usrnum;
  if (!e->detaching && ctx->pusrctl && ctx->pusrctl->uc_usrnum >= 0) return ctx->pusrctl->uc_usrnum;
  return -1;
}

void putNumber(char* out, int number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%5d", number);
  const size_t len = std::strlen(digits);
  for (size_t i = 0; i < len && i < 9; ++i) {
    const char c = digits[len - 1 - i];
    if (c != ' ') out[8 - i] = c;
  }
}

// The parenthesised number at the text's last "(": its span, or false.
bool numberField(const char* text, size_t* at, size_t* len) {
  const char* open = std::strrchr(text, '(');
  if (!open) return false;
  const char* p = open + 1;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == open + 1 || *p != ')') return false;
  *at = static_cast<size_t>(open - text);
  *len = static_cast<size_t>(p + 1 - open);
  return true;
}

}  // namespace

void dbLogSetClock(void (*clock)(struct timespec* now)) { logClock = clock ? clock : systemClock; }

namespace {

// The 11-character prefix of a log line; a user-type word of 0 gives 8
// blanks and " : ".
void writePrefix(dsmContext* ctx, dbcontext* e, char* out) {
  const uint16_t type = static_cast<uint16_t>(e->usrType);
  std::memset(out, ' ', DBLOG_PREFIX_LEN);
  if (type == 0) {
    std::memcpy(out + 8, " : ", 3);
    return;
  }
  uint16_t shown = type;
  const uint16_t special = type & 0xff00;
  if ((type & (kBroker | kServer)) && special != kOidServer && special != kWatchdog &&
      !e->privDbpub && (e->p1usrctl || ctx->pusrctl) && (type & kBroker))
    shown = kBroker;
  const char* display = nullptr;
  dbUserGetType(0, shown, &display, nullptr, nullptr);
  const size_t n = std::strlen(display) < DBLOG_PREFIX_LEN ? std::strlen(display) : DBLOG_PREFIX_LEN;
  std::memcpy(out, display, n);
  const int number = userNumber(ctx, e);
  if (number >= 0) {
    std::memset(out + n, ' ', n < 9 ? 9 - n : 0);
    putNumber(out, number);
    out[9] = ':';
    out[10] = ' ';
  } else if (e->privDbpub || e->detaching) {
    std::memset(out + 8, ' ', 3);
    out[9] = ':';
  }
}

}  // namespace

int dbLogAddPrefix(dsmContext* ctx, char* out) {
  dbcontext* e = bkDb(ctx);
  if (!e || e->usrType == 0) return 0;
  writePrefix(ctx, e, out);
  return DBLOG_PREFIX_LEN;
}

int bkWriteMessage(dsmContext* ctx, int fd, const char* text, size_t len) {
  // A short write is continued on every descriptor, the log file's too:
  // stopping would leave half a line that the next one runs on from. A
  // call that writes nothing or is interrupted uses one of the tries.
  size_t done = 0;
  for (int tries = 0; done < len;) {
    errno = 0;
    const ssize_t n = utIo.write(fd, text + done, len - done);
    const int err = errno;
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (err == EFBIG || err == ENOSPC)) {
      // The part of the line the log took goes again: the next line, once
      // there is room, must not run on from it.
      if (done > 0 && fd > 2) utTakeBackAppend(fd, done);
      // Named by the file that could not take the line (the log, mostly).
      char name[512];
      const char* file = utFdName(fd, name, sizeof name);
      bkMsgn(ctx, err == EFBIG ? kMsgTooLarge : kMsgDiskFull, {file ? file : "bkWriteMessage"});
      return -1;
    }
    if (++tries >= kTries) return -1;
    if (n == 0 || err == EINTR) continue;
    return -1;
  }
  return 0;
}

void bkWriteDate(dsmContext* ctx, int fd) {
  struct timespec now {};
  logClock(&now);
  char clock[32] = {};
  dbut_uttime(&now.tv_sec, clock);
  // One write: a date line is taken whole or not at all.
  const std::string line = "\n" + std::string(16, ' ') + std::string(clock, 24) + "\n";
  bkWriteMessage(ctx, fd, line.data(), line.size());
}

int dbLogMessage(dsmContext* ctx, char* text) {
  dbcontext* e = bkDb(ctx);
  if (!e) return -1;
  const size_t textLen = std::strlen(text);
  const char* cls = text + textLen + 1;
  const char letter = cls[0] == '%' && (cls[1] == 'F' || cls[1] == 'W') ? cls[1] : 'I';
  const bool leadingNewline = text[0] == '\n';
  if (leadingNewline) text[0] = ' ';

  struct timespec now {};
  logClock(&now);
  char hms[9] = {};
  const long day = dbut_uthmsAt(hms, now.tv_sec);
  char prefix[DBLOG_PREFIX_LEN];
  writePrefix(ctx, e, prefix);

  // The log line.
  char stamp[kLogPrefixSize];
  const int stampLen = dbut_utFmtDateTimeAt(stamp, now.tv_sec, now.tv_nsec / 1000);
  std::string line(stamp, static_cast<size_t>(stampLen));
  char ids[64];
  std::snprintf(ids, sizeof ids, "P-%-10.1lu T-%-5.1lu %c ", static_cast<unsigned long>(::getpid()),
                static_cast<unsigned long>(::pthread_self()), letter);
  line += ids;
  line.append(prefix, DBLOG_PREFIX_LEN);
  const char* body = leadingNewline ? text + 1 : text;
  std::string message = body;
  size_t at = 0, len = 0;
  if (numberField(body, &at, &len)) {
    std::string field(body + at, len);
    if (field.size() < DBLOG_NUMBER_LEN) field.resize(DBLOG_NUMBER_LEN, ' ');
    line += field;
    // The number moves to its field, with the blank that separated it.
    size_t from = at, count = len;
    if (from > 0 && message[from - 1] == ' ') {
      --from;
      ++count;
    }
    message.erase(from, count);
  } else {
    line += "(-----) ";
  }
  line += message;
  if (line.size() > DBLOG_LINE_MAX) line.resize(DBLOG_LINE_MAX);
  line += '\n';

  int result = e->readOnly ? 0 : -1;
  if (e->bkLogOpen && !writing) {
    writing = true;
    // The date line and the line go in between daklog's read and its cut,
    // never inside them.
    const LogAppendLock ordered(e->bkLogFd);
    if (!e->detaching && e->pdbpub && e->pdbpub->lastday != day) {
      e->pdbpub->lastday = static_cast<int32_t>(day);
      bkWriteDate(ctx, e->bkLogFd);
    }
    // A line the file did not take whole is not reported written: the
    // caller then shows it elsewhere rather than losing it.
    result = bkWriteMessage(ctx, e->bkLogFd, line.data(), line.size());
    writing = false;
  }

  const uint16_t type = static_cast<uint16_t>(e->usrType);
  if ((type & (kBroker | kServer)) && dbut_utCheckTerm()) {
    std::string term;
    if (leadingNewline) term += '\n';
    term.append(hms, 8);
    term += ' ';
    term.append(prefix, DBLOG_PREFIX_LEN);
    term += leadingNewline ? text + 1 : text;
    if (term.size() > DBLOG_LINE_MAX) term.resize(DBLOG_LINE_MAX);
    term += '\n';
    bkWriteMessage(ctx, 1, term.data(), term.size());
  }
  return result;
}

int dbLogOpen(dsmContext* ctx, const char* dbPath, bool existingOnly) {
  dbcontext* e = bkDb(ctx);
  if (!e) return -1;
  // A log already open gives way to the one named now: its descriptor would
  // otherwise be lost, and a later failure or a missing log must not leave
  // the lines going to the other file.
  dbLogClose(ctx);
  const std::string path = std::string(dbPath ? dbPath : "") + ".lg";
  if (path.size() >= kPathBuffer)
    dbUserError(ctx, DBUT_NAME_TOO_LONG, 0, 1, {static_cast<int>(kPathBuffer), path});
  // A named pipe in the log's place is refused, never waited on; a
  // symbolic link is never followed (ELOOP), as no file the database
  // writes by its own name is: lines appended through a link someone put
  // there would land in whatever file it names.
  const int opts = UTOPEN_NOWAIT;
  int err = 0;
  int fd = dbut_utOsOpen(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW, -1, opts, &err);
  const uint16_t type = static_cast<uint16_t>(e->usrType);
  const bool mayCreate =
      !existingOnly && ((e->privDbpub && e->singleUsr) || (type & kBroker) || (type & kShutdown));
  if (fd < 0 && existingOnly && err == ENOENT) return 0;
  if (fd < 0 && mayCreate) {
    // Created with its final mode and never truncated: another process may
    // have made it a moment ago and written to it.
    fd = dbut_utOsOpen(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, DBLOG_MODE, opts, &err);
    if (fd >= 0) {
      if (::fchown(fd, ::getuid(), ::getgid()) != 0) {
        // Kept by the process that made it; nothing to undo.
      }
    } else {
      fd = dbut_utOsOpen(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW, -1, opts, &err);
    }
  }
  // An open that only reads goes on without the session lines when this
  // user may not write the log (made 0640: its owner's to write) or its
  // file system is read-only, as a read-only session does: the lines are
  // no reason to refuse a reader.
  const bool mayNotWrite = err == EACCES || err == EPERM || err == EROFS;
  if (fd < 0) {
    if (e->readOnly || (existingOnly && mayNotWrite)) return 0;
    bkMsgn(ctx, kMsgLogOpen, {path, err});
    return -1;
  }
  // Checked on the open descriptor, not by name before: a log that is a
  // second name of another file (a hard link someone put in a folder they
  // may write to) would have the lines land in that file, and one that is
  // not a regular file is no log.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    bkMsgn(ctx, kMsgLogNotOwn, {path});
    return e->readOnly ? 0 : -1;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  e->bkLogFd = fd;
  e->bkLogOpen = 1;
  return 0;
}

void dbLogClose(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->bkLogOpen) return;
  e->bkLogOpen = 0;
  ::close(e->bkLogFd);
  e->bkLogFd = -1;
}

}  // namespace dak
