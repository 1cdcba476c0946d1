// The before-image log: framing notes into BI blocks, the ring of BI
// buffers that carries them to the BI area (area 3), the counters the
// write-ahead rule rests on, and the readers (backward, and forward in
// rlbifwd.cpp).
//
// BI block header (native order):
// OFFSET SIZE MEANING
//    0    8  block number (stored again by the block layer at every write)
//    8    4  counter of the cluster the block was written in
//   12    4  format version (7, stored by the block layer at every write)
//   16    2  header size: offset of the first note byte (24, or 128 in a
//            cluster's first block)
//   18    2  used bytes: offset just after the last note byte
//   20    4  not set by the writer (zero)
// A cluster's first block carries a 128-byte cluster header; past the
// fields above (the counter at 8 is then 0 never used, -1 being opened,
// else the ring counter when it was opened):
//   24    8  first block of the next cluster in the ring
//   32    8  first block of the previous cluster in the ring
//   40    8  zero
//   48    4  close time (RL time, seconds), 0 while open
//   52    4  open date of the BI file (seconds since 1970), block 0 only
//   60    4  transaction-table slots when the cluster was opened
//   64    8  block of the physical-backout start note, 0 if none
//   72    4  offset of that note
//   76    4  cluster size in 16384-byte units when the header was cleaned
//   80    4  notes backed out by physical backout so far
//   84    4  the XID-table size setting (100 when it is 0)
// A note that does not fit the rest of its block continues at offset 24 of
// the next one; a block holding a continued note is full to its end. BI
// block n lies at byte (n + 1) x block size of the BI area (block 0 of the
// extent file is its header); the first cluster starts at block 0.
//
// Buffer states (`rlbuf::state`), and who moves a buffer between them:
//   RLBUF_FREE (1)  on the free list           rlputfree
//   RLBUF_OUT  (4)  receives notes              rlsetout
//   RLBUF_MOD  (2)  on the modified list        rlputmod (via rlbisched)
//   RLBUF_READ (3)  holds the block last read   rlbird / rlbiout
//   0               taken off a list            rlgetfree, rlgetmod
// A buffer goes free -> output -> modified -> free, or output -> free when
// written while current. `depend`, `written` and `durable` only grow, and
// durable <= written <= depend.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/log/rlcluster.h"
#include "engine/log/rltxe.h"
#include "engine/storage/bkblock.h"

