// Test support: the Python oracle.
#include "support/oracle.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/child.h"

namespace daktest {

std::string python(const std::string& script, const std::string& input) {
  std::map<std::string, std::string> env{{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  // Each variable is tested first because getenv returns null for an unset one, and a std::string
  // cannot be built from null.
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  if (const char* h = std::getenv("HOME")) env["HOME"] = h;
  if (const char* r = std::getenv("PYENV_ROOT")) env["PYENV_ROOT"] = r;
  RunResult r = run({DAK_TEST_PYTHON, "-c", script}, env, input, 120000);
  // EXPECT rather than ASSERT, which returns without a value and so cannot be used in a function
  // that returns a string.
  EXPECT_EQ(r.status, 0) << "python oracle failed: " << r.err;
  return r.status == 0 ? r.out : std::string();
}

// Both paths travel on standard input and are split at white space, so neither may contain any.
// Where one file is a prefix of the other, the shorter length is reported: 10 and 12 bytes alike
// up to the end give byte 10.
std::string compareFolders(const std::string& a, const std::string& b) {
  return python(
      "import os, re, sys\n"
      "a, b = sys.stdin.read().split()\n"
      "names = sorted(os.listdir(a))\n"
      "if names != sorted(os.listdir(b)): print('names', names, sorted(os.listdir(b)))\n"
      "for n in names:\n"
      "    x = open(os.path.join(a, n), 'rb').read()\n"
      "    y = open(os.path.join(b, n), 'rb').read()\n"
      "    if n.endswith('.lg'):\n"
      "        ids = re.compile(rb' P-\\d+ +T-\\d+ ')\n"
      "        x, y = ids.sub(b' P- T- ', x), ids.sub(b' P- T- ', y)\n"
      "    if x != y:\n"
      "        at = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]), min(len(x), len(y)))\n"
      "        print(n, 'differs at byte', at, 'of', len(x), len(y), x[at:at+16].hex(), y[at:at+16].hex())\n"
      "print('compared', ' '.join(names))\n",
      a + " " + b);
}

std::string hexOf(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // Unsigned, so that bytes from 0x80 up do not index before the table: 0xAF gives 10 and 15,
  // "af".
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

}  // namespace daktest
