// Trace files, the symbolic traceback (function names read from the symbol
// table of the executable or shared library on disk), core dumps with the
// rotation of an old core file, the recorded command line, and the
// overlap-safe buffer copies.
//
// Everything on the trace path is written for a signal handler: fixed
// buffers, raw system calls, no allocation and no stdio.
#include "runtime/diag.h"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/datetime.h"
#include "runtime/msg/msg.h"
#include "runtime/nocore.h"
#include "runtime/elfsym.h"
#include "runtime/sysinfo.h"

namespace dak {

char command_line[kCommandLineSize] = "command line not initialized";

namespace {

const char* pstartupParam = nullptr;
UtStackInfoFn pAdditionalStackInfo = nullptr;
char progName[kSymNameSize] = "<unknown>";

// The engine's own command-line text, which nothing replaces.
const char kDbutCommandLine[] = "command line not initialized\n";

// The module whose file is open for symbol lookups, and its name.
int fdm = -1;
char module_name[kSymNameSize];

// PATH, copied on first use and dropped at the end of each traceback.
char penvcpy[8192];
bool penvSet = false;

constexpr int kMaxFrames = 1000;
void* frames[kMaxFrames];

// Seconds east of UTC, taken outside any handler.
long tzOffset = 0;

void takeTzOffset() {
  utTzSet();
  time_t now = ::time(nullptr);
  struct tm lt {};
  if (utlocaltime(&now, &lt)) tzOffset = lt.tm_gmtoff;
}

// Loads what a handler must not load later: the unwinder behind backtrace
// and the local-time offset.
struct DiagInit {
  DiagInit() {
    void* one[1];
    ::backtrace(one, 1);
    takeTzOffset();
  }
} diagInit;

// ---- a fixed-buffer text builder -----------------------------------------------

class Text {
 public:
  Text(char* buf, size_t cap) : buf_(buf), cap_(cap) { buf_[0] = '\0'; }
  Text& add(std::string_view s) {
    for (char c : s) put(c);
    return *this;
  }
  Text& hex(uint64_t v) {
    char tmp[17];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    while (n) put(tmp[--n]);
    return *this;
  }
  Text& dec(int64_t v, int width = 0, char pad = ' ', bool left = false) {
    char tmp[24];
    int n = 0;
    bool neg = v < 0;
    uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (neg) tmp[n++] = '-';
    int fill = width > n ? width - n : 0;
    if (!left)
      for (int i = 0; i < fill; ++i) put(pad);
    while (n) put(tmp[--n]);
    if (left)
      for (int i = 0; i < fill; ++i) put(' ');
    return *this;
  }
  const char* str() const { return buf_; }
  size_t size() const { return len_; }

