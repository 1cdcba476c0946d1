// Arbitrary bytes as a conversion-map source, compiled as the
// codepage-compiler command compiles one. The input up to its first line
// "=====" is the source (src.txt); what follows it, if anything, is a
// second file (inc.txt) that an INCLUDE-FILE line may name, as may the
// source itself. Checks: the compiler answers 0 or 1; a failed compile
// leaves no map and no temporary file beside the source; a map it wrote
// opens with the map reader, and every table its contents name can be
// asked for without a read outside the map.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codepage/cpcompile.h"
#include "codepage/cpreader.h"
#include "runtime/msg/msgout.h"
#include "runtime/globals.h"

#include "fuzzsupport.h"
#include "mapread.h"

namespace {

// The names in `dir` other than "." and "..", the two inputs and the map.
int strayFiles(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != ".." && name != "src.txt" && name != "inc.txt" &&
        name != "map.cp")
      ++n;
  }
  closedir(d);
  return n;
}

// Opens the compiled map and asks for every table its contents name.
void readBack(const std::string& map) {
  dak::ccResetReader();
  dak::convMapFileName = map.c_str();
  dakfuzz::check(dak::ccOpenConvMap() == 0);
  dakfuzz::askEveryTable(1 << 30);
  dak::ccResetReader();
  dak::convMapFileName = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = dakfuzz::scratchDir("dakccfuzz");
  static const std::string src = dir + "/src.txt", inc = dir + "/inc.txt", map = dir + "/map.cp";
  dakfuzz::quietProcess();
  if (size > 1 << 16) return 0;

  const std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kCut = "\n=====\n";
  const size_t cut = in.find(kCut);
  const std::string_view main = in.substr(0, cut == std::string_view::npos ? size : cut + 1);
  const std::string_view second =
      cut == std::string_view::npos ? std::string_view() : in.substr(cut + kCut.size());
  unlink(map.c_str());
  if (!dakfuzz::writeInput(src, reinterpret_cast<const uint8_t*>(main.data()), main.size()) ||
      !dakfuzz::writeInput(inc, reinterpret_cast<const uint8_t*>(second.data()), second.size()))
    return 0;

  const int rc = dak::ccCodePageCompiler(src.c_str(), map.c_str());
  dakfuzz::check(rc == 0 || rc == 1);
  dakfuzz::check(strayFiles(dir) == 0);
  if (rc == 0) {
    readBack(map);
  } else {
    dakfuzz::check(access(map.c_str(), F_OK) != 0);
  }
  return 0;
}
