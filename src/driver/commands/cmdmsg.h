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

}  // namespace dak
