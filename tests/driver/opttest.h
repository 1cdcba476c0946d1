// Test support for the startup-option tests: a fixture that starts every
// case from a fresh parse state and parses argument vectors whose words
// stay alive (options may keep pointers into them), collecting the result,
// the message numbers and the output.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/options/argglobals.h"
#include "driver/cmdtest.h"
#include "driver/dbctl.h"
#include "driver/options/options.h"
#include "runtime/globals.h"

namespace daktest {

struct ParseRun {
  int rc = -1;
  std::vector<int> msgs;
  std::string out;
  bool saw(int n) const { return std::find(msgs.begin(), msgs.end(), n) != msgs.end(); }
};

class OptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useBuiltMessagesWithHistory();
    // Streams (parameter files) need the process context.
    if (!dak::pgc) dak::init_sysglb(&dak::pgc, 1, 0);
    ::unsetenv("DAKZDBOCODE");
    dak::drresetparse();
  }
  void TearDown() override { dak::drresetparse(); }

  // Parses "prog" followed by `args` (a first parse without the start-up
  // file unless flags say otherwise).
  ParseRun parse(const std::vector<std::string>& args,
                 int flags = dak::DRA_FIRST | dak::DRA_NORECORD) {
    words_.emplace_back();
    std::vector<std::vector<char>>& store = words_.back();
    store.reserve(args.size() + 1);
    argv_.emplace_back();
    std::vector<char*>& argv = argv_.back();
    store.emplace_back(std::vector<char>{'p', 'r', 'o', 'g', 0});
    for (const std::string& a : args) {
      std::vector<char> w(a.begin(), a.end());
      w.push_back(0);
      store.push_back(std::move(w));
    }
    for (auto& w : store) argv.push_back(w.data());
    argv.push_back(nullptr);
    ParseRun r;
    MsgMark mark;
    Captured cap;
    r.rc = dak::drargs(argv.data(), flags);
    r.out = cap.take();
    r.msgs = mark.numbers();
    return r;
  }

  // The word of the last parse at `index` (0 is "prog") as it is now.
  std::string word(size_t index) const { return words_.back()[index].data(); }

  // Runs the end-of-parse checks and the completion of every block.
  ParseRun complete(int flags = dak::DRA_FIRST) {
    ParseRun r;
    MsgMark mark;
    Captured cap;
    r.rc = dak::drcargs(flags);
    for (dak::dbctl* b = dak::dbctlList; b && r.rc == 0; b = b->next)
      r.rc = dak::drcdbargs(b);
    r.out = cap.take();
    r.msgs = mark.numbers();
    return r;
  }

  dak::dbctl* block(int n = 0) const {
    dak::dbctl* b = dak::dbctlList;
    while (b && n-- > 0) b = b->next;
    return b;
  }

 private:
  std::vector<std::vector<std::vector<char>>> words_;
  std::vector<std::vector<char*>> argv_;
};

}  // namespace daktest
