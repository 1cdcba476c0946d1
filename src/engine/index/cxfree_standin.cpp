// STANDIN: the index layer keeps no cursors or query slots yet, so there is
// nothing for the exit path to free.
#include "engine/index/cxfree.h"

namespace dak {

void cxFreeCursors(dsmContext*) {}
void qrFreeQueries() {}

}  // namespace dak
