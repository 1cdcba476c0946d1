// The n1nomss module's entry points (see n1nomss.h).
#include "driver/absent/n1nomss.h"

namespace dak {

int mssbgn() { return 0; }
int mss_rtn_init() { return 0; }

}  // namespace dak
