// Block addressing, reading and writing: where a block of an area lies
// (dbkey -> extent and byte offset), the read with its identity check,
// retries and checksum judgement, the write with its checksum and
// descriptor choice, and the validation of data, before-image and
// after-image blocks around each transfer. The buffer pool decides when a
// block moves; this module decides where and how.
//
// Reads and writes do not return I/O failures: what is left after the
// retries of bkioRead/bkioWrite ends the call with a fatal message, after
// setting the shared shutdown state to 2 where the damage may be shared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/storage/bkarea.h"
#include "engine/storage/blkhdr_format.h"

namespace dak {

struct dsmContext;

// Buffer kinds.
inline constexpr int8_t BKAI = 0;
inline constexpr int8_t BKDATA = 1;
inline constexpr int8_t BKBI = 2;
inline constexpr int8_t BKTL = 3;

inline constexpr uint8_t BK_CHANGED = 0x1;  // bktbl flags: unwritten changes

// A buffer control block (`bktbl`): block I/O reads and sets bt_pblk,
// bt_dbkey, bt_area, bt_qftbl, bt_offset, bt_ftype, bt_pool and bt_flags;
// the buffer pool owns the record and adds its own fields. QP fields are
// shared pointers; bt_pblk and bt_qftbl are this process's view of bt_qbuf
// and bt_qxtn. The first 64 bytes hold everything a hit of the pool's
// lookup and its release touch; the pool puts each record at the start of
// a cache line, so that a share lock of a resident block reads one line of
// its control block.
struct bktbl {
  uint8_t* bt_pblk;        // the block image (block size bytes)
  DBKEY bt_dbkey;          // the block's dbkey (block number for log kinds)
  uint64_t bt_qhash;       // next buffer on the hash chain
  uint64_t bt_qcuruser;    // holder of the exclusive or intent lock, or the reader
  uint64_t bt_qfstuser;    // first waiting user (usrctl)
  uint64_t bt_qprivusr;    // owner of the private chain holding it, 0 shared
  int32_t bt_area;
  int32_t bt_usecnt;       // grants not yet released
  int32_t bt_lruskip;      // accesses before the next LRU move
  uint16_t bt_lockcnt;     // lock grants since read in
  uint8_t bt_state;        // BT_FREE ... BT_BACKUP
  uint8_t bt_pool;         // 0 primary, 1 alternate (the pool's LRU chain)
  int8_t bt_ftype;         // BKAI, BKDATA, BKBI, BKTL (the pool's buffer kind)
  uint8_t bt_flags;        // BK_CHANGED, and the pool's BT_* flags (bmpool.h)
  uint8_t bt_aged;         // the clock may take it
  bkExtentDesc* bt_qftbl;  // the extent, set by bkaddr
  int64_t bt_offset;       // byte offset in the extent file, set by bkaddr
  int32_t bt_hashidx;      // hash chain the buffer is on
  uint64_t qself;          // the control block's own QP (the quick lock and release never read it)
  uint64_t bt_qlstuser;    // last waiting user
  uint64_t bt_qnext;       // next buffer of the chain of all buffers
  uint64_t bt_qbuf;        // the block memory
  uint8_t bt_latch[12];    // the buffer's own latch word (object latches)
  uint16_t bt_latchno;     // governing latch 24 to 27
  int32_t bt_id;           // buffer number, 1 upward
  uint64_t bt_qxtn;        // extent descriptor of the block
  uint64_t bt_notepos;     // write-ahead position: the log must reach it first
  uint64_t bt_qlrunxt;     // next on its LRU chain (towards most recently used)
  uint64_t bt_qlruprv;     // previous on its LRU chain
  uint64_t bt_qapwnxt, bt_qapwprv;  // printed by the dump only; 0
  int64_t bt_stamp;        // logical-read count at the last access
  uint16_t bt_modcnt, bt_wrtcnt, bt_waitcnt;  // since read in
  int16_t bt_ixlru;        // LRU passes an index block still survives
  uint64_t bt_qlink[5][2]; // next and previous link per queue number
};
// A lookup hit and its release read and write only the first 64 bytes (the
// last release clears the holder's name: in a second line, that store took
// a line from the second-level cache every pair).
static_assert(offsetof(bktbl, bt_pool) < 64 && offsetof(bktbl, bt_qcuruser) + 8 <= 64,
              "a lookup hit and its release touch the first 64 bytes only");

// Read and write flags.
inline constexpr int BKREAD_RAW = 0x80;    // an enciphered block as stored
inline constexpr int BKWRITE_PLAIN = 0x80; // write without enciphering
inline constexpr int BKWRITE_SYNC = 0x02;  // the synchronous descriptor (raw I/O on)

// bkRead's answer for a Type II block whose checksum fails outside the
// repair, analysis and no-recovery readers: its contents must not be used.
inline constexpr int BKREAD_BAD_CHECKSUM = -17252;
// bkRead's answer for an enciphered block while deciphering is not built.
inline constexpr int BKREAD_ENCIPHERED = -17253;

inline constexpr int BKREAD_DBKEY_TRIES = 10;

// Sets the buffer's extent and byte offset from its area and dbkey.
void bkaddr(dsmContext* ctx, bktbl* buf);
// bkaddr for a block made in the pool without being read.
void bkCreate(dsmContext* ctx, bktbl* buf);
// Reads the buffer's block: 0, or a non-zero code when the block must not
// be used (BKREAD_BAD_CHECKSUM, BKREAD_ENCIPHERED).
int bkRead(dsmContext* ctx, bktbl* buf, int flags);
// Writes the buffer's block: 0.
int bkWrite(dsmContext* ctx, bktbl* buf, int flags);
// Reads up to `count` log blocks (BKBI, BKAI) from the buffer's block on,
// in one transfer through the extent's I/O table, into bt_pblk (room for
// `count` blocks): the blocks read, or 0 when fewer than two lie in the
// extent or the transfer did not bring them all (nothing reported: the
// caller reads the block with bkRead then). Nothing is checked: each block
// passes bkReadRunBlock before a byte of it is used.
int bkReadRun(dsmContext* ctx, bktbl* buf, int count);
// For one block of a run (bt_pblk and bt_dbkey naming it): bkRead's checks
// and count after its transfer, with bkRead's answer.
int bkReadRunBlock(dsmContext* ctx, bktbl* buf, int flags);

int bkDataBlockValidate(dsmContext* ctx, bktbl* buf, int64_t blockIndex, const char* routine);
int bkBiBlockValidate(dsmContext* ctx, bktbl* buf, int64_t blockNumber, const char* routine);
int bkAiBlockValidate(dsmContext* ctx, bktbl* buf, int64_t blockNumber, int32_t blockSize);

// Whether the blocks of `area` carry a checksum that reads check: Type II
// areas, but not the temporary database's.
bool bkAreaSummed(dsmContext* ctx, const bkAreaDesc* area);
// The 16-bit word sum of a block over its size rounded down to 32 bytes.
uint16_t bkBlockSum(const uint8_t* block, int32_t blockSize);
// Stores bkCheckSum so that the block sums to 0.
void bkSetChecksum(uint8_t* block, int32_t blockSize);

// The block's own dbkey: bk_dbkey, or bkDbkey of a Type II block whose
// bk_dbkey is negative.
DBKEY bkBlockDbkey(const uint8_t* block, bool type2);
// Stores the block's own dbkey in both header forms.
void bkSetBlockDbkey(uint8_t* block, DBKEY dbkey, bool type2);

// The waits of the read retries and the quiet-point hold (tests replace it).
extern void (*bkWait)(int seconds);

}  // namespace dak
