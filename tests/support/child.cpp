// Test support: child processes with piped standard streams, and private
// copies of the staged installation tree.
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace daktest {

namespace {

// What a run that outlived its time limit was doing, for the failure's
// message: its state and kernel wait channel, and each thread's stack
// when gdb is there to attach (a hang seen once is otherwise lost). A run
// already ended (a zombie) whose output is still open was held up by a
// process it left behind, not by itself.
std::string hangState(pid_t pid) {
  // Both callers come here before they kill and reap the run: its /proc entry and its stacks would
  // be gone afterwards.
  std::string out = "\n[the run " + std::to_string(pid) + " outlived its time limit]\n";
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("State:", 0) == 0 || line.rfind("Sig", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
      out += line + "\n";
  std::ifstream wchan(proc + "/wchan");
  std::string channel;
  std::getline(wchan, channel);
  out += "wchan: " + channel + "\n";
  // The timeout bounds a gdb that hangs itself, so a report can add up to 30 seconds to the
  // caller's limit.
  const std::string cmd = "timeout 30 gdb -p " + std::to_string(pid) +
                          " -batch -ex 'thread apply all bt' </dev/null 2>/dev/null";
  if (FILE* g = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, g))
      if (buf[0] == '#' || std::strncmp(buf, "Thread", 6) == 0) out += buf;
    ::pclose(g);
  }
  return out;
}

}  // namespace

namespace {
// Setting the descriptor to -1 makes a second close harmless, and is how pump and wait see that a
// stream has ended.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

// A child that was never waited for is killed and reaped here, so a failed test leaves neither a
// running process nor a zombie. After wait, pid_ is -1 and only the descriptors are left to close.
Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

// argv_ and envp_ hold pointers into the strings of words_ and env_. Both lists are therefore
// complete before the first pointer is taken: a later insert could move the strings and leave the
// pointers dangling.
ExecArgs::ExecArgs(const std::vector<std::string>& words,
                   const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& more)
    : words_(words) {
  words_.insert(words_.end(), more.begin(), more.end());
  for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
  for (auto& w : words_) argv_.push_back(w.data());
  argv_.push_back(nullptr);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

// Runs in the forked child and returns only when execve failed. Ignored signals stay ignored
// across an exec, and start ignores SIGPIPE in the parent, so without this reset later children
// would inherit that.
void ExecArgs::exec() const {
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
  // The signal mask survives an exec too, so a signal blocked in the test would stay blocked in
  // the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(argv_[0], argv_.data(), envp_.data());
}

bool Child::start(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env,
                  const std::string& cwd) {
  // Close-on-exec keeps these pipe ends out of other children. One that inherited the write end of
  // this child's stdin would hold back its end of file. The copies dup2 makes in the child do not
  // carry the flag.
  int pin[2], pout[2], perr[2];
  if (::pipe2(pin, O_CLOEXEC) || ::pipe2(pout, O_CLOEXEC) || ::pipe2(perr, O_CLOEXEC))
    return false;
  // Built before the fork, so the child has no memory to allocate between fork and exec, where a
  // lock held by another thread of the parent would never be released.
  const ExecArgs ex(argv, env);
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    ::dup2(pin[0], 0);
    ::dup2(pout[1], 1);
    ::dup2(perr[1], 2);
    // The parent has already got true from start by then; it learns of a failed chdir as exit
    // status 126 and of a failed exec as 127.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ex.exec();
    ::_exit(127);
  }
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  // The child's ends are closed in the parent by now. With a write end of stdout or stderr still
  // open here, the reads would never reach end of file and wait would run to its time limit.
  in_ = pin[1];
  out_ = pout[0];
  err_ = perr[0];
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}

// Loops because a pipe may take only part of the data. It blocks while the pipe is full and reads
// no output meanwhile; feedStdin is the way for input that the child answers as it reads.
bool Child::writeStdin(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Child::closeStdin() { closeFd(in_); }

// The check on pid_ matters: after wait it is -1, and a kill of -1 would signal every process the
// test may signal.
bool Child::kill(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

// Only stores the input; pump writes it between reads and closes stdin after the last byte. Empty
// input closes stdin at once.
void Child::feedStdin(const std::string& data) {
  feed_ = data;
  feedPos_ = 0;
  feeding_ = true;
  // A blocking write could wait for room in the pipe while the child waits for its own full output
  // pipe to be read, and neither would go on.
  if (in_ >= 0) ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  if (feed_.empty()) closeStdin();
}

// One round of poll. Stdin is put last in the array, so that dropping the last entry leaves just
// the output streams for the read loop.
void Child::pump(int timeoutMs) {
  pollfd fds[3];
  int n = 0;
  if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
  if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
  bool writing = feeding_ && in_ >= 0;
  if (writing) fds[n++] = {in_, POLLOUT, 0};
  if (n == 0) return;
  int r = ::poll(fds, n, timeoutMs);
  if (r <= 0) return;
  if (writing && fds[n - 1].revents) {
    ssize_t k = ::write(in_, feed_.data() + feedPos_, feed_.size() - feedPos_);
    if (k > 0) feedPos_ += static_cast<size_t>(k);
    // EINTR and EAGAIN leave the rest for a later round: if 65536 of 100000 bytes were taken, the
    // next write offers the other 34464. Another error, such as a child that closed its stdin,
    // ends the feeding.
    if ((k < 0 && errno != EINTR && errno != EAGAIN) || feedPos_ >= feed_.size()) {
      closeStdin();
      feeding_ = false;
    }
    --n;
  }
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[8192];
    ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
    bool isOut = fds[i].fd == out_;
    if (k > 0) {
      (isOut ? res_.out : res_.err).append(buf, static_cast<size_t>(k));
    } else if (k == 0 || errno != EINTR) {
      // A read of 0 means that no process holds the write end any more, the child's own
      // descendants included.
      closeFd(isOut ? out_ : err_);
    }
  }
}

// Searches all output gathered so far, so text from before the call matches too. Nothing is
// consumed: wait still returns it.
bool Child::waitForOutput(const std::string& needle, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (res_.out.find(needle) != std::string::npos ||
        res_.err.find(needle) != std::string::npos)
      return true;
    // Checked after the search, so text that came just before both streams closed is still found.
    if (out_ < 0 && err_ < 0) return false;
    pump(20);
  }
  return false;
}

// Waits for the end of both output streams first, then for the process. Stdin stays open until
// then, so a child that reads to end of file needs closeStdin or feedStdin beforehand.
RunResult Child::wait(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out_ >= 0 || err_ >= 0) {
    if (std::chrono::steady_clock::now() >= end) {
      res_.err += hangState(pid_);
      ::kill(pid_, SIGKILL);
      res_.timedOut = true;
      break;
    }
    pump(50);
  }
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  // The pid may be reused once reaped; forgetting it keeps the destructor and kill away from a
  // stranger.
  pid_ = -1;
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  if (WIFEXITED(st)) res_.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) res_.signal = WTERMSIG(st);
  return res_;
}

