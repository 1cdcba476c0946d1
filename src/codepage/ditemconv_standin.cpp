// STANDIN: typed-item conversion serves only the null handle (the item is
// left as it is); any real handle answers 3 and leaves the item unchanged,
// since the conversion engine has no tables yet and items cannot grow here.
#include "codepage/ditemconv.h"

namespace dak {

int16_t ccConvertDitem(ditem*, ccConvHandle handle, int, int32_t* delta) {
  if (delta) *delta = 0;
  return handle ? 3 : 0;
}

}  // namespace dak
