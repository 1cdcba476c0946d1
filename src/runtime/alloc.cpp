// Tracked, locked and engine allocator families over the system allocator,
// with the signal and re-entry rules and the hand-off to the memory checker.
#include "runtime/alloc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/memcheck.h"

namespace dak {

volatile std::sig_atomic_t nonAsyncSignalSafeFunction = 0;
volatile std::sig_atomic_t handlingSignal = 0;
void* pdelayed[kMaxDelayedFrees] = {};
volatile std::sig_atomic_t numFreeDelayed = 0;

namespace {

int threadMode = 0;  // 1 after ut_mallocSetThreadMode(non-zero)

// This thread's depth inside the system heap, and whether a signal waits
// for it to come out. Thread-local: the heap may be entered by another
// thread at the same time without harm, but not twice by one thread.
thread_local volatile std::sig_atomic_t heapDepth = 0;
thread_local volatile std::sig_atomic_t heapWaiting = 0;
void (*volatile heapSignalHook)() = nullptr;

DbutMallocFn engineMalloc = std::malloc;
DbutReallocFn engineRealloc = std::realloc;
DbutFreeFn engineFree = std::free;

// The entry rule of every allocating routine: single-threaded, a nested call
// (a signal handler interrupting an allocator call) is refused; in thread
// mode, a call while a signal is handled is refused. `ok` says whether the
// call may go on; the flag is cleared again when the guard goes.
class EntryGuard {
 public:
  EntryGuard() {
    if (threadMode == 0) {
      if (nonAsyncSignalSafeFunction) return;
      nonAsyncSignalSafeFunction = 1;
      owns_ = true;
      ok_ = true;
    } else {
      ok_ = handlingSignal == 0;
    }
  }
  ~EntryGuard() {
    if (owns_) nonAsyncSignalSafeFunction = 0;
  }
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  // Destroyed after the flag is cleared: a deferred handler then finds the
  // allocator free again.
  UtHeapCall mark_;
  bool ok_ = false;
  bool owns_ = false;
};

bool checkerOn() { return (utMemChkFlags & (MC_LEAKS | MC_STOMP)) != 0; }
bool stomping() { return (utMemChkFlags & MC_STOMP) != 0; }

// Allocation with the checker: under stomp checking 16 bytes more for the
// guard zones. The request is made in 64 bits so the extra never wraps.
void* trackedAlloc(uint32_t size, int falseLeak, const char* file, int line,
                   const char* callerFile, int callerLine) {
  if (!checkerOn()) return std::malloc(size);
  uint64_t total = uint64_t{size} + (stomping() ? 16 : 0);
  if (total > UINT32_MAX) return nullptr;
  void* real = std::malloc(total);
  if (!real) return nullptr;
  return utAddMemChkEx(nullptr, real, static_cast<uint32_t>(total), 0, file, line, falseLeak,
                       callerFile, callerLine);
}

}  // namespace

void* ut_malloc(uint32_t size, const char* file, int line) {
  EntryGuard g;
  if (!g.ok()) return nullptr;
  return trackedAlloc(size, -1, file, line, nullptr, 0);
}

void* ut_malloc_setcaller(uint32_t size, int falseLeak, const char* file, int line,
                          const char* callerFile, int callerLine) {
  EntryGuard g;
  if (!g.ok()) return nullptr;
  return trackedAlloc(size, falseLeak ? 1 : 0, file, line, callerFile, callerLine);
}

void* ut_calloc(uint32_t size, uint32_t count, const char* file, int line) {
  // A product that wraps would hand out a block smaller than the caller
  // believes; refuse it instead.
  uint64_t n = uint64_t{size} * count;
  if (n > UINT32_MAX) return nullptr;
  EntryGuard g;
  if (!g.ok()) return nullptr;
  void* p = trackedAlloc(static_cast<uint32_t>(n), -1, file, line, nullptr, 0);
  if (p) std::memset(p, 0, n);
  return p;
}

namespace {

// The system's realloc to 0 bytes frees the block and answers null, which
// here means "failed, the block is still the caller's": a caller that then
// frees it (and the checker's record put back for it) would free it twice.
// A block resized to nothing is a block of one byte instead.
void* resize(void* block, uint64_t size) { return std::realloc(block, size ? size : 1); }

}  // namespace

void* ut_realloc(void* block, uint32_t size, const char* file, int line) {
  EntryGuard g;
  if (!g.ok()) return nullptr;
  if (block == nullptr) return trackedAlloc(size, -1, file, line, nullptr, 0);
  if (utMemChkFlags == 0) return resize(block, size);
  McRemoved old;
  void* real = utRmvMemCheckEx(nullptr, block, file, line, &old);
  bool translated = real != block;  // the data starts 8 bytes into `real`
  // Under stomp checking the block carries its guards; otherwise a block
  // that had them keeps its data at +8 until it is moved down below.
  uint64_t total = uint64_t{size} + (stomping() ? 16 : (translated ? 8 : 0));
  void* fresh = total > UINT32_MAX ? nullptr : resize(real, total);
  if (!fresh) {
    // The old block stays with the caller and must stay recorded, or its
    // later free would not be translated to its real start.
    utMemChkPutBack(nullptr, real, old);
    return nullptr;
  }
  auto* bytes = static_cast<char*>(fresh);
  if (stomping()) {
    void* out = utAddMemChkEx(nullptr, fresh, static_cast<uint32_t>(total), translated ? 0 : 1,
                              file, line, -1, nullptr, 0);
    // Not recorded (filter, checker record unavailable): the data must
    // start where the caller's address points.
    if (translated && out == fresh) std::memmove(bytes, bytes + 8, size);
    return out;
  }
  if (translated) std::memmove(bytes, bytes + 8, size);
  if (checkerOn()) return utAddMemChkEx(nullptr, fresh, size, 0, file, line, -1, nullptr, 0);
  return fresh;
}

char* ut_strdup(const char* text, const char* file, int line) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  if (n > UINT32_MAX) return nullptr;
  auto* p = static_cast<char*>(ut_malloc(static_cast<uint32_t>(n), file, line));
  if (p) std::memcpy(p, text, n);
  return p;
}

