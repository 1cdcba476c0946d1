// Opening the before-image log (rlseto) and the checks and stamps of the BI
// file that the open makes (chkdte, rlbidte, rlfixclhdr).
//
// The clean open is the road of a log truncated at the last close (the
// master block's mb_bistate is BITRUNC): the BI area is truncated again,
// grown by four clusters, stamped with a new date, and the first cluster is
// opened empty; for truncate bi (RLOPEN_TRUNCATE) it is only truncated
// again, left BITRUNC and not opened for writing. The reopen road
// (DBSKIP_RECOVER over a live log kept at a clean close) runs the warm
// start without backout: the ring repaired, nothing redone, the newest
// cluster reopened just after the kept note. The force option (-F,
// confirmed) throws the log away (rlforce) and takes the clean road. The
// crash road (the master block says open, or a live log without the
// skip-recovery mark) runs the warm start with redo and backout (rlredo.h).
// A void database with a truncated log (as create leaves it)
// takes the clean road. `rlOpenRoad` tells the road from the master block.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct MSTRBLK;

// Bits of the open's mode word (the database open's flags).
inline constexpr int32_t RLOPEN_LOGS = 0x2;         // the open asks for the logs
inline constexpr int32_t RLOPEN_ROLLFORWARD = 0x1000;  // a roll-forward open
// The open of truncate bi, which cuts the log again at once: a log that was
// truncated (nothing to recover) is cut and left truncated, without the four
// clusters of the clean open, which a disk too small for the recorded
// cluster size could never hold.
inline constexpr int32_t RLOPEN_TRUNCATE = 0x1000000;

// mb_flags bits the open and the close read and write.
inline constexpr uint16_t MBF_NOINTEG = 0x2;         // the last run had crash protection off
inline constexpr uint16_t MBF_NONRAW = 0x4;          // the last run's writes were not reliable
inline constexpr uint16_t MBF_ROLL_NOINTEG = 0x40;   // a roll forward ran without crash protection
inline constexpr uint16_t MBF_ENABLEAI_ONLINE = 0x800;  // an online after-image enable never finished
inline constexpr uint16_t MBF_REDO_CLEAN = 0x2000;   // live transactions at the close
inline constexpr uint16_t MBF_SKIP_RECOVER = 0x4000; // the close recorded a reopen position

// mb_tainted bits reported at the open.
inline constexpr uint16_t MBT_ARGFORCE = 0x1, MBT_NOINTEG = 0x2, MBT_NONRAW = 0x4,
                          MBT_DBRESTORE = 0x8;

