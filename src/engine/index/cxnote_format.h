// The bodies of the index notes: the sixteen codes by which every change
// of an index block, and every logical index event, is logged. Each body
// follows the 32-byte note header (engine/log/rlnote_format.h). Body
// fields are in the machine's own byte order, except the rowid field of
// RL_IXDEL, RL_CXINS and RL_CXREM, which is big-endian. A note lives in a
// byte buffer: read and write these structs with memcpy, never in place.
//
// RL_IXMSTR (1; fixed 48, flags P, v2): a new root
//   32 8 ixdbk (0 from every writer)   40 2 ixnum   42 1 ixbottom (1)
// RL_IXDBLK (2; fixed 56, flags from the caller, v2), RL_IXIBLK (3, the
// same note re-coded by unkill):
//   32 8 rootdbk   40 8 objDbkey   48 4 data-area size
//   data: the index header and entries of the block (12 + ih_lnent bytes)
// RL_IXFILC (15), RL_IXKIL (16), RL_IXUKL (17) (fixed 64, flags L, v1),
// RL_CXTEMPROOT (60; v2):
//   32 4 ixArea   40 8 objDbkey   48 8 ixdbk   56 2 ixnum   58 1 ixunique
// RL_CXINS (33), RL_CXREM (34), RL_IXDEL (14) (fixed 64, v2):
//   32 8 rowid or info, big-endian, right-aligned (byte 39: the rowid tag)
//   40 8 objDbkey   48 8 root   56 2 offset (entry position from the
//   first entry)   58 1 attr (bit 1 unique, bit 2 word index)
//   59 1 dbkFlag (1: 64-bit rowid)   60 2 cs (0x7FFF: only the rowid tag
//   joins or leaves the entry at offset)   62 2 extracs
//   data: key image: u16 total, u16 key length, u16 info size (all
//   big-endian; bit 0x40 of the info size ignored), then the full key
// RL_CXSP1 (35), RL_CXSP2 (36) (fixed 64, flags P, v1):
//   32 12 ixhdr1 (splitting block's header after the split)
//   44 12 ixhdr2 (new block's header)   56 2 extracs
//   data: the moved entries, then the first extracs bytes of the first
//   moved entry's full key
// RL_IDXBLOCK_COPY (56; flags L+P), RL_IDXBLOCK_UNCOPY (57; flags P)
// (fixed 48, v2):
//   32 2 ixNum   40 8 objDbkey   data: the source block's data area
// RL_CXCOMPACT_LEFT (58), RL_CXCOMPACT_RIGHT (59) (fixed 56, flags P, v2):
//   32 8 root   40 2 offset   42 2 cs   44 2 csofnext   46 2 numMoved
//   48 2 moveBufferSize   50 2 lengthOfEntries
//   data: the moved entries (moveBufferSize bytes), then, for 59, the
//   prefix bytes the right block's new first entry gets back (in a
//   non-leaf block: the full key of the entry at offset)
// Undefined bytes (the gaps) are 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/index/idxblk_format.h"
#include "engine/log/rlnote_format.h"

