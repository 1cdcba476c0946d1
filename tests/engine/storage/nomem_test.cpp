// Block storage when memory runs out: the area table and the buffer pool,
// whose failures end every open, say so (1450) where they fail; their
// callers have nothing to add, so a silent failure here left the command
// ending with no reason at all. Each case runs in a forked child under an
// address-space limit a little above what the child already uses.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <limits>

#include "bmtest.h"
#include "support/forked.h"
#include "support/child.h"

using namespace dak;

namespace {

using daktest::kSanitizer;

constexpr int kMsgNoMemory = 1450;

// Limits the calling process's address space to what it maps now and
// `spare` bytes more.
bool limitAddressSpace(uint64_t spare) {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return false;
  unsigned long pages = 0;
  const bool read = std::fscanf(f, "%lu", &pages) == 1;
  std::fclose(f);
  if (!read) return false;
  const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + spare;
  const rlimit rl{limit, limit};
  return ::setrlimit(RLIMIT_AS, &rl) == 0;
}

constexpr uint64_t kSpare = 64ull << 20;

TEST(NoMemory, TheAreaTableSaysItCannotBeMade) {
  if (kSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
  const daktest::ForkedEnd end = daktest::forkChild([] {
    sttest::Env env;
    CHILD_CHECK(limitAddressSpace(kSpare));
    // 2^31 slots of 8 bytes: far past the limit.
    CHILD_CHECK(bkAreaTableCreate(env.ctx, std::numeric_limits<int32_t>::max()) == -1);
    CHILD_CHECK(env.count(kMsgNoMemory) == 1);
    CHILD_CHECK(env.db.pbkAreas == nullptr);
    // What fits is still made, without a word.
    CHILD_CHECK(bkAreaTableCreate(env.ctx, 11) == 0);
    CHILD_CHECK(env.messages.size() == 1);
  });
  EXPECT_EQ(end.signal, 0) << end.out;
  EXPECT_EQ(end.status, 0) << end.out;
}

TEST(NoMemory, TheBufferPoolSaysItCannotBeMade) {
  if (kSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
  struct Case {
    const char* what;
    int32_t bufNum;
    int status;         // bmbufo's answer
    int messages;       // how many 1450 it issued
  };
  const Case cases[] = {
      {"a pool that fits", 8, 0, 0},
      {"a million 8 KB buffers", 1 << 20, BM_NOMEM, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      bmtest::Options o;
      o.shift = 13;
      o.bufNum = c.bufNum;
      o.build = false;
      bmtest::Pool p(o);
      CHILD_CHECK(limitAddressSpace(kSpare));
      CHILD_CHECK(bmbufo(p.env.ctx) == c.status);
      CHILD_CHECK(p.env.count(kMsgNoMemory) == c.messages);
    });
    EXPECT_EQ(end.signal, 0) << end.out;
    EXPECT_EQ(end.status, 0) << end.out;
  }
}

}  // namespace
