// A journal of what a process asks the file system to do, for power-loss
// sweeps of whole commands (blackbox/powercut.h replays it). Loaded into
// the installed executable with LD_PRELOAD: every successful write,
// truncation, flush, creation, rename, link and unlink of a file under
// DAKTEST_POWER_ROOT is appended to the journal DAKTEST_POWER_LOG names,
// in the order the calls returned. A write carries its bytes, its offset
// (taken after the call, so that an appending or positioned write is
// placed alike) and whether its descriptor writes through (O_SYNC,
// O_DSYNC); a flush names whether it flushed a directory. The file a
// descriptor writes is found through /proc/self/fd, so that a descriptor
// made by a call the journal does not wrap (mkstemp, fdopen) is followed
// too. The process runs on as without it: the journal only watches, but
// for one switch a test may set (DAKTEST_POWER_NOLINK, below).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);

const char* root() {
  static const char* r = std::getenv("DAKTEST_POWER_ROOT");
  return r && *r ? r : nullptr;
}

int journal() {
  static int fd = [] {
    const char* p = std::getenv("DAKTEST_POWER_LOG");
    if (!p || !*p) return -1;
    return real<OpenFn>("open")(p, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }();
  return fd;
}

// An absolute path for `path` as the process names it.
std::string absolute(const char* path) {
  if (!path) return {};
  if (path[0] == '/') return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

bool watched(const std::string& path) {
  const char* r = root();
  if (!r) return false;
  const size_t n = std::strlen(r);
  return path.compare(0, n, r) == 0 && (path.size() == n || path[n] == '/');
}

std::string pathOf(int fd) {
  char link[64], buf[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, size_t(n));
}

// One record: kind, flag, offset, length, two paths and the payload.
void put(char kind, bool flag, int64_t at, const std::string& p1, const std::string& p2 = {},
         const void* data = nullptr, uint64_t len = 0) {
  const int j = journal();
  if (j < 0) return;
  std::string r;
  r.push_back(kind);
  r.push_back(flag ? 1 : 0);
  r.append(reinterpret_cast<const char*>(&at), sizeof at);
  r.append(reinterpret_cast<const char*>(&len), sizeof len);
  const uint32_t l1 = uint32_t(p1.size()), l2 = uint32_t(p2.size());
  r.append(reinterpret_cast<const char*>(&l1), sizeof l1);
  r.append(p1);
  r.append(reinterpret_cast<const char*>(&l2), sizeof l2);
  r.append(p2);
  if (data) r.append(static_cast<const char*>(data), size_t(len));
  static const auto w = real<WriteFn>("write");
  const int saved = errno;
  size_t done = 0;
  while (done < r.size()) {
    const ssize_t n = w(j, r.data() + done, r.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  errno = saved;
}

// The file a descriptor writes, when it is one under the root.
bool fileOf(int fd, std::string* path, bool* through, bool* dir = nullptr) {
  if (fd < 0 || fd == journal()) return false;
  *path = pathOf(fd);
  if (!watched(*path)) return false;
  const int fl = ::fcntl(fd, F_GETFL);
  *through = fl >= 0 && (fl & (O_SYNC | O_DSYNC)) != 0;
  if (dir) {
    struct stat st;
    *dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  }
  return true;
}

void wrote(int fd, const void* buf, ssize_t n, int64_t at) {
  if (n <= 0) return;
  std::string p;
  bool through = false;
  if (!fileOf(fd, &p, &through)) return;
  put('W', through, at, p, {}, buf, uint64_t(n));
}

// An open that made its file (it was not there before) is a creation; one
// that cut it (O_TRUNC) a truncation to nothing.
int opened(int fd, const std::string& path, bool existed, int flags) {
  if (fd < 0 || !watched(path)) return fd;
  const int saved = errno;
  if (!existed && (flags & O_CREAT)) put('C', false, 0, path);
  if (existed && (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) put('T', false, 0, path);
  errno = saved;
  return fd;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static const auto fn = real<OpenFn>("open");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = mode_t(va_arg(ap, int));
    va_end(ap);
  }
  const std::string p = absolute(path);
  const bool was = exists(p);
  return opened(fn(path, flags, mode), p, was, flags);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = mode_t(va_arg(ap, int));
    va_end(ap);
  }
  return open(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  static const auto fn = real<OpenatFn>("openat");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = mode_t(va_arg(ap, int));
    va_end(ap);
  }
  const std::string p = dirfd == AT_FDCWD ? absolute(path) : std::string();
  const bool was = !p.empty() && exists(p);
  const int fd = fn(dirfd, path, flags, mode);
  return p.empty() ? fd : opened(fd, p, was, flags);
}

int creat(const char* path, mode_t mode) { return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

int mkstemp(char* tmpl) {
  static const auto fn = real<int (*)(char*)>("mkstemp");
  const int fd = fn(tmpl);
  if (fd >= 0 && watched(absolute(tmpl))) put('C', false, 0, absolute(tmpl));
  return fd;
}

ssize_t write(int fd, const void* buf, size_t n) {
  static const auto fn = real<WriteFn>("write");
  const ssize_t r = fn(fd, buf, n);
  if (r > 0) {
    const int saved = errno;
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end >= 0) wrote(fd, buf, r, int64_t(end) - r);
    errno = saved;
  }
  return r;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  static const auto fn = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const ssize_t r = fn(fd, buf, n, off);
  wrote(fd, buf, r, off);
  return r;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) { return pwrite(fd, buf, n, off); }

ssize_t writev(int fd, const struct iovec* iov, int count) {
  static const auto fn = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  const ssize_t r = fn(fd, iov, count);
  if (r > 0) {
    const int saved = errno;
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    std::string bytes;
    for (int i = 0; i < count && bytes.size() < size_t(r); ++i)
      bytes.append(static_cast<const char*>(iov[i].iov_base),
                   std::min(iov[i].iov_len, size_t(r) - bytes.size()));
    wrote(fd, bytes.data(), r, end >= 0 ? int64_t(end) - r : int64_t(start));
    errno = saved;
  }
  return r;
}

int ftruncate(int fd, off_t len) {
  static const auto fn = real<int (*)(int, off_t)>("ftruncate");
  const int r = fn(fd, len);
  std::string p;
  bool through = false;
  if (r == 0 && fileOf(fd, &p, &through)) put('T', false, int64_t(len), p);
  return r;
}

int ftruncate64(int fd, off_t len) { return ftruncate(fd, len); }

int fallocate(int fd, int mode, off_t off, off_t len) {
  static const auto fn = real<int (*)(int, int, off_t, off_t)>("fallocate");
  const int r = fn(fd, mode, off, len);
  std::string p;
  bool through = false;
  // A lengthening: the file's new size, as a truncation upwards.
  if (r == 0 && (mode & FALLOC_FL_KEEP_SIZE) == 0 && fileOf(fd, &p, &through)) {
    struct stat st;
    if (::fstat(fd, &st) == 0) put('T', false, int64_t(st.st_size), p);
  }
  return r;
}

int fallocate64(int fd, int mode, off_t off, off_t len) { return fallocate(fd, mode, off, len); }

int posix_fallocate(int fd, off_t off, off_t len) {
  static const auto fn = real<int (*)(int, off_t, off_t)>("posix_fallocate");
  const int r = fn(fd, off, len);
  std::string p;
  bool through = false;
  struct stat st;
  if (r == 0 && fileOf(fd, &p, &through) && ::fstat(fd, &st) == 0) put('T', false, int64_t(st.st_size), p);
  return r;
}

int posix_fallocate64(int fd, off_t off, off_t len) { return posix_fallocate(fd, off, len); }

int fsync(int fd) {
  static const auto fn = real<int (*)(int)>("fsync");
  const int r = fn(fd);
  std::string p;
  bool through = false, dir = false;
  if (r == 0 && fileOf(fd, &p, &through, &dir)) put('S', dir, 0, p);
  return r;
}

int fdatasync(int fd) {
  static const auto fn = real<int (*)(int)>("fdatasync");
  const int r = fn(fd);
  std::string p;
  bool through = false, dir = false;
  if (r == 0 && fileOf(fd, &p, &through, &dir)) put('S', dir, 0, p);
  return r;
}

int rename(const char* from, const char* to) {
  static const auto fn = real<int (*)(const char*, const char*)>("rename");
  const int r = fn(from, to);
  const std::string a = absolute(from), b = absolute(to);
  if (r == 0 && (watched(a) || watched(b))) put('R', false, 0, a, b);
  return r;
}

// A rename that refuses to replace is journalled as a rename: replayed,
// its target's name was free alike. Only names relative to the working
// folder are followed, as for unlinkat.
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  static const auto fn = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  const int r = fn(fromDir, from, toDir, to, flags);
  if (r != 0 || fromDir != AT_FDCWD || toDir != AT_FDCWD || (flags & ~RENAME_NOREPLACE) != 0)
    return r;
  const std::string a = absolute(from), b = absolute(to);
  if (watched(a) || watched(b)) put('R', false, 0, a, b);
  return r;
}

// With DAKTEST_POWER_NOLINK set, a link made under the root fails with
// EPERM, as on a file system without hard links.
int link(const char* from, const char* to) {
  static const auto fn = real<int (*)(const char*, const char*)>("link");
  static const bool noLinks = [] {
    const char* v = std::getenv("DAKTEST_POWER_NOLINK");
    return v && *v;
  }();
  if (noLinks && watched(absolute(to))) {
    errno = EPERM;
    return -1;
  }
  const int r = fn(from, to);
  const std::string a = absolute(from), b = absolute(to);
  if (r == 0 && watched(b)) put('L', false, 0, a, b);
  return r;
}

int unlink(const char* path) {
  static const auto fn = real<int (*)(const char*)>("unlink");
  const int r = fn(path);
  const std::string a = absolute(path);
  if (r == 0 && watched(a)) put('U', false, 0, a);
  return r;
}

int unlinkat(int dirfd, const char* path, int flags) {
  static const auto fn = real<int (*)(int, const char*, int)>("unlinkat");
  const int r = fn(dirfd, path, flags);
  if (r == 0 && dirfd == AT_FDCWD && (flags & AT_REMOVEDIR) == 0 && watched(absolute(path)))
    put('U', false, 0, absolute(path));
  return r;
}

int remove(const char* path) {
  static const auto fn = real<int (*)(const char*)>("remove");
  const std::string a = absolute(path);
  const bool dir = [&] {
    struct stat st;
    return ::lstat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }();
  const int r = fn(path);
  if (r == 0 && !dir && watched(a)) put('U', false, 0, a);
  return r;
}

}  // extern "C"
