// The n2nomss module's entry points (see n2nomss.h).
#include "driver/absent/n2nomss.h"

namespace dak {

int msscbgn() { return 0; }

}  // namespace dak
