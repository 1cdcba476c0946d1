// Test support for the shared road of the buffer pool and the
// transaction-end lock: a database environment on real System V objects —
// segments made by the creator (the shared block, the semaphore sets, the
// user-control slots with their wait semaphores, the latch area and the
// pool carved from the shared pool) — and forked children acting as the
// other users, each on its own slot. The
// children inherit the attached segments, so they reach the same control
// blocks. A set of gate semaphores lets parent and children hand turns to
// each other with bounded waits; a log array in shared memory records the
// order of what they did. Every id made is removed at the end and checked
// gone (the system no longer knows it, so ipcs does not list it).
#pragma once

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bmtest.h"
#include "engine/env/semenv.h"
#include "engine/env/latch.h"
#include "engine/env/sem.h"
#include "engine/env/shmseg.h"
#include "engine/env/shpool.h"
#include "engine/env/usrctl.h"
#include "support/forked.h"
#include "support/hang.h"

namespace bmshared {

constexpr int kUsers = 6;
constexpr int kGates = 12;
constexpr int kLog = 256;

// The test's own words in shared memory.
struct Board {
  int32_t logLen;
  int32_t log[kLog];    // events in the order they happened
  int64_t result[32];   // what the children saw
};

inline void note(Board* b, int32_t event) {
  const int32_t i = __atomic_fetch_add(&b->logLen, 1, __ATOMIC_SEQ_CST);
  if (i < kLog) __atomic_store_n(&b->log[i], event, __ATOMIC_SEQ_CST);
}

struct Setting {
  const char* name;
  int32_t spin;  // 0: every latch queues (and no object latches)
  int32_t mux;   // object latches for buffers and hash chains
};

class Env {
 public:
  // The environment for `opt`'s pool, latches kinds by `setting`; the pool
  // is built when `buildPool`.
  Env(const Setting& setting, bmtest::Options opt, bool buildPool = true) : p(noBuild(opt)) {
    dak::bmWaitsReset();  // the real waits: per-user wait semaphores
    dak::dbcontext& db = p.env.db;
    dbPath = p.env.path("shared.db");
    if (FILE* f = std::fopen(dbPath.c_str(), "w")) std::fclose(f);
    db.pdbname = dbPath.c_str();
    db.dbCode = 1;
    dak::stmInitPool(nullptr, &priv, 0, 0);
    db.privPool = &priv;
    db.pshmsegctl = dak::shmCreateSegmentTable(&priv, 0);
    p.env.pub.users = kUsers;
    p.env.pub.totalUsers = kUsers;
    p.env.pub.semsets = 1;
    p.env.pub.loginSemid = -1;
    p.env.pub.spin = setting.spin;
    p.env.pub.mux = setting.mux;
    p.env.pub.minMTNap = 10;
    p.env.pub.maxMTNap = 250;
    dak::dsmContext* ctx = p.env.ctx;
    if (dak::shmCreate(ctx, -1, 1 << 20, &shmid) != 0) return;
    shared = dak::shmSharedPool(ctx);
    // The shared block moves into segment 0, as the environment open lays it.
    auto* pub = static_cast<dak::dbshm*>(dak::stRent(ctx, shared, sizeof(dak::dbshm)));
    if (!pub) return;
    std::memcpy(static_cast<void*>(pub), &p.env.pub, sizeof(dak::dbshm));
    db.pdbpub = pub;
    db.pshmlist->seg0->dbshm = dak::shmPtoQP(ctx, pub);
    // The semaphore sets, the user-control slots with their wait
    // semaphores, then the latch area laid after them.
    dak::dbIpcIds rec{-1, -1, -1, -1};
    const int semRc = dak::semCreate(ctx, &rec);
    if (pub->loginSemid >= 0) sets.push_back(pub->loginSemid);
    if (db.psemids)
      for (int i = 0; i < pub->semsets; ++i)
        if (db.psemids[i].semid >= 0 && db.psemids[i].semid != pub->loginSemid) sets.push_back(db.psemids[i].semid);
    if (semRc != 0 || dak::dbualloc(ctx) != 0) return;
    slots = dak::dbUsrctlTable(ctx);
    if (!slots) return;
    for (int i = 0; i < kUsers; ++i) {
      if (slots[i].uc_semid < 0) return;  // every test user needs its wait semaphore
      slots[i].uc_inuse = 1;
    }
    db.p1usrctl = slots;
    as(0);
    if (dak::latalloc(ctx) != 0) return;
    dak::latseto(ctx);
    gates = semget(IPC_PRIVATE, kGates, IPC_CREAT | 0600);
    board = static_cast<Board*>(dak::stRent(ctx, shared, sizeof(Board)));
    if (gates < 0 || !board) return;
    if (buildPool && dak::bmbufo(ctx) != 0) return;
    ready = true;
  }

