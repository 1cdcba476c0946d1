// STANDIN: the engine's message callbacks before the storage-manager API
// exists: the log prefix stays empty (there is no database log prefix yet)
// and the message latch is a process mutex.
#include "engine/api/dsmmsg.h"

#include <mutex>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbexit.h"

namespace dak {

namespace {

std::recursive_mutex messageLatch;

void call(dsmContext* ctx, int kind, int number, const char* format, MsgArgs args) {
  dsmVoidFunction fn = nullptr;
  if (!ctx || dsmContextGetVoidFunction(ctx, DSM_TAGCONTEXT_MSGCALLBACK, &fn) != 0 || !fn)
    return;
  void* data = nullptr;
  dsmContextGetVoidPointer(ctx, DSM_TAGCONTEXT_MSGCALLBACK_DATA, &data);
  std::lock_guard<std::recursive_mutex> hold(messageLatch);
  char prefix[16] = {};
  reinterpret_cast<dsmMsgCallback>(fn)(data, kind, prefix, number, format, nullptr, args);
}

}  // namespace

void dsmMsgnCallBack(dsmContext* ctx, int number, MsgArgs args) {
  call(ctx, 1, number, nullptr, args);
}

void dsmMsgdCallBack(dsmContext* ctx, const char* format, MsgArgs args) {
  call(ctx, 2, 0, format, args);
}

void dsmMsgtCallBack(dsmContext* ctx, const char* format, MsgArgs args) {
  call(ctx, 3, 0, format, args);
}

void dsmFatalMsgnCallBack(dsmContext* ctx, int number, MsgArgs args) {
  call(ctx, 1, number, nullptr, args);
  dbExit(ctx, 0, 2);
}

}  // namespace dak
