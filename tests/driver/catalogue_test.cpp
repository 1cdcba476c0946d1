// The message catalogue: every number the built subsystems cite has a text,
// the fatal ones end the process, every message that stands on its own ends
// with its own number, and the compiled message file serves them (read back
// through the lookup).
#include <dirent.h>

#include <fstream>
#include <map>
#include <regex>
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

// The messages that carry no number: prompts, headings, and the lines of
// reports and listings, each with what issues it. Every other text stands
// on its own and ends with "(<its number>)".
enum class Kind { Prompt, Heading, ReportLine };
struct Unnumbered {
  Kind kind;
  const char* why;
};
const std::map<int, Unnumbered> kUnnumbered = {
    // Questions answered on the same line.
    {6263, {Kind::Prompt, "the force question of a change that cannot be undone"}},
    {6739, {Kind::Prompt, "overwriting a copy's target that is not void"}},
    {10353, {Kind::Prompt, "disabling replication"}},
    {11164, {Kind::Prompt, "confirming a change of a database feature"}},
    {11538, {Kind::Prompt, "converting a database that holds CLOB fields"}},
    {12235, {Kind::Prompt, "reordering the after-image extents"}},
    {13929, {Kind::Prompt, "the continue question of a change"}},
    {13971, {Kind::Prompt, "increasing the lock table online"}},
    {13973, {Kind::Prompt, "increasing the startup parameters online"}},
    {14078, {Kind::Prompt, "clearing the roll-forward flag"}},
    // Headings of a report or listing.
    {3950, {Kind::Heading, "the character-conversion report"}},
    {3963, {Kind::Heading, "the field list of the conversion report"}},
    {4688, {Kind::Heading, "the character-analysis report"}},
    {4376, {Kind::Heading, "the signal-table dump"}},
    {4377, {Kind::Heading, "the signal-table dump's actions"}},
    {4764, {Kind::Heading, "the byte census of -C convfile"}},
    {12684, {Kind::Heading, "the start and end of a command in the database log"}},
    {13672, {Kind::Heading, "the extent listing of a verbose create"}},
    {13673, {Kind::Heading, "the columns of the extent listing of a verbose create"}},
    // Lines of the character conversion and analysis report.
    {3951, {Kind::ReportLine, "conversion report: records"}},
    {3952, {Kind::ReportLine, "conversion report: mode"}},
    {3953, {Kind::ReportLine, "analysis report: mode"}},
    {3955, {Kind::ReportLine, "conversion report: fields scanned"}},
    {3956, {Kind::ReportLine, "conversion report: field choice"}},
    {3957, {Kind::ReportLine, "conversion report: field choice"}},
    {3958, {Kind::ReportLine, "conversion report: field choice"}},
    {3959, {Kind::ReportLine, "conversion report: field choice"}},
    {3961, {Kind::ReportLine, "conversion report: data changed"}},
    {3962, {Kind::ReportLine, "conversion report: no data changed"}},
    {3965, {Kind::ReportLine, "conversion report: a listed field"}},
    {3966, {Kind::ReportLine, "conversion report: a listed field"}},
    {4560, {Kind::ReportLine, "conversion report: field choice"}},
    {4689, {Kind::ReportLine, "analysis report: records"}},
    {6569, {Kind::ReportLine, "the records holding a searched character, one a line"}},
    {6570, {Kind::ReportLine, "the values of a search list, one a line"}},
    // Lines of the signal-table dump (one entry, its handlers and flags).
    {4379, {Kind::ReportLine, "signal dump: an entry"}},
    {4381, {Kind::ReportLine, "signal dump: an entry"}},
    {4396, {Kind::ReportLine, "signal dump: a handler"}},
    {4397, {Kind::ReportLine, "signal dump: a handler"}},
    {4400, {Kind::ReportLine, "signal dump: a handler"}},
    {4404, {Kind::ReportLine, "signal dump: a handler"}},
    {4409, {Kind::ReportLine, "signal dump: a handler"}},
    {4416, {Kind::ReportLine, "signal dump: a handler"}},
    {4418, {Kind::ReportLine, "signal dump: a handler"}},
    {4420, {Kind::ReportLine, "signal dump: a handler"}},
    {4427, {Kind::ReportLine, "signal dump: a handler"}},
    {4434, {Kind::ReportLine, "signal dump: a handler"}},
    {4439, {Kind::ReportLine, "signal dump: the relay"}},
    {4440, {Kind::ReportLine, "signal dump: waiting deliveries"}},
    {4441, {Kind::ReportLine, "signal dump: a flag"}},
    {4443, {Kind::ReportLine, "signal dump: a flag"}},
    {4445, {Kind::ReportLine, "signal dump: a flag"}},
    {4456, {Kind::ReportLine, "signal dump: a flag"}},
    {4457, {Kind::ReportLine, "signal dump: a flag"}},
    {4462, {Kind::ReportLine, "signal dump: a flag"}},
    {4465, {Kind::ReportLine, "signal dump: a flag"}},
    {4467, {Kind::ReportLine, "signal dump: an extra flag"}},
    {4468, {Kind::ReportLine, "signal dump: an extra flag"}},
    {17656, {Kind::ReportLine, "signal dump: an extra flag"}},
    // Other reports.
    {4714, {Kind::ReportLine, "a before-image cluster of the cluster listing"}},
    {4765, {Kind::ReportLine, "one byte value of the convfile census"}},
    {12268, {Kind::ReportLine, "the before-image sizes: cluster size"}},
    {12269, {Kind::ReportLine, "the before-image sizes: block size"}},
};

TEST(Catalogue, StandAloneMessagesEndWithTheirNumber) {
  const auto cat = readCatalogue();
  ASSERT_GT(cat.size(), 600u);
  // "(<number>)" at the end, then at most one mark of punctuation and any
  // trailing directives.
  const std::regex numbered(R"(.* \(([0-9]+)\)[.!?]?(%[A-Za-z])*$)");
  for (const auto& [n, text] : cat) {
    std::smatch m;
    const bool ends = std::regex_match(text, m, numbered);
    // A prompt waits for its answer on the same line (%M); nothing else does.
    const bool waits = text.size() >= 2 && text.compare(text.size() - 2, 2, "%M") == 0;
    const auto listed = kUnnumbered.find(n);
    if (listed == kUnnumbered.end()) {
      EXPECT_TRUE(ends && m[1] == std::to_string(n)) << n << "\t" << text;
      EXPECT_FALSE(waits) << n << " waits for an answer but is not listed as a prompt";
      continue;
    }
    EXPECT_FALSE(ends) << n << " is listed as unnumbered: " << text;
    EXPECT_EQ(waits, listed->second.kind == Kind::Prompt) << n << "\t" << text;
  }
  for (const auto& [n, u] : kUnnumbered) EXPECT_TRUE(cat.count(n)) << n << " (" << u.why << ")";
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
