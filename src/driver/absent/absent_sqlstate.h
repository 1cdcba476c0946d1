// The SQL-state hook of the absent SQL engine: numeric routines report the
// SQL standard's state of a failure (the five-character state read as a
// base-36 number, "22003" is 3452547) and this program keeps none of it.
#pragma once

#include <cstdint>

namespace dak {

inline constexpr int32_t kSqlStateOutOfRange = 3452547;  // "22003"
inline constexpr int32_t kSqlStateDivByZero = 3452582;   // "22012"

// Does nothing.
void setsqlstate(int32_t state);

}  // namespace dak
