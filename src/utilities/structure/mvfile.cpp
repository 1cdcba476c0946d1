// File records of single extent files: create, open and close through the
// block layer's I/O tables, so that block reads and writes of a new
// database's files take the same road as those of an open database.
#include "utilities/structure/mvfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/storage/bkio.h"
#include "runtime/fileio.h"
#include "runtime/msg/msg.h"

namespace dak {

namespace {

constexpr int kMsgCreateFailed = 1295;
constexpr int kKindSingleFile = 1;
// New database files: read and write for owner and group only.
constexpr int kNewFileMode = 0660;

// `openFlags` adds to the buffered open (BKIO_OPEN_REPORT: every failed
// open is said with its reason), `extraOsFlags` to the system's.
mvFile* openAs(dsmContext* ctx, const char* path, int openMode, int openFlags, int extraOsFlags = 0) {
  if (path == nullptr) return nullptr;
  auto* f = static_cast<mvFile*>(std::calloc(1, sizeof(mvFile)));
  if (f == nullptr) return nullptr;
  f->path = strdup(path);
  f->io = bkioGetIoTable(ctx);
  f->kind = kKindSingleFile;
  const int osFlags = (openMode == MVFILE_WRITE ? O_RDWR : O_RDONLY) | extraOsFlags;
  if (f->path == nullptr || f->io == nullptr ||
      bkioOpen(ctx, f->io, 0, BKIO_OPEN_BUFFERED | openFlags, path, osFlags, 0) != 0) {
    mvCloseFile(ctx, &f);
    return nullptr;
  }
  return f;
}

}  // namespace

mvFile* mvOpenFile(dsmContext* ctx, const char* path, int openMode) { return openAs(ctx, path, openMode, 0); }

mvFile* mvCreateFile(dsmContext* ctx, const char* path, int openMode, int* held) {
  if (held) *held = -1;
  if (path == nullptr) return nullptr;
  const bool existed = ::access(path, F_OK) == 0;
  // Every caller makes a file that its checks found absent; a symbolic link
  // at the name now (to nothing, which those checks take for an absent
  // file, or put there since) was planted by someone else and is refused
  // rather than written through.
  // A file made at the name since those checks (another run making the
  // same database) is never truncated: EEXIST, for the caller to leave it
  // alone.
  int err = 0;
  const int fd =
      dbut_utOsOpen(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode, 0, &err);
  if (fd < 0) {
    struct stat st {};
    if (err == EEXIST && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    msgn(kMsgCreateFailed, {path, err});
    errno = err;
    return nullptr;
  }
  // A new file belongs to the real user, as for a set-user-id executable;
  // a failure leaves the effective owner, which still works.
  if (!existed) {
    [[maybe_unused]] const int owned = ::fchown(fd, ::getuid(), ::getgid());
  }
  // Nobody else can hold the lock of a file this call made: the lock is
  // only a sign for others, and a run goes on without it.
  if (held && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    *held = fd;
  } else {
    ::close(fd);
  }
  // The file was just made: its open failing now (the descriptor the lock
  // keeps was the process's last) is no answer the caller expects, and is
  // said with its reason. It was made as a file of its own: a symbolic
  // link in its place now was put there since, and is not followed.
  mvFile* f = openAs(ctx, path, openMode, BKIO_OPEN_REPORT, O_NOFOLLOW);
  if (f == nullptr && held && *held >= 0) {
    const int err = errno;
    ::close(*held);
    *held = -1;
    errno = err;
  }
  return f;
}

void mvCloseFile(dsmContext* ctx, mvFile** file) {
  if (file == nullptr || *file == nullptr) return;
  mvFile* f = *file;
  if (f->io != nullptr) {
    bkioClose(ctx, f->io, 0);
    std::free(f->io);
  }
  std::free(f->path);
  std::free(f);
  *file = nullptr;
}

int mvFileFd(const mvFile* file) {
  if (file == nullptr || file->io == nullptr || file->io->fd < 0) return -1;
  return file->io->fd;
}

}  // namespace dak
