// The utility's heap functions, linked into this executable as into the
// utility: each holds the heap mark for its whole call, and each answers
// bad arguments as the C library does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory_resource>
#include <string>
#include <vector>

#include "driver/heapmark.h"
#include "runtime/alloc.h"
#include "runtime/datetime.h"
#include "support/forked.h"
#include "support/hang.h"

extern "C" {
void* memalign(size_t, size_t) noexcept;
void* valloc(size_t) noexcept;
void* pvalloc(size_t) noexcept;
void* reallocarray(void*, size_t, size_t) noexcept;
}

using namespace dak;

namespace {

volatile sig_atomic_t inCall = 0;    // the loop is between its marks around the call
volatile sig_atomic_t callTicks = 0;  // profiling ticks that found it there
volatile sig_atomic_t markedTicks = 0;  // ... with the heap mark set

void onTick(int) {
  if (!inCall) return;
  callTicks = callTicks + 1;
  if (ut_heapInUse()) markedTicks = markedTicks + 1;
}

constexpr size_t kBig = size_t{4} << 20;  // mapped and unmapped on each call

// Built with AddressSanitizer: the marks wrap the sanitizer's allocator,
// which answers bad arguments by its own rules, not the C library's.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerHeap = true;
#else
constexpr bool kSanitizerHeap = false;
#endif
#else
constexpr bool kSanitizerHeap = false;
#endif

}  // namespace

// Sampled by a profiling timer: a function that forgot the mark would
// never be found holding it. Large pieces make each call a system call, so
// that most ticks land inside one.
TEST(HeapMark, EveryHeapFunctionHoldsTheMarkForItsCall) {
  ASSERT_TRUE(drHeapMarked());
  // No dynamic threshold (the sanitizer maps a piece this large anyway).
  if (!kSanitizerHeap) {
    ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 128 * 1024), 1);
  }
  struct Case {
    const char* name;
    std::function<void*(void*)> call;  // given the piece the set-up made
    bool setUpPiece;                   // call gets a piece to work on
    bool byNew = false;                // pieces come from and go to operator new
  } cases[] = {
      {"operator new", [](void*) { return ::operator new(kBig); }, false, true},
      {"operator new[]", [](void*) { return ::operator new[](kBig); }, false, true},
      // The C++ runtime's own call, made inside the runtime library.
      {"operator new in the C++ runtime",
       [](void*) { return std::pmr::new_delete_resource()->allocate(kBig); }, false, true},
      {"operator delete",
       [](void* p) {
         ::operator delete(p);
         return nullptr;
       },
       true, true},
      {"malloc", [](void*) { return std::malloc(kBig); }, false},
      {"calloc", [](void*) { return std::calloc(kBig / 8, 8); }, false},
      {"realloc", [](void* p) { return std::realloc(p, 2 * kBig); }, true},
      {"reallocarray", [](void* p) { return reallocarray(p, 2, kBig); }, true},
      {"free", [](void* p) { std::free(p); return nullptr; }, true},
      {"memalign", [](void*) { return memalign(4096, kBig); }, false},
      {"aligned_alloc", [](void*) { return std::aligned_alloc(4096, kBig); }, false},
      {"posix_memalign",
       [](void*) {
         void* p = nullptr;
         return posix_memalign(&p, 4096, kBig) == 0 ? p : nullptr;
       },
       false},
      {"valloc", [](void*) { return valloc(kBig); }, false},
      {"pvalloc", [](void*) { return pvalloc(kBig); }, false},
  };
  struct sigaction sa {}, old {};
  sa.sa_handler = onTick;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGPROF, &sa, &old), 0);
  itimerval tick{{0, 1000}, {0, 1000}};
  ASSERT_EQ(setitimer(ITIMER_PROF, &tick, nullptr), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    callTicks = 0;
    markedTicks = 0;
    const auto stop = std::chrono::steady_clock::now() + std::chrono::milliseconds(daktest::kHangMs);
    while (callTicks < 25 && std::chrono::steady_clock::now() < stop) {
      void* piece = !c.setUpPiece ? nullptr : c.byNew ? ::operator new(kBig) : std::malloc(kBig);
      if (c.setUpPiece) {
        ASSERT_NE(piece, nullptr);
      }
      inCall = 1;
      void* got = c.call(piece);
      inCall = 0;
      const bool frees = std::string(c.name) == "free" || std::string(c.name) == "operator delete";
      ASSERT_TRUE(got != nullptr || frees);
      if (std::string(c.name) == "operator new[]")
        ::operator delete[](got);
      else if (std::string(c.name) == "operator new in the C++ runtime")
        std::pmr::new_delete_resource()->deallocate(got, kBig);
      else if (c.byNew)
        ::operator delete(got);
      else
        std::free(got);
    }
    EXPECT_GE(callTicks, 25);
    // Ticks between the loop's marks but outside the function (its call
    // and return) are few: most ticks must find the mark.
    EXPECT_GT(markedTicks * 2, callTicks) << markedTicks << " of " << callTicks;
  }
  itimerval off{};
  setitimer(ITIMER_PROF, &off, nullptr);
  sigaction(SIGPROF, &old, nullptr);
}

