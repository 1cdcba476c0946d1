// Tests of the user-control slots on real segments and semaphore sets: the
// round-robin hand-out of wait semaphores, the slot search of every kind of
// user (including slots without a semaphore, a full table and a shutdown
// under way), what a take and a free do to a slot and the counters, a slot
// taken by a forked process, and the server entries.
#include <gtest/gtest.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <cstring>

#include "engine/env/latch.h"
#include "engine/env/semenv.h"
#include "engine/env/usrctl.h"
#include "engine/storage/bkio.h"
#include "support/forked.h"
#include "support/hang.h"

namespace dak {
namespace {

using envtest::IpcIds;
using envtest::saw;
using envtest::ScratchDb;
using envtest::SemEnv;
using envtest::seen;

struct Assigned {
  int32_t semid;
  int16_t semnum;
  bool operator==(const Assigned&) const = default;
};

std::vector<Assigned> assign(int32_t slots, std::vector<semIdEntry> sets) {
  std::vector<usrctl> table(slots);
  for (usrctl& u : table) u.uc_semid = -1, u.uc_semnum = -1;
  dbAssignSemaphores(table.data(), slots, sets.data(), int32_t(sets.size()));
  std::vector<Assigned> out;
  for (const usrctl& u : table) out.push_back({u.uc_semid, u.uc_semnum});
  return out;
}

TEST(UserSlots, WaitSemaphoresAreHandedOutRoundRobin) {
  // One set of 10 for 13 slots: numbers 3 to 9 for slots 0 to 6, none after.
  {
    const auto got = assign(13, {{10, 100}});
    for (int i = 0; i < 13; ++i)
      EXPECT_EQ(got[i], (i < 7 ? Assigned{100, int16_t(i + 3)} : Assigned{-1, -1})) << i;
  }
  // Three sets of 5: the last set is left out; slots alternate between sets
  // 0 and 1, numbers 0, 0, 1, 1, ...; ten slots get one.
  {
    const auto got = assign(12, {{5, 200}, {5, 201}, {5, 202}});
    for (int i = 0; i < 12; ++i)
      EXPECT_EQ(got[i], (i < 10 ? Assigned{200 + i % 2, int16_t(i / 2)} : Assigned{-1, -1})) << i;
  }
  // -semsets 3 with 20 slots: two user sets of 10 cover every slot.
  {
    const auto got = assign(20, {{10, 300}, {10, 301}, {0, -1}});
    for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], (Assigned{300 + i % 2, int16_t(i / 2)})) << i;
  }
  // Sets of different sizes: a set whose count is not above the number is
  // skipped, the larger one goes on alone.
  {
    const auto got = assign(6, {{1, 400}, {4, 401}, {0, -1}});
    const std::vector<Assigned> want = {{400, 0}, {401, 0}, {401, 1}, {401, 2}, {401, 3}, {-1, -1}};
    EXPECT_EQ(got, want);
  }
}

TEST(UserSlots, RealSetsAreHandedOutToTheTable) {
  for (int32_t semsets : {1, 3}) {
    SCOPED_TRACE("semsets " + std::to_string(semsets));
    ScratchDb f;
    IpcIds ids;
    SemEnv e(f.path, 20, 0, semsets);
    ASSERT_EQ(e.create(ids), 0) << "no System V semaphores";
    ASSERT_EQ(dbualloc(&e.ctx), 0);
    const usrctl* s = dbUsrctlTable(&e.ctx);
    ASSERT_NE(s, nullptr);
    const semIdEntry* t = e.db.psemids;
    for (int i = 0; i < 20; ++i) {
      const Assigned want = semsets == 1 ? Assigned{e.login(), int16_t(i + 3)}
                                         : Assigned{t[i % 2].semid, int16_t(i / 2)};
      EXPECT_EQ((Assigned{s[i].uc_semid, s[i].uc_semnum}), want) << i;
      // The semaphore exists in the system.
      EXPECT_GE(semctl(s[i].uc_semid, s[i].uc_semnum, GETVAL), 0) << i;
    }
    semDelete(&e.ctx);
    shmDetach(&e.ctx, true);
  }
}

constexpr int kShutdown = 16, kSelf = 4, kRemote = 8, kServer = 2, kBroker = 1;

