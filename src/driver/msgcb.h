// The message callback installed in every storage-manager context: the
// engine's way into the message layer.
#pragma once

#include "runtime/msg/msg.h"

namespace dak {

// Kind 1: numbered message `number`; 2: inline `format`; 4: format numbered
// message `number` into `buffer` (512 bytes); other kinds: text message
// `format`. `callbackData` is the connection's storage-manager context (or
// null): its user-control slot is the current slot (`pusrctl`, and the log
// writers' user number) while the message is issued. `prefix` (the engine's
// log prefix) is not used. Returns 0.
int msgCB(void* callbackData, int kind, const char* prefix, int number,
          const char* format, char* buffer, MsgArgs args);

}  // namespace dak
