// The connection-manager property readers of a system without a connection
// manager: every read succeeds and supplies nothing.
#include "driver/absent/absent_props.h"

namespace dak {

int ReadSrvrGrpProperties(const char*, const char*, PropertyList* out, std::string*) {
  if (out) out->clear();
  return 0;
}

int ReadConfigProperties(const char*, const char*, PropertyList* out, std::string*) {
  if (out) out->clear();
  return 0;
}

int ReadDBProperties(const char*, const char*, PropertyList* out, std::string*) {
  if (out) out->clear();
  return 0;
}

}  // namespace dak
