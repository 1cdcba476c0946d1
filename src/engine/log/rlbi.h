// The before-image and after-image log services that the dispatcher calls
// before a command that needs the before-image log truncated first.
#pragma once

#include <cstdint>
#include <vector>

namespace dak {

struct dsmContext;

// 1 when after-imaging is on for the context's database, else 0.
int rlaiqon(dsmContext* ctx);
// Truncates the before-image log after `wait` seconds: flushes every
// database block (crash protection on), marks the master block truncated
// (BITRUNC, rl time 0; a new cluster size in 16 KB units with message 1620
// when `clusterSize` > 0, a new block size through rlDetermineBiBlockSize
// with 3781 when `blockSize` > 0) and writes it, then empties the BI area
// (bktrunc; with crash protection off, a zeroed block 0) and resets the
// ring. 0, or -1 when the master block cannot be written (only without a
// pool holding it: through the pool a failed write ends the process) or
// the context has no master block or shared area; the log is then left as
// it was, and a caller must not go on as if it were cut.
[[nodiscard]] int rlbitrnc(dsmContext* ctx, int wait, int clusterSize, int blockSize);
// Closes the before-image log: the final flush (which records the closed
// state and the reopen position in the master block) and the context's
// log control freed. Nothing without a BI log.
void rlsetc(dsmContext* ctx);
// A legal before-image block size for a request of *blockSize bytes: the
// database block size when the request does not exceed it, else the
// largest divisor of the cluster size in KB that is at most 16 and the
// request in KB (message 1084 and the database block size when the block
// layer cannot use it); any other size than the one asked for is said
// (17669). 0, or -1 when the request is not positive.
int rlDetermineBiBlockSize(dsmContext* ctx, int32_t* blockSize);
// Marks the master block open for the first change after an open (with
// crash protection off also NOINTEG, else without reliable writes NONRAW).
void rlsetfl(dsmContext* ctx);
// The crash-recovery phase: 0 none, 1 redo, 3 physical backout, 4 logical
// backout; 0 without a BI log.
int rlGetWarmStartState(dsmContext* ctx);
// Stops every process in a user slot of `userType` (0x0A00 replication
// agents, 0x0900 servers): signal 12, then up to 30 waits of 10 seconds,
// then a kill. The number of processes stopped.
int rlKillRepl(dsmContext* ctx, int userType);
// Replaceable for tests: rlKillRepl's (and the truncation's) sleep and its
// signal delivery (signal 0 asks whether the process lives).
extern int (*rlKillReplSleep)(unsigned seconds);
extern int (*rlKillReplSignal)(int pid, int sig);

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
