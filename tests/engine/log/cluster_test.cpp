// The before-image cluster ring: the cluster headers as an independent
// reader of the file finds them (Python's struct), growth while the oldest
// cluster is too young or still holds a live transaction, reuse once it is
// old enough, the threshold's messages and the stall, the counter a crash
// inside an open leaves behind, notes written across clusters read back
// forward and backward, the RL time and its age limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/log/rlbiint.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlredo.h"
#include "engine/log/rltm.h"
#include "engine/storage/bkio.h"
#include "logtest.h"
#include "support/forked.h"
#include "support/packed.h"

using namespace dak;
using logtest::LogPool;

// Its own namespace: the folder's test files are compiled as one unit.
namespace cluster_test {

namespace {

constexpr int32_t kBlock = 1024;
constexpr int32_t kPer = 16;  // blocks per cluster: 16 KiB clusters

int32_t gNow = 1000000;
int32_t fakeClock() { return gNow; }

// The RL time reads the test's clock from before the log starts.
struct Clock {
  Clock() {
    gNow = 1000000;
    rlclClock = fakeClock;
  }
  ~Clock() { rlclClock = [] { return static_cast<int32_t>(::time(nullptr)); }; }
};

struct Hdr {
  long long first = 0, block = 0;
  int ctr = 0, version = 0, hs = 0, used = 0;
  long long next = 0, prev = 0, zero = 0;
  int closeTime = 0, tmslots = 0;
  long long pbkBlock = 0;
  int pbkOffset = 0, clsize = 0, pbkCount = 0, maxxids = 0;
};

// Every cluster header of the BI file, read with Python's struct.
std::vector<Hdr> headers(const std::string& file) {
  const std::string script = "import struct\nbs=" + std::to_string(kBlock) + "\nper=" +
                             std::to_string(kPer) + "\nd=open('" + file + R"PY(','rb').read()[bs:]
for c in range(0, len(d) // bs - per + 1, per):
    b = d[c * bs:(c + 1) * bs]
    v = (c,) + struct.unpack_from('<QiiHH', b, 0) + struct.unpack_from('<QQQi', b, 24) + \
        struct.unpack_from('<i', b, 60) + struct.unpack_from('<Qiiii', b, 64)
    print(*v)
)PY";
  std::istringstream in(daktest::python(script));
  std::vector<Hdr> v;
  Hdr h;
  while (in >> h.first >> h.block >> h.ctr >> h.version >> h.hs >> h.used >> h.next >> h.prev >> h.zero >>
         h.closeTime >> h.tmslots >> h.pbkBlock >> h.pbkOffset >> h.clsize >> h.pbkCount >> h.maxxids) {
    v.push_back(h);
  }
  return v;
}

const Hdr* at(const std::vector<Hdr>& v, long long first) {
  for (const Hdr& h : v)
    if (h.first == first) return &h;
  return nullptr;
}

// A comment note carrying `seq` in its data; its framed total is 36 + dlen.
uint64_t put(dsmContext* ctx, uint32_t seq, uint32_t dlen, std::vector<uint8_t>* whole = nullptr) {
  std::vector<uint8_t> n(RL_HDR_SIZE), d(dlen);
  rlInitNote(n.data(), static_cast<uint8_t>(RL_HDR_SIZE), 82, RL_LOGBI, 1);
  for (uint32_t i = 0; i < dlen; ++i) d[i] = static_cast<uint8_t>(seq * 31 + i);
  if (dlen >= 4) std::memcpy(d.data(), &seq, 4);
  if (whole) {
    *whole = n;
    whole->insert(whole->end(), d.begin(), d.end());
  }
  return rlwrite(ctx, n.data(), dlen, d.data());
}

// Writes notes until the log has moved to another cluster.
void nextCluster(dsmContext* ctx, uint32_t* seq) {
  const bictl* bi = rlBiCtl(ctx);
  const int32_t ctr = bi->rlctr;
  while (bi->rlctr == ctr) put(ctx, (*seq)++, 200);
}

// The ring as the headers link it, from `start` forward, checked backward.
std::vector<long long> ringOf(const std::vector<Hdr>& v, long long start) {
  std::vector<long long> ring;
  long long c = start;
  do {
    const Hdr* h = at(v, c);
    if (!h || ring.size() > v.size()) return {};
    const Hdr* n = at(v, h->next);
    if (!n || n->prev != c) return {};
    ring.push_back(c);
    c = h->next;
  } while (c != start);
  return ring;
}

// Clusters 0 and kPer closed ten seconds apart, 2 kPer current.
void closeTwoClusters(dsmContext* ctx, uint32_t* seq) {
  nextCluster(ctx, seq);
  gNow += 10;
  nextCluster(ctx, seq);
  ASSERT_EQ(rlBiCtl(ctx)->rlcurr, uint64_t(2 * kPer));
}

// A log on its own clock; close() closes clusters 0 and kPer as above.
struct TwoClosed {
  Clock clock;
  LogPool lp;
  dsmContext* ctx = lp.p.env.ctx;
  bictl* bi = rlBiCtl(ctx);
  uint32_t seq = 0;
  void close() { closeTwoClusters(ctx, &seq); }
};

// Makes the header of the cluster at `dbkey` what a crash inside its open
// leaves: the counter at -1 and no close time.
void leaveOpening(dsmContext* ctx, uint64_t dbkey) {
  uint8_t* h = const_cast<uint8_t*>(rlbird(ctx, dbkey));
  ASSERT_NE(h, nullptr);
  const int32_t opening = RLCH_OPENING, open = 0;
  std::memcpy(h + RLBH_CTR, &opening, 4);
  std::memcpy(h + RLCH_CLOSETIME, &open, 4);
  rlbiwrt(ctx, h);
}

}  // namespace

// A fresh log is a one-cluster ring whose header carries the fields at
// their offsets: counter 1 once opened, links to itself, no close time, the
// cluster size, 100 for an XID setting of 0, the in-memory note after it.
TEST(BiCluster, AFreshLogHasAProperClusterHeader) {
  Clock clock;
  LogPool lp;
  const std::vector<Hdr> v = headers(lp.file);
  ASSERT_EQ(v.size(), 1u);
  const Hdr& h = v[0];
  EXPECT_EQ(h.block, 0);
  EXPECT_EQ(h.ctr, 1);
  EXPECT_EQ(h.version, 7);
  EXPECT_EQ(h.hs, 128);
  EXPECT_EQ(h.used, 128 + int(RL_INMEM_LEN) + 4);  // one in-memory note, no live transaction
  EXPECT_EQ(h.next, 0);
  EXPECT_EQ(h.prev, 0);
  EXPECT_EQ(h.zero, 0);
  EXPECT_EQ(h.closeTime, 0);
  EXPECT_EQ(h.maxxids, 100);
  EXPECT_EQ(h.pbkBlock, 0);
  EXPECT_EQ(rlclcurr(lp.p.env.ctx), 1);
  const logtest::ReadBack r = lp.readBack();
  ASSERT_EQ(r.snapshot.size(), 1u);
  EXPECT_EQ(r.snapshot[0].code, RL_INMEM);
  EXPECT_EQ(r.snapshot[0].flags, RL_PHY);
  EXPECT_EQ(r.snapshot[0].version, 3);
  EXPECT_EQ(r.snapshot[0].startOffset, 128);
}

// Growth while the oldest cluster is younger than the age limit (60 s with
// -G 0), then reuse once it and the cluster after it are old enough; a live
// transaction that began in the oldest cluster makes the ring grow again.
TEST(BiCluster, GrowsUnderTheAgeRuleAndReusesOldClusters) {
  Clock clock;
  LogPool lp;
  dsmContext* ctx = lp.p.env.ctx;
  bictl* bi = rlBiCtl(ctx);
  EXPECT_EQ(bi->ring.ageLimit, 60);
  uint32_t seq = 0;
  nextCluster(ctx, &seq);  // cluster 0 closed at once: too young, the ring grows
  EXPECT_EQ(bi->rlcurr, uint64_t(kPer));
  EXPECT_EQ(bi->rlsize, uint64_t(2 * kPer));
  gNow += 10;
  nextCluster(ctx, &seq);  // cluster 0 is 10 s old: grows again
  EXPECT_EQ(bi->rlcurr, uint64_t(2 * kPer));
  EXPECT_EQ(bi->ring.growths, 3);  // the first cluster, then two
  EXPECT_EQ(bi->ring.reuses, 0);
  std::vector<Hdr> v = headers(lp.file);
  EXPECT_EQ(ringOf(v, 0), (std::vector<long long>{0, kPer, 2 * kPer}));
  EXPECT_EQ(at(v, 0)->closeTime, 1);  // the RL time is at least 1
  EXPECT_EQ(at(v, kPer)->closeTime, 10);
  EXPECT_EQ(at(v, 2 * kPer)->ctr, 3);
  EXPECT_EQ(at(v, 2 * kPer)->closeTime, 0);
  // Old enough: the oldest cluster is reused, the file does not grow.
  gNow += 100;
  const uint64_t size = bi->rlsize;
  nextCluster(ctx, &seq);
  EXPECT_EQ(bi->rlcurr, 0u);
  EXPECT_EQ(bi->rlsize, size);
  EXPECT_EQ(bi->ring.reuses, 1);
  v = headers(lp.file);
  EXPECT_EQ(at(v, 0)->ctr, 4);
  EXPECT_EQ(at(v, 0)->closeTime, 0);
  EXPECT_EQ(at(v, 2 * kPer)->closeTime, 110);
  EXPECT_EQ(bi->left, uint64_t(kPer));
  // A live transaction that began in cluster 16 (counter 2) blocks its
  // reuse however old it is.
  ASSERT_EQ(tmalc(ctx, 8), 0);
  tmtbl* t = tmTable(ctx);
  t->entries()[3] = tmentry{TM_TS_ACTIVE, 0, 0, 3, 2, 0, 0, 0, 0, {}};
  t->numLive = 1;
  gNow += 1000;
  nextCluster(ctx, &seq);
  EXPECT_EQ(bi->rlcurr, uint64_t(3 * kPer));
  EXPECT_EQ(bi->ring.reuses, 1);
  v = headers(lp.file);
  EXPECT_EQ(ringOf(v, 0), (std::vector<long long>{0, 3 * kPer, kPer, 2 * kPer}));
  // Once it ends, the next switch reuses cluster 16.
  t->entries()[3] = tmentry{};
  t->numLive = 0;
  gNow += 1000;
  nextCluster(ctx, &seq);
  EXPECT_EQ(bi->rlcurr, uint64_t(kPer));
  EXPECT_EQ(bi->ring.reuses, 2);
}

// A crash inside a cluster's open leaves its counter at -1 and no close
// time; recovery reopens the cluster before it, so the half-opened one is
// the oldest. The next switch takes it as it is: it holds nothing of the
// log. Taken for a cluster still in use it would make the ring grow at
// that switch and at every later one, the file without end.
TEST(BiCluster, AClusterLeftOpeningIsReusedWithoutGrowth) {
  TwoClosed t;
  ASSERT_NO_FATAL_FAILURE(t.close());  // the ring: 0, 16, 32, the current one
  ASSERT_EQ(t.bi->left, 0u);
  // Cluster 0 as the crashed open left it.
  ASSERT_NO_FATAL_FAILURE(leaveOpening(t.ctx, 0));
  const int32_t growths = t.bi->ring.growths;
  const uint64_t size = t.bi->rlsize;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    gNow += 1000;
    nextCluster(t.ctx, &t.seq);
  }
  EXPECT_EQ(t.bi->rlsize, size);
  EXPECT_EQ(t.bi->ring.growths, growths);
  const std::vector<Hdr> v = headers(t.lp.file);
  EXPECT_EQ(ringOf(v, 0), (std::vector<long long>{0, kPer, 2 * kPer}));
}

