// User-control slots as far as the engine's pools read them: the state word
// of the connection's slot (a high byte of 9 forbids growing a shared pool).
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

struct usrctl {
  uint16_t uc_state;  // high byte: the user's state
  int16_t uc_usrnum;  // user number
  int32_t uc_pid;     // process id
};

// The context's user-control slot, or null.
usrctl* dbGetUserctl(dsmContext* ctx);

}  // namespace dak
