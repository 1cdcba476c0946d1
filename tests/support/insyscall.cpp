// Test support: waiting for a task to be blocked in a system call.
#include "support/insyscall.h"

#include <sys/syscall.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace daktest {

bool processGone(const std::string& procDir) {
  std::ifstream stat(procDir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

namespace {

// -1: gone or unreadable; else the number of the call the task is in
// ("running" reads as -2, and the kernel's own -1, a task blocked outside
// any call, as in a page fault while its code is read in, as -3). `line`
// gets the whole record: the call's arguments, stack and instruction
// pointers.
long currentCall(const std::string& procDir, std::string* line = nullptr) {
  if (processGone(procDir)) return -1;
  std::ifstream in(procDir + "/syscall");
  std::string whole;
  if (!std::getline(in, whole)) return -1;
  if (line) *line = whole;
  const std::string first = whole.substr(0, whole.find(' '));
  if (first == "running") return -2;
  try {
    const long nr = std::stol(first);
    return nr == -1 ? -3 : nr;
  } catch (...) {
    return -1;
  }
}

// Whether the task sleeps (state S): blocked, not merely preempted.
bool sleeping(const std::string& procDir) {
  std::ifstream stat(procDir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

bool matches(long call, long nr) {
  return call == nr || (nr == kInputWait && (call == SYS_read || call == SYS_ppoll));
}

bool waitFor(const std::string& procDir, long nr, int ms, bool goneCounts) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    std::string first;
    const long now = currentCall(procDir, &first);
    if (matches(now, nr) && sleeping(procDir)) {
      // Seen sleeping in the same call twice a little apart, with the same
      // arguments and return address: blocked there, not passing through
      // two quick calls of the same number (on a loaded machine a short
      // open of another file can be caught twice).
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::string again;
      if (matches(currentCall(procDir, &again), nr) && again == first && sleeping(procDir)) return true;
    }
    if (now == -1) return goneCounts;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

bool waitInSyscall(const std::string& procDir, long nr, int ms) {
  return waitFor(procDir, nr, ms, false);
}

bool waitInSyscallOrGone(const std::string& procDir, long nr, int ms) {
  return waitFor(procDir, nr, ms, true);
}

}  // namespace daktest
