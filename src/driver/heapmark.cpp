// The process's malloc, calloc, realloc, free and the aligned and array
// forms, each marked as a call into the system heap (runtime/alloc.h), so
// that the signal dispatcher never runs a handler inside one: a terminate
// signal that came while the C library or the C++ runtime was allocating
// (getcwd, a string) would otherwise message and exit through the heap it
// interrupted. Linked into the utility alone; the system allocator does the
// work. Under AddressSanitizer, whose allocator takes locks a handler's
// allocation would wait on for ever, the same marks wrap the sanitizer's
// own functions (below).
#include <cerrno>
#include <cstddef>
#include <new>

#include "driver/heapmark.h"
#include "runtime/alloc.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DAK_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define DAK_SANITIZER_HEAP 1
#endif
#endif

#if !defined(DAK_SANITIZER_HEAP) && defined(__GLIBC__)
#define DAK_HEAP_MARKED 1
#endif

#if defined(__SANITIZE_ADDRESS__)
#define DAK_ASAN_HEAP_MARKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DAK_ASAN_HEAP_MARKED 1
#endif
#endif

#ifdef DAK_HEAP_MARKED
extern "C" {
void* __libc_malloc(std::size_t) noexcept;
void* __libc_calloc(std::size_t, std::size_t) noexcept;
void* __libc_realloc(void*, std::size_t) noexcept;
void __libc_free(void*) noexcept;

void* malloc(std::size_t n) noexcept {
  dak::UtHeapCall call;
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
  dak::UtHeapCall call;
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) noexcept {
  dak::UtHeapCall call;
  return __libc_realloc(p, n);
}
void free(void* p) noexcept {
  if (!p) return;
  dak::UtHeapCall call;
  __libc_free(p);
}

// The aligned forms: the C library's own would allocate unmarked (the C++
// runtime's aligned new and the engine's I/O buffers use them).
void* __libc_memalign(std::size_t, std::size_t) noexcept;
void* __libc_valloc(std::size_t) noexcept;
void* __libc_pvalloc(std::size_t) noexcept;

namespace {
bool powerOfTwo(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }
}  // namespace

void* memalign(std::size_t alignment, std::size_t n) noexcept {
  dak::UtHeapCall call;
  return __libc_memalign(alignment, n);
}
// As the C library of this system: any alignment, rounded up as memalign
// does.
void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept {
  dak::UtHeapCall call;
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) noexcept {
  if (alignment % sizeof(void*) != 0 || !powerOfTwo(alignment / sizeof(void*))) return EINVAL;
  const int saved = errno;  // reported through the result, not errno
  void* p;
  {
    dak::UtHeapCall call;
    p = __libc_memalign(alignment, n);
  }
  errno = saved;
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t n) noexcept {
  dak::UtHeapCall call;
  return __libc_valloc(n);
}
void* pvalloc(std::size_t n) noexcept {
  dak::UtHeapCall call;
  return __libc_pvalloc(n);
}
// The library's own calls its internal realloc, which the one above does
// not replace.
void* reallocarray(void* p, std::size_t count, std::size_t size) noexcept {
  std::size_t n;
  if (__builtin_mul_overflow(count, size, &n)) {
    errno = ENOMEM;
    return nullptr;
  }
  dak::UtHeapCall call;
  return __libc_realloc(p, n);
}
}
#endif

#ifdef DAK_ASAN_HEAP_MARKED
// AddressSanitizer defines the C library's heap functions weakly, beside
// entry points of its own under another name: the definitions here take
// the names and call those, marked. Its operator new and delete allocate
// without malloc, so the link renames every reference to them (the list
// in src/CMakeLists.txt; the C++ runtime's own too, since the utility
// links that runtime in) to the __wrap_ forms here, which mark and call
// the sanitizer's as __real_: its check that new pairs with delete and
// malloc with free is kept.
//
// The sanitizer allocates while it starts, before its shadow memory is
// mapped: these functions touch nothing it checks, and mark only once the
// program's constructors run (the sanitizer has started by then).
#define DAK_UNCHECKED __attribute__((no_sanitize("address")))
namespace {
bool heapMarkReady = false;
__attribute__((constructor(101))) void heapMarkStart() { heapMarkReady = true; }
}  // namespace
#define DAK_RETURN_MARKED(call)      \
  do {                               \
    if (!heapMarkReady) return call; \
    dak::UtHeapCall mark;            \
    return call;                     \
  } while (0)

// The leak check takes a block the dynamic loader allocated (a loaded
// library's lists) for reachable when the loader called the allocator;
// these functions stand between the two, so the loader is named here.
extern "C" const char* __lsan_default_suppressions() { return "leak:ld-linux-x86-64.so.2\n"; }
// A run's output is the tool's own: no table of the suppressions used.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