// The roads of the open, as the master block chooses them.
inline constexpr int RLROAD_CLEAN = 0;   // truncated at the last close: a fresh log
inline constexpr int RLROAD_CRASH = 1;   // not closed cleanly, or a live log without a reopen position
inline constexpr int RLROAD_REOPEN = 2;  // closed cleanly with its log kept (DBSKIP_RECOVER)
int rlOpenRoad(const MSTRBLK* mb);
// Opens the before-image log for the database of `ctx` (latch 4 taken and
// released here): 0, -1 on failure (after its message). A crashed
// database recovers: marked open for this run (rlchk), then redo and
// backout; a log left over -bithold ends the run (6566, 6567, status 0
// through dbExit code 8).
[[nodiscard]] int rlseto(dsmContext* ctx, int32_t flags);
// -bithold (megabytes) as the ring compares it once the log is open: log
// blocks, less one cluster. Before the open, the megabytes unchanged: the
// open converts them.
int64_t rlBitholdBlocks(dsmContext* ctx, int64_t megabytes);
// The force option: message 33, the master block tainted with ARGFORCE and
// the flags of the run that crashed, after-imaging off (846), 4790 (and the
// two JTA lines on a JTA database), the -a name forgotten, the database
// marked closed with no flags, the log truncated (rlbitrnc). Latch 4 held.
void rlforce(dsmContext* ctx);
// The flags of a database not closed cleanly: NOINTEG is fatal (509, 510),
// DBROLL_NOINTEG gives 10692, NONRAW gives 517 and 518 and moves to
// mb_tainted; then the database is marked open for this run (rlsetfl) and
// the master block written. Latch 4 held (released around the writes).
void rlchk(dsmContext* ctx);
// Warm start: the ring repaired (rlclfix), the transaction table made for
// the largest size a cluster recorded (a power of two, at most 32000), the
// log's clock loaded (12423 with the age limit), rlrollf, then the newest
// cluster reopened for writing (rlclropn) at the kept position when
// `backout` is 0 and one was kept, else just after the last note redo read,
// the limbo transactions resolved; with `backout` 1 the live transactions
// are backed out (rlUndoProcess) and the log and buffers flushed. 0, or
// -1. Latch 4 held.
int warmstrt(dsmContext* ctx, int32_t flags, int backout);
// Walks the cluster ring from block 0's next cluster: repairs backward
// links, finds the oldest cluster (bictl::left), the newest (rlcurr), the
// highest counter (rlctr) and the log's length (rlsize); clusters that lost
// their links rejoin as the oldest. Fatal 880 (two wraps), 874 (equal
// neighbour counters), 876 (endless ring), 882 (clusters missing). The
// largest transaction-table size a cluster recorded (at least the users,
// plus -maxxids with XA). Latch 4 held.
int32_t rlclfix(dsmContext* ctx);
// The redo pass: with `backout` 0 (or no newest cluster, or no cluster
// that needs it) *start is -1 and nothing is redone; a kept position
// (DBREDO_CLEAN) is cleared from the master block first. Else the start
// cluster (rlRedoStart) and dorollf. The pass result (RLREDO_*). `work`:
// RLRD_WORK bytes, 8-aligned. Latch 4 held.
int rlrollf(dsmContext* ctx, uint8_t* work, int64_t* start, int32_t flags, int backout);
// Reopens the newest cluster for writing after the note ending at
// (`block`, `offset`), or after the last block this use of the cluster
// wrote when both are 0. Latch 4 held.
void rlclropn(dsmContext* ctx, uint64_t block, int32_t offset);
// The replication transaction list that the warm start of a replicated
// database (mb_replEnabled bit 0x1 or 0x2) fills while it redoes: a 16-byte
// header (capacity = transaction-table mask + 1, listed, record fixes
// pending, index fixes pending; u32 each, native order) then capacity
// entries of 8 bytes (u32 transaction id, 0 free; a flag byte; 3 bytes
// unused), a transaction at index (id AND mask): 24 + 8 x mask bytes.
inline constexpr uint64_t RLREPL_HEAD = 16;
inline constexpr uint64_t RLREPL_ENTRY = 8;
inline constexpr int32_t RLREPL_LARGEST_MASK = 32767;  // a table of 32000 slots
inline constexpr uint64_t rlReplListBytes(int32_t mask) {
  return RLREPL_HEAD + RLREPL_ENTRY * (static_cast<uint64_t>(mask) + 1);
}
// How the list is rented from the engine pool: replaceable, so that a test
// can make the rent fail. Null when the pool has no room.
extern void* (*rlReplListRent)(dsmContext* ctx, uint64_t bytes);
// Rents the list for the open of a replicated database whose live log the
// warm start will take (a crash or a kept log), before the open stamps
// anything: at the size of the largest transaction table, since the
// table's size is known only once the log is read. 0 (also when no list is
// wanted), or -1 after message 12086 with the database left as it was.
int rlReplListReserve(dsmContext* ctx);
// The list for a transaction table of `mask`: the reserved one, else one
// rented now; its header set (capacity mask + 1, nothing listed). Null
// after message 12086.
void* rlReplListTake(dsmContext* ctx, int32_t mask);
// Gives the list (`list`, or the reserved one when null) back to the pool.
void rlReplListFree(dsmContext* ctx, void* list);
// 0 when the BI file belongs to the database (or is freshly truncated),
// -1 otherwise (877, or 886/887/888); a cluster-size mismatch is fatal
// (15331, 881). Caller holds latch 4.
int chkdte(dsmContext* ctx);
// Stamps a new BI date: the master block's mb_biopen (the old one kept in
// mb_biprev meanwhile), then the first cluster header, then mb_bistate
// BIEXIST and mb_biprev 0. Caller holds latch 4.
void rlbidte(dsmContext* ctx);
// Turns the legacy cluster-size value 16384 in a cluster header into 1:
// 1 when it did, else 0.
int rlfixclhdr(dsmContext* ctx, uint8_t* header);

}  // namespace dak
