// Replacement files: the new file beside the target, renamed over it once
// everything is on disk (replacefile.h).
#include "runtime/replacefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/alloc.h"
#include "runtime/fileio.h"
#include "runtime/leftovers.h"
#include "runtime/testhold.h"

namespace dak {

namespace {

// The replacements whose new file exists and is not yet renamed into place.
utReplacement* pending = nullptr;

// Test seam (runtime/testhold.h): with DAKTESTREPLACEDHOLD=N the N-th
// commit is held just after its rename.
void testHoldReplaced() { DAK_TEST_HOLD("DAKTESTREPLACEDHOLD", "replaced"); }

// A leftover is removed only once it is this old: the target's folder may
// be shared with other hosts (or process-id namespaces), where a maker that
// is alive has an id that names no process here.
constexpr time_t kLeftoverAge = 60;

// Removes the new files that earlier replacements of the same target left
// in its folder when their process was killed before the rename: only
// names of exactly that form, of a process that is not alive here and is
// not this one, regular files (never through a symbolic link) at least
// kLeftoverAge old. Anything else stays.
void removeLeftovers(const std::string& dir, const std::string& base) {
  utRemoveLeftovers(dir, "." + base + ".", ".tmp", false, [](int, const struct stat& st) {
    return std::time(nullptr) - st.st_mtime >= kLeftoverAge;
  });
}

int sysRenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int sysExists(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0 ? 1 : 0;
}

// Renames `from` to `to` only when nothing has the name `to`: EEXIST when
// something does (made there since the caller looked), else 0 or the
// errno; a failure leaves both names as they were. A file system without
// the refusing rename gets a link and an unlink, which refuse the same
// way; one without links either gets a look and a rename, the best it
// offers (a file made between the two is replaced).
int renameNoReplace(const char* from, const char* to) {
  if (utRenameIo.renameNoReplace(from, to) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (utRenameIo.link(from, to) == 0) {
    // The new file has its name; the old one is only a second name of it,
    // which a leftover sweep would remove as well.
    utRenameIo.unlink(from);
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  if (utRenameIo.exists(to)) return EEXIST;
  return utRenameIo.rename(from, to) == 0 ? 0 : errno;
}

}  // namespace

UtRenameFuncs utRenameIo = {sysRenameNoReplace, ::link, ::unlink, sysExists, std::rename};

void utRenameIoReset() { utRenameIo = {sysRenameNoReplace, ::link, ::unlink, sysExists, std::rename}; }

volatile std::sig_atomic_t utFileReplaced = 0;

void utReplacement::enlist() {
  delist();
  next_ = pending;
  pending = this;
}

void utReplacement::delist() {
  for (utReplacement** p = &pending; *p != nullptr; p = &(*p)->next_) {
    if (*p == this) {
      *p = next_;
      break;
    }
  }
  next_ = nullptr;
}

void utAbandonReplacements() {
  while (pending != nullptr) {
    utReplacement* r = pending;
    pending = r->next_;
    r->next_ = nullptr;
    if (r->owned_) ::unlink(r->path_.c_str());
    r->owned_ = false;
  }
}

utReplacement::~utReplacement() {
  delist();
  if (fd_ >= 0) ::close(fd_);
  if (owned_) ::unlink(path_.c_str());
}

bool utReplacement::create(const std::string& target, int mode) {
  // Only a regular file is replaced: a device, a named pipe or a socket in
  // the target's place (or behind a link there) would be renamed over and
  // lost, /dev/null among them. A folder is left to the rename, which
  // refuses it; a missing target, or a link to nothing, is made.
  struct stat st {};
  // Nothing at the name now: the commit makes a new file, and refuses to
  // replace one made there meanwhile by someone else.
  makeNew_ = ::lstat(target.c_str(), &st) != 0 && errno == ENOENT;
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      errno = UT_ENOTREG;
      return false;
    }
  } else if (errno != ENOENT) {
    return false;
  }
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = target.substr(slash == std::string::npos ? 0 : slash + 1, 64);
  const std::string stem = dir + "." + base + "." + std::to_string(::getpid()) + ".";
  removeLeftovers(dir, base);
  for (int attempt = 0; attempt < 100; ++attempt) {
    path_ = stem + std::to_string(attempt) + ".tmp";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      owned_ = true;
      target_ = target;
      enlist();
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

int utReplacement::commit() {
  if (fd_ < 0 || !owned_) return EBADF;
  int err = 0;
  failedCall_ = nullptr;
  inPlace_ = false;
  if (utSync(fd_, false) != 0) {
    err = errno;
    failedCall_ = "fsync";
  }
  if (utIo.close(fd_) != 0 && err == 0) {
    err = errno;
    failedCall_ = "close";
  }
  fd_ = -1;
  if (err == 0) {
    // A signal that arrived before this point ends the command with the
    // target untouched; one after it is kept (utFileReplaced).
    ut_heapSignalsRunWaiting();
    utFileReplaced = 1;
    err = makeNew_ ? renameNoReplace(path_.c_str(), target_.c_str())
                   : (std::rename(path_.c_str(), target_.c_str()) == 0 ? 0 : errno);
    if (err != 0) failedCall_ = "rename";
  }
  if (err != 0) return err;
  testHoldReplaced();
  owned_ = false;
  inPlace_ = true;
  delist();
  // Until the folder is on disk the rename may be undone by a power loss,
  // leaving the old file (or none) under the name: the caller must not
  // be told the replacement is durable.
  if (utSyncFolderOf(target_.c_str()) != 0) {
    failedCall_ = "folder fsync";
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

}  // namespace dak
