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

#include "runtime/msg/msg.h"
#include "runtime/startopts.h"
#include "runtime/fileio.h"
#include "runtime/paths.h"
#include "runtime/stream.h"
#include "runtime/tempfile.h"

namespace dak {

namespace {

// mkstemp on a copy of `path`: the descriptor (or -1); `path` receives the
// generated name. The last "XXXXXX" is replaced, wherever it stands.
int makeUnique(std::string& path) {
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  const size_t x = path.rfind("XXXXXX");
  const int tail = x == std::string::npos ? 0 : static_cast<int>(path.size() - x - 6);
  const int fd = ::mkstemps(buf.data(), tail);
  if (fd >= 0) path.assign(buf.data());
  return fd;
}

// 0666 less the file-creation mask, as a file created with mode 0666 gets.
void setCreatedMode(const std::string& path) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(path.c_str(), 0666 & ~mask);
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
  const int made = makeUnique(path);
  if (made < 0) return fail354(path, errno);
  copyName(tmpl, path);
  ::close(made);
  setCreatedMode(path);
  const int fd = utopen(path.c_str(), O_RDWR, -1, 16);
  if (fd < 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return fail354(path, e);
  }
  utclex(fd);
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
  if (path.find("XXXXXX") == std::string::npos) {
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
  const int made = makeUnique(path);
  if (made < 0) {
    fail354(path, errno);
    return nullptr;
  }
  ::close(made);
  setCreatedMode(path);
  copyName(name, path);
  filex* f = fopenx(path.c_str(), "w+b");
  if (!f || fclosex(f) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    fail354(path, e);
    return nullptr;
  }
  f = fopenx(path.c_str(), mode);
  if (!f) {
    const int e = errno;
    ::unlink(path.c_str());
    fail354(path, e);
    return nullptr;
  }
  utclex(f->fd);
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
  // can take it between the choice and the create.
  const int made = makeUnique(path);
  if (made < 0) {
    if (err) *err = errno;
    return -1;
  }
  copyName(tmpl, path);
  dbut_utOsClose(made);
  setCreatedMode(path);
  const int fd = dbut_utOsOpen(path.c_str(), O_RDWR, -1, opts, err);
  if (fd < 0) {
    ::unlink(path.c_str());
    return -1;
  }
  dbut_utclex(fd);
  if (unlinkIt) ::unlink(path.c_str());
  return fd;
}

int dbut_utOsOpenTempWithSize(char* tmpl, const char* dir, int unlinkIt,
                              int opts, int64_t, int* err) {
  return dbut_utOsOpenTemp(tmpl, dir, unlinkIt, opts, err);
}

}  // namespace dak
