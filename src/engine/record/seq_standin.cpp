// STANDIN: sequences are not built. The cache stays empty: seqAllocate
// makes nothing and seqInit loads nothing, which is right for a database
// without `_Sequence` rows; a sequence call has nothing to find until the
// sequence services exist.
#include "engine/record/seq.h"

namespace dak {

int seqAllocate(dsmContext*) { return 0; }

int seqInit(dsmContext*) { return 0; }

}  // namespace dak