// A crash inside a switch's open leaves the newest cluster at -1 with no
// note of the log: the closed cluster before it is the newest the log
// wrote, and redo starts as for an open newest one (from the cluster before
// it), however long ago it closed. Stopping at the opening cluster would
// redo nothing while the blocks the last cluster's notes changed were only
// marked by its close, never written.
TEST(BiCluster, RedoStartsBeforeTheNewestClusterWrittenWhenTheNextOpenWasCut) {
  TwoClosed t;
  ASSERT_NO_FATAL_FAILURE(t.close());  // 0 and 16 closed, 32 current
  ASSERT_NO_FATAL_FAILURE(leaveOpening(t.ctx, 2 * kPer));
  // Both closes long past the age limit.
  t.bi->ring.clst += 100 * t.bi->ring.ageLimit + 1000;
  uint64_t start = 99;
  EXPECT_EQ(rlRedoStart(t.ctx, &start), 1);
  EXPECT_EQ(start, 0u);
}

// Redo starts at the first cluster closed within the age limit of the
// log's time (its blocks may not all be on disk), else at the cluster
// before the first one still open. Starting earlier only redoes more, so
// nothing but the start itself tells it: checked at each side of the
// limit. Clusters 0 and 16 are closed, 32 is open.
TEST(BiCluster, RedoStartsAtTheFirstClusterClosedWithinTheAgeLimit) {
  TwoClosed t;
  ASSERT_NO_FATAL_FAILURE(t.close());
  const int32_t c0 = rlbiGet32(rlbird(t.ctx, 0), RLCH_CLOSETIME), c1 = rlbiGet32(rlbird(t.ctx, kPer), RLCH_CLOSETIME);
  ASSERT_TRUE(c0 > 0 && c1 > c0 + 1) << c0 << " " << c1;
  struct Case {
    const char* name;
    int32_t limit;  // the log's time less the age limit
    uint64_t start;
  };
  const std::vector<Case> cases = {
      {"both closed within the limit", c0 - 1, 0},
      {"the first closed at the limit", c0, kPer},
      {"only the second closed within the limit", c1 - 1, kPer},
      {"both closed before the limit", c1 + 1, kPer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.bi->ring.clst = c.limit + t.bi->ring.ageLimit;
    uint64_t start = 99;
    EXPECT_EQ(rlRedoStart(t.ctx, &start), 1);
    EXPECT_EQ(start, c.start);
  }
}

// The forward reader goes on into the next cluster of the ring only when
// that cluster's counter is above the one it read: an equal one is damage
// (870), never read as the log's continuation.
TEST(BiCluster, AForwardReadRefusesANextClusterWithoutAHigherCounter) {
  Clock clock;
  LogPool lp;
  dsmContext* ctx = lp.p.env.ctx;
  bictl* bi = rlBiCtl(ctx);
  uint32_t seq = 0;
  nextCluster(ctx, &seq);
  put(ctx, seq++, 200);
  ASSERT_EQ(bi->rlcurr, uint64_t(kPer));
  int32_t first = 0;
  std::memcpy(&first, rlbird(ctx, 0) + RLBH_CTR, 4);
  ASSERT_GT(first, 0);
  {
    uint8_t* h = const_cast<uint8_t*>(rlbird(ctx, kPer));
    ASSERT_NE(h, nullptr);
    std::memcpy(h + RLBH_CTR, &first, 4);
    rlbiwrt(ctx, h);
  }
  rlReader r;
  rlinitn(ctx, &r, 0, nullptr);
  const uint8_t* n = nullptr;
  int rc = 0, notes = 0;
  while ((rc = rlBiReadNext(ctx, &r, &n)) == 1) ++notes;
  EXPECT_EQ(rc, -870);
  EXPECT_GT(notes, 1);
}

// The age rule at its edge: a cluster closed exactly the age limit ago is
// old enough to reuse, one second less is not and the ring grows.
TEST(BiCluster, AClusterClosedExactlyTheAgeLimitAgoIsReused) {
  for (const int wait : {59, 60}) {
    SCOPED_TRACE(wait);
    Clock clock;
    LogPool lp;
    dsmContext* ctx = lp.p.env.ctx;
    bictl* bi = rlBiCtl(ctx);
    ASSERT_EQ(bi->ring.ageLimit, 60);
    uint32_t seq = 0;
    ASSERT_NO_FATAL_FAILURE(closeTwoClusters(ctx, &seq));  // the ring: 0, 16 (closed 10 s ago), 32
    const std::vector<Hdr> before = headers(lp.file);
    const int closed = at(before, kPer)->closeTime;
    ASSERT_GT(closed, at(before, 0)->closeTime);
    gNow += wait;  // the RL time now is the close time of 16
    const uint64_t size = bi->rlsize;
    nextCluster(ctx, &seq);
    const std::vector<Hdr> after = headers(lp.file);
    // The cluster after the oldest (16) decides: it closed last.
    EXPECT_EQ(at(after, 2 * kPer)->closeTime - closed, wait);
    if (wait < 60) {
      EXPECT_EQ(bi->rlsize, size + uint64_t(kPer));
      EXPECT_EQ(bi->ring.reuses, 0);
    } else {
      EXPECT_EQ(bi->rlsize, size);
      EXPECT_EQ(bi->rlcurr, 0u);
      EXPECT_EQ(bi->ring.reuses, 1);
    }
  }
}

// With -G 0 the limit is 60 s until the master block's age-rule byte is
// set, then 0; a positive -G is kept, raised to 60 only under the rule.
TEST(BiCluster, AgeLimitFollowsTheRuleByte) {
  struct Case {
    int32_t g;
    uint8_t byte;
    int32_t limit;
    uint8_t rule;
  } cases[] = {{0, 0, 60, 1}, {30, 0, 60, 1}, {60, 0, 60, 1}, {90, 0, 90, 1},
               {0, 1, 0, 0},  {30, 1, 30, 0}, {-5, 1, 0, 0},  {90, 1, 90, 0}};
  LogPool lp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.g * 10 + c.byte);
    lp.p.env.pub.agetime = c.g;
    lp.p.master.mb_rlAgeFloorDone = c.byte;
    rlAgeLimit(lp.p.env.ctx);
    EXPECT_EQ(rlBiCtl(lp.p.env.ctx)->ring.ageLimit, c.limit);
    EXPECT_EQ(rlBiCtl(lp.p.env.ctx)->ring.ageRule, c.rule);
  }
}

