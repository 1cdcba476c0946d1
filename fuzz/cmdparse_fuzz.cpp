// Fuzz target: arbitrary word lists through the command-word parser
// (`druarg`) and through the tool-form parsers. Every word lives in a heap
// block of exactly its size, so a read past its terminator is caught; the
// utility context must stay consistent (a command that druargStatus accepts
// names a row that runs a command; the index list stays bounded; a backup
// line accepted keeps the values of -bf, -vs, -io and -red as the C
// library's reader reads their words whole). Words
// that would end the process on purpose (a negative bigrow count, an
// idxcompact utilisation outside 50..100, a replication word other than
// source or target) are left out, and words beginning with "-" are drawn
// from the tools' own options, so option parsing reads no files. A piece
// may stand for a long word (see `pieces`), so that names and values past
// every fixed field are tried.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/commands/cmdparse.h"
#include "driver/commands/cmdtable.h"
#include "driver/commands/cmdwords.h"
#include "driver/dbctl.h"
#include "driver/options/argglobals.h"
#include "driver/options/options.h"
#include "driver/commands/toolparse.h"
#include "runtime/numconv.h"
#include "runtime/stpool.h"
#include "utilities/structure/devices.h"

#include "fuzzsupport.h"

namespace {

using dakfuzz::check;

// Words owned in exactly-sized heap blocks, with a null after the last.
struct WordList {
  std::vector<std::unique_ptr<char[]>> store;
  std::vector<char*> argv;
  void add(const char* p, size_t n) {
    auto w = std::make_unique<char[]>(n + 1);
    std::memcpy(w.get(), p, n);
    w[n] = '\0';
    argv.push_back(w.get());
    store.push_back(std::move(w));
  }
  void add(const char* s) { add(s, std::strlen(s)); }
  char** finish() {
    argv.push_back(nullptr);
    return argv.data();
  }
  int count() const { return static_cast<int>(store.size()); }
};

// Options the tools read themselves (plus a few they refuse).
const char* const kToolOptions[] = {
    "-Passphrase", "-F",  "-z",   "-validate", "-threads", "-maxAreas", "-blocksize",
    "-extents",    "-bf",  "-io",       "-red",     "-vs",       "-com",
    "-scan",       "-norecover", "-verbose", "-incrementa", "-Z", "-vp", "-vf",
    "-l",          "-list", "-N", "-R", "-A", "-exact", "-relative", "-silent",
    "-t",          "-l2", "-online", "-q", "-x",
};

// The pieces of the input after the two leading bytes, split at NUL or
// newline; a piece beginning with "-" becomes one of the tools' options.
std::vector<std::string> pieces(const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < size && out.size() < 24; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\0' || c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else if (cur.size() < 400) {
      cur += c;
    }
  }
  out.push_back(cur);
  for (std::string& p : out) {
    // A piece beginning with byte 1 is its byte after that times 16 bytes
    // of the rest repeated: names and values far longer than a typed piece
    // may be, up to 4 KB.
    if (p.size() > 2 && p[0] == '\x01') {
      const size_t want = 16 * static_cast<size_t>(static_cast<unsigned char>(p[1]));
      const std::string unit = p.substr(2);
      p.clear();
      while (p.size() < want) p += unit;
      p.resize(want);
    }
    if (!p.empty() && p[0] == '-') {
      const size_t n = sizeof kToolOptions / sizeof kToolOptions[0];
      p = kToolOptions[static_cast<unsigned char>(p.size() > 1 ? p[1] : 0) % n];
    }
  }
  return out;
}