void ut_free(void* block, const char* file, int line) {
  if (handlingSignal != 0) return;
  EntryGuard g;
  if (!g.ok()) return;
  if (block && utMemChkFlags != 0) block = utRmvMemCheck(nullptr, block, file, line);
  std::free(block);
}

void ut_mallocDelay(int on, int drop) { handlingSignal = !on ? 0 : (drop ? 1 : 2); }

void ut_freeDelayed() {
  while (numFreeDelayed > 0) {
    int i = numFreeDelayed - 1;
    std::free(pdelayed[i]);
    pdelayed[i] = nullptr;
    numFreeDelayed = i;
  }
}

UtHeapCall::UtHeapCall() { heapDepth = heapDepth + 1; }

UtHeapCall::~UtHeapCall() {
  heapDepth = heapDepth - 1;
  ut_heapSignalsRunWaiting();
}

void ut_heapSignalsRunWaiting() {
  if (heapDepth != 0 || !heapWaiting) return;
  heapWaiting = 0;
  // The caller's errno (a failed allocation's ENOMEM, a read's EINTR) is
  // what it reads, whatever the handlers that waited do.
  const int saved = errno;
  if (void (*hook)() = heapSignalHook) hook();
  errno = saved;
}

bool ut_heapSignalsWaiting() { return heapDepth == 0 && heapWaiting; }
bool ut_heapInUse() { return heapDepth != 0; }
void ut_heapSignalWait() { heapWaiting = 1; }
void ut_setHeapSignalHook(void (*hook)()) { heapSignalHook = hook; }

int ut_mallocSetThreadMode(int mode) {
  threadMode = mode ? 1 : 0;
  return threadMode;
}

void* utlock_malloc(uint32_t size) {
  EntryGuard g;
  if (!g.ok()) return nullptr;
  return std::malloc(size);
}

void* utlock_realloc(void* block, uint32_t size) {
  EntryGuard g;
  if (!g.ok()) return nullptr;
  return resize(block, size);
}

void utlock_free(void* block) {
  if (handlingSignal == 1) return;
  if (handlingSignal == 2) {
    if (numFreeDelayed < kMaxDelayedFrees) {
      pdelayed[numFreeDelayed] = block;
      numFreeDelayed = numFreeDelayed + 1;
    }
    return;
  }
  EntryGuard g;
  if (!g.ok()) return;
  std::free(block);
}

int ut_set_memlock(UtMemlockRegisterFn registerFn) {
  if (!registerFn) return 0;
  return registerFn(utlock_malloc, utlock_realloc, utlock_free);
}

void* dbut_utmalloc(uint32_t size) { return engineMalloc(size); }
void* dbut_utrealloc(void* block, uint32_t size) { return engineRealloc(block, size); }
void dbut_utfree(void* block) { engineFree(block); }

int dbut_utsetmemfunctions(DbutMallocFn m, DbutReallocFn r, DbutFreeFn f) {
  if (!m || !r || !f) return 0;
  engineMalloc = m;
  engineRealloc = r;
  engineFree = f;
  return 1;
}

}  // namespace dak