 private:
  void put(char c) {
    if (len_ + 1 < cap_) {
      buf_[len_++] = c;
      buf_[len_] = '\0';
    }
  }
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
};

// Writes all of `s`; false when the write came up short.
bool writeAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    s += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool writeStr(int fd, std::string_view s) { return writeAll(fd, s.data(), s.size()); }

// ---- local time without the time-zone lock ----------------------------------------

struct Civil {
  int year, mon, mday, hour, min, sec, wday;  // mon 0-11, wday 0 = Sunday
};

Civil localCivil(time_t t) {
  int64_t s = static_cast<int64_t>(t) + tzOffset;
  int64_t days = s / 86400;
  int64_t rem = s % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c{};
  c.hour = static_cast<int>(rem / 3600);
  c.min = static_cast<int>(rem % 3600 / 60);
  c.sec = static_cast<int>(rem % 60);
  c.wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Days to a proleptic Gregorian date.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  c.mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.mon = m - 1;
  c.year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  return c;
}

// The clock text "Www Mmm dd hh:mm:ss yyyy\n".
void clockText(Text& t) {
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMons[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  Civil c = localCivil(::time(nullptr));
  t.add(std::string_view(kDays + 3 * c.wday, 3)).add(" ");
  t.add(std::string_view(kMons + 3 * c.mon, 3)).add(" ");
  t.dec(c.mday, 2).add(" ").dec(c.hour, 2, '0').add(":").dec(c.min, 2, '0').add(":");
  t.dec(c.sec, 2, '0').add(" ").dec(c.year).add("\n");
}

// ---- modules -------------------------------------------------------------------------

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The program name of the traceback: the first argument of the process's
// command line after its last "/".
void takeProgramName() {
  static char cmd[8192];
  Text path(cmd, 64);
  path.add("/proc/").dec(::getpid()).add("/cmdline");
  int fd = ::open(cmd, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    utSaveArgv("<unknown>");
    return;
  }
  ssize_t n;
  do n = ::read(fd, cmd, sizeof cmd - 1); while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) {
    utSaveArgv("<unknown>");
    return;
  }
  cmd[n] = '\0';
  const char* name = baseName(cmd);
  if (std::strcmp(name, "_dakutil") == 0 || std::strcmp(name, "_dorovo") == 0) name = "_dbutil";
  utSaveArgv(name);
}

struct Holder {
  uintptr_t addr;
  bool found = false;      // an object's loaded segment holds the address
  bool isMain = false;
  uintptr_t loadAddr = 0;  // what symbol values are relative to
  uintptr_t base = 0;      // the base by which the object was chosen
  char name[kSymNameSize] = "";
};

void copyName(char* dst, const char* src) {
  Text t(dst, kSymNameSize);
  t.add(src ? src : "");
}

int findHolder(struct dl_phdr_info* info, size_t, void* data) {
  auto* h = static_cast<Holder*>(data);
  bool isMain = !info->dlpi_name || !*info->dlpi_name;
  bool contains = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    if (h->addr >= lo && h->addr - lo < ph.p_memsz) contains = true;
  }
  uintptr_t base = info->dlpi_addr;
  if (base == 0) {
    if (isMain) {
      base = 0x400000;
    } else {
      int64_t b = getBaseAddr(info->dlpi_name);
      base = b < 0 ? 0 : static_cast<uintptr_t>(b);
    }
  }
  // The object whose loaded segment holds the address wins; failing that,
  // the one with the highest base not above it.
  bool better = contains ? !h->found || base > h->base
                         : !h->found && base <= h->addr && base >= h->base;
  if (better) {
    h->found = contains;
    h->isMain = isMain;
    h->loadAddr = info->dlpi_addr;
    h->base = base;
    copyName(h->name, isMain ? progName : info->dlpi_name);
  }
  return 0;
}

void closeModule() {
  if (fdm >= 0) ::close(fdm);
  fdm = -1;
  module_name[0] = '\0';
}

// Opens a file to read symbols from: a regular file only, never waiting on
// a named pipe or device put at the name (the trace runs in a handler).
int openRegular(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens the module, reusing the descriptor while the module stays the same.
// The program is known by its name alone, which would be looked up in the
// working folder: its symbols come from the running executable itself, the
// name serving only where that cannot be opened.
int openModule(const char* name, bool isMain) {
  if (fdm >= 0 && std::strcmp(module_name, name) == 0) return fdm;
  closeModule();
  int fd = isMain ? openRegular("/proc/self/exe") : -1;
  if (fd < 0) fd = openRegular(name);
  if (fd < 0 && !std::strchr(name, '/')) {
    char path[kSymNameSize];
    if (searchWhich(name, path)) fd = openRegular(path);
  }
  if (fd < 0) return -1;
  fdm = fd;
  copyName(module_name, name);
  return fdm;
}

struct Mapping {
  const uint8_t* data = nullptr;
  size_t size = 0;
  explicit Mapping(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return;
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return;
    data = static_cast<const uint8_t*>(p);
    size = static_cast<size_t>(st.st_size);
  }
  ~Mapping() {
    if (data) ::munmap(const_cast<uint8_t*>(data), size);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
};

// ---- core files ----------------------------------------------------------------------

void rotateCore() {
  struct stat st {};
  if (::stat("core", &st) != 0) return;
  Civil c = localCivil(st.st_ctime);
  char stamp[64];
  Text t(stamp, sizeof stamp);
  t.add("core.").dec(c.mday, 2, '0').dec(c.hour, 2, '0').dec(c.min, 2, '0').dec(c.sec, 2, '0');
  for (int i = 0; i < 5; ++i) {
    char name[80];
    Text n(name, sizeof name);
    n.add(stamp);
    if (i > 0) n.add(".").dec(i);
    struct stat other {};
    if (::lstat(name, &other) == 0) continue;
    ::rename("core", name);
    return;
  }
}

// Opens a trace file for appending. Its name is predictable and it is often
// written in a shared working folder, so a name planted there by someone
// else is not followed: not through a symbolic link (O_NOFOLLOW), and not
// into a pipe or device, whose open or write could hold up the process in a
// signal handler (O_NONBLOCK, then only a regular file is kept). Nor is a
// file appended to that is not the process's own or has another name: a
// hard link would take the trace into the file it shares, another user's
// file would give that user the trace to read. A refusal answers -1 with
// errno set, as the open would.
int openTraceFile(const char* path) {
  const int fd =
      ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_DSYNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void traceFileName(char* buf, size_t size) {
  Text t(buf, size);
  t.add("daktrace.").dec(::getpid());
}

[[noreturn]] void quitWithCore() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGQUIT, &dfl, nullptr);
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGQUIT);
  ::pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
  utsetuid();
  ::kill(::getpid(), SIGQUIT);
  // SIGQUIT is delivered before kill returns; should it not end us, we end.
  ::_exit(2);
}

// The trace header and body; `engine` selects the engine's variant.
void writeTrace(int fd, bool engine) {
  static const char kHead[] = "\n\nQUORVANE stack trace as of ";
  if (!writeAll(fd, kHead, sizeof kHead - 1) && fd != 1) {
    ::close(fd);
    fd = 1;
  }
  char clock[64];
  Text t(clock, sizeof clock);
  clockText(t);
  writeAll(fd, t.str(), t.size());
  if (engine) {
    writeStr(fd, kDbutCommandLine);
    dbut_uttraceback(fd);
  } else {
    writeStr(fd, command_line);
    writeStr(fd, "Startup parameters:\n");
    if (pstartupParam) {
      writeStr(fd, pstartupParam);
      writeStr(fd, "\n\n");
    }
    uttraceback(fd);
    if (pAdditionalStackInfo) pAdditionalStackInfo(fd);
  }
  if (fd != 1) ::close(fd);
}

}  // namespace

