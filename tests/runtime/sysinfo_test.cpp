// System information: processors, pages and memory against the system's own
// answers (Python's os module), environment copies, socket address texts,
// resource-usage arithmetic, the file-size limit and the time-stamp counter.
#include "runtime/sysinfo.h"

#include "runtime/common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/timer.h"
#include "support/forked.h"
#include "support/insyscall.h"
#include "support/oracle.h"
#include "support/testdb.h"

namespace {

using namespace dak;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(SysInfo, MachineFiguresMatchTheSystem) {
  std::string out = daktest::python(
      "import os\n"
      "print(os.sysconf('SC_NPROCESSORS_ONLN'))\n"
      "print(os.sysconf('SC_PAGE_SIZE'))\n"
      "print(os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE'))\n"
      "print(os.strerror(2))\n");
  std::istringstream in(out);
  std::string cpus, page, mem, enoent;
  std::getline(in, cpus);
  std::getline(in, page);
  std::getline(in, mem);
  std::getline(in, enoent);
  EXPECT_EQ(std::to_string(dbut_utGetCPUs()), cpus);
  EXPECT_EQ(std::to_string(dbut_utGetPageSize()), page);
  EXPECT_EQ(std::to_string(dbut_utOsPhysMemSizeGet()), mem);
  char text[128];
  EXPECT_EQ(dbut_utGetErrorText(2, text, sizeof text), 0);
  EXPECT_EQ(std::string(text), enoent);
  // A tiny buffer gets a terminated prefix.
  char small[4];
  dbut_utGetErrorText(2, small, sizeof small);
  EXPECT_EQ(std::string(small), enoent.substr(0, 3));
  EXPECT_EQ(dbut_utLookupRegistry(), -30015);
}

TEST(SysInfo, IdentityAndTerminal) {
  EXPECT_EQ(utgetpid(), ::getpid());
  EXPECT_EQ(utisadm(), ::getuid() == 0 ? 1 : 0);
  EXPECT_EQ(utadm("root"), 1);
  EXPECT_EQ(utadm("no-such-user-here"), 0);
  int flag = -1;
  EXPECT_EQ(dbut_utIsSysAdmin(&flag), 0);
  EXPECT_EQ(flag, ::getuid() == 0 ? 1 : 0);
  std::string who = trim(daktest::python("import os,pwd\nprint(pwd.getpwuid(os.getuid()).pw_name)\n"));
  EXPECT_EQ(std::string(utuid()), who);
  EXPECT_EQ(std::string(pc->loginName), who) << "the session record keeps the name";
  char buf[4];
  dbut_utuid(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), who.substr(0, 3));
  // A pipe is no terminal.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  char name[64];
  int err = 0;
  EXPECT_EQ(dbut_uttty(p[0], name, sizeof name, &err), nullptr);
  EXPECT_NE(err, 0);
  EXPECT_EQ(uttty(p[0]), nullptr);
  ::close(p[0]);
  ::close(p[1]);
  char host[256];
  EXPECT_EQ(dbut_utgethostname(host, sizeof host), 0);
  EXPECT_EQ(std::string(host), trim(daktest::python("import socket\nprint(socket.gethostname())\n")));
}

TEST(SysInfo, CheckTermSeesAClosedStandardDescriptor) {
  EXPECT_EQ(dbut_utCheckTerm(), 1);
  const daktest::ForkedEnd end = daktest::forkChild([] {
    ::close(0);
    daktest::childExit(dbut_utCheckTerm() == 0 ? 0 : 1);
  });
  EXPECT_EQ(end.status, 0) << end.out;
}

