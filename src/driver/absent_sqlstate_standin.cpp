// STANDIN: the SQL-state hook before the driver's table of absent-feature
// entry points holds it. Like the entry point it stands for, it keeps
// nothing.
#include "driver/absent_sqlstate.h"

namespace dak {

void setsqlstate(int32_t) {}

}  // namespace dak