namespace {

volatile sig_atomic_t loading = 0;      // inside the dlopen below
volatile sig_atomic_t markedLoads = 0;  // marked heap calls that ended there

void onHeapCallEnd() {
  if (loading) markedLoads = markedLoads + 1;
}

}  // namespace

// What the dynamic loader allocates for a dlopen goes through these
// functions too: the loader takes the heap functions the global scope
// names first, which are the program's, and its first allocation for the
// library holds the mark.
TEST(HeapMark, TheLoadersAllocationsAreMarked) {
  const struct {
    const char* name;
    void* ours;
  } names[] = {{"malloc", reinterpret_cast<void*>(&malloc)},
               {"calloc", reinterpret_cast<void*>(&calloc)},
               {"realloc", reinterpret_cast<void*>(&realloc)},
               {"free", reinterpret_cast<void*>(&free)}};
  for (const auto& n : names) EXPECT_EQ(dlsym(RTLD_DEFAULT, n.name), n.ours) << n.name;
  // A library of the C library's that nothing here loaded.
  const char* lib = nullptr;
  for (const char* candidate : {"libanl.so.1", "libBrokenLocale.so.1", "libutil.so.1"}) {
    if (dlopen(candidate, RTLD_NOW | RTLD_NOLOAD) == nullptr) {
      lib = candidate;
      break;
    }
  }
  if (!lib) GTEST_SKIP() << "every candidate library is loaded already";
  markedLoads = 0;  // counted afresh when the test is repeated in one process
  ut_setHeapSignalHook(&onHeapCallEnd);
  ut_heapSignalWait();  // the first marked heap call to end runs the hook
  loading = 1;
  void* handle = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  loading = 0;
  ut_setHeapSignalHook(nullptr);
  ASSERT_NE(handle, nullptr) << lib << ": " << dlerror();
  EXPECT_EQ(markedLoads, 1) << lib;
  dlclose(handle);
}

TEST(HeapMark, BadAlignmentsAndSizesAreAnsweredAsTheLibraryDoes) {
  if (kSanitizerHeap) GTEST_SKIP() << "the sanitizer's allocator answers by its own rules";
  // posix_memalign: a power-of-two multiple of a pointer's size; the
  // answer in the result, errno and the out pointer untouched on failure.
  struct P {
    size_t alignment;
    size_t size;
    int result;
  } pc[] = {{0, 8, EINVAL}, {4, 8, EINVAL}, {24, 8, EINVAL}, {48, 8, EINVAL},
            {8, 8, 0},      {64, 100, 0},   {8192, 1, 0},     {64, SIZE_MAX - 4096, ENOMEM}};
  for (const P& c : pc) {
    void* p = reinterpret_cast<void*>(uintptr_t{1});
    errno = 1234;
    EXPECT_EQ(posix_memalign(&p, c.alignment, c.size), c.result) << c.alignment << " " << c.size;
    EXPECT_EQ(errno, 1234);
    if (c.result == 0) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u);
      std::free(p);
    } else {
      EXPECT_EQ(p, reinterpret_cast<void*>(uintptr_t{1}));
    }
  }
  // The rest give what they promise.
  for (size_t a : {size_t{16}, size_t{64}, size_t{4096}}) {
    void* m = memalign(a, 10);
    void* x = std::aligned_alloc(a, 10);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % a, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(x) % a, 0u);
    std::free(m);
    std::free(x);
  }
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void* v = valloc(10);
  void* pv = pvalloc(10);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(pv, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % page, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pv) % page, 0u);
  EXPECT_GE(malloc_usable_size(pv), page);  // a whole page
  std::free(v);
  std::free(pv);
  // reallocarray: an overflowing product is refused and the piece kept.
  auto* a = static_cast<uint8_t*>(std::malloc(16));
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(i);
  volatile size_t many = SIZE_MAX / 2;  // kept from the compiler's own check
  errno = 0;
  EXPECT_EQ(reallocarray(a, many, 3), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  auto* b = static_cast<uint8_t*>(reallocarray(a, 100, 4));
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], i);
  std::free(b);
}

