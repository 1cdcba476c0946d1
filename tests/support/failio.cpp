#include "support/failio.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/fileio.h"

namespace daktest {

namespace {

off_t failFrom = 0;
bool halfPending = false;
int failErrno = 0;

ssize_t failingPwrite(int fd, const void* data, size_t n, off_t off) {
  // Only the starting offset counts: with failFrom 100, a write of 50 bytes at 80 goes through
  // whole.
  if (off < failFrom) return ::pwrite(fd, data, n, off);
  if (halfPending) {
    halfPending = false;
    // Rounds down, so a one-byte request writes nothing and returns 0.
    return ::pwrite(fd, data, n / 2, off);
  }
  errno = failErrno;
  return -1;
}

struct stat readTarget {};
int readFailFrom = 0;
int readCount = 0;
int readErrno = 0;

ssize_t failingRead(int fd, void* buf, size_t n) {
  struct stat st {};
  // Matching by device and inode catches the file under any name or descriptor, but not a new file
  // later renamed onto the path.
  if (::fstat(fd, &st) != 0 || st.st_dev != readTarget.st_dev || st.st_ino != readTarget.st_ino)
    return ::read(fd, buf, n);
  // Failed reads count too; with readFailFrom 3, two reads go through and the third fails.
  if (++readCount < readFailFrom) return ::read(fd, buf, n);
  errno = readErrno;
  return -1;
}

size_t choppyPiece = 1;
bool choppyInterruptNext = true;
int choppyEintrs = 0;

bool choppyInterrupt() {
  // One flag serves all four calls, so an interrupted read lets a following write through.
  choppyInterruptNext = !choppyInterruptNext;
  if (choppyInterruptNext) return false;  // this call transfers
  ++choppyEintrs;
  errno = EINTR;
  return true;
}

size_t choppyCut(size_t n) { return n < choppyPiece ? n : choppyPiece; }

ssize_t choppyRead(int fd, void* buf, size_t n) {
  return choppyInterrupt() ? -1 : ::read(fd, buf, choppyCut(n));
}
ssize_t choppyWrite(int fd, const void* buf, size_t n) {
  return choppyInterrupt() ? -1 : ::write(fd, buf, choppyCut(n));
}
ssize_t choppyPread(int fd, void* buf, size_t n, off_t off) {
  return choppyInterrupt() ? -1 : ::pread(fd, buf, choppyCut(n), off);
}
ssize_t choppyPwrite(int fd, const void* buf, size_t n, off_t off) {
  return choppyInterrupt() ? -1 : ::pwrite(fd, buf, choppyCut(n), off);
}

}  // namespace

void choppyIo(size_t piece) {
  choppyPiece = piece > 0 ? piece : 1;
  choppyInterruptNext = true;
  choppyEintrs = 0;
  dak::utIo.read = choppyRead;
  dak::utIo.write = choppyWrite;
  dak::utIo.pread = choppyPread;
  dak::utIo.pwrite = choppyPwrite;
}

int choppyInterrupts() { return choppyEintrs; }

void failReadsOf(const char* path, int from, int err) {
  readTarget = {};
  ::stat(path, &readTarget);
  readFailFrom = from;
  readCount = 0;
  readErrno = err;
  dak::utIo.read = failingRead;
}

int readsOfFailedFile() { return readCount; }

void failPwritesFrom(off_t from, bool halfFirst, int err) {
  failFrom = from;
  halfPending = halfFirst;
  failErrno = err;
  dak::utIo.pwrite = failingPwrite;
}

bool failCallsOn(int fd, long number, int err) {
  // A mismatch jumps to the final ALLOW: 3 instructions ahead from the call number test, 1 from
  // the descriptor test.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(fd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without no_new_privs the kernel refuses a filter from an unprivileged process, so this comes
  // first.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

int refusedLockUnlink(const char* path) {
  const size_t n = std::strlen(path);
  // The length test keeps the pointer inside short names; a bare ".lk" is unlinked.
  if (n > 3 && std::strcmp(path + n - 3, ".lk") == 0) {
    errno = EACCES;
    return -1;
  }
  return ::unlink(path);
}

}  // namespace daktest
