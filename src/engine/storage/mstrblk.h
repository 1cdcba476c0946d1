// The master block (`MSTRBLK`): block 1 of the schema area's first extent,
// the database's state, its log states and its identity. The record is the
// first 688 bytes of the block in native byte order; the fields declared
// here sit at their on-disk offsets, the rest is kept as reserved bytes so
// that a block read from disk can be viewed through this record as it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

// STANDIN: only the fields the control-block getters read are named (state,
// word rules, before-image state, language, database row id); reading and
// writing the block on disk, and every other field, come with block storage.
struct MSTRBLK {
  uint8_t reserved0[28];      // block header, versions
  uint16_t mb_dbstate;        // 28: DBOPEN 0x1, DBCLOSED 0x2, ... DBIXRPR 0x800
  uint8_t reserved30[87];
  uint8_t mb_wrd;             // 117: word-rules number
  uint16_t mb_wdcrc;          // 118: word-rules checksum
  uint8_t reserved120[18];
  uint8_t mb_bistate;         // 138: 19 BITRUNC, 20 BIEXIST
  uint8_t mb_langok;          // 139
  uint8_t br_language;        // 140: the database's language number
  uint8_t reserved141[483];
  int32_t mb_dbrecid;         // 624: row id of the database's own _Db row
  uint8_t reserved628[60];
};

static_assert(offsetof(MSTRBLK, mb_dbstate) == 28);
static_assert(offsetof(MSTRBLK, mb_wrd) == 117);
static_assert(offsetof(MSTRBLK, mb_wdcrc) == 118);
static_assert(offsetof(MSTRBLK, mb_bistate) == 138);
static_assert(offsetof(MSTRBLK, br_language) == 140);
static_assert(offsetof(MSTRBLK, mb_dbrecid) == 624);
static_assert(sizeof(MSTRBLK) == 688);

inline constexpr uint8_t BITRUNC = 19;  // before-image log truncated
inline constexpr uint8_t BIEXIST = 20;  // a live before-image log exists

}  // namespace dak
