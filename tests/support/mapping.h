// What the system says of this process's memory mappings (/proc/self/smaps),
// for tests of memory advice.
#pragma once

#include <string>

namespace daktest {

// The VmFlags line of the mapping that holds `p`, or "" when none is found.
std::string mappingFlags(const void* p);

// Whether this system has transparent huge pages on in any mode (the advice
// for them shows as " hg" in VmFlags only then).
bool hugePagesAvailable();

}  // namespace daktest
