// The probe's calls on a database across processes (processprobe.cpp).
#pragma once

#include <string>
#include <vector>

namespace dak {
struct dsmContext;
}

namespace dak::probe {

// Runs call `w` when it is one of these: true, with its status in `rc` and
// the words to print in `out`; false for any other call. `ctxOf` names the
// script's contexts, `scratch` is the probe's scratch directory, `say`
// prints a line of its own while a call runs.
bool runProcess(const std::vector<std::string>& w, dsmContext* (*ctxOf)(const std::string&),
                std::string* scratch, void (*say)(const std::string&), std::string* out, int* rc);

}  // namespace dak::probe
