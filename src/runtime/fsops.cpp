// File-system operations and the last operating-system error with its
// portable code.
#include "runtime/fsops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/msg/msg.h"
#include "runtime/fileio.h"
#include "runtime/fileio_ctx.h"
#include "runtime/paths.h"
#include "runtime/replacefile.h"

namespace dak {

const perrent perrtbl[kPerrRows] = {
    {0, 0},       {EPERM, 1},   {ENOENT, 2},  {EINTR, 3},   {EIO, 4},
    {EBADF, 5},   {EAGAIN, 6},  {ENOMEM, 7},  {EACCES, 8},  {EFAULT, 9},
    {EEXIST, 10}, {ENODEV, 11}, {ENOTDIR, 12}, {EISDIR, 13}, {ENFILE, 14},
    {EMFILE, 15}, {EFBIG, 16},  {ENOSPC, 17}, {ENOTEMPTY, 18},
};

int utMapOsError(int err) {
  for (const perrent& r : perrtbl)
    if (r.err == err) return r.code;
  return kPerrUnknown;
}

int utGetOsError() { return utMapOsError(utCtxOsError()); }
int utGetRealOsError() { return utCtxOsError(); }
void utSetOsError(int err) { utCtxSetOsError(err); }
void utForceUnknownError() { utCtxSetOsError(2); }
int GetLastError() { return errno; }

namespace {

// Stores errno and answers -1: the failure road of every operation.
int failed() {
  utSetOsError(errno);
  return -1;
}

}  // namespace

mode_t utFileCreationMask() {
  // "Umask:\t0022" in the process's status.
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    size_t have = 0;
    ssize_t n;
    while (have < sizeof buf - 1 && (n = ::read(fd, buf + have, sizeof buf - 1 - have)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      have += static_cast<size_t>(n);
    }
    ::close(fd);
    buf[have] = '\0';
    if (const char* at = std::strstr(buf, "\nUmask:")) {
      at += 7;
      while (*at == ' ' || *at == '\t') ++at;
      mode_t mask = 0;
      const char* digits = at;
      while (*at >= '0' && *at <= '7') mask = static_cast<mode_t>(mask * 8 + (*at++ - '0'));
      if (at != digits && *at == '\n') return mask & 0777;
    }
  }
  const mode_t mask = ::umask(0777);
  ::umask(mask);
  return mask;
}

int utCreateDir(const char* path) {
  if (!path) return -1;
  const mode_t mask = utFileCreationMask();
  if (::mkdir(path, 0777 & ~mask) == 0) return 0;
  const int e = errno;
  if (e == EEXIST && !utIsFile(path)) return 0;
  errno = e;
  return failed();
}

int utDeleteFile(const char* path) {
  const int rc = ::unlink(path);
  if (rc != 0) failed();
  return rc;
}

int utDeleteDir(const char* path) {
  return ::rmdir(path) == 0 ? 0 : failed();
}

namespace {

int recurseDel(std::string& path) {
  if (::access(path.c_str(), R_OK | W_OK) != 0) return failed();
  DIR* d = ::opendir(path.c_str());
  if (!d) return failed();
  int rc = 0;
  const size_t base = path.size();
  while (const dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    path += '/';
    path += e->d_name;
    // lstat, not stat: a link to a directory is removed, not walked into.
    struct stat st {};
    const bool dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if ((dir ? recurseDel(path) : utDeleteFile(path.c_str())) != 0) rc = -1;
    path.resize(base);
  }
  ::closedir(d);
  if (rc != 0) return rc;
  return utDeleteDir(path.c_str());
}

// Writes all of `len` bytes, continuing short writes; false on failure.
bool writeAll(int fd, const char* p, size_t len) {
  int idle = 0;
  while (len > 0) {
    errno = 0;
    const ssize_t n = utIo.write(fd, p, len);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      idle = 0;
    } else if ((n == 0 || errno == EINTR) && ++idle < kUtRetries) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int utRecurseDel(const char* path) {
  if (!path) return -1;
  std::string p(path);
  return recurseDel(p);
}

bool utSameFile(const char* a, const char* b) {
  struct stat sa {}, sb {};
  return a && b && ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool utNamesFile(const char* path, int fd) {
  struct stat byFd {}, byName {};
  return path && ::fstat(fd, &byFd) == 0 && ::stat(path, &byName) == 0 && byFd.st_dev == byName.st_dev &&
         byFd.st_ino == byName.st_ino;
}

int utRename(const char* from, const char* to) {
  if (!from || !to) return -1;
  if (utIsDir(from)) return ::rename(from, to) == 0 ? 0 : failed();
  // A link, not rename(2): an existing destination must fail, not be replaced.
  if (::link(from, to) != 0) return failed();
  if (::unlink(from) != 0) {
    // The new name goes again, so that the failed rename leaves the file
    // under its old name alone.
    const int e = errno;
    [[maybe_unused]] const int undone = ::unlink(to);
    errno = e;
    return failed();
  }
  return 0;
}

int utCopyFile(const char* src, const char* dst, int append) {
  if (!src || !dst) return -1;
  if (utIsDir(src)) {
    utSetOsError(EISDIR);
    return -1;
  }
  // Only a regular file reached without a link is read: a link planted at
  // the name would copy whatever file it names, and a named pipe would
  // hold the copy for ever (or feed it what another program writes).
  const int in = utopen(src, O_RDONLY | O_NOFOLLOW, -1, 16 | UTOPEN_REGULAR);
  if (in < 0) return failed();
  auto copyInto = [in](int out) -> int {
    char block[512];
    for (;;) {
      const ssize_t n = readitb(in, block, sizeof block, 0);
      if (n == 0) return 0;
      if (n < 0) return errno ? errno : EIO;
      if (!writeAll(out, block, static_cast<size_t>(n))) return errno ? errno : EIO;
    }
  };
  if (!append) {
    // Written beside the destination and renamed over it when complete: a
    // failed copy leaves an existing destination as it was (it kept its
    // permissions, which the new file takes on).
    struct stat old {};
    const bool existed = ::stat(dst, &old) == 0 && S_ISREG(old.st_mode);
    utReplacement out;
    int err = out.create(dst, 0666) ? 0 : errno;
    if (err == 0 && existed && ::fchmod(out.fd(), old.st_mode & 07777) != 0) err = errno;
    if (err == 0) err = copyInto(out.fd());
    utclose(in);
    if (err == 0) err = out.commit();
    if (err == 0) return 0;
    utSetOsError(err);
    return -1;
  }
  const bool created = ::access(dst, F_OK) != 0;
  const int out = utopen(dst, O_WRONLY | O_CREAT, 0666, 16);
  if (out < 0) {
    const int e = errno;
    utclose(in);
    errno = e;
    return failed();
  }
  // Every failure below closes both files, removes a destination this call
  // made or cuts an appended-to one back to its length, and answers
  // non-zero with the error stored.
  int64_t kept = -1;  // an appended-to destination's length before the copy
  auto abandon = [&](int e) {
    utclose(in);
    if (!created && kept >= 0) {
      // A failed cut leaves the first failure as the one reported.
      [[maybe_unused]] const int cut = ::ftruncate(out, kept);
    }
    utclose(out);
    if (created) ::unlink(dst);
    utSetOsError(e);
    return -1;
  };
  if ((kept = seekfrb(out, 0, 0)) < 0) return abandon(errno);
  if (const int err = copyInto(out); err != 0) return abandon(err);
  utclose(in);
  if (utclose(out) != 0) {
    // The descriptor is gone whatever close answered: an appended-to
    // destination is cut back through its name.
    const int e = errno;
    if (created) {
      ::unlink(dst);
    } else if (kept >= 0) {
      [[maybe_unused]] const int cut = ::truncate(dst, kept);
    }
    utSetOsError(e);
    return -1;
  }
  return 0;
}

int utValidatePath(const char* path, int* maxLen) {
  constexpr int kMax = 4096;
  if (maxLen) *maxLen = kMax;
  if (!path || std::strlen(path) > kMax) return -1;
  struct stat st {};
  if (::stat(path, &st) != 0) return -3;
  return S_ISDIR(st.st_mode) ? 0 : -2;
}

char* utpathdll(char* buf, size_t size, const char* name, const char* suffix,
                globcntxt*) {
  if (!buf || !name) return nullptr;
  if (!suffix) suffix = "";
  const size_t a = std::strlen(name), b = std::strlen(suffix);
  if (size < a + b + 1) {
    msgn(332, {static_cast<unsigned long>(size), name});
    if (size > 0) buf[0] = '\0';
    return nullptr;
  }
  std::memmove(buf, name, a);
  std::memcpy(buf + a, suffix, b + 1);
  return buf;
}

const char* utWhatWindowSys() { return "TTY"; }
const char* utDisplayType(int flag) { return flag ? "GUI" : "TTY"; }

}  // namespace dak
