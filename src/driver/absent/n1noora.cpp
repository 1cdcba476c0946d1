// The n1noora module's entry points (see n1noora.h).
#include "driver/absent/n1noora.h"

#include "runtime/msg/msg.h"

namespace dak {

namespace {
// Message 1424: the routine is not available in this program.
int notAvailable(const char* name) {
  msgn(1424, {name});
  return 0;
}
}  // namespace

int orabgn() { return 0; }
void orarmget() { notAvailable("orarmget"); }

}  // namespace dak
