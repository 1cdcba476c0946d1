// Probe calls on real System V objects: a segment holding a latch area, the
// shared block and four user slots, with a set of four wait semaphores; the
// latches taken by slot users in this process and in forked children; and
// the objects removed and checked gone.
#include "ipcprobe.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/shmseg.h"
#include "engine/env/usrctl.h"
#include "runtime/msg/msg.h"
#include "support/hang.h"
#include "engine/env/latchenv.h"

namespace dak::probe {

namespace {

constexpr int kSlots = 4;

struct Shared {
  latctl lat;
  dbshm shm;
  usrctl slots[kSlots];
  int32_t lastMsg;   // the newest numbered message a child issued
  int32_t order[4];  // who passed a point, in turn
  int32_t orderLen;
};

using IpcEnv = envtest::LatchSegment<Shared, kSlots>;

IpcEnv* env = nullptr;

int keepMessage(void*, int kind, const char*, int number, const char*, char*, MsgArgs) {
  if (kind == 1 && env && env->sh) env->sh->lastMsg = number;
  return 0;
}

void mark(int who) {
  Shared* s = env->sh;
  const int at = __atomic_fetch_add(&s->orderLen, 1, __ATOMIC_SEQ_CST);
  if (at < 4) s->order[at] = who;
}

// Runs `body` in a forked child with its output silenced; its exit status,
// or -1 when it could not be waited for.
template <class Body>
int inChild(Body body) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(99);
    alarm(daktest::kHangMs / 1000);  // a hang must not outlive the probe
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string latchState(int user) {
  const usrctl* u = env->ctx[user].pusrctl;
  char buf[64];
  std::snprintf(buf, sizeof buf, "depth=%d mask=0x%x", int{u->uc_latchDepth}, unsigned{u->uc_latchMask});
  return buf;
}

int make(int spin, std::string* out) {
  if (env) return -1;
  env = new IpcEnv(spin);
  if (!env->sh) return -1;
  for (dsmContext& c : env->ctx)
    dsmContextSetVoidFunction(&c, DSM_TAGCONTEXT_MSGCALLBACK, reinterpret_cast<dsmVoidFunction>(&keepMessage));
  *out = "slots=" + std::to_string(kSlots) + " spin=" + std::to_string(spin);
  return 0;
}

bool user(const std::string& w, int* u) {
  *u = std::atoi(w.c_str());
  return env && env->sh && *u >= 0 && *u < kSlots;
}

}  // namespace

bool runIpc(const std::vector<std::string>& w, std::string* out, int* rc) {
  const std::string& op = w[0];
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  int u = 0;
  if (op == "ipc") {  // SPIN: the segment, the semaphore set and the latch area
    *rc = make(std::atoi(arg(1).c_str()), out);
    return true;
  }
  if (op == "latch" || op == "unlatch") {  // U N: slot U takes or releases latch N here
    if (!user(arg(1), &u)) {
      *rc = -1;
      return true;
    }
    const int n = std::atoi(arg(2).c_str());
    if (op == "latch") latlatch(&env->ctx[u], n);
    else latunlatch(&env->ctx[u], n);
    *out = latchState(u);
    *rc = 0;
    return true;
  }
  if (op == "childlatch") {  // U N: a forked child as slot U takes and releases latch N
    if (!user(arg(1), &u)) {
      *rc = -1;
      return true;
    }
    const int n = std::atoi(arg(2).c_str());
    env->sh->lastMsg = 0;
    const int status = inChild([u, n] {
      latlatch(&env->ctx[u], n);
      latunlatch(&env->ctx[u], n);
      return 0;
    });
    *out = "exit=" + std::to_string(status) + " message=" + std::to_string(env->sh->lastMsg) +
           " shutdown=" + std::to_string(env->sh->shm.shutdownFlag);
    *rc = 0;
    return true;
  }
  if (op == "contend") {  // N: slot 0 holds latch N here while a child as slot 1 asks for it
    const int n = std::atoi(arg(1).c_str());
    if (!env || !env->sh) {
      *rc = -1;
      return true;
    }
    env->sh->orderLen = 0;
    latlatch(&env->ctx[0], n);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(99);
      alarm(daktest::kHangMs / 1000);
      mark(2);  // asking
      latlatch(&env->ctx[1], n);
      mark(4);  // granted
      latunlatch(&env->ctx[1], n);
      _exit(0);
    }
    // Release only once the child has asked (or ended), and say so before
    // releasing. The pause after gives the child time to queue on the latch;
    // the order the marks show does not hang on it.
    auto childRuns = [pid] {
      siginfo_t info{};
      return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    };
    for (int waited = 0;
         waited < daktest::kHangMs && __atomic_load_n(&env->sh->orderLen, __ATOMIC_SEQ_CST) < 1 && childRuns();
         ++waited)
      usleep(1000);
    usleep(50000);
    mark(3);  // releasing
    latunlatch(&env->ctx[0], n);
    int status = -1;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::string order;
    for (int i = 0; i < env->sh->orderLen && i < 4; ++i) order += (i ? "," : "") + std::to_string(env->sh->order[i]);
    *out = "order=" + order + " child=" + std::to_string(status);
    *rc = 0;
    return true;
  }
  if (op == "ipcgone") {  // removes the segment and the set and checks both are gone
    if (!env) {
      *rc = -1;
      return true;
    }
    const int shmid = env->shmid, semid = env->semid;
    delete env;  // detaches the segment (marked for removal when made) and removes the set
    env = nullptr;
    struct shmid_ds ds {};
    const bool segGone = shmctl(shmid, IPC_STAT, &ds) != 0 && (errno == EINVAL || errno == EIDRM);
    const bool setGone = semctl(semid, 0, GETVAL) < 0 && (errno == EINVAL || errno == EIDRM);
    *out = std::string("segment=") + (segGone ? "gone" : "left") + " set=" + (setGone ? "gone" : "left");
    *rc = 0;
    return true;
  }
  return false;
}

}  // namespace dak::probe
