// The relaxed-check switch `znfs` (the tool form's -z3, set by the tool
// parsers), which the code-page compiler reads; the other switches it and
// the code-page set-up read (brverbose, argbatch, argnoutf8warning,
// argwsys, argweb, argucc) are startup settings of argglobals.h.
#pragma once

#include <cstdint>

#include "driver/options/argglobals.h"

namespace dak {

extern int32_t znfs;  // 1: relaxed checks (-z3)

}  // namespace dak
