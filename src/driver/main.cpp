// The entry point of the database administration tool. One process runs one
// command and leaves through the single exit path with the command's result.
#include "driver/exit.h"

int main(int /*argc*/, char** /*argv*/) {
  // Start-up, option parsing and dispatch join here as the driver grows;
  // until then the executable only starts and ends through the exit path.
  dak::drexit(dak::kExitNormal, 0);
}
