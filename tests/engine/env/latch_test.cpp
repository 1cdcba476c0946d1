// Tests of the latch manager on a real System V segment (latch area, shared
// block and user-control slots in it) and a real semaphore set (one wait
// semaphore per slot), with forked processes as the other users: the order
// masks and their fatal end, the stack's depth and order, naps, queueing
// with -spin 0, user waits and wake-ups that never stand in for each other,
// private and object latches. Every test checks that its segment and
// semaphore set are gone from the system's lists afterwards.
#include "engine/env/latch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/msgcb.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latchenv.h"
#include "engine/env/msgcollect.h"
#include "engine/env/sem.h"
#include "engine/env/shmseg.h"
#include "engine/env/shpool.h"
#include "engine/env/usrctl.h"
#include "runtime/alloc.h"
#include "runtime/forkrun.h"
#include "support/forked.h"
#include "support/hang.h"

namespace dak {
namespace {

using envtest::collect;
using envtest::saw;
using envtest::seen;
using namespace std::chrono_literals;

constexpr int kSlots = 4;

// What the processes share: the latch area on its own lines, the shared
// block, the slots, and a few words the tests signal with.
struct Shared {
  alignas(128) latctl lat;
  dbshm shm;
  usrctl slots[kSlots];
  latObjLatch objs[40];
  int32_t privWord;
  int32_t progress[kSlots];
};

// True when `id` is listed in /proc/sysvipc/<kind> (the list ipcs reads).
bool listed(const char* kind, int id) {
  std::ifstream in(std::string("/proc/sysvipc/") + kind);
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    long key = 0, ident = -1;
    ss >> key >> ident;
    if (ident == id) return true;
  }
  return false;
}

void useCollect(dsmContext* c) {
  dsmContextSetVoidFunction(c, DSM_TAGCONTEXT_MSGCALLBACK,
                            reinterpret_cast<dsmVoidFunction>(&collect));
}
void usePrint(dsmContext* c) {
  dsmContextSetVoidFunction(c, DSM_TAGCONTEXT_MSGCALLBACK, reinterpret_cast<dsmVoidFunction>(&msgCB));
}

// The test's latch environment: every context prints its messages.
struct LatchEnv : envtest::LatchSegment<Shared, kSlots> {
  explicit LatchEnv(int spin) : LatchSegment(spin) {
    for (dsmContext& c : ctx) usePrint(&c);
  }
  latEntry& lt(int n) { return sh->lat.lt[n]; }
  usrctl& slot(int i) { return sh->slots[i]; }
  int semValue(int i) { return semctl(semid, i, GETVAL); }
  // Processes blocked on semaphore i.
  int semWaiters(int i) { return semctl(semid, i, GETNCNT); }
};

class Latches : public ::testing::Test {
 protected:
  std::unique_ptr<LatchEnv> env;
  std::vector<pid_t> children;
  std::string scratch;  // the children's directory (their fatal paths write trace files)

  void SetUp() override {
    char tmpl[] = "/tmp/daklatch.XXXXXX";
    if (mkdtemp(tmpl)) scratch = tmpl;
  }

  LatchEnv& make(int spin) {
    drop();
    env = std::make_unique<LatchEnv>(spin);
    if (!env->sh) ADD_FAILURE() << "no System V shared memory or semaphores";
    return *env;
  }

  // A child running fn() beside the test; it ends with status 0 when fn
  // returns.
  pid_t spawn(const std::function<void()>& fn) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (scratch.empty() || chdir(scratch.c_str()) != 0) daktest::childExit(99);
      fn();
      std::fflush(nullptr);
      daktest::childExit(0);
    }
    children.push_back(pid);
    return pid;
  }
  // The child's exit status; -1 when it is still running after `limit`
  // (it is then killed).
  int reap(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(daktest::kHangMs)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    for (;;) {
      const pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) break;
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::erase(children, pid);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Waits until cond() holds (false after the limit).
  static bool until(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(daktest::kHangMs)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Waits until the user in `slot` is queued for the latch 2 entry (MTL_GST)
  // and past its lock word: a waiter stopped or killed while it still holds
  // the word (it marks itself waiting before it links itself in and lets
  // the word go) would stop everyone else.
  static bool queued(LatchEnv& e, int slot) {
    return until([&e, slot] {
      return __atomic_load_n(&e.slot(slot).uc_qwtlatch, __ATOMIC_SEQ_CST) == MTL_GST &&
             __atomic_load_n(&e.lt(MTL_GST).lockWord, __ATOMIC_SEQ_CST) == 0;
    });
  }
  // True when the child is still running after a while (it is not reaped).
  static bool stillBlocked(pid_t pid) {
    std::this_thread::sleep_for(150ms);
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  // Removes the environment and checks that its ids are gone.
  void drop() {
    if (!env) return;
    const int shm = env->shmid, sem = env->semid;
    env.reset();
    EXPECT_FALSE(listed("shm", shm)) << "segment " << shm << " left behind";
    EXPECT_FALSE(listed("sem", sem)) << "semaphore set " << sem << " left behind";
  }

  void TearDown() override {
    for (pid_t p : children) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    drop();
    std::error_code ec;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
  }
};

// The latches a user may hold when asking for each latch, as the order
// table gives them ("-": none).
const char* const kMayHoldTable[32] = {
    "-", "-", "-", "-", "1", "1", "1 9 10 11 12", "1 2 4 5 7 8 9 10 11 12 14 16 17 18",
    "1 4", "1 5", "1 5 9", "1 5 9 10", "1 5 9 10 11", "-", "1 4 8", "1",
    "1 4 14", "1 5 6 9 10 11 12", "1 24 25 26 27", "1 19 24 25 26 27",
    "1 18 22 23 24 25 26 27", "1 24 25 26 27", "1", "1 22",
    "1 22 23", "1 22 23", "1 22 23", "1 22 23", "-", "-", "-", "-"};

TEST_F(Latches, AreaFollowsTheOrderTableAndTheSpinSetting) {
  for (int spin : {0, 6000}) {
    LatchEnv& e = make(spin);
    ASSERT_NE(e.sh, nullptr);
    for (int n = 0; n < kLatCount; ++n) {
      uint32_t allowed = 0;
      std::istringstream ss(kMayHoldTable[n]);
      for (std::string w; ss >> w;)
        if (w != "-") allowed |= 1u << std::stoi(w);
      EXPECT_EQ(e.lt(n).mask, ~allowed) << "latch " << n;
      const bool queue = spin == 0 || n == MTL_USR || n == MTL_SCC;
      EXPECT_EQ(e.lt(n).kind, queue ? MT_LT_QUEUE : MT_LT_SPIN) << "latch " << n;
      EXPECT_EQ(e.lt(n).holder, -1);
      EXPECT_EQ(e.lt(n).num, n);
    }
    // Object latches only spin: no spinning, no object-latch mode.
    EXPECT_EQ(e.sh->shm.mux, spin == 0 ? 0 : 1);
    EXPECT_EQ(e.sh->lat.spin, spin);
    EXPECT_EQ(e.sh->lat.initialised, 1);
  }
  EXPECT_STREQ(latName(MTL_GST), "MTL_GST");
  EXPECT_STREQ(latName(31), "MTL_L31");
  EXPECT_EQ(latName(0), nullptr);
  EXPECT_EQ(latGetSizeofStruct(), 4712);
}

TEST_F(Latches, TakenInOrderTheyStackAndRecurse) {
  LatchEnv& e = make(100);
  ASSERT_NE(e.sh, nullptr);
  dsmContext* c = &e.ctx[1];
  usrctl& u = e.slot(1);
  latlatch(c, MTL_MTX);
  latlatch(c, MTL_BIB);  // 4 allows 1
  latlatch(c, MTL_BIB);  // recursion: no second stack entry
  EXPECT_EQ(u.uc_latchDepth, 2);
  EXPECT_EQ(u.uc_latchStack[0], 1u);
  EXPECT_EQ(u.uc_latchStack[1], 4u);
  EXPECT_EQ(u.uc_latchMask, (1u << 1) | (1u << 4));
  EXPECT_EQ(e.lt(4).recursion, 2);
  EXPECT_EQ(e.lt(4).holder, 1);
  latunlatch(c, MTL_BIB);
  EXPECT_EQ(e.lt(4).lockWord, 1 + 1) << "one release of two takes keeps it (the word names user 1)";
  latunlatch(c, MTL_BIB);
  EXPECT_EQ(e.lt(4).lockWord, 0);
  EXPECT_EQ(e.lt(4).holder, -1);
  // Out of order is allowed after swapping the two top entries.
  latlatch(c, MTL_BIB);
  latswaplk(c);
  latunlatch(c, MTL_MTX);
  latunlatch(c, MTL_BIB);
  EXPECT_EQ(u.uc_latchDepth, 0);
  EXPECT_EQ(u.uc_latchMask, 0u);
  EXPECT_EQ(e.lt(1).lockCnt, 1u);
  EXPECT_EQ(e.lt(4).lockCnt, 2u);
  EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
}

TEST_F(Latches, AgainstTheOrderIsFatalAndEveryNapperEnds) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  // Slot 0 holds latch 7; slot 1 spins and naps for it.
  latlatch(&e.ctx[0], MTL_GST);
  const pid_t napper = spawn([&e] {
    latlatch(&e.ctx[1], MTL_GST);
    e.sh->progress[1] = 1;  // never reached
  });
  ASSERT_TRUE(stillBlocked(napper));
  // Slot 2 holds latch 4 and asks for latch 1: 1 allows no other latch.
  auto r = daktest::runForked([&e] {
    latlatch(&e.ctx[2], MTL_BIB);
    latlatch(&e.ctx[2], MTL_MTX);
    std::printf("returned\n");
  });
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("(3712)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("returned"), std::string::npos);
  EXPECT_EQ(e.sh->shm.shutdownFlag, 2);
  // The napper ends with status 2 at its next nap, without the latch.
  EXPECT_EQ(reap(napper), 2);
  EXPECT_EQ(e.sh->progress[1], 0);
  EXPECT_EQ(e.lt(MTL_GST).holder, 0);
  latunlatch(&e.ctx[0], MTL_GST);
}

// The buffer pool takes an LRU chain's latch before a buffer latch (the
// victim search, the pool's growth) and never the other way round: a user
// holding a buffer latch that asks for the alternate chain's latch would
// close a cycle with one in the victim search, so it is stopped.
TEST_F(Latches, AChainLatchUnderABufferLatchIsFatal) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  // The pool's order: the chain latch first.
  for (const int buffer : {MTL_BF1, MTL_BF4}) {
    latlatch(&e.ctx[0], MTL_LRU2);
    latlatch(&e.ctx[0], buffer);
    latunlatch(&e.ctx[0], buffer);
    latunlatch(&e.ctx[0], MTL_LRU2);
  }
  EXPECT_EQ(e.slot(0).uc_latchDepth, 0);
  // The other order; each case on a slot of its own, since the fatal end
  // leaves its buffer latch held.
  for (const auto& [buffer, slot] : {std::pair{MTL_BF1, 2}, std::pair{MTL_BF4, 3}}) {
    SCOPED_TRACE(buffer);
    auto r = daktest::runForked([&e, buffer = buffer, slot = slot] {
      latlatch(&e.ctx[slot], buffer);
      latlatch(&e.ctx[slot], MTL_LRU2);
      std::printf("returned\n");
    });
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("(3712)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("returned"), std::string::npos) << r.out;
    e.sh->shm.shutdownFlag = 0;
  }
}

TEST_F(Latches, NapsEndOnlyForUsersOtherThanBrokerAndWatchdog) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  e.sh->shm.shutdownFlag = 2;
  struct Case {
    uint16_t type;
    int status;
  } cases[] = {{0x0004, 2}, {0x0020, 2}, {0x0001, 0}, {0x0600, 0}, {0x0500, 2}};
  static int pieces;
  latSetNapFunction([](int) { ++pieces; });
  for (const Case& k : cases) {
    auto r = daktest::runForked([&e, k] {
      e.slot(1).uc_usertype = k.type;
      pieces = 0;
      int nap = 0;
      latSleep(&e.ctx[1], &nap);
      CHILD_CHECK(pieces == 1);
    });
    EXPECT_EQ(r.status, k.status) << "user type " << k.type << ": " << r.out;
  }
  latSetNapFunction(nullptr);
}

TEST_F(Latches, NapLengthsDoubleUpToTheLongestNap) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  static std::vector<int> slept;
  latSetNapFunction([](int ms) { slept.push_back(ms); });
  auto naps = [&e](int count) {
    std::vector<std::vector<int>> out;
    int len = 0;
    for (int i = 0; i < count; ++i) {
      slept.clear();
      latSleep(&e.ctx[1], &len);
      out.push_back(slept);
    }
    return out;
  };
  // -nap 10, -napmax 250: 10 20 40 80 160 320 320, a 320 slept as 250 + 70.
  const std::vector<std::vector<int>> want = {{10}, {20}, {40}, {80}, {160}, {250, 70}, {250, 70}};
  EXPECT_EQ(naps(7), want);
  // -napmax 0 is 5000: the doubling goes on to 5120, slept as 5000 + 120.
  e.sh->shm.maxMTNap = 0;
  auto got = naps(11);
  EXPECT_EQ(e.sh->shm.maxMTNap, 5000);
  std::vector<std::vector<int>> model;
  for (int len = 10, i = 0; i < 11; ++i) {
    std::vector<int> p;
    for (int left = len; left > 0; left -= std::min(left, 5000)) p.push_back(std::min(left, 5000));
    model.push_back(p);
    if (len < 5000) len *= 2;
  }
  EXPECT_EQ(got, model);
  EXPECT_EQ(got.back(), (std::vector<int>{5000, 120}));
  latSetNapFunction(nullptr);
}

