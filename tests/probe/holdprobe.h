// The probe's pause (holdprobe.cpp): a script stops at `hold` with its
// database and transaction as they are, for a test to look at the files or
// to end the process.
#pragma once

#include <string>
#include <vector>

namespace dak::probe {

// Runs call `w` when it is `hold`: true; false for any other call.
bool runHold(const std::vector<std::string>& w, std::string* out, int* rc);

}  // namespace dak::probe
