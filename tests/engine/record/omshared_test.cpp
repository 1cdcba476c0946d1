// The storage-object cache on the shared road: forked processes fix and
// unfix index entries while another puts the fixed-entry limit back, all on
// one cache in the shared segment. However their steps meet, the entries
// fixed never outnumber the limit.
#include <gtest/gtest.h>

#include "engine/env/latch.h"
#include "engine/record/om.h"
#include "engine/storage/bmshared.h"

using namespace dak;
using bmshared::Env;

// Its own namespace: the folder's test files are compiled as one unit.
namespace omshared_test {

namespace {

constexpr int32_t kOmSize = 40;  // a quarter 10, a half 20
constexpr int kRounds = 200000;
enum { kGo };

omdesc indexDesc(int32_t number) {
  omdesc d{};
  d.area = 8;
  d.objectNumber = static_cast<int16_t>(number);
  d.objectBlock = 1000 + number;
  d.objectRoot = 5000 + number;
  d.objectAttributes = OM_ATTR_UNIQUE;
  d.objectAssociateType = OM_TABLE;
  d.objectAssociate = static_cast<int16_t>(number + 1);
  return d;
}

// Under the cache's latch: more entries fixed than the limit allows.
bool overLimit(dsmContext* ctx) {
  latlatch(ctx, MTL_OM);
  const omCache* lru = omPart(ctx, OM_LRU);
  const bool over = lru->fixedCount > lru->fixedLimit;
  latunlatch(ctx, MTL_OM);
  return over;
}

TEST(ObjectCacheShared, TheLimitPutBackNeverFallsBelowTheEntriesFixedMeanwhile) {
  Env e({"spinningLatches", 6000, 1}, bmtest::Options{}, false);
  ASSERT_TRUE(e.ready);
  dsmContext* ctx = e.as(0);
  e.pub()->omSize = kOmSize;
  ASSERT_EQ(omAllocate(ctx), 0);
  omCache* lru = omPart(ctx, OM_LRU);
  ASSERT_NE(lru, nullptr);
  ASSERT_EQ(lru->fixedLimit, kOmSize / 4);
  for (int32_t n = 1; n <= 12; ++n) {
    omdesc d = indexDesc(n);
    ASSERT_EQ(omCreate(ctx, OM_INDEX, n, &d), 0);
  }
  // A quarter fixed: one more raises the limit to a half, and once it is
  // unfixed again the limit may be put back.
  for (int32_t n = 1; n <= kOmSize / 4; ++n) ASSERT_EQ(omModeUpdate(ctx, OM_INDEX, n, 1, 1, nullptr), 0);
  // Users 1 and 2 each fix and unfix an entry of their own; user 3 puts the
  // limit back whenever it may. Each counts what it saw over the limit.
  for (int user = 1; user <= 3; ++user) {
    e.spawn(user, [&e, user] {
      dsmContext* c = e.as(user);
      CHILD_CHECK(e.wait(kGo));
      int64_t over = 0;
      for (int i = 0; i < kRounds; ++i) {
        if (user == 3) {
          omMaxFixedReset(c);
        } else {
          const int32_t n = kOmSize / 4 + user;
          CHILD_CHECK(omModeUpdate(c, OM_INDEX, n, 1, 1, nullptr) == 0);
          over += overLimit(c);
          CHILD_CHECK(omModeUpdate(c, OM_INDEX, n, 0, 0, nullptr) == 0);
        }
        over += overLimit(c);
      }
      e.board->result[user] = over;
    });
  }
  for (int i = 0; i < 3; ++i) e.post(kGo);
  EXPECT_EQ(e.reapAll(), std::vector<int>(3, 0));
  for (int user = 1; user <= 3; ++user) EXPECT_EQ(e.board->result[user], 0) << "user " << user;
  EXPECT_EQ(lru->fixedCount, uint32_t(kOmSize / 4));
  EXPECT_FALSE(overLimit(ctx));
  omFree(ctx);
}

}  // namespace

}  // namespace omshared_test
