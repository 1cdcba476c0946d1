// STANDIN: the client data layer before subsystem 11 exists: starting it
// has nothing to set up; ending it ends the native connections the
// stand-in connect made (client/fdcon.h: each user disconnected with the
// exit's flags); the signal hooks have no database to reach, and there are
// no record buffers, key-build stashes or work buffers to free.
#include "client/fdlayer.h"

#include "client/fdcon.h"

namespace dak {

int fdinit(int) { return 0; }
void fdend(int exitFlags) { dakend(exitFlags); }
void bfinitl() {}
void bfend() {}
int fdsig(int) { return 0; }
void fdrsy() {}
void kmfree() {}
void ambfree() {}

}  // namespace dak