extern "C" {
void* __interceptor_malloc(std::size_t) noexcept;
void* __interceptor_calloc(std::size_t, std::size_t) noexcept;
void* __interceptor_realloc(void*, std::size_t) noexcept;
void* __interceptor_reallocarray(void*, std::size_t, std::size_t) noexcept;
void __interceptor_free(void*) noexcept;
void* __interceptor_memalign(std::size_t, std::size_t) noexcept;
void* __interceptor_aligned_alloc(std::size_t, std::size_t) noexcept;
int __interceptor_posix_memalign(void**, std::size_t, std::size_t) noexcept;
void* __interceptor_valloc(std::size_t) noexcept;
void* __interceptor_pvalloc(std::size_t) noexcept;

DAK_UNCHECKED void* malloc(std::size_t n) noexcept { DAK_RETURN_MARKED(__interceptor_malloc(n)); }
DAK_UNCHECKED void* calloc(std::size_t n, std::size_t size) noexcept {
  DAK_RETURN_MARKED(__interceptor_calloc(n, size));
}
DAK_UNCHECKED void* realloc(void* p, std::size_t n) noexcept { DAK_RETURN_MARKED(__interceptor_realloc(p, n)); }
DAK_UNCHECKED void* reallocarray(void* p, std::size_t count, std::size_t size) noexcept {
  DAK_RETURN_MARKED(__interceptor_reallocarray(p, count, size));
}
DAK_UNCHECKED void free(void* p) noexcept {
  if (p) DAK_RETURN_MARKED(__interceptor_free(p));
}
DAK_UNCHECKED void* memalign(std::size_t alignment, std::size_t n) noexcept {
  DAK_RETURN_MARKED(__interceptor_memalign(alignment, n));
}
DAK_UNCHECKED void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept {
  DAK_RETURN_MARKED(__interceptor_aligned_alloc(alignment, n));
}
DAK_UNCHECKED int posix_memalign(void** out, std::size_t alignment, std::size_t n) noexcept {
  DAK_RETURN_MARKED(__interceptor_posix_memalign(out, alignment, n));
}
DAK_UNCHECKED void* valloc(std::size_t n) noexcept { DAK_RETURN_MARKED(__interceptor_valloc(n)); }
DAK_UNCHECKED void* pvalloc(std::size_t n) noexcept { DAK_RETURN_MARKED(__interceptor_pvalloc(n)); }

// One __wrap_/__real_ pair for each mangled name of the list.
#define DAK_WRAP_ALLOC(name, params, args) \
  void* __real_##name params;              \
  DAK_UNCHECKED void* __wrap_##name params { DAK_RETURN_MARKED(__real_##name args); }
#define DAK_WRAP_FREE(name, params, args) \
  void __real_##name params noexcept;     \
  DAK_UNCHECKED void __wrap_##name params noexcept {  \
    if (p) DAK_RETURN_MARKED(__real_##name args);     \
  }
using NoThrow = const std::nothrow_t&;
using Align = std::align_val_t;
// new, new[]: plain, nothrow, aligned, aligned nothrow
DAK_WRAP_ALLOC(_Znwm, (std::size_t n), (n))
DAK_WRAP_ALLOC(_Znam, (std::size_t n), (n))
DAK_WRAP_ALLOC(_ZnwmRKSt9nothrow_t, (std::size_t n, NoThrow t), (n, t))
DAK_WRAP_ALLOC(_ZnamRKSt9nothrow_t, (std::size_t n, NoThrow t), (n, t))
DAK_WRAP_ALLOC(_ZnwmSt11align_val_t, (std::size_t n, Align a), (n, a))
DAK_WRAP_ALLOC(_ZnamSt11align_val_t, (std::size_t n, Align a), (n, a))
DAK_WRAP_ALLOC(_ZnwmSt11align_val_tRKSt9nothrow_t, (std::size_t n, Align a, NoThrow t), (n, a, t))
DAK_WRAP_ALLOC(_ZnamSt11align_val_tRKSt9nothrow_t, (std::size_t n, Align a, NoThrow t), (n, a, t))
// delete, delete[]: plain, nothrow, sized, aligned, aligned nothrow, sized aligned
DAK_WRAP_FREE(_ZdlPv, (void* p), (p))
DAK_WRAP_FREE(_ZdaPv, (void* p), (p))
DAK_WRAP_FREE(_ZdlPvRKSt9nothrow_t, (void* p, NoThrow t), (p, t))
DAK_WRAP_FREE(_ZdaPvRKSt9nothrow_t, (void* p, NoThrow t), (p, t))
DAK_WRAP_FREE(_ZdlPvm, (void* p, std::size_t n), (p, n))
DAK_WRAP_FREE(_ZdaPvm, (void* p, std::size_t n), (p, n))
DAK_WRAP_FREE(_ZdlPvSt11align_val_t, (void* p, Align a), (p, a))
DAK_WRAP_FREE(_ZdaPvSt11align_val_t, (void* p, Align a), (p, a))
DAK_WRAP_FREE(_ZdlPvSt11align_val_tRKSt9nothrow_t, (void* p, Align a, NoThrow t), (p, a, t))
DAK_WRAP_FREE(_ZdaPvSt11align_val_tRKSt9nothrow_t, (void* p, Align a, NoThrow t), (p, a, t))
DAK_WRAP_FREE(_ZdlPvmSt11align_val_t, (void* p, std::size_t n, Align a), (p, n, a))
DAK_WRAP_FREE(_ZdaPvmSt11align_val_t, (void* p, std::size_t n, Align a), (p, n, a))
#undef DAK_WRAP_ALLOC
#undef DAK_WRAP_FREE
}
#undef DAK_RETURN_MARKED
#undef DAK_UNCHECKED
#endif

bool dak::drHeapMarked() {
#if defined(DAK_HEAP_MARKED) || defined(DAK_ASAN_HEAP_MARKED)
  return true;
#else
  return false;
#endif
}
