// The schema lock over several user slots of one private environment: who
// is granted, who queues in which order and who is woken (the recording
// wait stand-ins show it), the schema-changed word, the no-transaction
// flag and the replication plug-in's messages; and the table-lock note
// RL_TBLLK with the `_Db` guard.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/dbobject.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbmand.h"
#include "engine/env/latch.h"
#include "engine/env/latchenv.h"
#include "engine/env/msgcollect.h"
#include "engine/env/usrctl.h"
#include "engine/log/logtest.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlnote.h"
#include "engine/record/lk.h"
#include "engine/storage/storagetest.h"
#include "plugins/pm.h"
#include "support/forked.h"
#include "support/hang.h"
#include "support/oracle.h"

using namespace dak;

namespace {

constexpr int kUsers = 8;

// A private environment with kUsers slots, 1 to kUsers - 1 in use (slot 0
// is the broker's and takes no part).
class SchemaEnv {
 public:
  SchemaEnv() {
    env.db.privMemory = 1;
    env.db.accessEnv = 2;
    env.pub.totalUsers = kUsers;
    env.pub.qusrctl = reinterpret_cast<uint64_t>(slots);
    for (int i = 0; i < kUsers; ++i) {
      slots[i].uc_usrnum = static_cast<int16_t>(i);
      slots[i].uc_inuse = i > 0;
      slots[i].uc_qself = reinterpret_cast<uint64_t>(&slots[i]);
    }
    lkStandinClear();
  }
  ~SchemaEnv() {
    lkStandinSetPrivateWait(nullptr);
    dblkschSetPluginWait(nullptr);
    pmTestRegister(PM_PLUGIN_REPLICATION, -1, 0);
  }

  dsmContext* as(int user) {
    env.ctx->pusrctl = &slots[user];
    return env.ctx;
  }
  int sch(int user, int code) { return dblksch(as(user), code); }

  // The users on the schema queue, head first, and the tail's user.
  std::string queue() const {
    std::string s;
    for (uint64_t q = env.pub.qschHead; q; q = reinterpret_cast<usrctl*>(q)->uc_qwtnext)
      s += std::to_string(reinterpret_cast<usrctl*>(q)->uc_usrnum);
    const uint64_t t = env.pub.qschTail;
    s += "|";
    if (t) s += std::to_string(reinterpret_cast<usrctl*>(t)->uc_usrnum);
    return s;
  }
  // The stand-ins' record since the last call: "w<user>" per wait, "k<user>"
  // per wake-up, "l<user>:<table>,<rowid>:<kind>:<request>" per lock request,
  // "r<user>:<table>,<rowid>" per release.
  std::string events() {
    int n = 0;
    const lkStandinEvent* e = lkStandinEvents(&n);
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (!s.empty()) s += " ";
      s += e[i].what + std::to_string(e[i].user);
      if (e[i].what == 'l')
        s += ":" + std::to_string(e[i].name.table) + "," + std::to_string(e[i].name.rowid) + ":" +
             std::to_string(e[i].code) + ":" + std::to_string(e[i].request);
      if (e[i].what == 'r')
        s += ":" + std::to_string(e[i].name.table) + "," + std::to_string(e[i].name.rowid);
    }
    lkStandinClear();
    return s;
  }
  int32_t check(int user) {
    int32_t out = -1;
    EXPECT_EQ(dblkschcheck(as(user), &out), 0);
    return out;
  }

  sttest::Env env;
  usrctl slots[kUsers]{};
};

TEST(SchemaLock, ShareThenExclusiveByTheOnlyShareHolder) {
  SchemaEnv e;
  EXPECT_EQ(e.sch(1, LKSCH_SHARE), 0);
  EXPECT_EQ(e.check(1), 4);
  EXPECT_EQ(e.sch(1, LKSCH_EXCL), 0);  // the only share holder is the asker
  EXPECT_EQ(e.check(1), 20);
  EXPECT_EQ(e.env.pub.schlkCount[0], 1);
  EXPECT_EQ(e.env.pub.schlkCount[1], 1);
  EXPECT_EQ(e.slots[1].uc_schExclGrants, 1);
  EXPECT_EQ(e.sch(1, LKSCH_SHARE), LKSCH_ALREADY_HELD);
  EXPECT_EQ(e.sch(1, LKSCH_EXCL), LKSCH_ALREADY_HELD);
  EXPECT_EQ(e.sch(1, LKSCH_EXCL_ALT), LKSCH_ALREADY_HELD);  // 12 is 10
  // Others queue behind the exclusive holder, whatever they ask.
  EXPECT_EQ(e.sch(2, LKSCH_SHARE), LK_QUEUED);
  EXPECT_EQ(e.slots[2].uc_waitHolder, 1);
  EXPECT_EQ(e.sch(1, LKSCH_REL_CLEANUP), 0);  // 20 is 18
  EXPECT_EQ(e.events(), "k2");                // the exclusive count fell to 0
  EXPECT_EQ(e.check(1), 4);
  EXPECT_EQ(e.sch(1, LKSCH_REL_SHARE), 0);
  EXPECT_EQ(e.check(1), 0);
  EXPECT_EQ(e.env.pub.schlkCount[0], 0);
  EXPECT_EQ(e.env.pub.schlkCount[1], 0);
  // A private environment counts no grants in the database statistics.
  EXPECT_EQ(e.env.pub.schlkExclGrants, 0);
}

TEST(SchemaLock, ExclusiveWaitsForOtherShareHoldersAndSharesForExclusive) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> before;  // (user, code) granted first
    int user, code;
    int result;
    int holder;  // the holder shown when queued
  };
  const std::vector<Case> cases = {
      {"exclusive beside another share holder", {{1, 9}}, 2, 10, LK_QUEUED, 1},
      {"exclusive beside two share holders, one the asker", {{1, 9}, {2, 9}}, 2, 10, LK_QUEUED, 1},
      {"share beside share", {{1, 9}}, 2, 9, 0, 0},
      {"share beside exclusive", {{3, 10}}, 2, 9, LK_QUEUED, 3},
      {"exclusive beside exclusive", {{3, 10}}, 2, 10, LK_QUEUED, 3},
      {"exclusive of the sole share holder", {{2, 9}}, 2, 10, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SchemaEnv e;
    for (auto [u, code] : c.before) ASSERT_EQ(e.sch(u, code), 0);
    EXPECT_EQ(e.sch(c.user, c.code), c.result);
    if (c.result == LK_QUEUED) {
      EXPECT_EQ(e.queue(), std::to_string(c.user) + "|" + std::to_string(c.user));
      EXPECT_EQ(e.slots[c.user].uc_wait, LK_WAIT_SCHEMA);
      EXPECT_EQ(e.slots[c.user].uc_waitKey, c.code);
      EXPECT_EQ(e.slots[c.user].uc_waitHolder, c.holder);
      EXPECT_EQ(e.check(c.user) & (c.code == 10 ? 16 : 4), 0);
    } else {
      EXPECT_EQ(e.queue(), "|");
    }
  }
}