TEST(SysInfo, EnvironmentCopies) {
  ::setenv("DAK_SYSINFO_TEN", "0123456789", 1);
  ::unsetenv("DAK_SYSINFO_UNSET");
  struct Case {
    size_t size;
    int result;
    std::string copied;  // the bytes expected at the front of the buffer
    bool terminated;
  };
  const Case cases[] = {
      {4, 10, "0123", false},
      {10, 0, "0123456789", false},
      {11, 0, "0123456789", true},
      {64, 0, "0123456789", true},
  };
  for (const Case& c : cases) {
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(dbut_utgetenvwithsize("DAK_SYSINFO_TEN", buf, c.size), c.result) << c.size;
    EXPECT_EQ(std::string(buf, c.copied.size()), c.copied) << c.size;
    EXPECT_EQ(buf[c.copied.size()], c.terminated ? '\0' : 'x') << "nothing written past size " << c.size;
  }
  char buf[8];
  EXPECT_EQ(dbut_utgetenvwithsize("DAK_SYSINFO_UNSET", buf, sizeof buf), -1);
  EXPECT_STREQ(utgetenv("DAK_SYSINFO_TEN"), "0123456789");
  EXPECT_EQ(utgetenv("DAK_SYSINFO_UNSET"), nullptr);
}

TEST(SysInfo, SocketAddressTexts) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(8080);
  inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  inet_pton(AF_INET6, "::1", &v6.sin6_addr);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;

  struct Case {
    const sockaddr* sa;
    socklen_t len;
    int withPort;
    size_t size;
    int result;
    const char* text;
  };
  const Case cases[] = {
      {reinterpret_cast<sockaddr*>(&v4), sizeof v4, 1, 64, 0, "127.0.0.1:8080"},
      {reinterpret_cast<sockaddr*>(&v4), sizeof v4, 0, 64, 0, "127.0.0.1"},
      {reinterpret_cast<sockaddr*>(&v6), sizeof v6, 1, 64, 0, "[::1]:443"},
      {reinterpret_cast<sockaddr*>(&v6), sizeof v6, 0, 64, 0, "::1"},
      {reinterpret_cast<sockaddr*>(&v4), sizeof v4, 1, 12, 0, "127.0.0.1"},  // no room for the port
      {reinterpret_cast<sockaddr*>(&v4), sizeof v4, 1, 9, DBUT_IPNAME_TOO_SMALL, nullptr},
      // An address the system cannot read (too short for its family).
      {reinterpret_cast<sockaddr*>(&v4), 4, 1, 64, 0, "UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    char buf[64] = {};
    EXPECT_EQ(dbut_utGetIPNameInfo(c.sa, c.len, buf, c.size, c.withPort), c.result);
    if (c.text) {
      EXPECT_STREQ(buf, c.text);
    }
  }
  char buf[16];
  EXPECT_EQ(dbut_utGetIPNameInfo(nullptr, 0, buf, sizeof buf, 0), -1);

  EXPECT_EQ(dbut_utGetIPVersion(reinterpret_cast<sockaddr*>(&v4), buf, 5), 0);
  EXPECT_STREQ(buf, "IPV4");
  EXPECT_EQ(dbut_utGetIPVersion(reinterpret_cast<sockaddr*>(&v6), buf, 5), 0);
  EXPECT_STREQ(buf, "IPV6");
  EXPECT_EQ(dbut_utGetIPVersion(reinterpret_cast<sockaddr*>(&un), buf, 5), 0);
  EXPECT_STREQ(buf, " NA ");
  EXPECT_EQ(dbut_utGetIPVersion(reinterpret_cast<sockaddr*>(&v4), buf, 4), -5);
  EXPECT_EQ(dbut_utGetIPVersion(nullptr, buf, 5), -1);
}

