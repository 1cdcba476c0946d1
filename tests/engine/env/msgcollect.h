// Message callback of the environment tests: numbered messages are kept as
// "#<number>", texts as formatted, so a test can ask whether one was seen.
#pragma once

#include <string>
#include <vector>

#include "runtime/msg/msg.h"

namespace dak::envtest {

inline std::vector<std::string> seen;

inline int collect(void*, int kind, const char*, int number, const char* format, char*,
                   MsgArgs args) {
  if (kind == 1) {
    seen.push_back("#" + std::to_string(number));
  } else {
    char buf[512];
    msgb(buf, format, args);
    seen.push_back(buf);
  }
  return 0;
}

inline bool saw(const std::string& what) {
  for (const std::string& s : seen)
    if (s.find(what) != std::string::npos) return true;
  return false;
}

}  // namespace dak::envtest