TEST(SchemaLock, ReleaseOfWhatIsNotHeld) {
  SchemaEnv e;
  EXPECT_EQ(e.sch(1, LKSCH_REL_SHARE), LKSCH_NOT_HELD);
  EXPECT_EQ(e.sch(1, LKSCH_REL_EXCL), LKSCH_NOT_HELD);
  ASSERT_EQ(e.sch(2, LKSCH_SHARE), 0);
  // Another user's share lock is not the caller's to release.
  EXPECT_EQ(e.sch(1, LKSCH_REL_SHARE), LKSCH_NOT_HELD);
  EXPECT_EQ(e.sch(2, LKSCH_REL_EXCL), LKSCH_NOT_HELD);
  EXPECT_EQ(e.env.pub.schlkCount[0], 1);
  EXPECT_EQ(e.check(2), 4);
  EXPECT_TRUE(e.env.messages.empty());
  // A slot that says it holds the exclusive lock the counter does not count
  // releases nothing: the counter stays at 0 and another user's exclusive
  // request is granted once the share lock goes.
  e.slots[3].uc_schlk = LKSCH_HELD_EXCL;
  EXPECT_EQ(e.sch(3, LKSCH_REL_EXCL), LKSCH_NOT_HELD);
  EXPECT_EQ(e.env.pub.schlkCount[1], 0);
  ASSERT_EQ(e.sch(2, LKSCH_REL_SHARE), 0);
  EXPECT_EQ(e.sch(4, LKSCH_EXCL), 0);
  EXPECT_EQ(e.env.pub.schlkCount[1], 1);
}

TEST(SchemaLock, ReleaseNotHeldIsFatalInAccessEnvironmentOne) {
  for (int code : {LKSCH_REL_SHARE, LKSCH_REL_EXCL}) {
    SCOPED_TRACE(code);
    const daktest::ForkedEnd end = daktest::forkChild([code] {
      SchemaEnv e;
      e.env.echo = true;
      e.env.db.accessEnv = 1;
      CHILD_CHECK(e.sch(1, LKSCH_SHARE) == 0);
      // Holding share, user 1 gives back an exclusive lock; or user 2 a share lock.
      e.sch(code == LKSCH_REL_EXCL ? 1 : 2, code);
      std::printf("RETURNED\n");
    });
    EXPECT_EQ(end.status, 2) << end.out;
    const std::string flags = code == LKSCH_REL_EXCL ? "1" : "0";
    EXPECT_NE(end.out.find("MSG 0 [%BBefore fatal dblksch error r %x uc_schlk %x] |" +
                           std::to_string(code) + "|" + flags + "\nMSG 307\nEXIT 2"),
              std::string::npos)
        << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos);
  }
}

// Three share holders and a queued exclusive requester: the release that
// leaves one holder wakes the requester, which waits and asks again.
TEST(SchemaLock, LastButOneShareReleaseWakesTheExclusiveRequester) {
  SchemaEnv e;
  for (int u : {1, 2, 3}) ASSERT_EQ(e.sch(u, LKSCH_SHARE), 0);
  ASSERT_EQ(e.sch(4, LKSCH_EXCL), LK_QUEUED);
  EXPECT_EQ(e.sch(1, LKSCH_REL_SHARE), 0);  // two holders left
  EXPECT_EQ(e.events(), "");
  EXPECT_EQ(e.queue(), "4|4");
  EXPECT_EQ(e.sch(2, LKSCH_REL_SHARE), 0);  // one left
  EXPECT_EQ(e.events(), "k4");
  EXPECT_EQ(e.queue(), "|");
  EXPECT_EQ(e.slots[4].uc_wakeup, LK_WAIT_SCHEMA);
  // Woken, it returns from its wait and asks again: user 3 still holds share.
  EXPECT_EQ(lkwait(e.as(4), 0, "schema"), 0);
  EXPECT_EQ(e.sch(4, LKSCH_EXCL), LK_QUEUED);
  EXPECT_EQ(e.slots[4].uc_waitHolder, 3);
  EXPECT_EQ(e.queue(), "4|4");
  // Its next wait: user 3 releases meanwhile, so the wait ends woken and
  // the request is granted.
  lkStandinSetPrivateWait([](dsmContext* c) {
    usrctl* self = c->pusrctl;
    c->pusrctl = self - 1;  // user 3
    EXPECT_EQ(dblksch(c, LKSCH_REL_SHARE), 0);
    c->pusrctl = self;
  });
  EXPECT_EQ(lkwait(e.as(4), 0, "schema"), 0);
  EXPECT_EQ(e.slots[4].uc_wait, 0);
  EXPECT_EQ(e.sch(4, LKSCH_EXCL), 0);
  EXPECT_EQ(e.events(), "w4 w4 k4");
  EXPECT_EQ(e.check(4), 16);
}

TEST(SchemaLock, WaitThatNobodyEndsIsInterrupted) {
  SchemaEnv e;
  ASSERT_EQ(e.sch(1, LKSCH_EXCL), 0);
  ASSERT_EQ(e.sch(2, LKSCH_SHARE), LK_QUEUED);
  EXPECT_EQ(lkwait(e.as(2), 0, "schema"), LK_INTERRUPTED);
  EXPECT_EQ(e.slots[2].uc_wait, LK_WAIT_SCHEMA);
  // Asking again while still queued keeps its one place in the queue.
  ASSERT_EQ(e.sch(3, LKSCH_SHARE), LK_QUEUED);
  EXPECT_EQ(e.sch(2, LKSCH_SHARE), LK_QUEUED);
  EXPECT_EQ(e.queue(), "23|3");
  EXPECT_EQ(e.sch(1, LKSCH_REL_EXCL), 0);
  EXPECT_EQ(e.events(), "w2 k2 k3");
  EXPECT_EQ(e.queue(), "|");
}

// A timed-out user stays queued through the wake-up; when it asks again and
// is granted, it leaves the queue, which keeps the others in order.
TEST(SchemaLock, TimedOutWaiterGrantedLeavesTheQueue) {
  SchemaEnv e;
  ASSERT_EQ(e.sch(1, LKSCH_EXCL), 0);
  for (int u : {2, 3, 4}) ASSERT_EQ(e.sch(u, u == 3 ? LKSCH_SHARE : LKSCH_EXCL), LK_QUEUED);
  e.slots[3].uc_waitFlags |= LKSCH_TIMED_OUT;
  ASSERT_EQ(e.sch(1, LKSCH_REL_EXCL), 0);
  EXPECT_EQ(e.events(), "k2 k4");
  EXPECT_EQ(e.queue(), "3|3");
  ASSERT_EQ(e.sch(5, LKSCH_EXCL), 0);
  ASSERT_EQ(e.sch(6, LKSCH_SHARE), LK_QUEUED);
  EXPECT_EQ(e.queue(), "36|6");
  ASSERT_EQ(e.sch(5, LKSCH_REL_EXCL), 0);
  EXPECT_EQ(e.events(), "k6");
  EXPECT_EQ(e.queue(), "3|3");
  EXPECT_EQ(e.sch(3, LKSCH_SHARE), LKSCH_CHANGED);
  EXPECT_EQ(e.queue(), "|");
  EXPECT_EQ(e.slots[3].uc_waitFlags & LKSCH_TIMED_OUT, 0);
  // A user in the middle of the queue leaves it with its neighbours joined.
  ASSERT_EQ(e.sch(2, LKSCH_EXCL), LK_QUEUED);
  for (int u : {4, 6, 7}) ASSERT_EQ(e.sch(u, LKSCH_EXCL), LK_QUEUED);
  e.slots[6].uc_waitFlags |= LKSCH_TIMED_OUT;
  ASSERT_EQ(e.sch(3, LKSCH_REL_SHARE), 0);
  EXPECT_EQ(e.events(), "k2 k4 k7");
  ASSERT_EQ(e.sch(2, LKSCH_SHARE), LKSCH_CHANGED);
  ASSERT_EQ(e.sch(4, LKSCH_SHARE), LKSCH_CHANGED);
  ASSERT_EQ(e.sch(7, LKSCH_EXCL), LK_QUEUED);
  EXPECT_EQ(e.queue(), "67|7");
  ASSERT_EQ(e.sch(6, LKSCH_SHARE), LKSCH_CHANGED);
  EXPECT_EQ(e.queue(), "7|7");
}

