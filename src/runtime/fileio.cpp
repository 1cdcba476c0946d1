// File I/O with retries: the library family (messages, open-file registry)
// and the engine family (-300xx codes, errno out, byte counters), both over
// the replaceable system-call table `utIo`.
#include "runtime/fileio.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "runtime/msg/fileid.h"
#include "runtime/msg/msg.h"
#include "runtime/msg/msgout.h"
#include "runtime/alloc.h"
#include "runtime/cpattrib.h"
#include "runtime/fileio_ctx.h"
#include "runtime/loglock.h"
#include "runtime/timer.h"

namespace dak {

namespace {

int sysOpen(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

constexpr UtIoFuncs kOsIo = {sysOpen,  ::close,  ::read,  ::write,
                             ::pread,  ::pwrite, ::lseek, ::ftruncate,
                             ::fsync,  ::fdatasync};

bool forbiddenByte(unsigned char c) {
  return c == '?' || c == '*' || c == '\t' || c == '\n';
}

}  // namespace

UtIoFuncs utIo = kOsIo;
int utLeaseWaitMs = -1;
void utIoReset() { utIo = kOsIo; }

std::atomic<int64_t> diskReadBytes{0};
std::atomic<int64_t> diskWriteBytes{0};

// ---- file names -------------------------------------------------------------

int utCheckFname(const char* path) {
  if (!path) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(path);
  while (*p) {
    // A lead byte and its trail bytes form one character: skip them whole,
    // stopping at the terminator should the name end inside it.
    if (int trail = IS_LB(*p)) {
      ++p;
      for (; trail > 0 && *p; --trail) ++p;
      continue;
    }
    if (forbiddenByte(*p)) return -1;
    ++p;
  }
  return 0;
}

int dbut_utCheckFname(const char* path) {
  if (!path) return 0;
  for (const char* p = path; *p; ++p)
    if (forbiddenByte(static_cast<unsigned char>(*p))) return DBUT_BAD_FILENAME;
  return 0;
}

// ---- open and close ---------------------------------------------------------

namespace {

// A creation mode for open(2): -1 means none, which O_CREAT still needs.
mode_t openMode(int flags, int mode) {
  if (mode != -1) return static_cast<mode_t>(mode);
  return (flags & O_CREAT) ? 0666 : 0;
}

int openFlags(int flags, int opts) {
  if (opts & UTOPEN_DSYNC) flags |= O_DSYNC;
  return flags;
}

void giveToRealUser(int fd) {
  // Best effort, as for a set-user-id executable: a failure leaves the file
  // with the effective owner, which still works.
  if (::fchown(fd, ::getuid(), ::getgid()) != 0) errno = 0;
}

// A file under another program's lease answers a non-blocking open with
// EAGAIN until the lease is given up, which the system forces after its
// lease-break time. The retry after such an answer blocks, waiting for it
// as an open without O_NONBLOCK does, instead of spinning. A pipe's or
// device's open never answers so, so the retry does not block on one.
// `asked` holds the caller's own flags: a caller that asked O_NONBLOCK (to
// be kept from a named pipe) must not be made to block, so its open is
// tried again 10 ms apart for as long as a blocking open would wait; as is
// a blocking open that still says EAGAIN. True when the open is to be
// tried again, errno kept.
int leaseWaitMs() {
  if (utLeaseWaitMs >= 0) return utLeaseWaitMs;
  static const int fromSystem = [] {
    int seconds = 45;
    if (std::FILE* f = std::fopen("/proc/sys/fs/lease-break-time", "re")) {
      int v = 0;
      if (std::fscanf(f, "%d", &v) == 1 && v >= 0) seconds = v < 600 ? v : 600;
      std::fclose(f);
    }
    return (seconds + 1) * 1000;
  }();
  return fromSystem;
}

bool retryAfterAgain(int* flags, int asked, int* waitedMs) {
  if (errno != EAGAIN) return false;
  if ((*flags & O_NONBLOCK) && !(asked & O_NONBLOCK)) {
    *flags &= ~O_NONBLOCK;
    return true;
  }
  if (*waitedMs >= leaseWaitMs()) return false;
  timespec pause{0, 10 * 1000 * 1000};
  ::nanosleep(&pause, nullptr);
  *waitedMs += 10;
  errno = EAGAIN;
  return true;
}

// `fd` when it is a regular file (made blocking again); else it is closed
// and -1 returned with errno UT_ENOTREG.
int keepRegular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = UT_ENOTREG;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int utopendll(const char* path, int flags, int mode, int opts, globcntxt*) {
  if (!path || utCheckFname(path) != 0) return -1;
  flags = openFlags(flags, opts & ~UTOPEN_IGNORED);
  const int asked = flags;
  if (opts & UTOPEN_REGULAR) flags |= O_NONBLOCK | O_NOCTTY;
  int fd;
  int waited = 0;
  for (;;) {
    fd = utIo.open(path, flags, openMode(flags, mode));
    if (fd >= 0) break;
    const int e = errno;
    if (e == EINTR && !utqryctlc()) continue;
    if (e == EAGAIN && !utqryctlc() && (errno = e, retryAfterAgain(&flags, asked, &waited)))
      continue;
    errno = e;
    break;
  }
  if (fd >= 0 && (opts & UTOPEN_REGULAR)) fd = keepRegular(fd);
  if (fd < 0) {
    const int e = errno;
    if (opts & UTOPEN_REPORT) {
      if (e == UT_ENOTREG)
        msgn(kMsgNotRegularFile, {path});
      else
        msgn(43, {path, e});
    }
    errno = e;
    return -1;
  }
  if (fd >= 0) drFileIDTable(FILEID_REGISTER, fd, path);
  return fd;
}

const char* utFdName(int fd, char* buf, size_t cap) {
  if (const char* known = drFileIDGetName(fd)) return known;
  if (!buf || cap < 2 || fd < 0) return nullptr;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, buf, cap - 1);
  if (n <= 0) return nullptr;
  buf[n] = '\0';
  return buf;
}

int utTakeBackAppend(int fd, size_t written) {
  if (written == 0) return 0;
  const int flags = ::fcntl(fd, F_GETFL);
  struct stat st {};
  if (flags < 0 || !(flags & O_APPEND) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // Another process's append between the look at the end and the cut
  // would be cut with it: the appends that lock wait meanwhile.
  const LogAppendsHeldOff appendsWait(fd);
  if (!appendsWait.held() || ::fstat(fd, &st) != 0) return -1;
  // After an appending write the offset is the end of what it wrote.
  const off_t end = utIo.lseek(fd, 0, SEEK_CUR);
  if (end < 0 || end != st.st_size || static_cast<uint64_t>(end) < written) return -1;
  return utIo.ftruncate(fd, end - static_cast<off_t>(written)) == 0 ? 0 : -1;
}

// ---- reads through the C library's streams ----------------------------------

namespace {

// Whether a call that failed with `err` is tried again: an interruption by a
// signal that only asked for something else, not the keyboard's interrupt.
bool continueAfter(int err) { return err == EINTR && !utqryctlc(); }

}  // namespace

int utOpenRetry(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && continueAfter(errno));
  return fd;
}

std::FILE* utFopenRead(const char* path) {
  if (!path) return nullptr;
  const int fd = utOpenRetry(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "r");
  if (!f) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}

namespace {

// Whether `f` holds read bytes not yet taken, which a getc gives without
// reading (the C library's own buffer, pushed-back bytes included).
bool bufferedInput(std::FILE* f) {
#ifdef __GLIBC__
  return f->_IO_read_ptr < f->_IO_read_end;
#else
  (void)f;
  return true;  // unknown: the read is made at once, as a plain getc would
#endif
}

// Waits, when the next getc would read, until the descriptor has input (or
// its end, or an error the read then meets), running first what a signal
// left for the end of the next heap call: a read of the terminal waits
// without the heap. Every signal is held from the look at that work to the
// wait, which lets them in for itself alone (ppoll): one that comes in
// between interrupts the wait rather than being held until the input
// comes. False when the keyboard's interrupt came (errno EINTR, the
// stream's error flag set).
bool waitForInput(std::FILE* f) {
  if (bufferedInput(f)) return true;
  const int fd = ::fileno(f);
  if (fd < 0) return true;
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  bool go = true;
  for (;;) {
    if (ut_heapSignalsWaiting()) {
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      ut_heapSignalsRunWaiting();
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      continue;
    }
    struct pollfd in = {fd, POLLIN, 0};
    if (::ppoll(&in, 1, nullptr, &old) >= 0 || errno != EINTR) break;
    if (!continueAfter(EINTR)) {
      go = false;
      break;
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!go) {
#ifdef __GLIBC__
    f->_flags |= _IO_ERR_SEEN;  // as an interrupted read leaves the stream
#endif
    errno = EINTR;
  }
  return go;
}

// utGetcRetry; `interrupted` is set when the keyboard's interrupt ended the
// wait or the read.
int getcRetry(std::FILE* f, bool& interrupted) {
  interrupted = false;
  for (;;) {
    if (!waitForInput(f)) {
      interrupted = true;
      return EOF;
    }
    errno = 0;
    const int c = std::getc(f);
    if (c != EOF || !std::ferror(f)) return c;
    if (!continueAfter(errno)) {
      interrupted = errno == EINTR;
      return c;
    }
    std::clearerr(f);
  }
}

}  // namespace

int utGetcRetry(std::FILE* f) {
  bool interrupted;
  return getcRetry(f, interrupted);
}

char* utFgetsRetry(char* buf, int n, std::FILE* f) {
  if (!buf || n <= 0 || !f) return nullptr;
  int i = 0;
  int c = 0;
  bool interrupted = false;
  while (i < n - 1) {
    c = getcRetry(f, interrupted);
    if (c == EOF) break;
    buf[i++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[i] = '\0';
  if (c == EOF && (i == 0 || interrupted || std::ferror(f))) return nullptr;
  return buf;
}

int utopen(const char* path, int flags, int mode, int opts) {
  return utopendll(path, flags, mode, opts, utCtx());
}

int utcreatdll(const char* path, int mode, int opts, globcntxt*) {
  if (!path || utCheckFname(path) != 0) return -1;
  const int flags = openFlags(O_WRONLY | O_CREAT | O_TRUNC, opts);
  int fd;
  int tries = 0;
  do {
    fd = utIo.open(path, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR && ++tries < kUtRetries);
  if (fd < 0) {
    const int e = errno;
    if (opts & UTOPEN_REPORT) msgn(609, {path, e});
    errno = e;
    return -1;
  }
  if (fd >= 0) drFileIDTable(FILEID_REGISTER, fd, path);
  if (opts & UTOPEN_REALUSER) giveToRealUser(fd);
  return fd;
}

int utcreat(const char* path, int mode, int opts) {
  return utcreatdll(path, mode, opts, utCtx());
}

int utclose(int fd) {
  const int rc = utIo.close(fd);
  if (fd >= 0) drFileIDTable(FILEID_REMOVE, fd, nullptr);
  return rc;
}

int dbut_utOsOpen(const char* path, int flags, int mode, int opts, int* err) {
  if (!path || dbut_utCheckFname(path) != 0) {
    if (err) *err = EINVAL;
    return -1;
  }
  flags = openFlags(flags, opts & ~UTOPEN_IGNORED);
  const bool noWait = (opts & UTOPEN_NOWAIT) != 0;
  const int asked = flags;
  if (noWait) flags |= O_NONBLOCK;
  int fd;
  int waited = 0;
  do {
    fd = utIo.open(path, flags, openMode(flags, mode));
  } while (fd < 0 && (errno == EINTR || retryAfterAgain(&flags, asked, &waited)));
  int e = fd < 0 ? errno : 0;
  if (noWait) {
    struct stat st {};
    // A write-only open of a pipe nobody reads says ENXIO; a read end opens
    // at once, and is only then told from a file.
    const bool pipe = fd >= 0 ? ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
                              : e == ENXIO && ::stat(path, &st) == 0 &&
                                    (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    if (pipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      e = UT_ENOTREG;
    } else if (fd >= 0 && !(asked & O_NONBLOCK)) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
  }
  if (err) *err = e;
  return fd;
}

int dbut_utOsCreat(const char* path, int mode, int opts, int* err) {
  if (!path || dbut_utCheckFname(path) != 0) {
    if (err) *err = EINVAL;
    return -1;
  }
  const int flags = openFlags(O_WRONLY | O_CREAT | O_TRUNC, opts);
  int fd;
  int tries = 0;
  do {
    fd = utIo.open(path, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR && ++tries < kUtRetries);
  if (err) *err = fd < 0 ? errno : 0;
  if (fd >= 0 && (opts & UTOPEN_REALUSER)) giveToRealUser(fd);
  return fd;
}

// ---- library seeks ----------------------------------------------------------

namespace {

off_t seekRetry(int fd, off_t off, int whence) {
  off_t pos;
  int tries = 0;
  do {
    pos = utIo.lseek(fd, off, whence);
  } while (pos < 0 && errno == EINTR && ++tries < kUtRetries);
  return pos;
}

int64_t seekReport(int fd, int64_t off, int whence, int report) {
  const off_t pos = seekRetry(fd, static_cast<off_t>(off), whence);
  if (pos < 0) {
    const int e = errno;
    if (report) msgn(163, {e, fd, static_cast<long long>(off)});
    errno = e;
    return -1;
  }
  return pos;
}

}  // namespace

int64_t seektobdll(int fd, int64_t off, int report, globcntxt*) {
  return seekReport(fd, off, SEEK_SET, report);
}
int64_t seektob(int fd, int64_t off, int report) {
  return seektobdll(fd, off, report, utCtx());
}
int64_t seektodll(int fd, int64_t off, globcntxt* gc) {
  return seektobdll(fd, off, 1, gc);
}
int64_t seekto(int fd, int64_t off) { return seektobdll(fd, off, 1, utCtx()); }

int64_t seekfrbdll(int fd, int64_t off, int report, globcntxt*) {
  return seekReport(fd, off, SEEK_END, report);
}
int64_t seekfrb(int fd, int64_t off, int report) {
  return seekfrbdll(fd, off, report, utCtx());
}
int64_t seekfrdll(int fd, int64_t off, globcntxt* gc) {
  return seekfrbdll(fd, off, 1, gc);
}
int64_t seekfr(int fd, int64_t off) { return seekfrbdll(fd, off, 1, utCtx()); }

int64_t tellpos(int fd) { return seekRetry(fd, 0, SEEK_CUR); }

int utSync(int fd, bool dataOnly) {
  int rc;
  int tries = 0;
  do {
    rc = dataOnly ? utIo.fdatasync(fd) : utIo.fsync(fd);
  } while (rc != 0 && errno == EINTR && ++tries < kUtRetries);
  return rc;
}

int utSyncFolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const std::string dir = !slash ? std::string(".") : slash == path ? std::string("/") : std::string(path, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = utSync(fd, false);
  const int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

// ---- library reads ----------------------------------------------------------

namespace {

// Reads until `size` bytes, end of file or an error: a read cut short by a
// signal or a pipe is continued, so the caller never takes a part for the
// whole. The count read, or -1 when an error came before any byte.
ssize_t readRetry(int fd, void* buf, size_t size) {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  int tries = 0;
  while (done < size) {
    const ssize_t n = utIo.read(fd, p + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      tries = 0;
      continue;
    }
    if (n < 0 && errno == EINTR && ++tries < kUtRetries) continue;
    if (n < 0 && done == 0) return -1;
    break;
  }
  return static_cast<ssize_t>(done);
}

void reportShortRead(const char* who, ssize_t n, int fd, int64_t off) {
  const int e = n < 0 ? errno : 0;
  msgn(290, {e, who, static_cast<long long>(n), fd, static_cast<long long>(off)});
  errno = e;
}

}  // namespace

ssize_t readitb(int fd, void* buf, size_t size, int report) {
  const ssize_t n = readRetry(fd, buf, size);
  if (report && n != static_cast<ssize_t>(size)) reportShortRead("readit", n, fd, 0);
  return n;
}

ssize_t readit(int fd, void* buf, size_t size) { return readitb(fd, buf, size, 1); }

ssize_t readfrmbdll(int fd, int64_t off, void* buf, size_t size, int report,
                    globcntxt* gc) {
  if (seektobdll(fd, off, report, gc) < 0) return -1;
  const ssize_t n = readRetry(fd, buf, size);
  if (report && n != static_cast<ssize_t>(size))
    reportShortRead("readfrmb", n, fd, off);
  return n;
}
ssize_t readfrmb(int fd, int64_t off, void* buf, size_t size, int report) {
  return readfrmbdll(fd, off, buf, size, report, utCtx());
}
ssize_t readfrmdll(int fd, int64_t off, void* buf, size_t size, globcntxt* gc) {
  return readfrmbdll(fd, off, buf, size, 1, gc);
}
ssize_t readfrm(int fd, int64_t off, void* buf, size_t size) {
  return readfrmbdll(fd, off, buf, size, 1, utCtx());
}

// ---- library writes ---------------------------------------------------------

namespace {

constexpr int kWriteAttempts = 99;  // writes that make no progress

// Shared by writeit and writeto. `sticky` is the writeit behaviour: the
// hang-up flag of standard output and the context's write-failed flag.
ssize_t writeLoop(int fd, const void* data, size_t len, int report,
                  globcntxt* gc, const char* who, int64_t off, bool sticky) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  int idle = 0;
  for (;;) {
    errno = 0;
    if (sticky && fd == 1 && utCtxHup(gc)) return 0;
    const ssize_t n = utIo.write(fd, p + done, len - done);
    const int e = errno;
    if (sticky && utCtxWriteFailed(gc)) return n;
    if (n >= 0 && static_cast<size_t>(n) == len - done) return static_cast<ssize_t>(len);
    if (n < 0 && (e == EFBIG || e == ENOSPC)) {
      // A log appended to keeps no part of a record it could not take.
      if (done > 0 && fd > 2) utTakeBackAppend(fd, done);
      if (sticky) utCtxSetWriteFailed(gc);
      // Standard output cannot say that it is full.
      if (fd == 1) msgTerminalToStderr();
      // Named by its file, which an administrator can act on; the
      // routine's name only when the file is not known.
      char name[512];
      const char* file = utFdName(fd, name, sizeof name);
      if (e == EFBIG)
        msgn(report ? 303 : 4162, {file ? file : who});
      else
        msgn(report ? 291 : 4163, {file ? file : who});
      errno = e;
      return n;
    }
    // A short write is continued on every descriptor: stopping would lose
    // the rest of the data while the caller believes it written.
    if (n > 0) {
      done += static_cast<size_t>(n);
      idle = 0;
      continue;
    }
    // A descriptor that whoever started the process left non-blocking (a
    // pipe shared with a parent that set O_NONBLOCK) says EAGAIN while its
    // reader is behind. That is no failure and no hang-up: the data waits
    // for room as a blocking write would (an interrupt does not end that
    // wait either; the terminate signals end the process), or standard
    // output would lose the rest of a report while the command ended as if
    // it had been read.
    if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
      pollfd room{fd, POLLOUT, 0};
      ::poll(&room, 1, 1000);
      continue;
    }
    if ((n == 0 || e == EINTR) && ++idle < kWriteAttempts) continue;
    // Standard output that fails is a terminal or a pipe gone: nothing
    // more is written to it. A regular file that fails (EIO from the disk)
    // is not gone: the report written to it is not whole, and the command
    // must not end as if it were.
    struct stat outSt {};
    const bool toFile = fd == 1 && e != EPIPE && ::fstat(fd, &outSt) == 0 && S_ISREG(outSt.st_mode);
    if (sticky && fd == 1 && !toFile) {
      utCtxSetHup(gc);
    } else {
      if (sticky) utCtxSetWriteFailed(gc);
      if (fd == 1) msgTerminalToStderr();
      char name[512];
      const char* file = toFile ? utFdName(fd, name, sizeof name) : nullptr;
      msgn(report ? 290 : 1676, {e, file ? file : who, static_cast<long long>(n), fd,
                                 static_cast<long long>(off)});
    }
    errno = e;
    return n < 0 ? n : static_cast<ssize_t>(done);
  }
}

}  // namespace

ssize_t writeitbdll(int fd, const void* data, size_t len, int report,
                    globcntxt* gc) {
  return writeLoop(fd, data, len, report, gc, "writeit", 0, true);
}
ssize_t writeitb(int fd, const void* data, size_t len, int report) {
  return writeitbdll(fd, data, len, report, utCtx());
}
ssize_t writeitdll(int fd, const void* data, size_t len, globcntxt* gc) {
  return writeitbdll(fd, data, len, 1, gc);
}
ssize_t writeit(int fd, const void* data, size_t len) {
  return writeitbdll(fd, data, len, 1, utCtx());
}

ssize_t writetobdll(int fd, int64_t off, const void* data, size_t len,
                    int report, globcntxt* gc) {
  if (seektodll(fd, off, gc) < 0) return -1;
  return writeLoop(fd, data, len, report, gc, "writeto", off, false);
}
ssize_t writetob(int fd, int64_t off, const void* data, size_t len, int report) {
  return writetobdll(fd, off, data, len, report, utCtx());
}
ssize_t writetodll(int fd, int64_t off, const void* data, size_t len,
                   globcntxt* gc) {
  return writetobdll(fd, off, data, len, 1, gc);
}
ssize_t writeto(int fd, int64_t off, const void* data, size_t len) {
  return writetobdll(fd, off, data, len, 1, utCtx());
}

// ---- engine seeks -----------------------------------------------------------

namespace {

int64_t dbutSeek(int fd, int64_t off, int whence, int code, int* err) {
  const off_t pos = seekRetry(fd, static_cast<off_t>(off), whence);
  if (pos < 0) {
    if (err) *err = errno;
    return code;
  }
  return pos;
}

}  // namespace

int64_t dbut_utSeekToOffset(int fd, int64_t off, int* err) {
  return dbutSeek(fd, off, SEEK_SET, DBUT_SEEK_ERROR, err);
}
int64_t dbut_utSeekFromCurrent(int fd, int64_t off, int* err) {
  return dbutSeek(fd, off, SEEK_CUR, DBUT_SEEKREL_ERROR, err);
}
int64_t dbut_utSeekFromOffset(int fd, int64_t offFromEnd, int* err) {
  return dbutSeek(fd, offFromEnd, SEEK_END, DBUT_SEEKREL_ERROR, err);
}
int64_t dbut_utGetOffset(int fd, int* err) {
  return dbutSeek(fd, 0, SEEK_CUR, DBUT_GETOFF_ERROR, err);
}

// ---- engine reads and writes ------------------------------------------------

int dbut_utReadFromFile(int fd, int64_t off, void* buf, size_t size,
                        size_t* got, int* err) {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  int tries = 0;
  ssize_t n = 0;
  // A read that stops early but made progress (a signal after some bytes)
  // is continued; end of file or an error ends it short.
  while (done < size) {
    n = utIo.pread(fd, p + done, size - done, static_cast<off_t>(off + done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      tries = 0;  // the retries count interruptions in a row
      continue;
    }
    if (n < 0 && errno == EINTR && ++tries < kUtRetries) continue;
    break;
  }
  if (got) *got = done;
  if (done == size) {
    diskReadBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
    return 0;
  }
  if (err) *err = n < 0 ? errno : 0;
  return DBUT_READ_ERROR;
}

int dbut_utReadFromFileSeq(int fd, void* buf, size_t size, ssize_t* got,
                           int* err) {
  ssize_t n;
  int tries = 0;
  do {
    n = utIo.read(fd, buf, size);
  } while (n < 0 && errno == EINTR && ++tries < kUtRetries);
  if (n < 0 && errno == EINTR) {
    if (err) *err = EINTR;
    if (got) *got = -1;
    return DBUT_READ_ERROR;
  }
  if (got) *got = n;
  if (n < 0) {
    if (err) *err = errno;
  } else if (n > 0) {
    diskReadBytes.fetch_add(n, std::memory_order_relaxed);
  }
  return 0;
}

int dbut_utWriteToFile(int fd, int64_t off, const void* data, size_t len,
                       size_t* put, int* err) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  int again = 0;
  ssize_t n = 0;
  // Continues from the bytes already written, at their offset; a call that
  // writes nothing or is interrupted uses one of the retries.
  while (done < len) {
    n = utIo.pwrite(fd, p + done, len - done, static_cast<off_t>(off + done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      again = 0;  // the retries count calls in a row that moved nothing
      continue;
    }
    if ((n == 0 || errno == EINTR) && again++ < kUtRetries) continue;
    break;
  }
  if (put) *put = done;
  if (done == len) {
    diskWriteBytes.fetch_add(static_cast<int64_t>(len), std::memory_order_relaxed);
    return 0;
  }
  if (err) *err = n < 0 ? errno : 0;
  return DBUT_WRITE_ERROR;
}

int dbut_utWriteToFileSeq(int fd, const void* data, int64_t len, int64_t* put,
                          int* err) {
  if (len == 0) return 0;
  if (put) *put = 0;
  if (len < 0) return DBUT_WRITE_ERROR;
  const char* p = static_cast<const char*>(data);
  int64_t done = 0;
  for (int attempt = 0; attempt < kUtRetries && done < len; ++attempt) {
    const ssize_t n = utIo.write(fd, p + done, static_cast<size_t>(len - done));
    if (n >= 0) {
      done += n;
      if (put) *put = done;
      diskWriteBytes.fetch_add(n, std::memory_order_relaxed);
      if (err) *err = 0;
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (err) *err = e;
    if (e == EFBIG) return DBUT_FILE_TOO_LARGE;
    if (e == ENOSPC) return DBUT_DISK_FULL;
    return DBUT_WRITE_ERROR;
  }
  if (done < len) {
    if (err) *err = 0;
    return DBUT_WRITE_ERROR;
  }
  return 0;
}

int dbut_utTruncateFile(int fd, int64_t len, int* err) {
  int rc;
  int tries = 0;
  do {
    rc = utIo.ftruncate(fd, static_cast<off_t>(len));
  } while (rc < 0 && errno == EINTR && ++tries < kUtRetries);
  if (rc < 0) {
    if (err) *err = errno;
    return DBUT_WRITE_ERROR;
  }
  return 0;
}

void dbut_utGetIOStats(int64_t* readBytes, int64_t* writeBytes) {
  if (readBytes) *readBytes = diskReadBytes.load(std::memory_order_relaxed);
  if (writeBytes) *writeBytes = diskWriteBytes.load(std::memory_order_relaxed);
}

int dbut_utLockLkFile(int) { return 0; }

int dbut_utUnlockLkFile(int* fd) {
  if (fd) {
    if (*fd >= 0) utIo.close(*fd);
    *fd = -1;
  }
  return 0;
}

// ---- byte-order mark --------------------------------------------------------

namespace {

struct Bom {
  unsigned char bytes[4];
  size_t len;
  const char* name;
};

// The order matters: a UTF-32LE mark begins with the UTF-16LE one.
constexpr Bom kBoms[] = {
    {{0x00, 0x00, 0xFE, 0xFF}, 4, "UTF-32BE"},
    {{0xFF, 0xFE, 0x00, 0x00}, 4, "UTF-32LE"},
    {{0xFE, 0xFF}, 2, "UTF-16BE"},
    {{0xFF, 0xFE}, 2, "UTF-16LE"},
    {{0xEF, 0xBB, 0xBF}, 3, "UTF-8"},
};

}  // namespace

const char* utCheckBom(int fd) {
  const off_t old = seekRetry(fd, 0, SEEK_CUR);
  if (old < 0) return nullptr;
  if (seekRetry(fd, 0, SEEK_SET) < 0) return nullptr;
  unsigned char head[4];
  const ssize_t n = readRetry(fd, head, sizeof head);
  if (n <= 0) {
    seekRetry(fd, old, SEEK_SET);
    return nullptr;
  }
  for (const Bom& b : kBoms) {
    if (static_cast<size_t>(n) < b.len || std::memcmp(head, b.bytes, b.len) != 0)
      continue;
    seekRetry(fd, old != 0 ? old : static_cast<off_t>(b.len), SEEK_SET);
    return b.name;
  }
  seekRetry(fd, old, SEEK_SET);
  return nullptr;
}

// ---- pass-phrase prompt -----------------------------------------------------

namespace {

// The terminal's settings while a prompt has its echo off, for an exit
// that ends the process inside the prompt (utRestoreTerminal).
termios echoSaved{};
volatile std::sig_atomic_t echoIsOff = 0;

// One byte of the phrase. A standard input that whoever started the
// process left non-blocking says EAGAIN until something is typed: that is
// no failure, the byte is waited for as a blocking read would wait (a
// signal that only asked for something else does not end the wait; the
// keyboard's interrupt does, as EINTR).
ssize_t readPhraseByte(char* c) {
  for (;;) {
    const ssize_t r = readRetry(0, c, 1);
    if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return r;
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, -1) < 0) {
      const int e = errno;
      if (!continueAfter(e)) {
        errno = e;
        return -1;
      }
    }
  }
}

}  // namespace

void utRestoreTerminal() {
  if (!echoIsOff) return;
  echoIsOff = 0;
  ::tcsetattr(0, TCSANOW, &echoSaved);
}

int dbut_readPhrase(const char* prompt1, const char* prompt2, char* buf,
                    size_t cap, size_t* len, int echoOff) {
  termios saved{};
  const bool tty = ::tcgetattr(0, &saved) == 0;
  if (tty && echoOff) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_iflag |= ICRNL;
    // Recorded before the change, so that no moment has echo off unrecorded.
    echoSaved = saved;
    echoIsOff = 1;
    ::tcsetattr(0, TCSAFLUSH, &quiet);
  }
  auto say = [](const char* text) {
    if (!text) return;
    utIo.write(1, "\n", 1);
    utIo.write(1, text, std::strlen(text));
  };
  if (tty) {
    say(prompt1);
    say(prompt2);
  }
  size_t n = 0;
  bool ended = false;
  int readErr = 0;
  while (n < cap) {
    char c;
    const ssize_t r = readPhraseByte(&c);
    if (r < 0) {
      // Not the line's end: what came before it is part of a phrase, and
      // using it would connect with the wrong key or make one from it.
      readErr = errno != 0 ? errno : EIO;
      ended = true;
      break;
    }
    if (r == 0) {
      ended = true;  // the end of input ends the line
      break;
    }
    if (c == '\n') {
      ended = true;
      break;
    }
    buf[n++] = c;
  }
  if (!ended) {
    // The rest of the line is still part of the phrase: read it away while
    // echo is off, so that the next reader (on a terminal, the shell) never
    // gets it.
    char c;
    while (readPhraseByte(&c) == 1 && c != '\n') {
    }
    explicit_bzero(&c, sizeof c);
  }
  if (readErr != 0) {
    explicit_bzero(buf, n);
    n = 0;
  }
  if (len) *len = n;
  if (tty) {
    const int given = (prompt1 ? 1 : 0) + (prompt2 ? 1 : 0);
    if (given == 1) {
      // Overwrite the prompt on terminals that honour shift-in.
      const char* one = prompt1 ? prompt1 : prompt2;
      utIo.write(1, "\x0f", 1);
      for (size_t i = std::strlen(one); i > 0; --i) utIo.write(1, " ", 1);
    }
    if (given > 0) utIo.write(1, "\n", 1);
    if (echoOff) utRestoreTerminal();
  }
  if (readErr != 0) {
    errno = readErr;
    return DBUT_PHRASE_READ_FAILED;
  }
  return ended ? 0 : DBUT_PHRASE_TOO_LONG;
}

}  // namespace dak
