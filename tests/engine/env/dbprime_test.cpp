// The prime table of the hash sizes, against a primality check of its own.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/env/dbenv.h"

namespace {

bool isPrime(uint32_t n) {
  if (n < 2) return false;
  for (uint64_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

TEST(DbGetPrime, AnswersTheFirstTablePrimeNotBelowItsArgument) {
  EXPECT_EQ(dak::dbGetPrime(0), 13u);
  EXPECT_EQ(dak::dbGetPrime(13), 13u);
  EXPECT_EQ(dak::dbGetPrime(14), 17u);
  EXPECT_EQ(dak::dbGetPrime(1767847973u), 1767847973u);
  EXPECT_EQ(dak::dbGetPrime(1767847974u), 1767847973u);
  EXPECT_EQ(dak::dbGetPrime(UINT32_MAX), 1767847973u);
  // Walking the table through its own answers: 66 ascending primes, each
  // about 1.4 times the one before at most.
  uint32_t p = dak::dbGetPrime(0);
  int count = 1;
  for (;;) {
    EXPECT_TRUE(isPrime(p)) << p;
    const uint32_t next = dak::dbGetPrime(p + 1);
    if (next == p) break;
    EXPECT_GT(next, p);
    EXPECT_LT(double(next) / p, 1.6) << p << " -> " << next;
    p = next;
    ++count;
  }
  EXPECT_EQ(count, 66);
}

}  // namespace
