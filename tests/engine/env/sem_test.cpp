// Tests of the semaphore sets on real System V objects: the one-set and
// several-sets layouts, the login and ready semaphores across forked
// processes (nesting, a creator killed during start-up), an attacher that
// finds the sets through the master block, permissions taken from the
// ".db" file, a system that grants fewer semaphores than wanted,
// an operation on a removed set, and the removal of a crashed database's
// sets together with its segments (never a set whose size it cannot check).
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include "engine/env/dbexit.h"
#include "engine/env/latch.h"
#include "engine/env/semenv.h"
#include "engine/storage/exthdr_format.h"
#include "engine/storage/mstrblk_format.h"
#include "support/child.h"
#include "engine/env/ipcuser.h"
#include "support/forked.h"

namespace dak {
namespace {

using envtest::collect;
using envtest::IpcIds;
using envtest::saw;
using envtest::ScratchDb;
using envtest::SemEnv;
using envtest::seen;
using envtest::semCount;
using envtest::semGone;
using envtest::shmGone;

int value(int semid, int n) { return semctl(semid, n, GETVAL); }

// The system's limit of semaphores per set (the first field of
// /proc/sys/kernel/sem) in *semmsl; the test is skipped where the limit is
// too large for a set past it to be asked for.
void semaphoreLimit(long* semmsl) {
  std::ifstream in("/proc/sys/kernel/sem");
  ASSERT_TRUE(in >> *semmsl);
  if (*semmsl > 40000) GTEST_SKIP() << "limit of semaphores per set too large: " << *semmsl;
}

// A database whose user set is one semaphore larger than the system allows
// (users one more than the limit, in two sets), its segments made: a
// create of its sets makes the login set and is refused at the user set.
struct OversizedUserSet {
  explicit OversizedUserSet(long semmsl) : e(f.path, int32_t(semmsl) + 1, 0, 2) {}
  ScratchDb f;
  IpcIds ids;
  SemEnv e;
};
void makeOversizedUserSet(std::unique_ptr<OversizedUserSet>* out) {
  long semmsl = 0;
  ASSERT_NO_FATAL_FAILURE(semaphoreLimit(&semmsl));
  if (::testing::Test::IsSkipped()) return;
  *out = std::make_unique<OversizedUserSet>(semmsl);
  ASSERT_EQ((*out)->e.makeSegments((*out)->ids), 0);
}

// Whether another process could take the login semaphore now.
bool loginFreeForOthers(int semid) {
  daktest::ForkedEnd end = daktest::forkChild([&] {
    struct sembuf op {};
    op.sem_num = SEM_LOGIN;
    op.sem_op = -1;
    op.sem_flg = IPC_NOWAIT | SEM_UNDO;
    daktest::childExit(semop(semid, &op, 1) == 0 ? 0 : 3);
  });
  return end.status == 0;
}

TEST(SemaphoreSets, LayoutsForOneAndSeveralSets) {
  struct Case {
    int32_t users, semsets;
    int loginSize;           // semaphores of the login set
    std::vector<int> users_; // sizes of the user sets in table order
  } cases[] = {
      {20, 1, 23, {}},
      {20, 0, 23, {}},      // 0 is one set as well
      {20, 3, 7, {10, 10}}, // ceil(20 / 2)
      {20, 4, 7, {7, 7, 7}},
      {5, 2, 7, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("users " + std::to_string(c.users) + " semsets " + std::to_string(c.semsets));
    ScratchDb f;
    IpcIds ids;
    SemEnv e(f.path, c.users, 0, c.semsets);
    ASSERT_EQ(e.create(ids), 0) << "no System V semaphores";
    const int k = c.semsets < 1 ? 1 : c.semsets;
    EXPECT_EQ(e.db.pdbpub->semsets, k);
    EXPECT_EQ(semCount(e.login()), c.loginSize);
    EXPECT_EQ(semGetSemidSize(&e.ctx), k * 8);
    // The creator holds the login semaphore; the ready one says "starting".
    EXPECT_EQ(value(e.login(), SEM_LOGIN), 0);
    EXPECT_EQ(value(e.login(), SEM_READY), 1);
    EXPECT_EQ(e.ctx.loginCount, 1);
    const semIdEntry* t = e.db.psemids;
    ASSERT_NE(t, nullptr);
    int total = c.loginSize;
    if (k == 1) {
      EXPECT_EQ(t[0].semid, e.login());
      EXPECT_EQ(t[0].numsems, c.loginSize);
    } else {
      ASSERT_EQ(int(c.users_.size()), k - 1);
      for (int i = 0; i < k - 1; ++i) {
        EXPECT_NE(t[i].semid, e.login());
        EXPECT_EQ(t[i].numsems, c.users_[i]);
        EXPECT_EQ(semCount(t[i].semid), c.users_[i]);
        total += c.users_[i];
      }
      EXPECT_EQ(t[k - 1].semid, -1);
    }
    EXPECT_EQ(e.db.psemdsc->numsems, total);
    std::vector<int> made = ids.sem;
    EXPECT_EQ(int(made.size()), k == 1 ? 1 : k);
    EXPECT_EQ(semDelete(&e.ctx), 0);
    EXPECT_EQ(e.db.psemdsc, nullptr);
    for (int id : made) EXPECT_TRUE(semGone(id)) << id;
    shmDetach(&e.ctx, true);
  }
}

TEST(SemaphoreSets, NestedLoginLocksTouchTheSemaphoreOnce) {
  ScratchDb f;
  IpcIds ids;
  SemEnv e(f.path);
  ASSERT_EQ(e.create(ids), 0);
  const int login = e.login();
  // Held by the creator until logins are opened.
  EXPECT_FALSE(loginFreeForOthers(login));
  EXPECT_EQ(semRdyLog(&e.ctx), 0);
  EXPECT_EQ(value(login, SEM_READY), 2);
  EXPECT_EQ(value(login, SEM_LOGIN), 1);
  EXPECT_EQ(semRdyLog(&e.ctx), -1);  // no longer held

  // An inner take that touched the semaphore would block on 0 for ever.
  ASSERT_EQ(semLockLog(&e.ctx, 1), 0);
  EXPECT_EQ(value(login, SEM_LOGIN), 0);
  ASSERT_EQ(semLockLog(&e.ctx, 1), 0);
  ASSERT_EQ(semLockLog(&e.ctx, 1), 0);
  EXPECT_EQ(e.ctx.loginCount, 3);
  EXPECT_EQ(value(login, SEM_LOGIN), 0);
  EXPECT_EQ(semUnlkLog(&e.ctx), 0);
  EXPECT_EQ(semUnlkLog(&e.ctx), 0);
  EXPECT_EQ(value(login, SEM_LOGIN), 0);
  EXPECT_FALSE(loginFreeForOthers(login));
  EXPECT_EQ(semUnlkLog(&e.ctx), 0);
  EXPECT_EQ(value(login, SEM_LOGIN), 1);
  EXPECT_TRUE(loginFreeForOthers(login));
  // An unmatched release changes nothing.
  EXPECT_EQ(semUnlkLog(&e.ctx), 0);
  EXPECT_EQ(value(login, SEM_LOGIN), 1);

  // Another process holding it: a forked attacher takes it, the creator's
  // non-blocking probe fails, and the attacher's death gives it back.
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SemEnv c(f.path);
    CHILD_CHECK(c.attach(e.shmid) == 0);
    CHILD_CHECK(semLockLog(&c.ctx, 1) == 0);
    char go = 1;
    CHILD_CHECK(write(toParent[1], &go, 1) == 1);
    CHILD_CHECK(read(toChild[0], &go, 1) == 1);
    raise(SIGKILL);  // dies holding it
  }
  char go = 0;
  ASSERT_EQ(read(toParent[0], &go, 1), 1);
  EXPECT_EQ(value(login, SEM_LOGIN), 0);
  EXPECT_FALSE(loginFreeForOthers(login));
  ASSERT_EQ(write(toChild[1], &go, 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(value(login, SEM_LOGIN), 1);  // undone by the system
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);

  EXPECT_EQ(semDelete(&e.ctx), 0);
  EXPECT_TRUE(semGone(login));
  shmDetach(&e.ctx, true);
}

void exitWithStatus(int, int status) { daktest::childExit(status); }

// A child's messages on its output, for the parent to read.
int printMessage(void*, int kind, const char*, int number, const char* format, char*,
                 MsgArgs args) {
  if (kind == 1) {
    std::printf("#%d\n", number);
  } else {
    char buf[512];
    msgb(buf, format, args);
    std::printf("%s\n", buf);
  }
  std::fflush(stdout);
  return 0;
}

TEST(SemaphoreSets, CreatorKilledDuringStartUpThenCleanedUpByTheNextCreate) {
  ScratchDb f;
  IpcIds ids;
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // The creator makes segments and three sets, and dies before opening logins.
  daktest::ForkedEnd creator = daktest::forkChild([&] {
    SemEnv c(f.path, 20, 0, 3);
    IpcIds none;
    CHILD_CHECK(c.create(none) == 0);
    int made[4] = {c.shmid, c.login(), c.db.psemids[0].semid, c.db.psemids[1].semid};
    none.shm.clear();
    none.sem.clear();
    CHILD_CHECK(write(pipefd[1], made, sizeof made) == sizeof made);
    raise(SIGKILL);
  });
  close(pipefd[1]);
  int made[4] = {-1, -1, -1, -1};
  const ssize_t got = read(pipefd[0], made, sizeof made);
  close(pipefd[0]);
  ASSERT_EQ(got, ssize_t(sizeof made)) << creator.out;
  EXPECT_EQ(creator.signal, SIGKILL);
  ids.shm.push_back(made[0]);
  for (int i = 1; i < 4; ++i) ids.sem.push_back(made[i]);
  for (int i = 1; i < 4; ++i) ASSERT_FALSE(semGone(made[i]));
  // The system gave the login semaphore back; ready still says "starting".
  EXPECT_EQ(value(made[1], SEM_LOGIN), 1);
  EXPECT_EQ(value(made[1], SEM_READY), 1);

  // An attacher learns that the creator died: 1423 and exit status 8.
  daktest::ForkedEnd attacher = daktest::forkChild([&] {
    seen.clear();
    SemEnv c(f.path);
    dsmContextSetVoidFunction(&c.ctx, DSM_TAGCONTEXT_EXIT_CALLBACK,
                              reinterpret_cast<dsmVoidFunction>(&exitWithStatus));
    CHILD_CHECK(c.attach(made[0]) == 0);
    // The messages are printed just before the exit path runs.
    dsmContextSetVoidFunction(&c.ctx, DSM_TAGCONTEXT_MSGCALLBACK,
                              reinterpret_cast<dsmVoidFunction>(&printMessage));
    semLockLog(&c.ctx, 1);
    std::printf("returned\n");
  });
  EXPECT_EQ(attacher.status, 8) << attacher.out;
  EXPECT_NE(attacher.out.find("#1423"), std::string::npos) << attacher.out;
  EXPECT_NE(attacher.out.find("semGetId: Second call to dbMSG008"), std::string::npos);
  EXPECT_EQ(attacher.out.find("returned"), std::string::npos);
  // It gave the login semaphore back before leaving.
  EXPECT_EQ(value(made[1], SEM_LOGIN), 1);

  // Since the crash the id of the second user set went to another
  // program's set (of another size): that one is left alone.
  dsmContext fctx;
  dbcontext fdb{};
  fctx.pdbcontext = &fdb;
  const int foreign = semCrSet(&fctx, f.path.c_str(), 'z', 3, 3);
  ASSERT_GE(foreign, 0);
  ids.sem.push_back(foreign);
  {
    SemEnv c(f.path);
    ASSERT_EQ(c.attach(made[0]), 0);
    ASSERT_EQ(c.db.psemids[1].semid, made[3]);
    c.db.psemids[1].semid = foreign;
    shmDetach(&c.ctx, false);
  }

  // The next create removes the stale chain and the sets it recorded.
  seen.clear();
  SemEnv e(f.path);
  ASSERT_EQ(e.create(ids, made[0]), 0);
  EXPECT_TRUE(shmGone(made[0]));
  for (int i = 1; i < 3; ++i) EXPECT_TRUE(semGone(made[i])) << "set " << made[i];
  EXPECT_FALSE(semGone(foreign));
  EXPECT_EQ(semCount(foreign), 3);
  EXPECT_TRUE(saw("Removed shared memory with segment_id: " + std::to_string(made[0])));
  EXPECT_NE(e.login(), made[1]);
  EXPECT_EQ(semDelete(&e.ctx), 0);
  shmDetach(&e.ctx, true);
}

// A stale block whose set table cannot be found (no QP, or one outside
// segment 0) gives no size to check its login set's id against: that id may
// be another program's set since the crash, and the set is left alone. It
// was removed whatever its size.
TEST(SemaphoreSets, AStaleLoginSetOfNoKnownSizeIsLeftAlone) {
  ScratchDb f;
  IpcIds ids;
  const pid_t dead = fork();
  if (dead == 0) daktest::childExit(0);
  waitpid(dead, nullptr, 0);
  struct Case {
    const char* what;
    QP (*table)(QP intact);
  } cases[] = {
      {"no set table", [](QP) { return QP{0}; }},
      {"set table past segment 0", [](QP q) { return q + (QP{1} << 40); }},
  };
  for (const Case& c : cases) {
    dsmContext fctx;
    dbcontext fdb{};
    fctx.pdbcontext = &fdb;
    const int foreign = semCrSet(&fctx, f.path.c_str(), 'z', 3, 3);
    ASSERT_GE(foreign, 0);
    ids.sem.push_back(foreign);
    SemEnv s(f.path);
    ASSERT_EQ(s.create(ids), 0) << c.what;
    s.db.pdbpub->loginSemid = foreign;
    s.db.pdbpub->qsemids = c.table(s.db.pdbpub->qsemids);
    s.db.pshmlist->pidTable->pid[0] = dead;
    const int stale = s.shmid;
    shmDetach(&s.ctx, false);
    SemEnv e(f.path);
    ASSERT_EQ(e.create(ids, stale), 0) << c.what;
    EXPECT_TRUE(shmGone(stale)) << c.what;
    EXPECT_FALSE(semGone(foreign)) << c.what;
    EXPECT_EQ(semDelete(&e.ctx), 0);
    shmDetach(&e.ctx, true);
  }
}

// A set of `n` semaphores made by user `uid` (from a forked child): its id,
// or -1.
int semSetMadeByUser(uid_t uid, int n) {
  return daktest::ipcMadeByUser(uid, [&] { return semget(IPC_PRIVATE, n, IPC_CREAT | IPC_EXCL | 0600); });
}

// A set is the database's only when whoever made it could write the ".db"
// file and it grants nobody more than the file does. Another user's set of
// the login set's size, under the id the shared block names, was taken as
// the login set by an attacher (its maker could hold every login up or let
// two in at once) and removed by a creator as the stale block's set.
TEST(SemaphoreSets, OnlySetsTheDatabaseFilesUsersMadeAreTaken) {
  constexpr uid_t kNobody = 65534;
  if (geteuid() != 0 || !getpwuid(kNobody)) GTEST_SKIP() << "needs root and user " << kNobody;
  ScratchDb f(0640);
  IpcIds ids;
  const int foreign = semSetMadeByUser(kNobody, 23);
  ASSERT_GE(foreign, 0);
  ids.sem.push_back(foreign);
  {
    SemEnv e(f.path);
    ASSERT_EQ(e.create(ids), 0);
    ASSERT_EQ(semRdyLog(&e.ctx), 0);
    // The database's own set, widened to everyone since it was made.
    struct semid_ds ds = envtest::semStat(e.login());
    ds.sem_perm.mode = 0666;
    union {
      int val;
      struct semid_ds* buf;
    } arg;
    arg.buf = &ds;
    ASSERT_EQ(semctl(e.login(), 0, IPC_SET, arg), 0);
    {
      seen.clear();
      SemEnv a(f.path);
      EXPECT_EQ(a.attach(e.shmid), -1);
      EXPECT_TRUE(saw("#17935"));
      EXPECT_EQ(a.db.psemdsc, nullptr);
    }
    ds.sem_perm.mode = 0640;
    ASSERT_EQ(semctl(e.login(), 0, IPC_SET, arg), 0);
    {
      SemEnv a(f.path);
      EXPECT_EQ(a.attach(e.shmid), 0);
    }
    // Another user's set named by the shared block.
    const int own = e.login();
    e.db.pdbpub->loginSemid = foreign;
    {
      seen.clear();
      SemEnv a(f.path);
      EXPECT_EQ(a.attach(e.shmid), -1);
      EXPECT_TRUE(saw("#17935"));
    }
    // As the stale block's login set (its processes gone): left alone.
    e.db.pshmlist->pidTable->pid[0] = 0;
    const int stale = e.shmid;
    shmDetach(&e.ctx, false);
    seen.clear();
    SemEnv c(f.path);
    ASSERT_EQ(c.create(ids, stale), 0);
    EXPECT_TRUE(shmGone(stale));
    EXPECT_FALSE(semGone(foreign)) << "another user's set removed as the stale one";
    EXPECT_TRUE(saw("#17935"));
    semctl(own, 0, IPC_RMID);
    EXPECT_EQ(semDelete(&c.ctx), 0);
    shmDetach(&c.ctx, true);
  }
}

TEST(SemaphoreSets, WhatAnAttacherMakesOfTheReadySemaphore) {
  ScratchDb f;
  IpcIds ids;
  dsmContext ctx;
  dbcontext db{};
  db.pdbname = f.path.c_str();
  ctx.pdbcontext = &db;
  const int semid = semCrSet(&ctx, f.path.c_str(), 'a', 7, 7);
  ASSERT_GE(semid, 0);
  ids.sem.push_back(semid);
  struct Case {
    int ready;
    int status;
    const char* says;
  } cases[] = {
      {2, 0, "logged in"},
      {1, 8, "#1423"},                            // the creator died during start-up
      {0, 8, "#1423"},                            // ... before it set the ready semaphore
      {5, 2, "semLockLog_2: semValue val = 5"},  // not a value this system writes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ready);
    union {
      int val;
    } arg{1};
    ASSERT_EQ(semctl(semid, SEM_LOGIN, SETVAL, arg), 0);
    arg.val = c.ready;
    ASSERT_EQ(semctl(semid, SEM_READY, SETVAL, arg), 0);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      dsmContext a;
      dbcontext adb{};
      dsmStoragePool pool{};
      stmInitPool(nullptr, &pool, 0, 0);
      adb.privPool = &pool;
      adb.pdbname = f.path.c_str();
      a.pdbcontext = &adb;
      dsmContextSetVoidFunction(&a, DSM_TAGCONTEXT_MSGCALLBACK,
                                reinterpret_cast<dsmVoidFunction>(&printMessage));
      dsmContextSetVoidFunction(&a, DSM_TAGCONTEXT_EXIT_CALLBACK,
                                reinterpret_cast<dsmVoidFunction>(&exitWithStatus));
      CHILD_CHECK(semUseSet(&a, semid) == 0);
      CHILD_CHECK(semLockLog(&a, 1) == 0);
      std::printf("logged in\n");
      CHILD_CHECK(semUnlkLog(&a) == 0);
    });
    EXPECT_EQ(end.status, c.status) << end.out;
    EXPECT_NE(end.out.find(c.says), std::string::npos) << end.out;
    // Whoever left gave the login semaphore back.
    EXPECT_EQ(value(semid, SEM_LOGIN), 1);
  }
}

// Lays a one-extent database at `dbPath` (".db" file and its ".d1" with a
// closed master block) whose master block records the given IPC ids.
void writeDatabase(const std::string& dbPath, int shmid, int semid) {
  constexpr size_t kBlock = 1024;
  const uint16_t version = (kBlock & DBBLKSIZE_MASK) | DBVERSION;
  auto put = [](std::string& b, size_t off, auto v) { std::memcpy(&b[off], &v, sizeof v); };
  std::string st(2 * kBlock, '\0');
  put(st, 16, version);
  put(st, 18, DBMSTR);
  std::memcpy(&st[kBlock + offsetof(bkControlBlock, d1PathName)], "./demo.d1", 9);
  std::string d1(3 * kBlock, '\0');
  put(d1, 16, version);
  put(d1, 18, DBMDB);
  put(d1, kBlock + offsetof(MSTRBLK, mb_dbstate), DBCLOSED);
  put(d1, kBlock + offsetof(MSTRBLK, mb_shmid), int32_t(shmid));
  put(d1, kBlock + offsetof(MSTRBLK, mb_semid), int32_t(semid));
  const std::string base = dbPath.substr(0, dbPath.size() - 3);
  std::ofstream(dbPath, std::ios::binary) << st;
  std::ofstream(base + ".d1", std::ios::binary) << d1;
}

TEST(SemaphoreSets, AttacherFindsTheSetsThroughTheMasterBlock) {
  ScratchDb f(0660);
  IpcIds ids;
  SemEnv e(f.path, 20, 0, 3);
  ASSERT_EQ(e.create(ids), 0);
  ASSERT_EQ(semRdyLog(&e.ctx), 0);
  const std::string d1 = f.dir + "/demo.d1";
  // A set of another program's that took the id the master block records.
  dsmContext fctx;
  dbcontext fdb{};
  fctx.pdbcontext = &fdb;
  const int foreign = semCrSet(&fctx, f.path.c_str(), 'z', 7, 7);
  ASSERT_GE(foreign, 0);
  ids.sem.push_back(foreign);
  struct Case {
    int shmid, semid;
    bool found;
    std::vector<std::string> messages;
  } cases[] = {
      {e.shmid, e.login(), true, {}},
      // Not the login set the shared block names: it was taken as the
      // database's and its login semaphore taken from another program.
      {e.shmid, foreign, false, {"semGetId:  ", "#1423"}},
      // A set that is gone: the lookup's own line (its newline is the
      // line's end), then 1423.
      {e.shmid, 0x7ffffff0, false, {"semGetId:  ", "#1423"}},
      // Nothing recorded: missing is not reported by the lookup.
      {-1, -1, false, {"semGetId:  ", "#1423"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.semid);
    writeDatabase(f.path, c.shmid, c.semid);
    SemEnv a(f.path);
    a.db.usrType = 4;  // a self-service user reads the running server's ids
    ASSERT_EQ(shmAttach(&a.ctx, e.shmid), 0);
    a.db.pdbpub = static_cast<dbshm*>(shmQPtoP(&a.ctx, a.db.pshmlist->seg0->dbshm));
    seen.clear();
    EXPECT_EQ(semGetId(&a.ctx), c.found ? 0 : -1);
    EXPECT_EQ(seen, c.messages);
    if (c.found) {
      ASSERT_NE(a.db.psemdsc, nullptr);
      EXPECT_EQ(a.db.psemdsc->semid, e.login());
      // The set table resolves in the attacher's own address space.
      ASSERT_NE(a.db.psemids, nullptr);
      EXPECT_NE(a.db.psemids, e.db.psemids);
      EXPECT_EQ(a.db.psemids[1].semid, e.db.psemids[1].semid);
      EXPECT_EQ(a.db.psemids[1].numsems, 10);
      EXPECT_EQ(semLockLog(&a.ctx, 1), 0);
      EXPECT_EQ(value(e.login(), SEM_LOGIN), 0);
      EXPECT_EQ(semUnlkLog(&a.ctx), 0);
    } else {
      EXPECT_EQ(a.db.psemdsc, nullptr);
    }
    shmDetach(&a.ctx, false);
  }
  unlink(d1.c_str());
  semDelete(&e.ctx);
  shmDetach(&e.ctx, true);
}

TEST(SemaphoreSets, PermissionsFollowTheDbFile) {
  struct Case {
    mode_t fileMode;
    int expected;
  } cases[] = {{0640, 0640}, {0600, 0600}, {0664, 0664}, {0666, 0666}, {0755, 0644}};
  for (const Case& c : cases) {
    ScratchDb f(c.fileMode);
    IpcIds ids;
    SemEnv e(f.path, 4, 0, 2);
    ASSERT_EQ(e.create(ids), 0);
    struct stat st {};
    ASSERT_EQ(stat(f.path.c_str(), &st), 0);
    for (int id : ids.sem) {
      const struct ipc_perm p = envtest::semPerm(id);
      EXPECT_EQ(int(p.mode & 0777), c.expected) << std::oct << c.fileMode;
      EXPECT_EQ(p.uid, st.st_uid);
      EXPECT_EQ(p.gid, st.st_gid);
    }
    semDelete(&e.ctx);
    shmDetach(&e.ctx, true);
  }
  // A file of another user and group (only the superuser can make one):
  // the sets are theirs, and the creator still works them as their creator.
  if (geteuid() == 0) {
    ScratchDb f(0660);
    ASSERT_EQ(chown(f.path.c_str(), 65534, 65534), 0);
    IpcIds ids;
    SemEnv e(f.path, 4, 0, 2);
    ASSERT_EQ(e.create(ids), 0);
    ASSERT_EQ(ids.sem.size(), 2u);
    for (int id : ids.sem) {
      const struct ipc_perm p = envtest::semPerm(id);
      EXPECT_EQ(p.uid, 65534u);
      EXPECT_EQ(p.gid, 65534u);
      EXPECT_EQ(p.cuid, 0u);
      EXPECT_EQ(int(p.mode & 0777), 0660);
    }
    EXPECT_EQ(semRdyLog(&e.ctx), 0);
    EXPECT_EQ(value(e.login(), SEM_READY), 2);
    semDelete(&e.ctx);
    shmDetach(&e.ctx, true);
  }
  // A ".db" file that cannot be examined gives the owner alone access.
  IpcIds ids;
  dsmContext ctx;
  dbcontext db{};
  db.pdbname = "/nonexistent/demo.db";
  ctx.pdbcontext = &db;
  const int id = semCrSet(&ctx, db.pdbname, 'a', 3, 3);
  ASSERT_GE(id, 0);
  ids.sem.push_back(id);
  EXPECT_EQ(int(envtest::semPerm(id).mode & 0777), 0600);
}

TEST(SemaphoreSets, FewerSemaphoresThanWantedIsAFailure) {
  // The system's limit of semaphores per set is the first field of
  // /proc/sys/kernel/sem; asking for more finds that limit and refuses.
  long semmsl = 0;
  ASSERT_NO_FATAL_FAILURE(semaphoreLimit(&semmsl));
  if (IsSkipped()) return;
  ScratchDb f;
  seen.clear();
  dsmContext ctx;
  dbcontext db{};
  db.pdbname = f.path.c_str();
  ctx.pdbcontext = &db;
  dsmContextSetVoidFunction(&ctx, DSM_TAGCONTEXT_MSGCALLBACK,
                            reinterpret_cast<dsmVoidFunction>(&collect));
  // Other tests make and remove small sets meanwhile, so only sets of the
  // limit's size are compared: the learning set is one of those.
  const auto fullSets = [semmsl] {
    std::ifstream in("/proc/sysvipc/sem");
    std::string line;
    std::getline(in, line);  // header
    std::set<long> ids;
    long key, id, perms, nsems;
    while (in >> key >> id >> perms >> nsems) {
      if (nsems == semmsl) ids.insert(id);
      std::getline(in, line);
    }
    return ids;
  };
  const std::set<long> before = fullSets();
  EXPECT_EQ(semCrSet(&ctx, f.path.c_str(), 'a', int(semmsl) + 3, 7), -1);
  EXPECT_EQ(seen, (std::vector<std::string>{"#1093", "#12015"}));
  // The smaller set made to learn the limit is gone again.
  for (long id : fullSets()) EXPECT_TRUE(before.count(id)) << "set " << id << " left behind";
  // Below the minimum nothing is retried: the request is refused with 1130.
  seen.clear();
  EXPECT_EQ(semCrSet(&ctx, f.path.c_str(), 'a', int(semmsl) + 3, int(semmsl) + 3), -1);
  EXPECT_EQ(seen, (std::vector<std::string>{"#1130"}));
}

// A create that fails after renting its set table (a user set larger than
// the system allows) gives the table back to the shared pool and names none,
// so that a second try rents it again instead of losing the first.
TEST(SemaphoreSets, AFailedCreateGivesItsSetTableBack) {
  std::unique_ptr<OversizedUserSet> o;
  ASSERT_NO_FATAL_FAILURE(makeOversizedUserSet(&o));
  if (IsSkipped()) return;
  SemEnv& e = o->e;
  dsmStoragePool* pool = shmSharedPool(&e.ctx);
  ASSERT_NE(pool, nullptr);
  const uint64_t freeBefore = stPoolFreeStat(&e.ctx, pool);
  seen.clear();
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    dbIpcIds rec{-1, -1, -1, -1};
    EXPECT_EQ(semCreate(&e.ctx, &rec), -1);
    e.recordSets(o->ids);
    EXPECT_TRUE(saw("#1130"));
    EXPECT_EQ(stPoolFreeStat(&e.ctx, pool), freeBefore);
    EXPECT_EQ(e.db.psemids, nullptr);
    EXPECT_EQ(e.db.pdbpub->qsemids, 0u);
    EXPECT_EQ(e.db.pdbpub->loginSemid, -1);
    EXPECT_EQ(e.db.psemdsc, nullptr);
  }
  shmDetach(&e.ctx, true);
}

// A create of several sets whose second set is refused (a user set larger
// than the system allows) removes the login set it had made: nothing of
// the context may name it any more, or a later use or removal would touch
// an id the system may have given to another program's set since.
TEST(SemaphoreSets, AFailedCreateOfSeveralSetsLeavesNoIdOfTheRemovedLoginSet) {
  std::unique_ptr<OversizedUserSet> o;
  ASSERT_NO_FATAL_FAILURE(makeOversizedUserSet(&o));
  if (IsSkipped()) return;
  SemEnv& e = o->e;
  seen.clear();
  dbIpcIds rec{-1, -1, -1, -1};
  e.db.semid = -1;
  EXPECT_EQ(semCreate(&e.ctx, &rec), -1);
  e.recordSets(o->ids);
  EXPECT_TRUE(saw("#1130"));
  EXPECT_EQ(rec.semid, -1);
  EXPECT_EQ(e.db.semid, -1);
  EXPECT_EQ(e.db.hasSemSet, 0);
  EXPECT_EQ(e.ctx.loginCount, 0);
  EXPECT_EQ(e.db.pdbpub->loginSemid, -1);
  // A removal after the failure has nothing left to remove.
  EXPECT_EQ(semDelete(&e.ctx), 0);
  shmDetach(&e.ctx, true);
}

// Run by the next test in a fresh process under support/semlimit.cpp's
// semget (DAKTEST_SEMCASE gives "wanted,minimum"): prints the outcome and
// each message issued, with a 1093's count.
int collectWithCount(void*, int kind, const char*, int number, const char*, char*, MsgArgs args) {
  char count[512] = "";
  if (kind == 1 && number == 1093) msgb(count, "%i", args);
  std::printf(" #%d%s%s", number, *count ? "=" : "", count);
  return 0;
}

TEST(SemaphoreSets, SizeRetryHelper) {
  const char* which = std::getenv("DAKTEST_SEMCASE");
  if (!which) GTEST_SKIP() << "run by the size retry test";
  int wanted = 0, minimum = 0;
  ASSERT_EQ(std::sscanf(which, "%d,%d", &wanted, &minimum), 2);
  ScratchDb f;
  dsmContext ctx;
  dbcontext db{};
  db.pdbname = f.path.c_str();
  ctx.pdbcontext = &db;
  dsmContextSetVoidFunction(&ctx, DSM_TAGCONTEXT_MSGCALLBACK,
                            reinterpret_cast<dsmVoidFunction>(&collectWithCount));
  std::printf("SEMCASE");
  const int id = semCrSet(&ctx, f.path.c_str(), 'a', wanted, minimum);
  std::printf(" made=%d\n", id >= 0 ? semCount(id) : -1);
  if (id >= 0) semctl(id, 0, IPC_RMID);
}

// A system whose limit is below the size asked for: the set is asked for
// one semaphore fewer at a time while the system says the size is too
// large (EINVAL) or finds no room (ENOSPC), down to the caller's minimum
// and never below one; the smaller set made is only told (1093, with its
// count) and removed, since the caller needs the size it asked for. Any
// other refusal is said at once. The limit is the preloaded semget's, so
// the retry is seen whatever the kernel's own limits are.
TEST(SemaphoreSets, SizeRetryAgainstTheSystemsLimit) {
  struct Case {
    const char* what;
    int max, err, wanted, minimum;
    const char* asked;  // the sizes tried, in order
    const char* said;   // the messages, then the size of the set returned
  } cases[] = {
      {"fits", 10, EINVAL, 10, 7, "10", " made=10"},
      {"limit found", 10, EINVAL, 13, 7, "13 12 11 10", " #1093=10 #12015 made=-1"},
      {"one short", 12, EINVAL, 13, 7, "13 12", " #1093=12 #12015 made=-1"},
      {"limit at the minimum", 10, EINVAL, 13, 10, "13 12 11 10", " #1093=10 #12015 made=-1"},
      {"limit below the minimum", 10, EINVAL, 13, 11, "13 12 11", " #1130 made=-1"},
      {"no room", 10, ENOSPC, 13, 7, "13 12 11 10", " #1093=10 #12015 made=-1"},
      {"no room at the size asked", 10, ENOSPC, 13, 13, "13", " #1131 made=-1"},
      {"nothing granted", -1, EINVAL, 3, 0, "3 2 1", " #1130 made=-1"},
      {"another refusal", 10, EACCES, 13, 7, "13", " #1133 #10839 made=-1"},
  };
  ScratchDb scratch;
  const std::string log = scratch.dir + "/semget.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(log.c_str());
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    const daktest::RunResult r = daktest::run(
        {"/proc/" + std::to_string(getpid()) + "/exe", "--gtest_filter=SemaphoreSets.SizeRetryHelper"},
        {{"LD_PRELOAD", DAK_SEMLIMIT_LIB},
         {"ASAN_OPTIONS", asan},
         {"DAKTEST_SEMMAX", std::to_string(c.max)},
         {"DAKTEST_SEMERRNO", std::to_string(c.err)},
         {"DAKTEST_SEMLOG", log},
         {"DAKTEST_SEMCASE", std::to_string(c.wanted) + "," + std::to_string(c.minimum)}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const size_t at = r.out.find("SEMCASE");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at + 7, r.out.find('\n', at) - at - 7), c.said);
    // The sizes tried, and no set left behind by any of them.
    std::ifstream in(log);
    std::string asked, entry;
    while (in >> entry) {
      const size_t colon = entry.find(':');
      asked += (asked.empty() ? "" : " ") + entry.substr(0, colon);
      const int id = std::stoi(entry.substr(colon + 1));
      if (id >= 0) {
        EXPECT_TRUE(semGone(id)) << "set " << id << " left behind";
      }
    }
    EXPECT_EQ(asked, c.asked);
  }
  ::unlink(log.c_str());  // the scratch folder goes only when empty
}

