// Whether SIGTERM ends the process at once (a background process's parent
// waiting for its child) or is handled like the other terminating signals.
#pragma once

#include <csignal>

namespace dak {

// Set: SIGTERM ends the process at once with status 0.
extern volatile std::sig_atomic_t sigExitOnTerm;

void drExitOnTerm();  // sets sigExitOnTerm
void drHdlTerm();     // clears it

}  // namespace dak
