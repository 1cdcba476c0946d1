// What the fuzz targets share: the check that ends a run, the input read
// field by field or as a text, a process context whose messages are
// discarded, a scratch file or directory for inputs that must be read from
// disk, a working directory for the length of one input, and the
// conversion map built beside the targets.
//
// Every target includes this header, which turns any end of the process
// through the exit path (a fatal message, the message layer's exit slot, or
// a direct drexit) into an abort, so that libFuzzer saves the input: left alone, the exit path
// ends with _exit and the run stops without a trace. A target whose inputs
// may end the process as the program is meant to (a specified refusal)
// filters those inputs out before the call.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "driver/drglobals.h"
#include "runtime/msg/msgout.h"
#include "runtime/globals.h"

namespace dakfuzz {

// A property the input must not break: a failure ends the run as a crash.
inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The last text that quietProcess's writer discarded, for the report of a
// fatal end.
inline char lastDiscarded[512] = {};

// The message layer's pre-exit hook and the exit path's first callback:
// the run aborts, naming the message that ended it.
[[noreturn]] inline void fatalEnd() {
  std::fprintf(stderr, "fuzz: the process would end here; last message discarded: %s\n",
               lastDiscarded);
  std::abort();
}
inline void fatalPreExit(int, int, int) { fatalEnd(); }
inline void fatalExitSlot(int, int) { fatalEnd(); }
inline void fatalUninitialize(int, int) { fatalEnd(); }

// The message layer's pre-exit hook (a fatal message), its exit slot (every
// end below the driver) and the driver exit's first callback (drexit).
inline const bool fatalEndsAbort = [] {
  dak::findLogmsgInstance()->slots.preExit = &fatalPreExit;
  dak::msgSetExitSlot(&fatalExitSlot);
  dak::drUninitializeCB = &fatalUninitialize;
  return true;
}();

// The input read front to back, one field at a time; past its end every
// byte is 0, so that any input, however short, gives every field a value.
struct Input {
  const uint8_t* p;
  size_t n;

  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // Two bytes, the low one first.
  uint32_t u16() {
    const uint32_t lo = byte();
    return lo | (uint32_t{byte()} << 8);
  }
  // Eight bytes, the high one first: any value, negative or huge.
  int64_t raw64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return static_cast<int64_t>(v);
  }
  // A dbkey chosen by one selector byte: below 0xF0 the dbkey `dbkeyOf`
  // gives block (selector mod `span`), so that a target names blocks in
  // and past its area; 0xF0 and above the 8 raw bytes that follow (any
  // dbkey: negative, unaligned, huge).
  template <class DbkeyOf>
  int64_t dbkey(int64_t span, DbkeyOf&& dbkeyOf) {
    const uint8_t s = byte();
    return s < 0xF0 ? dbkeyOf(s % span) : raw64();
  }
  // `count` bytes as a text.
  std::string take(size_t count) {
    std::string s;
    s.reserve(std::min(count, n));
    for (size_t i = 0; i < count; ++i) s += static_cast<char>(byte());
    return s;
  }
};

// The input as a NUL-terminated text.
inline std::vector<char> cstr(const uint8_t* p, size_t n) {
  std::vector<char> v(p, p + n);
  v.push_back('\0');
  return v;
}

inline int silent(dak::globcntxt*, int, const char* text, int len, char, int) {
  const size_t n = len < 0 ? 0 : std::min(static_cast<size_t>(len), sizeof lastDiscarded - 1);
  std::memcpy(lastDiscarded, text, n);
  lastDiscarded[n] = '\0';
  return 0;
}

// Makes the process context once and sends every message nowhere.
inline void quietProcess() {
  static const bool done = [] {
    if (!dak::pgc) dak::init_sysglb(&dak::pgc, 1, 0);
    dak::msgSetData(5, reinterpret_cast<const void*>(&silent));
    return true;
  }();
  (void)done;
}

// Files and directories removed when the fuzzer ends normally (at the end
// of its time or its runs); a crash leaves them beside the saved input.
inline void removeAtExit(const std::string& path) {
  static std::vector<std::string>* paths = [] {
    auto* v = new std::vector<std::string>;
    std::atexit([] {
      std::error_code ec;
      for (const std::string& p : *paths) std::filesystem::remove_all(p, ec);
    });
    return v;
  }();
  paths->push_back(path);
}

// A fresh empty file under /tmp whose name starts with `prefix`, removed
// at exit; the run aborts when none can be made (every input would be
// skipped otherwise).
inline std::string scratchFile(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) std::abort();
  close(fd);
  removeAtExit(tmpl);
  return tmpl;
}

// A fresh directory under /tmp whose name starts with `prefix`, removed
// with its contents at exit; the run aborts when none can be made.
inline std::string scratchDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  removeAtExit(tmpl);
  return tmpl;
}

// The rest of its scope runs in `dir`, then the working directory is the
// one it found again. A target whose code works on relative names enters
// its scratch directory this way for each input and never for good: the
// fuzzer reads its inputs and saves new ones by the paths it was given,
// which may be relative, after the first input has run.
class InDir {
 public:
  explicit InDir(const std::string& dir) : back_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (back_ < 0 || ::chdir(dir.c_str()) != 0) std::abort();
  }
  ~InDir() {
    if (::fchdir(back_) != 0) std::abort();
    ::close(back_);
  }
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;

 private:
  int back_;
};

// Replaces the file's contents with the input; false when it cannot.
inline bool writeInput(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// DAKMSGS, else the message file of the build the targets belong to.
inline std::string builtMessagesPath() {
  if (const char* m = std::getenv("DAKMSGS")) return m;
  char exe[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("./x");
  dir = dir.substr(0, dir.rfind('/'));  // .../fuzz
  return dir + "/../dakmsgs";
}

// DAKCONV, else the conversion map of the build the targets belong to.
inline std::string builtMapPath() {
  if (const char* m = std::getenv("DAKCONV")) return m;
  char exe[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("./x");
  dir = dir.substr(0, dir.rfind('/'));  // .../fuzz
  return dir + "/../convmap.cp";
}

}  // namespace dakfuzz
