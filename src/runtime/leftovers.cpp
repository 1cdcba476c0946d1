// Leftover files of killed makers (leftovers.h).
#include "runtime/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dak {

int32_t utLeftoverPid(const char* name, std::string_view head, std::string_view tail) {
  // strncmp stops at the NUL of a short name, so a name shorter than head is refused without
  // reading past its end.
  if (std::strncmp(name, head.data(), head.size()) != 0) return 0;
  const char* p = name + head.size();
  auto number = [&p](int64_t* out) {
    const char* first = p;
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (*p - '0');
      // Checked after each digit, so v is at most INT32_MAX before the next multiplication and
      // cannot overflow 64 bits.
      if (v > INT32_MAX) return false;
      ++p;
    }
    if (p == first || (*first == '0' && p - first > 1)) return false;
    *out = v;
    return true;
  };
  int64_t pid = 0, serial = 0;
  // With head "x" and tail ".tmp", "x12.7.tmp" gives 12, while "x012.7.tmp" gives 0 for its
  // leading zero.
  if (!number(&pid) || pid == 0 || *p++ != '.') return 0;
  if (!number(&serial) || std::string_view(p) != tail) return 0;
  return static_cast<int32_t>(pid);
}

void utRemoveLeftovers(const std::string& dir, std::string_view head, std::string_view tail, bool ownMayGo,
                       const std::function<bool(int fd, const struct stat& st)>& judge) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  const pid_t me = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    const int32_t pid = utLeftoverPid(e->d_name, head, tail);
    if (pid == 0) continue;
    // Signal 0 only probes. Just ESRCH proves the process gone; EPERM means it exists under
    // another user, so its file stays.
    if (pid == me ? !ownMayGo : !(::kill(pid, 0) != 0 && errno == ESRCH)) continue;
    struct stat named {};
    if (::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) continue;
    // O_NONBLOCK keeps the open from hanging if the name became a pipe after the fstatat.
    const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {}, still {};
    // The name is looked up again after judge, which may have taken time, and unlinked before the
    // close drops any flock judge took.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino && judge(fd, opened) &&
        ::fstatat(dfd, e->d_name, &still, AT_SYMLINK_NOFOLLOW) == 0 && still.st_dev == opened.st_dev &&
        still.st_ino == opened.st_ino) {
      ::unlinkat(dfd, e->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(d);
}

}  // namespace dak
