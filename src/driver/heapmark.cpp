// The process's malloc, calloc, realloc and free, each marked as a call
// into the system heap (runtime/alloc.h), so that the signal dispatcher
// never runs a handler inside one: a terminate signal that came while the
// C library or the C++ runtime was allocating (getcwd, a string) would
// otherwise message and exit through the heap it interrupted. Linked into
// the utility alone; the system allocator does the work. Sanitizer builds
// keep their own allocator, which replaces these same functions.
#include <cstddef>

#include "runtime/alloc.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DAK_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define DAK_SANITIZER_HEAP 1
#endif
#endif

#if !defined(DAK_SANITIZER_HEAP) && defined(__GLIBC__)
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
}
#endif
