// STANDIN: the startup settings the runtime reads, before the startup-option
// parser exists: they keep their defaults unless a caller (a test) sets them;
// no option word sets them yet.
#include "driver/startopts.h"

namespace dak {

char tempdir[kTempdirSize] = "";
int argnpred = 0;
int32_t tempbksz = 8192;

}  // namespace dak
