// The relaxed-check switch of the tool form (-z3); off until a tool parser
// sets it.
#include "driver/options/utilflags.h"

namespace dak {

int32_t znfs = 0;

}  // namespace dak