namespace dak {

struct dsmContext;
struct usrctl;

inline constexpr int32_t RLBI_HDR = 24;
inline constexpr int32_t RLBI_CLHDR = 128;
inline constexpr int32_t RLBI_VERSION = 7;
inline constexpr int32_t RLBI_CLUSED0 = RLBI_CLHDR - RLBI_HDR;  // a fresh cluster's used bytes
inline constexpr int32_t RLBI_MINBUFS = 3;

inline constexpr size_t RLBH_BLOCK = 0, RLBH_CTR = 8, RLBH_VERSION = 12, RLBH_HDRSIZE = 16,
                        RLBH_USED = 18, RLBH_NEW = 20;
inline constexpr size_t RLCH_NEXT = 24, RLCH_PREV = 32, RLCH_ZERO = 40, RLCH_CLOSETIME = 48,
                        RLCH_TMSLOTS = 60, RLCH_PBKBLK = 64, RLCH_PBKOFST = 72,
                        RLCH_CLSIZE = 76, RLCH_PBKCOUNT = 80, RLCH_MAXXIDS = 84;
inline constexpr size_t RLCH_OPENDATE = 52;  // the first cluster's: the BI file's date
inline constexpr int32_t RLCH_OPENING = -1;  // counter of a cluster being opened
// The largest cluster counter, and the one ordinary work stops at: the
// clusters between them are recovery's (rlclnxt).
inline constexpr int32_t RLCH_CTR_MAX = INT32_MAX;
inline constexpr int32_t RLCH_CTR_STOP = RLCH_CTR_MAX - (1 << 24);
static_assert(RLCH_MAXXIDS + 4 <= size_t(RLBI_CLHDR), "cluster header fits its 128 bytes");

inline constexpr int16_t RLBUF_TAKEN = 0, RLBUF_FREE = 1, RLBUF_MOD = 2, RLBUF_READ = 3,
                         RLBUF_OUT = 4;
inline constexpr uint8_t RLIO_IDLE = 0, RLIO_DIRECT = 1, RLIO_COPY = 2;

// The user wait code of a wait for a BI block write.
inline constexpr uint8_t RLBI_WAIT = 16;

// One BI buffer. The embedded block control carries the block (bt_pblk),
// its number (bt_dbkey, -1 when none), the area (3) and the modified bit
// (BK_CHANGED in bt_flags). All fields under latch 4.
struct rlbuf {
  int16_t state = RLBUF_TAKEN;
  uint8_t io = RLIO_IDLE;  // RLIO_*: a write in flight and from where
  int32_t id = 0;          // 1 upward, for the dumps
  rlbuf* qnext = nullptr;  // chain of all buffers
  rlbuf* link = nullptr;   // next on the free or modified list
  rlbuf* blink = nullptr;  // previous on the modified list
  uint64_t dpend = 0;      // counter of the newest note in the buffer
  uint64_t sdpend = 0;     // `depend` when it became the output buffer
  bktbl bk{};
  std::vector<uint8_t> mem;  // the block
  rlbuf(const rlbuf&) = delete;
  rlbuf& operator=(const rlbuf&) = delete;
  rlbuf() = default;
};

// What the ring counts (shown by the dumps and the tests).
struct rlbiStats {
  int64_t notes = 0, bytes = 0;
  int64_t writes = 0;         // BI block writes
  int64_t partialWrites = 0;  // of blocks not yet full
  int64_t reads = 0;          // BI block reads from disk
  int64_t freeWaits = 0;      // appends that had to write a buffer themselves
  int64_t writeWaits = 0;     // waits for a BI block write
  int64_t writerFlushes = 0;  // writer passes that wrote something
};

// The before-image control. Every field under latch 4 (MTL_BIB).
struct bictl {
  int32_t blockSize;     // BI block size in bytes
  int32_t blkLog;        // its base-2 logarithm
  int32_t clusterBlocks; // blocks per cluster
  int32_t bytes;         // cluster size in bytes
  uint64_t rlsize;       // BI size in blocks
  uint64_t left;         // first block of the next cluster to reuse (the oldest)
  uint64_t rlcurr;       // first block of the current cluster
  int32_t rlclused;      // bytes used in the current cluster
  int32_t rlcap;         // usable bytes per cluster
  uint64_t curBlk;       // current block
  int32_t curOfst;       // write offset in it
  uint64_t nxtBlk;       // block of the note written last
  int32_t nxtOfst;       // offset just after it
  uint64_t lastblk;      // the same note's block
  int32_t lastOfst;      // and the offset of its last byte
  uint64_t PrevBlk;      // the block before the current one
  int32_t rlctr;         // counter of the current cluster
  uint64_t depend;       // note counter: +1 per note, +2 per block switch
  uint64_t written;      // highest counter handed to the system (issued)
  uint64_t durable;      // highest counter on disk: issued, then flushed
  uint64_t partialBlk;   // 1 + the block last written before it was full (0: none)
  uint8_t warmStart;     // recovery state: 0 none, 1 redo, 3 physical backout, 4 logical backout
  uint8_t redoPass;      // 1 during the main redo pass, 0 otherwise
  int32_t redoResult;    // result of the last redo pass (RLREDO_*)
  // The redo floor (MSTRBLK) may go at the next checkpoint's sync: the
  // blocks this open's redo changed are marked for it.
  bool redoFloorClearable;
  uint64_t redoBlk;      // position of the last note redo read (its last byte)
  int32_t redoOfst;
  uint64_t readCluster;  // the cluster redo reads
  uint8_t logOpen;       // 1 once the open made the log ready for writing, 0 closed
  int32_t openFlags;     // the open's mode word (RLOPEN_*)
  uint64_t reopenBlk;    // the saved reopen position (DBSKIP_RECOVER), else 0
  int32_t reopenOfst;
  // The ring.
  int16_t numBufs;       // buffers made
  int16_t dirty;         // buffers with the modified bit
  rlbuf* qall;           // chain of all buffers
  rlbuf* qfree;          // free list
  rlbuf* modHead;        // modified list, oldest first
  rlbuf* modTail;
  rlbuf* outBuf;         // the output buffer
  rlbuf* readBuf;        // the read buffer
  rlbuf* rdPriv[2];      // the log reader's two private buffers
  struct waiter {
    usrctl* user;
    uint64_t block;
  };
  std::vector<waiter> waiters;  // users waiting for a BI block write
  uint8_t writerStop;    // asks rlbiclean to return
  rlbiStats stats;
  std::vector<std::unique_ptr<rlbuf>> owned;  // the descriptors' storage
  rlTXEState txe{};      // the transaction-end lock
  rlclRing ring;         // the cluster ring and the RL time (rlcluster.h)
  bictl(const bictl&) = delete;
  bictl& operator=(const bictl&) = delete;
  bictl() = default;
};

// The context's before-image control, null without a BI log.
bictl* rlBiCtl(dsmContext* ctx);

// Rents and initialises `bictl` for the database (block and cluster sizes
// from the master block, -bibufs buffers, at least 3): 0, or -1 (765). The
// mode is not used; the load-policies flag asks for the encryption
// policies, which no database here has.
int rlInit(dsmContext* ctx, int mode, int loadPolicies);
// Makes up to `count` buffers and puts them on the free list; the number
// made, or -21500 when not even the first descriptor could be made.
int rlBiBufsGet(dsmContext* ctx, int count, int poolFlag);
// Starts an empty log on the BI area's blocks: a ring of the whole
// clusters they hold (at least one, the file grown when it holds less) and
// the first cluster opened at block 0 with counter 1; 0 or -1.
int rlBiStart(dsmContext* ctx);
// Forgets the context's BI control and its buffers (nothing is written).
void rlBiFree(dsmContext* ctx);

// Frames and appends one note (header and type fields, then `dlen` bytes
// of data); the note counter it got. Records the position as the user's
// last note and, for a note with "L", its last chained note. Caller holds
// latches 1 and 4.
uint64_t rlwrite(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* data);
// Appends bytes across block boundaries.
void rlbimv(dsmContext* ctx, const uint8_t* p, uint32_t n);
// Finishes the current block and starts the next.
void rlbinext(dsmContext* ctx);
// Retires a modified output buffer to the modified list.
void rlbisched(dsmContext* ctx);
void rlsetout(dsmContext* ctx, rlbuf* b);
rlbuf* rlgetfree(dsmContext* ctx);
void rlputfree(dsmContext* ctx, rlbuf* b);
// Unlinks `b` (null: the head) from the modified list.
rlbuf* rlgetmod(dsmContext* ctx, rlbuf* b);
void rlputmod(dsmContext* ctx, rlbuf* b);
// Writes the output buffer (latch 4 held).
void rlwrtcur(dsmContext* ctx, rlbuf* b, int flags = BKWRITE_SYNC);
// Waits for the write of BI block `block` (only marks the user with
// `noSleep`).
void rlbiwait(dsmContext* ctx, uint64_t block, int noSleep);
// The block `block` from a buffer, or read into the read buffer.
const uint8_t* rlbird(dsmContext* ctx, uint64_t block);
// Writes the buffer holding `block` (a block of a buffer): synchronously
// with reliable writes on, or with `flags` 0 handed to the system only, for
// the next flush of the log (rlbiSyncLog, rlbiflsh) to make durable.
void rlbiwrt(dsmContext* ctx, const uint8_t* block, int flags = BKWRITE_SYNC);
// Makes the buffer holding `block` the output buffer.
void rlbiout(dsmContext* ctx, const uint8_t* block);
// The BI writer's loop (returns when the database shuts down or the
// writer is asked to stop); its idle pause, 30 ms, replaceable by tests.
void rlbiclean(dsmContext* ctx);
extern void (*rlbiWriterWait)(dsmContext* ctx);
// Asks a running rlbiclean to return after its current pass.
void rlbiWriterStop(dsmContext* ctx);
// Waits until the BI log holds note counter `biCounter` (and the
// after-image journal `aiCounter`, when after-imaging is on): 0.
int rlwtdpend(dsmContext* ctx, uint64_t biCounter, uint64_t aiCounter);

// Block number stored in a BI block header.
uint64_t rlGetBlockNum(const uint8_t* block);
void rlPutBlockNum(uint8_t* block, uint64_t n);

// Dumps through the message callbacks: the control structure and every
// buffer (latch 4 taken unless held; `aiFlag` asks for the journal's dump
// too, which comes with the journal), the modified and output buffers'
// counters (3817-3819), every buffer with its block, and the list counts.
void rlStructDump(dsmContext* ctx, int aiFlag);
void rldumpchain(dsmContext* ctx);
void rldumpchain2(dsmContext* ctx);
void rlBiBufsDump(dsmContext* ctx);

// A reading position: the byte just after the next note to read backward.
// A cursor that may use private buffers (RLCUR_PRIVATE) reads its second
// and later disk blocks into a buffer of its own.
inline constexpr uint8_t RLCUR_PRIVATE = 0x2, RLCUR_SHAREDREAD = 0x4, RLCUR_OWNBUF = 0x8,
                         RLCUR_LENGTH = 0x20;
struct rlBiCursor {
  uint64_t block = 0;
  int32_t offset = 0;
  uint64_t stepBlock = 0;   // where the current backward step began
  int32_t stepOffset = 0;
  int32_t stepCtr = 0;
  uint64_t stepOutside = 0; // the block outside the log a failed step was sent to
  int32_t len = 0;          // the note read: framed total less 4
  uint8_t direction = 0;    // 2 after a backward read
  uint8_t flags = 0;        // RLCUR_*
  std::shared_ptr<rlbuf> priv;  // the private buffer, made on first need
};
// Positions a cursor; rlinitp also clears its flags and private buffer.
void rlinitp(dsmContext* ctx, rlBiCursor* c, uint64_t block, int32_t offset);
void rlsetCursor(dsmContext* ctx, rlBiCursor* c, uint64_t block, int32_t offset);
// The cursor at the end of the log.
rlBiCursor rlBiEnd(dsmContext* ctx);
// The block `block` for a cursor: from a ring buffer, the shared read
// buffer, or the cursor's own buffer.
const uint8_t* rlbiRead(dsmContext* ctx, uint64_t block, rlBiCursor* c);
// The same with the log's control already at hand (a reader's pass).
const uint8_t* rlbiReadWith(dsmContext* ctx, bictl* bi, uint64_t block, rlBiCursor* c);
// Blocks a forward reader of a pinned log read ahead in one transfer: the
// log is not written while it is pinned, so a block of the run holds what
// a read of it would give until the reader is positioned again.
struct rlReadRun {
  bktbl bk{};                 // the block being handed over
  std::unique_ptr<uint8_t[]> raw;  // the run's room, 4096-aligned inside
  uint8_t* mem = nullptr;
  uint64_t first = 0;         // blocks [first, first + count) read
  int32_t count = 0;
  int64_t checked = -1;       // the block last handed over, checked as bkRead checks
};
// Block `block` for a pinned forward reader: from a ring buffer, from the
// run, or read with the blocks after it up to `end` (a run of up to 64
// KiB); each block passes bkRead's checks when first handed
// over. Null when the block must not be used, as rlbiReadWith.
const uint8_t* rlbiReadAhead(dsmContext* ctx, bictl* bi, uint64_t block, uint64_t end, rlReadRun* run);
// Reads the note that ends just before the cursor: `out` gets the note and
// its data (the framed total less its two length words) and the cursor
// moves before it. 1 when a note was read, 0 at the start of the log. A
// length word outside 32 to 30720, or one that does not match the note's
// other length word, a fixed length that does not hold the header or runs
// past the note, or a block whose header is not sound, is fatal (3831);
// a block number outside the log is fatal (866); a note whose version is
// above its dispatch row's highest is fatal (11730, 11731), and one whose
// code has no dispatch row fatal 17263, the cursor already before it.
int rlrdprv(dsmContext* ctx, rlBiCursor* cursor, std::vector<uint8_t>* out);
// The same without ending the process: 1, 0, or the negated number of the
// message rlrdprv would end with (the readers of damaged logs use it).
int rlBiReadPrev(dsmContext* ctx, rlBiCursor* cursor, std::vector<uint8_t>* out);

// A forward reading position (rlinitn, rlrdnxt). Notes come back header
// first and 8-aligned: in place in their block when they lie whole in it at
// an aligned address, else copied or assembled in the work buffer. A
// reader given `inPlace` also hands over in place, at any address, a note
// lying whole in its block whose code the table marks.
inline constexpr uint32_t RLRD_WORK = 30728;  // the work buffer's bytes
inline constexpr uint8_t RLRD_INBLOCK = 1, RLRD_ASSEMBLED = 2;  // rlReader::where
// What rlBiReadNext answers for the findings rlrdnxt reports with an inline
// line rather than a numbered message.
inline constexpr int RLRD_BADSUFFIX = -1;  // the two length words of a note in one block differ
inline constexpr int RLRD_BADLENGTH = -2;  // an assembled note's length word is out of range
inline constexpr int RLRD_UNALIGNED = -3;  // the note would come back unaligned
struct rlReader {
  uint64_t posBlock = 0;     // block holding the last byte of the note returned last
  int32_t posOffset = 0;     // offset of that byte in it
  int32_t offset = 0;        // read offset in the current block, 0: its first note byte
  uint64_t block = 0;        // the current block
  uint64_t cluster = 0;      // first block of the cluster being read
  int32_t counter = 0;       // counter of the cluster being read, 0: the first block's
  int32_t len = 0;           // the last note's framed total less 4
  int8_t eol = 0;            // -1 once the reader ran past the newest note
  uint8_t where = 0;         // RLRD_INBLOCK or RLRD_ASSEMBLED
  uint8_t* work = nullptr;   // RLRD_WORK bytes, 8-aligned
  int32_t seen[2] = {0, 0};  // the length words behind the last refusal
  int32_t seenAt[2] = {0, 0};  // and where: block and offset of the note
  rlBiCursor cur;            // block reads; RLCUR_PRIVATE keeps a scan off the shared read buffer
  std::unique_ptr<uint64_t[]> own;  // the work buffer when the caller gave none
  bictl* pinned = nullptr;   // the log's control when its owner (redo) holds it for the pass
  // Null, or one flag per note code (256): the codes whose every reader
  // takes the note's fields a byte at a time, so that a note of one needs
  // no copy to an aligned address. Set by the reader's owner after rlinitn.
  const bool* inPlace = nullptr;
  // The block last checked, while it is the current one: with the log
  // pinned nothing writes it, so until a block is read from disk again
  // (bictl::stats.reads moves) a read of the block would give these bytes,
  // and the notes after the first in a block skip the lookup and checks.
  const uint8_t* heldBlk = nullptr;
  std::unique_ptr<rlReadRun> run;  // a pinned reader's blocks read ahead
  uint64_t heldNo = 0;
  int64_t heldReads = -1;
  int32_t heldUsed = 0;
  // Where the note lies that the log ended before because the log's last
  // block was torn (tornOffset -1: it ended cleanly).
  uint64_t tornBlock = 0;
  int32_t tornOffset = -1;
  bool tornTail = false;  // the notes read whole, only the bytes past the used ones not zero
};
// Positions `r` at the first note of the cluster whose first block is
// `cluster`. `work`: RLRD_WORK bytes, 8-aligned, or null for a buffer of the
// reader's own. Reads nothing: the first rlrdnxt reads the block.
void rlinitn(dsmContext* ctx, rlReader* r, uint64_t cluster, uint8_t* work);
// Positions `r` at a note boundary inside a cluster: the next note starts
// at `offset` of `block` (a position a backward cursor or the log's end
// gives; an offset at the block's used bytes goes on in the next block).
void rlinitnAt(dsmContext* ctx, rlReader* r, uint64_t block, int32_t offset, uint8_t* work);
// The next note (header first, then its data; r->len bytes), or null at
// the end of the log. Valid until the reader's next call. A length word
// that no note can have is fatal (5111), two length words that differ are
// fatal (an inline line in a block, 7167 across blocks), a version above
// the dispatch row's highest is fatal (11730, 11731), a code without a row
// 17263, a fixed length that does not hold the header or runs past the
// note 17266, a block of this cluster use whose header is not sound 17264, an
// unreadable block 17265. A note torn by the log's end ends the log, as
// does a note whose framing fails in the log's last block when a note of
// the same cluster came before it (a write of that block the power cut
// short: `tornOffset` says where).
const uint8_t* rlrdnxt(dsmContext* ctx, rlReader* r);
// The same without ending the process: 1 with `*note` set, 0 at the end of
// the log, or the negated number of the message rlrdnxt would end with
// (RLRD_* for its inline lines). For the readers of damaged logs.
int rlBiReadNext(dsmContext* ctx, rlReader* r, const uint8_t** note);

}  // namespace dak
