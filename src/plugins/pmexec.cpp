// The process runner: fork, give up set-id rights, exec, wait.
#include "plugins/pmexec.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "engine/api/dsmmsg.h"
#include "runtime/process.h"

namespace dak {

namespace {

constexpr int kMsgProgramFailed = 10215;
constexpr int kStatusRightsKept = 126;
constexpr int kStatusNotRun = 127;

// In the child: the real ids become the effective and saved ones; true only
// when no raised id is left to take back.
bool dropRaisedRights() {
  const gid_t gid = getgid();
  const uid_t uid = getuid();
  if (setresgid(gid, gid, gid) != 0 && getegid() != gid) return false;
  if (setresuid(uid, uid, uid) != 0 && geteuid() != uid) return false;
  uid_t r, e, s;
  gid_t rg, eg, sg;
  if (getresuid(&r, &e, &s) != 0 || getresgid(&rg, &eg, &sg) != 0) return false;
  return e == uid && s == uid && eg == gid && sg == gid;
}

}  // namespace

int Program_Exec(dsmContext* ctx, const char* path, int, char* const argv[]) {
  if (!path || !argv) return PM_EXEC_NO_PROCESS;
  utKeepChildStatus();  // the program's status decides the answer
  const pid_t pid = fork();
  if (pid < 0) return PM_EXEC_NO_PROCESS;
  if (pid == 0) {
    if (!dropRaisedRights()) _exit(kStatusRightsKept);
    execvp(path, argv);
    _exit(kStatusNotRun);
  }
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  const int code = got != pid ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  dsmMsgnCallBack(ctx, kMsgProgramFailed, {path, code});
  return PM_EXEC_FAILED;
}

}  // namespace dak
