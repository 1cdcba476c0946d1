// The n1nolib module: procedure libraries are not part of this program, so
// each entry point answers 0 (no library is ever found or mapped) or has
// nothing to unmap or close.
#include "driver/absent/nolib.h"

namespace dak {

int libfchk() { return 0; }
int libislib() { return 0; }
int libref() { return 0; }
int libnewpath() { return 0; }
void libunmap() {}
void libcloseall() {}

}  // namespace dak
