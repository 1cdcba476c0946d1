// The probe's calls on what the environment open leaves on disk
// (envprobe.cpp).
#pragma once

#include <string>
#include <vector>

namespace dak::probe {

// Runs call `w` when it is one of these: true, with its status in `rc` and
// the words to print in `out`; false for any other call. `scratch` is the
// probe's scratch directory.
bool runEnv(const std::vector<std::string>& w, const std::string& scratch, std::string* out, int* rc);

}  // namespace dak::probe
