// Tracked allocation: the one road by which the utility's own layers get
// private memory, plus the two allocator families handed to other layers.
//
//   - the tracked family (`ut_malloc` ... `ut_free`) takes the caller's source
//     file and line, so the memory checker (memcheck.h) can name the origin
//     of every live block; the UT_* macros pass __FILE__ and __LINE__;
//   - the locked family (`utlock_*`) obeys the same signal rules without the
//     checker; `ut_set_memlock` hands it to an outside registration function;
//   - the engine family (`dbut_ut*`) calls three replaceable function
//     pointers, never records a block and ignores the signal rules.
//
// Signal safety. Single-threaded (the default), a call made while another
// allocator call is under way (a signal handler interrupted it) fails with
// null instead of entering the system heap twice; frees are then skipped.
// Every thread also knows whether it is inside the system heap (these
// routines mark it, and the utility marks every malloc and free of the
// process the same way), so that a signal handler that would use the heap
// can wait for the call it interrupted: the dispatcher asks `ut_heapInUse`
// and defers with `ut_heapSignalWait`, and the call, once out of the heap,
// runs the hook that the dispatcher set (`ut_setHeapSignalHook`).
// In thread mode only the signal mode is tested. While a signal is handled
// (`ut_mallocDelay`) frees are skipped, and `utlock_free` may queue them for
// `ut_freeDelayed`. Skipped blocks stay allocated.
//
// Sizes are 32-bit. Allocation failure answers null; callers report it.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace dak {

// ---- state (exported for the exit path, the signal handlers and tests) ----

// 1 while a tracked or locked routine runs in single-threaded mode.
extern volatile std::sig_atomic_t nonAsyncSignalSafeFunction;
// 0 normal; 1 a signal is handled and frees are dropped; 2 a signal is
// handled and `utlock_free` queues its pointers.
extern volatile std::sig_atomic_t handlingSignal;
// Pointers queued by `utlock_free` in signal mode 2 (at most kMaxDelayedFrees).
inline constexpr int kMaxDelayedFrees = 50;
extern void* pdelayed[kMaxDelayedFrees];
extern volatile std::sig_atomic_t numFreeDelayed;

// ---- tracked family --------------------------------------------------------

// A block of `size` bytes, not cleared, or null.
void* ut_malloc(uint32_t size, const char* file, int line);
// A block of size * count bytes, every byte cleared, or null (also when the
// product does not fit in 32 bits).
void* ut_calloc(uint32_t size, uint32_t count, const char* file, int line);
// The block resized (data kept up to the smaller size), or null with the old
// block left to the caller. A null block acts as an allocation.
void* ut_realloc(void* block, uint32_t size, const char* file, int line);
// A copy of a terminated text; null for a null text or on failure.
char* ut_strdup(const char* text, const char* file, int line);
// As `ut_malloc`, with an explicit false-leak mark (0 no, other yes) and the
// caller's caller as a second location for stomp reports and the filter.
void* ut_malloc_setcaller(uint32_t size, int falseLeak, const char* file, int line,
                          const char* callerFile, int callerLine);
// Frees a block of this family; null is accepted.
void ut_free(void* block, const char* file, int line);

// Signal mode: off gives 0; on with drop non-zero gives 1, with drop 0 gives 2.
void ut_mallocDelay(int on, int drop);
// Frees every queued pointer, newest first, and empties the queue.
void ut_freeDelayed();
// Thread mode 1 for a non-zero mode, else 0; returns the new mode.
int ut_mallocSetThreadMode(int mode);

// A call into the system heap, marked for the calling thread while the
// object lives (the routines here hold one); the outermost one, on its way
// out, runs the hook when a signal waited. A latch that a handler's exit
// road takes again (the lock-file table's) is held under one as well, so
// the handler waits for it in the same way; so is every local-time call
// into the C library (datetime.h), whose lock the handler's log lines take.
class UtHeapCall {
 public:
  UtHeapCall();
  ~UtHeapCall();
  UtHeapCall(const UtHeapCall&) = delete;
  UtHeapCall& operator=(const UtHeapCall&) = delete;
};
// Whether the calling thread is inside the system heap (safe in a signal
// handler: it reads a thread's own mark).
bool ut_heapInUse();
// Asks the heap call under way in this thread to run the hook once it is
// out of the heap (safe in a signal handler).
void ut_heapSignalWait();
// The hook a heap call runs on its way out when a signal waited for it
// (null: nothing).
void ut_setHeapSignalHook(void (*hook)());
// Runs the hook now when a signal waits and the thread is outside the heap,
// as the end of a heap call would. For code that waits without touching
// the heap (a prompt's read, retried after a signal interrupted it), so
// that what waits is not held until the answer; never from a handler.
void ut_heapSignalsRunWaiting();
// Whether ut_heapSignalsRunWaiting would run the hook now (safe in a
// signal handler).
bool ut_heapSignalsWaiting();

#define UT_MALLOC(size) ::dak::ut_malloc((size), __FILE__, __LINE__)
#define UT_CALLOC(size, count) ::dak::ut_calloc((size), (count), __FILE__, __LINE__)
#define UT_REALLOC(block, size) ::dak::ut_realloc((block), (size), __FILE__, __LINE__)
#define UT_STRDUP(text) ::dak::ut_strdup((text), __FILE__, __LINE__)
#define UT_FREE(block) ::dak::ut_free((block), __FILE__, __LINE__)

// ---- locked family ---------------------------------------------------------

void* utlock_malloc(uint32_t size);
void* utlock_realloc(void* block, uint32_t size);
// Signal mode 1 drops the pointer, mode 2 queues it (dropped when the queue
// is full); otherwise frees it under the re-entry rule.
void utlock_free(void* block);

using UtLockMallocFn = void* (*)(uint32_t);
using UtLockReallocFn = void* (*)(void*, uint32_t);
using UtLockFreeFn = void (*)(void*);
using UtMemlockRegisterFn = int (*)(UtLockMallocFn, UtLockReallocFn, UtLockFreeFn);

// Calls registerFn(utlock_malloc, utlock_realloc, utlock_free) and returns
// its result; 0 when registerFn is null.
int ut_set_memlock(UtMemlockRegisterFn registerFn);

// ---- engine family ---------------------------------------------------------

using DbutMallocFn = void* (*)(size_t);
using DbutReallocFn = void* (*)(void*, size_t);
using DbutFreeFn = void (*)(void*);

void* dbut_utmalloc(uint32_t size);
void* dbut_utrealloc(void* block, uint32_t size);
void dbut_utfree(void* block);
// Installs all three and returns 1; returns 0 and changes nothing when any
// of them is null. The initial functions are the system allocator's.
int dbut_utsetmemfunctions(DbutMallocFn m, DbutReallocFn r, DbutFreeFn f);

}  // namespace dak
