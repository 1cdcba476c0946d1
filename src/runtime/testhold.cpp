// The wait of a test seam (testhold.h).
#include "runtime/testhold.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace dak {

int utTestHoldAt(const char* variable) {
  const char* v = std::getenv(variable);
  if (!v || ::getuid() != ::geteuid() || ::getgid() != ::getegid()) return 0;
  // Text that is not a number gives 0, so DAK_TEST_HOLD never holds for it.
  return std::atoi(v);
}

void utTestWait(const char* word) {
  char line[64] = "held ";
  size_t n = std::strlen(line);
  if (word && *word) {
    // Stopping at 40 leaves room for the space, up to 15 digits and the newline: 57 of the 64
    // bytes at most.
    for (const char* w = word; *w && n < 40; ++w) line[n++] = *w;
    line[n++] = ' ';
  }
  char digits[16];
  int d = 0;
  // Digits come out lowest first (123 is stored as "321"), so the next loop copies them backwards.
  for (long pid = ::getpid(); pid > 0 && d < 15; pid /= 10) digits[d++] = char('0' + pid % 10);
  while (d > 0) line[n++] = digits[--d];
  line[n++] = '\n';
  sigset_t all, old;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &old);
  if (::write(2, line, n) == static_cast<ssize_t>(n)) {
    pollfd in{0, POLLIN, 0};
    char c = 0;
    // ppoll swaps in the old mask atomically, so a pending handled signal makes it return -1 and
    // ends the loop; single-byte reads leave input after the newline unread.
    while (::ppoll(&in, 1, nullptr, &old) == 1 && ::read(0, &c, 1) == 1 && c != '\n') {
    }
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace dak
