// The body of an index block (`IDXBLK`, block type 2) and the layout of its
// entries. The body starts at the block's data area, right after the block
// header (16 bytes in a Type I area; in a Type II area bkHeaderSize bytes,
// 64, 76 or 80, while the data area is the block size less 80 bytes long
// whatever the header, see IDX_TYPE2_DATA).
//
// Index header, native byte order:
// OFFSET SIZE MEANING
//    0    1  ih_top: 1 in the root block of the index, else 0
//    1    1  ih_bot: 1 in a leaf block, else 0
//    2    2  ih_ixnum: index number (signed)
//    4    4  ih_update: update counter of the index header
//    8    2  ih_nment: leaf: rowids held (every tag counts, plus one for
//            the empty first entry of the leftmost leaf); non-leaf: entries
//   10    2  ih_lnent: bytes of entries in use, counted from offset 12
//   12       entries, packed in key order; free space follows
// Free space: data length - 12 - ih_lnent.
//
// Entry, big-endian inside:
//   short (hs 3)   cs (1), ks (1), is (1)
//   long  (hs 6)   0xFF, cs (2), ks (2), is (1)
// then ks key bytes, then the info. The full key of an entry is the first cs
// bytes of the previous entry's full key followed by its own ks bytes; the
// first entry of a block has cs 0. is & 0xBF is the info size; bit 0x40
// marks, in a leaf, a rowid part in the 64-bit form. A full key of 206 bytes
// or more takes the long form (a short cs is then at most 205, so it is
// never taken for the 0xFF mark). Entry length = hs + ks + info size.
//
// Full key: the key proper (u16 0, u16 index number, components) and, in a
// leaf, a rowid part whose last rowid byte (the tag) is kept in the info:
//   rowid < 2^31   the rowid as 4 bytes big-endian: 3 in the key, 1 tag
//   otherwise      0x80, then the rowid as 8 bytes big-endian: 0x80 and
//                  the first 7 in the key, the 8th the tag
// Delete holder (a deleted key of a unique index, kept until the deleting
// transaction ends): the rowid part holds the negated transaction id n (a
// negative 32-bit value):
//   3-byte form    the first three bytes of n big-endian (the first has its
//                  top bit set); tag: n's last byte
//   64-bit form    0x80, FF FF FF FF, then the first three bytes of n; tag:
//                  n's last byte (n as a negative 64-bit value in the
//                  64-bit rowid form, which no rowid takes), so that both
//                  forms keep the same three id bytes at the end of the
//                  rowid part, where a search compares a holder across
//                  forms.
//
// Leaf info: a tag list of 1 to 32 tags in ascending order (info size =
// their number) or a tag map of 33 bytes: a count byte (0 meaning 256) and
// 32 bitmap bytes, bit j (value 1 << j) of bitmap byte k for tag 8k + j.
// Non-leaf info: the child's dbkey, 4 bytes big-endian below 2^31, else 8.
//
// Entry image (an entry on its way into a note or a key record): u16 total
// length (key + info + 6), u16 key length, u16 info size (0x40 added for
// the 64-bit rowid form), all big-endian, then the full key and the info.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

// The `IDXBLK` body; the struct takes the lower-case name because IDXBLK
// is also the block-type code (blkhdr_format.h).
struct idxblk {
  int8_t ih_top;       // 1 in the root block
  int8_t ih_bot;       // 1 in a leaf block
  int16_t ih_ixnum;    // index number
  uint32_t ih_update;  // update counter of the index header
  uint16_t ih_nment;   // rowids (leaf) or entries (non-leaf)
  int16_t ih_lnent;    // bytes of entries in use
};
static_assert(sizeof(idxblk) == 12);
static_assert(offsetof(idxblk, ih_top) == 0);
static_assert(offsetof(idxblk, ih_bot) == 1);
static_assert(offsetof(idxblk, ih_ixnum) == 2);
static_assert(offsetof(idxblk, ih_update) == 4);
static_assert(offsetof(idxblk, ih_nment) == 8);
static_assert(offsetof(idxblk, ih_lnent) == 10);

inline constexpr int32_t IDX_HEADER = 12;       // entries start here
// In a Type II area an index block's data part starts after the block's own
// header (64, 76 or 80 bytes) and is the block size less this many bytes
// long, whatever the header, so every index block of an area holds as much.
inline constexpr int32_t IDX_TYPE2_DATA = 80;

