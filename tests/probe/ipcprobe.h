// The probe's calls on real System V objects (ipcprobe.cpp).
#pragma once

#include <string>
#include <vector>

namespace dak::probe {

// Runs call `w` when it is one of these: true, with its status in `rc` and
// the words to print in `out`; false for any other call.
bool runIpc(const std::vector<std::string>& w, std::string* out, int* rc);

}  // namespace dak::probe
