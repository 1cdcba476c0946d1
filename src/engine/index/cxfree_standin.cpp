// STANDIN: query evaluation is not built yet and keeps no query slots, so
// qrFreeQueries has nothing to free. (The cursor table's cxFreeCursors is
// in cxcursor.cpp.)
#include "engine/index/cxfree.h"

namespace dak {

void qrFreeQueries() {}

}  // namespace dak
