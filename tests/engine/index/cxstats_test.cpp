// The index statistics the tree keeps: each counter against what the test
// itself saw happen (entries added and removed by their answers, finds
// made, blocks the tree gained and lost by walking it).
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <latch>
#include <random>
#include <thread>
#include <set>

#include "cxtreetest.h"
#include "engine/env/dbcontext.h"
#include "engine/env/shmseg.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxstats.h"

namespace {

using namespace dak;
using namespace cxtreetest;

using Counters = std::array<uint64_t, CX_STAT_COUNTERS>;

// The statistics arrays of one database and its user, installed in the
// fixture's context for a range of `range` indexes from `base` on.
class Stats {
 public:
  Stats(dsmContext* ctx, int32_t base, int32_t range)
      : ctx_(ctx), db_(size_t(range) * CX_STAT_COUNTERS), user_(size_t(range) * CX_STAT_COUNTERS) {
    dbcontext* db = ctx->pdbcontext;
    savedBase_ = db->pdbpub->indexBase;
    savedRange_ = db->pdbpub->indexRange;
    savedDb_ = db->pindexStats;
    savedUser_ = ctx->pusrctl->uc_qindexStats;
    setRange(base, range);
    db->pindexStats = db_.data();
    ctx->pusrctl->uc_qindexStats = shmPtoQP(ctx, user_.data());
    EXPECT_EQ(shmQPtoP(ctx, ctx->pusrctl->uc_qindexStats), static_cast<void*>(user_.data()));
  }
  ~Stats() {
    dbcontext* db = ctx_->pdbcontext;
    db->pdbpub->indexBase = savedBase_;
    db->pdbpub->indexRange = savedRange_;
    db->pindexStats = savedDb_;
    ctx_->pusrctl->uc_qindexStats = savedUser_;
  }
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // Moves the range (within the arrays' size).
  void setRange(int32_t base, int32_t range) {
    ctx_->pdbcontext->pdbpub->indexBase = base;
    ctx_->pdbcontext->pdbpub->indexRange = range;
  }
  Counters db(int32_t slot) const { return at(db_, slot); }
  Counters user(int32_t slot) const { return at(user_, slot); }
  // Every counter of every slot, both arrays.
  std::vector<uint64_t> all() const {
    std::vector<uint64_t> v(db_);
    v.insert(v.end(), user_.begin(), user_.end());
    return v;
  }

 private:
  static Counters at(const std::vector<uint64_t>& a, int32_t slot) {
    Counters c{};
    for (int i = 0; i < CX_STAT_COUNTERS; ++i) c[size_t(i)] = a[size_t(slot) * CX_STAT_COUNTERS + size_t(i)];
    return c;
  }
  dsmContext* ctx_;
  std::vector<uint64_t> db_, user_;
  int32_t savedBase_, savedRange_;
  void* savedDb_;
  uint64_t savedUser_;
};

Bytes textKey(std::mt19937& rng) {
  std::string s;
  const int len = 1 + static_cast<int>(rng() % 24);
  for (int i = 0; i < len; ++i) s += static_cast<char>('a' + rng() % 5);
  return proper(s);
}

TEST(CxStats, CountersFollowWhatTheTreeDid) {
  Tree t(false);
  // The index is the second of a range of three.
  Stats st(t.ctx(), kIndex - 1, 3);
  std::mt19937 rng(5309);
  std::set<std::pair<Bytes, int64_t>> in;
  const size_t blocksBefore = t.blocks().size();

  // Adds only: every answer 0 is an entry created, every new block a split.
  int created = 0, duplicates = 0;
  t.s.begin();
  for (int i = 0; i < 2500; ++i) {
    Bytes prop;
    int64_t rowid = 0;
    if (i % 9 == 8 && !in.empty()) {
      auto it = in.begin();
      std::advance(it, static_cast<long>(rng() % in.size()));
      prop = it->first;
      rowid = it->second;
    } else {
      prop = textKey(rng);
      rowid = 1 + static_cast<int64_t>(rng() % 5000);
    }
    const int rc = t.put(prop, rowid);
    ASSERT_EQ(rc, in.count({prop, rowid}) ? CX_DUPLICATE : 0);
    if (rc == 0) {
      in.insert({prop, rowid});
      ++created;
    } else {
      ++duplicates;
    }
  }
  t.s.commit();
  const size_t blocksFull = t.blocks().size();
  ASSERT_GT(blocksFull, blocksBefore + 20);
  ASSERT_GT(duplicates, 100);
  Counters c = st.db(1);
  EXPECT_EQ(c[CX_STAT_CREATE], uint64_t(created));
  EXPECT_EQ(c[CX_STAT_SPLIT], blocksFull - blocksBefore);
  EXPECT_EQ(c[CX_STAT_READ], 0u);
  EXPECT_EQ(c[CX_STAT_DELETE], 0u);
  EXPECT_EQ(c[CX_STAT_BLOCKDELETE], 0u);
  EXPECT_EQ(c[CX_STAT_OSREAD], 0u);

  // Finds, of entries there and not there.
  int finds = 0;
  for (int i = 0; i < 700; ++i) {
    const Bytes prop = textKey(rng);
    const int64_t rowid = 1 + static_cast<int64_t>(rng() % 5000);
    ASSERT_EQ(t.get(prop, rowid), in.count({prop, rowid}) ? 0 : 1);
    ++finds;
  }
  EXPECT_EQ(st.db(1)[CX_STAT_READ], uint64_t(finds));

  // Removes of every entry and of some that are not there: only the
  // removed count, and every block the tree gave back is a block delete.
  int deleted = 0;
  t.s.begin();
  std::vector<std::pair<Bytes, int64_t>> order(in.begin(), in.end());
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i = 0; i < order.size(); ++i) {
    ASSERT_EQ(t.remove(order[i].first, order[i].second), 0);
    ++deleted;
    if (i % 7 == 0) {
      ASSERT_EQ(t.remove(order[i].first, order[i].second), CX_KEY_MISSING);
    }
  }
  t.s.commit();
  const size_t blocksEmpty = t.blocks().size();
  EXPECT_EQ(blocksEmpty, 1u);
  c = st.db(1);
  EXPECT_EQ(c[CX_STAT_DELETE], uint64_t(deleted));
  EXPECT_EQ(c[CX_STAT_BLOCKDELETE], blocksFull - blocksEmpty);
  EXPECT_EQ(c[CX_STAT_CREATE], uint64_t(created));

