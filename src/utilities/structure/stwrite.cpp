// The writer of the minimal structure description file: one data extent
// of the schema area and one before-image extent beside the database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/msg/msg.h"
#include "utilities/structure/stfile.h"

namespace dak {

namespace {
constexpr int kMsgCreateFailed = 609;
constexpr int kMsgNotAvailable = 17001;
constexpr size_t kBaseMax = 74;  // characters of the path the lines carry
}  // namespace

int mvCreateStFile(dsmContext* ctx, const char* path, int) {
  if (path == nullptr) return -1;
  struct stat st {};
  if (::lstat(path, &st) == 0) return 0;
  if (ctx != nullptr) {
    // STANDIN: writing the open database's current structure (structure
    // list) is not built yet; nothing is written.
    msgn(kMsgNotAvailable, {"DAKSTRCT LIST"});
    return -1;
  }
  std::string base = path;
  if (base.size() >= 3 && strcasecmp(base.c_str() + base.size() - 3, ".st") == 0)
    base.resize(base.size() - 3);
  if (base.size() > kBaseMax) base.resize(kBaseMax);
  const std::string text = "d " + base + ".d1\nb " + base + ".b1\n";
  // A file the program writes for people to read: 0644 at most.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    msgn(kMsgCreateFailed, {path, errno});
    return -1;
  }
  size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path);  // never leave half a file that the next create would read
    msgn(kMsgCreateFailed, {path, err});
    return -1;
  }
  return 0;
}

}  // namespace dak
