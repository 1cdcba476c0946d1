// Test support for the code-page tests: messages captured by number and
// text through the terminal writer slot, a scratch directory, source
// compiles, byte access to compiled maps, and the map this build installs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "codepage/cpcompile.h"
#include "codepage/cpreader.h"
#include "runtime/msg/msgout.h"
#include "runtime/globals.h"

namespace daktest {

// The conversion map this build compiled from the generated source.
inline std::string builtConvMap() { return DAK_TEST_BINARY_DIR "/../convmap.cp"; }

struct CapturedMsgs {
  std::vector<std::pair<int, std::string>> all;
  bool has(int n) const {
    for (const auto& m : all)
      if (m.first == n) return true;
    return false;
  }
  int count(int n) const {
    int c = 0;
    for (const auto& m : all) c += m.first == n;
    return c;
  }
  std::string text(int n) const {
    for (const auto& m : all)
      if (m.first == n) return m.second;
    return "";
  }
  std::vector<int> numbers(int except = -1) const {
    std::vector<int> v;
    for (const auto& m : all)
      if (m.first != except) v.push_back(m.first);
    return v;
  }
};

inline CapturedMsgs*& captureSink() {
  static CapturedMsgs* sink = nullptr;
  return sink;
}

inline int captureWriter(dak::globcntxt*, int, const char* text, int len, char, int number) {
  if (captureSink()) captureSink()->all.emplace_back(number, std::string(text, static_cast<size_t>(len)));
  return 0;
}

// Every message issued while it lives goes to `msgs` instead of the terminal.
class MsgCapture {
 public:
  MsgCapture() {
    ::setenv("DAKMSGS", DAK_TEST_BINARY_DIR "/../dakmsgs", 0);
    captureSink() = &msgs;
    dak::msgSetData(5, reinterpret_cast<const void*>(&captureWriter));
  }
  ~MsgCapture() {
    dak::msgSetData(5, nullptr);
    captureSink() = nullptr;
  }
  MsgCapture(const MsgCapture&) = delete;
  MsgCapture& operator=(const MsgCapture&) = delete;
  CapturedMsgs msgs;
};

// A scratch directory removed at the end of the test, with the process
// context made and the reader reset on both sides.
class CpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dak::pgc) {
      ASSERT_EQ(dak::init_sysglb(&dak::pgc, 1, 0), 0);
    }
    char tmpl[] = "/tmp/dakcpXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    dak::ccResetReader();
    dak::convMapFileName = nullptr;
  }
  void TearDown() override {
    dak::ccResetReader();
    dak::convMapFileName = nullptr;
    const std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream f(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool exists(const std::string& name) const { return ::access(path(name).c_str(), F_OK) == 0; }
  // Compiles `source` (written as src.txt) into map.cp: the compiler's result.
  int compile(const std::string& source, CapturedMsgs* msgs = nullptr) {
    write("src.txt", source);
    MsgCapture cap;
    const int rc = dak::ccCodePageCompiler(path("src.txt").c_str(), path("map.cp").c_str());
    if (msgs) *msgs = cap.msgs;
    return rc;
  }
  // Compiles `source` into a map.cp not there before, the reader reset:
  // refused (status 1, message `number` naming each of `named`, no map) or
  // compiled (status 0, no such message, a map), as `refused` says.
  void expectCompile(const std::string& source, bool refused, int number,
                     const std::vector<std::string>& named = {}) {
    dak::ccResetReader();
    std::remove(path("map.cp").c_str());
    CapturedMsgs msgs;
    EXPECT_EQ(compile(source, &msgs), refused ? 1 : 0);
    EXPECT_EQ(msgs.has(number), refused);
    EXPECT_EQ(exists("map.cp"), !refused);
    if (!refused) return;
    const std::string text = msgs.text(number);
    for (const std::string& part : named) EXPECT_NE(text.find(part), std::string::npos) << text;
  }
  // map.cp opened afresh by a reset reader, then `load` run with the
  // messages it issues caught in `*msgs`.
  template <class F>
  void loadCaptured(F&& load, CapturedMsgs* msgs) {
    dak::ccResetReader();
    compiledMap_ = path("map.cp");
    dak::convMapFileName = compiledMap_.c_str();
    ASSERT_EQ(dak::ccOpenConvMap(), 0);
    MsgCapture cap;
    load();
    *msgs = cap.msgs;
  }
  // Opens the conversion map this build compiled.
  void openBuiltMap() {
    builtMap_ = builtConvMap();
    dak::convMapFileName = builtMap_.c_str();
    ASSERT_EQ(dak::ccOpenConvMap(), 0);
  }
  std::string dir;

 private:
  std::string builtMap_;
  std::string compiledMap_;
};

// A code point as messages name it: U+ and at least four hex digits.
inline std::string uPlus(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", value);
  return text;
}

// 16 rows of 16 values: value(n) for n = 0..255 (or rows * 16).
template <class F>
std::string rowsOf(F value, int rows = 16) {
  std::string s;
  for (int r = 0; r < rows; ++r) {
    s += "r" + std::to_string(r);
    for (int i = 0; i < 16; ++i) s += " " + std::to_string(value(r * 16 + i));
    s += "\n";
  }
  return s;
}

inline std::string identityRows(int rows = 16) {
  return rowsOf([](int n) { return n; }, rows);
}

}  // namespace daktest
