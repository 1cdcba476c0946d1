// The probe's forced crashes (crashprobe.cpp): the calling slot's crash
// mode, and a power loss at the crash, simulated on the I/O table.
#pragma once

#include <string>
#include <vector>

namespace dak {
struct dsmContext;
}

namespace dak::probe {

// Runs call `w` when it is `crashmode`, `crashopen` or `powerloss`: true, with its status
// in `rc` and the words to print in `out`; false for any other call.
bool runCrash(const std::vector<std::string>& w, dsmContext* (*ctxOf)(const std::string&),
              std::string* out, int* rc);

}  // namespace dak::probe