// A timed-out user that asks again while still queued (the lock still
// held) waits again: its place kept, it is woken by the next release, with
// and without queued wake-ups. Left marked timed out, every release passed
// it over and it slept for ever.
TEST(SchemaLock, ATimedOutWaiterAskingAgainIsWokenByTheNextRelease) {
  for (const uint8_t queuedWake : {0, 1}) {
    SCOPED_TRACE(int{queuedWake});
    SchemaEnv e;
    e.env.pub.schlockwq = queuedWake;
    ASSERT_EQ(e.sch(1, LKSCH_EXCL), 0);
    ASSERT_EQ(e.sch(2, LKSCH_SHARE), LK_QUEUED);
    ASSERT_EQ(e.sch(3, LKSCH_SHARE), LK_QUEUED);
    e.slots[2].uc_waitFlags |= LKSCH_TIMED_OUT;
    ASSERT_EQ(e.sch(2, LKSCH_SHARE), LK_QUEUED);
    EXPECT_EQ(e.queue(), "23|3");
    EXPECT_EQ(e.slots[2].uc_waitFlags & LKSCH_TIMED_OUT, 0);
    e.events();
    ASSERT_EQ(e.sch(1, LKSCH_REL_EXCL), 0);
    EXPECT_EQ(e.events(), "k2 k3");
    EXPECT_EQ(e.queue(), "|");
  }
}

