// STANDIN: the area capabilities are not answered yet: dsmAreaSupport
// answers 0 in *answer and refuses with -1, as for an unknown capability,
// so no caller takes a capability for granted.
#include "engine/api/dsmarea.h"

namespace dak {

dsmStatus_t dsmAreaSupport(dsmContext*, int32_t, int32_t, int32_t* answer) {
  if (answer) *answer = 0;
  return DSM_S_FAILURE;
}

}  // namespace dak