namespace dak {

// Index note codes (rows of rldisptab) not named by the log layer.
enum cxNoteCode : uint8_t {
  RL_IXDEL = 14, RL_IXFILC = 15, RL_IXKIL = 16, RL_IXUKL = 17, RL_CXINS = 33, RL_CXREM = 34,
  RL_CXSP1 = 35, RL_CXSP2 = 36, RL_IDXBLOCK_COPY = 56, RL_IDXBLOCK_UNCOPY = 57,
  RL_CXCOMPACT_LEFT = 58, RL_CXCOMPACT_RIGHT = 59, RL_CXTEMPROOT = 60
};

// Note flags values of the index notes.
inline constexpr uint16_t CX_NOTE_LOGICAL = 1;  // applied to no block, undone by cxUndo
inline constexpr uint16_t CX_NOTE_PHYSICAL = 2;
inline constexpr uint16_t CX_NOTE_BOTH = 3;     // physical, and rollback undoes it logically

// cs of RL_CXINS / RL_CXREM when only a rowid tag joins or leaves an entry.
inline constexpr int16_t CX_TAG_ONLY = 0x7FFF;
// attr bits of RL_CXINS / RL_CXREM.
inline constexpr uint8_t CX_ATTR_UNIQUE = 1;
inline constexpr uint8_t CX_ATTR_WORD = 2;

struct cxMasterNote {  // RL_IXMSTR
  uint8_t hdr[32];
  int64_t ixdbk;
  int16_t ixnum;
  uint8_t ixbottom;
  uint8_t pad[5];
};
struct cxBlockNote {  // RL_IXDBLK, RL_IXIBLK
  uint8_t hdr[32];
  int64_t rootdbk;
  int64_t objDbkey;
  int32_t dataSize;
  uint8_t pad[4];
};
struct cxIndexNote {  // RL_IXFILC, RL_IXKIL, RL_IXUKL, RL_CXTEMPROOT
  uint8_t hdr[32];
  int32_t ixArea;
  uint8_t pad1[4];
  int64_t objDbkey;
  int64_t ixdbk;
  int16_t ixnum;
  uint8_t ixunique;
  uint8_t pad2[5];
};
struct cxEntryNote {  // RL_CXINS, RL_CXREM, RL_IXDEL
  uint8_t hdr[32];
  uint8_t rowid[8];  // big-endian, right-aligned
  int64_t objDbkey;
  int64_t root;
  int16_t offset;
  uint8_t attr;
  uint8_t dbkFlag;
  int16_t cs;
  int16_t extracs;
};
struct cxSplitNote {  // RL_CXSP1, RL_CXSP2
  uint8_t hdr[32];
  idxblk ixhdr1;
  idxblk ixhdr2;
  int16_t extracs;
  uint8_t pad[6];
};
struct cxCopyNote {  // RL_IDXBLOCK_COPY, RL_IDXBLOCK_UNCOPY
  uint8_t hdr[32];
  int16_t ixNum;
  uint8_t pad[6];
  int64_t objDbkey;
};
struct cxCompactNote {  // RL_CXCOMPACT_LEFT, RL_CXCOMPACT_RIGHT
  uint8_t hdr[32];
  int64_t root;
  int16_t offset;
  int16_t cs;
  int16_t csofnext;
  int16_t numMoved;
  int16_t moveBufferSize;
  int16_t lengthOfEntries;
  uint8_t pad[4];
};

inline constexpr uint8_t CX_MASTER_LEN = 48, CX_BLOCK_LEN = 56, CX_INDEX_LEN = 64,
                         CX_ENTRY_LEN = 64, CX_SPLIT_LEN = 64, CX_COPY_LEN = 48,
                         CX_COMPACT_LEN = 56;
static_assert(sizeof(cxMasterNote) == CX_MASTER_LEN);
static_assert(offsetof(cxMasterNote, ixdbk) == 32 && offsetof(cxMasterNote, ixnum) == 40 &&
              offsetof(cxMasterNote, ixbottom) == 42);
static_assert(sizeof(cxBlockNote) == CX_BLOCK_LEN);
static_assert(offsetof(cxBlockNote, rootdbk) == 32 && offsetof(cxBlockNote, objDbkey) == 40 &&
              offsetof(cxBlockNote, dataSize) == 48);
static_assert(sizeof(cxIndexNote) == CX_INDEX_LEN);
static_assert(offsetof(cxIndexNote, ixArea) == 32 && offsetof(cxIndexNote, objDbkey) == 40 &&
              offsetof(cxIndexNote, ixdbk) == 48 && offsetof(cxIndexNote, ixnum) == 56 &&
              offsetof(cxIndexNote, ixunique) == 58);
static_assert(sizeof(cxEntryNote) == CX_ENTRY_LEN);
static_assert(offsetof(cxEntryNote, rowid) == 32 && offsetof(cxEntryNote, objDbkey) == 40 &&
              offsetof(cxEntryNote, root) == 48 && offsetof(cxEntryNote, offset) == 56 &&
              offsetof(cxEntryNote, attr) == 58 && offsetof(cxEntryNote, dbkFlag) == 59 &&
              offsetof(cxEntryNote, cs) == 60 && offsetof(cxEntryNote, extracs) == 62);
static_assert(sizeof(cxSplitNote) == CX_SPLIT_LEN);
static_assert(offsetof(cxSplitNote, ixhdr1) == 32 && offsetof(cxSplitNote, ixhdr2) == 44 &&
              offsetof(cxSplitNote, extracs) == 56);
static_assert(sizeof(cxCopyNote) == CX_COPY_LEN);
static_assert(offsetof(cxCopyNote, ixNum) == 32 && offsetof(cxCopyNote, objDbkey) == 40);
static_assert(sizeof(cxCompactNote) == CX_COMPACT_LEN);
static_assert(offsetof(cxCompactNote, root) == 32 && offsetof(cxCompactNote, offset) == 40 &&
              offsetof(cxCompactNote, cs) == 42 && offsetof(cxCompactNote, csofnext) == 44 &&
              offsetof(cxCompactNote, numMoved) == 46 &&
              offsetof(cxCompactNote, moveBufferSize) == 48 &&
              offsetof(cxCompactNote, lengthOfEntries) == 50);

// The key image at the start of RL_CXINS / RL_CXREM / RL_IXDEL data.
inline constexpr uint32_t CX_KEYIMAGE_HEAD = 6;

// The big-endian rowid field of an entry note.
inline int64_t cxNoteRowid(const cxEntryNote& n) {
  uint64_t v = 0;
  for (uint8_t b : n.rowid) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}
inline void cxSetNoteRowid(cxEntryNote& n, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) n.rowid[i] = static_cast<uint8_t>(v);
}

}  // namespace dak