// A database of -n 10 with 3 server slots: N = 13, M = 3.
struct SlotDb {
  ScratchDb f;
  IpcIds ids;
  SemEnv e{f.path, 13, 3, 1};
  bool ok = false;
  // With a latch area in the segments, laid after the tables (renting from
  // the shared pool takes a latch, which needs a user): a take returns
  // holding latch 2.
  SlotDb() {
    ok = e.create(ids) == 0 && semRdyLog(&e.ctx) == 0 && dbualloc(&e.ctx) == 0 &&
         latalloc(&e.ctx) == 0;
    if (ok) latseto(&e.ctx);
  }
  ~SlotDb() {
    semDelete(&e.ctx);
    shmDetach(&e.ctx, true);
  }
  usrctl* slots() { return dbUsrctlTable(&e.ctx); }
  // Connects a user of `type` as a caller does: under the login semaphore,
  // which a refusal gives back. The slot number, or -1.
  int take(int type) {
    if (semLockLog(&e.ctx, 1) != 0) return -2;
    usrctl* u = dbGetUsrctl(&e.ctx, type);
    if (!u) return e.ctx.loginCount == 0 ? -1 : -3;  // -3: the refusal kept it
    if (e.db.plattbl && !(u->uc_latchMask & (1u << MTL_USR))) return -4;
    latunlatch(&e.ctx, MTL_USR);
    if (u->uc_latchMask != 0 || u->uc_latchDepth != 0) return -5;
    semUnlkLog(&e.ctx);
    return u - slots();
  }
  void free(int slot) { dbDelUsrctl(&e.ctx, &slots()[slot]); }
};

struct Step {
  const char* what;
  int type;        // user type to connect; 0: free `slot`
  int slot;        // expected slot, or the one to free
  const char* refusal;  // expected message when refused
};

void runSteps(SlotDb& d, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    seen.clear();
    if (s.type == 0) {
      d.free(s.slot);
      EXPECT_FALSE(d.slots()[s.slot].uc_inuse);
      continue;
    }
    const int got = d.take(s.type);
    if (s.refusal) {
      EXPECT_EQ(got, -1);
      EXPECT_TRUE(saw(s.refusal)) << (seen.empty() ? "" : seen.back());
    } else {
      EXPECT_EQ(got, s.slot);
      EXPECT_FALSE(saw("#5291") || saw("#1195") || saw("#1384"));
    }
    // The login semaphore is free again whatever happened.
    EXPECT_EQ(semctl(d.e.login(), SEM_LOGIN, GETVAL), 1);
  }
}

