// Logical-operation marks on the shared road: forked processes, each a user
// of its own slot with a transaction of its own, mark operations at once on
// a master block that lives in the shared segment. Each mark draws the next
// number of the database's sequence, so every number must be drawn exactly
// once and the master block must end at the count of marks made.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/record/rm.h"
#include "engine/storage/bmshared.h"
#include "engine/storage/mstrblk_format.h"

using namespace dak;
using bmshared::Env;

// Its own namespace: the folder's test files are compiled as one unit.
namespace logopshared_test {

namespace {

constexpr int kMarkers = 4;
constexpr int64_t kMarks = 50000;
enum { kGo };

TEST(LogOpShared, MarksOfProcessesAtOnceDrawEachSequenceNumberOnce) {
  Env e({"spinningLatches", 6000, 1}, bmtest::Options{}, false);
  ASSERT_TRUE(e.ready);
  dsmContext* ctx = e.as(0);
  auto* mb = static_cast<MSTRBLK*>(stRent(ctx, e.shared, sizeof(MSTRBLK)));
  ASSERT_NE(mb, nullptr);
  std::memcpy(static_cast<void*>(mb), e.p.env.db.pmstrblk, sizeof(MSTRBLK));
  mb->mb_lastLogOpSeq = 0;
  e.p.env.db.pmstrblk = mb;
  for (int user = 1; user <= kMarkers; ++user) {
    e.spawn(user, [&e, user] {
      dsmContext* c = e.as(user);
      e.slots[user].uc_task = 100 + user;
      CHILD_CHECK(e.wait(kGo));
      int64_t sum = 0, last = 0;
      for (int64_t i = 0; i < kMarks; ++i) {
        CHILD_CHECK(rmMarkLogicalOp(c, RL_LOGOP_START, 1, 1, e.p.opt.areaNumber, i) == 0);
        const int64_t seq = e.slots[user].uc_lastLogOpSeq;
        CHILD_CHECK(seq > last);  // a user's own numbers only rise
        last = seq;
        sum += seq;
      }
      e.board->result[user] = sum;
    });
  }
  for (int i = 0; i < kMarkers; ++i) e.post(kGo);
  EXPECT_EQ(e.reapAll(), std::vector<int>(kMarkers, 0));
  // Numbers 1 to n, each drawn once, add up to n(n + 1) / 2; a number two
  // processes both drew (and the one then never drawn) breaks the count.
  const int64_t n = kMarkers * kMarks;
  const int64_t last = mb->mb_lastLogOpSeq;
  EXPECT_EQ(last, n);
  int64_t drawn = 0;
  for (int user = 1; user <= kMarkers; ++user) drawn += e.board->result[user];
  EXPECT_EQ(drawn, n * (n + 1) / 2);
  for (int user = 0; user <= kMarkers; ++user) EXPECT_EQ(e.slots[user].uc_latchDepth, 0) << user;
}

}  // namespace

}  // namespace logopshared_test