TEST(SysInfo, ResourceUsageDifferenceBorrows) {
  struct Case {
    long bs, bus, as, aus;  // before and after, seconds and microseconds
    long ds, dus;
  };
  const Case cases[] = {{1, 900000, 3, 100000, 1, 200000}, {2, 5, 2, 10, 0, 5}, {0, 999999, 1, 0, 0, 1}};
  for (const Case& c : cases) {
    rusage before{}, after{}, diff{};
    before.ru_utime = {c.bs, c.bus};
    after.ru_utime = {c.as, c.aus};
    before.ru_stime = {c.bs, c.bus};
    after.ru_stime = {c.as, c.aus};
    dbut_utRusageDiff(&diff, &before, &after);
    EXPECT_EQ(diff.ru_utime.tv_sec, c.ds);
    EXPECT_EQ(diff.ru_utime.tv_usec, c.dus);
    EXPECT_EQ(diff.ru_stime.tv_sec, c.ds);
    EXPECT_EQ(diff.ru_stime.tv_usec, c.dus);
  }
  rusage now{};
  EXPECT_EQ(dbut_utRusageGet(&now), 0);
}

TEST(SysInfo, MemoryLimitsAndUse) {
  rlimit as{}, data{};
  getrlimit(RLIMIT_AS, &as);
  getrlimit(RLIMIT_DATA, &data);
  EXPECT_EQ(dbut_utMaxVmemGet(), static_cast<uint64_t>(as.rlim_cur));
  EXPECT_EQ(dbut_utMaxHeapGet(), static_cast<uint64_t>(data.rlim_cur));
  int64_t inUse = 0;
  EXPECT_EQ(dbut_utHeapInUseGet(&inUse), 0);
  EXPECT_GT(inUse, 0);
  EXPECT_EQ(inUse % dbut_utGetPageSize(), 0);
}

// What the process can still have follows its address-space limit less
// what it maps already, also when no file can be opened to read its use.
TEST(SysInfo, MemoryObtainableStaysUnderTheAddressSpaceLeft) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    if (!(statm >> pages)) daktest::childExit(2);
    statm.close();
    const uint64_t mapped = pages * uint64_t(::sysconf(_SC_PAGESIZE));
    const uint64_t room = uint64_t{1} << 30;
    rlimit as{mapped + room, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &as) != 0) daktest::childExit(3);
    const uint64_t most = dbut_utMemoryObtainable();
    // A little more than the room: the child may map a little after reading.
    if (most == 0 || most > room + (uint64_t{64} << 20)) daktest::childExit(4);
    // No descriptor free: the use cannot be read, and the limit alone caps.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) daktest::childExit(5);
    for (int i = 0; i < 100 && ::open("/dev/null", O_RDONLY) >= 0; ++i) {
    }
    if (::open("/dev/null", O_RDONLY) >= 0) daktest::childExit(5);
    const uint64_t blind = dbut_utMemoryObtainable();
    if (blind == 0 || blind > mapped + room) daktest::childExit(6);
    daktest::childExit(0);
  });
  EXPECT_EQ(end.status, 0) << end.out;
}

