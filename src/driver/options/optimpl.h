// The option handler's parts, one per group of options: identity and reach
// of a database (options.cpp), database and engine parameters (optdb.cpp),
// process, utility and client settings (optproc.cpp), logging
// (paramfile.cpp). Each answers kNotMine for a code it does not handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/dbctl.h"
#include "runtime/keyword.h"

namespace dak {

inline constexpr int kNotMine = -1;

int handledbarg(const kwtbl* row, int32_t n, char* text, int flags, dbctl* b);
int handleprocarg(const kwtbl* row, int32_t n, char* text, int flags, dbctl* b);
int handlelogarg(const kwtbl* row, int32_t n, char* text, int flags, dbctl* b);

// Whether the value `text` of the option being handled is at most `max`
// bytes, where its setting keeps no more; a longer one is refused by the
// option's name (17725) rather than cut to another value.
bool optValueFits(const char* text, size_t max);

// Whether the number `n` of the option in `row` is at most `high`, where
// its setting holds no more; a larger one is refused with the range of
// what the setting holds (17104) rather than kept by its low bits.
bool optNumberFits(const kwtbl* row, int32_t n, const char* text, int32_t high);

// -Mm as given (0: not given), checked at the end of the parse.
extern int32_t argMmValue;
// Occurrence counts of the logging options in web mode.
void drresetlogcounts();

}  // namespace dak
