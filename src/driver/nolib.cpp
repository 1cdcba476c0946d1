// The absent procedure-library facility: every entry point does nothing.
// STANDIN: the argument lists follow no caller yet; callers that pass
// arguments will fix them when they appear.
#include "driver/nolib.h"

namespace dak {

int libfchk() { return 0; }
int libislib() { return 0; }
int libref() { return 0; }
int libnewpath() { return 0; }
void libunmap() {}
void libcloseall() {}

}  // namespace dak
