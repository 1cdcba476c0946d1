// The connection-manager property readers of a system without a connection
// manager: no property file is read, so every read fails with the text that
// says so, and -servergroup is refused rather than taken as done with none
// of the group's values applied.
#include "driver/absent/absent_props.h"

namespace dak {

namespace {
constexpr const char* kNotAvailable = "server groups are not available in this program";

int notRead(PropertyList* out, std::string* error) {
  if (out) out->clear();
  if (error) *error = kNotAvailable;
  return 1;
}
}  // namespace

int ReadSrvrGrpProperties(const char*, const char*, PropertyList* out, std::string* error) {
  return notRead(out, error);
}

int ReadConfigProperties(const char*, const char*, PropertyList* out, std::string* error) {
  return notRead(out, error);
}

int ReadDBProperties(const char*, const char*, PropertyList* out, std::string* error) {
  return notRead(out, error);
}

}  // namespace dak
