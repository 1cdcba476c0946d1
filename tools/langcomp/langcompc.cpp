// The build-time collation and word-rule compiler: compiles the sample
// definitions with the same compilers the collation-compiler and
// wbreak-compiler commands run, into the current directory.
//   langcompc [-convmap MAP] collation DEFINITION        -> dakcoll.dat
//   langcompc [-convmap MAP] words DEFINITION N [calc]   -> dakword.N
// A long-form definition whose type takes classes from its code page needs
// the conversion map (-convmap). Exit status 0 on success, 1 on failure (the
// compiler's messages say why), 2 for a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codepage/cpreader.h"
#include "codepage/upl.h"
#include "runtime/globals.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: langcompc [-convmap MAP] collation DEFINITION\n"
               "       langcompc [-convmap MAP] words DEFINITION N [calc]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  const char* map = nullptr;
  if (i + 1 < argc && std::strcmp(argv[i], "-convmap") == 0) {
    map = argv[i + 1];
    i += 2;
  }
  if (argc - i < 2) return usage();
  if (!dak::pgc && dak::init_sysglb(&dak::pgc, 1, 0) != 0) return 2;
  if (map) {
    dak::convMapFileName = map;
    if (dak::ccOpenConvMap() != 0) return 1;
  }
  const std::string what = argv[i];
  const char* def = argv[i + 1];
  if (what == "collation" && argc - i == 2) return dak::uplang_compiler(nullptr, def);
  if (what == "words" && (argc - i == 3 || argc - i == 4)) {
    int format = dak::kWordRulesFormat;
    if (argc - i == 4) {
      if (std::strcmp(argv[i + 3], "calc") != 0) return usage();
      format = dak::kWordRulesCalc;
    }
    return dak::upword(nullptr, def, std::atoi(argv[i + 2]), format);
  }
  return usage();
}
