// Test support for the allocator tests: runs a function in a forked child
// inside a scratch directory, with its standard output and error captured,
// so that fatal paths, exit statuses and the memory checker's report file
// can be checked without touching the test process.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace daktest {

// Messages issued by the code under test are looked up in the message file
// the build compiled (unless the environment names another).
inline const bool kBuiltMessages =
    (::setenv("DAKMSGS", DAK_TEST_BINARY_DIR "/../dakmsgs", 0), true);

struct Forked {
  int status = -1;   // exit status, -1 when killed by a signal
  int signal = 0;
  std::string out;   // standard output and error together
  pid_t pid = -1;
  std::string dir;   // the scratch directory (removed by the destructor)
  std::string file(const std::string& name) const {
    std::ifstream in(dir + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string report() const { return file("memchk" + std::to_string(pid) + ".log"); }
  Forked() = default;
  Forked(const Forked&) = delete;
  Forked(Forked&& o) noexcept
      : status(o.status), signal(o.signal), out(std::move(o.out)), pid(o.pid),
        dir(std::move(o.dir)) {
    o.dir.clear();
  }
  ~Forked() {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

// A check inside the child: on failure, say where and end with status 1.
#define CHILD_CHECK(cond)                                                   \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::printf("CHILD_CHECK failed at line %d: %s\n", __LINE__, #cond); \
      std::fflush(stdout);                                                  \
      ::_exit(1);                                                           \
    }                                                                       \
  } while (0)

// Runs fn() in a child whose current directory is a fresh scratch
// directory; the child ends with status 0 when fn returns.
template <class F>
Forked runForked(F fn) {
  Forked r;
  char tmpl[] = "/tmp/dakfork.XXXXXX";
  if (!::mkdtemp(tmpl)) return r;
  r.dir = tmpl;
  const std::string outPath = r.dir + "/child.out";
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(tmpl) != 0) ::_exit(99);
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) ::_exit(98);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    fn();
    std::fflush(nullptr);
    ::_exit(0);
  }
  r.pid = pid;
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  r.out = r.file("child.out");
  return r;
}

}  // namespace daktest
