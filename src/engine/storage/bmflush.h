// The buffer pool's write of the master block.
#pragma once

namespace dak {

struct dsmContext;

// Writes the context's master block to disk: 0, or -1 after a message.
int bmFlushMasterblock(dsmContext* ctx);

}  // namespace dak