// What is free now: MemAvailable and SwapFree of the memory statistics,
// capped by what the process's control group has left, in the unified
// hierarchy or the older one (whose memory line wins, and whose largest
// value means no limit); a figure that cannot be read is UINT64_MAX.
TEST(SysInfo, MemoryAvailableIsWhatTheMachineAndTheGroupHaveLeft) {
  constexpr uint64_t M = uint64_t{1} << 20, kNone = UINT64_MAX;
  struct File {
    const char* name;
    const char* text;
  };
  struct Case {
    const char* what;
    const char* meminfo;
    const char* cgroups;
    std::vector<File> files;
    uint64_t avail, swap;
  };
  const char* kMeminfo = "MemTotal:  8388608 kB\nMemFree:  1024 kB\nMemAvailable:  4194304 kB\n"
                         "SwapTotal:  2097152 kB\nSwapFree:  1048576 kB\n";
  const std::vector<Case> cases = {
      {"no group", kMeminfo, "0::/\n", {}, 4096 * M, 1024 * M},
      {"no statistics", "MemTotal: 1 kB\n", "", {}, kNone, kNone},
      {"the unified group's limit less its use",
       kMeminfo,
       "0::/grp\n",
       {{"grp/memory.max", "104857600\n"},
        {"grp/memory.current", "62914560\n"},
        {"grp/memory.swap.max", "max\n"}},
       40 * M,
       1024 * M},
      {"the unified group's swap left",
       kMeminfo,
       "0::/grp\n",
       {{"grp/memory.max", "max\n"}, {"grp/memory.swap.max", "10485760\n"}, {"grp/memory.swap.current", "4194304\n"}},
       4096 * M,
       6 * M},
      {"a group over its limit",
       kMeminfo,
       "0::/grp\n",
       {{"grp/memory.max", "1048576\n"}, {"grp/memory.current", "2097152\n"}},
       0,
       1024 * M},
      {"the older hierarchy's memory line",
       kMeminfo,
       "5:cpu:/x\n4:memory:/grp\n0::/\n",
       {{"memory/grp/memory.limit_in_bytes", "104857600\n"},
        {"memory/grp/memory.usage_in_bytes", "62914560\n"},
        {"memory/grp/memory.memsw.limit_in_bytes", "104857600\n"}},
       40 * M,
       0},
      {"the older hierarchy without a limit",
       kMeminfo,
       "4:cpuacct,memory:/grp\n",
       {{"memory/grp/memory.limit_in_bytes", "9223372036854771712\n"},
        {"memory/grp/memory.usage_in_bytes", "62914560\n"}},
       4096 * M,
       1024 * M},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    daktest::ScratchDir dir;
    const std::string meminfo = dir / "meminfo", list = dir / "cgroup", root = dir / "root";
    std::ofstream(meminfo) << k.meminfo;
    std::ofstream(list) << k.cgroups;
    for (const File& f : k.files) {
      const std::string path = root + "/" + f.name;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path) << f.text;
    }
    const utMemoryFiles files{meminfo.c_str(), list.c_str(), root.c_str()};
    dbut_utSetMemoryFiles(&files);
    uint64_t swap = 7;
    const uint64_t avail = dbut_utMemoryAvailable(&swap);
    dbut_utSetMemoryFiles(nullptr);
    EXPECT_EQ(avail, k.avail);
    EXPECT_EQ(swap, k.swap);
  }
  // The system's own figures: at most MemAvailable as Python reads it (a
  // group's limit can only lower it), give or take what changed in between.
  uint64_t swap = 0;
  const uint64_t avail = dbut_utMemoryAvailable(&swap);
  const std::string py = daktest::python(
      "for l in open('/proc/meminfo'):\n"
      "    if l.startswith('MemAvailable:'): print(int(l.split()[1]) * 1024)\n");
  const uint64_t want = std::stoull(py);
  EXPECT_GT(avail, 0u);
  EXPECT_LE(avail, want + want / 4 + 64 * M);
}

TEST(SysInfo, OpenFilesLimitIsRaisedToAtLeastN) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  rlim_t want = rl.rlim_cur > 64 ? rl.rlim_cur - 1 : rl.rlim_cur;
  EXPECT_EQ(dbut_utSetNumFiles(static_cast<long>(want)), 0);
  rlimit after{};
  getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, rl.rlim_cur) << "already enough: unchanged";
}

// The file-size limit is the superuser's business only; each case runs in a
// child so the test process keeps its limits.
daktest::ForkedEnd inChild(void (*body)()) {
  return daktest::forkChild([body] {
    body();
    daktest::childExit(::testing::Test::HasFailure() ? 1 : 0);
  });
}

void nonSuperuserChangesNothing() {
  if (::geteuid() == 0) {
    // Become an ordinary user; the real superuser test runs separately.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) daktest::childExit(2);
  }
  rlimit before{};
  getrlimit(RLIMIT_FSIZE, &before);
  oldSoftlimit = oldHardlimit = -1;
  utSetRlimit();
  rlimit mid{};
  getrlimit(RLIMIT_FSIZE, &mid);
  if (mid.rlim_cur != before.rlim_cur || mid.rlim_max != before.rlim_max) daktest::childExit(3);
  if (oldSoftlimit != -1 || oldHardlimit != -1) daktest::childExit(4);
  utRstRlimit();
  rlimit after{};
  getrlimit(RLIMIT_FSIZE, &after);
  if (after.rlim_cur != before.rlim_cur || after.rlim_max != before.rlim_max) daktest::childExit(5);
}

