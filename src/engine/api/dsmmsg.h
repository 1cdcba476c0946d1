// Message callbacks: the engine never writes a message itself. Every
// numbered message, inline format, plain text and prompt goes through the
// message callback of its storage-manager context (tag 2000002) with the
// callback data (tag 2000001); the host formats, routes and logs it.
//
// Each call takes the process's private latch `msgLatch` around the
// callback, so the messages of different threads never interleave; a
// callback must not call back into these entry points. The fatal forms end
// in the engine's fatal path (engine/env/dbexit.h) after the latch is
// released.
#pragma once

#include "runtime/msg/msg.h"

namespace dak {

struct dsmContext;

// The host's callback: (callback data, kind, 16-byte log prefix, message
// number (0 for kinds 2 and 3), format (kinds 2 and 3), reply buffer (kind
// 4), arguments). Kinds: 1 numbered, 2 inline format, 3 plain text, 4
// prompt (status 0: the buffer holds a reply).
using dsmMsgCallback = int (*)(void* data, int kind, const char* prefix, int number,
                               const char* format, char* buffer, MsgArgs args);

inline constexpr int DSM_MSG_NUMBERED = 1;
inline constexpr int DSM_MSG_INLINE = 2;
inline constexpr int DSM_MSG_TEXT = 3;
inline constexpr int DSM_MSG_PROMPT = 4;

// Each returns the callback's status, or -1 (nothing written) when the
// context is null or has no message callback.
int dsmMsgnCallBack(dsmContext* ctx, int number, MsgArgs args = {});
int dsmMsgdCallBack(dsmContext* ctx, const char* format, MsgArgs args = {});
int dsmMsgtCallBack(dsmContext* ctx, const char* format, MsgArgs args = {});
int dsmMsgpCallBack(dsmContext* ctx, int number, char* reply, MsgArgs args = {});
// Numbered message, then the fatal path dbExit(ctx, 2, 2).
[[noreturn]] void dsmFatalMsgnCallBack(dsmContext* ctx, int number, MsgArgs args = {});

// True when an inline format is fatal: it begins with "%G", or with "%B"
// directly followed by "%G". dsmMsgdCallBack ends in the fatal path then.
bool dsmMsgdIsFatal(const char* format);

}  // namespace dak
