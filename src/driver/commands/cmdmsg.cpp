// Numbered messages of the command functions: the context's callback or the
// message layer.
#include "driver/commands/cmdmsg.h"

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"

namespace dak {

void cmdMsgn(dsmContext* ctx, int number, MsgArgs args) {
  dsmVoidFunction fn = nullptr;
  if (ctx && dsmContextGetVoidFunction(ctx, DSM_TAGCONTEXT_MSGCALLBACK, &fn) == 0 && fn)
    dsmMsgnCallBack(ctx, number, args);
  else
    msgn(number, args);
}

}  // namespace dak
