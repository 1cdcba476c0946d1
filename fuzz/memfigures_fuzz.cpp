// Fuzz target of the memory figures a buffer pool is weighed against: the
// input is split into the memory statistics, the process's control-group
// list and the group's files (either hierarchy's names), each written to a
// scratch folder the figures are then read from. The answer must never be
// more than the statistics' own MemAvailable and SwapFree as a plain
// reader finds them, nor, for a group whose limit and use both read as
// numbers, more than the limit less the use.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "runtime/sysinfo.h"

#include "fuzzsupport.h"

namespace {

// The number after "field:" (in kB when followed by " kB"), UINT64_MAX when
// the field is not there or starts with no digit: the first such line wins.
uint64_t plainField(const std::string& text, const std::string& field) {
  const std::string key = field + ":";
  size_t at = 0;
  for (;;) {
    if (text.compare(at, key.size(), key) == 0) {
      size_t p = at + key.size();
      while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
      if (p >= text.size() || text[p] < '0' || text[p] > '9') return UINT64_MAX;
      const uint64_t v = std::strtoull(text.c_str() + p, nullptr, 10);
      size_t q = p;
      while (q < text.size() && text[q] >= '0' && text[q] <= '9') ++q;
      while (q < text.size() && text[q] == ' ') ++q;
      const bool kb = text.compare(q, 2, "kB") == 0;
      return kb ? (v > UINT64_MAX / 1024 ? UINT64_MAX : v * 1024) : v;
    }
    at = text.find('\n', at);
    if (at == std::string::npos) return UINT64_MAX;
    ++at;
  }
}

uint64_t numberIn(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return UINT64_MAX;
  return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = dakfuzz::scratchDir("memfig");
  // Parts separated by 0 bytes: statistics, group list, memory limit, use.
  std::string part[4];
  int k = 0;
  for (size_t i = 0; i < size && k < 4; ++i) {
    if (data[i] == 0) {
      ++k;
      continue;
    }
    part[k] += static_cast<char>(data[i]);
  }
  const bool unified = size > 0 && (data[0] & 1);
  const std::string meminfo = dir + "/meminfo", list = dir + "/cgroup", root = dir + "/root";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/memory/g");
  std::filesystem::create_directories(root + "/g");
  std::ofstream(meminfo, std::ios::binary) << part[0];
  std::ofstream(list, std::ios::binary) << part[1];
  const std::string folder = unified ? root + "/g/" : root + "/memory/g/";
  std::ofstream(folder + (unified ? "memory.max" : "memory.limit_in_bytes"), std::ios::binary) << part[2];
  std::ofstream(folder + (unified ? "memory.current" : "memory.usage_in_bytes"), std::ios::binary) << part[3];
  const dak::utMemoryFiles files{meminfo.c_str(), list.c_str(), root.c_str()};
  dak::dbut_utSetMemoryFiles(&files);
  uint64_t swap = 0;
  const uint64_t avail = dak::dbut_utMemoryAvailable(&swap);
  dak::dbut_utSetMemoryFiles(nullptr);
  dakfuzz::check(avail <= plainField(part[0], "MemAvailable"));
  dakfuzz::check(swap <= plainField(part[0], "SwapFree"));
  const std::string line = unified ? "0::/g" : "1:memory:/g";
  const bool named = part[1] == line || part[1] == line + "\n";
  const uint64_t limit = numberIn(part[2]), used = numberIn(part[3]);
  if (named && limit != UINT64_MAX && used != UINT64_MAX && (unified || limit < (uint64_t{1} << 62)))
    dakfuzz::check(avail <= (limit > used ? limit - used : 0));
  return 0;
}