TEST(UserSlots, SlotSearchOfEveryKindOfUser) {
  {
    SlotDb d;
    ASSERT_TRUE(d.ok) << "no System V shared memory or semaphores";
    for (int i = 0; i < 13; ++i) ASSERT_GE(d.slots()[i].uc_semid, 0) << i;
    runSteps(d, {
        {"broker: slot 0", kBroker, 0, nullptr},
        {"server: from 1 up", kServer, 1, nullptr},
        {"server", kServer, 2, nullptr},
        {"server: none below M", kServer, -1, "#5291"},
        {"self-service: from M up", kSelf, 3, nullptr},
        {"self-service", kSelf, 4, nullptr},
        {"remote: from N - 2 down", kRemote, 11, nullptr},
        {"remote", kRemote, 10, nullptr},
        {"shutdown: first free from M", kShutdown, 5, nullptr},
        {"free a self-service slot", 0, 4, nullptr},
        {"self-service takes the freed slot", kSelf, 4, nullptr},
        {"self-service", kSelf, 6, nullptr},
        {"self-service", kSelf, 7, nullptr},
        {"self-service", kSelf, 8, nullptr},
        {"self-service", kSelf, 9, nullptr},
        {"self-service: slot N - 1 is the shutdown user's", kSelf, -1, "#5291"},
        {"remote: none free above M - 1", kRemote, -1, "#5291"},
        {"shutdown: slot N - 1", kShutdown, 12, nullptr},
        {"shutdown: table full", kShutdown, -1, "#5291"},
    });
    // A remote slot whose user holds a transaction is not freed, and a free
    // slot holding a transaction is not given to a remote client.
    d.slots()[10].uc_task = 77;
    d.free(10);
    EXPECT_TRUE(d.slots()[10].uc_inuse);
    d.slots()[10].uc_inuse = 0;  // as recovery would leave it
    runSteps(d, {{"remote: a free slot with a transaction is passed over", kRemote, -1, "#5291"}});
    d.slots()[10].uc_task = 0;
    runSteps(d, {{"remote takes it once the transaction is gone", kRemote, 10, nullptr}});
  }
  {
    // Slots 7 to 12 without a semaphore, as when the sets ran short.
    SlotDb d;
    ASSERT_TRUE(d.ok);
    const semIdEntry shortSet{10, d.e.login()};
    for (int i = 0; i < 13; ++i) d.slots()[i].uc_semid = -1, d.slots()[i].uc_semnum = -1;
    dbAssignSemaphores(d.slots(), 13, &shortSet, 1);
    runSteps(d, {
        {"self-service", kSelf, 3, nullptr},
        {"self-service", kSelf, 4, nullptr},
        {"self-service", kSelf, 5, nullptr},
        {"self-service", kSelf, 6, nullptr},
        {"self-service: slot 7 has no semaphore", kSelf, -1, "#1195"},
        {"shutdown: down from slot 7 to a free one with a semaphore", kShutdown, 2, nullptr},
        {"remote: slot 11 has no semaphore", kRemote, -1, "#1195"},
        {"shutdown", kShutdown, 1, nullptr},
        {"shutdown: none left with a semaphore", kShutdown, -1, "#1195"},
    });
  }
  {
    // A slot whose wait semaphore cannot be cleared (a number past its set)
    // is refused as a slot without one is: the login semaphore given back,
    // the slot not in use. Before, the refusal kept the login semaphore and
    // every other connection waited for this process to end.
    SlotDb d;
    ASSERT_TRUE(d.ok);
    d.slots()[3].uc_semnum = 999;
    runSteps(d, {{"self-service: its semaphore cannot be set", kSelf, -1, "#10839"}});
    EXPECT_FALSE(d.slots()[3].uc_inuse);
    EXPECT_EQ(d.e.ctx.pusrctl, nullptr);
  }
  {
    // A shutdown under way refuses everyone but a shutdown user.
    SlotDb d;
    ASSERT_TRUE(d.ok);
    d.e.db.pdbpub->shutdownFlag = 1;
    runSteps(d, {
        {"self-service during shutdown", kSelf, -1, "#1384"},
        {"remote during shutdown", kRemote, -1, "#1384"},
        {"shutdown user during shutdown", kShutdown, 3, nullptr},
    });
    latctl* area = d.e.db.plattbl;
    d.e.db.plattbl = nullptr;
    runSteps(d, {{"self-service (no latch area: not refused)", kSelf, 4, nullptr}});
    d.e.db.plattbl = area;
    // In shutdown state 2 a freed slot is marked for removal, even with a
    // transaction, and is not given out again.
    d.e.db.pdbpub->shutdownFlag = 2;
    d.slots()[4].uc_task = 5;
    d.free(4);
    EXPECT_EQ(d.slots()[4].uc_beingRemoved, 1);
    EXPECT_EQ(d.slots()[4].uc_pid, 0);
    runSteps(d, {{"a slot being removed is passed over", kShutdown, 5, nullptr},
                 {"self-service in shutdown state 2", kSelf, -1, "#1384"}});
  }
}