void superuserRaisesAndRestores() {
  rlimit low{1 << 20, RLIM_INFINITY};
  if (setrlimit(RLIMIT_FSIZE, &low) != 0) daktest::childExit(2);
  utSetRlimit();
  rlimit mid{};
  getrlimit(RLIMIT_FSIZE, &mid);
  if (mid.rlim_cur != RLIM_INFINITY) daktest::childExit(3);
  if (oldSoftlimit != (1 << 20)) daktest::childExit(4);
  utRstRlimit();
  rlimit after{};
  getrlimit(RLIMIT_FSIZE, &after);
  if (after.rlim_cur != static_cast<rlim_t>(1 << 20)) daktest::childExit(5);
  // Already unlimited: nothing is saved and nothing restored.
  rlimit unl{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &unl);
  utSetRlimit();
  if (oldSoftlimit != -1 || oldHardlimit != -1) daktest::childExit(6);
}

TEST(SysInfo, FileSizeLimitOnlyForTheSuperuser) {
  const daktest::ForkedEnd user = inChild(nonSuperuserChangesNothing);
  EXPECT_EQ(user.status, 0) << "signal " << user.signal << "\n" << user.out;
  if (::geteuid() != 0) GTEST_SKIP() << "the superuser case needs root";
  const daktest::ForkedEnd root = inChild(superuserRaisesAndRestores);
  EXPECT_EQ(root.status, 0) << "signal " << root.signal << "\n" << root.out;
}

TEST(SysInfo, TimeStampCounter) {
  // Independent view of the invariant-counter bit: the kernel's flag for it.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, flags;
  while (std::getline(cpuinfo, line))
    if (line.rfind("flags", 0) == 0) {
      flags = line + " ";
      break;
    }
#if defined(__x86_64__)
  if (!flags.empty()) {
    EXPECT_EQ(has_invariant_tsc() != 0, flags.find(" nonstop_tsc ") != std::string::npos);
  }
#endif
  if (!has_invariant_tsc()) {
    EXPECT_EQ(utInitCPUfrequency(nullptr), 1) << "no usable counter answers 1";
    EXPECT_EQ(utElapseMilliseconds(nullptr), -1);
    return;
  }
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(utInitCPUfrequency(nullptr), 0);
  utnap(300);
  int64_t ms = utElapseMilliseconds(nullptr);
  const int64_t byClock =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
  EXPECT_GE(ms, 300);  // counted from calibration, before the 100 ms sleep
  // The clock's span from before the calibration, however long a loaded
  // machine made it, within what a rate off by a little gives.
  EXPECT_LT(ms, 2 * byClock) << byClock;
}

// The calibration's 100 ms sleep lasts longer when the process waits for a
// processor after it or is stopped in it, as on a loaded machine: elapsed
// times read right all the same. Counted from the sleep's own length, the
// rate was taken over the longer span and every time after read too short
// (a fifth of it for a sleep of half a second). The child is stopped inside
// the sleep for a second; the children's own clock is the oracle.
// A signal handled while the calibration sleeps does not fail it: the
// calibration answered 1 and the process went without the counter.
TEST(SysInfo, TimeStampCounterCalibratesThroughASignalInItsSleep) {
  if (!has_invariant_tsc()) GTEST_SKIP() << "no usable counter";
  const daktest::ForkedEnd end = daktest::forkChild([] {
    struct sigaction act {};
    act.sa_handler = [](int) {};
    sigemptyset(&act.sa_mask);  // no SA_RESTART: the sleep is interrupted
    if (::sigaction(SIGUSR1, &act, nullptr) != 0) daktest::childExit(10);
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    std::thread sender([self] {
      const std::string task = "/proc/self/task/" + std::to_string(self);
      if (daktest::waitInSyscall(task, SYS_clock_nanosleep, daktest::kHangMs) ||
          daktest::waitInSyscall(task, SYS_nanosleep, 1))
        ::syscall(SYS_tgkill, ::getpid(), self, SIGUSR1);
      else
        daktest::childExit(11);
    });
    const int rc = utInitCPUfrequency(nullptr);
    sender.join();
    if (rc != 0) daktest::childExit(12);
    daktest::childExit(utElapseMilliseconds(nullptr) >= 0 ? 0 : 13);
  });
  EXPECT_EQ(end.status, 0) << end.signal << end.out;
}

