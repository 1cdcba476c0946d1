// The SQL-state hook of the absent SQL engine: numeric routines report the
// SQL standard's state of a failure (the five-character state read as a
// base-36 number, "22003" is 3452547) and this program keeps none of it.
#pragma once

#include <cstdint>

#include "runtime/decimal.h"  // the state numbers, and the hook this fills

namespace dak {

// Does nothing; start-up installs it as the decimal routines' hook
// (fmSetSqlStateHook).
void setsqlstate(int32_t state);

}  // namespace dak
