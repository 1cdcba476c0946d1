// The buffer pool's write of the master block.
#pragma once

namespace dak {

struct dsmContext;

// Writes the context's master block to disk. Through the pool it answers 0
// or does not come back: a failed or short write of the block ends the
// process (bkWrite), so callers that hold a pool may leave the answer
// unread. Without a pool (an offline command) the context's copy is
// written through bkWriteMasterBlock: 0, or -1. -1 without a master block.
int bmFlushMasterblock(dsmContext* ctx);

}  // namespace dak
