// STANDIN: the driver globals the process records point at, before the
// control blocks, the signal handlers and the startup-option parser exist:
// they keep their defaults unless a caller (a test) sets them; nothing in
// the driver sets them yet.
#include "driver/procglobals.h"

namespace dak {

void* p_dbctl = nullptr;
void* p_dbpub = nullptr;
volatile std::sig_atomic_t do_hup = 0;
int32_t argstk = 40;
int32_t argheapsiz = 0;
int32_t argplmemlow = 0;

}  // namespace dak
