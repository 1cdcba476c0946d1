// STANDIN: the "-nocore" switch before the startup options set it; it stays
// 0 (cores are written) unless code sets it directly.
#include "driver/nocore.h"

namespace dak {

int argnocore = 0;

}  // namespace dak
