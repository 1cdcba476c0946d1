// The database log's open state as `lgfileopen` (runtime/fileio.h) reads
// and sets it. A database control block (driver/dbctl.h) carries one as its
// base, so the runtime opens the log without knowing the block.
#pragma once

#include <cstdint>

namespace dak {

struct lglogstate {
  // A missing log is created when createLog is set or logState has bit
  // 0x01; the opener stores the descriptor and sets logOpen.
  uint8_t createLog = 0;
  uint8_t logState = 0;
  int32_t logFd = -1;
  uint8_t logOpen = 0;
};

}  // namespace dak
