// STANDIN: compiled-code files cannot be read or re-keyed yet; every file is
// refused as one this version cannot re-key (kRcodekeyUnavailable) with a
// message naming it, never reported as re-keyed nor as a file that needed
// nothing.
#include "schema/rcodekey.h"

#include "runtime/msg/msg.h"

namespace dak {

int rcodekey(const char* /*oldKey*/, const char* /*newKey*/, const char* /*dbName*/,
             const char* file) {
  msgd("%BRe-keying compiled-code files is not available yet: %s was not changed.", {file});
  return kRcodekeyUnavailable;
}

}  // namespace dak
