// The relaxed-check switch `znfs` (the tool form's -z3, set by the tool
// parsers) is declared with the code-page layer's settings, whose compiler
// reads it (codepage/cpsettings.h); this header defines nothing further.
#pragma once

#include <cstdint>

#include "codepage/cpsettings.h"
#include "driver/options/argglobals.h"
