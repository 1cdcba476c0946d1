// STANDIN: user-control slots before the user table exists: only the fields
// the pools read; the slot is the one set in the context (nothing connects
// users yet).
#include "engine/env/usrctl.h"

#include "engine/api/dsmcontext.h"

namespace dak {

usrctl* pusrctl = nullptr;

usrctl* dbGetUserctl(dsmContext* ctx) { return ctx ? ctx->pusrctl : nullptr; }

}  // namespace dak
