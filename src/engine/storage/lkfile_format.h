// The lock file (`bkLockFile`): the database path with ".lk" appended,
// 265 bytes, native byte order, created exclusively with permissions 0444.
//
// OFFSET SIZE MEANING
//    0    4  open mode (signed): 1 single-user; 5 multi-user as created (a
//            create with mode 2 stores 5); 2 multi-user after the server's
//            rewrite
//    4    4  process id of the owner (signed; 0 when none is recorded)
//    8  257  host name of the owner, NUL-padded (at most 256 characters;
//            all zero when the host name is not available)
//
// While the owner has the database open it holds an exclusive advisory lock
// (flock) on its descriptor of the file; a lock file that nobody holds so
// and whose owner process is gone on this host is stale, and so is one
// shorter than its record that nobody holds, a minute old or more, whose
// part of a host name names no other host (a power loss cut its making).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

struct bkLockFile {
  int32_t mode;
  int32_t pid;
  char host[257];
};

inline constexpr size_t LKFILE_SIZE = 265;
inline constexpr size_t LKFILE_HOST_SIZE = 257;
static_assert(offsetof(bkLockFile, mode) == 0);
static_assert(offsetof(bkLockFile, pid) == 4);
static_assert(offsetof(bkLockFile, host) == 8);
static_assert(offsetof(bkLockFile, host) + LKFILE_HOST_SIZE == LKFILE_SIZE);

// Open modes stored at offset 0.
inline constexpr int32_t LKMODE_SINGLE = 1;
inline constexpr int32_t LKMODE_MULTI = 2;          // after the server's rewrite
inline constexpr int32_t LKMODE_MULTI_CREATED = 5;  // as created

}  // namespace dak
