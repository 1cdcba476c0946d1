// Fuzz target for parameter-file text: each input is a file's contents,
// read by the -pf reader itself (pieces of 255 bytes, tokenised, parsed as
// option words). The file is "p.pf" in a scratch directory, the working
// directory while it is read, so a "-pf p.pf" inside it reads it again, down
// to the nesting limit. Nothing may read or write out of bounds, and every
// parse ends with 0, 1 or -1: -1 whenever the first line holds a NUL byte
// (it is refused before its words are parsed), 0 for a file of nothing but
// blanks, tabs and line ends. The read restores the pass-phrase refusal it
// sets for the file's words. The same bytes, cut into words as a command
// line, go through the early scan for -ininame and -zduz, which must leave
// them as they were.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "driver/options/options.h"
#include "driver/options/paramfile.h"
#include "runtime/globals.h"
#include "runtime/msg/instpaths.h"
#include "runtime/stpool.h"

#include "fuzzsupport.h"

namespace {

// The scratch directory the file is read in.
std::string init() {
  // Messages come from the message file the build made beside fuzz/.
  ::setenv("DAKMSGS", dakfuzz::builtMessagesPath().c_str(), 1);
  // Messages are formatted in full but written nowhere: writing each to the
  // terminal cost most of the run's time.
  dakfuzz::quietProcess();
  return dakfuzz::scratchDir("dakpffuzz.");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = init();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // -web sleeps a second, and a file option naming a device could block
  // on its read: neither is what this target is about.
  for (std::string_view skip : {"web", "/dev/", "/proc/"})
    if (text.find(skip) != std::string_view::npos) return 0;
  dak::drresetparse();
  char* words[] = {const_cast<char*>("prog"), nullptr};
  dak::drargs(words, dak::DRA_FIRST | dak::DRA_NORECORD);
  const dakfuzz::InDir in(dir);
  if (!dakfuzz::writeInput("p.pf", data, size)) return 0;
  const int rejectBefore = dak::RejectPassPhrase;
  const int rc = dak::drpfile("p.pf", dak::DRA_NORECORD);
  dakfuzz::check(rc == 0 || rc == 1 || rc == -1);
  dakfuzz::check(dak::RejectPassPhrase == rejectBefore);
  const std::string_view first = text.substr(0, text.find('\n'));
  if (first.find('\0') != std::string_view::npos) dakfuzz::check(rc == -1);
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) dakfuzz::check(rc == 0);
  dak::drcargs(0);
  for (dak::dbctl* b = dak::dbctlList; b; b = b->next) dak::drcdbargs(b);
  // The same bytes as a command line for the early scan of -ininame and
  // -zduz: words cut at blanks, tabs and line ends. It reads the words and
  // never changes them; it answers 1, or 0 for a missing value.
  {
    std::string line(text.substr(0, text.find('\0')));
    std::vector<std::string> args = {"prog"};
    for (size_t at = 0; at < line.size();) {
      const size_t start = line.find_first_not_of(" \t\r\n", at);
      if (start == std::string::npos) break;
      const size_t end = std::min(line.find_first_of(" \t\r\n", start), line.size());
      args.push_back(line.substr(start, end - start));
      at = end;
    }
    const std::vector<std::string> typed = args;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const dak::InstPaths saved = *dak::instPaths();
    const int scan = dak::drScanIni(argv.data());
    *dak::instPaths() = saved;
    dakfuzz::check(scan == 0 || scan == 1);
    dakfuzz::check(args == typed);
  }
  // The parse copies its values into the general pool, whose get pieces are
  // only released with the pool: release it once nothing points there any
  // more, or it grows with every input.
  dak::drresetparse();
  dak::st_free(dak::pgstpool, __FILE__, __LINE__);
  return 0;
}
