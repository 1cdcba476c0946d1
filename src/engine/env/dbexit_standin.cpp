// STANDIN: the engine exit before the environment exists: no user slot is
// released and no shared memory is detached; it calls the context's exit
// callback (the driver's drexit) or, without one, drexit itself.
#include "engine/env/dbexit.h"

#include "driver/drexit.h"
#include "engine/api/dsmcontext.h"

namespace dak {

void dbExit(dsmContext* ctx, int flags, int status) {
  dsmVoidFunction fn = nullptr;
  if (ctx && dsmContextGetVoidFunction(ctx, DSM_TAGCONTEXT_EXIT_CALLBACK, &fn) == 0 && fn)
    reinterpret_cast<void (*)(int, int)>(fn)(flags, status);
  drexit(flags, status);
}

}  // namespace dak
