// The session record `common` (reached through `pc`): the settings of the
// client runtime that outlive one command. Only the fields that the decimal
// arithmetic, the session pools (`st_rtal`, `st_smal`), the log set-up and
// the start-up's user name read are here; option completion (`drcargs`) sets the division precision
// from -Q and -Q2.
#pragma once

#include <cstdint>

#include "runtime/stpool.h"

namespace dak {

struct common {
  // Digits after the point that divisions and conversions from floating
  // point keep: 10, or 15 when ANSI SQL behaviour is on.
  int16_t divPrecision = 10;
  // Non-zero when the SQL client asks for division by zero to be an error
  // even outside ANSI SQL mode.
  int32_t sqlClientDivZero = 0;
  // The session's two pools of get pieces: `st_rtal` takes from the
  // first, `st_smal` from the second. Empty headers (option flags 0) until
  // the first piece; they live as long as the process.
  stpool rtalPool{};
  stpool smalPool{};
  // The real user's login name (`utuid`); empty when there is none.
  char loginName[64] = {};
  // The broker context of a server session; the utility never has one.
  void* brokerContext = nullptr;
};

extern common* pc;

}  // namespace dak
