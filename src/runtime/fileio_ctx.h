// The process state the file modules read and set, reached through the
// process context where it lives there: the current context `pgc`, the
// hang-up flag of standard output, the write-failed flag of writeit, the
// last operating-system error, the current directory recorded at start and
// the search lists. Internal to the runtime's file modules.
#pragma once

namespace dak {

struct globcntxt;

globcntxt* utCtx();                    // the current context `pgc`
bool utCtxHup(globcntxt* gc);          // standard output has gone
void utCtxSetHup(globcntxt* gc);
bool utCtxWriteFailed(globcntxt* gc);  // a write of writeit failed for good
void utCtxSetWriteFailed(globcntxt* gc, bool on = true);
int utCtxOsError();                    // the last stored errno
void utCtxSetOsError(int err);
// The current directory recorded at start ("" when none was recorded).
const char* utCtxCwd(globcntxt* gc);
// The comma-separated search list of `kind` (1 installation directory,
// 2 search path, 3 database directory list), or null when there is none.
const char* utCtxSearchList(globcntxt* gc, int kind);

}  // namespace dak
