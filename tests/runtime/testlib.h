// Test support for the dynamic-library and traceback tests: a small shared
// library compiled at run time with the system compiler into a temporary
// directory (once per test run).
#pragma once

#include <string>

namespace daktest {

struct TestLib {
  bool ok = false;   // false: no compiler, or the build failed (see why)
  std::string why;
  std::string dir;   // the temporary directory holding it
  std::string path;  // dir + "/libdaktest.so"
};

// Exported functions of the library (extern "C"):
//   int daktest_one(void)   returns 1
//   int daktest_two(void)   returns 2
//   void daktest_call(void (*fn)(void*), void* arg)   calls fn(arg)
const TestLib& testLib();

// Copies the library to `path` (making parent directories); false on error.
bool copyTestLib(const std::string& path);

}  // namespace daktest
