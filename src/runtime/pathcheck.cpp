// Access checks, file information, directory listing and creation, and the
// search for a file along the installation directory, the search path or
// the database directory list.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/alloc.h"
#include "runtime/fileio.h"
#include "runtime/datetime.h"
#include "runtime/fileio_ctx.h"
#include "runtime/fsops.h"
#include "runtime/paths.h"

namespace dak {

// ---- access checks ----------------------------------------------------------

namespace {

// The status of an existing entry: 463 for a directory, else 0.
int existing(const char* path, time_t* mtime) {
  struct stat st {};
  if (::stat(path, &st) != 0) {
    // It passed the access test but vanished or is a dangling link.
    struct stat lst {};
    if (::lstat(path, &lst) != 0) return errno == ENOENT ? UTF_NOTFOUND : UTF_ERROR;
    if (mtime) *mtime = lst.st_mtime;
    return UTF_FOUND;
  }
  if (mtime) *mtime = st.st_mtime;
  return S_ISDIR(st.st_mode) ? UTF_ISDIR : UTF_FOUND;
}

int check(const char* path, int mode, time_t* mtime, bool danglingOk) {
  if (!path) return UTF_NOTFOUND;
  if (::access(path, mode & (R_OK | W_OK | X_OK)) != 0) {
    const int e = errno;
    if (e == ENOENT) {
      if (!danglingOk || !(mode & UTF_DANGLINGOK)) return UTF_NOTFOUND;
      struct stat lst {};
      if (::lstat(path, &lst) != 0) return errno == ENOENT ? UTF_NOTFOUND : UTF_ERROR;
      if (mtime) *mtime = lst.st_mtime;
      return UTF_FOUND;
    }
    errno = e;
    return e == EACCES ? UTF_NOPERM : UTF_ERROR;
  }
  return existing(path, mtime);
}

}  // namespace

int utfchkdll(const char* path, int mode, globcntxt*) {
  return check(path, mode, nullptr, true);
}
int utfchk(const char* path, int mode) { return utfchkdll(path, mode, utCtx()); }
int dbut_utfchk(const char* path, int mode) {
  return check(path, mode, nullptr, false);
}

int utfchk_modtimedll(const char* path, int mode, time_t* mtime, globcntxt*) {
  return check(path, mode, mtime, true);
}
int utfchk_modtime(const char* path, int mode, time_t* mtime) {
  return utfchk_modtimedll(path, mode, mtime, utCtx());
}

int utDirAccess(const char* path, int mode) {
  if (!path) return UTF_NOTFOUND;
  if (::access(path, mode & (R_OK | W_OK | X_OK)) == 0) return UTF_FOUND;
  if (errno == ENOENT) return UTF_NOTFOUND;
  return errno == EACCES ? UTF_NOPERM : UTF_ERROR;
}

// ---- file information -------------------------------------------------------

int utIsDir(const char* path) {
  struct stat st {};
  return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}
int dbut_utIsDir(const char* path) { return utIsDir(path); }

int utIsFile(const char* path) {
  struct stat st {};
  return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int dbut_utfIsLink(const char* path) {
  struct stat st {};
  return path && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? -1 : 0;
}

int dbut_utflen(const char* path, int64_t* size) {
  struct stat st {};
  const int rc = path ? ::stat(path, &st) : -1;
  if (size) *size = rc == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return rc;
}

int utFileSize(const char* path, int64_t* size) {
  // Without O_NONBLOCK the open of a named pipe waits for a writer for ever;
  // a pipe has no end to seek to and gives size 0.
  // A file under another program's lease refuses that open (EAGAIN) until
  // the lease goes: its size is still the one it has.
  const int fd = utopen(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, -1, 16);
  if (fd < 0) {
    struct stat st {};
    if (errno != EAGAIN || ::stat(path, &st) != 0) return 0;
    if (size) *size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
    return 1;
  }
  struct stat st {};
  int64_t n = 0;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    n = st.st_size;
  else
    n = seekfrb(fd, 0, 0);
  utclose(fd);
  if (size) *size = n < 0 ? 0 : n;
  return 1;
}

int utFileTime(const char* path, int16_t fields[6], int kind) {
  struct stat st {};
  if (!path || !fields || ::stat(path, &st) != 0) return 0;
  time_t t;
  switch (kind) {
    case 1: t = st.st_atime; break;
    case 2: t = st.st_mtime; break;
    case 3: t = st.st_ctime; break;
    default: return 0;
  }
  struct tm tm {};
  if (!utlocaltime(&t, &tm)) return 0;
  fields[0] = static_cast<int16_t>(tm.tm_sec);
  fields[1] = static_cast<int16_t>(tm.tm_min);
  fields[2] = static_cast<int16_t>(tm.tm_hour);
  fields[3] = static_cast<int16_t>(tm.tm_mday);
  fields[4] = static_cast<int16_t>(tm.tm_mon);
  fields[5] = static_cast<int16_t>(tm.tm_year);
  return 1;
}

char* utFileAttr(char* letters, const char* path) {
  char* p = letters;
  if (!letters) return nullptr;
  *p = '\0';
  if (!path) return p;
  if (utfcomp(path)[0] == '.') *p++ = 'H';
  struct stat st {};
  bool ok = ::lstat(path, &st) == 0;
  if (ok && S_ISLNK(st.st_mode)) {
    *p++ = 'L';
    ok = ::stat(path, &st) == 0;
  }
  if (!ok) {
    *p++ = 'X';
  } else if (S_ISDIR(st.st_mode)) {
    *p++ = 'D';
  } else if (S_ISREG(st.st_mode)) {
    *p++ = 'F';
  } else if (S_ISFIFO(st.st_mode)) {
    *p++ = 'F';
    *p++ = 'P';
  } else {
    *p++ = 'S';
  }
  *p = '\0';
  return p;
}

char* utRWAttr(char* letters, const char* path) {
  char* p = letters;
  if (!letters) return nullptr;
  if (path && ::access(path, R_OK) == 0) *p++ = 'R';
  if (path && ::access(path, W_OK) == 0) *p++ = 'W';
  *p = '\0';
  return p;
}

int dbut_utGetFreeDiskSpace(const char* path, int64_t* bytes) {
  struct statvfs sv {};
  if (!path || ::statvfs(path, &sv) != 0) {
    if (bytes) *bytes = 0;
    return -1;
  }
  if (bytes) *bytes = static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
  return 0;
}

int utDriveList(char* list) {
  if (list) list[0] = '\0';
  return 0;
}

// ---- directory listing ---------------------------------------------------------

struct UtDir {
  DIR* dir;
};

// Null when the folder cannot be opened, or with ENOMEM (the folder closed)
// when no memory is left for the listing; never throws.
UtDir* utDirOpendll(const char* path, globcntxt*) {
  DIR* d = path ? ::opendir(path) : nullptr;
  if (!d) return nullptr;
  // No memory is a null answer like any other failure (the callers test
  // for it), never an exception out of the library.
  auto* handle = static_cast<UtDir*>(UT_MALLOC(sizeof(UtDir)));
  if (!handle) {
    ::closedir(d);
    errno = ENOMEM;
    return nullptr;
  }
  handle->dir = d;
  return handle;
}

const char* utDirNext(UtDir* d) {
  if (!d) return nullptr;
  const dirent* e = ::readdir(d->dir);
  return e ? e->d_name : nullptr;
}

void utDirClose(UtDir* d) {
  if (!d) return;
  ::closedir(d->dir);
  UT_FREE(d);
}

// ---- directory creation ------------------------------------------------------------

namespace {

// Sets the mode of the folder just made at `path` through its own
// descriptor (a link put at the name since would pass the mode on). O_PATH
// needs no right on the folder; the mode is set through the descriptor's
// entry in /proc. 0, or an errno.
int chmodFolder(const char* path, mode_t mode) {
  const int fd = ::open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const int rc = ::chmod(self, mode) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

}  // namespace

int utMkDirRecurs(const char* path, mode_t mode, int* err) {
  if (!path) return DBUT_NULL_PATH;
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) {  // names no folder, as mkdir says
    if (err) *err = ENOENT;
    return DBUT_MKDIR_FAIL;
  }
  // Intermediate directories must stay writable and searchable by us, or
  // the next component could not be made in them. The mask is only read:
  // changed, it would be the mask of whatever another thread or a signal
  // handler made meanwhile; the owner's rights are added to a folder made
  // without them instead.
  const mode_t mask = utFileCreationMask();
  const mode_t ownerNeeds = S_IWUSR | S_IXUSR;
  size_t from = p[0] == '/' ? 1 : 0;
  for (;;) {
    const size_t slash = p.find('/', from);
    const bool last = slash == std::string::npos;
    const std::string part = last ? p : p.substr(0, slash);
    if (!part.empty()) {
      if (::mkdir(part.c_str(), last ? mode : 0777) != 0) {
        const int e = errno;
        if (e != EEXIST && e != EISDIR) {
          if (err) *err = e;
          return DBUT_MKDIR_FAIL;
        }
        struct stat st {};
        if (::stat(part.c_str(), &st) != 0) {
          if (err) *err = errno;
          return DBUT_MKDIR_STAT;
        }
        if (!S_ISDIR(st.st_mode)) {
          if (err) *err = last ? EEXIST : ENOTDIR;
          return DBUT_MKDIR_NOTDIR;
        }
      } else if (!last && (mask & ownerNeeds) != 0) {
        if (const int e = chmodFolder(part.c_str(), (0777 & ~mask) | ownerNeeds); e != 0) {
          if (err) *err = e;
          return DBUT_MKDIR_FAIL;
        }
      }
    }
    if (last) break;
    from = slash + 1;
  }
  return 0;
}

int dbut_utMkDir(const char* path, const mode_t* mode, int recursive, int* err) {
  if (!path) return DBUT_NULL_PATH;
  if (std::strlen(path) > 255) return DBUT_NAME_TOO_LONG;
  const mode_t m = mode ? *mode : 0777;
  if (recursive) {
    const int rc = utMkDirRecurs(path, m, err);
    if (rc != 0) return rc;
  } else if (::mkdir(path, m) != 0) {
    const int e = errno;
    if (err) *err = e;
    return (e == ENOTDIR || e == ENOENT) ? DBUT_MKDIR_NOTDIR : DBUT_MKDIR_FAIL;
  }
  if (mode && *mode != 0) {
    // Through the folder's own descriptor: by name, a link put at the name
    // since the mkdir (or an existing link) would pass the mode to the
    // folder it names. O_PATH needs no read right on the folder; the mode
    // is set through the descriptor's entry in /proc.
    // A trailing slash would make the open follow a link.
    std::string name(path);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const int fd = ::open(name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    char self[32];
    if (fd >= 0) std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (fd < 0 || ::chmod(self, *mode) != 0) {
      if (err) *err = errno;
      if (fd >= 0) ::close(fd);
      return DBUT_MKDIR_CHMOD;
    }
    ::close(fd);
  }
  return 0;
}

// ---- file search -------------------------------------------------------------------

namespace {

struct Search {
  int access = 0;
  const char* suffixes = nullptr;
  int nsuf = 0;
  int noted = -1;   // index of the suffix the name already carries, or -1
  int tried = -1;   // suffixes tried for the result
  std::string hit;  // the path of the result
  time_t mtime = 0;
};

// Checks `base`, or `base` with each suffix in turn until one is found.
int checkWithSuffixes(Search& s, const std::string& base, globcntxt* gc) {
  if (s.suffixes && s.nsuf > 0 && s.noted == -1) {
    int rc = UTF_NOTFOUND;
    const char* suf = s.suffixes;
    for (int i = 1; i <= s.nsuf; ++i, suf += std::strlen(suf) + 1) {
      s.hit = base + suf;
      s.tried = i;
      rc = s.hit.size() < kUtPathMax
               ? utfchk_modtimedll(s.hit.c_str(), s.access, &s.mtime, gc)
               : UTF_TOOLONG;
      if (rc == UTF_FOUND) break;
    }
    return rc;
  }
  s.hit = base;
  s.tried = s.noted;
  return utfchk_modtimedll(base.c_str(), s.access, &s.mtime, gc);
}

// A name too long for the buffer (the first hit of a search that was too
// long with its suffix) is handed back empty: cut, it would name another
// file.
void copyBack(const Search& s, char* path) {
  if (!path) return;
  if (s.hit.size() > static_cast<size_t>(kUtPathMax - 1)) {
    path[0] = '\0';
    return;
  }
  std::memcpy(path, s.hit.c_str(), s.hit.size() + 1);
}

}  // namespace

int utffnddll(const char* name, int access, int kind, char* path,
              const char* suffixes, int nsuf, int* sufIndex, utfres* res,
              globcntxt* gc) {
  if (res) *res = utfres{};
  if (sufIndex) *sufIndex = -1;
  char buf[kUtPathMax];
  if (!name || utfOsFilename(buf, name, sizeof buf) != 0) return UTF_NOTFOUND;
  const bool dotInLast = std::strchr(utfcomp(buf), '.') != nullptr;
  const size_t len = utfCompressPath(buf);
  if (len == 0) return UTF_NOTFOUND;
  if (len > kUtPathMax - 1) return UTF_TOOLONG;

  Search s;
  s.access = access;
  s.suffixes = suffixes;
  s.nsuf = suffixes ? nsuf : 0;
  if (s.nsuf > 0 && dotInLast) {
    const char* suf = suffixes;
    for (int i = 1; i <= s.nsuf; ++i, suf += std::strlen(suf) + 1) {
      if (*suf && utcmpsuf(buf, suf)) {
        s.noted = i;
        break;
      }
    }
  }
  auto finish = [&](int rc) {
    if (sufIndex) *sufIndex = s.tried;
    if (res) res->mtime = static_cast<int32_t>(s.mtime);
    return rc;
  };

  const char* list = utCtxSearchList(gc, kind);
  if (abspath(buf) || !list) {
    const int rc = checkWithSuffixes(s, buf, gc);
    if (rc == UTF_FOUND || rc == UTF_ISDIR) copyBack(s, path);
    return finish(rc);
  }

  bool sawDir = false;
  std::string dirHit;
  for (const char* p = list; p;) {
    const char* comma = std::strchr(p, ',');
    const std::string elem = comma ? std::string(p, comma) : std::string(p);
    p = comma ? comma + 1 : nullptr;
    std::string base = elem;
    if (!base.empty() && base.back() != '/') base += '/';
    // An element too long for the buffer is passed over.
    if (elem.size() > kUtPathMax - 1 || base.size() + len > kUtPathMax - 3) continue;
    base += buf;
    const int rc = checkWithSuffixes(s, base, gc);
    if (rc == UTF_NOTFOUND || rc == UTF_NOPERM || (rc == UTF_ERROR && errno == ENOTDIR))
      continue;
    if ((access & UTF_FIRSTHIT) || rc == UTF_FOUND || rc == UTF_ERROR) {
      copyBack(s, path);
      return finish(rc);
    }
    if (rc == UTF_ISDIR) sawDir = true;
  }
  s.tried = -1;
  return finish(sawDir ? UTF_ISDIR : UTF_NOTFOUND);
}

int utffnd(const char* name, int access, int kind, char* path,
           const char* suffixes, int nsuf, int* sufIndex, utfres* res) {
  return utffnddll(name, access, kind, path, suffixes, nsuf, sufIndex, res,
                   utCtx());
}

int utffnddir(const char* name, globcntxt* gc) {
  const char* list = utCtxSearchList(gc, UTF_KIND_PATH);
  if (!name || !list) return 0;
  for (const char* p = list; p;) {
    const char* comma = std::strchr(p, ',');
    std::string cand = comma ? std::string(p, comma) : std::string(p);
    p = comma ? comma + 1 : nullptr;
    cand += '/';
    cand += name;
    if (utIsDir(cand.c_str())) return 1;
  }
  return 0;
}

}  // namespace dak
