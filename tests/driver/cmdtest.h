// Test support for the command-line parsers: the built message file, the
// message numbers issued since a mark, and captured terminal output.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/msg/msginst.h"
#include "runtime/msg/msgout.h"

namespace daktest {

// Messages are looked up in the catalogue this build compiled, and kept in
// the message history so a test can see their numbers.
inline void useBuiltMessagesWithHistory() {
  ::setenv("DAKMSGS", DAK_TEST_BINARY_DIR "/../dakmsgs", 0);
  dak::findLogmsgInstance()->historyOn = true;
}

// Numbered messages since the last mark, oldest first.
class MsgMark {
 public:
  MsgMark() { dak::msgSave(-1, ""); }
  std::vector<int> numbers() const {
    std::vector<int> out;
    for (int k = 1; k <= 25; ++k) {
      const int n = dak::msgPrev(k);
      if (n == -1 || n == 0) break;
      out.insert(out.begin(), n);
    }
    return out;
  }
};

// Standard output and error written while it lives.
class Captured {
 public:
  Captured() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  std::string take() {
    if (done_) return text_;
    text_ = ::testing::internal::GetCapturedStdout();
    text_ += ::testing::internal::GetCapturedStderr();
    done_ = true;
    return text_;
  }
  ~Captured() { take(); }

 private:
  bool done_ = false;
  std::string text_;
};

}  // namespace daktest
