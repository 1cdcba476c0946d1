// The option handler's parts, one per group of options: identity and reach
// of a database (options.cpp), database and engine parameters (optdb.cpp),
// process, utility and client settings (optproc.cpp), logging
// (paramfile.cpp). Each answers kNotMine for a code it does not handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/dbctl.h"
#include "engine/env/dbcontext.h"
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

// The longest values the engine context's fixed fields keep: the security
// paths, the other security texts, and the archive directory.
inline constexpr int32_t kSslPathMax = sizeof(dbsslinfo::certStorePath) - 1;
inline constexpr int32_t kSslTextMax = sizeof(dbsslinfo::keyAlias) - 1;
inline constexpr int32_t kAiArcDirMax = sizeof(dbcontext::aiArcDir) - 1;
static_assert(sizeof(dbsslinfo::keyStorePath) - 1 == kSslPathMax &&
              sizeof(dbsslinfo::keyAliasPassword) - 1 == kSslTextMax &&
              sizeof(dbsslinfo::keyStorePassword) - 1 == kSslTextMax &&
              sizeof(dbsslinfo::sslAlgorithms) - 1 == kSslTextMax);

// Whether the number `n` of the option in `row` is at most `high`, where
// its setting holds no more; a larger one is refused with the range of
// what the setting holds (17104) rather than kept by its low bits.
bool optNumberFits(const kwtbl* row, int32_t n, const char* text, int32_t high);

// -Mm as given (0: not given), checked at the end of the parse.
extern int32_t argMmValue;
// Occurrence counts of the logging options in web mode.
void drresetlogcounts();

}  // namespace dak
