// The absent distributed-transaction facility's synchronisation hook: the
// engine may call it at commit; with no such facility there is nothing to do.
#include "driver/absent/absent_sync.h"

namespace dak {

int enssarsy() { return 0; }

}  // namespace dak
