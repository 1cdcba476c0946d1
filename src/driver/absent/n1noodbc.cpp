// The n1noodbc module's entry points (see n1noodbc.h).
#include "driver/absent/n1noodbc.h"

namespace dak {

int odbbgn() { return 0; }
int odb_rtn_init() { return 0; }

}  // namespace dak