// For a process without a Child object: no stream tells of its end, so it is polled every 10 ms.
void waitBounded(pid_t pid, RunResult* res, int timeoutMs) {
  int st = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      res->err += hangState(pid);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      res->timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(st)) res->status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) res->signal = WTERMSIG(st);
}

// Throws only when the pipes or the fork fail. A program that cannot be executed comes back as
// status 127.
RunResult run(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env,
              const std::string& input, int timeoutMs, const std::string& cwd) {
  Child c;
  if (!c.start(argv, env, cwd)) throw std::runtime_error("cannot start " + argv[0]);
  c.feedStdin(input);
  return c.wait(timeoutMs);
}

namespace {
// The scratch trees' parent: TMPDIR, unless it holds white space. The cases
// name their folders in structure description lines and probe scripts,
// whose words white space separates, so such a folder would be cut short
// there (a database made elsewhere, "errno 2" on the next open).
fs::path scratchParent() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return "/tmp";
  const std::string text = tmp.string();
  return text.find_first_of(" \t\n") == std::string::npos ? tmp : fs::path("/tmp");
}
}  // namespace

InstallTree::InstallTree() {
  // mkdtemp fills in the X's in place and makes the folder for its owner alone, which openToOthers
  // later widens.
  std::string tmpl = (scratchParent() / "dakbb.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  dir_ = root_ + "/duz";
  work_ = root_ + "/work";
  fs::copy(DAK_STAGE_DIR, dir_,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directory(work_);
}

InstallTree::~InstallTree() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void InstallTree::writeFile(const std::string& rel, const std::string& content) const {
  fs::path p = path(rel);
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

void InstallTree::removeFile(const std::string& rel) const {
  std::error_code ec;
  fs::remove(path(rel), ec);
}

// The result is the program's whole environment; nothing else is inherited. An empty value in
// extra removes the variable: {"DUZ", ""} runs without DUZ.
std::map<std::string, std::string> InstallTree::env(
    const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> e{
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", work_},
      {"DUZ", dir_},
      {"LANG", "C"},
  };
  if (const char* asan = std::getenv("ASAN_OPTIONS")) e["ASAN_OPTIONS"] = asan;
  if (const char* ub = std::getenv("UBSAN_OPTIONS")) e["UBSAN_OPTIONS"] = ub;
  for (const auto& [k, v] : extra) {
    if (v.empty())
      e.erase(k);
    else
      e[k] = v;
  }
  return e;
}

RunResult InstallTree::dbutil(const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& extraEnv,
                              const std::string& input, int timeoutMs) const {
  std::vector<std::string> argv{exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Run from the work directory, where relative database names land.
  return run(argv, env(extraEnv), input, timeoutMs, work_);
}

RunResult InstallTree::dbutilIn(const std::string& dir, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& extraEnv) const {
  std::vector<std::string> argv{exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, env(extraEnv), "", kHangMs, dir);
}

void InstallTree::openToOthers() const {
  const fs::perms readAndEnter = fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(root_, fs::perms::owner_all | readAndEnter);
  fs::permissions(work_, fs::perms::all);
  // The copy of the installation took the caller's umask (under 077 its
  // folders were the owner's alone, and the other user's run stopped at
  // DUZ): readable to all, as an installation is.
  const auto open = [&](const fs::path& p) {
    // The link itself is looked at, not its target, so links are skipped and no permissions change
    // outside the tree through them.
    const fs::file_status st = fs::symlink_status(p);
    if (fs::is_directory(st)) {
      fs::permissions(p, readAndEnter, fs::perm_options::add);
    } else if (fs::is_regular_file(st)) {
      // Execute permission is passed on only where the owner has it: 0700 becomes 0755, 0600
      // becomes 0644.
      const bool runnable = (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
      fs::permissions(p, runnable ? readAndEnter : fs::perms::group_read | fs::perms::others_read,
                      fs::perm_options::add);
    }
  };
  open(dir_);
  for (const auto& e : fs::recursive_directory_iterator(dir_)) open(e.path());
}

std::vector<std::string> asOtherUser() {
  const std::vector<std::string> words = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups"};
  // An empty result tells the caller that no other user can be had. The probe run matters because
  // even root may be refused the switch, in a restricted container for instance.
  if (::geteuid() != 0 || !fs::exists(words[0])) return {};
  std::vector<std::string> probe = words;
  probe.push_back("/bin/true");
  return run(probe, {{"PATH", "/usr/bin:/bin"}}).status == 0 ? words : std::vector<std::string>{};
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorted names can be compared directly.
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> folderBytes(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& n : namesIn(dir)) out[n] = fileBytes(dir + "/" + n);
  return out;
}

// procDir is a process's folder under /proc. seen counts every open file below dir, read-only,
// lock and log files included, so a caller can tell "none writable" from "none open".
std::vector<std::string> writableIn(const std::string& procDir, const std::string& dir, int* seen) {
  std::vector<std::string> out;
  if (seen) *seen = 0;
  for (const auto& e : std::filesystem::directory_iterator(procDir + "/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // A descriptor closed since the listing is skipped. The slash in the comparison keeps
    // "/a/db2/x" from matching the folder "/a/db".
    if (ec || target.compare(0, dir.size() + 1, dir + "/") != 0) continue;
    if (seen) ++*seen;
    const std::string tail = target.size() >= 3 ? target.substr(target.size() - 3) : target;
    if (tail == ".lk" || tail == ".lg" || target.find("/.lk.") != std::string::npos) continue;
    std::ifstream info(procDir + "/fdinfo/" + e.path().filename().string());
    std::string word;
    long flags = -1;
    while (info >> word)
      if (word == "flags:") {
        // The kernel prints the flags in octal; read as decimal, the access mode bits would come
        // out wrong.
        info >> std::oct >> flags;
        break;
      }
    // Flags that could not be read stay -1 and count as writable, so a doubtful file is reported
    // rather than missed.
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) out.push_back(target);
  }
  return out;
}

// For a base "/t/db" this takes "db.db" and "db_7.d1" but not "db2.db", whose next character is
// neither a dot nor an underscore. The base needs a folder part, as its parent is what gets
// listed.
std::map<std::string, std::string> databaseFiles(const std::string& base) {
  std::map<std::string, std::string> out;
  const std::filesystem::path b(base);
  const std::string stem = b.filename().string();
  for (const auto& e : std::filesystem::directory_iterator(b.parent_path())) {
    const std::string n = e.path().filename().string();
    if (n.rfind(stem, 0) != 0 || n.size() == stem.size()) continue;
    const char next = n[stem.size()];
    if (next != '.' && next != '_') continue;
    if (n == stem + ".lg" || n == stem + ".lk") continue;
    out[n] = fileBytes(e.path().string());
  }
  return out;
}

}  // namespace daktest
