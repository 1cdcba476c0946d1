// The error reporter of the engine's file routines (`dbUserError`): turns a
// runtime file code (-300xx) and the system error number into the message
// the user sees, fatal or not. Used by the lock-file and database-log code.
#pragma once

#include "runtime/msg/msg.h"
#include "runtime/fileio.h"
#include "runtime/paths.h"

namespace dak {

struct dsmContext;

// Reports `code` with the values `args` (the message's own arguments after
// the ones named here):
//   -30001           fatal 332 (args)
//   -30002, -30003   fatal 163 (args)
//   -30004           nothing
//   -30005 (read)    fatal 290 (err, "utReadFromFile", args)
//   -30006 (write)   err 27: 4162 (args), fatal 303 when `fatal`;
//                    err 28: 4163 (args), fatal 291 when `fatal`;
//                    other:  1676 (err, "utWriteToFile", args), fatal 290
//                    when `fatal`
// Other codes are ignored. A fatal message does not return.
void dbUserError(dsmContext* ctx, int code, int err, int fatal, MsgArgs args = {});

}  // namespace dak
