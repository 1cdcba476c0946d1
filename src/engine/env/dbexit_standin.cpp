// STANDIN: the engine's fatal path before the environment exists: no stack
// trace is written and no user is disconnected (there is no connect yet),
// so the extension services' transaction-end triggers are not called; the
// exit callback, the return into the innermost armed bracket and the
// process exit are complete.
#include "engine/env/dbexit.h"

#include <thread>

#include "engine/api/dsmcontext.h"
#include "runtime/msg/exit.h"

namespace dak {

void dbExit(dsmContext* ctx, int flags, int status) {
  if (ctx && ctx->exitCallback)
    reinterpret_cast<void (*)(int, int)>(ctx->exitCallback)(flags, status);
  // Only a bracket of this context armed on this very thread can take the
  // return; any other caller ends the process.
  if (ctx && ctx->insideApi && ctx->armed > 0 && ctx->armedThread == std::this_thread::get_id())
    throw dbExitReturn{status == 0 ? 2 : status};
  procExit(0, 2);
}

}  // namespace dak