// ---- the recorded command line ---------------------------------------------------------

namespace {

UtMaskWordFn maskWordHook = nullptr;

// Without the option table any word that might name a secret-bearing option
// is taken for one: a wrong guess costs a readable word, never a secret.
std::string maskWordConservatively(std::string_view word, bool afterSecret,
                                   bool* secretNext) {
  static constexpr std::string_view kMask = "******";
  *secretNext = false;
  if (afterSecret) return std::string(kMask);
  bool secret = word.size() >= 2 && word[0] == '-' && (word[1] == 'p' || word[1] == 'P');
  for (size_t i = 0; !secret && i + 4 <= word.size(); ++i) {
    secret = (word[i] | 0x20) == 'p' && (word[i + 1] | 0x20) == 'a' &&
             (word[i + 2] | 0x20) == 's' && (word[i + 3] | 0x20) == 's';
  }
  if (!secret) return std::string(word);
  *secretNext = true;
  std::string text(word.substr(0, 2));
  if (word.size() > 2) text += kMask;
  return text;
}

}  // namespace

void utSetMaskWord(UtMaskWordFn fn) { maskWordHook = fn; }

void utSetCommandLine(int argc, const char* const* argv) {
  takeTzOffset();
  std::memset(command_line, 0, sizeof command_line);
  std::string text = "Command line arguments are\n";
  bool valueNext = false;
  for (int i = 0; i < argc; ++i) {
    std::string_view w = argv[i] ? argv[i] : "";
    bool secretNext = false;
    std::string word = maskWordHook ? maskWordHook(w, valueNext, &secretNext)
                                    : maskWordConservatively(w, valueNext, &secretNext);
    valueNext = secretNext;
    // Room for the word, its blank, the two closing newlines and the end.
    if (text.size() + word.size() + 1 + 2 + 1 > kCommandLineSize) {
      // Only this record is cut: the command still parses every word.
      msgn(kMsgCommandLineCut, {static_cast<int>(kCommandLineSize)});
      break;
    }
    text += word;
    text += ' ';
  }
  text += "\n\n";
  std::memcpy(command_line, text.data(), text.size());
}

void utSetStartupParam(const char* text) { pstartupParam = text; }
const char* utGetStartupParam() { return pstartupParam; }
void utSetAdditionalStackInfo(UtStackInfoFn fn) { pAdditionalStackInfo = fn; }

void utSaveArgv(const char* name) {
  if (name) copyName(progName, name);
}

// ---- traces ---------------------------------------------------------------------------

void uttrace(const char* path) {
  int fd = 1;
  if (path) {
    fd = openTraceFile(path);
    if (fd < 0) {
      msgn(1263, {path, errno});
      fd = 1;
    }
  }
  writeTrace(fd, false);
}

