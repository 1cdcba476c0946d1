// STANDIN: the open-file name registry before the message layer's own table
// exists. It keeps every name in a map without the 100-slot limit, the name
// pool or the signal-exit guard of the real registry.
#include "driver/fileid.h"

#include <map>
#include <string>

namespace dak {

namespace {
std::map<int, std::string>& table() {
  static std::map<int, std::string> t;
  return t;
}
}  // namespace

int drFileIDTable(int op, int fd, const char* name) {
  switch (op) {
    case FILEID_REGISTER:
      table()[fd] = name ? name : "";
      break;
    case FILEID_REMOVE:
      table().erase(fd);
      break;
    case FILEID_RESET:
      table().clear();
      break;
    default:
      break;
  }
  return 0;
}

const char* drFileIDGetName(int fd) {
  auto it = table().find(fd);
  return it == table().end() ? nullptr : it->second.c_str();
}

}  // namespace dak
