// STANDIN: the signal handlers are not installed yet, so there is nothing
// to defer; both calls do nothing until the signal layer replaces them.
#include "driver/sigdefer.h"

namespace dak {

void drSigDelayFork() {}
void drSigAllowFork() {}

}  // namespace dak
