// Short and interrupted transfers for black-box tests, loaded into the
// installed executable with LD_PRELOAD: every read, write, pread and pwrite
// answers EINTR once before it is tried, and then moves at most
// DAKTEST_CHOP_PIECE bytes (default 1), as a pipe, a signal arriving in a
// long transfer or some file systems do; fsync and fdatasync are
// interrupted once before each call too. A caller that takes a short count
// for the whole, or an interruption for a failure, shows it. When
// DAKTEST_CHOP_MARK names a file, the first interruption creates it, so a
// test sees the shim was in (the process may end by _exit).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<bool> marked{false};
thread_local bool tryNext = false;  // false: the next call is interrupted

size_t piece() {
  static const size_t n = [] {
    const char* v = std::getenv("DAKTEST_CHOP_PIECE");
    const long k = v ? std::strtol(v, nullptr, 10) : 1;
    return static_cast<size_t>(k > 0 ? k : 1);
  }();
  return n;
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void mark() {
  const char* path = std::getenv("DAKTEST_CHOP_MARK");
  if (!path || !*path) return;
  using OpenFn = int (*)(const char*, int, ...);
  const int fd = real<OpenFn>("open")(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

size_t cut(size_t n) { return n < piece() ? n : piece(); }

// True when this call is to fail with EINTR; the next one then goes through.
bool interrupt() {
  if (tryNext) {
    tryNext = false;
    return false;
  }
  tryNext = true;
  if (!marked.exchange(true)) mark();
  errno = EINTR;
  return true;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t n) {
  static const auto fn = real<ssize_t (*)(int, void*, size_t)>("read");
  return interrupt() ? -1 : fn(fd, buf, cut(n));
}

ssize_t write(int fd, const void* buf, size_t n) {
  static const auto fn = real<ssize_t (*)(int, const void*, size_t)>("write");
  return interrupt() ? -1 : fn(fd, buf, cut(n));
}

ssize_t pread(int fd, void* buf, size_t n, off_t off) {
  static const auto fn = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  return interrupt() ? -1 : fn(fd, buf, cut(n), off);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  static const auto fn = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return interrupt() ? -1 : fn(fd, buf, cut(n), off);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t off) { return pread(fd, buf, n, off); }
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) { return pwrite(fd, buf, n, off); }

int fsync(int fd) {
  static const auto fn = real<int (*)(int)>("fsync");
  return interrupt() ? -1 : fn(fd);
}

int fdatasync(int fd) {
  static const auto fn = real<int (*)(int)>("fdatasync");
  return interrupt() ? -1 : fn(fd);
}

}  // extern "C"
