// Builds the shared library of the dynamic-library and traceback tests with
// the system compiler, into a temporary directory removed at exit.
#include "testlib.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace daktest {

namespace {

const char kSource[] = R"(
extern "C" __attribute__((noinline)) int daktest_one(void) { return 1; }
extern "C" __attribute__((noinline)) int daktest_two(void) { return 2; }
extern "C" __attribute__((noinline)) void daktest_call(void (*fn)(void*), void* arg) {
  fn(arg);
  __asm__ volatile("");  // keep the call from becoming a tail call
}
)";

// The constructor does the whole build and the destructor removes the directory. Each early return
// leaves `ok` false with the reason in `why`.
struct Builder {
  TestLib lib;
  Builder() {
    if (std::system("command -v c++ >/dev/null 2>&1") != 0) {
      lib.why = "no c++ compiler on PATH";
      return;
    }
    // mkdtemp replaces the X's in place, so the template must be a writable array. `lib.dir` is
    // set only once it succeeds, which tells the destructor whether there is anything to remove.
    char tmpl[] = "/tmp/daktestlibXXXXXX";
    if (!::mkdtemp(tmpl)) {
      lib.why = "no temporary directory";
      return;
    }
    lib.dir = tmpl;
    std::string src = lib.dir + "/daktest.cpp";
    // The temporary stream is closed at the end of this statement, so the source is fully written
    // before the compiler reads it.
    std::ofstream(src) << kSource;
    lib.path = lib.dir + "/libdaktest.so";
    std::string cmd = "c++ -shared -fPIC -O1 -fno-omit-frame-pointer -o '" + lib.path + "' '" + src +
                      "' >'" + lib.dir + "/build.log' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      lib.why = "the compiler failed: " + cmd;
      return;
    }
    lib.ok = true;
  }
  ~Builder() {
    // With an error code, a failed removal is ignored instead of throwing out of a destructor.
    std::error_code ec;
    if (!lib.dir.empty()) std::filesystem::remove_all(lib.dir, ec);
  }
};

}  // namespace

// The first call runs the build; later calls return the same result, even a failed one.
const TestLib& testLib() {
  static Builder b;
  return b.lib;
}

// A failure to make the directories is not checked here; it shows up as a failed copy.
bool copyTestLib(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  return std::filesystem::copy_file(testLib().path, path,
                                    std::filesystem::copy_options::overwrite_existing, ec);
}

}  // namespace daktest
