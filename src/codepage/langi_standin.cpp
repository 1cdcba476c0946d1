// STANDIN: the end of the language tables before the database language
// loader exists: no collation tables are saved from a database yet and the
// loader's private pool is never made, so there is nothing to free.
#include "codepage/langdb.h"

namespace dak {

void utlangiEnd() {}

}  // namespace dak
