// The session record `common` (reached through `pc`): the settings of the
// client runtime that outlive one command. Only the fields that the decimal
// arithmetic reads are here.
// STANDIN: the record before the start-up that owns it exists: no option
// sets its fields yet (they keep the defaults below) and the exit path does
// not clear it.
#pragma once

#include <cstdint>

namespace dak {

struct common {
  // Digits after the point that divisions and conversions from floating
  // point keep: 10, or 15 when ANSI SQL behaviour is on.
  int16_t divPrecision = 10;
  // Non-zero when the SQL client asks for division by zero to be an error
  // even outside ANSI SQL mode.
  int32_t sqlClientDivZero = 0;
};

extern common* pc;

}  // namespace dak
