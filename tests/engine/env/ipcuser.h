// System V objects made by another user, for the tests that check the
// database takes only its own users' segments and semaphore sets.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include "support/forked.h"

namespace daktest {

// The id `make()` answers in a forked child running as user `uid` (its
// group set to the same number), or -1 when the child could not become it.
template <typename Make>
int ipcMadeByUser(uid_t uid, Make make) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  forkChild([&] {
    int id = -1;
    if (setgid(uid) == 0 && setuid(uid) == 0) id = make();
    CHILD_CHECK(write(pipefd[1], &id, sizeof id) == sizeof id);
  });
  close(pipefd[1]);
  int id = -1;
  if (read(pipefd[0], &id, sizeof id) != ssize_t(sizeof id)) id = -1;
  close(pipefd[0]);
  return id;
}

}  // namespace daktest
