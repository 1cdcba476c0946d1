// Temporary files and streams in the temporary directory: unique names
// from a template, opened read-write and close-on-exec, and unlinked at once
// unless -t asked to keep their names until they are closed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/msg/fileid.h"
#include "runtime/msg/msg.h"
#include "runtime/startopts.h"
#include "runtime/fileio.h"
#include "runtime/fsops.h"
#include "runtime/paths.h"
#include "runtime/stream.h"
#include "runtime/tempfile.h"

namespace dak {

namespace {

// mkstemp on a copy of `path`, read-write and close-on-exec with `flags`
// added: the descriptor (or -1); `path` receives the generated name. The
// last "XXXXXX" is replaced, wherever it stands. The file is made with
// O_EXCL and used through this descriptor only: opened again by its name,
// it could be another file that someone who may write in the temporary
// directory put there since (a link to a database file, which the scratch
// writes or the truncating open would then destroy). The X's are looked for
// from `nameAt` on, in the file's name: six X's in a folder's name are part
// of that folder's name, and a file name with fewer is refused (EINVAL).
int makeUnique(std::string& path, size_t nameAt, int flags = 0) {
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  const size_t x = path.rfind("XXXXXX");
  if (x == std::string::npos || x < nameAt) {
    errno = EINVAL;
    return -1;
  }
  const int tail = static_cast<int>(path.size() - x - 6);
  const int fd = ::mkostemps(buf.data(), tail, O_CLOEXEC | flags);
  if (fd >= 0) path.assign(buf.data());
  return fd;
}

// 0600 less the file-creation mask: the owner's alone. A scratch file holds
// rows and keys of the work that made it, and lies in a directory other
// users share; readable by them, it could be opened in the moment before
// the unlink (or at any time while -t keeps its name) and read as it fills.
void setCreatedMode(int fd) {
  const mode_t mask = utFileCreationMask();
  if (::fchmod(fd, 0600 & ~mask) != 0) errno = 0;  // the file works as it is
}

// Copies the generated tail of `path` back over the caller's name.
void copyName(char* name, const std::string& path) {
  const size_t n = std::strlen(name);
  std::memcpy(name, path.data() + path.size() - n, n);
}

int fail354(const std::string& path, int e) {
  msgn(354, {path, e});
  errno = e;
  return -1;
}

}  // namespace

int utftmpo(char* tmpl) {
  if (!tmpl) return -1;
  std::string path = std::string(tempdir) + tmpl;
  // The name check of the library's opens.
  if (utCheckFname(path.c_str()) != 0) return fail354(path, EINVAL);
  const int fd = makeUnique(path, std::strlen(tempdir));
  if (fd < 0) return fail354(path, errno);
  copyName(tmpl, path);
  setCreatedMode(fd);
  drFileIDTable(FILEID_REGISTER, fd, path.c_str());
  if (!argnpred) ::unlink(path.c_str());
  return fd;
}

int utftmpc(int fd, const char* name) {
  const int rc = utclose(fd);
  if (argnpred && name) ::unlink((std::string(tempdir) + name).c_str());
  return rc;
}

filex* utfstmp(char* name, const char* mode) {
  if (!name || !mode) return nullptr;
  std::string path = std::string(tempdir) + name;
  const size_t nameAt = std::strlen(tempdir);
  if (path.find("XXXXXX", nameAt) == std::string::npos) {
    // A name without a template becomes one in its last six bytes; one too
    // short for that cannot be made unique.
    if (std::strlen(name) < 6) {
      fail354(path, EINVAL);
      return nullptr;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) ::sleep(1);
    path.replace(path.size() - 6, 6, "XXXXXX");
  }
  if (utCheckFname(path.c_str()) != 0) {
    fail354(path, EINVAL);
    return nullptr;
  }
  const int made = makeUnique(path, nameAt);
  if (made < 0) {
    fail354(path, errno);
    return nullptr;
  }
  setCreatedMode(made);
  copyName(name, path);
  // The new file is empty, as the truncating open would leave it; the
  // stream runs over the create's descriptor, which reads and writes
  // whatever the mode.
  filex* f = fdopenx(made, mode);
  if (!f) {
    const int e = errno;
    ::close(made);
    ::unlink(path.c_str());
    fail354(path, e);
    return nullptr;
  }
  drFileIDTable(FILEID_REGISTER, made, path.c_str());
  if (!argnpred) ::unlink(path.c_str());
  return f;
}

int utfstmc(filex* f, const char* name) {
  const int rc = f ? fclosex(f) : -1;
  if (argnpred && name) ::unlink((std::string(tempdir) + name).c_str());
  return rc;
}

filex* utfdopn(int fd, const char* mode) { return fdopenx(fd, mode); }

int dbut_utOsOpenTemp(char* tmpl, const char* dir, int unlinkIt, int opts,
                      int* err) {
  if (!tmpl) {
    if (err) *err = EINVAL;
    return -1;
  }
  std::string path = std::string(dir ? dir : "") + tmpl;
  // The unique name is made and created in one step, so no other process
  // can take it between the choice and the create; the file is used
  // through that descriptor alone.
  if (dbut_utCheckFname(path.c_str()) != 0) {
    if (err) *err = EINVAL;
    return -1;
  }
  const int fd = makeUnique(path, dir ? std::strlen(dir) : 0, (opts & UTOPEN_DSYNC) ? O_DSYNC : 0);
  if (fd < 0) {
    if (err) *err = errno;
    return -1;
  }
  copyName(tmpl, path);
  setCreatedMode(fd);
  if (err) *err = 0;
  if (unlinkIt) ::unlink(path.c_str());
  return fd;
}

int dbut_utOsOpenTempWithSize(char* tmpl, const char* dir, int unlinkIt,
                              int opts, int64_t, int* err) {
  return dbut_utOsOpenTemp(tmpl, dir, unlinkIt, opts, err);
}

}  // namespace dak
