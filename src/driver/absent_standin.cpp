// STANDIN: the absent-feature entry points before the driver's table of them
// exists; only the one the interrupt query calls is here.
#include "driver/absent.h"

namespace dak {

void crstats() {}

}  // namespace dak