TEST(UserSlots, TakeAndFreeAcrossProcesses) {
  SlotDb d;
  ASSERT_TRUE(d.ok);
  usrctl* s = d.slots();
  const int32_t semid = s[3].uc_semid;
  const int16_t semnum = s[3].uc_semnum;
  // A forked process attaches and takes a slot; the creator sees it.
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  union semun_t {
    int val;
  } arg{5};
  ASSERT_EQ(semctl(semid, semnum, SETVAL, arg), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SemEnv c(d.f.path, 13, 3, 1);
    CHILD_CHECK(c.attach(d.e.shmid) == 0);
    CHILD_CHECK(semLockLog(&c.ctx, 1) == 0);
    usrctl* u = dbGetUsrctl(&c.ctx, kSelf);
    CHILD_CHECK(u && u == &dbUsrctlTable(&c.ctx)[3]);
    latunlatch(&c.ctx, 2);
    CHILD_CHECK(semUnlkLog(&c.ctx) == 0);
    char go = 1;
    CHILD_CHECK(write(toParent[1], &go, 1) == 1);
    CHILD_CHECK(read(toChild[0], &go, 1) == 1);
    dbDelUsrctl(&c.ctx, u);
    CHILD_CHECK(!u->uc_inuse);
    shmDetach(&c.ctx, false);
    daktest::childExit(0);
  }
  char go = 0;
  ASSERT_EQ(read(toParent[0], &go, 1), 1);
  EXPECT_TRUE(s[3].uc_inuse);
  EXPECT_EQ(s[3].uc_pid, child);
  EXPECT_EQ(s[3].uc_usertype, kSelf);
  EXPECT_EQ(s[3].uc_usrnum, 3);
  EXPECT_EQ(s[3].uc_uid, uint16_t(getuid()));
  EXPECT_EQ(s[3].uc_lockTimeout, 1800);
  EXPECT_EQ(s[3].uc_incarnation, 1);
  EXPECT_EQ(s[3].uc_flags, 0);  // the ".db" file and the segments are the user's
  EXPECT_EQ(s[3].uc_qself, shmPtoQP(&d.e.ctx, &s[3]));
  EXPECT_EQ(semctl(semid, semnum, GETVAL), 0);  // reset by the take
  EXPECT_EQ(s[3].uc_semid, semid);
  EXPECT_EQ(s[3].uc_semnum, semnum);
  EXPECT_EQ(d.e.db.pdbpub->interactiveUsers[0], 1);
  EXPECT_EQ(d.e.db.pdbpub->allUsers[0], 1);
  EXPECT_EQ(d.e.db.pdbpub->clientCount, 1);
  // The device lies in the shared pool: the creator reads it through its QP.
  ASSERT_NE(s[3].uc_qtty, 0u);
  const char* device = static_cast<const char*>(shmQPtoP(&d.e.ctx, s[3].uc_qtty));
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(std::string(device) == "batch" || std::string(device).rfind("/dev/", 0) == 0)
      << device;
  const char* name = static_cast<const char*>(shmQPtoP(&d.e.ctx, s[3].uc_qname));
  ASSERT_NE(name, nullptr);
  if (const passwd* pw = getpwuid(getuid())) {
    EXPECT_STREQ(name, pw->pw_name);
  }
  ASSERT_EQ(write(toChild[1], &go, 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
  // Freed: the counters drop, the kept fields stay, the rest is cleared.
  EXPECT_FALSE(s[3].uc_inuse);
  EXPECT_EQ(s[3].uc_pid, 0);
  EXPECT_EQ(s[3].uc_usertype, 0);
  EXPECT_EQ(s[3].uc_semid, semid);
  EXPECT_NE(s[3].uc_qtty, 0u);
  EXPECT_EQ(d.e.db.pdbpub->interactiveUsers[0], 0);
  EXPECT_EQ(d.e.db.pdbpub->interactiveUsers[1], 1);  // the highest stays
  EXPECT_EQ(d.e.db.pdbpub->allUsers[0], 0);
  EXPECT_EQ(d.e.db.pdbpub->clientCount, 0);
  // The next take of the slot raises its serial and reuses the name areas.
  const QP areas[2] = {s[3].uc_qtty, s[3].uc_qname};
  ASSERT_EQ(d.take(kSelf | 64), 3);  // a batch user
  EXPECT_EQ(s[3].uc_incarnation, 2);
  EXPECT_EQ(d.e.ctx.ownerId, 2);
  EXPECT_EQ(s[3].uc_qtty, areas[0]);
  EXPECT_EQ(s[3].uc_qname, areas[1]);
  EXPECT_EQ(d.e.db.pdbpub->batchUsers[0], 1);
  EXPECT_EQ(d.e.db.pdbpub->interactiveUsers[0], 0);
  EXPECT_EQ(d.e.db.pdbpub->clientCount, 0);  // batch users are not clients
  // Only the broker, servers, self-service and shutdown users are named:
  // a batch user's name and device are blank.
  EXPECT_STREQ(s[3].uc_qusrnam, " ");
  EXPECT_EQ(static_cast<const void*>(s[3].uc_qusrnam), shmQPtoP(&d.e.ctx, s[3].uc_qname));
  EXPECT_STREQ(static_cast<const char*>(shmQPtoP(&d.e.ctx, s[3].uc_qtty)), " ");
  // A prepared two-phase transaction keeps the slot outside a shutdown.
  s[3].uc_2phase = USRCTL_2PC_PREPARED;
  d.free(3);
  EXPECT_TRUE(s[3].uc_inuse);
  s[3].uc_2phase = 0;
  d.free(3);
  EXPECT_FALSE(s[3].uc_inuse);
  EXPECT_EQ(d.e.db.pdbpub->batchUsers[0], 0);
}

// A user killed while its slot's take or freeing held latch 2 on the slot's
// behalf, the slot not in use (the take marks it in use last, the freeing
// marks it free before it gives latch 2 back): the latch table still names
// the slot. The next connection that is handed the slot would wait for the
// latch it now seems to hold itself, for ever; instead the dead user's
// latches are released and, as for any user that dies holding one, the
// database goes down, which refuses the connection (1384). A slot whose
// last process lives, or that names none, is handed out as before. The
// connection runs in a child bounded in time.
TEST(UserSlots, ASlotLeftHoldingLatch2ByAKilledUserIsNotHandedOutAsIs) {
  SlotDb d;
  ASSERT_TRUE(d.ok);
  usrctl* s = d.slots();
  const pid_t dying = fork();
  ASSERT_GE(dying, 0);
  if (dying == 0) {
    // The creator's context, forked: the segments are mapped where they were.
    CHILD_CHECK(semLockLog(&d.e.ctx, 1) == 0);
    usrctl* u = dbGetUsrctl(&d.e.ctx, kSelf);
    CHILD_CHECK(u == &s[3] && u->uc_pid == getpid());
    daktest::childExit(0);  // killed with latch 2 held as slot 3
  }
  int status = 0;
  ASSERT_EQ(waitpid(dying, &status, 0), dying);
  latEntry& l2 = d.e.db.plattbl->lt[MTL_USR];
  ASSERT_EQ(l2.busy, 1);
  ASSERT_EQ(l2.holder, 3);
  s[3].uc_inuse = 0;  // the freeing's store before latch 2 goes back
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t next = fork();
  ASSERT_GE(next, 0);
  if (next == 0) {
    seen.clear();
    const int8_t got[3] = {int8_t(d.take(kSelf)), int8_t(saw("#1384")), int8_t(saw("#5028"))};
    CHILD_CHECK(write(fds[1], got, sizeof got) == 3);
    daktest::childExit(0);
  }
  close(fds[1]);
  bool ended = false;
  for (int i = 0; i < daktest::kHangMs / 10 && !ended; ++i) {
    ended = waitpid(next, &status, WNOHANG) == next;
    if (!ended) usleep(10000);
  }
  if (!ended) {
    kill(next, SIGKILL);
    waitpid(next, &status, 0);
  }
  int8_t got[3] = {0, 0, 0};
  EXPECT_EQ(read(fds[0], got, sizeof got), 3);
  close(fds[0]);
  ASSERT_TRUE(ended) << "the connection handed slot 3 waited for ever for latch 2";
  EXPECT_EQ(got[0], -1) << "refused";
  EXPECT_EQ(got[1], 1) << "1384";
  EXPECT_EQ(got[2], 1) << "5028: the dead user's latch 2 released";
  EXPECT_EQ(d.e.db.pdbpub->shutdownFlag, 2);
  EXPECT_EQ(l2.busy, 0);
  EXPECT_EQ(l2.holder, -1);
  EXPECT_EQ(l2.lockWord, 0);
  EXPECT_EQ(semctl(d.e.login(), SEM_LOGIN, GETVAL), 1);
  // A free slot whose last process is this one, or none, is handed out.
  d.e.db.pdbpub->shutdownFlag = 0;
  s[3].uc_pid = int32_t(getpid());
  EXPECT_EQ(d.take(kSelf), 3);
  d.free(3);
  EXPECT_EQ(d.take(kSelf), 3);
  EXPECT_EQ(d.e.db.pdbpub->shutdownFlag, 0);
}

namespace latepost {

constexpr int kCode = 19;

// A child that connects, says its slot on `report`, waits for a byte on
// `go` (none: at once) and then waits for a user wake-up of kCode; its exit
// status says how the wait ended (0 woken; a fatal end is not 0).
pid_t waitingUser(SlotDb& d, int report, int go) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int slot = d.take(kSelf);
  CHILD_CHECK(slot >= 0);
  const int8_t b = int8_t(slot);
  CHILD_CHECK(write(report, &b, 1) == 1);
  char c;
  if (go >= 0) CHILD_CHECK(read(go, &c, 1) == 1);
  usrctl* u = &d.slots()[slot];
  u->uc_wait = kCode;
  latUsrWait(&d.e.ctx);
  CHILD_CHECK(u->uc_wait == 0 && u->uc_wakeup == 0);
  d.free(slot);
  daktest::childExit(0);
}

// The byte a child wrote on `fd` within `ms`, -1 none.
int reported(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int8_t b = -1;
  if (poll(&p, 1, ms) == 1 && read(fd, &b, 1) == 1) return b;
  return -1;
}

// The child's exit status within `ms` (killed after it: -1).
int ended(pid_t pid, int ms) {
  int st = 0;
  for (int i = 0; i < ms / 10; ++i) {
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return -1;
}

bool asleep(SlotDb& d, int slot) {
  const usrctl& u = d.slots()[slot];
  for (int i = 0; i < daktest::kHangMs / 10; ++i) {
    if (semctl(u.uc_semid, u.uc_semnum, GETNCNT) > 0) return true;
    usleep(10000);
  }
  return false;
}

}  // namespace latepost

// A user wake-up is a marker and then a +1 on the sleeper's semaphore; a
// waker slow between the two (descheduled, stopped) posts late. The late
// +1 must never end the wait of whoever has the slot by then: its next user
// would take it for its own wake-up, or, finding no marker, end the
// database (1007). The test process plays the slow waker. A sleeper whose
// +1 is late ends with the marker's wake-up; one killed in its sleep has its
// slot freed and handed out again without waiting for the post. Either way
// the slot owes the +1, and the next user's wait sleeps past it, ending
// only with its own wake-up; a +1 already there when the slot is freed is
// taken with it.
TEST(UserSlots, ALateWakeupPostNeverReachesTheSlotsNextUser) {
  using namespace latepost;
  SlotDb d;
  ASSERT_TRUE(d.ok);
  usrctl* s = d.slots();
  struct Case {
    const char* what;
    bool killed, postedBeforeFree;
  } cases[] = {
      {"sleeper alive", false, false},
      {"sleeper killed, slot handed out again", true, false},
      {"sleeper killed, the +1 there before the slot is freed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int rep[2], go[2];
    ASSERT_EQ(pipe(rep), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t first = waitingUser(d, rep[1], -1);
    ASSERT_EQ(reported(rep[0], daktest::kHangMs), 3);
    ASSERT_TRUE(asleep(d, 3));
    // The waker's first half: the connection it saw and the marker; no +1 yet.
    __atomic_store_n(&s[3].uc_wakeSerial, s[3].uc_incarnation, __ATOMIC_SEQ_CST);
    __atomic_store_n(&s[3].uc_wakeup, uint8_t(kCode), __ATOMIC_SEQ_CST);
    if (c.killed) {
      kill(first, SIGKILL);
      waitpid(first, nullptr, 0);
      if (c.postedBeforeFree) latPingSem(&d.e.ctx, &s[3], kUserSemDelta);
      d.free(3);  // the dead user's clean-up
    } else {
      EXPECT_EQ(ended(first, daktest::kHangMs), 0) << "the sleeper waited for a late +1";
    }
    const pid_t next = waitingUser(d, rep[1], go[0]);
    const int slot = reported(rep[0], daktest::kHangMs);
    EXPECT_EQ(slot, 3) << "the slot was not handed out again at once";
    ASSERT_GE(slot, 3);
    // The slow waker's +1, once the slot is the next user's.
    if (!c.postedBeforeFree) latPingSem(&d.e.ctx, &s[3], kUserSemDelta);
    EXPECT_EQ(write(go[1], "g", 1), 1);
    ASSERT_TRUE(asleep(d, slot));
    usleep(200 * 1000);
    EXPECT_EQ(waitpid(next, nullptr, WNOHANG), 0) << "the next user's wait ended by another's post";
    if (d.e.db.pdbpub->shutdownFlag == 0) latUsrWake(&d.e.ctx, &s[slot], kCode);
    EXPECT_EQ(ended(next, daktest::kHangMs), 0);
    EXPECT_EQ(d.e.db.pdbpub->shutdownFlag, 0);
    EXPECT_EQ(s[3].uc_wakeOwed, 0) << "a late +1 was not taken as the one owed";
    EXPECT_EQ(semctl(s[3].uc_semid, s[3].uc_semnum, GETVAL), 0);
    for (int fd : {rep[0], rep[1], go[0], go[1]}) close(fd);
    d.e.db.pdbpub->shutdownFlag = 0;
  }
}

// A counted user freed while the counters already stand at 0 (shared
// memory whose counts were lost or reset): they stay at 0, the lowest
// with them, and never go negative.
TEST(UserSlots, CountersAtZeroStayAtZeroWhenAUserIsFreed) {
  SlotDb d;
  ASSERT_TRUE(d.ok) << "no System V shared memory or semaphores";
  dbshm* pub = d.e.db.pdbpub;
  for (const int type : {kSelf, kSelf | 64}) {  // an interactive client, a batch user
    SCOPED_TRACE(type);
    const int slot = d.take(type);
    ASSERT_GE(slot, 0);
    for (int32_t* c : {pub->interactiveUsers, pub->batchUsers, pub->allUsers}) c[0] = c[2] = 0;
    pub->clientCount = 0;
    d.free(slot);
    for (int32_t* c : {pub->interactiveUsers, pub->batchUsers, pub->allUsers}) {
      EXPECT_EQ(c[0], 0);
      EXPECT_EQ(c[2], 0);
    }
    EXPECT_EQ(pub->clientCount, 0);
  }
}

// The close frees its slot with the context's current slot already cleared
// (dbclose's freeSlot): the slot's private record, of this process, goes back
// all the same. It was kept only when the slot was the context's current
// one, so every connection closed left its record in the process's pool.
TEST(UserSlots, AFreedSlotsPrivateRecordGoesBack) {
  SlotDb d;
  ASSERT_TRUE(d.ok) << "no System V shared memory or semaphores";
  const uint64_t before = stPoolFreeStat(&d.e.ctx, &d.e.priv);
  for (int round = 0; round < 3; ++round) {
    const int slot = d.take(kSelf);
    ASSERT_GE(slot, 0);
    usrctl* u = &d.slots()[slot];
    ASSERT_NE(u->uc_private, nullptr);
    d.e.ctx.pusrctl = nullptr;
    dbDelUsrctl(&d.e.ctx, u);
    EXPECT_EQ(u->uc_private, nullptr);
    EXPECT_EQ(stPoolFreeStat(&d.e.ctx, &d.e.priv), before) << "round " << round;
  }
}

TEST(UserSlots, NoWritePermissionIsMarked) {
  // In a private pool, run as a user other than the superuser (who may write
  // any file and is not examined); the slots get a stand-in semaphore id,
  // which only a shared-memory take would use.
  struct Case {
    mode_t mode;
    int type;
    uint8_t flags;
  } cases[] = {
      {0640, kSelf, USRCTL_FLAG_NOWRITE},  // someone else's file, not group-writable for us
      {0666, kSelf, 0},                    // everyone may write it
      {0640, 32, 0},                       // a utility is not examined
  };
  for (const Case& c : cases) {
    ScratchDb f(c.mode);
    chmod(f.dir.c_str(), 0755);  // the other user must reach the file
    daktest::ForkedEnd end = daktest::forkChild([&] {
      if (geteuid() == 0) {
        CHILD_CHECK(setgid(65534) == 0 && setuid(65534) == 0);
      }
      dsmContext ctx;
      dbcontext db{};
      dbshm pub{};
      dsmStoragePool pool{};
      stmInitPool(nullptr, &pool, 0, 0);
      db.privPool = &pool;
      db.pdbpub = &pub;
      db.pdbname = f.path.c_str();
      db.dbCode = 1;
      pub.users = pub.totalUsers = 4;
      ctx.pdbcontext = &db;
      CHILD_CHECK(dbualloc(&ctx) == 0);
      for (int i = 0; i < 4; ++i) dbUsrctlTable(&ctx)[i].uc_semid = 1;
      usrctl* u = dbGetUsrctl(&ctx, c.type);
      CHILD_CHECK(u != nullptr);
      std::printf("flags=%d\n", u->uc_flags);
    });
    if (geteuid() != 0 && c.mode == 0640 && c.flags) continue;  // our own file is writable
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("flags=" + std::to_string(c.flags) + "\n"), std::string::npos)
        << std::oct << c.mode << " " << end.out;
  }
}

// The server limits and ports set by their context tags (16-bit fields,
// keeping the low bits) reach every server entry the allocator builds.
TEST(UserSlots, ServerEntriesTakeTheLimitsAndPortsOfTheContext) {
  ScratchDb f;
  IpcIds ids;
  SemEnv e(f.path, 13, 3, 1);
  struct Tag {
    dsmTagId_t tag;
    int32_t value;
    uint16_t want;
  };
  const Tag tags[] = {{15, 3000, 3000}, {16, 70000, 70000 - 65536}, {17, 7, 7}, {18, 65537 + 9, 10}};
  for (const Tag& t : tags) ASSERT_EQ(dsmContextSetLong(&e.ctx, t.tag, t.value), 0) << t.tag;
  ASSERT_EQ(e.create(ids), 0);
  ASSERT_EQ(dbualloc(&e.ctx), 0);
  const srvctl* servers = dbSrvctlTable(&e.ctx);
  ASSERT_NE(servers, nullptr);
  for (int i = 0; i <= 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(servers[i].sv_minport, tags[0].want);
    EXPECT_EQ(servers[i].sv_maxport, tags[1].want);
    EXPECT_EQ(servers[i].sv_limit1, tags[2].want);
    EXPECT_EQ(servers[i].sv_limit2, tags[3].want);
  }
  semDelete(&e.ctx);
  shmDetach(&e.ctx, true);
}

TEST(UserSlots, ServerEntriesAndStatistics) {
  ScratchDb f;
  IpcIds ids;
  SemEnv e(f.path, 13, 3, 1);
  e.pub.maxClnts = 4;
  e.pub.tableRange = 5;
  e.pub.indexRange = 2;
  e.db.minport = 3000;
  e.db.maxport = 3100;
  ASSERT_EQ(e.create(ids), 0);
  ASSERT_EQ(dbualloc(&e.ctx), 0);
  srvctl* servers = dbSrvctlTable(&e.ctx);
  ASSERT_NE(servers, nullptr);
  for (int i = 0; i <= 3; ++i) {
    EXPECT_EQ(servers[i].sv_srvnum, i);
    EXPECT_EQ(servers[i].sv_state, SRVCTL_CREATED);
    EXPECT_EQ(servers[i].sv_pid, getpid());
    EXPECT_EQ(servers[i].sv_minport, 3000);
    EXPECT_EQ(servers[i].sv_maxport, 3100);
    EXPECT_EQ(servers[i].sv_maxClients, 3);
  }
  usrctl* s = dbUsrctlTable(&e.ctx);
  for (int i = 0; i < 13; ++i) {
    auto* t = static_cast<uint8_t*>(shmQPtoP(&e.ctx, s[i].uc_qtableStats));
    auto* x = static_cast<uint8_t*>(shmQPtoP(&e.ctx, s[i].uc_qindexStats));
    ASSERT_TRUE(t && x) << i;
    EXPECT_GE(stSizeRented(&e.ctx, t), 5u * 40);
    EXPECT_GE(stSizeRented(&e.ctx, x), 2u * 48);
  }
  // The statistics of a slot are cleared when the slot is taken again.
  auto* t3 = static_cast<uint8_t*>(shmQPtoP(&e.ctx, s[3].uc_qtableStats));
  t3[7] = 9;
  ASSERT_EQ(semRdyLog(&e.ctx), 0);
  ASSERT_EQ(semLockLog(&e.ctx, 1), 0);
  ASSERT_EQ(dbGetUsrctl(&e.ctx, kSelf), &s[3]);
  semUnlkLog(&e.ctx);
  EXPECT_EQ(t3[7], 0);
  EXPECT_EQ(shmQPtoP(&e.ctx, s[3].uc_qtableStats), t3);
  semDelete(&e.ctx);
  shmDetach(&e.ctx, true);
}

}  // namespace
}  // namespace dak

namespace dak {
namespace {

// The forced-crash records exist only behind the access code: one a slot,
// seeded as the hooks expect; freeing a slot clears its record and no other.
TEST(UserSlots, CrashTestRecordsOnlyBehindTheAccessCode) {
  struct Case {
    const char* value;  // BKCRASHNUMBER, null: unset
    bool on;
  };
  const Case cases[] = {
      {nullptr, false},        {"", false},           {"2718604428", false},
      {"2718604429x", false},  {" 2718604429", true}, {"2718604429", true},
      {"99999999999999999999999", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) ::setenv("BKCRASHNUMBER", c.value, 1);
    else ::unsetenv("BKCRASHNUMBER");
    SlotDb d;
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.e.db.pcrashtbl != nullptr, c.on);
    if (!c.on) {
      EXPECT_EQ(d.e.db.crashEntries, 0);
      continue;
    }
    ASSERT_EQ(d.e.db.crashEntries, 13);
    // Byte layout of a fresh record: word 0 the seed, word 2 the float 0.1
    // (IEEE single 0x3dcccccd), the rest 0.
    const uint8_t want[20] = {0x15, 0xcd, 0x5b, 0x07, 0, 0, 0, 0, 0xcd, 0xcc, 0xcc, 0x3d,
                              0,    0,    0,    0,    0, 0, 0, 0};
    for (int i = 0; i < 13; ++i) {
      uint8_t got[20];
      std::memcpy(got, &d.e.db.pcrashtbl[i], 20);
      EXPECT_EQ(std::memcmp(got, want, 20), 0) << i;
    }
    const int a = d.take(kSelf), b = d.take(kSelf);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    d.e.db.pcrashtbl[a].mode = 7;
    d.e.db.pcrashtbl[b].mode = 9;
    d.free(a);
    EXPECT_EQ(d.e.db.pcrashtbl[a].seed, 0);
    EXPECT_EQ(d.e.db.pcrashtbl[a].mode, 0);
    EXPECT_EQ(d.e.db.pcrashtbl[a].probability, 0.0f);
    EXPECT_EQ(d.e.db.pcrashtbl[b].mode, 9);
    EXPECT_EQ(d.e.db.pcrashtbl[b].seed, BKCRASH_SEED);
  }
  ::unsetenv("BKCRASHNUMBER");
}

}  // namespace
}  // namespace dak
