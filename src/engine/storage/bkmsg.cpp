// Block storage's message entry: the context's message callbacks.
#include "engine/storage/bkmsg.h"

#include "engine/api/dsmmsg.h"

namespace dak {

void bkMsgn(dsmContext* ctx, int number, MsgArgs args) { dsmMsgnCallBack(ctx, number, args); }

void bkMsgd(dsmContext* ctx, const char* format, MsgArgs args) {
  dsmMsgdCallBack(ctx, format, args);
}

void bkFatalMsgn(dsmContext* ctx, int number, MsgArgs args) {
  dsmFatalMsgnCallBack(ctx, number, args);
}

}  // namespace dak
