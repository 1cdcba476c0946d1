// Located opens: a data file named by an environment variable or found in
// the installation directory, a writable stream named by an environment
// variable, and the opening of database log files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "runtime/lgstate.h"
#include "runtime/msg/instpaths.h"
#include "runtime/msg/msg.h"
#include "runtime/msg/msgfile.h"
#include "runtime/fileio.h"
#include "runtime/fsops.h"
#include "runtime/paths.h"
#include "runtime/stream.h"
#include "runtime/tempfile.h"

namespace dak {

namespace {
constexpr size_t kUtfopenvMax = 255;         // bytes of the absolute name
constexpr size_t kUtNameRoom = PATH_MAX + 2;  // more than any path: a longer one is seen
constexpr size_t kLogNameMax = 300;          // bytes of a log name logfileopen keeps
}  // namespace

int utopenv(globcntxt* gc, const char* envName, const char* defName,
            const char* explicitName, const char** used) {
  drdpath(gc);
  const bool msgFile = defName && std::strcmp(defName, "dakmsgs") == 0;
  const bool convMap = defName && ::strcasecmp(defName, "convmap.cp") == 0;
  const char* name = explicitName;
  if (!name || !*name || name[0] == '?') name = envName ? std::getenv(envName) : nullptr;
  char path[kUtPathMax];
  utfres res;
  int sufIndex = -1;
  int rc;
  if (name && *name)
    rc = utffnddll(name, 4, UTF_KIND_PATH, path, nullptr, 0, &sufIndex, &res, gc);
  else if (defName)
    rc = utffnddll(defName, 4, UTF_KIND_DUZ, path, nullptr, 0, &sufIndex, &res, gc);
  else
    return -1;
  if (rc != UTF_FOUND) return -1;
  const int fd = utopen(path, O_RDONLY, -1, 16 | UTOPEN_REGULAR);
  if (fd < 0) return -1;
  // Read by this process alone (the conversion map stays open for its
  // life): a program it runs must not inherit the descriptor.
  utclex(fd);
  if ((msgFile || convMap) && used) {
    // The name lives as long as the process: it names an open file.
    static std::string msgName, convName;
    std::string& keep = msgFile ? msgName : convName;
    keep = path;
    *used = keep.c_str();
  }
  return fd;
}

filex* utfopenv(globcntxt* gc, const char* envName, const char* defName,
                const char* mode) {
  const char* name = envName ? std::getenv(envName) : nullptr;
  if (!name || !*name) name = defName;
  if (!name || !mode) return nullptr;
  // Made in room for any path, then held to the 255 bytes the name may
  // have: cut there it would name another file, which would be made or
  // written in its stead.
  char full[kUtNameRoom];
  if (!utapath(gc, full, sizeof full, name, "")) return nullptr;  // errno says why
  if (std::strlen(full) > kUtfopenvMax) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::string dir(full);
  const size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == EACCES) return nullptr;
  } else if (!(st.st_mode & S_IWUSR)) {
    return nullptr;
  }
  // Opened once and used through that descriptor, never through a link at
  // the name (one planted there would have the stream truncate, fill or
  // make the file it names) nor waiting on a named pipe: a regular file
  // only, truncated for "w" once it is known to be one.
  const char kind = mode[0];
  // The stream's modes, a listing's ("O", "N") aside.
  if ((kind != 'r' && kind != 'w' && kind != 'a') || mode[1] == 'O' || mode[1] == 'N') {
    errno = EINVAL;
    return nullptr;
  }
  // An append writes at the file's end as it is at each write (another
  // appender may have written since the open).
  const int access = (mode[1] == '+' ? O_RDWR : kind == 'r' ? O_RDONLY : O_WRONLY) |
                     (kind == 'a' ? O_APPEND : 0);
  constexpr int kOpts = 16 | UTOPEN_REGULAR;
  int fd = utopen(full, access | O_NOFOLLOW, -1, kOpts);
  bool made = false;
  if (fd < 0 && errno == ENOENT) {
    fd = utopen(full, access | O_NOFOLLOW | O_CREAT | O_EXCL, 0666, kOpts);
    if (fd >= 0) {
      made = true;
      if (::fchown(fd, ::getuid(), ::getgid()) != 0) {
        // Kept by the effective owner, which still works.
      }
    } else if (errno == EEXIST) {
      fd = utopen(full, access | O_NOFOLLOW, -1, kOpts);  // made a moment ago
    }
  }
  if (fd < 0) return nullptr;
  // A file its owner may not write is left alone, even by a superuser.
  bool usable = made || (::fstat(fd, &st) == 0 && (st.st_mode & S_IWUSR));
  if (usable && kind == 'w') usable = ::ftruncate(fd, 0) == 0;
  if (usable && kind == 'a') usable = utIo.lseek(fd, 0, SEEK_END) >= 0;
  filex* f = usable ? fdopenx(fd, mode) : nullptr;
  if (!f) {
    const int e = errno;
    utclose(fd);
    errno = e;
  }
  return f;
}

namespace {

// Opens `path` for appending; when allowed, creates it first. A symbolic
// link in the log's place is never followed (ELOOP, 2257): lines appended
// through a link someone put there would land in whatever file it names.
// The file is made with O_EXCL and never truncated: another process may
// have made it a moment ago and written to it.
// Opened without waiting: a named pipe in the log's place with no reader
// fails (ENXIO) instead of holding the process for ever; the descriptor is
// made blocking again, so a device such as /dev/null serves as before.
int openLog(const std::string& path, bool mayCreate) {
  constexpr int kAppend = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = utopen(path.c_str(), kAppend, -1, 16);
  if (fd < 0 && mayCreate) {
    // The database log: owner and group only, never world-writable.
    fd = utopen(path.c_str(), kAppend | O_CREAT | O_EXCL, 0640, 16);
    if (fd >= 0) {
      if (::fchown(fd, ::getuid(), ::getgid()) != 0) {
        // Kept by the effective owner, which still works.
      }
    } else if (errno == EEXIST) {
      fd = utopen(path.c_str(), kAppend, -1, 16);
    } else {
      msgn(609, {path, errno});
    }
  }
  if (fd < 0) {
    msgn(2257, {path, errno});
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int lgfileopen(const char* name, lglogstate* db, const dbpub*, int addSuffix) {
  if (!name) return -1;
  std::string path;
  if (addSuffix) {
    char buf[256];
    if (!utpathdll(buf, sizeof buf, name, ".lg", nullptr)) {
      msgn(2257, {name, ENAMETOOLONG});
      return -1;
    }
    path = buf;
  } else {
    path = name;
  }
  const bool mayCreate = !db || db->createLog || (db->logState & 0x01);
  const int fd = openLog(path, mayCreate);
  if (fd < 0) return -1;
  if (db) {
    db->logFd = fd;
    db->logOpen = 1;
    setWellKnownFd(".lg", fd);
  }
  utclex(fd);
  return fd;
}

int logfileopen(const char* name, int append) {
  if (!name) return -1;
  // At most 300 bytes of the name are kept: a longer one is refused, since
  // cut it would name another file, which the replacing open would delete.
  if (strnlen(name, kLogNameMax + 1) > kLogNameMax) {
    msgn(2257, {std::string(name), ENAMETOOLONG});
    return -1;
  }
  const std::string path(name);
  if (!append) ::unlink(path.c_str());
  return openLog(path, true);
}

}  // namespace dak
