// The process-context state the file layer reads and sets: the current
// context `pgc`, the hang-up flag of standard output and the context's
// write-failed flag. Internal to the runtime's file modules.
#pragma once

namespace dak {

struct globcntxt;

globcntxt* utCtx();                   // the current context `pgc`
bool utCtxHup(globcntxt* gc);         // standard output has gone
void utCtxSetHup(globcntxt* gc);
bool utCtxWriteFailed(globcntxt* gc);  // a write of writeit failed for good
void utCtxSetWriteFailed(globcntxt* gc);

}  // namespace dak
