// Test support of the structure description tests: a scratch directory,
// a run of the reader over a text (with "@" standing for the scratch
// directory), and the numbers of the messages the run printed, in order.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "driver/cmdtest.h"
#include "engine/storage/exthdr_format.h"
#include "runtime/fileio.h"
#include "support/failio.h"
#include "utilities/structure/stfile.h"

namespace sttest {

using namespace dak;

// A scratch directory removed with the object.
struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/dakst.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string path(const std::string& rel) const { return dir + "/" + rel; }
  void write(const std::string& rel, const std::string& text) const {
    FILE* f = std::fopen(path(rel).c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
};

// Every "(number)." that ends a line of the text, in order.
inline std::vector<int> numbersIn(const std::string& text) {
  static const std::regex re("\\((\\d+)\\)\\.\\n");
  std::vector<int> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

inline std::string replaceAt(std::string text, const std::string& dir) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size()))
    text.replace(at, 1, dir);
  return text;
}

// What one read left.
struct Read {
  int rc = -1;
  int count = 0;
  std::vector<mvStExtent> records;
  std::vector<int> messages;
  std::string text;
  uint16_t maxCluster = 1;
  uint32_t highest = 0;
  uint32_t epolicy = 0;
  int largeFiles = 0;
};

// Runs mvrdstr over `text` ("@" is the scratch directory) for database
// `db` (default: the scratch directory's "sales"); with `failReadsFrom`,
// the file's reads from that one on fail with EIO.
inline Read readSt(const Scratch& s, const std::string& text, int mode, int validate,
                   uint16_t blockSize = 4096, const std::string& db = "",
                   int failReadsFrom = 0) {
  daktest::useBuiltMessagesWithHistory();
  s.write("in.st", replaceAt(text, s.dir));
  Read r;
  mvStInput in;
  const std::string path = s.path("in.st");
  in.fd = ::open(path.c_str(), O_RDONLY);
  if (in.fd < 0) std::abort();
  in.path = path.c_str();
  if (failReadsFrom > 0) daktest::failReadsOf(path.c_str(), failReadsFrom, EIO);
  EXTHDR hdr{};
  hdr.dbVersion = static_cast<uint16_t>(blockSize + 150);
  constexpr size_t kStart = 4;  // small, so that the array grows
  auto* array = static_cast<mvStExtent*>(std::calloc(kStart, sizeof(mvStExtent)));
  uint64_t dbkey = 32;
  {
    daktest::Captured out;
    r.rc = mvrdstr(nullptr, (db.empty() ? s.path("sales") : db).c_str(), &in, &array, &dbkey, &hdr,
                   0, mode, kStart * sizeof(mvStExtent), &r.count, &r.maxCluster, validate,
                   &r.highest, &r.epolicy);
    r.text = out.take();
  }
  dak::utIoReset();
  ::close(in.fd);
  r.messages = numbersIn(r.text);
  r.records.assign(array, array + r.count);
  std::free(array);
  r.largeFiles = mvstSettings.largeFiles;
  return r;
}

inline std::string join(const std::vector<int>& v) {
  std::string s;
  for (int n : v) s += std::to_string(n) + " ";
  return s;
}

}  // namespace sttest
