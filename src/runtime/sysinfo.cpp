// Answers to the operating-system questions of start-up, the log writers
// and the engine: identity, terminal, resource usage and limits, memory,
// processors, host, error texts, environment, socket addresses and the
// time-stamp counter.
#include "runtime/sysinfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "runtime/msg/msg.h"
#include "runtime/fileio.h"
#include "runtime/common.h"

namespace dak {

int64_t oldSoftlimit = -1;
int64_t oldHardlimit = -1;

namespace {

// Counter calibration of a process record.
struct TscState {
  uint64_t start = 0;        // counter at calibration
  int64_t per100ms = -1;     // ticks in 100 ms; -1 without a usable counter
};

// STANDIN: the process record does not carry the counter calibration yet;
// one calibration serves the process (there is one record per process).
TscState& tscState(pvm_context* /*pv*/) {
  static TscState s;
  return s;
}

void copyText(char* buf, size_t size, const char* text) {
  if (!buf || size == 0) return;
  size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

void loginName(char* buf, size_t size) {
  copyText(buf, size, "");
  long want = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> tmp(want > 0 ? static_cast<size_t>(want) : 16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, tmp.data(), tmp.size(), &res) == 0 && res && res->pw_name)
    copyText(buf, size, res->pw_name);
}

}  // namespace

// ---- identity ----------------------------------------------------------------

int utgetpid() { return static_cast<int>(::getpid()); }
int dbut_utgetpid() { return static_cast<int>(::getpid()); }

void utsetuid() {
  if (::geteuid() != ::getuid()) (void)!::seteuid(::getuid());
}
void dbut_utsetuid() { utsetuid(); }

int utisadm() { return ::getuid() == 0 ? 1 : 0; }

int utadm(const char* name) {
  if (!name) return 0;
  long want = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> tmp(want > 0 ? static_cast<size_t>(want) : 16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (::getpwnam_r(name, &pw, tmp.data(), tmp.size(), &res) != 0 || !res) return 0;
  return res->pw_uid == 0 ? 1 : 0;
}

int dbut_utIsSysAdmin(int* flag) {
  *flag = 0;
  long want = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t n = want > 0 ? static_cast<size_t>(want) : 16384;
  char* tmp = static_cast<char*>(std::malloc(n));
  if (!tmp) return 12;
  struct passwd pw {};
  struct passwd* res = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, tmp, n, &res);
  if (rc == 0 && res) *flag = res->pw_uid == 0 ? 1 : 0;
  std::free(tmp);
  return rc;
}

const char* utuid() {
  loginName(pc->loginName, sizeof pc->loginName);
  return pc->loginName;
}

void dbut_utuid(char* buf, size_t size) { loginName(buf, size); }

const char* uttty(int fd) {
  static char name[256];
  int err = 0;
  if (dbut_uttty(fd, name, sizeof name, &err)) return name;
  if (err == EMFILE || err == ENFILE) msgn(1729, {err});
  return nullptr;
}

char* dbut_uttty(int fd, char* buf, size_t size, int* err) {
  int rc = ::ttyname_r(fd, buf, size);
  if (err) *err = rc;
  return rc == 0 ? buf : nullptr;
}

int dbut_utCheckTerm() {
  for (int fd = 0; fd < 3; ++fd)
    if (::fcntl(fd, F_GETFD) < 0) return 0;
  return 1;
}

int dbut_utgethostname(char* buf, size_t size) {
  if (!buf || size == 0) return -1;
  int rc = ::gethostname(buf, size);
  buf[size - 1] = '\0';
  return rc;
}

// ---- resources ------------------------------------------------------------------

int dbut_utRusageGet(struct rusage* ru) { return ::getrusage(RUSAGE_SELF, ru); }

void dbut_utRusageDiff(struct rusage* diff, const struct rusage* before,
                       const struct rusage* after) {
  auto sub = [](timeval a, timeval b) {
    timeval d{a.tv_sec - b.tv_sec, a.tv_usec - b.tv_usec};
    if (d.tv_usec < 0) {
      d.tv_usec += 1000000;
      d.tv_sec -= 1;
    }
    return d;
  };
  std::memset(diff, 0, sizeof *diff);
  diff->ru_utime = sub(after->ru_utime, before->ru_utime);
  diff->ru_stime = sub(after->ru_stime, before->ru_stime);
}

int64_t dbut_utOsPhysMemSizeGet() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long psize = ::sysconf(_SC_PAGESIZE);
  if (pages < 0 || psize < 0) return 0;
  return static_cast<int64_t>(pages) * psize;
}

static uint64_t softLimit(int resource) {
  struct rlimit rl {};
  if (::getrlimit(resource, &rl) != 0) return 0;
  return static_cast<uint64_t>(rl.rlim_cur);
}

