// The probe's calls on storage-object rows (objprobe.cpp).
#pragma once

#include <string>
#include <vector>

namespace dak {
struct dsmContext;
}

namespace dak::probe {

// Runs call `w` when it is one of these: true, with its status in `rc` and
// the words to print in `out`; false for any other call.
bool runObj(const std::vector<std::string>& w, dsmContext* (*ctxOf)(const std::string&),
            std::string* out, int* rc);

}  // namespace dak::probe
