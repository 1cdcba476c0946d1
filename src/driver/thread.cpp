// The thread and mutex wrapper over POSIX threads, and the completion
// counters kept under the one process-wide join mutex.
#include "driver/thread.h"

#include <sched.h>

#include <cerrno>

#include "runtime/alloc.h"

namespace dak {

// Wraps heap-allocated pthread mutexes in opaque handles and starts joinable threads, passing
// pthread error numbers back. The counter functions go through the same acquire and release calls
// on the join mutex. That mutex must exist before threads start counting and outlast their last
// count, because the handle itself is read without a lock.
struct utMutex {
  pthread_mutex_t m;
};

utMutexHandle JOIN_MUTEX_LOCK = nullptr;

int utOsCreatMutex(utMutexHandle* handle) {
  *handle = nullptr;
  auto* mx = static_cast<utMutex*>(UT_MALLOC(sizeof(utMutex)));
  if (!mx) return ENOMEM;
  int rc = pthread_mutex_init(&mx->m, nullptr);
  if (rc != 0) {
    UT_FREE(mx);
    return rc;
  }
  *handle = mx;
  return 0;
}

int utOsAcquireMutex(utMutexHandle handle, int) {
  return handle ? pthread_mutex_lock(&handle->m) : 0;
}

int utOsReleaseMutex(utMutexHandle handle) {
  return handle ? pthread_mutex_unlock(&handle->m) : 0;
}

// The memory is freed whatever the destroy answers, so the handle is dead even after a nonzero
// result.
int utOsDestroyMutex(utMutexHandle handle) {
  if (!handle) return 0;
  int rc = pthread_mutex_destroy(&handle->m);
  UT_FREE(handle);
  return rc;
}

void utOsThreadYield() { sched_yield(); }

int utOsCreatThread(void* stackAddr, int, utThreadFunc start, void* arg, pthread_t* tid) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, kUtThreadStackSize);
  // Replaces the size set above with the caller's memory and its size.
  if (rc == 0 && stackAddr) rc = pthread_attr_setstack(&attr, stackAddr, kUtThreadStackSize);
  if (rc == 0) rc = pthread_create(tid, &attr, start, arg);
  // Reached on failure too; a started thread no longer needs the attributes.
  pthread_attr_destroy(&attr);
  return rc;
}

int utOsThreadJoin(pthread_t tid, int, void** result) { return pthread_join(tid, result); }

int utOsThrSetConcurrency(int) { return 0; }

void utIncrCompleteStatus(int32_t* counter) {
  if (!counter) return;
  utOsAcquireMutex(JOIN_MUTEX_LOCK);
  ++*counter;
  utOsReleaseMutex(JOIN_MUTEX_LOCK);
}

int utDecrCompleteStatus(int32_t* counter) {
  utOsAcquireMutex(JOIN_MUTEX_LOCK);
  if (counter) --*counter;
  return utOsReleaseMutex(JOIN_MUTEX_LOCK);
}

// The copy is taken under the lock, but workers may change the counter before the caller looks at
// it.
int32_t utGetCompleteStatus(int32_t* counter) {
  if (!counter) return -1;
  utOsAcquireMutex(JOIN_MUTEX_LOCK);
  int32_t v = *counter;
  utOsReleaseMutex(JOIN_MUTEX_LOCK);
  return v;
}

}  // namespace dak