TEST_F(Latches, StackDepthAndReleaseOrderAreChecked) {
  struct Case {
    const char* what;
    std::function<void(LatchEnv&)> run;
    const char* text;
  } cases[] = {
      {"33rd entry",
       [](LatchEnv& x) {
         for (int i = 0; i < 32; ++i) latObjLatchLock2(&x.ctx[1], MTL_BF1, 100 + i, &x.sh->objs[i]);
         latlatch(&x.ctx[1], MTL_MTX);
       },
       "lock stack underflow 32"},
      {"release out of order",
       [](LatchEnv& x) {
         latlatch(&x.ctx[1], MTL_MTX);
         latlatch(&x.ctx[1], MTL_BIB);
         latunlatch(&x.ctx[1], MTL_MTX);
       },
       "lock stack corrupt expected 1 was 4 sp 1"},
      {"release with nothing held",
       [](LatchEnv& x) { latunlatch(&x.ctx[1], MTL_OM); }, "lock stack underflow 0"},
      {"take with a negative depth in the slot",
       [](LatchEnv& x) {
         x.slot(1).uc_latchDepth = -1;
         latlatch(&x.ctx[1], MTL_MTX);
       },
       "lock stack underflow -1"},
      {"object take with a negative depth in the slot",
       [](LatchEnv& x) {
         x.slot(1).uc_latchDepth = -1;
         latObjLatchLock2(&x.ctx[1], MTL_BF1, 100, &x.sh->objs[0]);
       },
       "lock stack underflow -1"},
      {"I/O release with a depth of 0 in the slot",
       [](LatchEnv& x) {
         int saved = 0;
         latlatch(&x.ctx[1], MTL_BIB);
         x.slot(1).uc_latchDepth = 0;
         latfrlatch(&x.ctx[1], MTL_BIB, &saved);
       },
       "lock stack underflow 0"},
      {"latch number past the table", [](LatchEnv& x) { latlatch(&x.ctx[1], kLatCount); }, "(3714)"},
      {"latch number 0", [](LatchEnv& x) { latlatch(&x.ctx[1], 0); }, "(3714)"},
      {"release of a number past the table", [](LatchEnv& x) { latunlatch(&x.ctx[1], kLatCount); }, "(3714)"},
      {"swap with one latch held",
       [](LatchEnv& x) {
         latlatch(&x.ctx[1], MTL_MTX);
         latswaplk(&x.ctx[1]);
       },
       "lock stack underflow 1"},
      {"entry release of a latch not held",
       [](LatchEnv& x) { latXfree(&x.ctx[1], &x.lt(MTL_OM), 0); }, "(3714)"},
      {"re-take with a saved count of 0",
       [](LatchEnv& x) { latrelatch(&x.ctx[1], MTL_BIB, 0); }, "(3717)"},
      // The recursion count is the holder's: a release by another user must
      // not count it down, or the holder's inner release would free it.
      {"release by a user that does not hold a latch taken twice by another",
       [](LatchEnv& x) {
         latlatch(&x.ctx[2], MTL_BIB);
         latlatch(&x.ctx[2], MTL_BIB);
         latlatch(&x.ctx[1], MTL_MTX);
         latunlatch(&x.ctx[1], MTL_BIB);
       },
       "(3714)"},
      {"I/O release of a latch below the top of the stack",
       [](LatchEnv& x) {
         int saved = 0;
         latlatch(&x.ctx[1], MTL_BIB);
         latlatch(&x.ctx[1], MTL_TXT);
         latfrlatch(&x.ctx[1], MTL_BIB, &saved);
       },
       "lock stack corrupt expected 4 was 8 sp 1"},
      {"re-take of a latch not released for an I/O",
       [](LatchEnv& x) {
         latlatch(&x.ctx[1], MTL_MTX);
         latlatch(&x.ctx[1], MTL_BIB);
         latrelatch(&x.ctx[1], MTL_TXT, 1);
       },
       "lock stack corrupt expected 8 was 4 sp 1"},
      {"re-take of a latch its user holds",
       [](LatchEnv& x) {
         alarm(daktest::kHangMs / 1000);  // a second take would spin on the user's own word
         int saved = 0;
         latlatch(&x.ctx[1], MTL_BIB);
         latfrlatch(&x.ctx[1], MTL_BIB, &saved);
         latrelatch(&x.ctx[1], MTL_BIB, saved);
         latrelatch(&x.ctx[1], MTL_BIB, saved);
       },
       "(3711)"},
      {"holder asks again for a queueing latch with statistics",
       [](LatchEnv& x) {
         latSetStats(&x.ctx[1], 1);
         latlatch(&x.ctx[1], MTL_USR);
         latXlock(&x.ctx[1], &x.lt(MTL_USR));
       },
       "(3711)"},
      {"unknown kind, with a dump of the area",
       [](LatchEnv& x) {
         x.lt(MTL_OM).kind = 9;
         latlatch(&x.ctx[1], MTL_OM);
       },
       "(3713)"},
  };
  for (const Case& k : cases) {
    // The children change the shared slots: a fresh database each.
    LatchEnv& e = make(50);
    ASSERT_NE(e.sh, nullptr);
    auto r = daktest::runForked([&e, &k] {
      k.run(e);
      std::printf("returned\n");
    });
    EXPECT_EQ(r.status, 2) << k.what << ": " << r.out;
    EXPECT_NE(r.out.find(k.text), std::string::npos) << k.what << ": " << r.out;
    EXPECT_EQ(e.sh->shm.shutdownFlag, 2) << k.what;
  }
}

TEST_F(Latches, AFullStackStillReleasesAndIOReleaseKeepsTheEntry) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  dsmContext* c = &e.ctx[1];
  usrctl& u = e.slot(1);
  // 31 object latches and one shared latch fill the stack; the release at
  // depth 32 is a normal one.
  for (int i = 0; i < 31; ++i) latObjLatchLock2(c, MTL_BF1, 100 + i, &e.sh->objs[i]);
  latlatch(c, MTL_BF1);
  EXPECT_EQ(u.uc_latchDepth, 32);
  latunlatch(c, MTL_BF1);
  EXPECT_EQ(u.uc_latchDepth, 31);
  for (int i = 30; i >= 0; --i) latObjLatchFree2(c, MTL_BF1, 100 + i, &e.sh->objs[i]);
  EXPECT_EQ(u.uc_latchDepth, 0);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(e.sh->objs[i].word, 0);
  // Released for an I/O: free to others, the stack entry kept.
  latlatch(c, MTL_MTX);
  latlatch(c, MTL_BIB);
  latlatch(c, MTL_BIB);
  int saved = 0;
  latfrlatch(c, MTL_BIB, &saved);
  EXPECT_EQ(saved, 2);
  EXPECT_EQ(e.lt(MTL_BIB).lockWord, 0);
  EXPECT_EQ(u.uc_latchDepth, 2);
  EXPECT_EQ(u.uc_latchFreed, 1);
  EXPECT_EQ(u.uc_latchMask, 1u << 1);
  latlatch(&e.ctx[2], MTL_BIB);  // another user may have it meanwhile
  latunlatch(&e.ctx[2], MTL_BIB);
  latrelatch(c, MTL_BIB, saved);
  EXPECT_EQ(u.uc_latchDepth, 2);
  EXPECT_EQ(u.uc_latchFreed, 0);
  EXPECT_EQ(e.lt(MTL_BIB).holder, 1);
  latunlatch(c, MTL_BIB);
  latunlatch(c, MTL_BIB);
  latunlatch(c, MTL_MTX);
  EXPECT_EQ(u.uc_latchDepth, 0);
  EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
}

TEST_F(Latches, SpinZeroQueuesAndAUserWakeupDoesNotReleaseALatchWaiter) {
  LatchEnv& e = make(0);
  ASSERT_NE(e.sh, nullptr);
  latlatch(&e.ctx[0], MTL_GST);
  EXPECT_EQ(e.lt(MTL_GST).busy, 1);
  EXPECT_EQ(e.lt(MTL_GST).lockWord, 0) << "the word guards only the entry";
  const pid_t waiter = spawn([&e] {
    latlatch(&e.ctx[1], MTL_GST);
    e.sh->progress[1] = 1;
    latunlatch(&e.ctx[1], MTL_GST);
  });
  ASSERT_TRUE(until([&e] { return e.lt(MTL_GST).qhead != 0; }));
  EXPECT_EQ(e.slot(1).uc_qwtlatch, MTL_GST);
  EXPECT_EQ(e.lt(MTL_GST).qhead, shmPtoQP(&e.ctx[0], &e.slot(1)));
  // A user wake-up adds 1; the latch waiter needs 3 and sleeps on.
  latPingSem(&e.ctx[0], &e.slot(1), kUserSemDelta);
  EXPECT_TRUE(stillBlocked(waiter));
  EXPECT_EQ(e.sh->progress[1], 0);
  // The release hands the latch over.
  latunlatch(&e.ctx[0], MTL_GST);
  EXPECT_EQ(reap(waiter), 0);
  EXPECT_EQ(e.sh->progress[1], 1);
  EXPECT_EQ(e.semValue(1), 1) << "the stray user wake-up is still there";
  EXPECT_EQ(e.lt(MTL_GST).qhead, 0u);
  EXPECT_EQ(e.lt(MTL_GST).qtail, 0u);
  EXPECT_EQ(e.lt(MTL_GST).busy, 0);
  EXPECT_EQ(e.lt(MTL_GST).lockCnt, 2u);
  EXPECT_EQ(e.sh->lat.latchWaits, 1u);
}

TEST_F(Latches, QueuedWaitersAreServedInTurn) {
  LatchEnv& e = make(0);
  ASSERT_NE(e.sh, nullptr);
  latlatch(&e.ctx[0], MTL_USR);
  std::vector<pid_t> waiters;
  for (int i = 1; i < kSlots; ++i) {
    waiters.push_back(spawn([&e, i] {
      latlatch(&e.ctx[i], MTL_USR);
      // The order of arrival, taken while holding the latch.
      e.sh->progress[i] = ++e.sh->privWord;
      latunlatch(&e.ctx[i], MTL_USR);
    }));
    // Each one is queued before the next starts.
    ASSERT_TRUE(until([&e, i] { return e.slot(i).uc_qwtlatch == MTL_USR; }));
  }
  latunlatch(&e.ctx[0], MTL_USR);
  for (pid_t p : waiters) EXPECT_EQ(reap(p), 0);
  for (int i = 1; i < kSlots; ++i) EXPECT_EQ(e.sh->progress[i], i);
  EXPECT_EQ(e.lt(MTL_USR).qhead, 0u);
  EXPECT_EQ(e.lt(MTL_USR).busy, 0);
}

// An emergency shutdown wakes every user queued for a latch at its release,
// so that each gets to its exit: were the first woken alone, and did it end
// holding the latch (as a user going down may), the others would sleep for
// ever.
TEST_F(Latches, AReleaseUnderShutdownWakesEveryQueuedUser) {
  LatchEnv& e = make(0);
  ASSERT_NE(e.sh, nullptr);
  latlatch(&e.ctx[0], MTL_GST);
  std::vector<pid_t> waiters;
  for (int i = 1; i < kSlots; ++i) {
    waiters.push_back(spawn([&e, i] { latlatch(&e.ctx[i], MTL_GST); }));
    ASSERT_TRUE(queued(e, i));
  }
  e.sh->shm.shutdownFlag = 2;
  latunlatch(&e.ctx[0], MTL_GST);
  for (pid_t p : waiters) EXPECT_NE(reap(p), -1) << "a queued user slept on";
}

// A latch waiter's woken marker goes with the wait it ended: a later
// latch wake-up that no release gave is fatal (1007), not taken for the
// one before.
TEST_F(Latches, ALatchWakeupMarkerEndsWithItsWait) {
  LatchEnv& e = make(0);
  ASSERT_NE(e.sh, nullptr);
  latlatch(&e.ctx[0], MTL_GST);
  const pid_t served = spawn([&e] {
    latlatch(&e.ctx[1], MTL_GST);
    latunlatch(&e.ctx[1], MTL_GST);
  });
  ASSERT_TRUE(queued(e, 1));
  latunlatch(&e.ctx[0], MTL_GST);
  EXPECT_EQ(reap(served), 0);
  latlatch(&e.ctx[0], MTL_GST);
  const pid_t waiter = spawn([&e] { latlatch(&e.ctx[1], MTL_GST); });
  ASSERT_TRUE(queued(e, 1));
  latPingSem(&e.ctx[0], &e.slot(1), kLatchSemDelta);
  EXPECT_EQ(reap(waiter), 2);
  EXPECT_EQ(e.sh->shm.shutdownFlag, 2);
}

TEST_F(Latches, UserWaitIsEndedByItsWakeup) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  constexpr int kCode = 19;
  const pid_t waiter = spawn([&e] {
    e.slot(1).uc_wait = kCode;
    latUsrWait(&e.ctx[1]);
    CHILD_CHECK(e.slot(1).uc_wait == 0);
    CHILD_CHECK(e.slot(1).uc_wakeup == 0);
    e.sh->progress[1] = 1;
  });
  ASSERT_TRUE(until([&e] { return e.slot(1).uc_wait == kCode; }));
  EXPECT_TRUE(stillBlocked(waiter));
  latUsrWake(&e.ctx[0], &e.slot(1), kCode);
  EXPECT_EQ(reap(waiter), 0);
  EXPECT_EQ(e.sh->progress[1], 1);
  EXPECT_EQ(e.sh->lat.waitCnt[kCode], 1u);
  EXPECT_EQ(e.slot(1).uc_waitCnt[kCode], 1u);
  EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
}

TEST_F(Latches, ALatchWakeupDoesNotReleaseAUserWaiter) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  const pid_t waiter = spawn([&e] {
    e.slot(1).uc_wait = 19;
    latUsrWait(&e.ctx[1]);
    e.sh->progress[1] = 1;
  });
  // On the semaphore, past the wait's look at the shutdown flag, which the
  // fatal end below sets for a moment: a waiter still before it would end
  // there, not wait.
  ASSERT_TRUE(until([&e] { return e.semWaiters(1) > 0; }));
  // A latch release never wakes a slot that is not in its queue.
  auto r = daktest::runForked([&e] { latWake(&e.ctx[0], &e.sh->lat, &e.lt(MTL_GST), &e.slot(1)); });
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("(3710)"), std::string::npos) << r.out;
  EXPECT_EQ(e.semValue(1), 0);
  EXPECT_TRUE(stillBlocked(waiter));
  // Three added as a latch wake-up would: taken without the woken marker,
  // which is fatal rather than a return from the wait.
  e.sh->shm.shutdownFlag = 0;
  latPingSem(&e.ctx[0], &e.slot(1), kLatchSemDelta);
  EXPECT_EQ(reap(waiter), 2);
  EXPECT_EQ(e.sh->progress[1], 0);
  EXPECT_EQ(e.sh->shm.shutdownFlag, 2);
}

TEST_F(Latches, WrongWakeupsAreReportedAndAddNothing) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  useCollect(&e.ctx[0]);
  struct Case {
    uint8_t wait, wakeup;
    uint64_t waitObj;
    int code;
    const char* msg;
    int semAdded;
  } cases[] = {
      {0, 0, 0, 19, "#3723", 0},   // not waiting at all
      {20, 0, 0, 19, "#3723", 0},  // waiting for something else
      {19, 19, 0, 19, "#3724", 0}, // already woken
      {19, 0, 7, 19, "#3725", 1},  // a lock request still pending: reported, woken anyway
      {3, 0, 7, 3, nullptr, 1},    // a transaction wait may have one
  };
  for (const Case& k : cases) {
    seen.clear();
    e.sh->shm.shutdownFlag = 0;
    semctl(e.semid, 1, SETVAL, 0);
    usrctl& u = e.slot(1);
    u.uc_wait = k.wait;
    u.uc_wakeup = k.wakeup;
    u.uc_waitObj = k.waitObj;
    latUsrWake(&e.ctx[0], &u, k.code);
    if (k.msg) {
      EXPECT_TRUE(saw(k.msg)) << k.msg;
      EXPECT_EQ(e.sh->shm.shutdownFlag, 2) << k.msg;
    } else {
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
    }
    EXPECT_EQ(e.semValue(1), k.semAdded) << (k.msg ? k.msg : "transaction wait");
  }
  // In shutdown state 2 a mismatch is not reported again.
  e.sh->shm.shutdownFlag = 2;
  seen.clear();
  e.slot(1).uc_wait = 0;
  latUsrWake(&e.ctx[0], &e.slot(1), 19);
  EXPECT_TRUE(seen.empty());
}

