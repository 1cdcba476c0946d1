// Procedure libraries are not part of this program: their entry points exist
// for the process context's callback slots and do nothing.
#pragma once

namespace dak {

// Each answers 0: no procedure library is ever found or mapped.
int libfchk();
int libislib();
int libref();
int libnewpath();
// Nothing to unmap or close.
void libunmap();
void libcloseall();

}  // namespace dak
