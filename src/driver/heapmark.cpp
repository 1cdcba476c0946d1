// The process's malloc, calloc, realloc, free and the aligned and array
// forms, each marked as a call into the system heap (runtime/alloc.h), so
// that the signal dispatcher never runs a handler inside one: a terminate
// signal that came while the C library or the C++ runtime was allocating
// (getcwd, a string) would otherwise message and exit through the heap it
// interrupted. Linked into the utility alone; the system allocator does the
// work. Sanitizer builds keep their own allocator, which replaces these
// same functions.
#include <cerrno>
#include <cstddef>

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

bool dak::drHeapMarked() {
#ifdef DAK_HEAP_MARKED
  return true;
#else
  return false;
#endif
}
