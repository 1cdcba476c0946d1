// Running another program and waiting for it (the plug-in layer's process
// runner, which the environment's previous-release utility uses).
#pragma once

namespace dak {

struct dsmContext;

inline constexpr int PM_EXEC_NO_PROCESS = -2;  // no child process could be made
inline constexpr int PM_EXEC_FAILED = -3;      // the program ended with another status (10215)

// Runs `path` (searched on PATH when it holds no "/") with `argv` (null-
// terminated, argv[0] included) in a child process and waits for it: 0 when
// it ended with status 0, -2 when no child could be made, -3 after message
// 10215 otherwise. The child never keeps raised rights: it takes the real
// user and group ids before the program starts, and a child that cannot
// (or still could regain them) ends without running it.
int Program_Exec(dsmContext* ctx, const char* path, int ignored, char* const argv[]);

}  // namespace dak