// The threshold: the 80 % warning at every growth past it; at 100 % the
// process ends with 9239 and 5316 (status 2, shutdown flag 2).
TEST(BiCluster, ThresholdWarnsThenEndsTheProcess) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    Clock clock;
    LogPool lp;
    lp.p.env.echo = true;
    dsmContext* ctx = lp.p.as(0);
    lp.p.env.pub.bithold = 5 * kPer;  // blocks
    uint32_t seq = 0;
    for (int i = 0; i < 3; ++i) nextCluster(ctx, &seq);
    std::printf("SIZE %llu\n", static_cast<unsigned long long>(rlBiCtl(ctx)->rlsize));
    std::fflush(stdout);
    for (int i = 0; i < 3; ++i) nextCluster(ctx, &seq);
    std::printf("NOT ENDED\n");
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("SIZE 64"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("NOT ENDED"), std::string::npos) << end.out;
  // Warnings at 64 (80 % of 80 blocks) and 80 blocks, then the end.
  size_t warnings = 0;
  for (size_t p = end.out.find("MSG 9240 |80.0  KBytes"); p != std::string::npos;
       p = end.out.find("MSG 9240 |80.0  KBytes", p + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << end.out;
  const size_t t = end.out.find("MSG 9239 |80.0  KBytes");
  const size_t s = end.out.find("MSG 5316");
  ASSERT_NE(t, std::string::npos) << end.out;
  ASSERT_NE(s, std::string::npos) << end.out;
  EXPECT_LT(t, s);
  EXPECT_NE(end.out.find("EXIT 2 shutdown 2"), std::string::npos) << end.out;
}

// The cluster counter never wraps: outside recovery the switch that would
// open a cluster past the stop ends the process (17547, status 2, shutdown
// flag set), leaving the counters above it to the recovery that follows.
// The switch from just below the stop still opens the cluster at it.
TEST(BiCluster, TheCounterStopEndsTheSwitchThatWouldPassIt) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    Clock clock;
    LogPool lp;
    lp.p.env.echo = true;
    dsmContext* ctx = lp.p.as(0);
    bictl* bi = rlBiCtl(ctx);
    bi->rlctr = RLCH_CTR_STOP - 1;
    uint32_t seq = 0;
    for (int i = 0; i < 2; ++i) {
      nextCluster(ctx, &seq);
      std::printf("OPENED %d\n", bi->rlctr);
      std::fflush(stdout);
    }
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("OPENED " + std::to_string(RLCH_CTR_STOP) + "\n"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("OPENED " + std::to_string(RLCH_CTR_STOP + 1)), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("MSG 17547 |"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("EXIT 2 shutdown 2"), std::string::npos) << end.out;
}

namespace {
struct Stall {
  dbshm* pub = nullptr;
  int polls = 0;
  int32_t stateSeen = -1;
  int64_t raiseTo = 0;
};
Stall gStall;
void stallPoll(dsmContext*) {
  gStall.stateSeen = gStall.pub->quietState;
  if (++gStall.polls == 3) gStall.pub->bithold = gStall.raiseTo;
}
}  // namespace

// With -bistall the database waits in quiet-point state 7 (9239, 6560) and
// goes on once the threshold is raised (6561), the ring grown.
TEST(BiCluster, StallWaitsInQuietStateSevenUntilTheThresholdIsRaised) {
  Clock clock;
  LogPool lp;
  dsmContext* ctx = lp.p.env.ctx;
  lp.p.env.pub.bithold = 2 * kPer;
  lp.p.env.pub.bistall = 1;
  gStall = Stall{&lp.p.env.pub, 0, -1, 10 * kPer};
  rlclStallWait = stallPoll;
  uint32_t seq = 0;
  nextCluster(ctx, &seq);  // 16 -> 32 blocks, below the threshold
  EXPECT_EQ(gStall.polls, 0);
  nextCluster(ctx, &seq);  // at 32: stalls, then grows to 48
  rlclStallWait = [](dsmContext*) {};
  EXPECT_EQ(gStall.polls, 3);
  EXPECT_EQ(gStall.stateSeen, 7);
  EXPECT_EQ(lp.p.env.pub.quietState, 0);
  EXPECT_EQ(rlBiCtl(ctx)->rlsize, uint64_t(3 * kPer));
  const std::vector<int> n = lp.p.env.numbers();
  auto pos = [&](int m) { return std::find(n.begin(), n.end(), m) - n.begin(); };
  ASSERT_LT(pos(9239), long(n.size()));
  EXPECT_LT(pos(9239), pos(6560));
  EXPECT_LT(pos(6560), pos(6561));
  EXPECT_LT(pos(6561), long(n.size()));
  EXPECT_EQ(lp.p.env.pub.shutdownFlag, 0);
}

// Notes written across several clusters, the ring wrapped once, read back
// forward from the oldest cluster and backward from the end: exactly the
// notes still in the log, in order, byte for byte.
TEST(BiCluster, NotesAcrossClustersReadBackForwardAndBackward) {
  Clock clock;
  LogPool lp({}, kBlock, kPer, 4);
  dsmContext* ctx = lp.p.env.ctx;
  lp.p.env.pub.agetime = 1;
  lp.p.master.mb_rlAgeFloorDone = 1;  // age limit 1 s
  rlAgeLimit(ctx);
  bictl* bi = rlBiCtl(ctx);
  struct Written {
    int32_t ctr;
    std::vector<uint8_t> bytes;
  };
  std::vector<Written> written;
  uint32_t seq = 0;
  // Three clusters grown, then the ring wraps: sizes cross blocks.
  while (bi->ring.reuses < 2) {
    if (bi->ring.growths < 3) gNow += 0; else gNow += 1;
    std::vector<uint8_t> w;
    put(ctx, seq, 40 + (seq * 137) % 2500, &w);
    written.push_back({bi->rlctr, w});
    ++seq;
  }
  ASSERT_EQ(bi->rlsize, uint64_t(3 * kPer));
  // What the log still holds: the clusters whose counter is still in a header.
  const std::vector<Hdr> v = headers(lp.file);
  std::vector<int32_t> live;
  for (const Hdr& h : v) live.push_back(h.ctr);
  std::vector<std::vector<uint8_t>> expect;
  for (const Written& w : written)
    if (std::find(live.begin(), live.end(), w.ctr) != live.end()) expect.push_back(w.bytes);
  ASSERT_GT(expect.size(), 20u);
  // Forward, from the oldest cluster (`left`), skipping the snapshot notes.
  std::vector<std::vector<uint8_t>> fwd;
  rlReader r;
  rlinitn(ctx, &r, bi->left, nullptr);
  while (const uint8_t* p = rlrdnxt(ctx, &r)) {
    if (p[RLN_CODE] == RL_INMEM) continue;
    fwd.emplace_back(p, p + r.len);
  }
  EXPECT_EQ(fwd.size(), expect.size());
  EXPECT_TRUE(fwd == expect);
  // Backward from the end.
  std::vector<std::vector<uint8_t>> bwd;
  rlBiCursor c = rlBiEnd(ctx);
  c.flags = RLCUR_PRIVATE;
  std::vector<uint8_t> note;
  while (rlrdprv(ctx, &c, &note) == 1) {
    if (note[RLN_CODE] == RL_INMEM) continue;
    bwd.push_back(note);
  }
  std::reverse(bwd.begin(), bwd.end());
  EXPECT_EQ(bwd.size(), expect.size());
  EXPECT_TRUE(bwd == expect);
}

// A crash inside an open, after the cluster's first notes are on disk but
// before its counter is, leaves the counter -1: the forward reader ends the
// log before that cluster. Without the crash the counter is the ring's.
TEST(BiCluster, ACrashWhileOpeningLeavesTheCounterAtMinusOne) {
  std::string file, crashedAt;
  int notesBefore = -1;
  for (int try_ = 1; try_ < 80 && crashedAt.empty(); ++try_) {
    const daktest::ForkedEnd end = daktest::forkChild([try_] {
      Clock clock;
      LogPool lp;
      lp.p.env.echo = true;
      dsmContext* ctx = lp.p.as(0);
      std::printf("FILE %s\n", lp.file.c_str());
      ::setenv("BKCRASHNUMBER", "2718604429", 1);
      static bkCrashEntry table[8]{};
      table[0] = bkCrashEntry{};
      table[0].mode = try_;
      lp.p.env.db.pcrashtbl = table;
      lp.p.env.db.crashEntries = 8;
      bkCrashExit = [](int) {
        std::fflush(stdout);
        daktest::childExit(0);
      };
      uint32_t seq = 0;
      int n = 0;
      const int32_t ctr = rlBiCtl(ctx)->rlctr;
      while (rlBiCtl(ctx)->rlctr == ctr) {
        std::printf("NOTE %d\n", ++n);
        std::fflush(stdout);
        put(ctx, seq++, 200);
      }
      std::printf("OPENED\n");
    });
    if (end.out.find("Forced crash before") == std::string::npos) continue;
    if (end.out.find("|rlclopn|") == std::string::npos) continue;
    crashedAt = end.out;
    const size_t f = end.out.find("FILE ");
    file = end.out.substr(f + 5, end.out.find('\n', f) - f - 5);
    // The note whose write moved the log on is not in cluster 0.
    notesBefore = 0;
    for (size_t p = end.out.find("NOTE "); p != std::string::npos; p = end.out.find("NOTE ", p + 1)) ++notesBefore;
    notesBefore -= 1;
  }
  ASSERT_FALSE(crashedAt.empty()) << "no crash try reached the open";
  std::vector<Hdr> v = headers(file);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].ctr, 1);
  EXPECT_EQ(v[1].ctr, -1);
  EXPECT_GE(v[1].used, 128 + int(RL_INMEM_LEN) + 4);  // its in-memory note reached the disk
  // The crashed file read forward by a reader of this process.
  Clock clock;
  LogPool lp;
  dsmContext* ctx = lp.p.env.ctx;
  std::string bytes = daktest::python("import sys\nsys.stdout.write(open('" + file + "','rb').read().hex())\n");
  std::vector<uint8_t> image = logtest::unhex(bytes);
  bkExtentDesc* x = nullptr;
  ASSERT_EQ(bkGetAreaFtbl(ctx, DSMAREA_BI, &x), 0);
  x->extlen = int64_t(2 * kPer) * kBlock;
  const int fd = ::open(lp.file.c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, image.data(), image.size(), 0), ssize_t(image.size()));
  ::close(fd);
  bictl* bi = rlBiCtl(ctx);
  bi->rlsize = 2 * kPer;
  bi->rlcurr = kPer;  // the cluster being opened is the newest
  bi->left = 0;
  bi->outBuf->bk.bt_dbkey = -1;
  bi->readBuf->bk.bt_dbkey = -1;
  rlReader r;
  rlinitn(ctx, &r, 0, nullptr);
  int comments = 0;
  while (const uint8_t* p = rlrdnxt(ctx, &r)) comments += p[RLN_CODE] == 82;
  EXPECT_EQ(comments, notesBefore) << crashedAt;
}

