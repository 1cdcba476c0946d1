// STANDIN: the client data layer before subsystem 11 exists: no database is
// ever connected through it, so starting it has nothing to set up, ending
// it and the signal hooks have no database to reach, and there are no
// record buffers, key-build stashes or work buffers to free.
#include "client/fdlayer.h"

namespace dak {

int fdinit(int) { return 0; }
void fdend(int) {}
void bfinitl() {}
void bfend() {}
int fdsig(int) { return 0; }
void fdrsy() {}
void kmfree() {}
void ambfree() {}

}  // namespace dak
