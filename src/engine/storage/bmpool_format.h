// The buffer pool's shared records, native byte order, linked by QP (a 0 QP
// names no record). The buffer control block `bktbl` is in bkblock.h.
//
// bmpool (1000 bytes, then `bp_hashsize` QPs of hash-chain heads):
// OFFSET SIZE MEANING
//    0    8  bp_qareas: the area table
//    8    8  bp_qfirst: first buffer of the chain of all buffers
//   16    4  bp_totbufs: buffers in the pool
//   20    8  bp_chainsize[2]: buffers given to the primary / alternate chain
//   28    4  bp_usedbufs: buffers that held a block at least once
//   32    4  bp_starttime: seconds, when the pool was built
//   36    2  bp_bkupactive: 1 while an online backup runs
//   38    2  bp_bkupctr: backup counter of the base backup
//   40    4  bp_bkuparea: area the online backup copies
//   44    4  bp_ckpnum: number of the current checkpoint
//   48    8  bp_ckpmarked: buffers marked and not yet written
//   56    8  bp_modbufs: changed buffers (never below 0)
//   64    1  bp_altestablished: LRU order applies to the alternate chain
//   65    1  bp_agingbusy: a process advances an aging hand
//   66    2  bp_lrucandidates: victims a search examines first
//   68    2  bp_numapws: page writers running
//   70    2  bp_ixlru: initial passes of an index block (-ixlru)
//   72    4  bp_hashsize: hash chains (-hash)
//   76    4  bp_maxblksize: largest of the data, before-image and after-image block sizes
//   80   80  bp_lru[2]: primary, then alternate chain (bmlru)
//  160   48  bp_pwq, bp_ckpq, bp_bkupq: queues 1, 2 and 4 (bmque)
//  208  576  bp_ckphist[8]: checkpoint n is entry n mod 8 (bmckp)
//  784  208  bp_stats: the pool's counters (bmstats)
//  992    8  bp_qstpool: the storage pool the records were taken from
// 1000  ...  bp_qhash[bp_hashsize]
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

// LRU chain header (40 bytes). Circular through bt_qlrunxt/bt_qlruprv: the
// head is the least recently used buffer, its bt_qlruprv the most recent.
struct bmlru {
  uint64_t lr_qhead;    // least recently used buffer, 0 when empty
  uint64_t lr_unused;
  uint64_t lr_qaging;   // aging hand (no-LRU clock)
  uint64_t lr_qclock;   // clock hand (no-LRU clock)
  uint32_t lr_count;    // buffers on the chain
  uint16_t lr_latch;    // 22 primary, 23 alternate, 0 temporary database
  uint16_t lr_pad;
};
static_assert(sizeof(bmlru) == 40);

// Queue header (16 bytes), circular through the bt_qlink pair of its number.
struct bmque {
  uint64_t qu_qhead;
  uint32_t qu_count;
  uint16_t qu_num;      // 1 page writer, 2 checkpoint, 4 backup
  uint16_t qu_latch;    // 20, 21, 18
};
static_assert(sizeof(bmque) == 16);

// Checkpoint history entry (72 bytes).
struct bmckp {
  int64_t ck_dirty;     // changed buffers when it began
  int64_t ck_marked;    // buffers it marked
  int64_t ck_flush;     // its buffers still marked when the next began
  int32_t ck_begin;     // begin time (seconds)
  int32_t ck_end;       // end time, 0 until known
  int32_t ck_written;   // marked buffers written so far
  int32_t ck_duration;  // before-image cluster close, milliseconds
  int64_t ck_cptq;      // written by page writers from the checkpoint queue
  int64_t ck_apwq;      // from the page-writer queue
  int64_t ck_scan;      // by scanning
  int32_t ck_unused;
  int32_t ck_synctime;  // file synchronisation, milliseconds
};
static_assert(sizeof(bmckp) == 72);

// The pool's counters, per chain where the index says so.
struct bmstats {
  int64_t shareGrants[2];   // logical reads
  int64_t exclGrants[2];
  int64_t waits[2];
  int64_t osReads[2];
  int64_t logicWrites[2];
  int64_t lruWrites[2];     // victims written by the steal
  int64_t intentGrants, deferred, ckpWrites, ckpMarks, lruSkips, mstrWrites, apwEnq;
  int64_t pwWrites, pwScanWrites, pwQWrites, pwCkpWrites, pwScanCycles, pwScanned, pwBufsCkp;
};
static_assert(sizeof(bmstats) == 208);

struct bmpool {
  uint64_t bp_qareas;
  uint64_t bp_qfirst;
  int32_t bp_totbufs;
  int32_t bp_chainsize[2];
  int32_t bp_usedbufs;
  int32_t bp_starttime;
  uint16_t bp_bkupactive;
  uint16_t bp_bkupctr;
  int32_t bp_bkuparea;
  int32_t bp_ckpnum;
  int64_t bp_ckpmarked;
  int64_t bp_modbufs;
  uint8_t bp_altestablished;
  uint8_t bp_agingbusy;
  int16_t bp_lrucandidates;
  int16_t bp_numapws;
  int16_t bp_ixlru;
  int32_t bp_hashsize;
  int32_t bp_maxblksize;
  bmlru bp_lru[2];
  bmque bp_pwq, bp_ckpq, bp_bkupq;
  bmckp bp_ckphist[8];
  bmstats bp_stats;
  uint64_t bp_qstpool;
  uint64_t* hashHeads() { return reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(this) + 1000); }
};
static_assert(sizeof(bmpool) == 1000);
static_assert(offsetof(bmpool, bp_totbufs) == 16);
static_assert(offsetof(bmpool, bp_bkupactive) == 36);
static_assert(offsetof(bmpool, bp_ckpnum) == 44);
static_assert(offsetof(bmpool, bp_hashsize) == 72);
static_assert(offsetof(bmpool, bp_lru) == 80);
static_assert(offsetof(bmpool, bp_pwq) == 160);
static_assert(offsetof(bmpool, bp_ckphist) == 208);
static_assert(offsetof(bmpool, bp_stats) == 784);
static_assert(offsetof(bmpool, bp_qstpool) == 992);

}  // namespace dak
