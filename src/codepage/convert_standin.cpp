// STANDIN: the conversion engine serves only the null handle (no
// conversion). Any real handle answers 3 (bad input) and leaves the text
// unchanged, since no conversion tables exist yet; callers that must see a
// failure see one.
#include "codepage/convert.h"

namespace dak {

int16_t ccConvertString(char* buffer, ccConvHandle handle) {
  if (!handle || !buffer) return 0;
  return 3;
}

}  // namespace dak
