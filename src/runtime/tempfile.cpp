// Session temporary files (sort file and record file) with their free-block
// stacks, and the descriptor routines close-on-exec, close and close-all.
#include "runtime/tempfile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/msg/msgfile.h"
#include "runtime/startopts.h"
#include "runtime/fileio.h"
#include "runtime/paths.h"
#include "runtime/stpool.h"

namespace dak {

// ---- descriptor routines ----------------------------------------------------

int utclex(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC); }
int dbut_utclex(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

int dbut_utOsClose(int fd) { return utIo.close(fd); }

int dbut_utOsCloseTemp(int fd, int, const char* path) {
  // A failed close (a write-back the file system could not make) is the
  // caller's to hear, even when the unlink after it works; the file goes
  // either way, and errno is the first failure's.
  const int closed = fd != -1 ? utIo.close(fd) : 0;
  const int closeErr = errno;
  const int unlinked = path ? ::unlink(path) : 0;
  if (closed != 0) {
    errno = closeErr;
    return closed;
  }
  return unlinked;
}

int dbut_utCloseFiles() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  // An unlimited hard limit would make the walk endless; the soft limit
  // bounds every descriptor the process can have opened.
  rlim_t end = rl.rlim_max;
  if (end == RLIM_INFINITY || end > 1048576) end = rl.rlim_cur;
  if (end == RLIM_INFINITY || end > 1048576) end = 1048576;
  int rc = 0;
  for (rlim_t fd = 3; fd < end; ++fd) {
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) == 0) rc = ::close(static_cast<int>(fd));
  }
  return rc;
}

// ---- the session files ------------------------------------------------------

namespace {

constexpr const char* kSortTemplate = "srtXXXXXX";
constexpr const char* kRecordTemplate = "rcdXXXXXX";

// The file's entry among the well-known descriptors (`filedesc`), by which
// messages name it: "srt" (slot 4) or "rcd" (slot 11).
const char* slotOf(const uttfile& f) { return &f == &uttfSession().sort ? "srt" : "rcd"; }

// The page as it lies in the file: little-endian integers.
void encodePage(const tfstkpg& pg, unsigned char* out) {
  auto put = [&](size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  std::memset(out, 0, kTfPageSize);
  put(0, static_cast<uint16_t>(pg.count), 2);
  put(2, static_cast<uint16_t>(pg.fresh), 2);
  put(8, static_cast<uint64_t>(pg.link), 8);
  for (int i = 0; i < kTfEntries; ++i) put(16 + 8 * i, static_cast<uint64_t>(pg.entry[i]), 8);
}

void decodePage(const unsigned char* in, tfstkpg& pg) {
  auto get = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | in[at + i];
    return v;
  };
  pg.count = static_cast<int16_t>(get(0, 2));
  pg.fresh = static_cast<int16_t>(get(2, 2));
  pg.unused = 0;
  pg.link = static_cast<int64_t>(get(8, 8));
  for (int i = 0; i < kTfEntries; ++i) pg.entry[i] = static_cast<int64_t>(get(16 + 8 * i, 8));
}

bool exitHookSet = false;

void closeAtExit() { uttfc(); }

int openOne(uttfile& f, const char* tmpl) {
  std::strncpy(f.name, tmpl, sizeof f.name - 1);
  f.name[sizeof f.name - 1] = '\0';
  f.open = 1;
  f.fd = utftmpo(f.name);
  if (f.fd < 0) {
    f.open = 0;
    return -1;
  }
  setWellKnownFd(slotOf(f), f.fd);
  // The page comes from the general pool and stays there after close.
  if (!f.page) f.page = new (ST_GET(pgstpool, sizeof(tfstkpg))) tfstkpg;
  *f.page = tfstkpg{};
  f.page->count = 1;
  f.page->entry[0] = 0;
  f.page->link = tempbksz;
  f.page->fresh = 1;
  f.highest = 0;
  return 0;
}

void closeOne(uttfile& f) {
  if (!f.open) return;
  f.open = 0;
  // A closed file's number may be reused: it must not be named "srt"/"rcd".
  setWellKnownFd(slotOf(f), -1);
  utftmpc(f.fd, f.name);
  f.fd = -1;
}

int64_t allocate(uttfile& f) {
  if (!f.open && uttfi() != 0) return -1;
  tfstkpg& pg = *f.page;
  const int64_t off = pg.entry[--pg.count];
  f.highest = std::max(f.highest, off + tempbksz);
  if (pg.count == 0) {
    if (pg.fresh) {
      pg.entry[0] = pg.link;
      pg.count = 1;
      pg.link += tempbksz;
    } else {
      unsigned char raw[kTfPageSize];
      if (readfrm(f.fd, pg.link, raw, sizeof raw) == kTfPageSize) {
        decodePage(raw, pg);
      } else {
        // The spilled stack is lost (its blocks are never reused); carry on
        // from the end of the file so no block is handed out twice.
        const int64_t end = seekfrb(f.fd, 0, 1);
        int64_t front = std::max(f.highest, off + tempbksz);
        if (end > front) front = (end + tempbksz - 1) / tempbksz * tempbksz;
        pg = tfstkpg{};
        pg.count = 1;
        pg.entry[0] = front;
        pg.link = front + tempbksz;
        pg.fresh = 1;
      }
    }
  }
  return off;
}

void release(uttfile& f, int64_t offset) {
  if (!f.open || !f.page) return;
  tfstkpg& pg = *f.page;
  if (pg.count > kTfEntries - 1) {
    // Blocks smaller than a page cannot hold a spilled page: the freed
    // block is dropped and never reused.
    if (!pg.fresh && tempbksz < kTfPageSize) return;
    unsigned char raw[kTfPageSize];
    encodePage(pg, raw);
    const int64_t at = pg.entry[0];
    if (writeto(f.fd, at, raw, sizeof raw) != kTfPageSize) return;
    pg.count = 0;
    pg.fresh = 0;
    pg.link = at;
  }
  pg.entry[pg.count++] = offset;
}

int64_t readBlock(uttfile& f, void* buf, int64_t offset, size_t len) {
  if (!f.open) return -1;
  return readfrm(f.fd, offset, buf, len);
}

int64_t writeBlock(uttfile& f, const void* buf, int64_t offset, size_t len) {
  if (!f.open) return -1;
  return writeto(f.fd, offset, buf, len);
}

}  // namespace

