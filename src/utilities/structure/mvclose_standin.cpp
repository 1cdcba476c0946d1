// STANDIN: no utility can open a database yet, so there is nothing to close.
#include "utilities/structure/mvclose.h"

namespace dak {

void mvDbClose(dsmContext*, int) {}

}  // namespace dak