// Whether druarg may be given `word` without ending the process.
bool safeWord(const dak::dbutlctx& u, const std::string& word) {
  switch (u.commandCode) {
    case 43:
      return dak::atoin(word.c_str(), static_cast<int>(word.size())) >= 0;
    case 51: {
      // The utilisation: any word but a whole number from 50 to 100 ends
      // the process.
      if (!u.operand3.has()) return true;
      if (word.empty() || word.size() > 3 || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
      const int n = std::stoi(word);
      return n >= 50 && n <= 100;
    }
    case 31: {
      // The word-break compiler's rules number: decimal digits from 1 to
      // 255, any other word ends the process (3614).
      if (!u.operand3.has() || u.number != -1) return true;
      if (word.empty() || word.size() > 3 || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
      const int n = std::stoi(word);
      return n >= 1 && n <= 255;
    }
    case 57:
    case 58:
      return false;
    default:
      return true;
  }
}

void fuzzDruarg(uint8_t pick, const std::vector<std::string>& words) {
  dak::dbutlctx u;
  bool first = true;
  for (const std::string& w : words) {
    std::string word = w;
    if (first && pick < 192) word = dak::utcmds[pick % std::size(dak::utcmds)].name;
    first = false;
    if (!safeWord(u, word)) continue;
    WordList one;
    one.add(word.c_str(), word.size());
    dak::druarg(u, one.argv[0], "/db/fuzz", 5);
  }
  check(u.indexList.view().size() <= dak::kIndexListMax);
  if (dak::druargStatus(u) == 0) {
    check(u.commandCode > 0);
    check(u.tableCode > 0 && u.tableCode < dak::DBUT_TABLE_SIZE);
    const dak::dbusFunc f = dak::dbuttbl[u.tableCode].function;
    check(f != nullptr && f != dak::dbusNull);
  }
}

// The number a value word holds when read whole as option values are
// (decimal with an optional sign, or hexadecimal after "0x"), by the C
// library's reader: false for anything else or past 32 bits.
bool wholeValue(const std::string& w, int32_t* out) {
  const bool hex = w.size() > 2 && w[0] == '0' && w[1] == 'x';
  const std::string digits = hex ? w.substr(2) : (!w.empty() && (w[0] == '+' || w[0] == '-')) ? w.substr(1) : w;
  if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
    return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(hex ? digits.c_str() : w.c_str(), &end, hex ? 16 : 10);
  if (errno == ERANGE || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// An accepted backup line kept each of -bf, -vs, -io and -red exactly as
// its last value word holds it, read whole.
void checkBackupValues(const std::vector<std::string>& words) {
  const char* const kValued[] = {"-bf", "-vs", "-io", "-red", "-Z"};
  std::string last[5];
  bool given[5] = {};
  int plain = 0;
  size_t i = 0;
  for (; i < words.size() && plain < 2; ++i) {
    const std::string& w = words[i];
    if (!w.empty() && w[0] == '-') {
      for (int k = 0; k < 5; ++k) {
        if (w == kValued[k] && i + 1 < words.size()) {
          last[k] = words[++i];
          given[k] = true;
        }
      }
      continue;
    }
    if (w == "incremental") continue;  // read as the option -incrementa
    if (w != "zudoraz" && w != "dakbkup") ++plain;  // the name, then the device
  }
  // Startup options after the device may set the same settings.
  for (; i < words.size(); ++i)
    for (const char* v : kValued)
      if (words[i] == v) return;
  int32_t n = 0;
  if (given[0]) {
    check(wholeValue(last[0], &n));
    check(dak::argblocking == (n == 1 ? 2 : n));
  }
  if (given[1]) check(wholeValue(last[1], &n) && dak::argvolsize == n);
  if (given[2]) check(wholeValue(last[2], &n) && dak::argoverlap == n);
  if (given[3]) check(wholeValue(last[3], &n) && dak::argred == n);
  if (given[4]) check(wholeValue(last[4], &n) && n >= 0 && dak::argcrashwrites == n);
}

void fuzzTool(uint8_t pick, const std::vector<std::string>& words) {
  static const char* const kTools[] = {"dakstrct", "zudoraz", "devorar", "dakcopy",
                                       "cmpdb",    "daklog",  "dakdel"};
  // A restore name whose absolute path passes 255 bytes ends the process with
  // the fatal 332, as meant: such inputs are not findings.
  if (std::string(kTools[pick % std::size(kTools)]) == "devorar") {
    char cwd[4096];
    const size_t base = ::getcwd(cwd, sizeof cwd) ? std::strlen(cwd) + 1 : 0;
    for (const std::string& w : words)
      if (w.size() + base + 3 > 255) return;
  }
  dak::drresetparse();
  dak::mvtResetDevices();
  dak::dbctl* b = dak::dradbctl();
  if (b == nullptr) return;
  dak::p_dbctl = nullptr;
  dak::dradbctl();
  dak::dr1dbctl();
  WordList wl;
  wl.add("_dbutil");
  if (pick & 0x80) wl.add("-z3");
  // -Z before the tool word takes the first word as its value.
  const bool leadingZ = (pick & 0x40) && !words.empty();
  if (leadingZ) {
    wl.add("-Z");
    wl.add(words[0].c_str(), words[0].size());
  }
  wl.add(kTools[pick % std::size(kTools)]);
  for (size_t k = leadingZ ? 1 : 0; k < words.size(); ++k) wl.add(words[k].c_str(), words[k].size());
  const int count = wl.count();
  char** argv = wl.finish();
  const int code = dak::dbusSearchMvdbCmd(count, argv);
  check(code == 0 || code == 101 || code == 102 || code == 103 || code == 104 || code == 105 ||
        code == 106 || code == 134);
  const int r = dak::dbusParseMvdbArgs(count, argv);
  check(r == 0 || r == -1 || r == 1 || r == 3 || r == 4 || r == 20);
  const std::vector<std::string> after(words.begin() + (leadingZ ? 1 : 0), words.end());
  if (r == 0 && std::string(kTools[pick % std::size(kTools)]) == "zudoraz") checkBackupValues(after);
  // The walk's -Z was read whole, 0 and up, when nothing after it sets the
  // count again; one it refused refused the line.
  if (leadingZ) {
    int32_t n = 0;
    const bool whole = wholeValue(words[0], &n) && n >= 0;
    if (!whole) check(r != 0);
    bool again = false;
    for (const std::string& w : after) again = again || w == "-Z";
    if (r == 0 && !again) check(dak::argcrashwrites == n);
  }
  const dak::dbutlctx* u = dak::curdbctl() ? dak::curdbctl()->utilityContext.get() : nullptr;
  if (u != nullptr) check(u->tableCode >= 0 && u->tableCode < dak::DBUT_TABLE_SIZE);
  dak::drresetparse();
  dak::mvtResetDevices();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    // Messages go nowhere; the parsers speak a lot.
    const int fd = ::open("/dev/null", O_WRONLY);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::close(fd);
    }
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  const std::vector<std::string> words = pieces(data + 2, size - 2);
  if (data[0] & 1) {
    fuzzTool(data[1], words);
  } else {
    fuzzDruarg(data[1], words);
  }
  // Option values and parser copies are get pieces of the general pool,
  // released only with the pool: release it while nothing points there.
  dak::drresetparse();
  dak::st_free(dak::pgstpool, __FILE__, __LINE__);
  return 0;
}
