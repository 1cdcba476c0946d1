// Test support for the file modules: runs a piece of code in a forked child
// (for fatal messages, which end the process) and collects what it wrote,
// and points the message layer at the catalogue built beside the tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace daktest {

struct ChildEnd {
  int status = -1;   // exit status, or -1 when a signal ended it
  std::string out;   // standard output and error together
};

// Runs `fn` in a child with both output streams captured; a child that
// returns from `fn` exits 0.
inline ChildEnd inChild(const std::function<void()>& fn) {
  std::fflush(nullptr);
  int fds[2];
  ChildEnd end;
  if (::pipe(fds) != 0) return end;
  const pid_t pid = ::fork();
  if (pid < 0) return end;
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    fn();
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) end.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  end.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return end;
}

// The message file the build compiled from the catalogue.
inline void useBuiltMessages() {
  ::setenv("DAKMSGS", DAK_TEST_BINARY_DIR "/../dakmsgs", 0);
}

}  // namespace daktest
