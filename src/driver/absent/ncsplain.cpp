// The ncsplain module's entry points (see ncsplain.h).
#include "driver/absent/ncsplain.h"

namespace dak {

void ncs_exit() {}

}  // namespace dak
