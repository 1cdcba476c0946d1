// A system with a small limit of semaphores per set, for the tests of the
// semaphore sets' size retry, loaded with LD_PRELOAD into a test program
// that runs one of its own cases again: semget refuses a set of more than
// DAKTEST_SEMMAX semaphores (every set when it is negative) with the error
// DAKTEST_SEMERRNO gives by number, as a kernel with that limit would
// (EINVAL past its limit of a set, ENOSPC with no room left); a smaller
// set is made by the real call. Each call is appended to the file
// DAKTEST_SEMLOG names as "ASKED:RESULT " (the set's id, or -1), so a test
// sees every size tried and can remove a set left behind. Without
// DAKTEST_SEMMAX every call is the real one.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long number(const char* name, long otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : otherwise;
}

void note(int asked, int result) {
  const char* path = std::getenv("DAKTEST_SEMLOG");
  if (!path || !*path) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[48];
  const int n = std::snprintf(line, sizeof line, "%d:%d ", asked, result);
  if (n > 0) (void)!::write(fd, line, static_cast<size_t>(n));
  ::close(fd);
}

}  // namespace

extern "C" int semget(key_t key, int nsems, int flags) {
  using SemgetFn = int (*)(key_t, int, int);
  static const SemgetFn real = reinterpret_cast<SemgetFn>(::dlsym(RTLD_NEXT, "semget"));
  const char* limit = std::getenv("DAKTEST_SEMMAX");
  const long max = limit && *limit ? std::strtol(limit, nullptr, 10) : 0;
  int result;
  if (limit && *limit && (max < 0 || nsems > max)) {
    result = -1;
    errno = static_cast<int>(number("DAKTEST_SEMERRNO", EINVAL));
  } else {
    result = real(key, nsems, flags);
  }
  const int err = errno;
  note(nsems, result);
  errno = err;
  return result;
}
