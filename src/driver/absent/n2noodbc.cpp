// The n2noodbc module's entry points (see n2noodbc.h).
#include "driver/absent/n2noodbc.h"

namespace dak {

int odbcbgn() { return 0; }

}  // namespace dak
