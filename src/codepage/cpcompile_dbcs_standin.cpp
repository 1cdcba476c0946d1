// STANDIN: the double-byte body of a conversion (types 17 and 18: DBCS
// constants and data sections) is not read yet; such a conversion fails the
// compile with a message instead of producing an empty table.
#include "codepage/cpcompile_int.h"
#include "driver/msg.h"

namespace dak {

int ccGetUnicodeDbcsContents(ccCompile& c, ccConvRec&, int& type) {
  msgd("%BDouble-byte conversion tables (TYPE %i) cannot be compiled yet.", {type});
  msgn(811, {c.fileName()});
  ccLineError(c);
  return 1;
}

}  // namespace dak
