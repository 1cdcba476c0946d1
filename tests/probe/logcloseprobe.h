// The probe's call that closes the before-image log (logcloseprobe.cpp).
#pragma once

#include <string>
#include <vector>

namespace dak {
struct dsmContext;
}

namespace dak::probe {

// Runs call `w` on context `c` (named by its second word) when it is one of
// these: true, with its status in `rc` and the words to print in `out`;
// false for any other call.
bool runLogClose(const std::vector<std::string>& w, dsmContext* c, std::string* out, int* rc);

}  // namespace dak::probe
