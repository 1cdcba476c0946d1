// Every example of README.md's "Using dakutil" section runs as shown: the
// examples are read from the README itself, so the two cannot drift apart.
// A "$ " line is a shell command (run by /bin/sh in one scratch directory
// per block, with DUZ set and $DUZ/bin on the PATH); the lines after it are
// its expected output (standard output, then standard error), where "..."
// stands for any run of lines and "(exit status N)" gives the status (else
// 0).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"

using daktest::InstallTree;

namespace {

struct Example {
  std::string command;
  std::vector<std::string> output;  // expected lines, "..." a gap
  int status = 0;
};

std::vector<std::vector<Example>> readmeBlocks() {
  std::ifstream in(DAK_TEST_SOURCE_DIR "/../README.md");
  std::vector<std::vector<Example>> blocks;
  std::string line;
  bool inSection = false, inBlock = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## Using dakutil";
    if (!inSection) continue;
    if (line == "```console") {
      inBlock = true;
      blocks.emplace_back();
      continue;
    }
    if (line == "```") {
      inBlock = false;
      continue;
    }
    if (!inBlock) continue;
    auto& b = blocks.back();
    if (line.rfind("$ ", 0) == 0) {
      b.push_back(Example{line.substr(2), {}, 0});
    } else if (line.rfind("(exit status ", 0) == 0 && !b.empty()) {
      b.back().status = std::stoi(line.substr(13));
    } else if (!b.empty()) {
      b.back().output.push_back(line);
    }
  }
  return blocks;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Whether `got` matches `want`, where "..." in `want` matches any lines.
bool matches(const std::vector<std::string>& want, size_t w, const std::vector<std::string>& got,
             size_t g) {
  if (w == want.size()) return g == got.size();
  if (want[w] == "...") {
    for (size_t k = g; k <= got.size(); ++k)
      if (matches(want, w + 1, got, k)) return true;
    return false;
  }
  return g < got.size() && got[g] == want[w] && matches(want, w + 1, got, g + 1);
}

}  // namespace

TEST(Readme, EveryExampleRunsAsShown) {
  const auto blocks = readmeBlocks();
  // The section shows the working commands and the refusals.
  ASSERT_GE(blocks.size(), 2u);
  size_t commands = 0;
  for (const auto& block : blocks) {
    InstallTree t;  // each block starts in an empty directory
    const auto env = t.env({{"PATH", t.duz() + "/bin:/usr/local/bin:/usr/bin:/bin"}});
    for (const Example& ex : block) {
      ++commands;
      auto r = daktest::run({"/bin/sh", "-c", ex.command}, env, "", daktest::kHangMs, t.work());
      ASSERT_FALSE(r.timedOut) << ex.command;
      EXPECT_EQ(r.signal, 0) << ex.command;
      EXPECT_EQ(r.status, ex.status) << ex.command << "\n" << r.out << r.err;
      const auto got = linesOf(r.out + r.err);
      EXPECT_TRUE(matches(ex.output, 0, got, 0))
          << "$ " << ex.command << "\n--- shown in README.md:\n"
          << [&] {
               std::string s;
               for (const auto& l : ex.output) s += l + "\n";
               return s;
             }()
          << "--- printed:\n"
          << r.out << r.err;
    }
  }
  EXPECT_GE(commands, 8u);
}

// The matcher itself: "..." spans any lines, and nothing else is loose.
TEST(Readme, GapMatching) {
  const std::vector<std::string> got = {"a", "b", "c", "d"};
  EXPECT_TRUE(matches({"a", "...", "d"}, 0, got, 0));
  EXPECT_TRUE(matches({"...", "b", "...", "d"}, 0, got, 0));
  EXPECT_TRUE(matches({"a", "b", "c", "d", "..."}, 0, got, 0));
  EXPECT_FALSE(matches({"a", "...", "c"}, 0, got, 0));
  EXPECT_FALSE(matches({"a", "c", "..."}, 0, got, 0));
  EXPECT_FALSE(matches({}, 0, got, 0));
}
