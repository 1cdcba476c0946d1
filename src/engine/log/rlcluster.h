// The before-image cluster ring: the log is a ring of equal clusters linked
// through the headers of their first blocks (the header's table is in
// rlbiwrite.h). Notes fill the current cluster; a full one is closed with a
// checkpoint (rlclcls) and the log moves on (rlclnxt) to the oldest cluster
// when it may be reused, else to a new cluster added to the file and linked
// in right after the current one (rlclxtn, rlclins).
//
// Cluster counter states, and the function that makes each transition:
//   0  never used       rlclclean (ring insertion, truncation)
//   -1 being opened     rlclopn steps 2-4: readers take it as not part of
//                       the log, so a crash inside the open loses nothing
//   rlctr  open         rlclopn step 5, the header written synchronously
//   rlctr + close time  rlclcls
//   -1 again, then a higher rlctr, when the cluster is reused.
//
// Reuse rule (rltest1-3): the oldest cluster is reused when it was closed
// at least the age limit ago, so was the cluster after it, and no live
// transaction began in it or before it. All three tests pass while crash
// protection is off.
//
// RL time: a clock in seconds that never runs backwards and survives
// restarts: clst = now + correction - base (modulo 2^32, so across the
// 32-bit clock's wrap in 2038), saved in the master block's mb_rltime. The
// correction is the engine's own: a system clock that went back is absorbed
// there (8896), and the UTTIMEADJUST test aid shifts it too, never the
// system clock.
//
// The in-memory notes that open every cluster (RL_INMEM, RL_RCTAB, and
// RL_AIEXT at an after-image extent switch) are written by rlmemwt and
// replayed by their do-functions; their layouts are below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

struct dsmContext;

// What the ring keeps beside the fields bictl shares with the writer (all
// under latch 4).
struct rlclRing {
  int64_t firstOpened = -1;  // first cluster opened since the log was opened, -1 none
  int32_t ageLimit = 0;      // seconds a closed cluster is kept before reuse
  uint8_t ageRule = 0;       // 1: the 60-second floor applied (rlAgeLimit)
  int32_t Sys = 0;           // system time when the RL time was set or loaded
  int32_t base = 0;          // origin of the RL time (system seconds)
  int32_t clst = 0;          // the RL time (seconds)
  int32_t correction = 0;    // seconds added to the system time
  int8_t adjustRead = 0;     // UTTIMEADJUST read
  int32_t adjust = 0;        // its seconds, 0 none
  int64_t closes = 0;        // clusters closed
  int64_t reuses = 0;        // clusters reused
  int64_t growths = 0;       // clusters added
  uint64_t pbkBlock = 0;     // physical-backout start note carried into each header
  int32_t pbkOffset = 0;
  int32_t pbkCount = 0;
};

// ---- the ring ---------------------------------------------------------------------

