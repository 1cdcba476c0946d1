// A file system that refuses one thing the engine asks of it, for
// black-box tests, loaded into the installed executable with LD_PRELOAD.
// Databases live on file systems that do not support everything: network
// and user-space ones whose flock fails (ENOLCK, EINVAL, EOPNOTSUPP), flushes
// that fail (EINVAL, EIO), fallocate unsupported, O_DIRECT or O_DSYNC refused
// at open, link refused (EPERM), rename across devices (EXDEV),
// sync_file_range missing (ENOSYS), ftruncate refused, a write that fails
// once. The environment chooses:
//   DAKTEST_REFUSE_CALL   which call: flock, fsync, fdatasync, fallocate,
//                         open (with DAKTEST_REFUSE_OPENFLAG: the opens that
//                         ask for it only, "dsync" or "direct"), link,
//                         rename, sync_file_range, ftruncate, write, pwrite,
//                         or setuid (a process that cannot give up its
//                         rights: EAGAIN at the process limit, EPERM)
//   DAKTEST_REFUSE_ERRNO  the errno it fails with (a number or a name such as
//                         ENOLCK)
//   DAKTEST_REFUSE_PATH   only for files whose absolute path holds this text
//                         (a descriptor's file is found through /proc/self/fd;
//                         for link and rename either name may hold it)
//   DAKTEST_REFUSE_FROM   only from the Nth such call on (default 1)
//   DAKTEST_REFUSE_TIMES  at most this many refusals (default: every one)
//   DAKTEST_REFUSE_MARK   a file the first refusal appends a line to
//                         ("call path"), so a test sees the refusal was met
//   DAKTEST_REFUSE_SHORT  for pwrite: the first refusal writes the first half
//                         of the bytes and answers that count (a disk that
//                         took only part of the write; the mark file gets
//                         "short OFFSET BYTES"), the later ones fail
//   DAKTEST_REFUSE_LOG    a file every call of the chosen kind on a matching
//                         path appends a line to ("call path"), refused or
//                         not, so that a sweep knows how many there are
// The calls that are not refused go to the real ones.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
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

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

const char* call() {
  static const char* c = env("DAKTEST_REFUSE_CALL");
  return c;
}

int refusedErrno() {
  static const int e = [] {
    const char* v = env("DAKTEST_REFUSE_ERRNO");
    if (!v) return EIO;
    if (v[0] >= '0' && v[0] <= '9') return static_cast<int>(std::strtol(v, nullptr, 10));
    static const struct {
      const char* name;
      int value;
    } names[] = {{"ENOLCK", ENOLCK}, {"EINVAL", EINVAL}, {"EOPNOTSUPP", EOPNOTSUPP},
                 {"ENOTSUP", ENOTSUP}, {"EIO", EIO},       {"EPERM", EPERM},
                 {"EXDEV", EXDEV},   {"ENOSYS", ENOSYS},   {"ENOSPC", ENOSPC},
                 {"EACCES", EACCES}, {"EROFS", EROFS},     {"EBADF", EBADF},
                 {"EDQUOT", EDQUOT}, {"EAGAIN", EAGAIN}};
    for (const auto& n : names)
      if (std::strcmp(n.name, v) == 0) return n.value;
    return EIO;
  }();
  return e;
}

long envNumber(const char* name, long dflt) {
  const char* v = env(name);
  return v ? std::strtol(v, nullptr, 10) : dflt;
}

std::atomic<long> seen{0};
std::atomic<long> refused{0};

