// The probe's calls on rows described by definition files (schprobe.cpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace dak {
struct dsmContext;
}

namespace dak::probe {

// Runs call `w` when it is one of these: true, with its status in `rc` and
// the words to print in `out` (each row found goes to `print` first);
// false for any other call.
bool runSch(const std::vector<std::string>& w, dsmContext* (*ctxOf)(const std::string&),
            const std::function<void(const std::string&)>& print, std::string* out, int* rc);

}  // namespace dak::probe
