// The build-time conversion-map compiler: compiles a map source into a
// conversion map with the same compiler the codepage-compiler command runs.
//   convmapc SOURCE TARGET
// Exit status 0 on success, 1 on failure (the compiler's messages say why).
#include <cstdio>

#include "codepage/cpcompile.h"
#include "runtime/globals.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: convmapc SOURCE TARGET\n");
    return 2;
  }
  if (!dak::pgc && dak::init_sysglb(&dak::pgc, 1, 0) != 0) return 2;
  return dak::ccCodePageCompiler(argv[1], argv[2]);
}
