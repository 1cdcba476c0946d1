// STANDIN: the schema cache's trace switch before the schema cache exists:
// it stays 0, nothing traces yet.
#include "schema/schtrace.h"

namespace dak {

int32_t schtrace = 0;

}  // namespace dak
