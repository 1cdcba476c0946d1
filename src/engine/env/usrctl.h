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
  uint16_t uc_usrtyp;      // user type: bits 0x2 and 0x4 servers; high byte 3-6 helpers
};

// The process's current user-control slot (null: none).
extern usrctl* pusrctl;

// The context's user-control slot, or null.
usrctl* dbGetUserctl(dsmContext* ctx);

// True when the current database has a name and the process's user-control
// slot is a server's (user type bit 0x2 or 0x4) or a helper's (high byte 3
// to 6: before-image writer, after-image writer, page writer, watchdog):
// such a process keeps its standard descriptors on a file when it leaves
// the foreground.
bool currentDbIsServerProcess();

}  // namespace dak