// The RL time never runs backwards: a system clock that went back is taken
// into the engine's correction (8896); UTTIMEADJUST shifts that correction
// at closes whose count is not a multiple of 3, never the system clock.
TEST(BiCluster, RlTimeAbsorbsABackwardClockAndTheAdjustShiftsOnlyTheCorrection) {
  Clock clock;
  LogPool lp;
  dsmContext* ctx = lp.p.env.ctx;
  bictl* bi = rlBiCtl(ctx);
  gNow += 50;
  rlUpdRLtime(ctx);
  EXPECT_EQ(bi->ring.clst, 50);
  gNow -= 30;  // the system clock goes back
  rlUpdRLtime(ctx);
  EXPECT_EQ(bi->ring.clst, 50);
  EXPECT_EQ(lp.p.env.count(8896), 1);
  gNow += 5;
  rlUpdRLtime(ctx);
  EXPECT_EQ(bi->ring.clst, 55);
  rlSaveRLtime(ctx, 0);
  EXPECT_EQ(daktest::byValue(lp.p.master.mb_rltime), 55u);
  // The adjust: +100 at close counts 1 and 2, not at 3.
  ::setenv("UTTIMEADJUST", "100", 1);
  bi->ring.adjustRead = 0;
  const int32_t before = gNow;
  bi->ring.closes = 1;
  rlUpdRLtime(ctx);
  EXPECT_EQ(bi->ring.clst, 155);
  bi->ring.closes = 3;
  rlUpdRLtime(ctx);
  EXPECT_EQ(bi->ring.clst, 155);
  EXPECT_EQ(gNow, before);  // the clock the engine reads was never moved
  ::unsetenv("UTTIMEADJUST");
  // Loaded back from the master block, the time goes on from there.
  gNow += 1000;
  rlLoadRLtime(ctx);
  EXPECT_EQ(bi->ring.clst, 55);
  gNow += 7;
  rlUpdRLtime(ctx);
  EXPECT_EQ(bi->ring.clst, 62);
}

