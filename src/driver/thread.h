// Threads, mutexes and completion counters: the one thin layer over POSIX
// threads through which the parallel utilities create their threads and
// mutexes, and count their running workers.
//
// Contract: a null mutex handle stands for no locking (acquire and release
// do nothing and answer 0). Every completion-counter change and read is made
// under the one process-wide mutex `JOIN_MUTEX_LOCK`, which runs without
// locking while it is null. Mutexes are plain (non-recursive) mutexes:
// locking one twice from one thread is the caller's error. Results are the
// POSIX calls' error numbers (0 on success).
#pragma once

#include <pthread.h>

#include <cstdint>

namespace dak {

// Opaque handle to a mutex; null means "no locking".
struct utMutex;
using utMutexHandle = utMutex*;

// Stack size of every thread made here, in bytes.
inline constexpr size_t kUtThreadStackSize = 1004096;

// The mutex of every completion counter. The index rebuild creates and
// destroys it around its threads.
extern utMutexHandle JOIN_MUTEX_LOCK;

// Allocates and initialises a mutex with default attributes into `*handle`;
// returns the initialisation's result (on failure `*handle` is null).
int utOsCreatMutex(utMutexHandle* handle);
// Locks; the second argument is ignored. Null: 0.
int utOsAcquireMutex(utMutexHandle handle, int ignored = 0);
// Unlocks. Null: 0.
int utOsReleaseMutex(utMutexHandle handle);
// Destroys and frees an existing mutex. Null: 0.
int utOsDestroyMutex(utMutexHandle handle);

void utOsThreadYield();

using utThreadFunc = void* (*)(void*);

// Creates a joinable thread with a stack of kUtThreadStackSize bytes (on
// `stackAddr` when not null; that memory must hold kUtThreadStackSize bytes
// and outlive the thread). Returns 0 or the first failing call's error.
int utOsCreatThread(void* stackAddr, int ignored, utThreadFunc start, void* arg,
                    pthread_t* tid);
// Waits for the thread; its result goes to `*result` when not null.
int utOsThreadJoin(pthread_t tid, int ignored, void** result);
// Does nothing.
int utOsThrSetConcurrency(int level);

// Completion counters (a null address is ignored; the read answers -1).
void utIncrCompleteStatus(int32_t* counter);
// Returns the release's result.
int utDecrCompleteStatus(int32_t* counter);
int32_t utGetCompleteStatus(int32_t* counter);

}  // namespace dak