std::string absolute(const char* path) {
  if (!path) return {};
  if (path[0] == '/') return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

std::string pathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[4096];
  const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool pathMatches(const std::string& path) {
  static const char* pattern = env("DAKTEST_REFUSE_PATH");
  return !pattern || path.find(pattern) != std::string::npos;
}

void appendLine(const char* file, const char* name, const std::string& path) {
  const int fd = real<OpenFn>("open")(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::string(name) + " " + path + "\n";
  static const auto wr = real<ssize_t (*)(int, const void*, size_t)>("write");
  [[maybe_unused]] const ssize_t n = wr(fd, line.data(), line.size());
  ::close(fd);
}

void mark(const char* name, const std::string& path) {
  static const char* file = env("DAKTEST_REFUSE_MARK");
  if (file) appendLine(file, name, path);
}

// Whether this call of `name` on `path` is to be refused; counts it.
bool refuse(const char* name, const std::string& path) {
  if (!call() || std::strcmp(call(), name) != 0 || !pathMatches(path)) return false;
  static const char* log = env("DAKTEST_REFUSE_LOG");
  if (log) appendLine(log, name, path);
  static const long from = envNumber("DAKTEST_REFUSE_FROM", 1);
  static const long times = envNumber("DAKTEST_REFUSE_TIMES", -1);
  if (seen.fetch_add(1) + 1 < from) return false;
  if (times >= 0 && refused.load() >= times) return false;
  refused.fetch_add(1);
  mark(name, path);
  return true;
}

// As refuse(), for a call on a descriptor: its path is looked up only when
// the call is the one chosen (writes are many).
bool refuseFd(const char* name, int fd) {
  if (!call() || std::strcmp(call(), name) != 0) return false;
  return refuse(name, pathOf(fd));
}

bool refuseOpen(const char* path, int flags) {
  if (!call() || std::strcmp(call(), "open") != 0) return false;
  static const char* flag = env("DAKTEST_REFUSE_OPENFLAG");
  if (flag) {
    const int want = std::strcmp(flag, "direct") == 0 ? O_DIRECT : std::strcmp(flag, "dsync") == 0 ? O_DSYNC : 0;
    if (want == 0 || (flags & want) != want) return false;
  }
  return refuse("open", absolute(path));
}

int fail() {
  errno = refusedErrno();
  return -1;
}

}  // namespace

extern "C" {

int flock(int fd, int op) {
  static const auto fn = real<int (*)(int, int)>("flock");
  // Giving a lock back is never refused: no file system fails it.
  if ((op & LOCK_UN) == 0 && refuseFd("flock", fd)) return fail();
  return fn(fd, op);
}

int fsync(int fd) {
  static const auto fn = real<int (*)(int)>("fsync");
  return refuseFd("fsync", fd) ? fail() : fn(fd);
}

int fdatasync(int fd) {
  static const auto fn = real<int (*)(int)>("fdatasync");
  return refuseFd("fdatasync", fd) ? fail() : fn(fd);
}

int fallocate(int fd, int mode, off_t off, off_t len) {
  static const auto fn = real<int (*)(int, int, off_t, off_t)>("fallocate");
  return refuseFd("fallocate", fd) ? fail() : fn(fd, mode, off, len);
}
int fallocate64(int fd, int mode, off_t off, off_t len) { return fallocate(fd, mode, off, len); }

int posix_fallocate(int fd, off_t off, off_t len) {
  static const auto fn = real<int (*)(int, off_t, off_t)>("posix_fallocate");
  return refuseFd("fallocate", fd) ? refusedErrno() : fn(fd, off, len);
}
int posix_fallocate64(int fd, off_t off, off_t len) { return posix_fallocate(fd, off, len); }

int sync_file_range(int fd, off_t off, off_t n, unsigned int flags) {
  static const auto fn = real<int (*)(int, off_t, off_t, unsigned int)>("sync_file_range");
  return refuseFd("sync_file_range", fd) ? fail() : fn(fd, off, n, flags);
}

int ftruncate(int fd, off_t len) {
  static const auto fn = real<int (*)(int, off_t)>("ftruncate");
  return refuseFd("ftruncate", fd) ? fail() : fn(fd, len);
}
int ftruncate64(int fd, off_t len) { return ftruncate(fd, len); }

int setuid(uid_t uid) {
  static const auto fn = real<int (*)(uid_t)>("setuid");
  return refuse("setuid", "") ? fail() : fn(uid);
}

// A call on two names: refused when either name holds the path.
static bool refuseNames(const char* name, const char* from, const char* to) {
  if (!call() || std::strcmp(call(), name) != 0) return false;
  const std::string a = absolute(from), b = absolute(to);
  return refuse(name, pathMatches(a) ? a : b);
}

int link(const char* from, const char* to) {
  static const auto fn = real<int (*)(const char*, const char*)>("link");
  return refuseNames("link", from, to) ? fail() : fn(from, to);
}

int rename(const char* from, const char* to) {
  static const auto fn = real<int (*)(const char*, const char*)>("rename");
  return refuseNames("rename", from, to) ? fail() : fn(from, to);
}

ssize_t write(int fd, const void* buf, size_t n) {
  static const auto fn = real<ssize_t (*)(int, const void*, size_t)>("write");
  return refuseFd("write", fd) ? fail() : fn(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  static const auto fn = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (!refuseFd("pwrite", fd)) return fn(fd, buf, n, off);
  static std::atomic<bool> cutShort{false};
  if (env("DAKTEST_REFUSE_SHORT") && n > 1 && !cutShort.exchange(true)) {
    mark("short", std::to_string(off) + " " + std::to_string(n));
    return fn(fd, buf, n / 2, off);
  }
  return fail();
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) { return pwrite(fd, buf, n, off); }

int open(const char* path, int flags, ...) {
  static const auto fn = real<OpenFn>("open");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return refuseOpen(path, flags) ? fail() : fn(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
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
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  const std::string full = (dirfd == AT_FDCWD || path[0] == '/') ? absolute(path)
                                                                          : pathOf(dirfd) + "/" + path;
  return refuseOpen(full.c_str(), flags) ? fail() : fn(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return openat(dirfd, path, flags, mode);
}

}  // extern "C"
