// Buffered file streams over descriptors: open, read, write, seek, close,
// directory listings as text and shell commands through pipes. The buffer
// states and their invariants are described in stream.h; every routine here
// leaves a stream in one of them.
#include "runtime/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "runtime/msg/errhan.h"
#include "runtime/msg/msg.h"
#include "runtime/wrtargs.h"
#include "runtime/alloc.h"
#include "runtime/fileio.h"
#include "runtime/fileio_ctx.h"
#include "runtime/globals.h"
#include "runtime/paths.h"
#include "runtime/process.h"

namespace dak {

namespace {

// The context's permanent record of standard error: opened streams are
// chained behind it. Null without a context.
filex* stdTail(globcntxt* gc) { return gc ? &gc->stderrx : nullptr; }

// Child process ids of `popenx` pipes, indexed by the parent's descriptor;
// it grows with the descriptors used, so every pipe has a slot.
std::vector<pid_t> pipePids;

constexpr int kFlushTries = 10;  // EINTR/EAGAIN tries of one flush

// Retried lseek: EINTR does not count as a failure.
int64_t fxlseek(int fd, int64_t off, int whence) {
  int64_t pos;
  do {
    pos = utIo.lseek(fd, off, whence);
  } while (pos < 0 && errno == EINTR);
  return pos;
}

void emptyBuffer(filex* f) {
  f->cur = f->hiwater = f->base;
  f->count = 0;
  f->flags &= ~(FX_RDATA | FX_DIRTY);
}

bool allocBuffer(filex* f) {
  if (f->base) return true;
  f->base = static_cast<unsigned char*>(UT_MALLOC(kFxReadSize));
  if (!f->base) return false;
  emptyBuffer(f);
  return true;
}

void freeBuffer(filex* f) {
  if (f->base) UT_FREE(f->base);
  f->base = f->cur = f->hiwater = nullptr;
  f->count = 0;
}

// Waits up to a second for a descriptor that said EAGAIN to take data.
void waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  poll(&p, 1, 1000);
}

// Parses an fopen-style mode into stream flags; the kind letter goes to
// `*kind`. False for an unknown first letter.
bool parseMode(const char* mode, uint16_t* flags, char* kind) {
  if (!mode || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) return false;
  *kind = mode[0];
  uint16_t fl;
  switch (mode[1]) {
    case 'O': fl = 0x4045; break;
    case 'N': fl = 0xC045; break;
    case '+': fl = FX_READ | FX_WRITE | FX_BUFFERED; break;
    default:
      fl = mode[0] == 'r' ? (FX_READ | FX_BUFFERED) : (FX_WRITE | FX_BUFFERED);
      break;
  }
  *flags = fl | FX_MODE;
  return true;
}

// Takes a free record behind the standard ones, or appends a new one.
filex* takeRecord(globcntxt* gc) {
  filex* last = stdTail(gc);
  if (!last) return nullptr;
  for (filex* r = last->next; r; r = r->next) {
    if (r->flags == 0) {
      filex* keep = r->next;
      *r = filex{};
      r->next = keep;
      return r;
    }
    last = r;
  }
  filex* r = static_cast<filex*>(UT_MALLOC(sizeof(filex)));
  if (!r) return nullptr;
  *r = filex{};
  last->next = r;
  return r;
}

// ---- directory streams ------------------------------------------------------

constexpr size_t kDirPathMax = 300;  // bytes of a listed directory's path

struct DirListing {
  UtDir* handle = nullptr;
  std::string path;  // absolute path of the directory
};

void appendQuoted(std::string* out, const std::string& text) {
  out->push_back('"');
  for (char c : text) {
    out->push_back(c);
    if (c == '"') out->push_back('"');
  }
  out->push_back('"');
}

bool openListing(filex* f, const char* path, globcntxt* gc) {
  auto* d = new (std::nothrow) DirListing;
  if (!d) return false;
  char abs[kDirPathMax];
  const char* end = utapath(gc, abs, sizeof abs, path, "");
  if (!end || static_cast<size_t>(end - abs) >= sizeof abs - 1) {  // may be cut short
    delete d;
    return false;
  }
  d->path = abs;
  while (d->path.size() > 1 && d->path.back() == '/') d->path.pop_back();
  if (!(d->handle = utDirOpendll(d->path.c_str(), gc))) {
    delete d;
    return false;
  }
  f->dirstate = d;
  f->fd = -1;
  return true;
}

void closeListing(filex* f) {
  auto* d = static_cast<DirListing*>(f->dirstate);
  if (d) {
    if (d->handle) utDirClose(d->handle);
    delete d;
  }
  f->dirstate = nullptr;
}

// Fills the buffer with the next entry's line. Its length, 0 at the end of
// the directory, or -1 for an entry too long to list (message 557; the next
// call goes on with the next entry, which the refill makes at once).
int nextListingLine(filex* f) {
  auto* d = static_cast<DirListing*>(f->dirstate);
  const char* entry = utDirNext(d->handle);
  if (!entry) return 0;
  const std::string name = entry;
  const std::string full = (d->path == "/" ? d->path : d->path + "/") + name;
  std::string line;
  appendQuoted(&line, name);
  line += ' ';
  appendQuoted(&line, full);
  line += ' ';
  if (!(f->flags & FX_DIRNAMES)) {
    char letters[8];
    line.append(letters, utFileAttr(letters, full.c_str()));
  }
  line += '\n';
  // The limits of the listing record, and the buffer itself: doubled quotes
  // can make a line longer than the plain lengths suggest.
  if (d->path.size() + name.size() > kDirPathMax ||
      d->path.size() + 2 * name.size() + 10 > static_cast<size_t>(kFxBufSize) ||
      line.size() > static_cast<size_t>(kFxBufSize)) {
    msgn(557, {name});
    return -1;
  }
  std::memcpy(f->base, line.data(), line.size());
  return static_cast<int>(line.size());
}

// ---- buffer movement ------------------------------------------------------------

// Writes the dirty buffer and leaves it empty with the descriptor at the
// logical position. 0, or -1 when the data could not all be written (the
// unwritten data is dropped, the stream marked).
int flushBuffer(filex* f) {
  unsigned char* hw = f->hiwater > f->cur ? f->hiwater : f->cur;
  f->hiwater = hw;
  const unsigned char* p = f->base;
  int64_t left = hw - f->base;
  if (left == 0) {
    emptyBuffer(f);
    return 0;
  }
  if (f->flags & (FX_PIPEGONE | FX_FULL)) {  // the data has nowhere to go
    emptyBuffer(f);
    return -1;
  }
  errno = 0;
  int tries = kFlushTries;
  while (left > 0) {
    ssize_t n = utIo.write(f->fd, p, static_cast<size_t>(left));
    if (n > 0) {  // a short write is continued; the tries count calls in a row
      p += n;
      left -= n;
      tries = kFlushTries;
      continue;
    }
    if (n == 0 || errno == EINTR || errno == EAGAIN) {
      if (--tries <= 0) break;
      if (n < 0 && errno == EAGAIN) waitWritable(f->fd);
      continue;
    }
    const int err = errno;
    switch (err) {
      case EFBIG:
        f->flags |= FX_FULL | FX_ERROR;
        if (errhan) errhan(303, {"fflush"});
        break;
      case ENOSPC:
        f->flags |= FX_FULL | FX_ERROR;
        if (errhan) errhan(291, {});
        break;
      case EPIPE:
        f->flags |= FX_PIPEGONE | FX_ERROR;
        break;
      case ESTALE:
        f->flags |= FX_ERROR;
        msgn(5552, {f->fd});
        msgn(4534, {err, f->fd, left});
        break;
      default:
        f->flags |= FX_ERROR;
        msgn(4534, {err, f->fd, left});
        break;
    }
    emptyBuffer(f);
    return -1;
  }
  if (left > 0) {
    f->flags |= FX_ERROR;
    emptyBuffer(f);
    return -1;
  }
  // Data after the logical position was written too; step back to it.
  const int64_t back = hw - f->cur;
  emptyBuffer(f);
  if (back > 0 && fxlseek(f->fd, -back, SEEK_CUR) < 0) {
    f->flags |= FX_ERROR;
    return -1;
  }
  return 0;
}

// Leaves the buffer empty with the descriptor at the logical position:
// unread data is given back to the descriptor, dirty data written.
int syncBuffer(filex* f) {
  if (f->flags & FX_DIRTY) return flushBuffer(f);
  if ((f->flags & FX_RDATA) && f->hiwater > f->cur && !(f->flags & FX_DIR)) {
    const int64_t back = f->hiwater - f->cur;
    emptyBuffer(f);
    if (fxlseek(f->fd, -back, SEEK_CUR) < 0) {
      f->flags |= FX_ERROR;
      return -1;
    }
    return 0;
  }
  emptyBuffer(f);
  return 0;
}

// One unbuffered byte write with the -wrttries retries.
int putUnbuffered(int c, filex* f) {
  const unsigned char b = static_cast<unsigned char>(c);
  f->count = 0;
  const int tries = argwrttries > 0 ? argwrttries : 1;
  for (int t = 0; t < tries; ++t) {
    if (t > 0 && argwrttrypause) sleep(1);
    errno = 0;
    ssize_t n = utIo.write(f->fd, &b, 1);
    if (n == 1) {
      f->flags |= FX_DIRTY;
      return b;
    }
    if (n < 0 && errno == EPIPE) {
      f->flags |= FX_PIPEGONE;
      break;
    }
    if (n < 0 && errno == ENOSPC) {
      if (errhan) {
        f->flags |= FX_FULL;
        errhan(291, {});
      }
      break;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN) break;
  }
  f->flags |= FX_ERROR;
  return -1;
}

// Moves inside the buffer when the target lies in the file range it holds
// (only for targets in the file's first kilobyte). True when done.
bool seekInBuffer(filex* f, int64_t off) {
  if (off < 0 || off >= kFxBufSize || !f->base) return false;
  if (f->flags & FX_RDATA) {
    const int64_t end = fxlseek(f->fd, 0, SEEK_CUR);
    if (end < 0) return false;
    const int64_t start = end - (f->hiwater - f->base);
    // The end itself is not served: the descriptor would then have to give
    // the next bytes, which a refill does anyway.
    if (off < start || off >= end) return false;
    f->cur = f->base + (off - start);
    f->count = static_cast<int16_t>(f->hiwater - f->cur);
    return true;
  }
  if (f->flags & FX_DIRTY) {
    const int64_t start = fxlseek(f->fd, 0, SEEK_CUR);
    if (start < 0) return false;
    unsigned char* hw = f->hiwater > f->cur ? f->hiwater : f->cur;
    const int64_t end = start + (hw - f->base);
    if (off < start || off > end) return false;
    f->hiwater = hw;
    f->cur = f->base + (off - start);
    f->count = static_cast<int16_t>(kFxBufSize - (f->cur - f->base));
    return true;
  }
  return false;
}

// "%s is a symbolic link; a file is not written through a link at its name".
constexpr int kMsgWriteThroughLink = 17946;

// Opens the descriptor of a file stream (mode letter `kind`).
int openDescriptor(const char* path, char kind, uint16_t flags, int extra,
                   globcntxt* gc) {
  const int access = (flags & FX_READ) && (flags & FX_WRITE) ? O_RDWR
                     : (flags & FX_WRITE)                    ? O_WRONLY
                                                             : O_RDONLY;
  const int opts = 16 | (extra & 0x600);
  if (kind == 'w') {
    // Made, emptied and opened in one open, never through a symbolic link
    // at the name: a link planted there would have the truncation empty the
    // file it names. Nor is the file opened again by its name after the
    // create, when another file could have taken that name.
    const int fd =
        utopendll(path, access | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666, opts & ~UTOPEN_REPORT, gc);
    if (fd < 0) {
      const int e = errno;
      if (extra & UTOPEN_REPORT) {
        struct stat st {};
        if (e == ELOOP && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
          msgn(kMsgWriteThroughLink, {path});
        else
          msgn(609, {path, e});
      }
      errno = e;
      return -1;
    }
    // Best effort, as the create does: the file works with either owner.
    if ((extra & UTOPEN_REALUSER) && ::fchown(fd, ::getuid(), ::getgid()) != 0) errno = 0;
    return fd;
  }
  // Appends go to the file's end as it is at each write, not where it was
  // at the open: another process or stream appending to the same file
  // meanwhile would otherwise have its lines written over.
  const int appendFlag = kind == 'a' ? O_APPEND : 0;
  int fd = utopendll(path, access | appendFlag, -1, opts, gc);
  if (kind == 'a') {
    if (fd < 0 && errno == ENOENT) {
      // Nothing at the name: made exclusively, which neither truncates a
      // file another process made there since the open above (it is opened
      // and appended to instead) nor follows a dangling link to make the
      // file it names.
      fd = utopendll(path, access | appendFlag | O_CREAT | O_EXCL, 0666, opts, gc);
      if (fd < 0 && errno == EEXIST) fd = utopendll(path, access | appendFlag, -1, opts, gc);
    }
    // Positioned at the end too, so that the position reads as the end
    // before the first write.
    if (fd >= 0 && fxlseek(fd, 0, SEEK_END) < 0) {
      utclose(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

// ---- the standard records -----------------------------------------------------

filex* fxstdrec(globcntxt* gc, int fd) {
  if (!gc) return nullptr;
  switch (fd) {
    case 0: return &gc->stdinx;
    case 1: return &gc->stdoutx;
    case 2: return &gc->stderrx;
    default: return nullptr;
  }
}

// ---- open and close ---------------------------------------------------------

filex* fopenx2dll(const char* path, const char* mode, int extra, globcntxt* gc) {
  filex* f = takeRecord(gc);
  if (!f) return nullptr;
  uint16_t flags;
  char kind;
  if (!path || !parseMode(mode, &flags, &kind)) return nullptr;
  if (flags & FX_DIR) {
    f->flags = flags;  // the listing reads the names-only bit
    if (!openListing(f, path, gc)) {
      f->flags = 0;
      return nullptr;
    }
  } else {
    const int fd = openDescriptor(path, kind, flags, extra, gc);
    if (fd < 0) return nullptr;
    f->fd = fd;
  }
  f->flags = flags | FX_INUSE;
  f->count = 0;
  return f;
}

filex* fopenxdll(const char* path, const char* mode, globcntxt* gc) {
  return fopenx2dll(path, mode, 0, gc);
}

filex* freopnxdll(const char* path, const char* mode, filex* f, globcntxt* gc) {
  if (!f || !(f->flags & FX_INUSE)) return nullptr;
  fclosexdll(f);
  uint16_t flags;
  char kind;
  if (!path || !parseMode(mode, &flags, &kind) || (flags & FX_DIR)) return nullptr;
  const int fd = openDescriptor(path, kind, flags, 0, gc);
  if (fd < 0) return nullptr;
  f->fd = fd;
  f->flags = flags | FX_INUSE;
  f->count = 0;
  return f;
}

filex* fdopenxdll(int fd, const char* mode, globcntxt* gc) {
  uint16_t flags;
  char kind;
  if (fd < 0 || !parseMode(mode, &flags, &kind) || (flags & FX_DIR)) return nullptr;
  if (kind == 'a') {
    // The caller's descriptor appends at the file's end as it is at each
    // write, as the path open's does: opened without O_APPEND, another
    // appender's lines written meanwhile would be written over.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || (!(fl & O_APPEND) && ::fcntl(fd, F_SETFL, fl | O_APPEND) < 0)) return nullptr;
  }
  filex* f = takeRecord(gc);
  if (!f) return nullptr;
  f->fd = fd;
  f->flags = flags | FX_INUSE;
  return f;
}

int fclosexdll(filex* f) {
  if (!f || !(f->flags & FX_INUSE)) return -1;
  int rc = 0;
  if ((f->flags & FX_DIRTY) && f->base && flushBuffer(f) < 0) rc = -1;
  freeBuffer(f);
  if (f->flags & FX_DIR) {
    closeListing(f);
  } else if (utclose(f->fd) < 0) {
    rc = -1;
  }
  f->flags = 0;
  return rc;
}

void fcloseallxdll(globcntxt* gc) {
  filex* last = stdTail(gc);
  if (!last) return;
  filex* r = last->next;
  last->next = nullptr;
  while (r) {
    filex* next = r->next;
    freeBuffer(r);
    if (r->flags & FX_DIR) closeListing(r);
    UT_FREE(r);
    r = next;
  }
}

// ---- reading ----------------------------------------------------------------

int fgetcxdll(filex* f, globcntxt*) {
  if (!f || !(f->flags & FX_INUSE)) return -1;
  f->flags &= ~FX_EOF;
  if (!(f->flags & FX_BUFFERED)) {
    unsigned char b;
    ssize_t n;
    do {
      n = utIo.read(f->fd, &b, 1);
    } while (n < 0 && errno == EINTR);
    f->count = 0;
    if (n == 1) return b;
    f->flags |= n == 0 ? FX_EOF : FX_ERROR;
    return -1;
  }
  if (!allocBuffer(f)) return -1;
  if ((f->flags & FX_RDATA) && f->cur < f->hiwater) {
    f->count = static_cast<int16_t>(f->hiwater - f->cur - 1);
    return *f->cur++;
  }
  if (f->flags & FX_DIRTY) {
    // Bytes written but not yet flushed are read back from the buffer.
    unsigned char* hw = f->hiwater > f->cur ? f->hiwater : f->cur;
    f->hiwater = hw;
    if (f->cur < hw) {
      const int c = *f->cur++;
      f->count = static_cast<int16_t>(kFxBufSize - (f->cur - f->base));
      return c;
    }
    if (flushBuffer(f) < 0) return -1;
  }
  // Refill: the buffer is spent (or empty) and the descriptor is at the end
  // of what it held.
  emptyBuffer(f);
  int n;
  if (f->flags & FX_DIR) {
    // An entry too long to list is skipped (557 names it): a reader takes
    // a byte it cannot have for the end of the listing, so the listing goes
    // on with the next entry.
    do {
      n = nextListingLine(f);
    } while (n < 0);
  } else {
    ssize_t r;
    do {
      r = utIo.read(f->fd, f->base, kFxReadSize);
    } while (r < 0 && errno == EINTR);
    n = static_cast<int>(r);
  }
  if (n > 0) {
    f->flags |= FX_RDATA;
    f->cur = f->base;
    f->hiwater = f->base + n;
    f->count = static_cast<int16_t>(n - 1);
    return *f->cur++;
  }
  f->flags |= n == 0 ? FX_EOF : FX_ERROR;
  return -1;
}

int fgetsxLendll(char* buf, int n, filex* f, globcntxt* gc) {
  if (!buf || n <= 0 || !f) return -1;
  int i = 0;
  int c = 0;
  while (i < n - 1) {
    c = getcx(f, gc);
    if (c < 0) break;
    buf[i++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[i] = '\0';
  if (c < 0 && i == 0) return -1;
  return i;
}

char* fgetsxdll(char* buf, int n, filex* f, globcntxt* gc) {
  return fgetsxLendll(buf, n, f, gc) < 0 ? nullptr : buf;
}

char* getsxdll(char* buf, int size, globcntxt* gc) {
  if (!buf || size <= 0) return nullptr;
  filex* in = fxstdrec(gc, 0);
  int i = 0;
  int c;
  bool any = false;
  while ((c = getcx(in, gc)) >= 0) {
    any = true;
    if (c == '\n') break;
    if (i < size - 1) buf[i++] = static_cast<char>(c);
  }
  buf[i] = '\0';
  return any ? buf : nullptr;
}

int64_t freadxdll(void* buf, size_t size, size_t count, filex* f, globcntxt* gc) {
  if (!f || !buf) return -1;
  // Records of no bytes move nothing: none is read, whatever the count (a
  // caller would otherwise count records that the file never held).
  if (size == 0) return (f->flags & FX_ERROR) ? -1 : 0;
  size_t total;
  if (__builtin_mul_overflow(size, count, &total)) {
    // More than memory holds: record by record.
    for (size_t r = 0; r < count; ++r) {
      const int64_t got = freadxdll(static_cast<unsigned char*>(buf) + r * size, size, 1, f, gc);
      if (got != 1) return got < 0 ? -1 : static_cast<int64_t>(r);
    }
    return (f->flags & FX_ERROR) ? -1 : static_cast<int64_t>(count);
  }
  // The records are consecutive bytes: move them in one stream of bytes,
  // which consumes exactly what reading them one by one would.
  auto* out = static_cast<unsigned char*>(buf);
  size_t need = total;
  while (need > 0) {
    // Take what the buffer holds in one move; the byte rule otherwise.
    if ((f->flags & FX_RDATA) && f->count > 0) {
      size_t take = static_cast<size_t>(f->count);
      if (take > need) take = need;
      std::memcpy(out, f->cur, take);
      f->cur += take;
      f->count = static_cast<int16_t>(f->count - take);
      out += take;
      need -= take;
      continue;
    }
    const int c = fgetcxdll(f, gc);
    if (c < 0) {
      if (f->flags & FX_ERROR) return -1;
      return static_cast<int64_t>((total - need) / size);  // whole records only
    }
    *out++ = static_cast<unsigned char>(c);
    --need;
  }
  return (f->flags & FX_ERROR) ? -1 : static_cast<int64_t>(count);
}

// ---- writing ----------------------------------------------------------------

int fputcxdll(int c, filex* f, globcntxt*) {
  if (!f || !(f->flags & FX_INUSE)) return -1;
  if (f->flags & FX_PIPEGONE) return -1;
  if (!(f->flags & FX_BUFFERED)) return putUnbuffered(c, f);
  if (!allocBuffer(f)) return -1;
  if (f->flags & FX_RDATA) {
    // Writing after reading: give the unread bytes back first, so the
    // data lands at the logical position.
    if (syncBuffer(f) < 0) return -1;
  }
  if (!(f->flags & FX_DIRTY)) {
    f->count = static_cast<int16_t>(kFxBufSize - (f->cur - f->base));
  }
  if (f->count < 1) {
    const int rc = flushBuffer(f);
    f->count = kFxBufSize;
    if (rc < 0) return -1;
  }
  *f->cur++ = static_cast<unsigned char>(c);
  --f->count;
  f->flags |= FX_DIRTY;
  return (f->flags & FX_ERROR) ? -1 : (c & 0xff);
}

int fputsxdll(const char* s, filex* f, globcntxt* gc) {
  if (!f || !s || (f->flags & FX_PIPEGONE)) return 0;
  for (; *s; ++s) {
    if (putcx(static_cast<unsigned char>(*s), f, gc) < 0) break;
  }
  return (f->flags & FX_ERROR) ? 1 : 0;
}

int64_t fwritexdll(const void* data, size_t size, size_t count, filex* f,
                   globcntxt* gc) {
  if (!f || !data) return -1;
  // Records of no bytes move nothing: none is written.
  if (size == 0) return (f->flags & FX_ERROR) ? -1 : 0;
  size_t total;
  if (__builtin_mul_overflow(size, count, &total)) {
    for (size_t r = 0; r < count; ++r)
      if (fwritexdll(static_cast<const unsigned char*>(data) + r * size, size, 1, f, gc) < 0)
        return -1;
    return (f->flags & FX_ERROR) ? -1 : static_cast<int64_t>(count);
  }
  // The records are consecutive bytes: written as one stream of bytes.
  const auto* in = static_cast<const unsigned char*>(data);
  size_t left = total;
  while (left > 0) {
    if ((f->flags & FX_DIRTY) && f->count > 0 && f->base) {
      size_t put = static_cast<size_t>(f->count);
      if (put > left) put = left;
      std::memcpy(f->cur, in, put);
      f->cur += put;
      f->count = static_cast<int16_t>(f->count - put);
      in += put;
      left -= put;
      continue;
    }
    if (fputcxdll(*in, f, gc) < 0) return -1;
    ++in;
    --left;
  }
  return (f->flags & FX_ERROR) ? -1 : static_cast<int64_t>(count);
}

int fflushxdll(filex* f) {
  if (!f || !(f->flags & FX_DIRTY) || !f->base) return 0;
  if (f->flags & FX_FULL) {
    // The disk is full: the data cannot be written, and saying so.
    const bool had = (f->hiwater > f->cur ? f->hiwater : f->cur) > f->base;
    emptyBuffer(f);
    return had ? -1 : 0;
  }
  return flushBuffer(f);
}

// ---- positioning --------------------------------------------------------------

int fseekxdll(filex* f, int64_t off, int whence, globcntxt*) {
  if (!f || !(f->flags & FX_INUSE) || (f->flags & FX_DIR)) return -1;
  if (whence < 0 || whence > 2) return -1;
  if ((f->flags & FX_BUFFERED) && whence == 0 && seekInBuffer(f, off)) {
    f->flags &= ~FX_EOF;
    return 0;
  }
  if ((f->flags & FX_DIRTY) && f->base && fflushxdll(f) < 0) return -1;
  const int64_t pos = ftellx(f);
  f->flags &= ~(FX_RDATA | FX_DIRTY | FX_EOF);
  emptyBuffer(f);
  int64_t r;
  if (whence == 1) {
    if (pos < 0 || pos + off < 0) return -1;
    r = fxlseek(f->fd, pos + off, SEEK_SET);
  } else {
    r = fxlseek(f->fd, off, whence == 0 ? SEEK_SET : SEEK_END);
  }
  return r < 0 ? -1 : 0;
}

int64_t ftellx(filex* f) {
  if (!f || (f->flags & FX_DIR)) return -1;
  const int64_t pos = fxlseek(f->fd, 0, SEEK_CUR);
  if (pos < 0) return -1;
  if (f->flags & FX_RDATA) return pos - (f->hiwater - f->cur);
  return pos + (f->cur - f->base);
}

int setbufx(filex* f, unsigned char* buf) {
  if (!f || (f->flags & (FX_RDATA | FX_DIRTY)) || (f->base && f->cur != f->base))
    return -1;
  if (buf) {
    // Refills read kFxReadSize bytes: the caller's buffer grows to that.
    auto* grown = static_cast<unsigned char*>(UT_REALLOC(buf, kFxReadSize));
    if (!grown) return -1;
    freeBuffer(f);
    f->base = f->cur = f->hiwater = grown;
    f->count = 0;
    f->flags |= FX_BUFFERED;
  } else {
    freeBuffer(f);
    f->flags &= ~FX_BUFFERED;
  }
  return 0;
}

// ---- pipes ----------------------------------------------------------------------

filex* popenxdll(const char* cmd, const char* mode, globcntxt* gc) {
  if (!cmd || !mode || (mode[0] != 'r' && mode[0] != 'w')) return nullptr;
  const bool reading = mode[0] == 'r';
  int fds[2];
  // Close-on-exec, so later children do not hold this pipe open.
  if (pipe2(fds, O_CLOEXEC) < 0) return nullptr;
  const int mine = reading ? fds[0] : fds[1];
  const int theirs = reading ? fds[1] : fds[0];
  const int target = reading ? 1 : 0;
  utKeepChildStatus();  // pclosex answers the command's status
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    close(mine);
    if (theirs != target) {
      dup2(theirs, target);
      close(theirs);
    } else {
      fcntl(theirs, F_SETFD, 0);
    }
    execl("/bin/sh", "sh", "-c", cmd, static_cast<char*>(nullptr));
    _exit(127);  // the shell could not be run: not a success
  }
  close(theirs);
  filex* f = fdopenxdll(mine, reading ? "rb" : "wb", gc);
  if (!f) {
    close(mine);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  if (pipePids.size() <= static_cast<size_t>(mine)) pipePids.resize(mine + 1, 0);
  pipePids[mine] = pid;
  return f;
}

namespace {
StreamSigFn sigDelayHook = nullptr;
StreamSigFn sigAllowHook = nullptr;
}  // namespace

void streamSetSigDefer(StreamSigFn delay, StreamSigFn allow) {
  sigDelayHook = delay;
  sigAllowHook = allow;
}

int pclosexdll(filex* f, globcntxt*) {
  if (!f || !(f->flags & FX_INUSE) || f->fd < 0 ||
      static_cast<size_t>(f->fd) >= pipePids.size() || pipePids[f->fd] == 0)
    return -1;
  const pid_t pid = pipePids[f->fd];
  pipePids[f->fd] = 0;
  fclosexdll(f);
  if (sigDelayHook) sigDelayHook();
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (sigAllowHook) sigAllowHook();
  return r == pid ? status : -1;
}

// ---- plain forms: the current context ----------------------------------------

filex* fopenx2(const char* p, const char* m, int e) { return fopenx2dll(p, m, e, utCtx()); }
filex* fopenx(const char* p, const char* m) { return fopenxdll(p, m, utCtx()); }
filex* freopnx(const char* p, const char* m, filex* f) { return freopnxdll(p, m, f, utCtx()); }
filex* fdopenx(int fd, const char* m) { return fdopenxdll(fd, m, utCtx()); }
filex* fopenxRegular(const char* path, const char* mode) {
  const int fd = utopen(path, O_RDONLY, -1, UTOPEN_REGULAR);
  if (fd < 0) return nullptr;
  filex* f = fdopenx(fd, mode);
  if (!f) ::close(fd);
  return f;
}
int fclosex(filex* f) { return fclosexdll(f); }
void fcloseallx() { fcloseallxdll(utCtx()); }
int fgetcx(filex* f) { return fgetcxdll(f, utCtx()); }
char* fgetsx(char* b, int n, filex* f) { return fgetsxdll(b, n, f, utCtx()); }
int fgetsxLen(char* b, int n, filex* f) { return fgetsxLendll(b, n, f, utCtx()); }
char* getsx(char* b, int size) { return getsxdll(b, size, utCtx()); }
int64_t freadx(void* b, size_t s, size_t c, filex* f) { return freadxdll(b, s, c, f, utCtx()); }
int fputcx(int c, filex* f) { return fputcxdll(c, f, utCtx()); }
int fputsx(const char* s, filex* f) { return fputsxdll(s, f, utCtx()); }
int64_t fwritex(const void* d, size_t s, size_t c, filex* f) {
  return fwritexdll(d, s, c, f, utCtx());
}
int fflushx(filex* f) { return fflushxdll(f); }
int fseekx(filex* f, int64_t off, int whence) { return fseekxdll(f, off, whence, utCtx()); }
filex* popenx(const char* c, const char* m) { return popenxdll(c, m, utCtx()); }
int pclosex(filex* f) { return pclosexdll(f, utCtx()); }

}  // namespace dak