TEST_F(Latches, LockWaitsEndByGrantOrByTheWatchdogsTimeout) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  struct Case {
    const char* what;
    int accessEnv;
    bool timeout;
    int result;
  } cases[] = {
      {"granted", 0, false, 0},
      {"timed out", 0, true, -1218},
      {"timed out, no-wait access", 2, true, -1217},
  };
  for (const Case& k : cases) {
    e.sh->shm.shutdownFlag = 0;
    e.db.accessEnv = k.accessEnv;
    usrctl& u = e.slot(1);
    u.uc_wait = 0;
    u.uc_wakeup = 0;
    u.uc_waitFlags = 0;
    const pid_t waiter = spawn([&e, &u] {
      u.uc_wait = kWaitSchema;
      const int r = latLockWait(&e.ctx[1], kWaitSchema, 1, nullptr, nullptr, nullptr);
      e.sh->progress[1] = r == 0 ? 1 : r;
      CHILD_CHECK(u.uc_wait == 0);
    });
    ASSERT_TRUE(until([&u] { return u.uc_lockDeadline != 0; })) << k.what;
    EXPECT_EQ(u.uc_lockTimeoutMs, 1800 * 1000);
    // Not due yet: the watchdog leaves it alone.
    latLockTimeout(&e.ctx[0], &u, u.uc_lockDeadline - 1);
    EXPECT_TRUE(stillBlocked(waiter)) << k.what;
    if (k.timeout) {
      latLockTimeout(&e.ctx[0], &u, u.uc_lockDeadline);
    } else {
      latlatch(&e.ctx[0], MTL_SCC);
      latUsrWake(&e.ctx[0], &u, kWaitSchema);
      latunlatch(&e.ctx[0], MTL_SCC);
    }
    EXPECT_EQ(reap(waiter), 0) << k.what;
    EXPECT_EQ(e.sh->progress[1], k.result == 0 ? 1 : k.result) << k.what;
    EXPECT_EQ((u.uc_waitFlags & 0x80) != 0, k.timeout) << k.what;
    EXPECT_EQ(u.uc_lockDeadline, 0) << k.what;
    EXPECT_EQ(e.sh->shm.shutdownFlag, 0) << k.what;
  }
  EXPECT_EQ(e.sh->lat.waitCnt[kWaitSchema], 3u);
}

// A schema wait the watchdog ends leaves no woken marker behind: the marker
// its wake-up set is no grant, and the user's next wait is a new one. Left
// at 2, the next lock wait took it for a wake-up already come and slept
// for another, and that wait's own waker found the slot woken twice and
// took the database down; and the next share request was let past the
// queue as one woken for it.
TEST_F(Latches, ATimedOutSchemaWaitLeavesNoWakeMarkerForTheNextWait) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  usrctl& u = e.slot(1);
  int32_t* step = &e.sh->progress[2];
  const pid_t waiter = spawn([&e, &u, step] {
    u.uc_wait = kWaitSchema;
    const int first = latLockWait(&e.ctx[1], kWaitSchema, 1, nullptr, nullptr, nullptr);
    e.sh->progress[1] = first;
    __atomic_store_n(step, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(step, __ATOMIC_SEQ_CST) != 2) usleep(1000);
    u.uc_wait = kWaitTransaction;
    const int second = latLockWait(&e.ctx[1], kWaitTransaction, 1, nullptr, nullptr, nullptr);
    e.sh->progress[3] = second == 0 ? 1 : second;
  });
  ASSERT_TRUE(until([&u] { return u.uc_lockDeadline != 0; }));
  latLockTimeout(&e.ctx[0], &u, u.uc_lockDeadline);
  ASSERT_TRUE(until([step] { return __atomic_load_n(step, __ATOMIC_SEQ_CST) == 1; }));
  EXPECT_EQ(e.sh->progress[1], -1218);
  EXPECT_EQ(u.uc_wakeup, 0) << "the time-out's wake-up left as a grant";
  __atomic_store_n(step, 2, __ATOMIC_SEQ_CST);
  ASSERT_TRUE(until([&u] { return u.uc_wait == kWaitTransaction && u.uc_lockDeadline != 0; }));
  EXPECT_TRUE(stillBlocked(waiter)) << "the transaction wait ended before its wake-up";
  latlatch(&e.ctx[0], MTL_TXT);
  latUsrWake(&e.ctx[0], &u, kWaitTransaction);
  latunlatch(&e.ctx[0], MTL_TXT);
  EXPECT_EQ(reap(waiter), 0);
  EXPECT_EQ(e.sh->progress[3], 1);
  EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
  EXPECT_EQ(e.semValue(1), 0);
}

// The watchdog's pass over a lock wait already woken (its sleeper not yet
// back) leaves it alone: the wait was granted, not timed out, and a second
// wake-up of one wait takes the database down.
TEST_F(Latches, TheWatchdogLeavesALockWaitAlreadyWoken) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  for (const int code : {kWaitSchema, kWaitTransaction}) {
    SCOPED_TRACE(code);
    seen.clear();
    e.sh->shm.shutdownFlag = 0;
    semctl(e.semid, 1, SETVAL, 0);
    usrctl& u = e.slot(1);
    u.uc_waitFlags = 0;
    u.uc_wait = static_cast<uint8_t>(code);
    u.uc_lockDeadline = 100;
    const int latch = code == kWaitSchema ? MTL_SCC : MTL_TXT;
    latlatch(&e.ctx[0], latch);
    latUsrWake(&e.ctx[0], &u, code);
    latunlatch(&e.ctx[0], latch);
    ASSERT_EQ(u.uc_wakeup, code);
    latLockTimeout(&e.ctx[0], &u, 200);
    EXPECT_EQ(e.sh->shm.shutdownFlag, 0) << ::testing::PrintToString(seen);
    EXPECT_FALSE(saw("#3724"));
    EXPECT_EQ(u.uc_waitFlags & 0x80, 0) << "a granted wait marked timed out";
    EXPECT_EQ(u.uc_lockDeadline, 100) << "the sleeper no longer tells its grant";
    EXPECT_EQ(e.semValue(1), 1);
    u.uc_wait = 0;
    u.uc_wakeup = 0;
    u.uc_lockDeadline = 0;
  }
}

// Before a user sleeps again: a record, schema or transaction wait still
// set is withdrawn (its code cleared, no sleep); any other wait is slept
// until its own wake-up.
TEST_F(Latches, CanWaitWithdrawsLockWaitsAndSleepsOtherWaits) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  usrctl& u = e.slot(1);
  for (const int code : {kWaitRecord, kWaitSchema, kWaitTransaction}) {
    SCOPED_TRACE(code);
    u.uc_wait = static_cast<uint8_t>(code);
    const pid_t user = spawn([&e] {
      latcanwait(&e.ctx[1]);
      CHILD_CHECK(e.slot(1).uc_wait == 0);
    });
    EXPECT_EQ(reap(user), 0) << "slept on a withdrawn wait";
  }
  constexpr int kCode = 19;
  u.uc_wait = kCode;
  u.uc_wakeup = 0;
  const pid_t sleeper = spawn([&e] {
    latcanwait(&e.ctx[1]);
    e.sh->progress[1] = 1;
  });
  EXPECT_TRUE(stillBlocked(sleeper));
  latUsrWake(&e.ctx[0], &u, kCode);
  EXPECT_EQ(reap(sleeper), 0);
  EXPECT_EQ(e.sh->progress[1], 1);
  EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
}

TEST_F(Latches, AWaiterLeavingTheQueuePassesOnItsWakeup) {
  LatchEnv& e = make(0);
  ASSERT_NE(e.sh, nullptr);
  latlatch(&e.ctx[0], MTL_GST);
  // Slot 1 and slot 2 queue, in that order.
  const pid_t first = spawn([&e] { latlatch(&e.ctx[1], MTL_GST); });
  ASSERT_TRUE(queued(e, 1));
  const pid_t second = spawn([&e] {
    latlatch(&e.ctx[2], MTL_GST);
    e.sh->progress[2] = 1;
    latunlatch(&e.ctx[2], MTL_GST);
  });
  ASSERT_TRUE(queued(e, 2));
  // Slot 1 is woken but dies before it takes the latch.
  kill(first, SIGSTOP);
  int st = 0;
  ASSERT_EQ(waitpid(first, &st, WUNTRACED), first);
  ASSERT_TRUE(WIFSTOPPED(st));
  latunlatch(&e.ctx[0], MTL_GST);
  EXPECT_EQ(e.slot(1).uc_latchWake, MTL_GST);
  kill(first, SIGKILL);
  reap(first);
  EXPECT_TRUE(stillBlocked(second));
  // Its clean-up, acting as slot 1, hands the wake-up to slot 2.
  latRemoveQLock(&e.ctx[1]);
  EXPECT_EQ(reap(second), 0);
  EXPECT_EQ(e.sh->progress[2], 1);
  EXPECT_EQ(e.slot(1).uc_qwtlatch, 0);
  EXPECT_EQ(e.lt(MTL_GST).qhead, 0u);
  // A queued user that leaves is simply unlinked.
  latlatch(&e.ctx[0], MTL_GST);
  const pid_t third = spawn([&e] { latlatch(&e.ctx[3], MTL_GST); });
  ASSERT_TRUE(queued(e, 3));
  kill(third, SIGKILL);
  reap(third);
  latRemoveQLock(&e.ctx[3]);
  EXPECT_EQ(e.lt(MTL_GST).qhead, 0u);
  EXPECT_EQ(e.lt(MTL_GST).qtail, 0u);
  latunlatch(&e.ctx[0], MTL_GST);
  EXPECT_EQ(e.semValue(3), 0) << "nobody left to wake";
}

TEST_F(Latches, PrivateLatchTakenTwiceByOneContextIsFreedByOneRelease) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  int32_t* w = &e.sh->privWord;
  latPrivLatch(&e.ctx[0], w);
  latPrivLatch(&e.ctx[0], w);  // returns at once
  EXPECT_EQ(*w, 1);
  // Another process's context waits for it.
  const pid_t other = spawn([&e, w] {
    latPrivLatch(&e.ctx[1], w);
    e.sh->progress[1] = 1;
    latFreePrivLatch(&e.ctx[1], w);
  });
  EXPECT_TRUE(stillBlocked(other));
  latFreePrivLatch(&e.ctx[0], w);
  EXPECT_EQ(reap(other), 0);
  EXPECT_EQ(e.sh->progress[1], 1);
  EXPECT_EQ(*w, 0);
  // Multi-threaded contexts get no shortcut: a second take waits.
  const pid_t threaded = spawn([&e, w] {
    e.db.privLatches = 1;
    latPrivLatch(&e.ctx[0], w);
    latPrivLatch(&e.ctx[0], w);
    e.sh->progress[2] = 1;
  });
  EXPECT_TRUE(stillBlocked(threaded));
  EXPECT_EQ(e.sh->progress[2], 0);
  kill(threaded, SIGKILL);
  reap(threaded);
  tstclr(w);
  // Without a context it is a plain lock.
  latPrivLatch(nullptr, w);
  EXPECT_EQ(*w, 1);
  latFreePrivLatch(nullptr, w);
  EXPECT_EQ(*w, 0);
}

// One release frees a private latch its context took twice, so the outer
// release may come while another context of the process holds the latch
// (taken in between): it must not free that hold. The release is refused
// as the shared latches refuse a release by a non-holder, and the latch
// stays the other context's.
TEST_F(Latches, APrivateLatchIsNotFreedByAContextThatDoesNotHoldIt) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  auto r = daktest::runForked([&e] {
    int32_t local = 0;
    latPrivLatch(&e.ctx[0], &local);
    latPrivLatch(&e.ctx[0], &local);  // at once
    latFreePrivLatch(&e.ctx[0], &local);  // frees it
    latPrivLatch(&e.ctx[1], &local);
    latFreePrivLatch(&e.ctx[0], &local);  // the outer release
    std::printf("returned, word %d\n", local);
  });
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("(17836)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("returned"), std::string::npos) << r.out;
  // The holder's own release is as ever.
  int32_t word = 0;
  latPrivLatch(&e.ctx[1], &word);
  latFreePrivLatch(&e.ctx[1], &word);
  EXPECT_EQ(word, 0);
}

// The shortcut of a context taking a private latch it holds lasts only
// while it holds it: after takes and releases, a latch another context
// holds makes it wait.
TEST_F(Latches, APrivateLatchReleasedIsNoLongerCountedAsHeld) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  int32_t* w = &e.sh->privWord;
  const pid_t user = spawn([&e, w] {
    for (int i = 0; i < 3; ++i) {
      latPrivLatch(&e.ctx[0], w);
      latFreePrivLatch(&e.ctx[0], w);
    }
    e.sh->progress[0] = 1;
    while (__atomic_load_n(&e.sh->progress[1], __ATOMIC_SEQ_CST) == 0) usleep(1000);
    latPrivLatch(&e.ctx[0], w);
    e.sh->progress[2] = 1;
    latFreePrivLatch(&e.ctx[0], w);
  });
  ASSERT_TRUE(until([&e] { return __atomic_load_n(&e.sh->progress[0], __ATOMIC_SEQ_CST) == 1; }));
  latPrivLatch(&e.ctx[1], w);
  __atomic_store_n(&e.sh->progress[1], 1, __ATOMIC_SEQ_CST);
  EXPECT_TRUE(stillBlocked(user));
  EXPECT_EQ(e.sh->progress[2], 0);
  latFreePrivLatch(&e.ctx[1], w);
  EXPECT_EQ(reap(user), 0);
  EXPECT_EQ(e.sh->progress[2], 1);
}

