// Deferral of interrupt-class signals around the wait for a pipe's child
// process, so a signal handler never runs while the child is being reaped.
#pragma once

namespace dak {

// Defers every interrupt-class signal.
void drSigDelayFork();
// Ends the deferral and delivers what arrived meanwhile.
void drSigAllowFork();

}  // namespace dak