namespace {

volatile sig_atomic_t inTimeCall = 0;  // the loop is between its marks around the call
volatile sig_atomic_t timeTicks = 0;   // profiling ticks that found it there
volatile sig_atomic_t markedTimeTicks = 0;

void onTimeTick(int) {
  if (!inTimeCall) return;
  timeTicks = timeTicks + 1;
  if (ut_heapInUse()) markedTimeTicks = markedTimeTicks + 1;
}

volatile sig_atomic_t hookRuns = 0;

// What a terminate signal's handler does first that touches the time
// library: the stamp of its log line.
void stampLogLine() {
  char stamp[64];
  dbut_utFmtDateTime(stamp);
  hookRuns = hookRuns + 1;
}

}  // namespace

// The C library converts local times under a lock of its own that a second
// entry by the same thread waits on for ever. With TZ unset, mktime reads
// the zone again and frees and allocates under that lock: a signal that
// came during one of those heap calls ran its handler as the heap call
// ended, inside the lock, and the handler's log line, stamped with the
// local time, waited on it for ever. The handler now waits for the time
// call's end. In a child, bounded by an alarm that kills a hung one.
TEST(HeapMark, ASignalThatWaitedInsideATimeCallRunsAfterIt) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    ::alarm(daktest::kHangMs / 1000);
    ::unsetenv("TZ");
    time_t now = ::time(nullptr);
    struct tm warm {};
    CHILD_CHECK(utlocaltime(&now, &warm) != nullptr);  // the zone read once already
    ut_setHeapSignalHook(&stampLogLine);
    const struct {
      const char* name;
      std::function<void()> call;
    } calls[] = {
        {"mktime",
         [] {
           struct tm t {};
           t.tm_year = 126;
           t.tm_mon = 11;
           t.tm_mday = 18;
           CHILD_CHECK(utTmToTime(&t) != static_cast<time_t>(-1));
         }},
        {"tzset", [] { utTzSet(); }},
    };
    for (const auto& c : calls) {
      hookRuns = 0;
      ut_heapSignalWait();  // a signal waits for the next heap call's end
      c.call();
      // It ran once the time call was over: not lost, nor run twice.
      if (hookRuns != 1) {
        std::printf("%s: the waiting handler ran %d times\n", c.name, int(hookRuns));
        std::fflush(stdout);
        daktest::childExit(1);
      }
    }
    ut_setHeapSignalHook(nullptr);
  });
  EXPECT_NE(end.signal, SIGALRM) << "the handler waited on the time library's lock: " << end.out;
  EXPECT_EQ(end.status, 0) << end.out;
}

// Every local-time call of the program holds the mark for its whole call,
// so that a signal landing inside the library's lock waits. Sampled by a
// profiling timer, as the heap functions are above.
TEST(HeapMark, EveryLocalTimeCallHoldsTheMarkForItsCall) {
  constexpr int kTimeTicks = 200;
  // Each case makes many calls in a row, so that the loop's own work
  // between them (unmarked) is small beside the library's.
  const struct {
    const char* name;
    std::function<void()> calls;
  } cases[] = {
      {"utlocaltime",
       [] {
         struct tm out {};
         for (time_t t = 1766000000; t < 1766000000 + 1000; ++t) utlocaltime(&t, &out);
       }},
      {"utctime",
       [] {
         char buf[32];
         for (time_t t = 1766000000; t < 1766000000 + 1000; ++t) utctime(&t, buf);
       }},
      {"utTmToTime",
       [] {
         for (int i = 0; i < 1000; ++i) {
           struct tm t {};
           t.tm_year = 126;
           t.tm_mday = 1 + i % 28;
           utTmToTime(&t);
         }
       }},
  };
  struct sigaction sa {}, old {};
  sa.sa_handler = onTimeTick;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGPROF, &sa, &old), 0);
  itimerval tick{{0, 1000}, {0, 1000}};
  ASSERT_EQ(setitimer(ITIMER_PROF, &tick, nullptr), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timeTicks = 0;
    markedTimeTicks = 0;
    const auto stop = std::chrono::steady_clock::now() + std::chrono::milliseconds(daktest::kHangMs);
    // Enough ticks that a share of them found outside the mark by chance
    // (the loop's own work, about a third of them in a sanitizer build)
    // never reaches half: with 25, one run in a hundred did.
    while (timeTicks < kTimeTicks && std::chrono::steady_clock::now() < stop) {
      inTimeCall = 1;
      c.calls();
      inTimeCall = 0;
    }
    EXPECT_GE(timeTicks, kTimeTicks);
    EXPECT_GT(markedTimeTicks * 2, timeTicks) << markedTimeTicks << " of " << timeTicks;
  }
  itimerval off{};
  setitimer(ITIMER_PROF, &off, nullptr);
  sigaction(SIGPROF, &old, nullptr);
}
