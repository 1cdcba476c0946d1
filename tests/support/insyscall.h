// Test support: knowing that a process or thread is blocked inside a given
// system call, so a signal sent then lands in that call (and interrupts it)
// instead of before or after it.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/hang.h"

namespace daktest {

// For `nr` below: a wait for input, in a read or in the runtime's wait
// before a stream read (ppoll, runtime/fileio.h utGetcRetry).
constexpr long kInputWait = -100;

// Waits up to `ms` for the task whose /proc folder is `procDir` (such as
// "/proc/123" or "/proc/self/task/456") to be inside system call `nr`
// (SYS_openat, SYS_read ...). False when the time passed, the task ended
// or the kernel does not show its system call.
bool waitInSyscall(const std::string& procDir, long nr, int ms);

// Waits up to `ms` for the task to be in call `nr` or gone (ended, or a
// zombie): true when either happened.
bool waitInSyscallOrGone(const std::string& procDir, long nr, int ms);

// Whether the task has ended: its /proc folder gone, or a zombie (which
// keeps its id, so a signal sent to it reaches no other process).
bool processGone(const std::string& procDir);

}  // namespace daktest