// Entry headers.
struct cxShortHead {
  uint8_t cs;
  uint8_t ks;
  uint8_t is;
};
struct cxLongHead {
  uint8_t mark;   // CX_LONG_MARK
  uint8_t cs[2];  // big-endian
  uint8_t ks[2];  // big-endian
  uint8_t is;
};
static_assert(sizeof(cxShortHead) == 3);
static_assert(sizeof(cxLongHead) == 6);
static_assert(offsetof(cxLongHead, cs) == 1);
static_assert(offsetof(cxLongHead, ks) == 3);
static_assert(offsetof(cxLongHead, is) == 5);

inline constexpr int CX_SHORT_HS = 3;
inline constexpr int CX_LONG_HS = 6;
inline constexpr uint8_t CX_LONG_MARK = 0xFF;
inline constexpr int CX_LONG_KEY = 206;      // a full key this long takes the long form
inline constexpr uint8_t CX_INFO_64 = 0x40;  // is bit: 64-bit rowid part
inline constexpr uint8_t CX_INFO_MASK = 0xBF;
inline constexpr int CX_MAX_LIST = 32;       // most tags a list holds
inline constexpr int CX_MAP_SIZE = 33;       // count byte and 32 bitmap bytes
inline constexpr int CX_ROWID3 = 3;          // rowid-part sizes in the key
inline constexpr int CX_ROWID8 = 8;
inline constexpr uint8_t CX_ROWID64_MARK = 0x80;

// Entry image head.
struct cxImageHead {
  uint8_t total[2];     // key + info + 6
  uint8_t keyLength[2];
  uint8_t infoSize[2];  // CX_INFO_64 added for the 64-bit rowid form
};
static_assert(sizeof(cxImageHead) == 6);
inline constexpr int CX_IMAGE_HEAD = 6;

// Rowid part with its tag, as a key carries it before the tag goes into
// the info.
struct cxRowid3 {
  uint8_t part[3];  // the first three bytes of the 4-byte big-endian rowid
  uint8_t tag;
};
struct cxRowid8 {
  uint8_t mark;     // CX_ROWID64_MARK
  uint8_t part[7];  // the first seven bytes of the 8-byte big-endian rowid
  uint8_t tag;
};
static_assert(sizeof(cxRowid3) == 4);
static_assert(sizeof(cxRowid8) == 9);

// ---- big-endian fields ---------------------------------------------------------------

inline uint32_t cxGet16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
inline void cxPut16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// ---- entry accessors (unchecked: the entry lies inside its block) -------------------

inline int cxEntryHs(const uint8_t* e) { return e[0] == CX_LONG_MARK ? CX_LONG_HS : CX_SHORT_HS; }
inline int cxEntryCs(const uint8_t* e) { return e[0] == CX_LONG_MARK ? int(cxGet16(e + 1)) : e[0]; }
inline int cxEntryKs(const uint8_t* e) { return e[0] == CX_LONG_MARK ? int(cxGet16(e + 3)) : e[1]; }
// The info-size byte as stored, with its 64-bit bit.
inline uint8_t cxEntryIsByte(const uint8_t* e) { return e[0] == CX_LONG_MARK ? e[5] : e[2]; }
inline int cxEntryInfoSize(const uint8_t* e) { return cxEntryIsByte(e) & CX_INFO_MASK; }
inline bool cxEntry64(const uint8_t* e) { return (cxEntryIsByte(e) & CX_INFO_64) != 0; }
inline int cxEntryLength(const uint8_t* e) {
  return cxEntryHs(e) + cxEntryKs(e) + cxEntryInfoSize(e);
}
inline const uint8_t* cxEntryKey(const uint8_t* e) { return e + cxEntryHs(e); }
inline const uint8_t* cxEntryInfo(const uint8_t* e) { return e + cxEntryHs(e) + cxEntryKs(e); }
inline uint8_t* cxEntryInfo(uint8_t* e) { return e + cxEntryHs(e) + cxEntryKs(e); }
// The rowid-part size of a leaf entry: 8 in the 64-bit form, else 3.
inline int cxEntryRowidSize(const uint8_t* e) { return cxEntry64(e) ? CX_ROWID8 : CX_ROWID3; }
// The header size a new entry with a full key of `keyLength` bytes takes.
inline int cxHeadSize(int keyLength) { return keyLength >= CX_LONG_KEY ? CX_LONG_HS : CX_SHORT_HS; }