TEST_F(Latches, ObjectLatchesFollowTheGoverningLatchAndTheirOwner) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  latObjLatch& buf = e.sh->objs[0];
  latObjLatch& chain = e.sh->objs[1];
  latObjLatchLock2(&e.ctx[0], MTL_BF1, 1000, &buf);
  latObjLatchLock(&e.ctx[0], MTL_LHT, 1001, &chain);
  EXPECT_EQ(e.slot(0).uc_latchDepth, 2);
  EXPECT_EQ(e.slot(0).uc_latchStack[0], 1000u);
  EXPECT_EQ(e.slot(0).uc_latchStack[1], 1001u);
  EXPECT_EQ(e.slot(0).uc_latchMask, 0u) << "object latches block no shared latch";
  EXPECT_EQ(buf.owner, 0);
  EXPECT_EQ(buf.latNum, MTL_BF1);
  EXPECT_EQ(e.lt(MTL_BF1).lockCnt, 1u);
  EXPECT_EQ(e.lt(MTL_LHT).lockWord, 0) << "the governing latch is held only briefly";
  struct Case {
    const char* what;
    std::function<void(LatchEnv&)> run;
    const char* text;
  } cases[] = {
      {"buffer latch of another user",
       [&buf](LatchEnv& x) { latObjLatchFree2(&x.ctx[1], MTL_BF1, 1000, &buf); }, "(3719)"},
      {"chain latch of another user",
       [&chain](LatchEnv& x) { latObjLatchFree(&x.ctx[1], MTL_LHT, &chain); }, "(3719)"},
      {"buffer latch against the order",
       [](LatchEnv& x) {
         latlatch(&x.ctx[1], MTL_GST);  // 24 allows only 1, 22, 23
         latObjLatchLock2(&x.ctx[1], MTL_BF1, 2000, &x.sh->objs[5]);
       },
       "(3718)"},
  };
  for (const Case& k : cases) {
    e.sh->shm.shutdownFlag = 0;
    auto r = daktest::runForked([&e, &k] { k.run(e); });
    EXPECT_EQ(r.status, 2) << k.what << ": " << r.out;
    EXPECT_NE(r.out.find(k.text), std::string::npos) << k.what << ": " << r.out;
    EXPECT_EQ(e.sh->shm.shutdownFlag, 2) << k.what;
  }
  // Still the owner's: another user (slot 2; the children above left slot
  // 1 holding latch 7) waits for it until it is freed.
  e.sh->shm.shutdownFlag = 0;
  const pid_t other = spawn([&e, &buf] {
    latObjLatchLock2(&e.ctx[2], MTL_BF1, 3000, &buf);
    CHILD_CHECK(buf.owner == 2);
    latObjLatchFree2(&e.ctx[2], MTL_BF1, 3000, &buf);
  });
  EXPECT_TRUE(stillBlocked(other));
  latObjLatchFree(&e.ctx[0], MTL_LHT, &chain);
  latObjLatchFree2(&e.ctx[0], MTL_BF1, 1000, &buf);
  EXPECT_EQ(reap(other), 0);
  EXPECT_EQ(e.slot(0).uc_latchDepth, 0);
  EXPECT_EQ(chain.word, 0);
}

TEST_F(Latches, StatisticsModeSwitchesKindsAndCounts) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  useCollect(&e.ctx[0]);
  seen.clear();
  latSetStats(&e.ctx[0], 1);
  EXPECT_TRUE(saw("#10576"));
  EXPECT_STREQ(latKindName(e.lt(MTL_GST).kind), "MT_LT_SSPIN");
  EXPECT_STREQ(latKindName(e.lt(MTL_USR).kind), "MT_LT_SQUEUE");
  EXPECT_EQ(latGetStatMode(&e.ctx[0]), 1);
  seen.clear();
  latSetStats(&e.ctx[0], 1);
  EXPECT_TRUE(seen.empty()) << "no change, no message";
  latlatch(&e.ctx[0], MTL_GST);
  latunlatch(&e.ctx[0], MTL_GST);
  latlatch(&e.ctx[0], MTL_USR);
  latunlatch(&e.ctx[0], MTL_USR);
  EXPECT_EQ(e.sh->lat.totalLocks, 2u);
  EXPECT_EQ(e.slot(0).uc_latLocks, 2u);
  EXPECT_GE(e.lt(MTL_GST).spinCnt, 1u);
  latSetStats(&e.ctx[0], 0);
  EXPECT_STREQ(latKindName(e.lt(MTL_GST).kind), "MT_LT_SPIN");
  EXPECT_STREQ(latKindName(e.lt(MTL_USR).kind), "MT_LT_QUEUE");
}

TEST_F(Latches, LeavingUsersLatchesAreReleased) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  useCollect(&e.ctx[0]);
  useCollect(&e.ctx[1]);
  // A user that leaves holding latches 1 and 4 brings the database down.
  latlatch(&e.ctx[1], MTL_MTX);
  latlatch(&e.ctx[1], MTL_BIB);
  seen.clear();
  EXPECT_EQ(latpoplocks(&e.ctx[0], &e.slot(1)), 2);
  EXPECT_TRUE(saw("#5028"));
  EXPECT_EQ(e.sh->shm.shutdownFlag, 2);
  EXPECT_EQ(e.lt(MTL_MTX).lockWord, 0);
  EXPECT_EQ(e.lt(MTL_BIB).lockWord, 0);
  EXPECT_EQ(e.slot(1).uc_latchDepth, 0);
  EXPECT_EQ(e.slot(1).uc_latchMask, 0u);
  EXPECT_EQ(e.slot(0).uc_latchDepth, 0) << "the caller's own slot is untouched";
  EXPECT_EQ(e.ctx[0].pusrctl, &e.slot(0));
  // A self-service client leaving with only latch 2 is warned, and the
  // database stays up; another user type is not.
  for (uint16_t type : {uint16_t{0x0004}, uint16_t{0x0020}}) {
    e.sh->shm.shutdownFlag = 0;
    e.slot(1).uc_usertype = type;
    latlatch(&e.ctx[1], MTL_USR);
    seen.clear();
    EXPECT_EQ(latpoplocks(&e.ctx[1], &e.slot(1)), 1);
    EXPECT_EQ(e.lt(MTL_USR).busy, 0);
    if (type == 0x0004) {
      EXPECT_TRUE(saw("User attempting disconnect with latchId: 2 held."));
      EXPECT_TRUE(saw("You should consider restarting the database."));
      EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
    } else {
      EXPECT_FALSE(saw("WARNING"));
      EXPECT_EQ(e.sh->shm.shutdownFlag, 2);
    }
  }
  // Latch 2 with another above it brings the database down even for a
  // self-service client.
  e.sh->shm.shutdownFlag = 0;
  e.slot(1).uc_usertype = 0x0004;
  latlatch(&e.ctx[1], MTL_USR);
  latlatch(&e.ctx[1], MTL_GST);
  seen.clear();
  EXPECT_EQ(latpoplocks(&e.ctx[1], &e.slot(1)), 2);
  EXPECT_FALSE(saw("WARNING"));
  EXPECT_EQ(e.sh->shm.shutdownFlag, 2);
}