TEST(SysInfo, TimeStampCounterHoldsItsRateWhenTheCalibrationSleepRunsLong) {
  if (!has_invariant_tsc()) GTEST_SKIP() << "no usable counter";
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Calibrates, then waits for a word: 'r' calibrates again, 'm' sends the
    // elapsed milliseconds by the counter and by the clock, from before the
    // calibration.
    for (;;) {
      const auto c0 = std::chrono::steady_clock::now();
      if (utInitCPUfrequency(nullptr) != 0) daktest::childExit(1);
      char word = 0;
      if (::read(toChild[0], &word, 1) != 1) daktest::childExit(2);
      if (word != 'm') continue;
      const int64_t got[2] = {
          utElapseMilliseconds(nullptr),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - c0).count()};
      daktest::childExit(::write(fromChild[1], got, sizeof got) == sizeof got ? 0 : 3);
    }
  }
  ::close(fromChild[1]);  // the parent keeps the child's read end to see its words taken
  const std::string proc = "/proc/" + std::to_string(pid);
  auto call = [&] {
    std::ifstream in(proc + "/syscall");
    std::string first;
    in >> first;
    return first;
  };
  const std::string sleeping[] = {std::to_string(SYS_clock_nanosleep), std::to_string(SYS_nanosleep)};
  const std::string reading = std::to_string(SYS_read);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(daktest::kHangMs);
  bool stoppedInSleep = false;
  while (!stoppedInSleep && std::chrono::steady_clock::now() < limit && !daktest::processGone(proc)) {
    const std::string now = call();
    if (now == sleeping[0] || now == sleeping[1]) {
      ::kill(pid, SIGSTOP);
      int st = 0;
      ASSERT_EQ(::waitpid(pid, &st, WUNTRACED), pid);
      ASSERT_TRUE(WIFSTOPPED(st));
      // Stopped: the call it shows now is the one the stop caught it in.
      const std::string in = call();
      stoppedInSleep = in == sleeping[0] || in == sleeping[1];
      if (stoppedInSleep) std::this_thread::sleep_for(std::chrono::seconds(1));
      ::kill(pid, SIGCONT);
    } else if (now == reading) {
      // The calibration ended before the stop came: again.
      ASSERT_EQ(::write(toChild[1], "r", 1), 1);
      // Taken before the next look, so no word waits behind the 'm'.
      int queued = 1;
      while (queued > 0 && std::chrono::steady_clock::now() < limit && ::ioctl(toChild[0], FIONREAD, &queued) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(stoppedInSleep) << "never caught in the calibration's sleep";
  ASSERT_EQ(::write(toChild[1], "m", 1), 1);
  int64_t got[2] = {-1, -1};
  EXPECT_EQ(::read(fromChild[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  ::close(toChild[0]);
  ::close(toChild[1]);
  ::close(fromChild[0]);
  const int64_t byCounter = got[0], byClock = got[1];
  EXPECT_GE(byClock, 1000);  // the stop alone lasted a second
  // Both count from before the calibration: the same time within what a
  // loaded machine puts between two readings, far from the fraction a rate
  // taken over the stop gives.
  EXPECT_GT(byCounter * 2, byClock) << byCounter;
  EXPECT_LT(byCounter, byClock * 2) << byCounter;
}

}  // namespace
