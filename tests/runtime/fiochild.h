// Test support for the file modules: fatal messages end the process, so
// their cases run in a forked child (`daktest::forkChild`, standard output
// and error together); and the message layer is pointed at the catalogue
// built beside the tests.
#pragma once

#include <cstdlib>

#include "support/forked.h"

namespace daktest {

// The message file the build compiled from the catalogue (unless the
// environment names another).
inline void useBuiltMessages() {
  ::setenv("DAKMSGS", DAK_TEST_BINARY_DIR "/../dakmsgs", 0);
}

}  // namespace daktest