uint64_t dbut_utMaxVmemGet() { return softLimit(RLIMIT_AS); }
uint64_t dbut_utMaxHeapGet() { return softLimit(RLIMIT_DATA); }

namespace {

// A small system file (/proc, /sys) whole, "" when it cannot be read:
// read with the system's calls, so that a process at its limit of open
// files or short of memory gets an empty answer and no stream state.
std::string smallFile(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 65536) break;  // these files are a few lines
  }
  ::close(fd);
  return text;
}

// The number a control-group file starts with; `none` for "max" or when
// the file cannot be read.
uint64_t groupNumber(const std::string& path, uint64_t none) {
  const std::string text = smallFile(path.c_str());
  if (text.empty() || text[0] < '0' || text[0] > '9') return none;
  return std::strtoull(text.c_str(), nullptr, 10);
}

// Where the memory figures come from (dbut_utSetMemoryFiles).
utMemoryFiles memoryFiles = {"/proc/meminfo", "/proc/self/cgroup", "/sys/fs/cgroup"};

// A limit of the older control-group hierarchy at or above this is "none"
// (the kernel writes its largest page-aligned value there).
constexpr uint64_t kNoGroupLimit = uint64_t{1} << 62;

// This process's memory control group: the folder and whether it is of
// the unified hierarchy (memory.max, memory.current, memory.swap.max,
// memory.swap.current) or of the older one (memory.limit_in_bytes,
// memory.usage_in_bytes, memory.memsw.limit_in_bytes). The older one's
// memory controller wins where both are listed: the unified line then
// names a group without the memory controller.
struct MemGroup {
  std::string folder;  // "" when there is none
  bool unified = false;
};

MemGroup memoryGroup() {
  const std::string text = smallFile(memoryFiles.cgroupList);
  MemGroup unified, older;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // id:controllers:path
    const size_t c1 = line.find(':'), c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1), path = line.substr(c2 + 1);
    if (line.compare(0, c1, "0") == 0 && controllers.empty()) {
      unified = {std::string(memoryFiles.cgroupRoot) + path, true};
      continue;
    }
    for (size_t p = 0; p <= controllers.size();) {
      size_t q = controllers.find(',', p);
      if (q == std::string::npos) q = controllers.size();
      if (controllers.compare(p, q - p, "memory") == 0)
        older = {std::string(memoryFiles.cgroupRoot) + "/memory" + path, false};
      p = q + 1;
    }
  }
  return older.folder.empty() ? unified : older;
}

// The group's memory limit and use, its memory-and-swap (older) or swap
// (unified) limit and use; UINT64_MAX for none or unreadable.
struct GroupFigures {
  uint64_t limit = UINT64_MAX, used = UINT64_MAX, swapLimit = UINT64_MAX, swapUsed = UINT64_MAX;
};

GroupFigures groupFigures() {
  GroupFigures f;
  const MemGroup g = memoryGroup();
  if (g.folder.empty()) return f;
  auto num = [&](const char* name) {
    const uint64_t v = groupNumber(g.folder + "/" + name, UINT64_MAX);
    return !g.unified && v >= kNoGroupLimit ? UINT64_MAX : v;
  };
  if (g.unified) {
    f = {num("memory.max"), num("memory.current"), num("memory.swap.max"), num("memory.swap.current")};
  } else {
    // memsw counts memory and swap together: its swap part is the rest.
    const uint64_t both = num("memory.memsw.limit_in_bytes");
    f.limit = num("memory.limit_in_bytes");
    f.used = num("memory.usage_in_bytes");
    if (both != UINT64_MAX && f.limit != UINT64_MAX) f.swapLimit = both > f.limit ? both - f.limit : 0;
  }
  return f;
}

// A field of the memory statistics ("MemAvailable:" ... " kB") in bytes,
// UINT64_MAX when it is missing.
uint64_t meminfoBytes(const std::string& text, const char* field) {
  const std::string key = std::string(field) + ":";
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, key.size(), key) == 0) {
      const char* p = text.c_str() + at + key.size();
      while (*p == ' ' || *p == '\t') ++p;
      if (*p < '0' || *p > '9') return UINT64_MAX;
      char* end = nullptr;
      const uint64_t v = std::strtoull(p, &end, 10);
      while (*end == ' ') ++end;
      const bool kb = std::strncmp(end, "kB", 2) == 0;
      return kb ? (v > UINT64_MAX / 1024 ? UINT64_MAX : v * 1024) : v;
    }
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return UINT64_MAX;
}

// Field `n` of /proc/self/statm in bytes, 0 when it cannot be read.
uint64_t statmBytes(int n) {
  const std::string text = smallFile("/proc/self/statm");
  const char* p = text.c_str();
  uint64_t v = 0;
  for (int i = 0; i <= n; ++i) {
    while (*p == ' ') ++p;
    if (*p < '0' || *p > '9') return 0;
    char* end = nullptr;
    v = std::strtoull(p, &end, 10);
    p = end;
  }
  return v * uint64_t(dbut_utGetPageSize());
}

}  // namespace

