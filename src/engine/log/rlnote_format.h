// The note: what every recoverable change is described by before it is
// made. A note is a 32-byte header, then the type fields of its code (the
// header and type fields together are the fixed length), then variable data
// whose length travels beside it. Header fields are big-endian.
//
// OFFSET SIZE MEANING
//    0    1  fixed length: header plus type fields, 32 to 255
//    1    1  note code: row of the dispatch table, 0 to 94
//    2    2  flags: RL_LOGBI "L", RL_PHY "P", RL_UNDONE "U", RL_JMPFLD "J"
//    4    4  trid: the writer's transaction number, 0 none
//    8    8  dbkey of the changed block, 0 without a block
//   16    4  area of the changed block
//   20    4  update counter: the block's counter after the change
//   24    4  jump block: BI block of the transaction's previous chained
//            note (valid with "J")
//   28    1  version of the type fields
//   29    2  jump offset: offset in that block of the previous note's last
//            byte (valid with "J")
//   31    1  operation byte: bit 0 global transaction, bits 3 and 4
//            schema share and schema exclusive work
//
// Framing in the before-image log: big-endian uint16 total, the note, its
// data, the same uint16 total again; total = fixed length + data + 4, 32 to
// 30720.
//
// RL_JMP (fixed length 56): the header (flags "L", version 2, trid; all else
// 0), bytes 32-39 zero, at 40 the previous chained note's block (uint64 BE),
// at 48 the offset of its last byte (uint32 BE), bytes 52-55 zero.
//
// RL_TBGN / RL_GTBGN (fixed length 64, flags "L"+"P", version 1, operation
// byte 1 for the global form), type fields in native order:
//   32 int32 trid, 36 int32 BI cluster, 40 int32 start time (seconds),
//   44 int16 user number, 46 int32 mb_lasttask (unaligned), 50 zero byte,
//   51 uint64 mb_txnSequence after its increment (unaligned), 59-63 zero;
//   data: the user's name without terminator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

inline constexpr uint32_t RL_HDR_SIZE = 32;
inline constexpr uint32_t RL_MAX_FIXED = 255;
inline constexpr uint32_t RL_MIN_TOTAL = 32;
inline constexpr uint32_t RL_MAX_TOTAL = 30720;
inline constexpr uint32_t RL_FRAME_EXTRA = 4;  // the two length words

// Header field offsets.
inline constexpr size_t RLN_LEN = 0, RLN_CODE = 1, RLN_FLAGS = 2, RLN_TRID = 4, RLN_DBKEY = 8,
                        RLN_AREA = 16, RLN_UPDCTR = 20, RLN_JMPBLK = 24, RLN_VERSION = 28,
                        RLN_JMPOFF = 29, RLN_OPBYTE = 31;

// Flags.
inline constexpr uint16_t RL_LOGBI = 0x1;    // on the transaction's backward chain
inline constexpr uint16_t RL_PHY = 0x2;      // redo replays it
inline constexpr uint16_t RL_UNDONE = 0x4;   // backed out; redo runs its undo
inline constexpr uint16_t RL_JMPFLD = 0x8;   // jump fields valid

// Note codes (rows of rldisptab).
enum rlNoteCode : uint8_t {
  RL_NULL = 0, RL_IXMSTR = 1, RL_IXDBLK = 2, RL_IXIBLK = 3, RL_BKREPL = 4, RL_BKFRM = 5,
  RL_BKFRB = 6, RL_BKFAM = 7, RL_BKFAB = 8, RL_INMEM = 9, RL_TBGN = 10, RL_TEND = 11,
  RL_PBKOUT = 12, RL_PBKEND = 13, RL_JMP = 20, RL_LSTMOD = 22, RL_RCOMM = 29, RL_TABRT = 30,
  RL_CTEND = 31, RL_RTEND = 32, RL_BKMAKE = 46, RL_TMSAVE = 51, RL_GTBGN = 62, RL_GXID = 63,
  RL_GPREP = 68, RL_GTEND = 69, RL_LAST = 94,
  // chains and clusters (engine/storage/bkchain_format.h)
  RL_BK2EM = 24, RL_BK2EB = 25, RL_BKMBOT = 26, RL_BKBBOT = 27, RL_BKFORMAT = 45, RL_BKCHAIN = 78
};
inline constexpr int RL_ROWS = 95;

// The jump note's and the begin note's layout.
inline constexpr uint32_t RL_JMP_LEN = 56;
inline constexpr size_t RLJ_BLOCK = 40, RLJ_OFFSET = 48;
inline constexpr uint32_t RL_TBGN_LEN = 64;
inline constexpr size_t RLB_TRID = 32, RLB_CLUSTER = 36, RLB_TIME = 40, RLB_USRNUM = 44,
                        RLB_LASTTASK = 46, RLB_ZERO = 50, RLB_SEQUENCE = 51;
static_assert(RLB_SEQUENCE + 8 <= RL_TBGN_LEN);
static_assert(RLJ_OFFSET + 4 <= RL_JMP_LEN);
static_assert(RLN_OPBYTE + 1 == RL_HDR_SIZE);

}  // namespace dak