// A user-control slot of a user that died may be half written: its latch
// stack is only a hint. Whatever the slot's depth, released count and
// entries say, the release frees exactly the latches the latch table names
// the dead user the holder of, says the slot is damaged, and leaves the
// latches of the users still running alone. Each case runs in a child, so
// that a release that reads past the stack or trips over an entry cannot
// take the test down with it; the child leaves its findings in the segment.
TEST_F(Latches, DamagedSlotOfLeavingUserReleasesOnlyItsOwnLatches) {
  struct Case {
    const char* what;
    int16_t depth;
    int16_t freed;
    std::vector<uint64_t> stack;  // planted from the bottom
    bool damaged;
    int16_t usrnum = 1;           // what the slot says its user number is
  };
  const Case cases[] = {
      {"intact stack", 2, 0, {MTL_MTX, MTL_BIB}, false},
      {"a take cut short before its push", 1, 0, {MTL_MTX}, false},
      {"depth just past the stack", 33, 0, {}, true},
      {"depth far past the stack", 32767, 0, {}, true},
      {"negative depth", -3, 0, {MTL_MTX, MTL_BIB}, true},
      {"entries naming other users' latches", 2, 0, {MTL_SEQ, MTL_USR}, true},
      {"entry naming latch 0", 2, 0, {MTL_MTX, 0}, true},
      {"entry naming a latch nobody holds", 3, 0, {MTL_MTX, MTL_BIB, MTL_OM}, true},
      {"the same latch twice", 3, 0, {MTL_MTX, MTL_BIB, MTL_BIB}, true},
      {"more released for an I/O than on the stack", 2, 5, {MTL_MTX, MTL_BIB}, true},
      {"negative released count", 2, -4, {MTL_MTX, MTL_BIB}, true},
      {"a user number of another slot", 2, 0, {MTL_MTX, MTL_BIB}, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LatchEnv& e = make(50);
    ASSERT_NE(e.sh, nullptr);
    e.sh->shm.qusrctl = shmPtoQP(&e.ctx[0], e.sh->slots);
    e.sh->shm.totalUsers = kSlots;
    // Slot 1 dies holding latches 1 and 4; slot 2 runs on with latch 13,
    // slot 3 with latch 2 (a queueing latch).
    latlatch(&e.ctx[1], MTL_MTX);
    latlatch(&e.ctx[1], MTL_BIB);
    latlatch(&e.ctx[2], MTL_SEQ);
    latlatch(&e.ctx[3], MTL_USR);
    usrctl& dead = e.slot(1);
    // Past its stack the slot holds words that look like latch numbers.
    dead.uc_qwnxtl = MTL_SEQ;
    dead.uc_waitObj = MTL_USR;
    for (size_t i = 0; i < c.stack.size(); ++i) dead.uc_latchStack[i] = c.stack[i];
    for (size_t i = c.stack.size(); i < 32; ++i) dead.uc_latchStack[i] = MTL_SEQ;
    for (uint64_t v : c.stack)
      if (v < 32) dead.uc_latchMask |= uint32_t{1} << v;
    dead.uc_latchDepth = c.depth;
    dead.uc_latchFreed = c.freed;
    dead.uc_usrnum = c.usrnum;
    int32_t* out = e.sh->progress;
    const pid_t child = spawn([&e, out] {
      useCollect(&e.ctx[0]);
      seen.clear();
      out[0] = latpoplocks(&e.ctx[0], &e.slot(1));
      out[1] = saw("#17800") ? 1 : 0;
      out[2] = saw("#5028") ? 1 : 0;
      out[3] = e.ctx[0].pusrctl == &e.slot(0) ? 1 : 0;
    });
    if (const int st = reap(child); st != 0) {
      ADD_FAILURE() << "the release ended the process, status " << st;
      continue;
    }
    EXPECT_EQ(out[0], 2) << "latches released";
    EXPECT_EQ(out[1], c.damaged ? 1 : 0) << "damaged-slot report";
    EXPECT_EQ(out[2], 1);
    EXPECT_EQ(out[3], 1) << "the caller's own slot is restored";
    for (int n : {MTL_MTX, MTL_BIB}) {
      EXPECT_EQ(e.lt(n).lockWord, 0) << "latch " << n;
      EXPECT_EQ(e.lt(n).holder, -1) << "latch " << n;
    }
    EXPECT_EQ(e.lt(MTL_SEQ).lockWord, 2 + 1) << "a running user's spin latch (its word names user 2)";
    EXPECT_EQ(e.lt(MTL_SEQ).holder, 2);
    EXPECT_EQ(e.lt(MTL_USR).busy, 1) << "a running user's queueing latch";
    EXPECT_EQ(e.lt(MTL_USR).holder, 3);
    EXPECT_EQ(dead.uc_latchDepth, 0);
    EXPECT_EQ(dead.uc_latchFreed, 0);
    EXPECT_EQ(dead.uc_latchMask, 0u);
    EXPECT_EQ(e.sh->shm.shutdownFlag, 2);
    // The running users release as before (when their latches survived).
    if (e.lt(MTL_SEQ).holder == 2 && e.lt(MTL_USR).holder == 3) {
      latunlatch(&e.ctx[2], MTL_SEQ);
      latunlatch(&e.ctx[3], MTL_USR);
      EXPECT_EQ(e.lt(MTL_SEQ).lockWord, 0);
      EXPECT_EQ(e.lt(MTL_USR).busy, 0);
    }
  }
}

// A user that dies part way through a latch's take or release leaves one of
// a few states; its clean-up must recover each, and never leave a latch
// taken by nobody (every later taker would wait for ever) nor a waiter that
// nobody will wake. The state of each step is planted as the dead user
// (slot 1) left it; a child runs the clean-up and then has a running user
// (slot 2) take and release the latch, within a time limit, so a latch
// left stuck shows as a child that never ends. A lock word holds its
// taker's number + 1.
TEST_F(Latches, ALatchLeftPartWayByADeadUserIsRecoveredAtEachStep) {
  constexpr int32_t kDead = 1 + 1;  // the dead user's lock word
  enum Extra { kNone, kHalfLinked, kStrandedWaiter };
  struct Case {
    const char* what;
    int n;
    int32_t word, busy;
    int16_t holder;
    std::vector<uint64_t> stack;  // the dead user's stack, planted with its mask
    Extra extra;
    int released;                 // latches its clean-up releases
    bool mended, down;            // 17852 said; the database going down
  };
  const Case cases[] = {
      {"spin take: the word set, nothing recorded", MTL_BIB, kDead, 0, -1, {}, kNone, 1, false, true},
      {"spin take: the holder recorded, not stacked", MTL_BIB, kDead, 0, 1, {}, kNone, 1, false, true},
      {"spin release: the holder cleared, the word and the entry still there", MTL_BIB, kDead, 0, -1,
       {MTL_BIB}, kNone, 1, false, true},
      {"queue take: only the entry's word taken", MTL_USR, kDead, 0, -1, {}, kNone, 0, true, false},
      {"queue take: busy, no holder yet", MTL_USR, kDead, 1, -1, {}, kNone, 1, true, true},
      {"queue take: the holder set, the entry's word not yet freed", MTL_USR, kDead, 1, 1, {}, kNone, 1,
       true, true},
      {"queue take: done, not stacked", MTL_USR, 0, 1, 1, {}, kNone, 1, false, true},
      {"queue release: not busy, the holder still set", MTL_USR, kDead, 0, 1, {}, kNone, 0, true, false},
      {"queue join: half linked behind a waiter", MTL_USR, kDead, 1, 2, {}, kHalfLinked, 0, true, false},
      {"queue release: its waiter off the queue, not woken", MTL_USR, kDead, 0, -1, {}, kStrandedWaiter, 0,
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LatchEnv& e = make(50);
    ASSERT_NE(e.sh, nullptr);
    e.sh->shm.qusrctl = shmPtoQP(&e.ctx[0], e.sh->slots);
    e.sh->shm.totalUsers = kSlots;
    auto qp = [&e](int i) { return shmPtoQP(&e.ctx[0], &e.slot(i)); };
    latEntry& l = e.lt(c.n);
    usrctl& dead = e.slot(1);
    if (c.extra == kHalfLinked) {
      // Slot 2 holds the latch, slot 3 waits in its queue, and the dead user
      // linked itself behind slot 3 without moving the tail.
      latlatch(&e.ctx[2], c.n);
      e.slot(3).uc_qwtlatch = static_cast<int16_t>(c.n);
      l.qhead = l.qtail = qp(3);
      e.slot(3).uc_qwnxtl = qp(1);
      dead.uc_qwtlatch = static_cast<int16_t>(c.n);
    }
    if (c.extra == kStrandedWaiter) e.slot(3).uc_qwtlatch = static_cast<int16_t>(c.n);
    l.lockWord = c.word;
    l.busy = c.busy;
    l.holder = c.holder;
    for (size_t i = 0; i < c.stack.size(); ++i) {
      dead.uc_latchStack[i] = c.stack[i];
      dead.uc_latchMask |= uint32_t{1} << c.stack[i];
    }
    dead.uc_latchDepth = static_cast<int16_t>(c.stack.size());
    int32_t* out = e.sh->progress;
    const bool holderLives = c.extra == kHalfLinked;
    const pid_t child = spawn([&e, &c, out, holderLives] {
      useCollect(&e.ctx[0]);
      seen.clear();
      out[0] = latpoplocks(&e.ctx[0], &e.slot(1));
      out[1] = (saw("#17852") ? 1 : 0) | (saw("#17800") ? 2 : 0) | (saw("#5028") ? 4 : 0);
      // A running user takes and releases it (the holder that lives releases
      // first, which hands the latch to its waiter).
      if (holderLives) latunlatch(&e.ctx[2], c.n);
      if (!holderLives) {
        latlatch(&e.ctx[2], c.n);
        latunlatch(&e.ctx[2], c.n);
      }
      out[2] = 1;
    });
    if (const int st = reap(child); st != 0) {
      ADD_FAILURE() << "the clean-up or the next take did not end, status " << st;
      continue;
    }
    EXPECT_EQ(out[0], c.released) << "latches released";
    EXPECT_EQ((out[1] & 1) != 0, c.mended) << "entry mended";
    EXPECT_EQ(out[1] & 2, 0) << "no damaged-stack report: the stack is sound";
    EXPECT_EQ((out[1] & 4) != 0, c.released > 0) << "5028";
    EXPECT_EQ(out[2], 1);
    EXPECT_EQ(e.sh->shm.shutdownFlag == 2, c.down);
    EXPECT_EQ(l.lockWord, 0);
    EXPECT_EQ(l.busy, 0);
    EXPECT_EQ(l.holder, -1);
    EXPECT_EQ(dead.uc_latchDepth, 0);
    EXPECT_EQ(dead.uc_latchMask, 0u);
    EXPECT_EQ(dead.uc_qwtlatch, 0);
    if (c.extra != kNone) {
      // The waiter was woken, once: by the live holder's release from a queue
      // the clean-up put right, or by the clean-up for the release that died.
      EXPECT_EQ(e.semValue(3), 3);
      EXPECT_EQ(e.slot(3).uc_latchWake, c.n);
      EXPECT_EQ(l.qhead, 0u);
      EXPECT_EQ(l.qtail, 0u);
    }
  }
}

// A releaser that dies between a waiter's wake-up marker and its semaphore
// leaves that waiter asleep on an empty semaphore, in no queue: the
// clean-up gives it its semaphore, and it takes the latch.
TEST_F(Latches, AWaiterWhoseWakerDiedBeforeTheSemaphoreIsWoken) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  e.sh->shm.qusrctl = shmPtoQP(&e.ctx[0], e.sh->slots);
  e.sh->shm.totalUsers = kSlots;
  latlatch(&e.ctx[1], MTL_USR);
  const pid_t waiter = spawn([&e] {
    latlatch(&e.ctx[3], MTL_USR);
    latunlatch(&e.ctx[3], MTL_USR);
  });
  ASSERT_TRUE(until([&e] {
    return __atomic_load_n(&e.slot(3).uc_qwtlatch, __ATOMIC_SEQ_CST) == MTL_USR &&
           __atomic_load_n(&e.lt(MTL_USR).lockWord, __ATOMIC_SEQ_CST) == 0 && e.semWaiters(3) > 0;
  }));
  // Slot 1's release, cut short: its record updated, the entry's word
  // taken, the latch freed, the waiter off the queue and marked, no +3.
  latEntry& l = e.lt(MTL_USR);
  usrctl& dead = e.slot(1);
  dead.uc_latchMask = 0;
  dead.uc_latchDepth = 0;
  l.lockWord = 1 + 1;
  l.busy = 0;
  l.holder = -1;
  l.qhead = l.qtail = 0;
  e.slot(3).uc_qwnxtl = 0;
  e.slot(3).uc_latchWake = MTL_USR;
  const pid_t cleaner = spawn([&e] {
    useCollect(&e.ctx[0]);
    latpoplocks(&e.ctx[0], &e.slot(1));
  });
  EXPECT_EQ(reap(cleaner), 0);
  EXPECT_EQ(reap(waiter), 0) << "the waiter never woke";
  EXPECT_EQ(l.lockWord, 0);
  EXPECT_EQ(l.busy, 0);
  EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
}

namespace halfwake {

// The first half of a user wake-up, as a waker cut short after it leaves
// it, and the rest of it, its +1.
void marked(usrctl& u, int code) {
  __atomic_store_n(&u.uc_wakeSerial, u.uc_incarnation, __ATOMIC_SEQ_CST);
  __atomic_store_n(&u.uc_wakeup, static_cast<uint8_t>(code), __ATOMIC_SEQ_CST);
}
void posted(dsmContext* c, usrctl& u) { latPingSem(c, &u, kUserSemDelta); }
// A waker's marker set for the connection `serial` of the slot, which has
// passed to another connection since.
void staleMarked(usrctl& u, int code, int32_t serial) {
  __atomic_store_n(&u.uc_wakeSerial, serial, __ATOMIC_SEQ_CST);
  __atomic_store_n(&u.uc_wakeup, static_cast<uint8_t>(code), __ATOMIC_SEQ_CST);
}

}  // namespace halfwake

// A user wait whose waker died between its woken marker and its +1 on the
// semaphore (nobody will ever add it), or is only slow there, ends at the
// sleeper's second look at the marker instead of sleeping for ever; the
// slot then owes the +1. A slow waker's +1, coming after that, does not end
// the next wait, which ends with its own wake-up; a wake-up that comes
// before the sleep still ends it at once, and each wait counts one sleep
// however long it is.
TEST_F(Latches, AUserWaitWhoseWakerDiedBeforeTheSemaphoreEnds) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  constexpr int kCode = 19;
  usrctl& u = e.slot(1);
  int32_t* step = &e.sh->progress[1];
  auto at = [step](int n) { return __atomic_load_n(step, __ATOMIC_SEQ_CST) == n; };
  auto set = [step](int n) { __atomic_store_n(step, n, __ATOMIC_SEQ_CST); };
  const pid_t waiter = spawn([&e, &u, &at, &set] {
    for (int i = 1; i <= 4; ++i) {
      u.uc_wait = kCode;
      latUsrWait(&e.ctx[1]);
      CHILD_CHECK(u.uc_wait == 0 && u.uc_wakeup == 0);
      set(i);
    }
    u.uc_wait = kCode;
    set(5);
    while (!at(6)) std::this_thread::sleep_for(2ms);
    latUsrWait(&e.ctx[1]);
    set(7);
  });
  // Died after its marker, twice.
  for (const int woken : {1, 2}) {
    ASSERT_TRUE(until([&e] { return e.semWaiters(1) > 0; }));
    halfwake::marked(u, kCode);
    ASSERT_TRUE(until([&] { return at(woken); })) << "the waiter never woke";
  }
  EXPECT_EQ(u.uc_wakeOwed, 2);
  // Slow: marked, its +1 comes once the wait ended and the next one sleeps.
  ASSERT_TRUE(until([&e] { return e.semWaiters(1) > 0; }));
  halfwake::marked(u, kCode);
  ASSERT_TRUE(until([&] { return at(3); })) << "the waiter never woke";
  ASSERT_TRUE(until([&e] { return e.semWaiters(1) > 0; }));
  halfwake::posted(&e.ctx[0], u);
  EXPECT_TRUE(stillBlocked(waiter));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(at(3)) << "the late +1 ended the next wait";
  EXPECT_EQ(u.uc_wakeOwed, 2) << "the late +1 was not taken as the one owed";
  latUsrWake(&e.ctx[0], &u, kCode);
  ASSERT_TRUE(until([&] { return at(5); }));
  EXPECT_EQ(e.semValue(1), 0) << "a +1 left over for the next wait";
  latUsrWake(&e.ctx[0], &u, kCode);  // before the sleep
  set(6);
  EXPECT_EQ(reap(waiter), 0);
  EXPECT_TRUE(at(7));
  EXPECT_EQ(e.semValue(1), 0);
  EXPECT_EQ(e.sh->lat.waitCnt[kCode], 5u);
  EXPECT_EQ(e.sh->lat.semWaits, 5u);
  EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
}

// A waker stopped for good (SIGSTOP) after its marker, or gone with its
// process id since reused by an unrelated process: the sleeper must wait
// for neither, and nothing of the waker's process is read. Its wait ends
// with the wake-up its marker stands for; the stopped waker's +1, coming
// late, does not end the next wait, which ends only with its own wake-up.
TEST_F(Latches, AUserWaitEndsThoughItsWakerIsStoppedOrItsProcessIdReused) {
  constexpr int kCode = 19;
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "waker stopped after its marker" : "waker gone, its id another process's");
    LatchEnv& e = make(50);
    ASSERT_NE(e.sh, nullptr);
    usrctl& u = e.slot(1);
    int32_t* step = &e.sh->progress[1];
    auto at = [step](int n) { return __atomic_load_n(step, __ATOMIC_SEQ_CST) == n; };
    const pid_t sleeper = spawn([&e, &u, step] {
      for (int i = 1; i <= 2; ++i) {
        u.uc_wait = kCode;
        latUsrWait(&e.ctx[1]);
        CHILD_CHECK(u.uc_wait == 0 && u.uc_wakeup == 0);
        __atomic_store_n(step, i, __ATOMIC_SEQ_CST);
      }
    });
    ASSERT_TRUE(until([&e] { return e.semWaiters(1) > 0; }));
    pid_t waker = spawn([&e, &u, stopped] {
      halfwake::marked(u, kCode);
      if (!stopped) return;
      raise(SIGSTOP);
      halfwake::posted(&e.ctx[2], u);
    });
    pid_t other = -1;
    if (stopped) {
      siginfo_t info{};
      ASSERT_EQ(waitid(P_PID, id_t(waker), &info, WSTOPPED | WNOWAIT), 0);
    } else {
      EXPECT_EQ(reap(waker), 0);
      other = spawn([] { pause(); });  // the system may have given it the waker's id
    }
    EXPECT_TRUE(until([&] { return at(1); })) << "the sleeper waited for a waker that never posts";
    ASSERT_TRUE(until([&e] { return e.semWaiters(1) > 0; }));
    if (stopped) {
      kill(waker, SIGCONT);
      EXPECT_EQ(reap(waker), 0);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(at(1)) << "the next wait was ended by the late post";
    latUsrWake(&e.ctx[0], &u, kCode);
    EXPECT_EQ(reap(sleeper), 0);
    EXPECT_TRUE(at(2));
    EXPECT_EQ(e.semValue(1), 0);
    EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
    if (other > 0) {
      kill(other, SIGKILL);
      reap(other);
    }
  }
}

// A waker cut short between its woken marker and its reread whose marker
// landed on a slot that passed to a new user after the waker's checks (it
// saw the previous user's connection): the new user's wait with the same
// code is no wait of the waker's, and the marker must not end it however
// long it stands. The stale waker, going on, takes its marker back, and the
// wait ends with its own wake-up, nothing owed and nothing left on the
// semaphore.
TEST_F(Latches, AStaleWakersMarkerDoesNotEndTheNextUsersWait) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  constexpr int kCode = 19;
  constexpr int32_t kStale = 7, kNow = 8;
  usrctl& u = e.slot(1);
  u.uc_incarnation = kNow;
  int32_t* step = &e.sh->progress[1];
  auto at = [step](int n) { return __atomic_load_n(step, __ATOMIC_SEQ_CST) == n; };
  const pid_t sleeper = spawn([&e, &u, step] {
    u.uc_wait = kCode;
    latUsrWait(&e.ctx[1]);
    CHILD_CHECK(u.uc_wait == 0 && u.uc_wakeup == 0);
    __atomic_store_n(step, 1, __ATOMIC_SEQ_CST);
  });
  ASSERT_TRUE(until([&e] { return e.semWaiters(1) > 0; }));
  halfwake::staleMarked(u, kCode, kStale);
  // Three looks of the sleeper at the stale marker.
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(at(0)) << "the new user's wait ended on a marker set for the previous user";
  // The stale waker's reread: the serial is not the one it saw.
  uint8_t mine = kCode;
  EXPECT_TRUE(__atomic_compare_exchange_n(&u.uc_wakeup, &mine, 0, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST))
      << "the stale marker was taken";
  latUsrWake(&e.ctx[0], &u, kCode);
  EXPECT_EQ(reap(sleeper), 0);
  EXPECT_TRUE(at(1));
  EXPECT_EQ(u.uc_wakeOwed, 0);
  EXPECT_EQ(e.semValue(1), 0);
  EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
}