void dbut_uttrace() {
  char name[64];
  traceFileName(name, sizeof name);
  int fd = openTraceFile(name);
  if (fd < 0) {
    char line[160];
    Text t(line, sizeof line);
    t.add("Failed to open file ").add(name).add(" errno ").dec(errno).add("\n");
    writeAll(1, t.str(), t.size());
    fd = 1;
  }
  writeTrace(fd, true);
}

void uttraceback(int fd) {
  takeProgramName();
  int n = ::backtrace(frames, kMaxFrames);
  for (int i = 0; i + 1 < n; ++i) {
    char desc[kSymNameSize];
    find_symbol_name(desc, reinterpret_cast<uintptr_t>(frames[i]));
    char line[kSymNameSize + 16];
    Text t(line, sizeof line);
    t.add("#").dec(i + 1, 3, ' ', true).add(" ").add(desc).add("\n");
    writeAll(fd, t.str(), t.size());
  }
  penvSet = false;
  closeModule();
}

void dbut_uttraceback(int fd) { uttraceback(fd); }

void find_symbol_name(char* buf, uintptr_t addr) {
  Text out(buf, kSymNameSize);
  Holder h;
  h.addr = addr;
  ::dl_iterate_phdr(findHolder, &h);
  const char* module = h.name[0] ? h.name : progName;
  auto shortForm = [&] { out.add("[0x").hex(addr).add("] ").add(module); };

  int fd = openModule(module, h.isMain || !h.name[0]);
  if (fd < 0) return shortForm();
  Mapping map(fd);
  ElfSymtab tab;
  if (!map.data || !elfFindSymtab(map.data, map.size, &tab)) return shortForm();
  uint64_t offset = addr - h.loadAddr;
  uint64_t value = 0;
  std::string_view name;
  if (!elfNearestFunc(tab, offset, &value, &name)) return shortForm();
  out.add("[0x").hex(addr).add("] ").add(name).add("+0x").hex(offset - value);
  out.add("  from ").add(module);
}

int64_t getBaseAddr(const char* path) {
  int fd = openRegular(path);
  if (fd < 0) return -1;
  int64_t result = -1;
  {
    Mapping map(fd);
    ElfSymtab tab;
    uint64_t low = 0;
    if (map.data && elfFindSymtab(map.data, map.size, &tab) && elfLowestFunc(tab, &low))
      result = static_cast<int64_t>(low);
  }
  ::close(fd);
  return result;
}

int searchWhich(const char* name, char* buf) {
  buf[0] = '\0';
  if (!penvSet) {
    const char* path = ::getenv("PATH");
    Text t(penvcpy, sizeof penvcpy);
    t.add(path ? path : "");
    penvSet = true;
  }
  const char* p = penvcpy;
  while (true) {
    const char* colon = std::strchr(p, ':');
    size_t len = colon ? static_cast<size_t>(colon - p) : std::strlen(p);
    if (len > 0) {
      char cand[kSymNameSize];
      Text t(cand, sizeof cand);
      t.add(std::string_view(p, len)).add("/").add(name);
      struct stat st {};
      if (t.size() == len + 1 + std::strlen(name) && ::stat(cand, &st) == 0) {
        copyName(buf, cand);
        return 1;
      }
    }
    if (!colon) return 0;
    p = colon + 1;
  }
}

uintptr_t get_fnc_addr(uintptr_t value) { return value; }

// ---- cores ---------------------------------------------------------------------------

void utcore() {
  rotateCore();
  utsetuid();
  char name[64];
  traceFileName(name, sizeof name);
  uttrace(name);
  if (!argnocore) utcore_dbe();
}

void utcore_dbe() {
  if (argnocore) return;
  quitWithCore();
}

void dbut_utcore() {
  rotateCore();
  utsetuid();
  dbut_uttrace();
  quitWithCore();
}

// ---- copies ----------------------------------------------------------------------------

void bufcop(void* dst, const void* src, long count) {
  if (count < 0) {
    utcore();
    return;
  }
  if (count > 0) std::memmove(dst, src, static_cast<size_t>(count));
}

void bufcopl(void* dst, const void* src, long count) {
  if (count > 0) std::memmove(dst, src, static_cast<size_t>(count));
}

void utblkcp(void* dst, const void* src, long count) {
  if (count > 0) std::memmove(dst, src, static_cast<size_t>(count) * 4);
}

void bufmov(char* start, char* end, long shift) {
  if (end <= start || shift == 0) return;
  std::memmove(start + shift, start, static_cast<size_t>(end - start));
}

}  // namespace dak
