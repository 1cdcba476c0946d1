// Typed field access: one field (or one element of a VECTOR field) of a row
// image read and written as a typed value, the typed value record
// `recFieldValue` (also the key layer's component), the comparers, and the
// large-object locators stored in BYTES fields.
//
// Encoding of the field data by type (all big-endian):
//   BYTES (1, 13, 14, 15)  the bytes; up to 229 a short field, else LONGFLD
//   TINY, SMALL, BOOL      as LONG (BOOL: false empty, true the byte 1)
//   LONG, ULONG            fewest bytes (runtime/varint.h); 0 is empty
//   LONG64, ULONG64        the same in 0 to 8 bytes
//   BIG, TIMESTAMP         LONG when the value fits 32 signed bits; else the
//                          high word as LONG (0 as the one byte 0) and the
//                          low word as 4 bytes. TIMESTAMP: high = date,
//                          low = time
//   FLOAT                  4 bytes, the IEEE bit pattern
//   DOUBLE                 8 bytes: the low 32 bits of the pattern, then the
//                          high 32 bits
//   DATE                   LONG of the day number minus 2433405
//   TIME                   LONG of the milliseconds after midnight
//   TIMESTAMP_TZ           empty when all zero, else the time as LONG (0 as
//                          the one byte 0), the date and the offset 4 bytes each
//   DECIMAL                empty without digits; else a scale byte (low 7
//                          bits; bit 7 set for a non-negative value), the
//                          digits two per byte, an odd count ending in 0xF
// Special kinds (VUNKNOWN, TODAY, NOW, NOWUTC) read as an indicator beside
// the value, which the readers then leave untouched.
//
// Readers take an optional end address: with it nothing at or past the end
// is read (rows from outside); without, the row's own lengths are trusted.
#pragma once

#include <cstdint>

#include "engine/record/rec.h"
#include "runtime/datetime.h"