// The new user's own waker comes while the stale marker still stands (its
// waker has not reread yet): that marker is no wake-up of this wait, and
// the waker waits for its waker to take it back instead of reporting a
// second wake-up (3724, the database down); the wait ends with this
// waker's wake-up. The stale waker finds its marker its own at its reread
// and so leaves the slot's debt (a late +1 still to come) as it was. A
// stale marker that stays past the wait (its waker stopped for good) is
// still reported, its serial left for its waker.
TEST_F(Latches, TheNextUsersWakerOutwaitsAStaleMarker) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  constexpr int kCode = 19;
  constexpr int32_t kStale = 7, kNow = 8;
  usrctl& u = e.slot(1);
  u.uc_incarnation = kNow;
  u.uc_wakeOwed = 1;
  int32_t* step = &e.sh->progress[1];
  const pid_t sleeper = spawn([&e, &u, step] {
    u.uc_wait = kCode;
    latUsrWait(&e.ctx[1]);
    CHILD_CHECK(u.uc_wait == 0 && u.uc_wakeup == 0);
    __atomic_store_n(step, 1, __ATOMIC_SEQ_CST);
  });
  ASSERT_TRUE(until([&e] { return e.semWaiters(1) > 0; }));
  halfwake::staleMarked(u, kCode, kStale);
  // The stale waker's reread, a little later, as the waker makes it: the
  // serial is not the one it saw; its marker taken back if still its own,
  // else (taken for a wake-up) the slot's debt for it paid.
  std::thread stale([&u] {
    std::this_thread::sleep_for(300ms);
    uint8_t mine = kCode;
    const bool own = __atomic_load_n(&u.uc_wakeSerial, __ATOMIC_SEQ_CST) == kStale &&
                     __atomic_compare_exchange_n(&u.uc_wakeup, &mine, 0, false, __ATOMIC_SEQ_CST,
                                                 __ATOMIC_SEQ_CST);
    if (!own && u.uc_wakeOwed > 0) __atomic_sub_fetch(&u.uc_wakeOwed, 1, __ATOMIC_SEQ_CST);
  });
  useCollect(&e.ctx[0]);
  seen.clear();
  latUsrWake(&e.ctx[0], &u, kCode);
  stale.join();
  EXPECT_FALSE(saw("#3724"));
  EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
  EXPECT_EQ(reap(sleeper), 0);
  EXPECT_EQ(__atomic_load_n(step, __ATOMIC_SEQ_CST), 1);
  EXPECT_EQ(u.uc_wakeOwed, 1) << "the stale waker paid a debt its marker never made";
  EXPECT_EQ(e.semValue(1), 0);
  // One that stays.
  u.uc_wait = kCode;
  halfwake::staleMarked(u, kCode, kStale);
  seen.clear();
  latUsrWake(&e.ctx[0], &u, kCode);
  EXPECT_TRUE(saw("#3724"));
  EXPECT_NE(e.sh->shm.shutdownFlag, 0);
  EXPECT_EQ(u.uc_wakeSerial, kStale);
  EXPECT_EQ(e.semValue(1), 0);
}

// A waker stopped between its marker and its reread while the sleeper takes
// the wake-up from the marker (the slot then owes the +1): going on, the
// waker finds the wait ended and adds nothing, so nothing will ever pay the
// debt; it is the waker's to clear. Left, the next +1 taken without a marker
// would be slept past as that late post.
TEST_F(Latches, AWakerThatFindsTheWaitEndedAfterItsMarkerClearsTheDebt) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  constexpr int kCode = 19;
  usrctl& u = e.slot(1);
  int32_t* step = &e.sh->progress[1];
  auto at = [step](int n) { return __atomic_load_n(step, __ATOMIC_SEQ_CST) == n; };
  const pid_t sleeper = spawn([&e, &u, step] {
    u.uc_wait = kCode;
    latUsrWait(&e.ctx[1]);
    CHILD_CHECK(u.uc_wait == 0 && u.uc_wakeup == 0);
    __atomic_store_n(step, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(step, __ATOMIC_SEQ_CST) != 2) std::this_thread::sleep_for(2ms);
    u.uc_wait = kCode;
    latUsrWait(&e.ctx[1]);
    __atomic_store_n(step, 3, __ATOMIC_SEQ_CST);
  });
  ASSERT_TRUE(until([&e] { return e.semWaiters(1) > 0; }));
  const pid_t waker = spawn([&e, &u] {
    latSetWakeMarkedHook([](usrctl*) { raise(SIGSTOP); });
    latUsrWake(&e.ctx[2], &u, kCode);
  });
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, id_t(waker), &info, WSTOPPED | WNOWAIT), 0);
  ASSERT_TRUE(until([&] { return at(1); })) << "the wait did not end on its marker";
  EXPECT_EQ(u.uc_wakeOwed, 1);
  kill(waker, SIGCONT);
  EXPECT_EQ(reap(waker), 0);
  EXPECT_EQ(u.uc_wakeOwed, 0) << "a +1 nobody will add is still owed";
  EXPECT_EQ(e.semValue(1), 0) << "the waker added its +1 to an ended wait";
  __atomic_store_n(step, 2, __ATOMIC_SEQ_CST);
  ASSERT_TRUE(until([&e] { return e.semWaiters(1) > 0; }));
  latUsrWake(&e.ctx[0], &u, kCode);
  EXPECT_EQ(reap(sleeper), 0);
  EXPECT_TRUE(at(3));
  EXPECT_EQ(e.semValue(1), 0);
  EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
}

// A user of an object latch killed at any instruction of its take or its
// release (the kill lands at random in a loop of both) leaves nothing held
// once its clean-up ran: no word naming it, no governing word. One killed
// while it held nothing leaves the database up.
TEST_F(Latches, AnObjectLatchUserKilledAtAnyInstructionLeavesNothingHeld) {
  std::srand(unsigned(getpid()));
  for (const bool chain : {false, true}) {
    SCOPED_TRACE(chain ? "lock-chain latch" : "buffer latch");
    LatchEnv& e = make(50);
    ASSERT_NE(e.sh, nullptr);
    e.sh->shm.qusrctl = shmPtoQP(&e.ctx[0], e.sh->slots);
    e.sh->shm.totalUsers = kSlots;
    const int n = chain ? MTL_LHT : MTL_BF1;
    latObjLatch& obj = e.sh->objs[3];
    const QP q = shmPtoQP(&e.ctx[0], &obj);
    int held = 0;
    for (int round = 0; round < 300; ++round) {
      e.sh->progress[1] = 0;
      const pid_t user = spawn([&e, &obj, n, q, chain] {
        e.slot(1).uc_pid = static_cast<int32_t>(getpid());
        __atomic_store_n(&e.sh->progress[1], 1, __ATOMIC_SEQ_CST);
        for (;;) {
          if (chain) {
            latObjLatchLock(&e.ctx[1], n, q, &obj);
            latObjLatchFree(&e.ctx[1], n, &obj);
          } else {
            latObjLatchLock2(&e.ctx[1], n, q, &obj);
            latObjLatchFree2(&e.ctx[1], n, q, &obj);
          }
        }
      });
      ASSERT_TRUE(until([&e] { return __atomic_load_n(&e.sh->progress[1], __ATOMIC_SEQ_CST) == 1; }));
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(std::rand() % 400);
      while (std::chrono::steady_clock::now() < until) {
      }
      kill(user, SIGKILL);
      reap(user);
      const bool holding = obj.word != 0 || e.lt(n).lockWord != 0 || e.slot(1).uc_latchDepth != 0;
      held += holding;
      useCollect(&e.ctx[0]);
      seen.clear();
      latpoplocks(&e.ctx[0], &e.slot(1));
      if (obj.word != 0 || e.lt(n).lockWord != 0 || e.slot(1).uc_latchDepth != 0) {
        ADD_FAILURE() << "round " << round << ": word " << obj.word << ", governing word "
                      << e.lt(n).lockWord << ", depth " << e.slot(1).uc_latchDepth
                      << " left after the clean-up";
        break;
      }
      if (!holding && e.sh->shm.shutdownFlag != 0) {
        ADD_FAILURE() << "round " << round << ": a user that held nothing brought the database down";
        break;
      }
      e.sh->shm.shutdownFlag = 0;
    }
    EXPECT_GT(held, 0) << "no kill landed while the latch was held";
  }
}

// A forked child's context holds only what the fork copied into the child's
// memory: a private latch in shared memory that the context held at the
// fork is still its parent's. The child's take waits for the parent's
// release and leaves the parent's word alone; a private word the context
// held in copied memory is the child's own copy, taken again at once.
TEST_F(Latches, AForkedChildDoesNotHoldItsParentsPrivateLatch) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  int32_t local = 0;
  latPrivLatch(&e.ctx[1], &e.sh->privWord);
  latPrivLatch(&e.ctx[1], &local);
  int32_t* step = &e.sh->progress[1];
  const pid_t child = spawn([&e, &local, step] {
    latPrivLatch(&e.ctx[1], &local);  // its own copy, held by its context
    latFreePrivLatch(&e.ctx[1], &local);
    CHILD_CHECK(local == 0);
    latPrivLatch(&e.ctx[1], &e.sh->privWord);
    __atomic_store_n(step, 1, __ATOMIC_SEQ_CST);
    latFreePrivLatch(&e.ctx[1], &e.sh->privWord);
    __atomic_store_n(step, 2, __ATOMIC_SEQ_CST);
  });
  EXPECT_TRUE(stillBlocked(child));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(__atomic_load_n(step, __ATOMIC_SEQ_CST), 0) << "the child took its parent's latch as its own";
  EXPECT_NE(__atomic_load_n(&e.sh->privWord, __ATOMIC_SEQ_CST), 0) << "the child freed its parent's latch";
  latFreePrivLatch(&e.ctx[1], &e.sh->privWord);
  EXPECT_EQ(reap(child), 0);
  EXPECT_EQ(*step, 2);
  EXPECT_EQ(local, 1) << "the child's release reached the parent's copy";
  latFreePrivLatch(&e.ctx[1], &local);
}

// A private latch another thread held at a fork: no thread of the child
// will ever release the child's copy, so the child's first take of it must
// not wait for ever (nor its parent, waiting for it).
// In copied memory the child takes it at once; in a shared segment the
// word is still the parent's, and the child waits for the parent's release.
TEST_F(Latches, AForkedChildIsNotHeldByAnotherThreadsPrivateLatch) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  int32_t local = 0;
  std::atomic<int> held{0};
  std::atomic<bool> release{false};
  std::thread other([&] {
    latPrivLatch(&e.ctx[2], &local);
    latPrivLatch(&e.ctx[2], &e.sh->privWord);
    held = 1;
    while (!release) std::this_thread::sleep_for(2ms);
    latFreePrivLatch(&e.ctx[2], &e.sh->privWord);
    latFreePrivLatch(&e.ctx[2], &local);
  });
  while (!held) std::this_thread::sleep_for(2ms);
  int32_t* step = &e.sh->progress[1];
  const pid_t child = spawn([&e, &local, step] {
    latPrivLatch(&e.ctx[1], &local);
    __atomic_store_n(step, 1, __ATOMIC_SEQ_CST);
    latFreePrivLatch(&e.ctx[1], &local);
    latPrivLatch(&e.ctx[1], &e.sh->privWord);
    __atomic_store_n(step, 2, __ATOMIC_SEQ_CST);
    latFreePrivLatch(&e.ctx[1], &e.sh->privWord);
  });
  EXPECT_TRUE(until([step] { return __atomic_load_n(step, __ATOMIC_SEQ_CST) >= 1; }))
      << "the child waited for a thread it does not have";
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(__atomic_load_n(step, __ATOMIC_SEQ_CST), 1) << "the child took its parent's shared latch";
  release = true;
  other.join();
  EXPECT_EQ(reap(child), 0);
  EXPECT_EQ(*step, 2);
  EXPECT_EQ(local, 0);
  EXPECT_EQ(e.sh->privWord, 0);
}

// A slot whose wait semaphore is not a user semaphore of the database's (an
// id of no set, a number past its set or below the user numbers of a
// single set, another set's id): the slot and the shared memory it lies in
// are damaged, and a post could reach a semaphore that is not the
// database's. The waker ends, naming the user, and the database goes down;
// nothing is added anywhere. A slot naming a user semaphore is woken.
TEST_F(Latches, AWakeUpOfASlotWhoseSemaphoreIsDamagedEndsTheDatabase) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  semIdEntry table{kSlots, e.semid};
  e.db.psemids = &table;
  e.sh->shm.semsets = 1;
  const int foreign = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  ASSERT_GE(foreign, 0);
  struct Case {
    const char* what;
    int semid, semnum;
  } cases[] = {
      {"an id of no set", foreign + 7919, 2},
      {"a number past its set", e.semid, kSlots},
      {"the login semaphore of a single set", e.semid, 0},
      {"another set's id", foreign, 0},
      {"a user semaphore", e.semid, 3},
  };
  constexpr int kCode = 19;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    usrctl& u = e.slot(2);
    u.uc_wait = kCode;
    u.uc_wakeup = 0;
    u.uc_semid = c.semid;
    u.uc_semnum = static_cast<int16_t>(c.semnum);
    e.sh->shm.shutdownFlag = 0;
    auto r = daktest::runForked([&e, &u] { latUsrWake(&e.ctx[0], &u, kCode); });
    if (c.semnum == 3 && c.semid == e.semid) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(e.semValue(3), 1);
      EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
      continue;
    }
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("user 2 names set " + std::to_string(c.semid)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(17922)"), std::string::npos) << r.out;
    EXPECT_EQ(e.sh->shm.shutdownFlag, 2);
    EXPECT_EQ(semctl(foreign, 0, GETVAL), 0) << "a post reached another set";
  }
  semctl(foreign, 0, IPC_RMID);
}

namespace moved {

// The slot passes to another connection while its waker is inside its
// wake-up (after it read the slot, before its marker): the message a user
// waking itself says comes just there.
usrctl* slot = nullptr;
int record(void*, int, const char*, int number, const char*, char*, MsgArgs) {
  if (number == 3722 && slot) __atomic_add_fetch(&slot->uc_incarnation, 1, __ATOMIC_SEQ_CST);
  return 0;
}

}  // namespace moved

// A waker whose wait ended since it read the slot (the sleeper killed and
// its slot handed out again, its next user waiting with the same code)
// adds nothing and takes its marker back: its +1 would have ended the next
// user's wait. A slot that did not move is woken as ever.
TEST_F(Latches, AWakerWhoseWaitEndedSinceItReadTheSlotAddsNothing) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  constexpr int kCode = 19;
  usrctl& u = e.slot(1);
  dsmContextSetVoidFunction(&e.ctx[1], DSM_TAGCONTEXT_MSGCALLBACK,
                            reinterpret_cast<dsmVoidFunction>(&moved::record));
  for (const bool passes : {false, true}) {
    SCOPED_TRACE(passes ? "the slot passed to another connection" : "the same connection");
    semctl(e.semid, 1, SETVAL, 0);
    u.uc_wait = kCode;
    u.uc_wakeup = 0;
    moved::slot = passes ? &u : nullptr;
    latUsrWake(&e.ctx[1], &u, kCode);
    EXPECT_EQ(e.semValue(1), passes ? 0 : 1);
    EXPECT_EQ(u.uc_wakeup, passes ? 0 : kCode);
    EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
  }
  moved::slot = nullptr;
}

