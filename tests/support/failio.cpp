#include "support/failio.h"

#include <unistd.h>

#include <cerrno>

#include "runtime/fileio.h"

namespace daktest {

namespace {

off_t failFrom = 0;
bool halfPending = false;
int failErrno = 0;

ssize_t failingPwrite(int fd, const void* data, size_t n, off_t off) {
  if (off < failFrom) return ::pwrite(fd, data, n, off);
  if (halfPending) {
    halfPending = false;
    return ::pwrite(fd, data, n / 2, off);
  }
  errno = failErrno;
  return -1;
}

}  // namespace

void failPwritesFrom(off_t from, bool halfFirst, int err) {
  failFrom = from;
  halfPending = halfFirst;
  failErrno = err;
  dak::utIo.pwrite = failingPwrite;
}

}  // namespace daktest