// The fields of an entry header read inside [e, end); 0, or -1 when the
// header or the entry (key and info) would pass end.
struct cxEntryFields {
  int hs, cs, ks, is;  // is: the info size without its 64-bit bit
  bool is64;
};
inline int cxEntryMeasure(const uint8_t* e, const uint8_t* end, cxEntryFields* f) {
  if (e >= end) return -1;
  if (e[0] == CX_LONG_MARK) {
    if (end - e < CX_LONG_HS) return -1;
    f->hs = CX_LONG_HS;
    f->cs = int(cxGet16(e + 1));
    f->ks = int(cxGet16(e + 3));
    f->is = e[5] & CX_INFO_MASK;
    f->is64 = (e[5] & CX_INFO_64) != 0;
  } else {
    if (end - e < CX_SHORT_HS) return -1;
    f->hs = CX_SHORT_HS;
    f->cs = e[0];
    f->ks = e[1];
    f->is = e[2] & CX_INFO_MASK;
    f->is64 = (e[2] & CX_INFO_64) != 0;
  }
  return end - e < f->hs + f->ks + f->is ? -1 : 0;
}

// Writes an entry header: the long form when `longForm`, else the short
// one (cs and ks then below 256). The header size.
inline int cxPutEntryHead(uint8_t* e, int cs, int ks, uint8_t isByte, bool longForm) {
  if (longForm) {
    e[0] = CX_LONG_MARK;
    cxPut16(e + 1, static_cast<uint32_t>(cs));
    cxPut16(e + 3, static_cast<uint32_t>(ks));
    e[5] = isByte;
    return CX_LONG_HS;
  }
  e[0] = static_cast<uint8_t>(cs);
  e[1] = static_cast<uint8_t>(ks);
  e[2] = isByte;
  return CX_SHORT_HS;
}

// ---- rowid parts -------------------------------------------------------------------------

// Writes the rowid part of `rowid` with its tag at out (4 bytes below 2^31,
// else 9); the rowid-part size (3 or 8).
inline int cxRowidPut(uint8_t* out, int64_t rowid) {
  const uint64_t v = static_cast<uint64_t>(rowid);
  if (rowid >= 0 && rowid < (int64_t{1} << 31)) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    return CX_ROWID3;
  }
  out[0] = CX_ROWID64_MARK;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return CX_ROWID8;
}
// The rowid of a rowid part of `size` (3 or 8) bytes and its tag.
inline int64_t cxRowidGet(const uint8_t* part, int size, uint8_t tag) {
  uint64_t v = 0;
  if (size == CX_ROWID3) {
    for (int i = 0; i < 3; ++i) v = (v << 8) | part[i];
  } else {
    for (int i = 1; i < 8; ++i) v = (v << 8) | part[i];
  }
  return static_cast<int64_t>((v << 8) | tag);
}
// Writes the delete holder of transaction `trid` (> 0) in the form of
// `size` with its tag (4 or 9 bytes).
inline void cxHolderPut(uint8_t* out, int size, int32_t trid) {
  const uint32_t n = static_cast<uint32_t>(-static_cast<int64_t>(trid));
  uint8_t* p = out;
  if (size == CX_ROWID8) {
    *p++ = CX_ROWID64_MARK;
    for (int i = 0; i < 4; ++i) *p++ = 0xFF;
  }
  for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(n >> (24 - 8 * i));
}
// True when the rowid part of `size` bytes is a delete holder.
inline bool cxIsHolder(const uint8_t* part, int size) {
  if (size == CX_ROWID3) return (part[0] & 0x80) != 0;
  if (size != CX_ROWID8) return false;
  return part[0] == CX_ROWID64_MARK && (part[1] & 0x80) != 0;  // a negative 64-bit value
}
// The transaction id of a holder's rowid part of `size` bytes and its tag.
inline int32_t cxHolderTrid(const uint8_t* part, int size, uint8_t tag) {
  const uint8_t* p = size == CX_ROWID8 ? part + 5 : part;
  const uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | tag;
  return static_cast<int32_t>(-static_cast<int64_t>(static_cast<int32_t>(n)));
}

}  // namespace dak