// Lock waits sleep the same way: a grant or the watchdog's time-out cut
// short after the marker, and a marker set before the sleep with no +1,
// end with the grant or the time-out the marker stands for.
TEST_F(Latches, ALockWaitWhoseWakerDiedBeforeTheSemaphoreEnds) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  usrctl& u = e.slot(1);
  int32_t* step = &e.sh->progress[1];
  auto at = [step](int n) { return __atomic_load_n(step, __ATOMIC_SEQ_CST) == n; };
  auto set = [step](int n) { __atomic_store_n(step, n, __ATOMIC_SEQ_CST); };
  struct Case {
    const char* what;
    bool markedFirst;
    bool timedOut;
    int result;
  } cases[] = {
      {"granted, waker gone", false, false, 0},
      {"timed out, watchdog gone", false, true, -1218},
      {"marked before the sleep, waker gone", true, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    u.uc_wait = 0;
    // Marked as a waker marks, for the slot's connection.
    u.uc_wakeup = 0;
    if (k.markedFirst) halfwake::marked(u, kWaitSchema);
    u.uc_waitFlags = 0;
    u.uc_lockDeadline = 0;
    set(0);
    const pid_t locker = spawn([&e, &u, &set] {
      u.uc_wait = kWaitSchema;
      const int r = latLockWait(&e.ctx[1], kWaitSchema, 1, nullptr, nullptr, nullptr);
      set(r == 0 ? 1 : r);
    });
    ASSERT_TRUE(until([&e] { return e.semWaiters(1) > 0; }));
    if (!k.markedFirst) {
      if (k.timedOut) {
        u.uc_lockTimeoutMs = 0;
        u.uc_lockDeadline = 0;
        u.uc_waitFlags |= 0x80;
      }
      halfwake::marked(u, kWaitSchema);
    }
    EXPECT_EQ(reap(locker), 0) << "the lock waiter never woke";
    EXPECT_TRUE(at(k.result == 0 ? 1 : k.result));
    EXPECT_EQ(e.semValue(1), 0);
    EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
  }
}

namespace gone {

// What a waiter reports, kept where the test process can read it: the
// numbered messages a child said, as bits.
int32_t* said = nullptr;
int record(void*, int kind, const char*, int number, const char*, char*, MsgArgs) {
  if (kind == 1 && said) {
    if (number == 17854) __atomic_or_fetch(said, 1, __ATOMIC_SEQ_CST);
    if (number == 17852) __atomic_or_fetch(said, 2, __ATOMIC_SEQ_CST);
    if (number == 17855) __atomic_or_fetch(said, 4, __ATOMIC_SEQ_CST);
  }
  return 0;
}

}  // namespace gone

// A user whose process ended while it held a latch, an entry's word or an
// object latch: the others that wait for it must not wait for ever (nobody
// may ever run its clean-up). A waiter finds the word's taker gone (its slot
// names a process that no longer exists): when the dead user held the latch
// itself, whatever it guards may be half changed, so the database goes down
// (17854) and the waiter ends with status 2 as at any emergency; when it
// held only a queueing entry's own word, the waiter mends the entry (17852)
// and takes the latch. The broker, which must see the shutdown through, takes
// the latch over. A holder whose process lives, or a slot that names no
// process (a slot being taken or freed holds latch 2 without being in use),
// is waited for as before. Each waiter runs in a child bounded in time: a
// hang is a failed case, not a stuck suite.
TEST_F(Latches, AWaiterForALatchWhoseHolderIsGoneDoesNotWaitForEver) {
  enum What { kSpin, kSpinStats, kQueue, kEntryWord, kBuffer, kChain, kGoverning };
  enum Holder { kDeadProcess, kLiveProcess, kNoProcess };
  struct Case {
    const char* what;
    What kind;
    Holder holder;
    uint16_t waiterType;
    int status;   // the waiter's end; -2: still waiting
    bool down;    // the database going down
    int said;     // 1: 17854 (a latch), 4: 17855 (an object latch), 2: 17852
  };
  const Case cases[] = {
      {"spin latch", kSpin, kDeadProcess, 0x20, 2, true, 1},
      {"spin latch with statistics", kSpinStats, kDeadProcess, 0x20, 2, true, 1},
      {"queueing latch, its waiter asleep", kQueue, kDeadProcess, 0x20, 2, true, 1},
      {"a queueing entry's word only", kEntryWord, kDeadProcess, 0x20, 0, false, 2},
      {"buffer object latch", kBuffer, kDeadProcess, 0x20, 2, true, 4},
      {"lock-chain object latch", kChain, kDeadProcess, 0x20, 2, true, 4},
      {"a lock chain's governing word", kGoverning, kDeadProcess, 0x20, 2, true, 1},
      {"spin latch, the broker waits", kSpin, kDeadProcess, 0x01, 0, true, 1},
      {"queueing latch, the broker waits", kQueue, kDeadProcess, 0x01, 0, true, 1},
      {"spin latch, its holder alive", kSpin, kLiveProcess, 0x20, -2, false, 0},
      {"queueing latch, its holder alive", kQueue, kLiveProcess, 0x20, -2, false, 0},
      {"spin latch, the slot naming no process", kSpin, kNoProcess, 0x20, -2, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LatchEnv& e = make(c.kind == kQueue ? 0 : 50);
    ASSERT_NE(e.sh, nullptr);
    e.sh->shm.qusrctl = shmPtoQP(&e.ctx[0], e.sh->slots);
    e.sh->shm.totalUsers = kSlots;
    if (c.kind == kSpinStats) latSetStats(&e.ctx[0], 1);
    const int n = c.kind == kQueue || c.kind == kEntryWord ? MTL_USR
                  : c.kind == kChain || c.kind == kGoverning ? MTL_LHT
                  : c.kind == kBuffer ? MTL_BF1
                                      : MTL_BIB;
    latObjLatch& obj = e.sh->objs[0];
    auto take = [&c, n, &obj](dsmContext* x) {
      if (c.kind == kBuffer) latObjLatchLock2(x, n, 1000, &obj);
      else if (c.kind == kChain) latObjLatchLock(x, n, 1001, &obj);
      else latlatch(x, n);
    };
    auto give = [&c, n, &obj](dsmContext* x) {
      if (c.kind == kBuffer) latObjLatchFree2(x, n, 1000, &obj);
      else if (c.kind == kChain) latObjLatchFree(x, n, &obj);
      else latunlatch(x, n);
    };
    usrctl& holder = e.slot(1);
    if (c.holder == kLiveProcess) {
      holder.uc_pid = static_cast<int32_t>(getpid());
      take(&e.ctx[1]);
    } else {
      // Slot 1's process takes it and ends without giving it back.
      const pid_t dying = spawn([&e, &c, &take] {
        e.slot(1).uc_pid = static_cast<int32_t>(getpid());
        if (c.kind == kEntryWord || c.kind == kGoverning) return;
        take(&e.ctx[1]);
      });
      ASSERT_EQ(reap(dying), 0);
      if (c.kind == kEntryWord || c.kind == kGoverning) e.lt(n).lockWord = 1 + 1;  // died inside
      if (c.holder == kNoProcess) {
        holder.uc_pid = 0;
        holder.uc_inuse = 0;
      }
    }
    int32_t* out = e.sh->progress;
    out[0] = out[1] = 0;
    const uint16_t type = c.waiterType;
    const pid_t waiter = spawn([&e, &take, &give, out, type] {
      gone::said = &out[1];
      e.slot(2).uc_usertype = type;
      e.slot(2).uc_pid = static_cast<int32_t>(getpid());
      dsmContextSetVoidFunction(&e.ctx[2], DSM_TAGCONTEXT_MSGCALLBACK,
                                reinterpret_cast<dsmVoidFunction>(&gone::record));
      take(&e.ctx[2]);
      out[0] = 1;
      give(&e.ctx[2]);
    });
    if (c.status == -2) {
      EXPECT_TRUE(stillBlocked(waiter)) << "a holder that may still give it back was given up on";
      give(&e.ctx[1]);  // its slot's state is shared: given back as that user
      EXPECT_EQ(reap(waiter), 0);
      EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
      continue;
    }
    const int st = reap(waiter);
    EXPECT_EQ(st, c.status) << (st == -1 ? "the waiter waited for ever" : "");
    EXPECT_EQ(out[0], c.status == 0 ? 1 : 0) << "the latch taken";
    EXPECT_EQ(out[1], c.said) << "reported";
    EXPECT_EQ(e.sh->shm.shutdownFlag == 2, c.down);
    if (c.status == 0) {
      EXPECT_EQ(e.lt(n).lockWord, 0);
      EXPECT_EQ(e.lt(n).busy, 0);
      EXPECT_EQ(e.slot(2).uc_latchDepth, 0);
    }
  }
}

// The clean-up of a dead user finds the object latches on its stack (each
// entry is the QP of its latch) and frees those whose word still names that
// user, as it releases its latches: buffers, hash buckets and lock chains.
// What they guard may be half changed, so the database goes down (5029 names
// each). Left set, a word naming a user whose slot is then freed (no process
// any more) is waited for by the broker for ever. An entry whose word names
// another user, or nobody, is dropped without touching the word.
TEST_F(Latches, ADeadUsersObjectLatchesAreFreedByItsCleanUp) {
  struct Case {
    const char* what;
    int governing;
    bool chain;
    int wordOwner;  // the user the word names before the clean-up: 1 the dead one, -1 nobody
    bool freed;
  };
  const Case cases[] = {
      {"buffer latch", MTL_BF1, false, 1, true},
      {"hash-bucket latch", MTL_BHT, false, 1, true},
      {"lock-chain latch", MTL_LHT, true, 1, true},
      {"a buffer latch another user took since", MTL_BF1 + 1, false, 2, false},
      {"a buffer latch nobody holds", MTL_BF1 + 2, false, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LatchEnv& e = make(50);
    ASSERT_NE(e.sh, nullptr);
    e.sh->shm.qusrctl = shmPtoQP(&e.ctx[0], e.sh->slots);
    e.sh->shm.totalUsers = kSlots;
    latObjLatch& obj = e.sh->objs[5];
    const QP q = shmPtoQP(&e.ctx[0], &obj);
    const pid_t dying = spawn([&e, &c, &obj, q] {
      e.slot(1).uc_pid = static_cast<int32_t>(getpid());
      latlatch(&e.ctx[1], MTL_MTX);
      if (c.chain) latObjLatchLock(&e.ctx[1], c.governing, q, &obj);
      else latObjLatchLock2(&e.ctx[1], c.governing, q, &obj);
    });
    ASSERT_EQ(reap(dying), 0);
    ASSERT_EQ(e.slot(1).uc_latchDepth, 2);
    if (c.wordOwner != 1) obj.word = c.wordOwner < 0 ? 0 : c.wordOwner + 1;
    const int32_t before = obj.word;
    useCollect(&e.ctx[0]);
    seen.clear();
    EXPECT_EQ(latpoplocks(&e.ctx[0], &e.slot(1)), 2);
    EXPECT_EQ(obj.word, c.freed ? 0 : before);
    EXPECT_EQ(e.lt(MTL_MTX).lockWord, 0);
    EXPECT_EQ(e.slot(1).uc_latchDepth, 0);
    EXPECT_EQ(e.slot(1).uc_latchMask, 0u);
    EXPECT_TRUE(saw("#5029"));
    EXPECT_EQ(e.sh->shm.shutdownFlag, 2);
    if (!c.freed) continue;
    // The slot freed (no process named any more): the broker still gets it.
    e.slot(1).uc_pid = 0;
    const pid_t broker = spawn([&e, &c, &obj, q] {
      e.slot(0).uc_usertype = 0x01;
      e.slot(0).uc_pid = static_cast<int32_t>(getpid());
      if (c.chain) {
        latObjLatchLock(&e.ctx[0], c.governing, q, &obj);
        latObjLatchFree(&e.ctx[0], c.governing, &obj);
      } else {
        latObjLatchLock2(&e.ctx[0], c.governing, q, &obj);
        latObjLatchFree2(&e.ctx[0], c.governing, q, &obj);
      }
    });
    EXPECT_EQ(reap(broker), 0) << "the broker waited for ever";
  }
}

// A queue link is written by other users: one that does not name a slot of
// the slot table (a damaged waiter queue: an address inside the segment
// that is no slot, or an offset past the segment's end) is the end of the
// queue. Followed, the release of the latch wrote into whatever it named,
// or read past the mapping.
TEST_F(Latches, AQueueLinkThatNamesNoSlotIsTheEndOfTheQueue) {
  for (const bool pastTheEnd : {false, true}) {
    SCOPED_TRACE(pastTheEnd ? "past the segment" : "inside the segment, no slot");
    LatchEnv& e = make(50);
    ASSERT_NE(e.sh, nullptr);
    e.sh->shm.qusrctl = shmPtoQP(&e.ctx[0], e.sh->slots);
    e.sh->shm.totalUsers = kSlots;
    std::memset(e.sh->objs, 0xa5, sizeof e.sh->objs);
    const QP inside = shmPtoQP(&e.ctx[0], &e.sh->objs[1]);
    const QP bad = pastTheEnd ? (inside & ~((QP{1} << 48) - 1)) + (QP{1} << 40) : inside;
    latlatch(&e.ctx[1], MTL_USR);
    e.lt(MTL_USR).qhead = e.lt(MTL_USR).qtail = bad;
    const pid_t releaser = spawn([&e] { latunlatch(&e.ctx[1], MTL_USR); });
    EXPECT_EQ(reap(releaser), 0);
    EXPECT_EQ(e.lt(MTL_USR).qhead, 0u);
    EXPECT_EQ(e.lt(MTL_USR).qtail, 0u);
    EXPECT_EQ(e.lt(MTL_USR).busy, 0);
    EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
    const auto* b = reinterpret_cast<const uint8_t*>(e.sh->objs);
    EXPECT_TRUE(std::all_of(b, b + sizeof e.sh->objs, [](uint8_t x) { return x == 0xa5; }));
  }
}

// A private latch keeps its holder per process, and its word (1 when
// taken) is no user's: the same value as user 0's latch word, yet no slot
// lists it, and the clean-up of a dead user 0 leaves a private word that
// another process holds as it is, while it releases that user's own latch.
TEST_F(Latches, APrivateLatchIsNoUsersLatch) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  e.sh->shm.qusrctl = shmPtoQP(&e.ctx[0], e.sh->slots);
  e.sh->shm.totalUsers = kSlots;
  latPrivLatch(&e.ctx[1], &e.sh->privWord);
  ASSERT_EQ(e.sh->privWord, 1);
  EXPECT_EQ(e.slot(1).uc_latchDepth, 0);
  EXPECT_EQ(e.slot(1).uc_latchMask, 0u);
  const pid_t dying = spawn([&e] {
    e.slot(0).uc_pid = static_cast<int32_t>(getpid());
    latlatch(&e.ctx[0], MTL_MTX);
    latPrivLatch(&e.ctx[0], &e.sh->objs[0].word);  // its own private word: listed nowhere either
    CHILD_CHECK(e.slot(0).uc_latchDepth == 1);
  });
  ASSERT_EQ(reap(dying), 0);
  useCollect(&e.ctx[2]);
  EXPECT_EQ(latpoplocks(&e.ctx[2], &e.slot(0)), 1);
  EXPECT_EQ(e.lt(MTL_MTX).lockWord, 0);
  EXPECT_EQ(e.sh->privWord, 1) << "another process's private latch released";
  latFreePrivLatch(&e.ctx[1], &e.sh->privWord);
  EXPECT_EQ(e.sh->privWord, 0);
}

// In an emergency shutdown a slot freed by its own user is marked free and
// then waits for latch 2 as that slot, which ends the process at its first
// sleep; the latches it still lists (the shutdown releases nothing) must
// still name a process, so that the broker, seeing it gone, takes them over.
// A slot that named no process there would be "no evidence" for good.
TEST_F(Latches, ASlotFreedInAnEmergencyNamesItsProcessWhileItListsLatches) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  e.sh->shm.qusrctl = shmPtoQP(&e.ctx[0], e.sh->slots);
  e.sh->shm.totalUsers = kSlots;
  latlatch(&e.ctx[2], MTL_USR);  // held, so the freeing queues for it
  const pid_t leaver = spawn([&e] {
    e.slot(1).uc_pid = static_cast<int32_t>(getpid());
    latlatch(&e.ctx[1], MTL_BF1);
    e.sh->shm.shutdownFlag = 2;
    dbDelUsrctl(&e.ctx[1], &e.slot(1));
  });
  EXPECT_EQ(reap(leaver), 2) << "the freeing ends at its sleep for latch 2";
  EXPECT_EQ(e.slot(1).uc_pid, leaver);
  EXPECT_EQ(e.slot(1).uc_inuse, 0);
  EXPECT_EQ(e.slot(1).uc_beingRemoved, 1);
  const pid_t broker = spawn([&e] {
    e.slot(0).uc_usertype = 0x01;
    e.slot(0).uc_pid = static_cast<int32_t>(getpid());
    latlatch(&e.ctx[0], MTL_BF1);
    latunlatch(&e.ctx[0], MTL_BF1);
  });
  EXPECT_EQ(reap(broker), 0) << "the broker waited for ever for the freed slot's latch";
  latunlatch(&e.ctx[2], MTL_USR);
  EXPECT_EQ(e.lt(MTL_USR).qhead, 0u);
}

