// Test support for the message layer: message files made by the builder or
// byte by byte, a forked child in a scratch directory that collects what a
// (possibly fatal) piece of code wrote, and a fixture that puts the message
// instance back.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "runtime/msg/msgfile.h"
#include "runtime/msg/msginst.h"
#include "support/child.h"
#include "support/forked.h"

namespace msgtest {

inline std::string builderPath() { return DAK_TEST_BINARY_DIR "/../tools/msgbuild/msgbuild"; }
inline std::string builtCatalogue() { return DAK_TEST_BINARY_DIR "/../dakmsgs"; }
inline std::string catalogueDir() { return DAK_TEST_SOURCE_DIR "/../messages"; }

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/dakmsgtest.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::string& path) {
  std::ifstream i(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(i), {});
}

// Runs the builder on catalogue files; the result of the run.
inline daktest::RunResult build(const std::vector<std::string>& inputs, const std::string& out) {
  std::vector<std::string> argv = {builderPath(), "-o", out};
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  return daktest::run(argv, {});
}

// Builds a message file from number -> text; fails the test when refused.
inline std::string buildMessages(const TempDir& t, const std::map<int, std::string>& msgs,
                                 const std::string& name = "dakmsgs") {
  std::string cat;
  for (const auto& [n, text] : msgs) cat += std::to_string(n) + "\t" + text + "\n";
  writeFile(t.path(name + ".txt"), cat);
  auto r = build({t.path(name + ".txt")}, t.path(name));
  EXPECT_EQ(r.status, 0) << r.err;
  return t.path(name);
}

// Opens `path` as the message file (closing any other first).
inline int openMessages(const std::string& path) {
  dak::msgClose();
  dak::MsgRequest req;
  std::snprintf(req.value, sizeof req.value, "%s", path.c_str());
  return dak::msgOpen(&req);
}

// Runs `fn` in a forked child, collecting its standard output and error
// apart; a child that returns from `fn` exits 0. The child runs in a scratch
// directory removed after it, so the trace and memory-check files of a fatal
// end are not left behind.
inline daktest::ForkedEnd inChild(const std::function<void()>& fn) {
  TempDir scratch;
  return daktest::forkChild(fn, {scratch.dir(), true});
}

// Keeps the message instance's slots, host record and switches, and puts
// them back (and closes the message file) when a test ends.
class MsgFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = dak::findLogmsgInstance()->slots;
    savedHost_ = dak::findLogmsgInstance()->host;
  }
  void TearDown() override {
    dak::msgInst* I = dak::findLogmsgInstance();
    I->slots = saved_;
    I->host = savedHost_;
    I->suppressAll = 0;
    I->noTerminal = 0;
    dak::msgClose();
  }

 private:
  dak::MsgSlots saved_;
  dak::MsgHost savedHost_;
};

}  // namespace msgtest
