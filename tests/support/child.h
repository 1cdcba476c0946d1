// Test support: running a program as a child process, and the temporary
// installation trees the black-box tests run the installed executable in.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/hang.h"

namespace daktest {

// What a finished child left behind.
struct RunResult {
  std::string out;      // everything it wrote on standard output
  std::string err;      // everything it wrote on standard error
  int status = -1;      // exit status when it exited, else -1
  int signal = 0;       // the signal that ended it, else 0
  bool timedOut = false;  // killed by us after the time limit
};

// Whether the tests are built with AddressSanitizer, whose shadow memory
// does not fit an address-space limit.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizer = true;
#else
inline constexpr bool kSanitizer = false;
#endif
#else
inline constexpr bool kSanitizer = false;
#endif

// Both of a run's streams, for checks that do not care which one said it.
inline std::string all(const RunResult& r) { return r.out + r.err; }
// Whether `text` holds `part`.
inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
// How many times `part` stands in `text`, overlapping runs each counted.
inline size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The argument and environment arrays of an execve, with the strings they
// point into: `words` then `more`, and NAME=VALUE for each of `env`. Made
// before a fork, so the child calls nothing that allocates.
class ExecArgs {
 public:
  ExecArgs(const std::vector<std::string>& words, const std::map<std::string, std::string>& env,
           const std::vector<std::string>& more = {});
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;
  // Runs the program in this process with every signal's default action
  // and none blocked, as a shell would start it; returns only when that
  // fails.
  void exec() const;

 private:
  std::vector<std::string> words_, env_;
  std::vector<char*> argv_, envp_;
};

// A child process with pipes on its three standard streams. Not copyable.
// The environment is exactly `env` (nothing is inherited), so a case sees
// only what it sets.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Starts `argv[0]` (a path) with the arguments and environment. False when
  // the fork or exec could not be done.
  bool start(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env,
             const std::string& cwd = "");
  // Writes to the child's standard input (blocking until written).
  bool writeStdin(const std::string& data);
  void closeStdin();
  // Queues `data` for standard input, written while wait() or
  // waitForOutput() drain the output (so neither side can block the other);
  // standard input is closed once it is all written.
  void feedStdin(const std::string& data);
  // Sends a signal to the child.
  bool kill(int sig);
  // Collects the output until the child ends or `timeoutMs` passes (then it
  // is killed with SIGKILL and `timedOut` is set).
  RunResult wait(int timeoutMs = kHangMs);
  // Reads output for up to `ms` without waiting for the end; returns once
  // `needle` has appeared on stdout or stderr (true) or the time passed.
  bool waitForOutput(const std::string& needle, int ms);
  pid_t pid() const { return pid_; }

 private:
  void pump(int timeoutMs);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  RunResult res_;
  std::string feed_;      // input still to be written by pump()
  size_t feedPos_ = 0;
  bool feeding_ = false;  // close stdin when feed_ is written
};

// Runs a program to its end with the given standard input.
RunResult run(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env,
              const std::string& input = "", int timeoutMs = kHangMs,
              const std::string& cwd = "");

// A private copy of the staged installation tree (the directory DUZ names),
// removed when the object goes. A case may add, change or remove files in it.
class InstallTree {
 public:
  InstallTree();
  InstallTree(const InstallTree&) = delete;
  InstallTree& operator=(const InstallTree&) = delete;
  ~InstallTree();

  const std::string& duz() const { return dir_; }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string exe() const { return path("bin/_dbutil"); }
  // A scratch directory beside the tree, for databases and other files.
  const std::string& work() const { return work_; }
  void writeFile(const std::string& rel, const std::string& content) const;
  void removeFile(const std::string& rel) const;

  // The environment a run gets: PATH, HOME=work, DUZ, plus `extra` (an
  // empty value removes a variable).
  std::map<std::string, std::string> env(
      const std::map<std::string, std::string>& extra = {}) const;
  // Lets another user reach the installation and write in the work
  // directory (for runs through asOtherUser).
  void openToOthers() const;
  // Runs bin/_dbutil with the arguments, in the work directory.
  RunResult dbutil(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& extraEnv = {},
                   const std::string& input = "", int timeoutMs = kHangMs) const;
  // The same in the directory `dir`.
  RunResult dbutilIn(const std::string& dir, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& extraEnv = {}) const;

 private:
  std::string root_;  // the temporary folder holding both below
  std::string dir_;   // the installation tree
  std::string work_;  // the scratch directory
};

// The words that run a program as the unprivileged user 65534, or none
// when this process may not change its user (not root, or no setpriv).
std::vector<std::string> asOtherUser();

// Waits for the child `pid` to end, at most `timeoutMs` (then kills it and
// sets `timedOut`), and sets the result's status or signal.
void waitBounded(pid_t pid, RunResult* res, int timeoutMs = kHangMs);

// The bytes of a file ("" when it cannot be read).
std::string fileBytes(const std::string& path);
// The names of every file in `dir`, sorted.
std::vector<std::string> namesIn(const std::string& dir);
// Every file in `dir` by name, with its bytes.
std::map<std::string, std::string> folderBytes(const std::string& dir);
// The structure file and the extents of the database `base` (its path
// without ".db"; the lock file and the database log aside), by name, with
// their bytes: what a run that must change nothing compares.
std::map<std::string, std::string> databaseFiles(const std::string& base);

// The files in `dir` that the process of `procDir` ("/proc/self",
// "/proc/PID") holds open for writing, the lock file (named by the work
// file it was made under and linked from, ".lk.PID.N.new", since removed)
// and the database log aside; with `seen`, how many of its descriptors name
// a file there at all.
std::vector<std::string> writableIn(const std::string& procDir, const std::string& dir, int* seen = nullptr);

}  // namespace daktest
