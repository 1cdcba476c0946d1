// Process-wide startup settings that the runtime library reads: the
// temporary directory (-T), the keep-temporary-files switch (-t) and the
// temporary block size (-TB), and the switches of DAK_RT_INT_ARGS (defined,
// given their defaults and reset with the driver's start-up settings,
// driver/options/argglobals.h).
#pragma once

#include <cstdint>

namespace dak {

inline constexpr int kTempdirSize = 256;
// The temporary directory: empty (the current directory) or a path of at
// most 253 bytes ending with "/".
extern char tempdir[kTempdirSize];
// 1 when temporary files keep their names until they are closed (-t).
extern int argnpred;
// Bytes of a block of the session's temporary files (-TB; default 8192).
extern int32_t tempbksz;

// Integer settings: name, default.
#define DAK_RT_INT_ARGS(X) \
  X(ansisql, 0)  /* standard SQL: a division by zero is an error */

#define DAK_RT_DECLARE_INT_ARG(name, value) extern int32_t name;
DAK_RT_INT_ARGS(DAK_RT_DECLARE_INT_ARG)
#undef DAK_RT_DECLARE_INT_ARG

}  // namespace dak
