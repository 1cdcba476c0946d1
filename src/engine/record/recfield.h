// Typed field values of the row layer (`recFieldValue`) as the key layer
// takes them for key components: a type code, an indicator word and the
// value by type.
// STANDIN: only the value kinds the key components fill; the row layer's
// other value types and its DATE and TIME records come with the row layer.
#pragma once

#include <cstdint>

namespace dak {

// Indicator bits.
inline constexpr uint32_t REC_DESCENDING = 0x08;
inline constexpr uint32_t REC_HIGH_FILLER = 0x10;
inline constexpr uint32_t REC_LOW_FILLER = 0x20;
inline constexpr uint32_t REC_UNKNOWN = 0x100;

struct recFieldValue {
  int32_t type;        // the row layer's value type (kind)
  uint32_t indicator;  // REC_* bits
  union {
    uint8_t byteValue;
    int16_t shortValue;
    int32_t longValue;
    int64_t long64Value;
    struct {
      uint8_t sign;     // 1 zero or positive, 0 negative
      uint8_t digits;   // number of digits
      uint8_t scale;    // digits after the point
      const uint8_t* pdigits;  // one digit 0-9 per byte
    } decimal;
    struct {
      const uint8_t* pbytes;
      int32_t size;     // buffer size
      int32_t length;   // value length
    } text;
    struct {
      int32_t day;      // day number minus 2433405
      int32_t time;     // milliseconds
      int16_t tz;       // time-zone offset in minutes
    } stamp;
  } value;
};

}  // namespace dak
