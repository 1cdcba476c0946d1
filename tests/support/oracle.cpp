// Test support: the Python oracle.
#include "support/oracle.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/child.h"

namespace daktest {

std::string python(const std::string& script, const std::string& input) {
  std::map<std::string, std::string> env{{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  if (const char* h = std::getenv("HOME")) env["HOME"] = h;
  if (const char* r = std::getenv("PYENV_ROOT")) env["PYENV_ROOT"] = r;
  RunResult r = run({DAK_TEST_PYTHON, "-c", script}, env, input, 120000);
  EXPECT_EQ(r.status, 0) << "python oracle failed: " << r.err;
  return r.status == 0 ? r.out : std::string();
}

std::string hexOf(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

}  // namespace daktest
