// The before-image and after-image log services that the dispatcher calls
// before a command that needs the before-image log truncated first.
#pragma once

#include <cstdint>
#include <vector>

namespace dak {

struct dsmContext;

// 1 when after-imaging is on for the context's database, else 0.
int rlaiqon(dsmContext* ctx);
// Truncates the before-image log: 0 or a code.
int rlbitrnc(dsmContext* ctx, int clusterAge, int clusterSize, int blockSize);
// Closes the before-image log (recording the closed log in the master
// block) and the after-image and transaction logs when open.
void rlsetc(dsmContext* ctx);

// Forces the before-image log to disk up to note counter `counter` (-1:
// everything), writing buffers oldest first; the number of block writes.
// Nothing to do without a BI log or when the log is written that far; a
// counter the log never handed out is fatal (3826).
int rlbiflsh(dsmContext* ctx, int64_t counter);
// The note counter known to be on disk (0 without a BI log).
uint64_t rlgetwritten(dsmContext* ctx);
// How full the current before-image cluster is, 0 to 1 (0 without a log).
double rlGetClFill(dsmContext* ctx);

// The checkpoint flush: type 2 at a cluster close (BI log, buffer-pool
// checkpoint, after-image journal, file sync), type 1 the final flush at
// close, which also records how the database was left in the master block.
// Ends by saving the RL time with a master-block write. Latch 4 may be held.
void rlflsh(dsmContext* ctx, int type);
// Writes the before-image log (and the after-image journal) to disk.
void rlFlushLogs(dsmContext* ctx);

// Called with the target of every force as it starts; null unless a test
// watches the forces the buffer pool asks for.
using rlbiflshTraceFn = void (*)(dsmContext* ctx, int64_t counter);
extern rlbiflshTraceFn rlbiflshTrace;

}  // namespace dak
