// Opening the before-image log (rlseto) and the checks and stamps of the BI
// file that the open makes (chkdte, rlbidte, rlfixclhdr).
//
// The clean open is the road of a log truncated at the last close (the
// master block's mb_bistate is BITRUNC): the BI area is truncated again,
// grown by four clusters, stamped with a new date, and the first cluster is
// opened empty. The crash road (the master block says open, or a live log
// without the skip-recovery mark) and the reopen road (DBSKIP_RECOVER over a
// live log) need crash recovery, which is not built: they refuse.
// `rlOpenRoad` tells the road from the master block, so that the database
// open can refuse before it changes a byte, with the message `rlseto` gives.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct MSTRBLK;

// Bits of the open's mode word (the database open's flags).
inline constexpr int32_t RLOPEN_LOGS = 0x2;         // the open asks for the logs
inline constexpr int32_t RLOPEN_ROLLFORWARD = 0x1000;  // a roll-forward open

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
// Until crash recovery exists only the clean road opens. For the others:
// their message naming the database (17006 for the crash road, 17007 for a
// kept log) and -1; 0 for the clean road. Changes nothing.
int rlRefuseRecovery(dsmContext* ctx, const MSTRBLK* mb);

// Opens the before-image log for the database of `ctx` (latch 4 taken and
// released here): 0, -1 on failure (after its message). The crash and
// reopen roads and the force option give rlRefuseRecovery's message and end
// the process with status 2.
int rlseto(dsmContext* ctx, int32_t flags);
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
