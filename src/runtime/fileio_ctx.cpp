// STANDIN: the file layer's view of the process context before the process
// records exist: the hang-up and write-failed flags are process-wide here,
// not fields reached through the context.
#include "runtime/fileio_ctx.h"

namespace dak {

namespace {
bool hup = false;
bool writeFailed = false;
}  // namespace

globcntxt* utCtx() { return nullptr; }
bool utCtxHup(globcntxt*) { return hup; }
void utCtxSetHup(globcntxt*) { hup = true; }
bool utCtxWriteFailed(globcntxt*) { return writeFailed; }
void utCtxSetWriteFailed(globcntxt*) { writeFailed = true; }

}  // namespace dak