// The system clock read as a signed 32-bit count turns negative in
// January 2038 and wraps to 0 again in 2106: the RL time must run on
// across either point, whether the log is open as the clock passes it or
// loaded after it from a time saved before. The test's 64-bit seconds are
// the oracle: the RL time is always the seconds since the log started, no
// clock is taken to have gone back (8896), and a cluster old enough is
// reused rather than the log grown.
int64_t gWide = 0;
int32_t wideClock() { return static_cast<int32_t>(gWide); }

TEST(BiCluster, RlTimeRunsOnWhereTheThirtyTwoBitClockWraps) {
  constexpr int64_t kSigned = int64_t{1} << 31, kUnsigned = int64_t{1} << 32;
  struct Case {
    const char* what;
    int64_t start;
  };
  for (const Case& c : {Case{"before", kSigned - 2000000}, Case{"while it steps", kSigned - 20},
                        Case{"between closes and reuse", kSigned - 100},
                        Case{"between the save and the load", kSigned - 1100}, Case{"after", kSigned + 5},
                        Case{"at the unsigned end", kUnsigned - 100}}) {
    SCOPED_TRACE(c.what);
    Clock clock;
    gWide = c.start;
    rlclClock = wideClock;
    LogPool lp;
    dsmContext* ctx = lp.p.env.ctx;
    bictl* bi = rlBiCtl(ctx);
    ASSERT_EQ(bi->ring.ageLimit, 60);
    const auto since = [&] { return static_cast<int32_t>(std::max<int64_t>(gWide - c.start, 1)); };
    for (int i = 0; i < 5; ++i) {
      gWide += 7;
      rlUpdRLtime(ctx);
      EXPECT_EQ(bi->ring.clst, since());
    }
    uint32_t seq = 0;
    nextCluster(ctx, &seq);  // cluster 0 closed at once: the ring grows
    gWide += 10;
    nextCluster(ctx, &seq);  // cluster 16 closed 10 s later: grows again
    EXPECT_EQ(bi->ring.growths, 3);
    gWide += 100;  // both old enough: cluster 0 is reused
    nextCluster(ctx, &seq);
    EXPECT_EQ(bi->rlcurr, 0u);
    EXPECT_EQ(bi->ring.reuses, 1);
    EXPECT_EQ(bi->ring.growths, 3);
    EXPECT_EQ(bi->ring.clst, since());
    const std::vector<Hdr> v = headers(lp.file);
    EXPECT_EQ(at(v, 2 * kPer)->closeTime, since());
    // Saved, then loaded 1000 s later: it goes on from the saved time.
    rlSaveRLtime(ctx, 0);
    const int32_t saved = since();
    EXPECT_EQ(daktest::byValue(lp.p.master.mb_rltime), uint32_t(saved));
    gWide += 1000;
    rlLoadRLtime(ctx);
    EXPECT_EQ(bi->ring.clst, saved);
    gWide += 7;
    rlUpdRLtime(ctx);
    EXPECT_EQ(bi->ring.clst, saved + 7);
    EXPECT_EQ(lp.p.env.count(8896), 0);
  }
}

