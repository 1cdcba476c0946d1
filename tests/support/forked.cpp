#include "support/forked.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace daktest {
namespace {

// An unlinked-on-destruction file that collects one output stream.
class Capture {
 public:
  Capture() {
    char tmpl[] = "/tmp/dakforked.XXXXXX";
    fd_ = ::mkstemp(tmpl);
    if (fd_ >= 0) path_ = tmpl;
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  // Everything written to the file, read from its start.
  std::string text() const {
    std::string s;
    if (fd_ < 0) return s;
    char buf[4096];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return s;
      s.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

ForkedEnd forkChild(const std::function<void()>& fn, const ForkOptions& options) {
  ForkedEnd end;
  Capture out;
  Capture err;
  const int errFd = options.splitErr ? err.fd() : out.fd();
  if (out.fd() < 0 || errFd < 0) return end;
  // What the test process has buffered must not be written twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return end;
  if (pid == 0) {
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) daktest::childExit(99);
    ::dup2(out.fd(), 1);
    ::dup2(errFd, 2);
    // The code under test sees only its three standard streams.
    if (out.fd() > 2) ::close(out.fd());
    if (err.fd() > 2) ::close(err.fd());
    // An exception must not carry the child back into the test runner.
    try {
      fn();
    } catch (...) {
      std::fflush(nullptr);
      std::fputs("forked child: uncaught exception\n", stderr);
      daktest::childExit(98);
    }
    std::fflush(nullptr);
    daktest::childExit(0);
  }
  end.pid = pid;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return end;
  }
  if (WIFEXITED(st)) end.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) end.signal = WTERMSIG(st);
  end.out = out.text();
  if (options.splitErr) end.err = err.text();
  return end;
}

}  // namespace daktest
