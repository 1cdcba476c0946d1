// STANDIN: the exit path before the driver's ordered release exists. It
// keeps the re-entry guard and the status rule (modulo 256) but releases no
// database, conversion map or message file, since none is opened yet.
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "driver/exit.h"

namespace dak {

namespace {
int drexitng = 0;  // depth of drexit calls under way
}

void drexit(int /*flags*/, int status) {
  if (++drexitng > 10) {
    std::fflush(nullptr);
    ::_exit(2);
  }
  std::fflush(nullptr);
  std::exit(status & 0xff);
}

}  // namespace dak