// A saved RL time with its sign bit set is none the log wrote (that takes
// 68 years of log time): it is damage, and the open neither takes the clock
// to have gone back (8896) nor starts it again near 1, behind the close
// times the ring holds, which would keep those clusters from reuse for as
// long as they seem young. The clock goes on from the newest close time of
// the ring (17891), read here with Python's struct.
TEST(BiCluster, ADamagedSavedRlTimeGoesOnFromTheNewestCloseTime) {
  for (const uint32_t damaged : {0x80000000u, 0x80000001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(damaged);
    TwoClosed t;
    ASSERT_NO_FATAL_FAILURE(t.close());
    int newest = 0;
    for (const Hdr& h : headers(t.lp.file)) newest = std::max(newest, h.closeTime);
    ASSERT_GT(newest, 1);
    t.lp.p.master.mb_rltime = damaged;
    gNow += 500;
    rlLoadRLtime(t.ctx);
    EXPECT_EQ(t.bi->ring.clst, newest);
    EXPECT_EQ(t.lp.p.env.count(17891), 1);
    gNow += 7;
    rlUpdRLtime(t.ctx);
    EXPECT_EQ(t.bi->ring.clst, newest + 7);
    EXPECT_EQ(t.lp.p.env.count(8896), 0);
    rlSaveRLtime(t.ctx, 0);
    EXPECT_EQ(daktest::byValue(t.lp.p.master.mb_rltime), uint32_t(newest + 7));
    // Redo starts at the first cluster closed within the age limit of it.
    uint64_t start = 99;
    EXPECT_EQ(rlRedoStart(t.ctx, &start), 1);
    EXPECT_EQ(start, 0u);
  }
}

// The ring cannot start anywhere but block 0.
TEST(BiCluster, AnEmptyRingStartsOnlyAtBlockZero) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    LogPool lp;
    lp.p.env.echo = true;
    rlclins(lp.p.env.ctx, kPer, kPer);
  });
  EXPECT_NE(end.out.find("MSG 856"), std::string::npos) << end.out;
  EXPECT_NE(end.status, 0);
}