// An object latch's take and release, cut short by the death of its user
// (slot 1) at each step, as the states they leave are planted: the word
// names its taker from the step that sets it, and the release frees it
// last, so every state names the dead user. A waiter (slot 2) then never
// waits for ever: it brings the database down and ends (the buffer or
// chain may be half changed). An owner field still naming an earlier
// holder (slot 3) gives that user no right to release it.
TEST_F(Latches, AnObjectLatchLeftPartWayByADeadUserNamesItAtEachStep) {
  constexpr int16_t kStale = 3;
  struct Case {
    const char* what;
    bool chain;
    bool wordSet;       // the object's word set by the dead user
    int16_t owner;      // the owner field
    bool stacked;       // its entry on the dead user's stack
    bool governing;     // the governing latch's word taken by the dead user
    int said;           // 4: 17855, 1: 17854
  };
  const Case cases[] = {
      {"buffer take: the word set, the owner not yet", false, true, kStale, false, false, 4},
      {"buffer take: the owner set, not stacked", false, true, 1, false, false, 4},
      {"buffer release: unstacked, the word not yet freed", false, true, 1, false, false, 4},
      {"buffer: held and stacked", false, true, 1, true, false, 4},
      {"chain take: only the governing word taken", true, false, -1, false, true, 1},
      {"chain take: the word set, the owner not yet", true, true, kStale, false, true, 4},
      {"chain take: the governing word freed, not stacked", true, true, 1, false, false, 4},
      {"chain release: unstacked, the word not yet freed", true, true, 1, false, true, 4},
      {"chain release: the word freed, the governing word not", true, false, 1, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LatchEnv& e = make(50);
    ASSERT_NE(e.sh, nullptr);
    e.sh->shm.qusrctl = shmPtoQP(&e.ctx[0], e.sh->slots);
    e.sh->shm.totalUsers = kSlots;
    e.sh->shm.mux = 2;  // a chain's release under its governing word
    const int n = c.chain ? MTL_LHT : MTL_BF1;
    const pid_t dying = spawn([&e] { e.slot(1).uc_pid = static_cast<int32_t>(getpid()); });
    ASSERT_EQ(reap(dying), 0);
    latObjLatch& obj = e.sh->objs[0];
    usrctl& dead = e.slot(1);
    // The dead user's word, as its take sets it in one step.
    if (c.wordSet) {
      if (c.chain) {
        const uint8_t bytes[4] = {1, 1 + 1, 0, 0};
        std::memcpy(&obj.word, bytes, sizeof bytes);
      } else {
        obj.word = 1 + 1;
      }
    }
    obj.owner = c.owner;
    obj.latNum = static_cast<uint8_t>(n);
    if (c.stacked) {
      dead.uc_latchStack[0] = 1000;
      dead.uc_latchDepth = 1;
    }
    if (c.governing) e.lt(n).lockWord = 1 + 1;
    if (c.owner == kStale) {
      // The earlier holder asks to release it: refused, the word untouched.
      e.slot(kStale).uc_latchDepth = 1;
      const int32_t before = obj.word;
      auto r = daktest::runForked([&e, &c, n, &obj] {
        if (c.chain) latObjLatchFree(&e.ctx[kStale], n, &obj);
        else latObjLatchFree2(&e.ctx[kStale], n, 1000, &obj);
      });
      EXPECT_EQ(r.status, 2) << r.out;
      EXPECT_NE(r.out.find("(3719)"), std::string::npos) << r.out;
      EXPECT_EQ(obj.word, before);
      e.sh->shm.shutdownFlag = 0;
    }
    int32_t* out = e.sh->progress;
    out[0] = out[1] = 0;
    const pid_t waiter = spawn([&e, &c, n, &obj, out] {
      gone::said = &out[1];
      e.slot(2).uc_pid = static_cast<int32_t>(getpid());
      dsmContextSetVoidFunction(&e.ctx[2], DSM_TAGCONTEXT_MSGCALLBACK,
                                reinterpret_cast<dsmVoidFunction>(&gone::record));
      if (c.chain) latObjLatchLock(&e.ctx[2], n, 1001, &obj);
      else latObjLatchLock2(&e.ctx[2], n, 1000, &obj);
      out[0] = 1;
    });
    const int st = reap(waiter);
    EXPECT_EQ(st, 2) << (st == -1 ? "the waiter waited for ever" : "");
    EXPECT_EQ(out[0], 0) << "a latch its dead holder may have left half changed was taken";
    EXPECT_EQ(out[1], c.said) << "reported";
    EXPECT_EQ(e.sh->shm.shutdownFlag, 2);
  }
}

// The same release cut short, with nobody to run the clean-up: the waiter,
// asleep, finds the entry's word held by a user whose process is gone,
// mends the entry in its place and, off the queue, asks again and takes the
// latch, marked by the dead releaser or not.
TEST_F(Latches, AWaiterTakenOffTheQueueByAReleaserThatDiedTakesTheLatchItself) {
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "marked, no semaphore" : "unlinked, not marked");
    LatchEnv& e = make(50);
    ASSERT_NE(e.sh, nullptr);
    e.sh->shm.qusrctl = shmPtoQP(&e.ctx[0], e.sh->slots);
    e.sh->shm.totalUsers = kSlots;
    const pid_t dying = spawn([&e] { e.slot(1).uc_pid = static_cast<int32_t>(getpid()); });
    ASSERT_EQ(reap(dying), 0);
    latlatch(&e.ctx[1], MTL_USR);  // as slot 1, whose process is gone
    const pid_t waiter = spawn([&e] {
      e.slot(3).uc_pid = static_cast<int32_t>(getpid());
      latlatch(&e.ctx[3], MTL_USR);
      e.sh->progress[3] = 1;
      latunlatch(&e.ctx[3], MTL_USR);
    });
    ASSERT_TRUE(until([&e] {
      return __atomic_load_n(&e.slot(3).uc_qwtlatch, __ATOMIC_SEQ_CST) == MTL_USR &&
             __atomic_load_n(&e.lt(MTL_USR).lockWord, __ATOMIC_SEQ_CST) == 0 && e.semWaiters(3) > 0;
    }));
    // Slot 1's release, cut short under the entry's word with the latch
    // freed and the waiter off the queue.
    latEntry& l = e.lt(MTL_USR);
    usrctl& dead = e.slot(1);
    dead.uc_latchMask = 0;
    dead.uc_latchDepth = 0;
    l.lockWord = 1 + 1;
    l.busy = 0;
    l.holder = -1;
    l.qhead = l.qtail = 0;
    e.slot(3).uc_qwnxtl = 0;
    if (marked) e.slot(3).uc_latchWake = MTL_USR;
    EXPECT_EQ(reap(waiter), 0) << "the waiter never woke";
    EXPECT_EQ(e.sh->progress[3], 1);
    EXPECT_EQ(l.lockWord, 0);
    EXPECT_EQ(l.busy, 0);
    EXPECT_EQ(e.semValue(3), 0) << "no wake-up left over";
    EXPECT_EQ(e.sh->shm.shutdownFlag, 0) << "only the entry was left part way";
  }
}

// A queue sleeper wakes every second to look at its latch's holder; a
// long wait still counts as one sleep on the wait semaphore.
TEST_F(Latches, ALongQueueWaitCountsOneSleep) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  e.sh->shm.qusrctl = shmPtoQP(&e.ctx[0], e.sh->slots);
  e.sh->shm.totalUsers = kSlots;
  e.slot(1).uc_pid = static_cast<int32_t>(getpid());
  latlatch(&e.ctx[1], MTL_USR);
  const pid_t waiter = spawn([&e] {
    latlatch(&e.ctx[2], MTL_USR);
    latunlatch(&e.ctx[2], MTL_USR);
  });
  ASSERT_TRUE(until([&e] { return e.semWaiters(2) > 0; }));
  std::this_thread::sleep_for(2500ms);
  latunlatch(&e.ctx[1], MTL_USR);
  EXPECT_EQ(reap(waiter), 0);
  EXPECT_EQ(e.sh->lat.latchWaits, 1u);
  EXPECT_EQ(e.sh->lat.semWaits, 1u);
}

TEST_F(Latches, PrivateMemoryTakesNoLatch) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  e.db.privDbpub = 1;
  latlatch(&e.ctx[1], MTL_MTX);
  latlatch(&e.ctx[1], MTL_MTX);
  EXPECT_EQ(e.lt(MTL_MTX).lockWord, 0);
  EXPECT_EQ(e.slot(1).uc_latchDepth, 0);
  latunlatch(&e.ctx[1], MTL_MTX);
  int32_t fast = 0;
  EXPECT_EQ(latPrivFastLock(&e.ctx[1], &fast, 1), 0);
  EXPECT_EQ(fast, 0);
  e.db.privDbpub = 0;
  EXPECT_EQ(latPrivFastLock(&e.ctx[1], &fast, 1), 1);
  EXPECT_EQ(latPrivFastLock(&e.ctx[1], &fast, 0), 0) << "busy, not waiting";
  latFreePrivFastLock(&e.ctx[1], &fast);
  EXPECT_EQ(fast, 0);
  // A private database context rents its latch area unaligned from its pool.
  dbcontext own{};
  own.privDbpub = 1;
  dsmContext c;
  c.pdbcontext = &own;
  ASSERT_EQ(latalloc(&c), 0);
  ASSERT_NE(own.plattbl, nullptr);
  EXPECT_GE(stSizeRented(&c, own.plattbl), sizeof(latctl));
  EXPECT_EQ(own.plattbl->lt[MTL_GST].mask, 0u);
  stVacate(&c, pdsmStoragePool, own.plattbl);
}

TEST_F(Latches, HexDumpLinesBreakAtRecordBoundaries) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  useCollect(&e.ctx[0]);
  uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(i + 0xa0);
  seen.clear();
  hexDumper(&e.ctx[0], bytes, 10, 2);
  // Independent formatting of the same rule.
  std::vector<std::string> want;
  for (int line = 0; line < 20; line += 16) {
    char head[16];
    std::snprintf(head, sizeof head, "%04x:  ", line);
    std::string cur = head;
    for (int i = line; i < std::min(line + 16, 20); ++i) {
      if (i != line && i % 10 == 0) {
        want.push_back(cur);
        cur = std::string(head) + std::string(cur.size() - std::strlen(head), ' ');
      }
      char b[4];
      std::snprintf(b, sizeof b, "%02x", bytes[i]);
      cur += b;
      if ((i - line) % 2 == 1) cur += ' ';
    }
    want.push_back(cur);
  }
  EXPECT_EQ(seen, want);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "0000:  a0a1 a2a3 a4a5 a6a7 a8a9 ");
}

namespace privsignal {

// What a terminate signal's handler does with a private latch: it messages
// on its way out, taking the message latch the interrupted code may be
// taking or giving back. The dispatcher runs a handler only outside the
// heap's marked calls (ut_heapInUse), and otherwise at their end.
dsmContext* gCtx = nullptr;
int32_t* gWord = nullptr;
volatile std::sig_atomic_t gHandled = 0;

void takeAndGive() {
  latPrivLatch(gCtx, gWord);
  latFreePrivLatch(gCtx, gWord);
  gHandled = gHandled + 1;
}
void onTimer(int) {
  if (ut_heapInUse()) {
    ut_heapSignalWait();
    return;
  }
  takeAndGive();
}

}  // namespace privsignal

// A signal handler that takes a private latch, landing anywhere in the
// same context's take and release of it: the handler never finds the latch
// set while the table does not yet, or no longer, names its holder (it
// would wait for itself for ever). A timer fires every 20 microseconds
// over at least a second of takes and releases.
TEST_F(Latches, ASignalLandingInsideAPrivateLatchsTakeOrReleaseDoesNotWaitForItself) {
  LatchEnv& e = make(50);
  ASSERT_NE(e.sh, nullptr);
  const pid_t child = spawn([&e] {
    privsignal::gCtx = &e.ctx[0];
    privsignal::gWord = &e.sh->privWord;
    ut_setHeapSignalHook(&privsignal::takeAndGive);
    struct sigaction sa{};
    sa.sa_handler = &privsignal::onTimer;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    itimerval every{{0, 20}, {0, 20}};
    setitimer(ITIMER_REAL, &every, nullptr);
    // A second of takes and releases, and on until enough signals have
    // landed however little of the processor a loaded machine gives it.
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + 1s, bound = start + std::chrono::milliseconds(daktest::kHangMs);
    for (auto now = start; (now < end || privsignal::gHandled <= 1000) && now < bound;
         now = std::chrono::steady_clock::now()) {
      for (int i = 0; i < 1000; ++i) {
        latPrivLatch(privsignal::gCtx, privsignal::gWord);
        latFreePrivLatch(privsignal::gCtx, privsignal::gWord);
      }
    }
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    e.sh->progress[0] = privsignal::gHandled > 1000 ? 1 : 2;
  });
  EXPECT_EQ(reap(child), 0) << "a handler waited for the latch its own context was taking";
  EXPECT_EQ(e.sh->progress[0], 1) << "too few signals handled to have landed in the windows";
  EXPECT_EQ(e.sh->privWord, 0);
}

}  // namespace
}  // namespace dak
