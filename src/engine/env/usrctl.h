// User-control slots as far as the engine's pools and the control-block
// getters read them: the state word of the connection's slot (a high byte of
// 9 forbids growing a shared pool), its user number, process and user name.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

struct usrctl {
  uint16_t uc_state;  // high byte: the user's state
  int16_t uc_usrnum;  // user number
  int32_t uc_pid;     // process id
  const char* uc_qusrnam;  // the user's name (a shared pointer in a database environment)
};

// The process's current user-control slot (null: none).
extern usrctl* pusrctl;

// The context's user-control slot, or null.
usrctl* dbGetUserctl(dsmContext* ctx);

}  // namespace dak