// The final flush records how the log was left: closed, only the kept
// flags, and with no live transaction the position of the last note
// (0x6000); with live ones 0x2000 alone. The checkpoint flush puts the
// whole log on disk and saves the RL time.
TEST(BiFlushFinal, RecordsTheCloseInTheMasterBlock) {
  Clock clock;
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live);
    LogPool lp;
    dsmContext* ctx = lp.p.env.ctx;
    uint32_t seq = 0;
    for (int i = 0; i < 9; ++i) put(ctx, seq++, 300);
    gNow += 40;
    rlflsh(ctx, 2);
    bictl* bi = rlBiCtl(ctx);
    EXPECT_EQ(rlgetwritten(ctx), bi->depend);
    EXPECT_EQ(daktest::byValue(lp.p.master.mb_rltime), 40u);
    EXPECT_EQ(daktest::byValue(lp.p.master.mb_dbstate), 0);  // a checkpoint leaves the state alone
    if (live) {
      ASSERT_EQ(tmalc(ctx, 8), 0);
      tmTable(ctx)->entries()[2] = tmentry{TM_TS_ACTIVE, 0, 0, 2, 1, 0, 0, 0, 0, {}};
      tmTable(ctx)->numLive = 1;
    }
    lp.p.master.mb_flags = 0xFFFF;
    lp.p.master.mb_dbstate = 1;
    lp.p.master.mb_shmid = 7;
    rlflsh(ctx, 1);
    EXPECT_EQ(daktest::byValue(lp.p.master.mb_dbstate), 2);
    EXPECT_EQ(daktest::byValue(lp.p.master.mb_shmid), -1);
    EXPECT_EQ(daktest::byValue(lp.p.master.mb_semid), -1);
    const auto* m15109 = lp.p.env.find(15109);
    ASSERT_NE(m15109, nullptr);
    EXPECT_EQ(m15109->args, (std::vector<std::string>{live ? "1" : "0"}));
    if (live) {
      EXPECT_EQ(daktest::byValue(lp.p.master.mb_flags), 0x16C0 | 0x2000);
      EXPECT_EQ(lp.p.env.count(15743), 0);
    } else {
      EXPECT_EQ(daktest::byValue(lp.p.master.mb_flags), 0x16C0 | 0x6000);
      EXPECT_EQ(daktest::byValue(lp.p.master.mb_biReopenBlock), int64_t(bi->lastblk));
      EXPECT_EQ(daktest::byValue(lp.p.master.mb_biReopenOffset), uint32_t(bi->lastOfst));
      EXPECT_GT(bi->lastblk, 0u);
      EXPECT_EQ(lp.p.env.count(15743), 1);
    }
  }
}

