// Database copy: a whole database copied block by block into a target
// whose areas match it (made from its own structure description when it
// does not exist yet), the before-image blocks in use with it, the source's
// master block taken over. The source is only read: it may lie in a
// read-only installation.
#pragma once

#include <cstdint>
#include <functional>

namespace dak {

struct dsmContext;

// Copy modes (the tool's option words).
inline constexpr int MVCOPY_NEVER = 1;        // never overwrite a target that is not void
inline constexpr int MVCOPY_OVERWRITE = 2;    // overwrite without asking
inline constexpr int MVCOPY_ASK = 4;          // ask first (the default)
inline constexpr int MVCOPY_NEWINSTANCE = 8;  // the copy gets a new identity

// What the command line asked for; the driver fills it.
struct mvCopyOptions {
  const char* source = nullptr;  // database names as given
  const char* target = nullptr;
  int mode = MVCOPY_ASK;         // MVCOPY_* bits
  int exact = 0;                 // keep the source's master block byte for byte
  int relative = 0;              // relative extent paths for a target made here
  int verbose = 1;               // the completion messages (off with -silent)
  int force = 0;                 // -F: a source with after-imaging on is accepted
};

// Copies the database open (read-only) on `src` into opts->target, whose
// storage-manager context is `tgt`. 0, or -1 after a message. A target
// that cannot be opened or made ends the copy with -12, which the caller
// turns into exit status 12. Every refusal before the first block is
// written leaves the target's files as they were. An interrupted copy
// leaves the target marked void, so that the next copy redoes it.
int mv_copyutil(dsmContext* src, dsmContext* tgt, const mvCopyOptions* opts);

// Makes the target ready for the copy: created from its own structure
// description when absent, refused when its block size differs (6737),
// when it lies inside the installation directory, when it names a
// directory (9128), and, when not void, unless the mode allows
// overwriting it (6739 asks in ask mode). Then checks its areas against
// the source's (mvAreaCompare), that they can take the source's blocks
// (17672) and that their file systems have room for what the copy adds
// (17882), through a read-only open, so that a refusal changes nothing,
// and finally connects it for writing. 0 when open, -1
// when refused, -12 when it cannot be opened or made.
// Refuses database `name` when its lock file says a process has it open
// (263 single user, 276 multi-user, 528-532 a lock file without a host,
// 331 an unknown mode): -1, else 0. A stale lock file is removed.
int mvRefuseInUse(dsmContext* ctx, const char* name);

int tdbopen(dsmContext* tgt, int blockSize, int mode, dsmContext* src, const mvCopyOptions* opts);

// Every source data area from 6 up must have its counterpart in the target:
// the same kind (6731, 6732, 6734), cluster size (11056) and records per
// block (8016, 8017). 0 or -1; *encArea gets the target's
// encryption-policy area (0 none).
int mvAreaCompare(dsmContext* src, dsmContext* tgt, int32_t* encArea);

// Empties the target's data areas from 7 up, as a new area is: blocks 2 up
// to the first cluster's end formatted anew, the object block keeping its
// total. 0 or -1.
int mvAreaReset(dsmContext* tgt);

// Extends `area` by `blocks` in steps of at most 256 blocks, polling the
// interrupt flag; the blocks added, or -1 (interrupted, or 6743 naming
// `label`, with 6744 for the before-image area, when blocks remain).
// STANDIN: the completion estimate of `report` mode waits for the backup
// devices; the extension itself is complete.
int64_t mvbkxtn(dsmContext* ctx, int32_t area, int64_t blocks, const char* label, int report);

// Every open extent of the context does its synchronous I/O through its
// buffered descriptor.
void mvCopyFd(dsmContext* ctx);

// 1 when the copy should create a default SQL administrator, 0 when not,
// -1 when it cannot tell. A source without the SQL catalog's
// administrator table answers 0.
int readSysdbauths(dsmContext* src);

// STANDIN: creating the SQL administrator needs the client layer's connect
// and the schema-record utilities; refused with 17491 and -1.
int createSysdbauth(dsmContext* tgt, const char* userName);

// Holds the copy's source `name` (with or without ".db") until
// mvCopyReleaseSource, through its lock file as a single-user open takes
// it, so that no other process opens or changes it while it is read (the
// copy's own open of it is read-only and takes none). A source in the
// installation directory, or in a folder this user cannot write in, is not
// locked. 0, or -1 after the lock file's messages (263, 276, ...).
int mvCopyHoldSource(dsmContext* ctx, const char* name);
// Lets the held source go (the exit road calls it, whichever way the
// process ends); nothing when none is held. False when its lock file is
// left behind (17987) or its removal was not made durable (17251): the
// command then fails, as a close that leaves its lock file does.
bool mvCopyReleaseSource();

// The before-image blocks a log's cluster ring uses, from block 0 to the
// end of the highest cluster the forward links reach from block 0's: a
// file of `clusters` clusters of `perCluster` blocks, `linkOf(block,
// &next)` reading the forward link of the cluster that starts at log block
// `block` (false when it cannot be read). -1, with *at the block whose
// link left the ring, when a link names no cluster start of the file, a
// link cannot be read, or the walk does not come back to the first
// cluster within as many steps as the file has clusters. At most
// clusters + 1 links are read.
int64_t mvLogRingBlocks(int64_t clusters, int64_t perCluster,
                        const std::function<bool(uint64_t block, uint64_t* next)>& linkOf, int64_t* at);

// Where the body of an area's object block image `block` (`size` bytes,
// Type II when `type2`) lies, as the copy reads block 2 raw: after the
// header the block gives (at least the fixed one of its kind); -1 when
// that leaves no room for the body. A body of the older layout, whose
// mark, totals and chain counts lie in 32-bit fields, is brought into the
// current one as the engine's reads of block 2 bring it.
int64_t mvCopyObjectBody(uint8_t* block, size_t size, bool type2);

// Test seam: called before each batch of blocks is copied with the number
// of blocks copied so far (tests stop a copy part way through).
extern void (*mvCopyBatchHook)(int64_t copied);

}  // namespace dak