// Moves the log to the next cluster (reuse or growth); called by rlwrite
// after rlclcls. A reached BI threshold ends the process (9239, 5316,
// status 2); growth that fails otherwise is fatal (854).
void rlclnxt(dsmContext* ctx);
// One attempt: 0 opened, 1 blocked by age and growth impossible, 2 blocked
// only by a live transaction and growth impossible, -1 the threshold.
int rlcltry(dsmContext* ctx);
// Opens the cluster whose first block is `first` (its links already set).
void rlclopn(dsmContext* ctx, uint64_t first);
// Closes the current cluster: the checkpoint flush (rlflsh type 2), then
// its close time (set when already set or when `flag` is 0).
void rlclcls(dsmContext* ctx, int flag);
// The counter of the current cluster.
int32_t rlclcurr(dsmContext* ctx);
// Grows the BI log by `clusters` clusters linked in before cluster
// `insertAt`; `*firstNew` gets the first new block. 0, 1 when the file
// could not give a whole cluster (the shutdown flag is then 2), -1 at the
// threshold.
int rlclxtn(dsmContext* ctx, uint64_t insertAt, int32_t clusters, uint64_t* firstNew);
// Grows the ring as bigrow asks: `clusters` clusters linked in right after
// the current one, the first of them the cluster the log opens next.
// Under -bithold only the clusters that keep the log below the threshold
// are added; when the file would have to grow past its size limit, it is
// not extended and only the whole clusters it holds past the ring are
// added. Fewer than asked says 9239, or 10601 with the file and the size
// the request needed, and answers -1 (no stall, no shutdown, nothing asked
// of the file that it would refuse). Latch 4 held; other results as
// rlclxtn.
[[nodiscard]] int rlclgrow(dsmContext* ctx, int32_t clusters, uint64_t* firstNew);
// Links the formatted cluster `cluster` into the ring before `insertAt`;
// `cluster` == `insertAt` makes block 0 a one-cluster ring (any other block
// is fatal 856).
void rlclins(dsmContext* ctx, uint64_t cluster, uint64_t insertAt);
// Resets a cluster header: links, close time, counter and used bytes 0,
// the cluster size from the master block.
void rlclclean(dsmContext* ctx, uint8_t* header);
// Formats `blocks` blocks that the file already holds beyond rlsize (each
// written zeroed, synchronously); the number formatted.
int64_t rllogxtn(dsmContext* ctx, int64_t blocks);
// The reuse tests of a cluster header (0 while crash protection is off):
// closed less than the age limit ago or still open; the same for the
// cluster after it; a live transaction began in or before it.
int rltest1(dsmContext* ctx, const uint8_t* header);
int rltest2(dsmContext* ctx, const uint8_t* header);
int rltest3(dsmContext* ctx, const uint8_t* header);
// Sets the age limit from -G and the master block's age-rule byte.
void rlAgeLimit(dsmContext* ctx);

// ---- RL time ----------------------------------------------------------------------

// The system clock the RL time reads (seconds); tests replace it.
extern int32_t (*rlclClock)();
void rlInitRLtime(dsmContext* ctx);
void rlLoadRLtime(dsmContext* ctx);
void rlUpdRLtime(dsmContext* ctx);
// Updates the RL time and stores it in the master block; with `flush` the
// master block is written (latch 4 released meanwhile).
void rlSaveRLtime(dsmContext* ctx, int flush);

// ---- waits the ring makes; tests replace them ------------------------------------

// The stall's poll (10 ms) and crash recovery's retry pause (15 s).
extern void (*rlclStallWait)(dsmContext* ctx);
extern void (*rlclRetryWait)(dsmContext* ctx);

// ---- in-memory notes ---------------------------------------------------------------
//
// RL_INMEM (9): fixed length 104, flags "P", version 3; type fields native:
//   32 int32 mb_aictr, 36 int32 mb_ai.ainew, 40 uint64 after-image write
//   position, 48 uint64 mb_txnSequence, 56 uint64 mb_lastLogOpSeq, 64 uint64
//   two-phase log block, 72 int32 its offset, 76 uint8 notes in the series
//   ((live / 512) + 1), 77 uint8 this note's place from 1, 78 int16 entry
//   size 16, 80 int32 mb_lasttask, 84 uint16 live transactions, 86 uint16
//   entries in this note (at most 512), 88 int32 -L, 92 int32 -maxxids, 96
//   int32 live global transactions, 100-103 not set.
//   Data: the first 16 bytes of each live tmentry, in table order.
// RL_AIEXT (37): fixed length 72, flags "P", version 2: 32 uint8 switch
//   kind, 36 int32 mb_lasttask, 40 int32 mb_aictr, 44 int16 live, 46 int16
//   ready-to-commit entries, 48 uint8 low byte of mb_aibusy_extent, 52 int32
//   mb_ai.ainew, 56 uint64 mb_txnSequence, 64 uint64 mb_lastLogOpSeq; data:
//   the busy extent number, native int32.
// RL_RCTAB (44): fixed length 40, flags "P", version 1: 32 uint8 notes in
//   the series, 33 uint8 this note's place, 34 int16 table entries, 36 int16
//   entries in this note; data: the used 20-byte entries, 512 a note.
inline constexpr uint32_t RL_INMEM_LEN = 104;
inline constexpr size_t RLI_AICTR = 32, RLI_AINEW = 36, RLI_AIPOS = 40, RLI_SEQUENCE = 48,
                        RLI_LOGOPSEQ = 56, RLI_TLBLK = 64, RLI_TLOFST = 72, RLI_NOTES = 76,
                        RLI_PLACE = 77, RLI_TMSIZE = 78, RLI_LASTTASK = 80, RLI_NUMLIVE = 84,
                        RLI_THISNOTE = 86, RLI_LOCKS = 88, RLI_XIDS = 92, RLI_XAACTIVE = 96;
