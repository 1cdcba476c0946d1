// Black-box test support: a small tmpfs of a test's own, mounted at a
// folder for the life of the object (mounting needs root; the cases using
// it skip elsewhere), that can be filled to leave a chosen room and
// remounted read-only.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace daktest {

class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir, const char* options = "size=2m,nr_inodes=64") : dir_(dir) {
    std::filesystem::create_directories(dir_);
    if (::geteuid() != 0) {
      why_ = "mounting a small file system needs root";
      return;
    }
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options) != 0) {
      why_ = std::string("tmpfs could not be mounted: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Fills the disk with the file "filler" up to `room` bytes short of full
  // (in whole pages). False when it could not.
  bool fill(size_t room) const {
    const std::string path = dir_ + "/filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const std::string chunk(4096, 'f');
    off_t size = 0;
    for (;;) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      size += n;
    }
    const bool ok = errno == ENOSPC && size >= off_t(room) && ::ftruncate(fd, size - off_t(room)) == 0;
    ::close(fd);
    return ok;
  }
  void unfill() const { std::filesystem::remove(dir_ + "/filler"); }

  // Remounts the file system read-only (true) or writable again.
  bool readOnly(bool on) const {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | (on ? MS_RDONLY : 0), nullptr) == 0;
  }

 private:
  std::string dir_, why_;
  bool mounted_ = false;
};

}  // namespace daktest
