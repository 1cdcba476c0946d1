// Messages of the command functions and their workers: through the
// storage-manager context's message callback (how the engine's users speak)
// when the context has one, else straight through the process's message
// layer, so the workers also run without a context (unit tests, fuzz
// targets).
#pragma once

#include "runtime/msg/msg.h"

namespace dak {

struct dsmContext;

// Numbered message `number` with its arguments.
void cmdMsgn(dsmContext* ctx, int number, MsgArgs args = {});

// For a command whose result is what it prints (a listing): true when its
// standard output was closed by whoever started the process, so that the
// listing would reach no one. Then said (17973) on standard error, where
// every later text goes too, and the command ends with status 2 instead
// of passing for one whose listing was read. A full or failing standard
// output ends the process at its first write (291, 290), said there too.
bool cmdListingLost(dsmContext* ctx);

}  // namespace dak