  // One user: its own counters are the database's; the other indexes of
  // the range saw nothing.
  EXPECT_EQ(st.user(1), st.db(1));
  EXPECT_EQ(st.db(0), Counters{});
  EXPECT_EQ(st.db(2), Counters{});
  EXPECT_EQ(st.user(0), Counters{});
  EXPECT_EQ(st.user(2), Counters{});
}

TEST(CxStats, IndexesOutsideTheRangeAreNotCounted) {
  Tree t(false);
  Stats st(t.ctx(), kIndex - 1, 3);
  const std::vector<uint64_t> zero = st.all();
  struct Range {
    const char* what;
    int32_t base, range;
  };
  const Range ranges[] = {
      {"range after the index", kIndex + 1, 2},
      {"range ending just before it", kIndex - 2, 2},
      {"empty range", kIndex, 0},
  };
  std::mt19937 rng(77);
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.what);
    st.setRange(r.base, r.range);
    t.s.begin();
    for (int i = 0; i < 300; ++i) {
      const Bytes prop = textKey(rng);
      const int64_t rowid = 1 + i;
      ASSERT_EQ(t.put(prop, rowid), 0);
      ASSERT_EQ(t.get(prop, rowid), 0);
      if (i % 2 == 0) {
        ASSERT_EQ(t.remove(prop, rowid), 0);
      }
    }
    t.s.commit();
    EXPECT_EQ(st.all(), zero);
  }
}

TEST(CxStats, AUniqueDuplicateCreatesNothing) {
  Tree t(true);
  Stats st(t.ctx(), kIndex, 1);
  t.s.begin();
  ASSERT_EQ(t.put(proper("same"), 10), 0);
  ASSERT_EQ(t.put(proper("same"), 11), CX_DUPLICATE);
  ASSERT_EQ(t.put(proper("same"), 10), CX_DUPLICATE);
  ASSERT_EQ(t.put(proper("other"), 11), 0);
  t.s.commit();
  EXPECT_EQ(st.db(0)[CX_STAT_CREATE], 2u);
  EXPECT_EQ(st.user(0)[CX_STAT_CREATE], 2u);
}

// The database-wide counters live in shared memory and the user's are
// shared by the copies of a context made with its user: threads raising
// the same counter at once lose none of their counts.
TEST(CxStats, CountsRaisedAtOnceAreAllKept) {
  Tree t(false);
  Stats st(t.ctx(), kIndex, 1);
  constexpr int kThreads = 2;
  constexpr uint64_t kEach = 1000000;
  // Each thread on its own processor where the process may use two (the
  // scheduler may otherwise keep both on one, and rarely part a raise).
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && int(cpus.size()) < kThreads; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      if (size_t(i) < cpus.size() && cpus.size() == size_t(kThreads)) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[size_t(i)], &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      }
      start.arrive_and_wait();
      for (uint64_t n = 0; n < kEach; ++n) cxCountStat(t.ctx(), kIndex, CX_STAT_READ);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(st.db(0)[CX_STAT_READ], kThreads * kEach);
  EXPECT_EQ(st.user(0)[CX_STAT_READ], kThreads * kEach);
}

}  // namespace