uint64_t dbut_utMemoryObtainable() {
  uint64_t most = UINT64_MAX;
  auto cap = [&](uint64_t limit) { most = std::min(most, limit); };
  struct sysinfo si {};
  uint64_t swap = 0;
  if (::sysinfo(&si) == 0) {
    const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    swap = uint64_t(si.totalswap) * unit;
    cap(uint64_t(si.totalram) * unit + swap);
  }
  if (const GroupFigures g = groupFigures(); g.limit != UINT64_MAX)
    cap(g.limit + std::min(swap, g.swapLimit));
  // A limit of the whole: what the process already uses counts against it.
  auto left = [&](uint64_t limit, uint64_t used) {
    if (limit == 0 || limit == uint64_t(RLIM_INFINITY)) return;
    cap(limit > used ? limit - used : 0);
  };
  left(softLimit(RLIMIT_AS), statmBytes(0));
  left(softLimit(RLIMIT_DATA), statmBytes(5));
  return most;
}

void dbut_utSetMemoryFiles(const utMemoryFiles* files) {
  memoryFiles = files ? *files : utMemoryFiles{"/proc/meminfo", "/proc/self/cgroup", "/sys/fs/cgroup"};
}

uint64_t dbut_utMemoryAvailable(uint64_t* swapFree) {
  const std::string text = smallFile(memoryFiles.meminfo);
  uint64_t avail = meminfoBytes(text, "MemAvailable");
  uint64_t swap = meminfoBytes(text, "SwapFree");
  // What the group has left: its own use counts against its limit, others'
  // does not.
  const GroupFigures g = groupFigures();
  const auto left = [](uint64_t limit, uint64_t used) {
    if (limit == UINT64_MAX) return UINT64_MAX;
    return used == UINT64_MAX ? limit : limit > used ? limit - used : 0;
  };
  avail = std::min(avail, left(g.limit, g.used));
  swap = std::min(swap, left(g.swapLimit, g.swapUsed));
  if (swapFree) *swapFree = swap;
  return avail;
}

int dbut_utHeapInUseGet(int64_t* bytes) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(::getpid()));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -2;
  char buf[129];
  ssize_t n;
  do n = ::read(fd, buf, 128); while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // The sixth number: data and stack pages.
  char* p = buf;
  long long v = 0;
  for (int field = 0; field < 6; ++field) {
    while (*p == ' ') ++p;
    if (*p < '0' || *p > '9') return -1;
    char* end = nullptr;
    v = std::strtoll(p, &end, 10);
    p = end;
  }
  *bytes = v * dbut_utGetPageSize();
  return 0;
}

int dbut_utSetNumFiles(long n) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= static_cast<rlim_t>(n)) return 0;
  if (rl.rlim_cur == RLIM_INFINITY) return 0;
  rl.rlim_cur = static_cast<rlim_t>(n);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < rl.rlim_cur) rl.rlim_max = rl.rlim_cur;
  return ::setrlimit(RLIMIT_NOFILE, &rl);
}

void utSetRlimit() {
  if (::geteuid() != 0) return;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_FSIZE, &rl) != 0) return;
  if (rl.rlim_cur == RLIM_INFINITY) {
    oldSoftlimit = oldHardlimit = -1;
    return;
  }
  oldSoftlimit = static_cast<int64_t>(rl.rlim_cur);
  oldHardlimit = rl.rlim_max == RLIM_INFINITY ? -1 : static_cast<int64_t>(rl.rlim_max);
  struct rlimit unl {RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_FSIZE, &unl) == 0) return;
  msgn(14715, {-1, errno, oldSoftlimit});
  if (oldSoftlimit < kUtFsizeFallback) {
    struct rlimit two = rl;
    two.rlim_cur = static_cast<rlim_t>(kUtFsizeFallback);
    if (two.rlim_max != RLIM_INFINITY && two.rlim_max < two.rlim_cur) two.rlim_max = two.rlim_cur;
    if (::setrlimit(RLIMIT_FSIZE, &two) != 0)
      msgn(14715, {static_cast<int64_t>(kUtFsizeFallback), errno, oldSoftlimit});
  }
}
void utSetUlimit() { utSetRlimit(); }

void utRstRlimit() {
  if (oldSoftlimit == -1) return;
  struct rlimit rl {};
  rl.rlim_cur = static_cast<rlim_t>(oldSoftlimit);
  rl.rlim_max = oldHardlimit == -1 ? RLIM_INFINITY : static_cast<rlim_t>(oldHardlimit);
  ::setrlimit(RLIMIT_FSIZE, &rl);
}
void utRstUlimit() { utRstRlimit(); }