  ~Env() {
    for (pid_t c : children) {
      kill(c, SIGKILL);
      waitpid(c, nullptr, 0);
    }
    dak::dsmContext* ctx = p.env.ctx;
    dak::dbcontext& db = p.env.db;
    dak::bmPoolFree(ctx);
    std::vector<int> ids;
    if (auto* t = static_cast<dak::shmSegmentTable*>(db.pshmsegctl)) {
      for (int s = dak::kShmHighSlots + 1; s < t->nextSlot && s < dak::kShmSlots; ++s)
        if (t->base[s]) ids.push_back(static_cast<dak::shmSegHeader*>(reinterpret_cast<void*>(t->base[s]))->shmid);
    }
    db.pdbpub = &p.env.pub;
    db.plattbl = nullptr;
    db.p1usrctl = nullptr;
    ctx->pusrctl = &p.env.slot;
    dak::shmDetach(ctx, true);
    if (gates >= 0) sets.push_back(gates);
    for (int id : sets) semctl(id, 0, IPC_RMID);
    for (int id : ids) EXPECT_TRUE(dak::envtest::shmGone(id)) << "segment " << id << " left behind";
    for (int id : sets) EXPECT_TRUE(dak::envtest::semGone(id)) << "semaphore set " << id << " left behind";
    db.pshmsegctl = nullptr;
    db.privPool = nullptr;
    dak::stFree(nullptr, &priv);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  dak::dsmContext* as(int user) {
    p.env.ctx->pusrctl = &slots[user];
    return p.env.ctx;
  }
  dak::QP qpOf(int user) { return dak::shmPtoQP(p.env.ctx, &slots[user]); }
  // The value of `user`'s wait semaphore.
  int semValue(int user) { return semctl(slots[user].uc_semid, slots[user].uc_semnum, GETVAL); }
  dak::bmpool* pool() { return dak::bmPoolOf(p.env.ctx); }
  dak::bktbl* buf(dak::QP q) { return dak::bmBuf(p.env.ctx, q); }
  dak::latctl* latches() { return p.env.db.plattbl; }
  dak::dbshm* pub() { return p.env.db.pdbpub; }

  // Locks block n of the test area as `user`.
  dak::QP lock(int user, int64_t n, int action, uint8_t** block = nullptr) {
    return dak::bmLocateBuffer2(as(user), p.opt.areaNumber, bmtest::dbk(n), action, block, nullptr,
                                nullptr);
  }
  void release(int user, dak::QP q) { dak::bmReleaseBuffer(as(user), q); }
  // The buffer of block n, or null (no lock looked at or taken).
  dak::bktbl* resident(int64_t n) {
    dak::QP q = dak::bmFindBufferFromCache(as(0), p.opt.areaNumber, bmtest::dbk(n));
    return q ? buf(q) : nullptr;
  }

  // Gate g: post once; wait takes one post, false after `seconds`.
  void post(int g) {
    sembuf op{static_cast<unsigned short>(g), 1, 0};
    semop(gates, &op, 1);
  }
  bool wait(int g, int seconds = daktest::kHangMs / 1000) {
    sembuf op{static_cast<unsigned short>(g), -1, 0};
    timespec limit{seconds, 0};
    while (semtimedop(gates, &op, 1, &limit) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

  // A child running fn() as `user`; it ends with status 0 when fn returns.
  pid_t spawn(int user, const std::function<void()>& fn) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      as(user);
      fn();
      std::fflush(nullptr);
      daktest::childExit(0);
    }
    children.push_back(pid);
    return pid;
  }
  // A child's exit status; a child still running after `limit` is killed
  // and counts -1.
  int reap(pid_t c, std::chrono::milliseconds limit = std::chrono::milliseconds(daktest::kHangMs)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    int status = -1;
    for (;;) {
      const pid_t r = waitpid(c, &st, WNOHANG);
      if (r == c) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (r < 0 || std::chrono::steady_clock::now() > end) {
        kill(c, SIGKILL);
        waitpid(c, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::erase(children, c);
    return status;
  }
  // Every remaining child's exit status in spawn order.
  std::vector<int> reapAll(std::chrono::milliseconds limit = std::chrono::milliseconds(daktest::kHangMs)) {
    std::vector<int> status;
    const std::vector<pid_t> all = children;
    for (pid_t c : all) status.push_back(reap(c, limit));
    return status;
  }
  // Waits until cond() holds, reading shared state (false after the limit).
  static bool until(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(daktest::kHangMs)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // True when `user` sleeps on buffer q's wait queue.
  bool queuedOn(dak::QP q, int user) {
    const dak::QP me = qpOf(user);
    for (dak::QP w = __atomic_load_n(&buf(q)->bt_qfstuser, __ATOMIC_SEQ_CST); w;
         w = static_cast<dak::usrctl*>(dak::shmQPtoP(p.env.ctx, w))->uc_qwaitnxt)
      if (w == me) return true;
    return false;
  }
  std::vector<int32_t> log() const {
    return std::vector<int32_t>(board->log, board->log + std::min(board->logLen, int32_t{kLog}));
  }

  bmtest::Pool p;
  dak::dsmStoragePool priv{};
  std::string dbPath;
  dak::dsmStoragePool* shared = nullptr;
  dak::usrctl* slots = nullptr;
  Board* board = nullptr;
  int shmid = -1, gates = -1;
  std::vector<int> sets;  // the database's semaphore sets
  bool ready = false;
  std::vector<pid_t> children;

 private:
  static bmtest::Options noBuild(bmtest::Options o) {
    o.build = false;
    return o;
  }
};

}  // namespace bmshared
