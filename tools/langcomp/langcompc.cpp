// The build-time collation and word-rule compiler: compiles the sample
// definitions with the same compilers the collation-compiler and
// wbreak-compiler commands run, into the current directory.
//   langcompc [-listing FILE] [-convmap MAP] collation DEFINITION   -> dakcoll.dat
//   langcompc [-listing FILE] [-convmap MAP] words DEFINITION N [calc] -> dakword.N
// A long-form definition whose type takes classes from its code page needs
// the conversion map (-convmap). -listing sends what the compiler prints to
// FILE instead of the terminal (the build keeps its listings in the build
// tree); on failure the listing is copied to standard error. Exit status 0
// on success, 1 on failure (the compiler's messages say why), 2 for a wrong
// command line.
#include <fcntl.h>
#include <unistd.h>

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
               "usage: langcompc [-listing FILE] [-convmap MAP] collation DEFINITION\n"
               "       langcompc [-listing FILE] [-convmap MAP] words DEFINITION N [calc]\n");
  return 2;
}

int compile(int argc, char** argv);

// Standard output into `path`; false when it cannot be made.
bool listInto(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::fflush(stdout);
  const bool ok = ::dup2(fd, 1) == 1;
  ::close(fd);
  return ok;
}

void copyToStderr(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, stderr);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "-listing") == 0) {
    const char* listing = argv[2];
    if (!listInto(listing)) {
      std::fprintf(stderr, "langcompc: cannot write the listing %s\n", listing);
      return 2;
    }
    argv[2] = argv[0];
    const int rc = compile(argc - 2, argv + 2);
    std::fflush(stdout);
    if (rc != 0) copyToStderr(listing);
    return rc;
  }
  return compile(argc, argv);
}

namespace {

int compile(int argc, char** argv) {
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

}  // namespace
