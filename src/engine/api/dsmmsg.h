// The engine's message callbacks: how engine code issues numbered messages
// and inline formats through the message callback of its storage-manager
// context (tag DSM_TAGCONTEXT_MSGCALLBACK, the driver's msgCB), with the
// callback data of tag DSM_TAGCONTEXT_MSGCALLBACK_DATA. Messages from
// threads are serialised by the process's message latch.
#pragma once

#include "runtime/msg/msg.h"

namespace dak {

struct dsmContext;

// The callback's type (the driver's msgCB): data, kind (1 numbered, 2
// inline, 3 text), log prefix, number, format, buffer, arguments.
using dsmMsgCallback = int (*)(void*, int, const char*, int, const char*, char*, MsgArgs);

// Numbered message `number`; nothing when the context has no callback.
void dsmMsgnCallBack(dsmContext* ctx, int number, MsgArgs args = {});
// Inline format (class directive first, such as "%L").
void dsmMsgdCallBack(dsmContext* ctx, const char* format, MsgArgs args = {});
// Text message.
void dsmMsgtCallBack(dsmContext* ctx, const char* format, MsgArgs args = {});
// Numbered message, then the engine exit with status 2.
[[noreturn]] void dsmFatalMsgnCallBack(dsmContext* ctx, int number, MsgArgs args = {});

}  // namespace dak
