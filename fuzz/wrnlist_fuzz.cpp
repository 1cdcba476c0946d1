// Fuzz target for the -swl warning-list file: each input is the file's
// contents, read by the start-up's reader. Beside the memory checks, a
// model judges the same text a whole line at a time (comments cut at '#',
// entries split at commas and trimmed, nine digits at most, a warning's
// number) and the reader must agree: the same result, and the same list
// when the file is accepted.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/msg/msgfile.h"
#include "runtime/msg/wrnlist.h"

#include "fuzzsupport.h"

namespace {

std::string init() {
  ::setenv("DAKMSGS", dakfuzz::builtMessagesPath().c_str(), 1);
  dakfuzz::quietProcess();
  // Which numbers are warnings is read from the message file: without it
  // every entry would be refused and the model never reach a list.
  dak::MsgRequest req;
  std::snprintf(req.value, sizeof req.value, "%s", std::getenv("DAKMSGS"));
  if (dak::msgOpen(&req) != 0 || !dak::isWarning(901)) std::abort();
  return dakfuzz::scratchFile("dakswlfuzz.");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// -1 when some entry is not a warning's number, else 0 with `nums` filled.
int model(std::string_view text, std::vector<long>* nums) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    if (trim(line).substr(0, 1) == "#") continue;
    line = line.substr(0, line.find('#'));
    while (true) {
      const size_t comma = line.find(',');
      const std::string_view e = trim(line.substr(0, comma));
      if (!e.empty()) {
        const bool digits = e.size() <= 9 && std::all_of(e.begin(), e.end(), [](char c) {
                              return c >= '0' && c <= '9';
                            });
        const long n = digits ? std::strtol(std::string(e).c_str(), nullptr, 10) : 0;
        if (!digits || n < 1 || !dak::isWarning(static_cast<int>(n))) return -1;
        nums->push_back(n);
      }
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = init();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!dakfuzz::writeInput(file, data, size)) return 0;
  dak::drfree_wrnlist();
  const int rc = dak::set_swlparmWarningList(file.c_str());
  std::vector<long> nums;
  // A NUL byte anywhere refuses the file.
  const int want = text.find('\0') != std::string_view::npos ? -1 : model(text, &nums);
  dakfuzz::check(rc == want);
  std::string list;
  if (want == 0) {
    std::sort(nums.begin(), nums.end());
    for (long n : nums) list += (list.empty() ? "" : ",") + std::to_string(n);
  }
  dakfuzz::check(list == dak::getWarningList());
  for (long n : nums) dakfuzz::check(want != 0 || dak::needSuppress(static_cast<int>(n)) == 1);
  dak::drfree_wrnlist();
  return 0;
}