uttfsession& uttfSession() {
  static uttfsession s;
  return s;
}

int uttfi() {
  uttfsession& s = uttfSession();
  // Files already open are closed first: their descriptors would otherwise
  // be lost, open for the rest of the process (and kept files left behind).
  closeOne(s.sort);
  closeOne(s.record);
  if (openOne(s.sort, kSortTemplate) != 0) return -1;
  if (openOne(s.record, kRecordTemplate) != 0) {
    closeOne(s.sort);
    return -1;
  }
  // Files kept visible must go when the process ends on any road.
  if (!exitHookSet) {
    exitHookSet = true;
    std::atexit(closeAtExit);
  }
  return 0;
}

int uttfiif() { return uttfSession().sort.open ? 0 : uttfi(); }

void uttfc() {
  uttfsession& s = uttfSession();
  closeOne(s.sort);
  closeOne(s.record);
}

int64_t uttfbka() { return allocate(uttfSession().sort); }
void uttfbkd(int64_t offset) { release(uttfSession().sort, offset); }
int64_t uttfbkw(const void* buf, int64_t offset, size_t len) {
  return writeBlock(uttfSession().sort, buf, offset, len);
}
int64_t uttfbkr(void* buf, int64_t offset, size_t len) {
  return readBlock(uttfSession().sort, buf, offset, len);
}
int64_t uttfbkf(void* buf, int64_t offset) {
  return uttfbks(buf, offset, static_cast<size_t>(tempbksz));
}
int64_t uttfbks(void* buf, int64_t offset, size_t len) {
  const int64_t n = uttfbkr(buf, offset, len);
  uttfbkd(offset);
  return n;
}

int64_t uttfbkrcda() { return allocate(uttfSession().record); }
void uttfbkrcdd(int64_t offset) { release(uttfSession().record, offset); }
int64_t uttfbkrcdw(const void* buf, int64_t offset, size_t len) {
  return writeBlock(uttfSession().record, buf, offset, len);
}
int64_t uttfbkrcdr(void* buf, int64_t offset, size_t len) {
  return readBlock(uttfSession().record, buf, offset, len);
}

}  // namespace dak
