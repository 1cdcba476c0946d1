// The probe's transaction, rollback and XA calls (txprobe.cpp).
#pragma once

#include <string>
#include <vector>

namespace dak {
struct dsmContext;
}

namespace dak::probe {

// Runs call `w` when it is one of these: true, with its status in `rc` and
// the words to print in `out`; false for any other call. `ctxOf` names the
// script's contexts; `say` prints a line of its own while a call runs.
bool runTx(const std::vector<std::string>& w, dsmContext* (*ctxOf)(const std::string&),
           void (*say)(const std::string&), std::string* out, int* rc);

}  // namespace dak::probe
