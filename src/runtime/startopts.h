// Process-wide startup settings that the runtime library reads: the
// temporary directory (-T), the keep-temporary-files switch (-t) and the
// temporary block size (-TB).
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

}  // namespace dak