inline constexpr uint32_t RL_AIEXT_LEN = 72;
inline constexpr size_t RLA_KIND = 32, RLA_LASTTASK = 36, RLA_AICTR = 40, RLA_NUMLIVE = 44,
                        RLA_NUMRC = 46, RLA_BUSY = 48, RLA_AINEW = 52, RLA_SEQUENCE = 56,
                        RLA_LOGOPSEQ = 64;
inline constexpr uint32_t RL_RCTAB_LEN = 40;
inline constexpr size_t RLC_NOTES = 32, RLC_PLACE = 33, RLC_NUMRC = 34, RLC_THISNOTE = 36;
inline constexpr int RL_INMEM_PER_NOTE = 512;  // entries a note carries
inline constexpr int RL_INMEM_ENTRY = 16;      // bytes of a tmentry a note keeps
inline constexpr int RL_RCTAB_ENTRY = 20;
inline constexpr uint8_t RL_AIEXT_CODE = 37, RL_RCTAB_CODE = 44;
static_assert(RLI_XAACTIVE + 4 <= RL_INMEM_LEN && RLA_LOGOPSEQ + 8 <= RL_AIEXT_LEN &&
              RLC_THISNOTE + 2 <= RL_RCTAB_LEN);

// Writes the cluster's snapshot notes (latches 1 and 4 held).
void rlmemwt(dsmContext* ctx);
// Writes the ready-to-commit table's series (nothing when it is empty).
void rlrctwt(dsmContext* ctx);
// Writes RL_AIEXT (to the BI log unless `aiOnly`).
void rlaiextwt(dsmContext* ctx, int kind, int aiOnly);
// The most transactions a snapshot can hold: rlcap / 2 / 48, 1 without a log.
int32_t rlGetMaxActiveTxs(dsmContext* ctx);

// Redo of a cluster's first notes: loads the transaction table from an
// RL_INMEM note (fatal 7146 when a later note of the series disagrees on
// the live count, 7147 when the data does not hold the entries, 863 when
// the series loaded whole leaves another number of live entries than it
// counts).
void rlmemrd(dsmContext* ctx, uint8_t* note, uint8_t* ignored, uint32_t dlen, const uint8_t* data);
void unPackTxTable(dsmContext* ctx, const uint8_t* data, uint32_t dlen, int32_t count);
// RL_INMEM's do-function: rlVerifyTxTable, strict.
void rlmemchk(dsmContext* ctx, uint8_t* note, uint8_t* ignored, uint32_t dlen, const uint8_t* data);
// Compares a snapshot with the live table; every difference is fatal
// (10611, 863, 7147, 7148, 7149, 10612).
void rlVerifyTxTable(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                     const uint8_t* data, int strict);
// RL_AIEXT's check in roll forward (4554).
void rlaiextrd(dsmContext* ctx, uint8_t* note, uint8_t* ignored, uint32_t dlen, const uint8_t* data);
// RL_RCTAB's do-function: loads the ready-to-commit table from its series,
// then checks later series against it (3809, 3810). A note of a series
// that cannot be the table's is refused before it changes the table: a
// count outside 1 to the table's places (17914) or other than its series
// length says (17915), a note out of place (17916), an entry of trid 0 or
// for a place taken (17917), a whole series that holds another number of
// entries than it counts (17918). The notes of a series are held apart
// until its last one is in: the table changes only with a whole, sound
// series.
void rlrctrd(dsmContext* ctx, uint8_t* note, uint8_t* ignored, uint32_t dlen, const uint8_t* data);
// The same replay and checks without ending the process: 0, or the negated
// number of the message they would end with (-1: the inline JTA line). For
// the readers of damaged logs.
int rlmemLoad(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* data);
int rlmemVerify(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* data, int strict);
int rlrctLoad(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* data);
// Forgets that the context's ready-to-commit table was loaded from the log,
// and any series held apart for it, so that the next series loads it again
// (a new table starts unloaded).
void rlrctReset(dsmContext* ctx);

}  // namespace dak
