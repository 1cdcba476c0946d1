// Test support for the allocator tests: runs a function in a forked child
// inside a scratch directory kept until the result goes, so that fatal
// paths, exit statuses and the files the child leaves (the memory checker's
// report, trace files) can be checked without touching the test process.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "support/forked.h"

namespace daktest {

// Messages issued by the code under test are looked up in the message file
// the build compiled (a caller's DAKMSGS is removed before: cleanenv.cpp).
inline const bool kBuiltMessages =
    (::setenv("DAKMSGS", DAK_TEST_BINARY_DIR "/../dakmsgs", 0), true);

// A finished child (`out` holds standard output and error together) and its
// scratch directory, removed by the destructor.
struct Forked : ForkedEnd {
  std::string dir;
  std::string file(const std::string& name) const {
    std::ifstream in(dir + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string report() const { return file("memchk" + std::to_string(pid) + ".log"); }
  Forked() = default;
  Forked(const Forked&) = delete;
  Forked(Forked&& o) noexcept : ForkedEnd(std::move(o)), dir(std::move(o.dir)) { o.dir.clear(); }
  ~Forked() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Runs fn() in a child whose current directory is a fresh scratch
// directory; the child ends with status 0 when fn returns.
template <class F>
Forked runForked(F fn) {
  Forked r;
  char tmpl[] = "/tmp/dakfork.XXXXXX";
  if (!::mkdtemp(tmpl)) return r;
  r.dir = tmpl;
  static_cast<ForkedEnd&>(r) = forkChild(fn, {r.dir});
  return r;
}

}  // namespace daktest
