// The plug-in services the engine calls: a plug-in's status and handle, and
// short messages to it. The replication server is plug-in 20 and lies
// outside this program; a status is "active" when it is not negative and
// carries 0x10000.
#pragma once

#include <cstdint>

namespace dak {

inline constexpr int PM_PLUGIN_REPLICATION = 20;
inline constexpr int32_t PM_STATUS_REGISTERED = 0x10000;
inline constexpr int PM_MSG_PAYLOAD = 64;  // payload bytes of one message

inline constexpr int PM_NO_DESCRIPTOR = -1013;  // the plug-in is not registered
inline constexpr int PM_NO_CONTEXT = -1016;     // no plug-in context
inline constexpr int PM_BAD_HANDLE = -1012;
inline constexpr int PM_QUEUE_EMPTY = -1003;

// The status word of plug-in `id`: negative when absent.
int32_t pmPluginStatus(void* pluginContext, int id);
// The handle of plug-in `id`; 0 or negative when it has none.
int32_t pmGetPluginHandle(void* pluginContext, int id);
// Queues a message of `type` and `value` with the first 64 bytes of
// `payload` (zeros for null) for the plug-in of `handle`: 0, or a failure
// code (-1012 unknown handle, -1017 / -1018 not taking messages).
int pmSendMsg(void* pluginContext, int32_t handle, int type, int value, const void* payload);
// Takes the first message queued for `handle`: 0, -1003 when the queue is
// empty, -1012 for an unknown handle. `type`, `value` and `payload` (64
// bytes) may each be null: that answer is not given, the message is still
// taken. A type and value given read 0 when no message is taken.
int pmRecvMsg(void* pluginContext, int32_t handle, int16_t* type, int16_t* value, void* payload);

// Test hook: registers plug-in `id` in this process with `status` and
// `handle`; its messages are refused with `sendResult` when that is not 0.
// A negative status takes the registration away again.
void pmTestRegister(int id, int32_t status, int32_t handle, int sendResult = 0);

}  // namespace dak
