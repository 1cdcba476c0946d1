// The free-space check of a structure description: what each extent takes
// when it is created, summed per file system and compared with the space
// the file system offers an ordinary user.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

#include "runtime/msg/msg.h"
#include "utilities/structure/stfile.h"

namespace dak {

namespace {

constexpr int kMsgNoLabel = 12615;
constexpr int kMsgNeed = 12616;
constexpr int kMsgNoRoom = 12617;
constexpr int kMsgAllFit = 12618;

struct Device {
  std::string label;  // leading component of the first extent's directory
  dev_t device;
  uint64_t freeKb;
  uint64_t needKb;
};

}  // namespace

// What the format makes of the extent: its header block and the blocks
// after it, so that the check counts what the create then writes (a
// variable after-image extent 128 KB, a variable before-image one 32 KB).
uint64_t mvgetInitSize(const mvStExtent* ext, uint32_t blockSize) {
  if (ext->flags & MVST_FIXED) return ext->size;
  const int64_t blocks = mvExtentFormatBlocks(ext, blockSize) + 1;
  return blocks > 0 ? static_cast<uint64_t>(blocks) * blockSize / 1024 : 0;
}

int mvCheckDiskSpace(dsmContext*, int count, const mvStExtent* extents, uint32_t blockSize) {
  if (blockSize == 0) return -1;
  std::vector<Device> devices;
  for (int i = 0; i < count; ++i) {
    // A raw device holds its extent itself: it takes no room of the file
    // system its name lies in (/dev).
    if (extents[i].flags & MVST_RAW) continue;
    const std::string path = extents[i].path;
    const size_t cut = path.rfind('/');
    if (cut == std::string::npos) {
      msgn(kMsgNoLabel, {path});
      return -1;
    }
    const std::string dir = cut == 0 ? std::string("/") : path.substr(0, cut);
    // The label: the directory up to the "/" after its first component.
    const size_t second = dir.find('/', 1);
    const std::string label = second == std::string::npos ? dir : dir.substr(0, second);
    struct stat st {};
    struct statvfs vfs {};
    if (::stat(dir.c_str(), &st) != 0 || ::statvfs(dir.c_str(), &vfs) != 0) {
      msgn(kMsgNoLabel, {dir});
      return -1;
    }
    const uint64_t need = mvgetInitSize(&extents[i], blockSize);
    bool found = false;
    for (Device& d : devices) {
      if (d.device == st.st_dev) {
        d.needKb += need;
        found = true;
        break;
      }
    }
    if (!found) {
      const uint64_t freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      devices.push_back({label, st.st_dev, (freeBytes + 1024) / 1024, need});
    }
  }
  int rc = 0;
  for (const Device& d : devices) {
    msgn(kMsgNeed, {d.label, static_cast<long long>(d.needKb), static_cast<long long>(d.freeKb)});
    if (d.freeKb < d.needKb) {
      msgn(kMsgNoRoom, {d.label});
      rc = -1;
    }
  }
  if (rc == 0) msgn(kMsgAllFit);
  return rc;
}

}  // namespace dak
