// STANDIN: compiled-code files cannot be read or re-keyed yet; every file is
// refused (result 2) with a message naming it, never reported as re-keyed.
#include "schema/rcodekey.h"

#include "runtime/msg/msg.h"

namespace dak {

int rcodekey(const char* /*oldKey*/, const char* /*newKey*/, const char* /*dbName*/,
             const char* file) {
  msgd("%BRe-keying compiled-code files is not available yet: %s was not changed.", {file});
  return 2;
}

}  // namespace dak
