// The probe's space calls (spaceprobe.cpp): objects made and deleted in an
// area of a connected database, blocks taken from and given back to their
// chains, and the object block, area mark, object list and free-cluster
// list printed.
#pragma once

#include <string>
#include <vector>

namespace dak {
struct dsmContext;
}

namespace dak::probe {

// Runs call `w` when it is one of these: true, with its status in `rc` and
// the words to print in `out`; false for any other call. `ctxOf` names the
// script's contexts.
bool runSpace(const std::vector<std::string>& w, dsmContext* (*ctxOf)(const std::string&),
              std::string* out, int* rc);

}  // namespace dak::probe
