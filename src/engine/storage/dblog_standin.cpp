// STANDIN: the log prefix before the database log writer exists: the
// prefix is left empty (all 16 bytes zero), so hosts that show it show
// nothing; the user-type names and numbers come with the log writer.
#include "engine/storage/dblog.h"

namespace dak {

void dbLogAddPrefix(dsmContext*, char*) {}

}  // namespace dak