namespace dak {

// Type codes.
inline constexpr int32_t REC_BYTES = 1;
inline constexpr int32_t REC_TINY = 2;
inline constexpr int32_t REC_SMALL = 3;
inline constexpr int32_t REC_BOOL = 4;
inline constexpr int32_t REC_LONG = 5;
inline constexpr int32_t REC_BIG = 6;
inline constexpr int32_t REC_FLOAT = 7;
inline constexpr int32_t REC_DOUBLE = 8;
inline constexpr int32_t REC_DATE = 9;
inline constexpr int32_t REC_TIME = 10;
inline constexpr int32_t REC_TIMESTAMP = 11;
inline constexpr int32_t REC_DECIMAL = 12;
inline constexpr int32_t REC_BYTES13 = 13;  // byte strings under other codes
inline constexpr int32_t REC_BYTES14 = 14;
inline constexpr int32_t REC_BYTES15 = 15;
inline constexpr int32_t REC_TIMESTAMP_TZ = 16;
inline constexpr int32_t REC_ULONG = 17;
inline constexpr int32_t REC_LONG64 = 18;
inline constexpr int32_t REC_ULONG64 = 19;

// Indicator word: the special values of a field, and (for key components)
// the key layer's flags.
inline constexpr uint32_t REC_VALUE = 0;             // an ordinary value
inline constexpr uint32_t REC_DESCENDING = 0x08;     // key flag
inline constexpr uint32_t REC_HIGH_FILLER = 0x10;    // key flag
inline constexpr uint32_t REC_LOW_FILLER = 0x20;     // key flag
inline constexpr uint32_t REC_TRUNCATED = 0x80;      // value truncated on reading
inline constexpr uint32_t REC_UNKNOWN = 0x100;       // VUNKNOWN
inline constexpr uint32_t REC_TODAY = 0x200;         // TODAY
inline constexpr uint32_t REC_NOW = 0x400;           // NOW
inline constexpr uint32_t REC_NOWUTC = 0x800;        // NOWUTC

// Offset of DATE's stored integer from the day number (2000-01-01 is 18141).
inline constexpr int32_t REC_DATE_BASE = 2433405;
// Digits a decimal record can carry (its count is 8-bit): a decimal
// reader's digit buffer holds this many.
inline constexpr uint32_t REC_DECIMAL_MAX_DIGITS = 255;

// Byte string descriptor (BYTES): a reader copies into `pbytes` up to `size`
// bytes and sets `length`; a writer stores `length` bytes.
struct recBytes {
  uint8_t* pbytes;
  uint32_t size;    // buffer size
  uint32_t length;  // value length
};

// Decimal record: the digits one per byte (0-9) at `pdigits`.
struct recDecimal {
  uint8_t sign;     // 1 zero or positive, 0 negative
  uint8_t digits;   // number of digits
  uint8_t scale;    // digits after the point (0-127)
  uint8_t* pdigits;
};

// BIG: a signed 64-bit value as two words, low first.
struct recBig {
  int32_t low;
  int32_t high;
};

// TIMESTAMP: time of day (ms) and date (day number minus REC_DATE_BASE).
struct recTimeStamp {
  int32_t time;
  int32_t day;
};

// TIMESTAMP_TZ: the same and the zone offset (minutes).
struct recTimeStampTZ {
  int32_t time;
  int32_t day;
  int32_t tz;
};

// The typed value record: type code, indicator, value by type.
struct recFieldValue {
  int32_t type;        // REC_BYTES .. REC_ULONG64
  uint32_t indicator;  // REC_UNKNOWN, REC_TODAY ... (key components: key flags too)
  union {
    int8_t tinyValue;
    uint8_t byteValue;     // BOOL: non-zero is true
    int16_t shortValue;
    int32_t longValue;
    uint32_t ulongValue;
    int64_t long64Value;
    uint64_t ulong64Value;
    float floatValue;
    double doubleValue;
    recBig big;
    dbut_date date;
    dbut_time time;
    recTimeStamp timestamp;
    recTimeStampTZ stamp;  // TIMESTAMP_TZ
    recDecimal decimal;
    recBytes text;
  } value;
};

// A BLOB or CLOB column's reference to its large object.
struct recLobLocator {
  uint8_t attr[2];       // CLOB: attr[0] is its code page
  int16_t objectNumber;  // storage object of the large object
  int32_t length;        // bytes
  int32_t second;        // CLOB: length in characters
  uint8_t version;       // 1 or 2; 0 for the legacy text form
  int64_t rowid;         // the large object's id
};

// Stored locator image (a BYTES field):
//   OFFSET   SIZE       MEANING
//   0        1          version: 1 when rowid <= 2147483647, else 2
//   1        2          attribute bytes
//   3        2          object number, big-endian
//   5        4 or 8     rowid, big-endian (version 1 or 2)
//   9 or 13  4          length word
//   13 or 17 4          second word
inline constexpr uint32_t REC_LOCATOR_V1 = 17;
inline constexpr uint32_t REC_LOCATOR_V2 = 21;
inline constexpr uint32_t REC_LOCATOR_READ = 53;  // longest value a locator reader takes

// ---- indicator and readers -------------------------------------------------------

// Finds field n (element m of a VECTOR; m is ignored otherwise) and sets the
// indicator from its kind. 0, or -2.
int recGetFieldIndicator(const uint8_t* row, uint32_t n, uint32_t m, uint32_t* indicator,
                         const uint8_t** field, const uint8_t* end = nullptr);

// Readers: 0 (the value untouched when the indicator is not 0), or -2.
int recGetTINY(const uint8_t* row, uint32_t n, uint32_t m, int8_t* v, uint32_t* ind, const uint8_t* end = nullptr);
int recGetSMALL(const uint8_t* row, uint32_t n, uint32_t m, int16_t* v, uint32_t* ind, const uint8_t* end = nullptr);
int recGetBOOL(const uint8_t* row, uint32_t n, uint32_t m, uint8_t* v, uint32_t* ind, const uint8_t* end = nullptr);
int recGetLONG(const uint8_t* row, uint32_t n, uint32_t m, int32_t* v, uint32_t* ind, const uint8_t* end = nullptr);
int recGetULONG(const uint8_t* row, uint32_t n, uint32_t m, uint32_t* v, uint32_t* ind, const uint8_t* end = nullptr);
int recGetLONG64(const uint8_t* row, uint32_t n, uint32_t m, int64_t* v, uint32_t* ind, const uint8_t* end = nullptr);
int recGetULONG64(const uint8_t* row, uint32_t n, uint32_t m, uint64_t* v, uint32_t* ind, const uint8_t* end = nullptr);
int recGetBIG(const uint8_t* row, uint32_t n, uint32_t m, recBig* v, uint32_t* ind, const uint8_t* end = nullptr);
int recGetFLOAT(const uint8_t* row, uint32_t n, uint32_t m, float* v, uint32_t* ind, const uint8_t* end = nullptr);
int recGetDOUBLE(const uint8_t* row, uint32_t n, uint32_t m, double* v, uint32_t* ind, const uint8_t* end = nullptr);
// -4 (the record zeroed) when the stored date lies outside the calendar.
int recGetDATE(const uint8_t* row, uint32_t n, uint32_t m, dbut_date* v, uint32_t* ind, const uint8_t* end = nullptr);
int recGetTIME(const uint8_t* row, uint32_t n, uint32_t m, dbut_time* v, uint32_t* ind, const uint8_t* end = nullptr);
int recGetTimeStamp(const uint8_t* row, uint32_t n, uint32_t m, recTimeStamp* v, uint32_t* ind, const uint8_t* end = nullptr);
int recGetTimeStampTZ(const uint8_t* row, uint32_t n, uint32_t m, recTimeStampTZ* v, uint32_t* ind, const uint8_t* end = nullptr);
// REQUIRES: v->pdigits holds REC_DECIMAL_MAX_DIGITS bytes. A field of more
// digits gives the first 255, indicator REC_TRUNCATED and -3.
int recGetDECIMAL(const uint8_t* row, uint32_t n, uint32_t m, recDecimal* v, uint32_t* ind, const uint8_t* end = nullptr);
// Sets v->length to the data length; copies it (and a 0 byte when room
// remains), or v->size bytes with indicator REC_TRUNCATED and -3.
int recGetBYTES(const uint8_t* row, uint32_t n, uint32_t m, recBytes* v, uint32_t* ind, const uint8_t* end = nullptr);
// v->length bytes wanted from position start (from 1; 0 reads as 1): -10
// when v->size is smaller; else the bytes there, v->length the count copied.
int recGetSubstring(const uint8_t* row, uint32_t n, uint32_t m, recBytes* v, uint32_t* ind,
                    uint32_t start, const uint8_t* end = nullptr);
// Dispatches on v->type; -9 for an invalid code.
int recGetField(const uint8_t* row, uint32_t n, uint32_t m, recFieldValue* v, const uint8_t* end = nullptr);

// ---- formatters: one complete field into `out` -------------------------------------

// Scratch sizes of the writers; a formatter given less answers -1.
inline constexpr uint32_t REC_SCRATCH_LONG = 8;      // LONG, ULONG, DATE, TIME, FLOAT
inline constexpr uint32_t REC_SCRATCH_BIG = 12;      // BIG, DOUBLE
inline constexpr uint32_t REC_SCRATCH_LONG64 = 16;   // LONG64, ULONG64, TIMESTAMP_TZ
inline constexpr uint32_t REC_SCRATCH_DECIMAL = 2 + (REC_DECIMAL_MAX_DIGITS + 1) / 2;
inline constexpr uint32_t REC_SCRATCH_BYTES = REC_MAXSTORED;
static_assert(REC_SCRATCH_DECIMAL == 130);

// The one-byte kind of a special indicator: 0, or -8 for another value.
int recFormatIndicator(uint8_t* out, uint32_t ind);
// 0, -1 (out too small), -8 (bad indicator); recFormatDATE also -4 to -7.
int recFormatTINY(uint8_t* out, uint32_t outSize, int8_t v, uint32_t ind);
int recFormatSMALL(uint8_t* out, uint32_t outSize, int16_t v, uint32_t ind);
int recFormatLONG(uint8_t* out, uint32_t outSize, int32_t v, uint32_t ind);
int recFormatULONG(uint8_t* out, uint32_t outSize, uint32_t v, uint32_t ind);
int recFormatLONG64(uint8_t* out, uint32_t outSize, int64_t v, uint32_t ind);
int recFormatULONG64(uint8_t* out, uint32_t outSize, uint64_t v, uint32_t ind);
int recFormatBIG(uint8_t* out, uint32_t outSize, recBig v, uint32_t ind);
int recFormatFLOAT(uint8_t* out, uint32_t outSize, float v, uint32_t ind);
int recFormatDOUBLE(uint8_t* out, uint32_t outSize, double v, uint32_t ind);
int recFormatDATE(uint8_t* out, uint32_t outSize, const dbut_date& v, uint32_t ind);
int recFormatTIME(uint8_t* out, uint32_t outSize, const dbut_time& v, uint32_t ind);
int recFormatTimeStampTZ(uint8_t* out, uint32_t outSize, recTimeStampTZ v, uint32_t ind);
int recFormatDECIMAL(uint8_t* out, uint32_t outSize, const recDecimal& v, uint32_t ind);
// Cuts the data to outSize - 3 bytes.
int recFormatBYTES(uint8_t* out, uint32_t outSize, const recBytes& v, uint32_t ind);

// ---- writers -------------------------------------------------------------------------

// Replace field n (element m of a VECTOR): 0; -1 with the needed length in
// *rowLen and the row unchanged; -2 no such field or element; -8 a bad
// indicator; recPutDATE also -4 to -7 before touching the row.
int recPutTINY(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, int8_t v, uint32_t ind);
int recPutSMALL(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, int16_t v, uint32_t ind);
int recPutBOOL(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, uint8_t v, uint32_t ind);
int recPutLONG(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, int32_t v, uint32_t ind);
int recPutULONG(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, uint32_t v, uint32_t ind);
int recPutLONG64(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, int64_t v, uint32_t ind);
int recPutULONG64(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, uint64_t v, uint32_t ind);
int recPutBIG(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, recBig v, uint32_t ind);
int recPutFLOAT(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, float v, uint32_t ind);
int recPutDOUBLE(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, double v, uint32_t ind);
int recPutDATE(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, const dbut_date& v, uint32_t ind);
int recPutTIME(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, const dbut_time& v, uint32_t ind);
int recPutTimeStamp(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, recTimeStamp v, uint32_t ind);
int recPutTimeStampTZ(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, recTimeStampTZ v, uint32_t ind);
int recPutDECIMAL(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, const recDecimal& v, uint32_t ind);
int recPutBYTES(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, const recBytes& v, uint32_t ind);
// A float truncated toward zero (NaN as 0, beyond the range the nearest
// limit); the low 32 bits of a 64-bit value.
int recPutLONGFromFLOAT(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, float v, uint32_t ind);
int recPutLONGFromUL64(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, uint64_t v, uint32_t ind);
// Dispatches on v.type; -9 for an invalid code.
int recPutField(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, const recFieldValue& v);

// ---- building a row field after field ----------------------------------------------

// Writers that remember where the last write left off: a row whose fields
// are written in ascending order costs one walk over the row in all, where
// the writers above walk from its start each time. The stored bytes, codes
// and lengths are those of the writers above. Between writes the row is
// changed only through the builder; a length other than the one it left is
// noticed and the next write walks from the start.
struct recRowBuilder {
  uint8_t* row;
  uint32_t bufSize;
  uint32_t* rowLen;
  uint32_t lastN = 0;       // field written last (0: none yet)
  uint32_t lastOffset = 0;  // its offset in the row
  uint32_t lastLen = 0;     // the row's length after that write
};

int recPutTINY(recRowBuilder* b, uint32_t n, uint32_t m, int8_t v, uint32_t ind);
int recPutSMALL(recRowBuilder* b, uint32_t n, uint32_t m, int16_t v, uint32_t ind);
int recPutBOOL(recRowBuilder* b, uint32_t n, uint32_t m, uint8_t v, uint32_t ind);
int recPutLONG(recRowBuilder* b, uint32_t n, uint32_t m, int32_t v, uint32_t ind);
int recPutULONG(recRowBuilder* b, uint32_t n, uint32_t m, uint32_t v, uint32_t ind);
int recPutLONG64(recRowBuilder* b, uint32_t n, uint32_t m, int64_t v, uint32_t ind);
int recPutULONG64(recRowBuilder* b, uint32_t n, uint32_t m, uint64_t v, uint32_t ind);
int recPutBIG(recRowBuilder* b, uint32_t n, uint32_t m, recBig v, uint32_t ind);
int recPutFLOAT(recRowBuilder* b, uint32_t n, uint32_t m, float v, uint32_t ind);
int recPutDOUBLE(recRowBuilder* b, uint32_t n, uint32_t m, double v, uint32_t ind);
int recPutDATE(recRowBuilder* b, uint32_t n, uint32_t m, const dbut_date& v, uint32_t ind);
int recPutTIME(recRowBuilder* b, uint32_t n, uint32_t m, const dbut_time& v, uint32_t ind);
int recPutTimeStampTZ(recRowBuilder* b, uint32_t n, uint32_t m, recTimeStampTZ v, uint32_t ind);
int recPutDECIMAL(recRowBuilder* b, uint32_t n, uint32_t m, const recDecimal& v, uint32_t ind);
int recPutBYTES(recRowBuilder* b, uint32_t n, uint32_t m, const recBytes& v, uint32_t ind);

// ---- comparers: *result -1, 0, 1 for left below, equal, above right ---------------------

// Unknown sorts above every value. A special value the type does not name
// compares as the type's empty value. `lend` and `rend` are the rows' ends,
// as for the readers: given, nothing at or past them is read.
int recCmpBOOL(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result,
               const uint8_t* lend = nullptr, const uint8_t* rend = nullptr);
int recCmpTINY(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result,
               const uint8_t* lend = nullptr, const uint8_t* rend = nullptr);
int recCmpSMALL(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result,
               const uint8_t* lend = nullptr, const uint8_t* rend = nullptr);
int recCmpLONG(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result,
               const uint8_t* lend = nullptr, const uint8_t* rend = nullptr);
int recCmpLONG64(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result,
               const uint8_t* lend = nullptr, const uint8_t* rend = nullptr);
int recCmpFLOAT(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result,
               const uint8_t* lend = nullptr, const uint8_t* rend = nullptr);
int recCmpDOUBLE(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result,
               const uint8_t* lend = nullptr, const uint8_t* rend = nullptr);
int recCmpDATE(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result,
               const uint8_t* lend = nullptr, const uint8_t* rend = nullptr);
int recCmpTIME(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result,
               const uint8_t* lend = nullptr, const uint8_t* rend = nullptr);
int recCmpTimeStamp(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result,
               const uint8_t* lend = nullptr, const uint8_t* rend = nullptr);
int recCmpTimeStampTZ(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result,
               const uint8_t* lend = nullptr, const uint8_t* rend = nullptr);
// The callback decides when given (its return is returned): callback data,
// left data and length, right data and length, the result.
using recCmpCallback = int (*)(void* data, const uint8_t* left, uint32_t leftLen,
                               const uint8_t* right, uint32_t rightLen, int* result);
// Without callback: unsigned bytewise; a longer value's rest equal to `pad`
// compares equal, any other byte makes it the greater.
int recCmpBYTES(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, recCmpCallback cb,
                void* cbData, uint8_t pad, int* result, const uint8_t* lend = nullptr,
                const uint8_t* rend = nullptr);
// Without callback: by value (1.50 equals 1.5). The callback sees the data
// from the scale byte on.
int recCmpDECIMAL(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, recCmpCallback cb,
                  void* cbData, int* result, const uint8_t* lend = nullptr, const uint8_t* rend = nullptr);
// 0 byte for byte the same; -17 different; -18 either FREEPOS; -2 either absent.
int recFieldCompare(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, const uint8_t* lend = nullptr,
                    const uint8_t* rend = nullptr);

// ---- large-object locators -----------------------------------------------------------------

void recInitBlobLocator(recLobLocator* loc);
void recInitClobLocator(recLobLocator* loc);
// 0; -2; -3 (value longer than 53 bytes, locator untouched); -16 (unknown
// version or a value too short for it). A special value leaves it cleared.
int recGetBlobLocator(const uint8_t* row, uint32_t n, recLobLocator* loc, uint32_t* ind, const uint8_t* end = nullptr);
int recGetClobLocator(const uint8_t* row, uint32_t n, recLobLocator* loc, uint32_t* ind, const uint8_t* end = nullptr);
// Stores the 17- or 21-byte image (setting loc->version), or the special kind.
int recPutBlobLocator(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, recLobLocator* loc, uint32_t ind);
int recPutClobLocator(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, recLobLocator* loc, uint32_t ind);

}  // namespace dak
