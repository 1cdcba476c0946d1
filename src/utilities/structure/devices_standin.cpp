// STANDIN: one device per command, kept as a name only: no device list for
// the reports, no tape or volume handling, no prompt for "-" or "stdin".
#include "utilities/structure/devices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime/msg/msg.h"

namespace dak {

namespace {
std::string device;
bool recorded = false;

constexpr int kMsgDeviceTooLong = 17100;

int tooLong(const std::string& d) {
  msgn(kMsgDeviceTooLong, {d, kMvDeviceNameMax});
  return 1;
}

}  // namespace

int mvtPutDeviceName(const char* name, const char* dbName) {
  if (recorded || name == nullptr) return 1;
  std::string d = name;
  if (d.size() > kMvDeviceNameMax) return tooLong(d);
  struct stat st {};
  if (d != "-" && ::stat(name, &st) == 0 && S_ISDIR(st.st_mode) && dbName != nullptr) {
    const char* slash = std::strrchr(dbName, '/');
    d += "/";
    d += slash ? slash + 1 : dbName;
    if (d.size() > kMvDeviceNameMax) return tooLong(d);
  }
  device = d;
  recorded = true;
  return 0;
}

int mvVerifyDevices() {
  if (!recorded || device == "-") return 0;
  const char* path = device.c_str();
  if (::access(path, F_OK) == 0) {
    if (::access(path, W_OK) == 0) return 0;
  } else {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path);
      return 0;
    }
  }
  msgn(3764, {path});
  return -1;
}

const char* mvtDeviceName() { return recorded ? device.c_str() : nullptr; }

void mvtResetDevices() {
  device.clear();
  recorded = false;
}

}  // namespace dak
