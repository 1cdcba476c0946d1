// The message catalogue: every number the built subsystems cite has a text,
// the fatal ones end the process, and the compiled message file serves
// them (read back through the lookup).
#include <dirent.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/msg/msgfile.h"
#include "runtime/msg/msginst.h"
#include "runtime/msg/msgsub.h"
#include "runtime/msg/msgtestutil.h"

namespace {

// number -> text of every catalogue file.
std::map<int, std::string> readCatalogue() {
  std::map<int, std::string> cat;
  const std::string dir = msgtest::catalogueDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return cat;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() < 5 || name.substr(name.size() - 4) != ".txt") continue;
    std::ifstream in(dir + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      cat[std::stoi(line.substr(0, tab))] = line.substr(tab + 1);
    }
  }
  ::closedir(d);
  return cat;
}

std::set<int> readCited(const std::string& list) {
  std::set<int> nums;
  std::ifstream in(msgtest::catalogueDir() + "/cited/" + list + ".txt");
  int n;
  while (in >> n) nums.insert(n);
  return nums;
}

TEST(Catalogue, EveryCitedNumberHasAText) {
  const auto cat = readCatalogue();
  const auto cited = readCited("runtime-driver-codepage");
  ASSERT_GT(cited.size(), 500u);
  std::string missing;
  for (int n : cited)
    if (!cat.count(n)) missing += " " + std::to_string(n);
  EXPECT_EQ(missing, "") << "numbers without a text";
}

TEST(Catalogue, ClassesFollowTheCallers) {
  const auto cat = readCatalogue();
  auto flagsOf = [&](int n) {
    char out[dak::kMsgBufSize];
    auto it = cat.find(n);
    return it == cat.end() ? -1 : dak::msgsub(out, it->second.c_str(), {});
  };
  // Messages that end the process themselves.
  for (int n : {163, 290, 291, 303, 332, 354, 3712, 3716, 6493, 6495, 6496}) {
    EXPECT_TRUE(flagsOf(n) & dak::MSG_FATAL) << n;
  }
  // Their non-fatal twins, and messages after which the caller decides.
  for (int n : {14393, 14394, 43, 96, 609, 562, 2257}) {
    const int f = flagsOf(n);
    EXPECT_GE(f, 0) << n;
    EXPECT_FALSE(f & dak::MSG_FATAL) << n;
  }
  // A warning is a warning.
  EXPECT_TRUE(flagsOf(5635) & dak::MSG_WARNING);
}

TEST(Catalogue, TheBuiltFileServesEveryText) {
  const auto cat = readCatalogue();
  ASSERT_EQ(msgtest::openMessages(msgtest::builtCatalogue()), 0);
  for (const auto& [n, text] : cat) {
    char raw[dak::kMsgRawMax + 1] = {};
    char out[dak::kMsgBufSize];
    char expect[dak::kMsgBufSize];
    // Compare raw texts through the cache the lookup fills.
    const int flags = dak::msgfnd(n, raw, out, {});
    const int want = dak::msgsub(expect, text.c_str(), {});
    EXPECT_EQ(flags, want) << n;
    EXPECT_STREQ(out, expect) << n;
    if (flags & dak::MSG_FATAL) continue;
    if (n == 140 || n == 337) continue;
    ASSERT_NE(dak::getMsg(n), nullptr) << n;
    EXPECT_EQ(dak::getMsg(n)->text, text) << n;
  }
  dak::msgClose();
}

}  // namespace