int dbut_utGetCPUs() { return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)); }
int dbut_utGetPageSize() { return static_cast<int>(::sysconf(_SC_PAGESIZE)); }

int dbut_utGetErrorText(int err, char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  char tmp[256];
  const char* text = ::strerror_r(err, tmp, sizeof tmp);
  if (!text || !*text) text = "Unknown Error";
  copyText(buf, size, text);
  return 0;
}

int dbut_utLookupRegistry() { return DBUT_NO_REGISTRY; }

// ---- environment ------------------------------------------------------------------

const char* utgetenv(const char* name) { return name ? std::getenv(name) : nullptr; }

int dbut_utgetenvwithsize(const char* name, char* buf, size_t size) {
  const char* v = name ? std::getenv(name) : nullptr;
  if (!v) return -1;
  size_t len = std::strlen(v);
  if (len < size) {
    std::memcpy(buf, v, len + 1);
    return 0;
  }
  std::memcpy(buf, v, size);
  return len == size ? 0 : static_cast<int>(len);
}

// ---- socket addresses --------------------------------------------------------------

int dbut_utGetIPNameInfo(const struct sockaddr* sa, socklen_t len, char* buf,
                         size_t size, int withPort) {
  if (!sa || !buf || size == 0) return -1;
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  bool ok = ::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv,
                          NI_NUMERICHOST | NI_NUMERICSERV) == 0;
  if (!ok) {
    std::strcpy(host, "UNAVAILABLE");
    withPort = 0;
  }
  bool v6 = ok && sa->sa_family == AF_INET6 && withPort;
  size_t need = std::strlen(host) + (v6 ? 2 : 0);
  if (need >= size) return DBUT_IPNAME_TOO_SMALL;
  std::snprintf(buf, size, v6 ? "[%s]" : "%s", host);
  if (withPort) {
    size_t used = std::strlen(buf);
    if (used + 1 + std::strlen(serv) < size) std::snprintf(buf + used, size - used, ":%s", serv);
  }
  return 0;
}

int dbut_utGetIPVersion(const struct sockaddr* sa, char* buf, size_t size) {
  if (!sa || !buf) return -1;
  if (size < 5) return -5;
  const char* v = sa->sa_family == AF_INET ? "IPV4" : sa->sa_family == AF_INET6 ? "IPV6" : " NA ";
  std::memcpy(buf, v, 5);
  return 0;
}

// ---- time-stamp counter ------------------------------------------------------------

int has_invariant_tsc() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d)) return 0;
  if (a < 0x80000008u) return 0;
  __cpuid(0x80000007u, a, b, c, d);
  return (d & (1u << 8)) ? 1 : 0;
#else
  return 0;
#endif
}

uint64_t rdtsc() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return 0;
#endif
}

namespace {
int64_t monotonicNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

int utInitCPUfrequency(pvm_context* pv) {
  TscState& st = tscState(pv);
  st.per100ms = -1;
  if (!has_invariant_tsc()) return 1;
  // The sleep asked for 100 ms lasts longer whenever the process waits for
  // a processor after it or is stopped in it (a loaded machine): the ticks
  // are scaled by what the monotonic clock, read beside the counter, says
  // passed, or every elapsed time after would read too short.
  const int64_t n0 = monotonicNs();
  const uint64_t t0 = rdtsc();
  // A signal handled meanwhile ends the sleep early: the rest is slept,
  // since the rate comes from both clocks, not the sleep's length. Taken as
  // a failure, one signal at start-up left the process without the counter.
  struct timespec ts {0, 100 * 1000 * 1000};
  while (::nanosleep(&ts, &ts) != 0)
    if (errno != EINTR) return 1;
  const uint64_t t1 = rdtsc();
  const int64_t n1 = monotonicNs();
  if (t1 <= t0 || n1 <= n0) return 1;
  const unsigned __int128 per100ms =
      static_cast<unsigned __int128>(t1 - t0) * 100000000u / static_cast<uint64_t>(n1 - n0);
  if (per100ms == 0 || per100ms > static_cast<unsigned __int128>(INT64_MAX)) return 1;
  st.start = t0;
  st.per100ms = static_cast<int64_t>(per100ms);
  return 0;
}

int64_t utElapseMilliseconds(pvm_context* pv) {
  TscState& st = tscState(pv);
  if (st.per100ms <= 0) return -1;
  unsigned __int128 ticks = rdtsc() - st.start;
  return static_cast<int64_t>(ticks * 100 / static_cast<uint64_t>(st.per100ms));
}

int wrtmsg_stdout(const char* text, size_t len) {
  writeit(1, text, len);
  return 0;
}

}  // namespace dak