// -schlockwq may change while users hold and wait for the schema lock (a
// host sets the shared byte after its connect): each request and wake-up
// reads it under the latch, and both wake rules keep the queue whole, so a
// change only decides who is woken first. Random requests, releases,
// re-asks of woken users and changes of the byte, against the rule that a
// queued user is never left with nobody holding the lock and nobody woken
// to take it (no release would come to wake it); at the end every user
// gets the lock. The same walk without changes is the control.
TEST(SchemaLock, AQueuedWakeUpSwitchedWhileUsersWaitStrandsNoOne) {
  enum class St { Idle, Holds, Queued, Woken };
  for (const bool flips : {false, true}) {
    for (const uint32_t seed : {1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(std::string(flips ? "with changes" : "without changes") + ", seed " +
                   std::to_string(seed));
      SchemaEnv e;
      std::mt19937 rng(seed);
      e.env.pub.schlockwq = uint8_t(rng() & 1);
      St st[kUsers] = {};
      int want[kUsers] = {};  // the mode asked or held: 1 share, 2 exclusive
      // Marks the users the last call woke; each must have been queued.
      auto takeWakes = [&] {
        const std::string ev = e.events();
        for (size_t i = 0; i < ev.size(); ++i) {
          if (ev[i] != 'k') continue;
          const int u = ev[i + 1] - '0';
          EXPECT_EQ(int(st[u]), int(St::Queued)) << "woke user " << u << " not queued";
          st[u] = St::Woken;
        }
      };
      auto ask = [&](int u) {
        const int rc = e.sch(u, want[u] == 2 ? LKSCH_EXCL : LKSCH_SHARE);
        ASSERT_TRUE(rc == 0 || rc == LKSCH_CHANGED || rc == LK_QUEUED) << rc;
        st[u] = rc == LK_QUEUED ? St::Queued : St::Holds;
      };
      auto stranded = [&] {
        bool queued = false, live = false;
        for (int u = 1; u < kUsers; ++u) {
          queued = queued || st[u] == St::Queued;
          live = live || st[u] == St::Holds || st[u] == St::Woken;
        }
        return queued && !live;
      };
      for (int step = 0; step < 3000 && !HasFailure(); ++step) {
        const int u = 1 + int(rng() % (kUsers - 1));
        if (flips && rng() % 8 == 0) e.env.pub.schlockwq = uint8_t(!e.env.pub.schlockwq);
        switch (st[u]) {
          case St::Idle:
            want[u] = rng() % 3 == 0 ? 2 : 1;
            ask(u);
            break;
          case St::Holds:
            ASSERT_EQ(e.sch(u, want[u] == 2 ? LKSCH_REL_EXCL : LKSCH_REL_SHARE), 0);
            st[u] = St::Idle;
            break;
          case St::Woken: ask(u); break;
          case St::Queued: break;  // waits
        }
        takeWakes();
        ASSERT_FALSE(stranded()) << "step " << step << ", queue " << e.queue();
      }
      // Everyone lets go or asks again until nobody waits.
      for (int round = 0; round < 100; ++round) {
        for (int u = 1; u < kUsers; ++u) {
          if (st[u] == St::Holds) {
            ASSERT_EQ(e.sch(u, want[u] == 2 ? LKSCH_REL_EXCL : LKSCH_REL_SHARE), 0);
            st[u] = St::Idle;
          } else if (st[u] == St::Woken) {
            ask(u);
          }
          takeWakes();
        }
      }
      for (int u = 1; u < kUsers; ++u) EXPECT_EQ(int(st[u]), int(St::Idle)) << "user " << u;
      EXPECT_EQ(e.queue(), "|");
    }
  }
}

// What the processes of the shared schema-lock test share.
struct SchemaShared {
  alignas(128) latctl lat;
  dbshm shm;
  usrctl slots[3];
  int32_t step;
};

// Waits for `cond`; false when the hang bound passed first.
bool until(const std::function<bool()>& cond,
           std::chrono::milliseconds limit = std::chrono::milliseconds(daktest::kHangMs)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The schema lock between processes on a real segment and semaphores. A
// releaser stopped between its woken marker and its post, holding latch 5:
// the sleeper takes the wake-up from the marker (the slot owes the post),
// asks again, waiting for latch 5, and is granted once the releaser goes on,
// which finds the wait ended and adds nothing. Nothing is owed then, and
// the sleeper's next wait ends with its own wake-up: no wake-up is lost and
// none is left over. Before, the releaser took the kept marker back as one
// nobody had taken, and the slot owed a post that would never come.
TEST(SchemaLockShared, AWakeUpWhoseWakerStopsAfterItsMarkerIsNeitherLostNorOwed) {
  envtest::LatchSegment<SchemaShared, 3> e(50);
  ASSERT_NE(e.sh, nullptr) << "no System V shared memory or semaphores";
  for (dsmContext& c : e.ctx)
    dsmContextSetVoidFunction(&c, DSM_TAGCONTEXT_MSGCALLBACK,
                              reinterpret_cast<dsmVoidFunction>(&envtest::collect));
  e.sh->shm.qusrctl = shmPtoQP(&e.ctx[0], &e.sh->slots[0]);
  e.sh->shm.totalUsers = 3;
  usrctl& u = e.sh->slots[1];
  int32_t* step = &e.sh->step;
  auto at = [step](int n) { return __atomic_load_n(step, __ATOMIC_SEQ_CST) == n; };
  auto waiting = [&] {
    return until([&] {
      return __atomic_load_n(&u.uc_wait, __ATOMIC_SEQ_CST) == LK_WAIT_SCHEMA &&
             semctl(e.semid, 1, GETNCNT) > 0;
    });
  };
  ASSERT_EQ(dblksch(&e.ctx[2], LKSCH_EXCL), 0);
  std::fflush(nullptr);
  const pid_t sleeper = fork();
  if (sleeper == 0) {
    dsmContext* c = &e.ctx[1];
    for (const int code : {LKSCH_SHARE, LKSCH_EXCL}) {
      int rc;
      while ((rc = dblksch(c, code)) == LK_QUEUED) CHILD_CHECK(lkwait(c, 1, "schema") == 0);
      CHILD_CHECK(rc >= 0);
      __atomic_add_fetch(step, 1, __ATOMIC_SEQ_CST);
      CHILD_CHECK(dblksch(c, code + 8) == 0);
      while (code == LKSCH_SHARE && !at(2)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    daktest::childExit(0);
  }
  ASSERT_GT(sleeper, 0);
  ASSERT_TRUE(waiting());
  const pid_t waker = fork();
  if (waker == 0) {
    latSetWakeMarkedHook([](usrctl*) { raise(SIGSTOP); });
    CHILD_CHECK(dblksch(&e.ctx[2], LKSCH_REL_EXCL) == 0);
    daktest::childExit(0);
  }
  ASSERT_GT(waker, 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, id_t(waker), &info, WSTOPPED | WNOWAIT), 0);
  EXPECT_TRUE(until([&] { return __atomic_load_n(&u.uc_wakeOwed, __ATOMIC_SEQ_CST) == 1; }))
      << "the wait did not end on its marker";
  kill(waker, SIGCONT);
  int st = 0;
  ASSERT_EQ(waitpid(waker, &st, 0), waker);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_TRUE(until([&] { return at(1); })) << "the share request was not granted";
  EXPECT_EQ(__atomic_load_n(&u.uc_wakeOwed, __ATOMIC_SEQ_CST), 0) << "a post nobody will add is owed";
  EXPECT_EQ(semctl(e.semid, 1, GETVAL), 0) << "the releaser posted to an ended wait";
  // The next wait, for the exclusive lock behind this process's share.
  ASSERT_GE(dblksch(&e.ctx[0], LKSCH_SHARE), 0);
  __atomic_store_n(step, 2, __ATOMIC_SEQ_CST);
  ASSERT_TRUE(waiting());
  EXPECT_EQ(dblksch(&e.ctx[0], LKSCH_REL_SHARE), 0);
  EXPECT_TRUE(until([&] { return at(3); })) << "the wake-up was lost";
  if (!at(3)) kill(sleeper, SIGKILL);
  ASSERT_EQ(waitpid(sleeper, &st, 0), sleeper);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(semctl(e.semid, 1, GETVAL), 0);
  EXPECT_EQ(u.uc_wakeOwed, 0);
  EXPECT_EQ(e.sh->shm.shutdownFlag, 0);
}

// With -schlockwq a share request waits behind queued users that still
// wait, not behind itself nor behind users whose wait timed out: those are
// passed over by every wake-up, and with nothing held no release would
// come to wake the request. It waited for ever.
TEST(SchemaLock, AQueuedShareRequestWaitsOnlyBehindOthersStillWaiting) {
  {
    SCOPED_TRACE("the asker alone on the queue");
    SchemaEnv e;
    e.env.pub.schlockwq = 1;
    ASSERT_EQ(e.sch(1, LKSCH_EXCL), 0);
    ASSERT_EQ(e.sch(2, LKSCH_SHARE), LK_QUEUED);
    e.slots[2].uc_waitFlags |= LKSCH_TIMED_OUT;
    e.events();
    ASSERT_EQ(e.sch(1, LKSCH_REL_EXCL), 0);
    EXPECT_EQ(e.events(), "");  // passed over
    EXPECT_EQ(e.queue(), "2|2");
    EXPECT_EQ(e.sch(2, LKSCH_SHARE), LKSCH_CHANGED);
    EXPECT_EQ(e.queue(), "|");
    EXPECT_EQ(e.check(2), 4);
  }
  {
    SCOPED_TRACE("only a timed-out user ahead");
    SchemaEnv e;
    e.env.pub.schlockwq = 1;
    ASSERT_EQ(e.sch(1, LKSCH_EXCL), 0);
    ASSERT_EQ(e.sch(2, LKSCH_EXCL), LK_QUEUED);
    e.slots[2].uc_waitFlags |= LKSCH_TIMED_OUT;
    ASSERT_EQ(e.sch(1, LKSCH_REL_EXCL), 0);
    EXPECT_EQ(e.sch(3, LKSCH_SHARE), LKSCH_CHANGED);
    EXPECT_EQ(e.queue(), "2|2");
    // The timed-out user asking again keeps its place and waits for the share.
    EXPECT_EQ(e.sch(2, LKSCH_EXCL), LK_QUEUED);
    e.events();
    EXPECT_EQ(e.sch(3, LKSCH_REL_SHARE), 0);
    EXPECT_EQ(e.events(), "k2");
  }
  {
    SCOPED_TRACE("a waiting exclusive request ahead");
    SchemaEnv e;
    e.env.pub.schlockwq = 1;
    ASSERT_EQ(e.sch(1, LKSCH_SHARE), 0);
    ASSERT_EQ(e.sch(5, LKSCH_EXCL), LK_QUEUED);
    ASSERT_EQ(e.sch(2, LKSCH_SHARE), LK_QUEUED);
    ASSERT_EQ(e.sch(3, LKSCH_SHARE), LK_QUEUED);
    // Asking again behind it still waits, in its place.
    EXPECT_EQ(e.sch(2, LKSCH_SHARE), LK_QUEUED);
    EXPECT_EQ(e.queue(), "523|3");
    // A timed-out exclusive request no longer holds the shares back.
    e.slots[5].uc_waitFlags |= LKSCH_TIMED_OUT;
    EXPECT_EQ(e.sch(2, LKSCH_SHARE), 0);
    EXPECT_EQ(e.queue(), "53|3");
  }
}

TEST(SchemaLock, QueuedWakeUpWakesAShareRunOrOneExclusive) {
  SchemaEnv e;
  e.env.pub.schlockwq = 1;
  ASSERT_EQ(e.sch(1, LKSCH_SHARE), 0);
  ASSERT_EQ(e.sch(2, LKSCH_EXCL), LK_QUEUED);
  // With an exclusive request queued, a new share request queues behind it.
  EXPECT_EQ(e.sch(3, LKSCH_SHARE), LK_QUEUED);
  EXPECT_EQ(e.slots[3].uc_waitHolder, 2);  // the tail it queued behind
  ASSERT_EQ(e.sch(4, LKSCH_SHARE), LK_QUEUED);
  ASSERT_EQ(e.sch(5, LKSCH_EXCL), LK_QUEUED);
  ASSERT_EQ(e.sch(6, LKSCH_SHARE), LK_QUEUED);
  EXPECT_EQ(e.queue(), "23456|6");
  e.events();
  // The last share release wakes the exclusive requester alone.
  EXPECT_EQ(e.sch(1, LKSCH_REL_SHARE), 0);
  EXPECT_EQ(e.events(), "k2");
  EXPECT_EQ(e.queue(), "3456|6");
  EXPECT_EQ(e.sch(2, LKSCH_EXCL), 0);
  // Its release wakes the run of share requesters up to the next exclusive one.
  EXPECT_EQ(e.sch(2, LKSCH_REL_EXCL), 0);
  EXPECT_EQ(e.events(), "k3 k4");
  EXPECT_EQ(e.queue(), "56|6");
  // Woken for it, they pass the queue that is not empty; user 7, not woken, queues.
  EXPECT_EQ(e.sch(3, LKSCH_SHARE), LKSCH_CHANGED);
  EXPECT_EQ(e.sch(4, LKSCH_SHARE), LKSCH_CHANGED);
  EXPECT_EQ(e.sch(7, LKSCH_SHARE), LK_QUEUED);
  EXPECT_EQ(e.queue(), "567|7");
  // The same queue without -schlockwq: a share request beside share holders
  // is granted whatever waits (user 1 too saw the exclusive release).
  e.env.pub.schlockwq = 0;
  EXPECT_EQ(e.sch(1, LKSCH_SHARE), LKSCH_CHANGED);
  // And every queued user is woken.
  EXPECT_EQ(e.sch(1, LKSCH_REL_SHARE), 0);  // three holders: nobody yet
  EXPECT_EQ(e.sch(3, LKSCH_REL_SHARE), 0);  // one left
  EXPECT_EQ(e.events(), "k5 k6 k7");
  EXPECT_EQ(e.queue(), "|");
}

// A user that ends (its wait given up) leaves the schema queue with its
// locks: left on it, a queued exclusive request of a user who is gone held
// every later share request behind it with -schlockwq, and the release
// that should have let them in woke the gone user alone. A user woken and
// gone without asking again wakes the queue it would have let in.
TEST(SchemaLock, AUserThatEndsLeavesTheQueue) {
  {
    SCOPED_TRACE("queued and gone");
    SchemaEnv e;
    e.env.pub.schlockwq = 1;
    ASSERT_EQ(e.sch(1, LKSCH_SHARE), 0);
    ASSERT_EQ(e.sch(2, LKSCH_EXCL), LK_QUEUED);
    ASSERT_EQ(e.sch(4, LKSCH_SHARE), LK_QUEUED);
    EXPECT_EQ(e.queue(), "24|4");
    e.events();
    // User 4 waited only behind user 2's request: it is woken and let in.
    EXPECT_EQ(lkresync(e.as(2)), 0);
    EXPECT_EQ(e.events(), "k4");
    EXPECT_EQ(e.queue(), "|");
    EXPECT_EQ(e.sch(3, LKSCH_SHARE), 0);
    EXPECT_EQ(e.sch(4, LKSCH_SHARE), 0);
    // An exclusive request queued behind the gone one stays until the
    // shares are released, and is woken then, not the gone user.
    ASSERT_EQ(e.sch(5, LKSCH_EXCL), LK_QUEUED);
    ASSERT_EQ(e.sch(2, LKSCH_EXCL), LK_QUEUED);
    EXPECT_EQ(e.queue(), "52|2");
    e.events();
    EXPECT_EQ(lkresync(e.as(2)), 0);
    EXPECT_EQ(e.events(), "");
    EXPECT_EQ(e.queue(), "5|5");
    for (int u : {1, 3, 4}) EXPECT_EQ(e.sch(u, LKSCH_REL_SHARE), 0);
    EXPECT_EQ(e.events(), "k5");
    EXPECT_EQ(e.sch(5, LKSCH_EXCL), 0);
  }
  {
    SCOPED_TRACE("woken and gone");
    SchemaEnv e;
    e.env.pub.schlockwq = 1;
    ASSERT_EQ(e.sch(1, LKSCH_SHARE), 0);
    ASSERT_EQ(e.sch(2, LKSCH_EXCL), LK_QUEUED);
    ASSERT_EQ(e.sch(3, LKSCH_SHARE), LK_QUEUED);
    ASSERT_EQ(e.sch(1, LKSCH_REL_SHARE), 0);
    EXPECT_EQ(e.events(), "k2");
    EXPECT_EQ(e.queue(), "3|3");
    // User 2 ends instead of asking again: nothing is held, and user 3
    // would sleep until some other release.
    EXPECT_EQ(lkresync(e.as(2)), 0);
    EXPECT_EQ(e.events(), "k3");
    EXPECT_EQ(e.queue(), "|");
    EXPECT_EQ(e.sch(3, LKSCH_SHARE), 0);
  }
  {
    SCOPED_TRACE("holding, queued for more and gone");
    SchemaEnv e;
    ASSERT_EQ(e.sch(1, LKSCH_SHARE), 0);
    ASSERT_EQ(e.sch(2, LKSCH_SHARE), 0);
    ASSERT_EQ(e.sch(2, LKSCH_EXCL), LK_QUEUED);  // user 1 shares too
    EXPECT_EQ(lkresync(e.as(2)), 0);
    EXPECT_EQ(e.queue(), "|");
    EXPECT_EQ(e.check(2), 0);
    EXPECT_EQ(e.env.pub.schlkCount[0], 1);
    EXPECT_EQ(e.sch(3, LKSCH_EXCL), LK_QUEUED);  // user 1 still shares
    EXPECT_EQ(e.queue(), "3|3");
  }
}

// The object-lock call whose schema wait ends without the lock answers the
// wait's failure and is off the queue: nobody asks again for it, and left
// there it would hold every later share request behind it (with
// -schlockwq) and take the wake-up meant for them.
TEST(SchemaLock, AnObjectLockWhoseWaitFailsLeavesTheQueue) {
  for (uint32_t mode : {LK_X, LK_S}) {
    SCOPED_TRACE(mode);
    SchemaEnv e;
    e.env.pub.schlockwq = 1;
    ASSERT_EQ(e.sch(1, mode == LK_X ? LKSCH_SHARE : LKSCH_EXCL), 0);
    EXPECT_EQ(dbObjectLock(e.as(2), 0, DSMOBJECT_SCHEMA, 0, mode, "schema"), LK_INTERRUPTED);
    EXPECT_EQ(e.queue(), "|");
    EXPECT_EQ(e.check(2), 0);
    e.events();
    if (mode == LK_X) {
      // Nothing stands before a new share request.
      EXPECT_EQ(e.sch(3, LKSCH_SHARE), 0);
      EXPECT_EQ(e.sch(3, LKSCH_REL_SHARE), 0);
      ASSERT_EQ(e.sch(1, LKSCH_REL_SHARE), 0);
    } else {
      ASSERT_EQ(e.sch(3, LKSCH_SHARE), LK_QUEUED);
      ASSERT_EQ(e.sch(1, LKSCH_REL_EXCL), 0);
    }
    // A release wakes only users that still wait.
    EXPECT_EQ(e.events().find("k2"), std::string::npos);
  }
}

TEST(SchemaLock, QueuedWakeUpPassesOverTimedOutUsers) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> queue;  // (user, request code), head first
    std::vector<int> timedOut;
    std::vector<std::string> rounds;  // per call: "woken|queue|tail"
  };
  const std::vector<Case> cases = {
      {"share run, a timed-out share inside it, stops before exclusive",
       {{1, 9}, {2, 9}, {3, 9}, {4, 10}, {5, 9}},
       {2},
       {"13|245|5", "4|25|5", "5|2|2", "|2|2"}},
      {"exclusive at the head goes alone",
       {{1, 10}, {2, 9}, {3, 9}},
       {},
       {"1|23|3", "23||", "||"}},
      {"timed-out exclusive at the head is passed over",
       {{1, 10}, {2, 10}, {3, 9}},
       {1},
       {"2|13|3", "3|1|1"}},
      {"timed-out tail stays the tail",
       {{1, 9}, {2, 9}},
       {2},
       {"1|2|2", "|2|2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SchemaEnv e;
    e.env.pub.schlockwq = 1;
    ASSERT_EQ(e.sch(7, LKSCH_EXCL), 0);
    for (auto [u, code] : c.queue) ASSERT_EQ(e.sch(u, code), LK_QUEUED);
    for (int u : c.timedOut) e.slots[u].uc_waitFlags |= LKSCH_TIMED_OUT;
    e.events();
    for (const std::string& expect : c.rounds) {
      const int n = dblkschWakeUp(e.as(7));
      std::string woken;
      int k = 0;
      const lkStandinEvent* ev = lkStandinEvents(&k);
      for (int i = 0; i < k; ++i) woken += std::to_string(ev[i].user);
      lkStandinClear();
      EXPECT_EQ(n, static_cast<int>(woken.size()));
      EXPECT_EQ(woken + "|" + e.queue(), expect);
    }
  }
}

TEST(SchemaLock, ExclusiveReleaseMarksEveryUserOnce) {
  SchemaEnv e;
  e.slots[6].uc_inuse = 0;
  ASSERT_EQ(e.sch(1, LKSCH_SHARE), 0);
  ASSERT_EQ(e.sch(1, LKSCH_REL_SHARE), 0);
  ASSERT_EQ(e.sch(2, LKSCH_EXCL), 0);
  ASSERT_EQ(e.sch(2, LKSCH_REL_EXCL), 0);
  for (int u = 1; u < kUsers; ++u) {
    SCOPED_TRACE(u);
    EXPECT_EQ(e.slots[u].uc_schChanged, u == 6 ? 0 : LKSCH_CHANGED);
  }
  // Each user's next share grant returns the mark, the one after it 0.
  for (int u : {1, 2, 3}) {
    SCOPED_TRACE(u);
    EXPECT_EQ(e.sch(u, LKSCH_SHARE), LKSCH_CHANGED);
    EXPECT_EQ(e.sch(u, LKSCH_REL_SHARE), 0);
    EXPECT_EQ(e.sch(u, LKSCH_SHARE), 0);
    EXPECT_EQ(e.sch(u, LKSCH_REL_SHARE), 0);
  }
  // An exclusive grant neither returns nor clears it.
  EXPECT_EQ(e.sch(4, LKSCH_EXCL), 0);
  EXPECT_EQ(e.slots[4].uc_schChanged, LKSCH_CHANGED);
  EXPECT_EQ(e.sch(4, LKSCH_REL_EXCL), 0);
  EXPECT_EQ(e.sch(1, LKSCH_SHARE), LKSCH_CHANGED);
}

// Only an exclusive release empties the mandatory-field cache: its entries
// go, its bucket array stays.
TEST(SchemaLock, ExclusiveReleaseEmptiesTheMandatoryFieldCache) {
  SchemaEnv e;
  dsmContext* ctx = e.as(1);
  auto entries = [&] {
    int n = 0;
    const uint64_t* b = dbmandBuckets(ctx);
    for (int i = 0; b && i < DBMAND_BUCKETS; ++i)
      for (uint64_t q = b[i]; q; q = dbmandAt(ctx, q)->qnext) ++n;
    return n;
  };
  for (int16_t t : {5, -5, 58}) {
    dbmandEntry tmpl{};
    tmpl.table = t;
    tmpl.key = t * 10;
    ASSERT_NE(dbmandInsert(ctx, tmpl, nullptr, 0), nullptr);
  }
  ASSERT_EQ(entries(), 3);
  ASSERT_EQ(e.sch(1, LKSCH_SHARE), 0);
  ASSERT_EQ(e.sch(1, LKSCH_EXCL), 0);
  ASSERT_EQ(e.sch(1, LKSCH_REL_SHARE), 0);
  EXPECT_EQ(entries(), 3);  // a share release leaves it
  ASSERT_EQ(e.sch(1, LKSCH_REL_EXCL), 0);
  EXPECT_EQ(entries(), 0);
  EXPECT_NE(dbmandBuckets(ctx), nullptr);
  dbmandFree(ctx);
}

TEST(SchemaLock, NoTransactionFlagMakesExclusiveANoOp) {
  SchemaEnv e;
  e.slots[1].uc_ero = 1;
  EXPECT_EQ(e.sch(1, LKSCH_EXCL), 0);
  EXPECT_EQ(e.check(1), 0);
  EXPECT_EQ(e.env.pub.schlkCount[1], 0);
  EXPECT_EQ(e.sch(1, LKSCH_REL_EXCL), 0);  // not held, yet no complaint
  EXPECT_EQ(e.sch(1, LKSCH_REL_CLEANUP), 0);
  // Share is taken as always.
  EXPECT_EQ(e.sch(1, LKSCH_SHARE), 0);
  EXPECT_EQ(e.check(1), 4);
  // The replication agent is not excused.
  e.slots[2].uc_ero = 1;
  e.slots[2].uc_usertype = 0x0A00;
  EXPECT_EQ(e.sch(2, LKSCH_EXCL), LK_QUEUED);
  EXPECT_EQ(e.sch(3, LKSCH_REL_EXCL), LKSCH_NOT_HELD);
}

struct PluginWait {
  std::vector<std::string> seen;
};
PluginWait* gPluginWait = nullptr;

void recordPluginWait(dsmContext* c) {
  gPluginWait->seen.push_back(std::to_string(c->pusrctl->uc_usrnum) + ":" +
                              std::to_string(c->pusrctl->uc_wait));
  c->pusrctl->uc_wait = 0;  // the plug-in's answer
}

TEST(SchemaLock, ActivePluginHearsOfExclusiveGrantsAndReleases) {
  SchemaEnv e;
  PluginWait w;
  gPluginWait = &w;
  dblkschSetPluginWait(recordPluginWait);
  constexpr int32_t kHandle = 0x10003;
  pmTestRegister(PM_PLUGIN_REPLICATION, 0x10004, kHandle);
  ASSERT_EQ(e.sch(3, LKSCH_SHARE), 0);
  ASSERT_EQ(e.sch(3, LKSCH_EXCL), 0);
  EXPECT_EQ(w.seen, std::vector<std::string>{"3:23"});
  int16_t type = 0, value = 0;
  uint8_t payload[PM_MSG_PAYLOAD];
  ASSERT_EQ(pmRecvMsg(nullptr, kHandle, &type, &value, payload), 0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(value, 32);
  // The payload read independently: QP, wait-chain word, user number, 10.
  const std::string script =
      "import struct,sys\n"
      "b=bytes.fromhex(sys.argv[1])\n"
      "q,n,u,pad,ten=struct.unpack_from('<QQhHi',b,0)\n"
      "print(q,n,u,pad,ten,b[24:].count(0))\n";
  std::string hex;
  char h[3];
  for (uint8_t b : payload) {
    std::snprintf(h, sizeof h, "%02x", b);
    hex += h;
  }
  EXPECT_EQ(daktest::python("import sys\nsys.argv=['p','" + hex + "']\n" + script),
            std::to_string(reinterpret_cast<uint64_t>(&e.slots[3])) + " 0 3 0 10 40\n");
  // Share grants send nothing; the exclusive release sends 33 with its code.
  EXPECT_EQ(pmRecvMsg(nullptr, kHandle, &type, &value, payload), PM_QUEUE_EMPTY);
  ASSERT_EQ(e.sch(3, LKSCH_REL_CLEANUP), 0);
  ASSERT_EQ(pmRecvMsg(nullptr, kHandle, &type, &value, payload), 0);
  EXPECT_EQ(value, 33);
  int32_t code;
  std::memcpy(&code, payload, 4);
  EXPECT_EQ(code, LKSCH_REL_EXCL);
  for (int i = 4; i < PM_MSG_PAYLOAD; ++i) ASSERT_EQ(payload[i], 0) << i;
  ASSERT_EQ(e.sch(3, LKSCH_REL_SHARE), 0);
  EXPECT_EQ(pmRecvMsg(nullptr, kHandle, &type, &value, payload), PM_QUEUE_EMPTY);
  EXPECT_TRUE(e.env.messages.empty());
}

TEST(SchemaLock, PluginStatusDecidesWhetherItIsAsked) {
  struct Case {
    const char* what;
    int32_t status, handle;
    int sendResult;
    int result;
    int message;       // numbered message written, 0 none
    bool held;         // user 1 holds the exclusive lock afterwards
    int waits;         // plug-in waits
  };
  const std::vector<Case> cases = {
      {"absent", -1, 0, 0, 0, 0, true, 0},
      {"registered, not active", 0x00005, 0x10001, 0, 0, 0, true, 0},
      {"active without a handle", 0x10004, 0, 0, LKSCH_NO_PLUGIN_HANDLE, 10212, false, 0},
      {"active, refuses messages", 0x10004, 0x10002, -1017, -1017, 10213, false, 0},
      {"active", 0x10005, 0x10002, 0, 0, 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SchemaEnv e;
    PluginWait w;
    gPluginWait = &w;
    dblkschSetPluginWait(recordPluginWait);
    pmTestRegister(PM_PLUGIN_REPLICATION, c.status, c.handle, c.sendResult);
    // Share requests ask for the plug-in's handle too, but send nothing.
    ASSERT_EQ(e.sch(4, LKSCH_SHARE), c.message == 10212 ? LKSCH_NO_PLUGIN_HANDLE : 0);
    if (c.message != 10212) {
      ASSERT_EQ(e.sch(4, LKSCH_REL_SHARE), 0);
    }
    EXPECT_EQ(e.sch(1, LKSCH_EXCL), c.result);
    EXPECT_EQ(e.check(1) == 16, c.held);
    EXPECT_EQ(e.env.pub.schlkCount[1], c.held ? 1 : 0);
    EXPECT_EQ(static_cast<int>(w.seen.size()), c.waits);
    EXPECT_EQ(e.slots[1].uc_wait, 0);
    if (c.message) {
      EXPECT_EQ(e.env.count(c.message), c.message == 10212 ? 2 : 1);
      const sttest::Message* m = e.env.find(c.message);
      ASSERT_NE(m, nullptr);
      if (c.message == 10213) {
        EXPECT_EQ(m->args, (std::vector<std::string>{"-1017", std::to_string(c.handle)}));
      }
    } else {
      EXPECT_TRUE(e.env.messages.empty());
    }
  }
}

// A message that cannot be sent leaves no lock held: a failed release
// message after the release, a failed grant message takes the grant back.
TEST(SchemaLock, FailedMessagesLeaveNoLockHeld) {
  SchemaEnv e;
  PluginWait w;
  gPluginWait = &w;
  dblkschSetPluginWait(recordPluginWait);
  pmTestRegister(PM_PLUGIN_REPLICATION, 0x10004, 0x10002);
  ASSERT_EQ(e.sch(1, LKSCH_EXCL), 0);
  ASSERT_EQ(e.sch(2, LKSCH_EXCL), LK_QUEUED);
  pmTestRegister(PM_PLUGIN_REPLICATION, 0x10004, 0x10002, -1018);
  ASSERT_EQ(e.sch(1, LKSCH_REL_EXCL), -1018);  // released, but the message failed
  EXPECT_EQ(e.check(1), 0);
  EXPECT_EQ(e.sch(2, LKSCH_EXCL), -1018);
  EXPECT_EQ(e.check(2), 0);
  EXPECT_EQ(e.env.count(10213), 2);
  EXPECT_EQ(e.env.pub.schlkCount[1], 0);
  pmTestRegister(PM_PLUGIN_REPLICATION, 0x10004, 0x10002);
  EXPECT_EQ(e.sch(3, LKSCH_EXCL), 0);
  EXPECT_EQ(w.seen, (std::vector<std::string>{"1:23", "3:23"}));
}

// ---- the table-lock note and the `_Db` guard ----

TEST(TableLockNote, LayoutAndReplay) {
  uint8_t note[RL_TBLLK_LEN];
  std::memset(note, 0xee, sizeof note);
  lkBuildTableLockNote(note, -67, 0xffff0000u | 0x2000 | LK_X);
  std::string hex;
  char h[3];
  for (uint8_t b : note) {
    std::snprintf(h, sizeof h, "%02x", b);
    hex += h;
  }
  const std::string script =
      "import struct,sys\n"
      "b=bytes.fromhex(sys.argv[1])\n"
      "ln,code,flags,trid,dbkey,area,upd,jb,ver,jo,op=struct.unpack_from('>BBHIqIIIBHB',b,0)\n"
      "req,table,zero=struct.unpack_from('<IhH',b,32)\n"
      "print(ln,code,flags,trid,dbkey,area,upd,jb,ver,jo,op,hex(req),table,zero)\n";
  EXPECT_EQ(daktest::python("import sys\nsys.argv=['p','" + hex + "']\n" + script),
            "40 77 3 0 0 0 0 0 1 0 1 0x2010 -67 0\n");
  EXPECT_STREQ(prldisp[RL_TBLLK].name, "RL_TBLLK");
  EXPECT_EQ(prldisp[RL_TBLLK].undoFn, &rlnull);

  // Replay through the dispatch table, outside recovery and in each phase.
  logtest::LogPool lp;
  dsmContext* ctx = lp.p.as(2);
  lkStandinClear();
  struct Phase {
    uint8_t phase;
    int requests;
  };
  for (const Phase ph : {Phase{0, 1}, Phase{1, 0}, Phase{2, 1}, Phase{3, 1}}) {
    SCOPED_TRACE(int{ph.phase});
    rlBiCtl(ctx)->warmStart = ph.phase;
    prldisp[RL_TBLLK].doFn(ctx, note, nullptr, 0, nullptr);
    int n = 0;
    const lkStandinEvent* ev = lkStandinEvents(&n);
    ASSERT_EQ(n, ph.requests);
    if (n) {
      EXPECT_EQ(ev[0].what, 'l');
      EXPECT_EQ(ev[0].user, 2);
      EXPECT_EQ(ev[0].name.table, -67);
      EXPECT_EQ(ev[0].name.rowid, 0);
      EXPECT_EQ(ev[0].code, LK_KIND_TABLE);
      EXPECT_EQ(ev[0].request, 0x2000u | LK_X);
    }
    lkStandinClear();
  }
  rlBiCtl(ctx)->warmStart = 0;
  EXPECT_EQ(lkUndoTableLock(ctx, note), 0);
  int n = 0;
  const lkStandinEvent* ev = lkStandinEvents(&n);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(ev[0].what, 'r');
  EXPECT_EQ(ev[0].name.table, -67);
  EXPECT_EQ(ev[0].name.rowid, 0);
  lkStandinClear();
}

// A table-lock note read back from the log cut short stops the redo (17292,
// naming its length) before a lock is asked for: its request word and table
// would otherwise be read past its end. In a buffer of exactly its length,
// as the log's reader hands it over.
TEST(TableLockNote, ADamagedNoteIsRefusedBeforeAnyLock) {
  struct Case {
    const char* what;
    uint8_t length;
    uint32_t dlen;
    const char* field;
    long long value;
  } cases[] = {
      {"cut to its header", RL_HDR_SIZE, 0, "length", RL_HDR_SIZE},
      {"cut inside the table", RL_TBLLK_LEN - 3, 0, "length", RL_TBLLK_LEN - 3},
      {"one byte too long", RL_TBLLK_LEN + 1, 0, "length", RL_TBLLK_LEN + 1},
      {"cut, with data", RL_TBLLK_LEN - 4, 4, "length", RL_TBLLK_LEN - 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const auto end = daktest::forkChild([&] {
      logtest::LogPool lp;
      lp.p.env.echo = true;
      dsmContext* ctx = lp.p.as(2);
      rlBiCtl(ctx)->warmStart = 2;
      lkStandinClear();
      uint8_t full[RL_TBLLK_LEN + 1] = {};
      lkBuildTableLockNote(full, -67, LK_X);
      full[RLN_LEN] = k.length;
      std::vector<uint8_t> note(full, full + k.length);
      const uint8_t data[4] = {};
      prldisp[RL_TBLLK].doFn(ctx, note.data(), nullptr, k.dlen, k.dlen ? data : nullptr);
      int n = 0;
      lkStandinEvents(&n);
      std::printf("RETURNED %d\n", n);
    });
    const std::string said =
        "MSG 17292 |RL_TBLLK|0|0|" + std::string(k.field) + "|" + std::to_string(k.value) + "\n";
    EXPECT_NE(end.out.find(said), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  }
}

// The undo reads the same two fields: a note of another length releases
// nothing and says so, where it read the table past a short note's end and
// released whatever lock the bytes there named.
TEST(TableLockNote, TheUndoOfADamagedNoteReleasesNothing) {
  logtest::LogPool lp;
  dsmContext* ctx = lp.p.as(2);
  for (const uint8_t length : {uint8_t(RL_HDR_SIZE), uint8_t(RL_TBLLK_LEN - 3), uint8_t(RL_TBLLK_LEN + 1)}) {
    SCOPED_TRACE(int(length));
    uint8_t full[RL_TBLLK_LEN + 1] = {};
    lkBuildTableLockNote(full, -67, LK_X);
    full[RLN_LEN] = length;
    const std::vector<uint8_t> note(full, full + length);
    lkStandinClear();
    EXPECT_NE(lkUndoTableLock(ctx, note.data()), 0);
    int n = -1;
    lkStandinEvents(&n);
    EXPECT_EQ(n, 0);
  }
  // A sound note's undo releases its table's lock.
  uint8_t sound[RL_TBLLK_LEN] = {};
  lkBuildTableLockNote(sound, -67, LK_X);
  lkStandinClear();
  EXPECT_EQ(lkUndoTableLock(ctx, sound), 0);
  int n = 0;
  lkStandinEvents(&n);
  EXPECT_EQ(n, 1);
}

TEST(TableLockNote, DbGuardAndItsExemptions) {
  struct Case {
    const char* what;
    int32_t table;
    int64_t rowid;
    uint32_t request;
    uint8_t schemaUpdate;
    int32_t exemption;
    int schemaLock;  // code granted first, 0 none
    const char* events;
  };
  const std::vector<Case> cases = {
      {"X on a _File row while updating the schema", -1, 5, 0x2000 | LK_X, 1, 0, 0,
       "l1:-6,0:1:8194 "},
      {"_Field", -2, 5, LK_X, 1, 0, 0, "l1:-6,0:1:2 "},
      {"_Index", -3, 5, LK_X, 1, 0, 0, "l1:-6,0:1:2 "},
      {"_Sequence", -67, 5, LK_X, 1, 0, 0, "l1:-6,0:1:2 "},
      {"_Index-Field is not guarded", -4, 5, LK_X, 1, 0, 0, ""},
      {"a user table", 5, 5, LK_X, 1, 0, 0, ""},
      {"share request", -1, 5, LK_S, 1, 0, 0, ""},
      {"not updating the schema", -1, 5, LK_X, 0, 0, 0, ""},
      {"the table's own lock", -1, 0, LK_X, 1, 0, 0, ""},
      {"exempt utility", -1, 5, LK_X, 1, 1, 0, ""},
      {"exclusive schema holder", -1, 5, LK_X, 1, 0, LKSCH_EXCL, ""},
      {"share schema holder is guarded", -1, 5, LK_X, 1, 0, LKSCH_SHARE, "l1:-6,0:1:2 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SchemaEnv e;
    dsmContext* ctx = e.as(1);
    e.slots[1].uc_schemaUpdate = c.schemaUpdate;
    e.env.db.utilExemption = c.exemption;
    if (c.schemaLock) {
      ASSERT_GE(dblksch(ctx, c.schemaLock), 0);
    }
    e.events();
    int need = 0;
    const lkname name{c.table, c.rowid};
    EXPECT_EQ(lkTableIntentLock(ctx, &name, c.request, &need, "row"), 0);
    EXPECT_EQ(need, 1);
    const std::string ev = e.events();
    EXPECT_EQ(ev.empty() ? "" : ev + " ", c.events);
  }
}

TEST(TableLockNote, CheckReturnsWithoutALockTable) {
  SchemaEnv e;
  lkTableLockCheck(e.as(1));
  EXPECT_EQ(e.events(), "");
  EXPECT_TRUE(e.env.messages.empty());
}

}  // namespace