TEST(SemaphoreSets, OperationOnARemovedSet) {
  ScratchDb f;
  IpcIds ids;
  SemEnv e(f.path);
  ASSERT_EQ(e.create(ids), 0);
  ASSERT_EQ(semRdyLog(&e.ctx), 0);
  const int login = e.login();
  ASSERT_EQ(semctl(login, 0, IPC_RMID), 0);
  latctl area{};  // only its presence counts here
  struct Case {
    bool latchArea;
    int number;
    int rc;
    std::vector<std::string> messages;
  } cases[] = {
      // Shutting down: the own login set vanished under a live latch area.
      {true, SEM_LOGIN, 0, {}},
      {true, SEM_READY, -1, {"#1075", "#723"}},
      // Without a latch area the failure is reported as such (1132 for an
      // id the system no longer knows) and then with the call's details.
      {false, SEM_LOGIN, -1, {"#1132", "#10839"}},
  };
  for (const Case& c : cases) {
    seen.clear();
    e.db.plattbl = c.latchArea ? &area : nullptr;
    EXPECT_EQ(semAdd(&e.ctx, login, c.number, 1, SEM_UNDO, 1), c.rc);
    EXPECT_EQ(seen, c.messages);
  }
  e.db.plattbl = nullptr;
  // The value of a removed set reads as -1 with the report.
  seen.clear();
  EXPECT_EQ(semValue(&e.ctx, login, SEM_READY), -1);
  EXPECT_TRUE(saw("#10839"));
  // Sets that are gone already: the removal removes nothing and fails.
  EXPECT_EQ(semDelete(&e.ctx), -1);
  shmDetach(&e.ctx, true);
}

}  // namespace
}  // namespace dak
