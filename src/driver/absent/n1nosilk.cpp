// The n1nosilk module's entry points (see n1nosilk.h).
#include "driver/absent/n1nosilk.h"

namespace dak {

int silkmsg() { return 0; }
int umLockWait() { return 0; }
void silkpop() {}

}  // namespace dak
