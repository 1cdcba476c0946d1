// Numbered messages of the command functions: the context's callback or the
// message layer.
#include "driver/commands/cmdmsg.h"

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "runtime/msg/msgout.h"
#include "runtime/process.h"

namespace dak {

void cmdMsgn(dsmContext* ctx, int number, MsgArgs args) {
  dsmVoidFunction fn = nullptr;
  if (ctx && dsmContextGetVoidFunction(ctx, DSM_TAGCONTEXT_MSGCALLBACK, &fn) == 0 && fn)
    dsmMsgnCallBack(ctx, number, args);
  else
    msgn(number, args);
}

bool cmdListingLost(dsmContext* ctx) {
  constexpr int kMsgListingLost = 17973;
  if (!(utStdFilled() & 2)) return false;
  msgTerminalToStderr();
  cmdMsgn(ctx, kMsgListingLost);
  return true;
}

}  // namespace dak
