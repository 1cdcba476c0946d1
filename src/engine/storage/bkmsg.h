// How block storage speaks: every message of this folder goes through these
// three calls, which hand it to the storage-manager context's message
// callback (engine/api/dsmmsg.h). One place to change if that entry changes.
#pragma once

#include "runtime/msg/msg.h"

namespace dak {

struct dsmContext;

// Numbered message `number` with its arguments.
void bkMsgn(dsmContext* ctx, int number, MsgArgs args = {});
// Inline format; its leading class directive routes it.
void bkMsgd(dsmContext* ctx, const char* format, MsgArgs args = {});
// Numbered fatal message; ends the call or the process with status 2.
[[noreturn]] void bkFatalMsgn(dsmContext* ctx, int number, MsgArgs args = {});

}  // namespace dak
