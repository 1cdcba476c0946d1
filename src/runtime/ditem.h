// The typed data item `ditem`: a 16-byte header followed by the value area.
// Items are made on the typed-item stack (runtime/itemstack.h) and grown or
// trimmed there; their value formats belong to the client data layer.
//
// Header layout (16 bytes, native byte order, never written to disk):
//   0  value length (signed 16-bit)
//   2  flag byte (DI_CASESENS, DI_TRAILBLANKS, DI_NOGROW)
//   3  type code (DT_*)
//   4  value-area size (unsigned 16-bit): the space available for the value
//   6  flag word (16-bit), the item's status: the unknown-value flag and
//      other state bits; the text conversion sets it to DI_TOOLONG
//   8  two 32-bit words whose meaning depends on the type
//  16  the value area
// A character item keeps a zero byte after its value.
// STANDIN: only the header, the type codes, the date-time record and the
// status values that the typed-item stack, the sort keys and the text
// conversion (codepage/ditemconv.h) read or set;
// the value formats and the operations on items come with the client layer.
#pragma once

#include <cstdint>

namespace dak {

struct ditem {
  int16_t len;      // value length
  uint8_t flags;    // DI_* bits
  uint8_t type;     // DT_* code
  uint16_t size;    // value-area size
  uint16_t state;   // flag word; DI_UNKNOWN and others
  uint32_t w1;
  uint32_t w2;
  uint8_t* value() { return reinterpret_cast<uint8_t*>(this) + sizeof(ditem); }
};
static_assert(sizeof(ditem) == 16, "a typed item's header is 16 bytes");

// Flag byte.
inline constexpr uint8_t DI_CASESENS = 0x01;     // case-sensitive text
inline constexpr uint8_t DI_TRAILBLANKS = 0x20;  // trailing blanks significant
inline constexpr uint8_t DI_NOGROW = 0x40;       // must not grow on the stack

// Flag word: the unknown value.
inline constexpr uint16_t DI_UNKNOWN = 0x0001;
// Flag word set to this value: a conversion of the text would have made the
// value longer than 32,767 bytes (the value is left unconverted). The bit
// lies in the unknown mask 0x7f, so readers take the item as valueless.
inline constexpr uint16_t DI_TOOLONG = 0x0002;

// Date-time values (DT_DATETIME, DT_DATETIME_TZ): the value area holds the
// address of this record (the zone offset belongs to DT_DATETIME_TZ).
struct ditemdt {
  int32_t day;    // day number
  int32_t msec;   // milliseconds since midnight
  int16_t tzoff;  // zone offset east of UTC, minutes
};

// Type codes.
inline constexpr uint8_t DT_CHAR = 1;
inline constexpr uint8_t DT_DATE = 2;
inline constexpr uint8_t DT_LOGICAL = 3;
inline constexpr uint8_t DT_INTEGER = 4;
inline constexpr uint8_t DT_DECIMAL = 5;
inline constexpr uint8_t DT_RAW = 8;
inline constexpr uint8_t DT_ROWID = 13;
inline constexpr uint8_t DT_INT16 = 22;
inline constexpr uint8_t DT_DATETIME = 34;
inline constexpr uint8_t DT_LONGCHAR = 39;
inline constexpr uint8_t DT_DATETIME_TZ = 40;
inline constexpr uint8_t DT_LIST = 47;
inline constexpr uint8_t DT_KEY = 108;

}  // namespace dak