// A checkpoint or the final flush whose flush of the data files fails ends
// the process (17251) before anything takes those files as on disk: the
// final flush would otherwise record a closed database whose last blocks
// only the system's cache held, and the next open would not redo them.
TEST(BiFlushFinal, AFailedFlushOfTheDataFilesEndsTheProcess) {
  for (const int type : {2, 1}) {
    SCOPED_TRACE(type);
    const daktest::ForkedEnd end = daktest::forkChild([type] {
      Clock clock;
      LogPool lp;
      lp.p.env.echo = true;
      dsmContext* ctx = lp.p.env.ctx;
      uint32_t seq = 0;
      for (int i = 0; i < 3; ++i) put(ctx, seq++, 300);
      rlbiflsh(ctx, -1);
      iotbl* io = bkIOTableGet(ctx, &lp.p.area->extents[0], "test");
      CHILD_CHECK(io != nullptr && io->fd > 0);
      io->unsynced = 1;  // as block writes since the last flush leave it
      logtest::gFailSyncFd = io->fd;
      bkioFunctions.sync = logtest::failOneSync;
      lp.p.master.mb_dbstate = 1;
      rlflsh(ctx, type);
      std::printf("RETURNED state %d\n", int(lp.p.master.mb_dbstate));
    });
    EXPECT_NE(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("MSG 17251 |database files"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  }
}

}  // namespace cluster_test
