/*
 * Answers both questions by reading the kernel's text files afresh on each call.
 */
#include "support/mapping.h"

#include <cstdint>
#include <fstream>
#include <sstream>

namespace daktest {

std::string mappingFlags(const void* p) {
  std::ifstream in("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    unsigned long lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    // Attribute lines do not parse as hex, dash, hex, so `inside` stays as the last header set it.
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = at >= lo && at < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

bool hugePagesAvailable() {
  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(thp, modes);
  // The kernel brackets the mode in force; an unreadable file counts as off.
  return !modes.empty() && modes.find("[never]") == std::string::npos;
}

}  // namespace daktest
