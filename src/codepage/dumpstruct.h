// Record serialiser: writes a record to bytes and reads it back field by
// field under a field table, in the portable big-endian forms of
// byteorder.h. Used for records that travel in files (dump headers, the
// schema cache file).
//
// Dumped layout (all 16-bit values big-endian):
//   0  table identifier (signed)
//   2  header length, always 6
//   4  body length (0 to 65535)
//   6  body: the dumped fields in table order (below)
// A null record dumps the header alone with body length 0.
//
// Field table: rows of `utStructField`; each row stands for `count`
// consecutive fields of one kind, each `size` bytes in the record; the
// record position advances by `size` after each. Kind 127 ends the table.
//   kind  record field                          dumped form
//   1     text of `size` bytes                  its bytes (converted to the
//                                               session code page on load)
//   2     raw bytes of `size`                   its bytes
//   3     16-bit integer                        2 bytes
//   4     32-bit integer                        4 bytes
//   5     pointer to a terminated text or null  16-bit length (-1 for
//                                               null), bytes, no terminator
//   6     one byte                              that byte
//   7     pointer to a block of `blockLength`   16-bit length (-1 for null),
//         bytes, or null                        bytes when the length > 0
//   8     64-bit integer                        8 bytes
//   126   filler                                nothing
//
// Results: bytes written or consumed, or one of the negative codes below.
#pragma once

#include <cstdint>

#include "codepage/convert.h"
#include "runtime/stpool.h"

namespace dak {

inline constexpr int32_t UT_DS_SHORT_BUFFER = -1002;  // dump: no room for a field
inline constexpr int32_t UT_DS_BAD_HEADER = -1003;    // load: header length not 6
inline constexpr int32_t UT_DS_SHORT_INPUT = -1004;   // load: fewer bytes than stated
inline constexpr int32_t UT_DS_NO_MEMORY = -1005;     // load: the pool is exhausted
inline constexpr int32_t UT_DS_SIZE_MISMATCH = -1006; // fields do not add up to the record
inline constexpr int32_t UT_DS_WRONG_TABLE = -1007;   // load: another table's record
inline constexpr int32_t UT_DS_BAD_KIND = -1008;      // a kind outside the table
inline constexpr int32_t UT_DS_NOT_CONVERTED = -1009; // load: a text could not be converted
inline constexpr int32_t UT_DS_BAD_LENGTH = -1010;    // load: a stored length below -1

inline constexpr uint8_t UT_DS_END = 127;
inline constexpr uint8_t UT_DS_FILLER = 126;

// One row of a field table.
struct utStructField {
  uint8_t kind;         // 1 to 8, 126 filler, 127 end of table
  uint8_t count;        // consecutive fields of this kind
  uint8_t size;         // bytes of each field in the record
  uint8_t spare;
  int16_t blockLength;  // kind 7: length of the pointed-to block
};
static_assert(sizeof(utStructField) == 6, "a field-table row is 6 bytes");

struct utStructDesc {
  int16_t tableId;               // first header value of the dumped form
  int16_t recordSize;            // bytes of the record in memory
  const utStructField* fields;   // ends with a row of kind 127
};

// Dumps record (may be null) into buffer of length bytes; answers the total
// length written, -1002 when the buffer is shorter than 6 bytes or than the
// next field (a kind-5 text longer than 32767 bytes cannot be dumped either),
// -1008 for an unknown kind, -1006 when the table does not add up to the
// record size. The header is written last, on success only.
int32_t utDumpStruct(uint8_t* buffer, int32_t length, const void* record, const utStructDesc* desc);

// Loads a dumped record from length bytes of buffer. *record null: a
// cleared record of the record size is taken from pool (st_getnf) and
// stored in *record on success. Texts of kind 5 and blocks of kind 7 get
// fresh pieces from pool (st_getdnf). Kind-1 and kind-5 texts are converted
// with conversion (a null handle converts nothing): a kind-1 text must fit
// its field once converted, a kind-5 text gets a piece of its converted
// length and its NUL; a text whose conversion fails or does not fit gives
// -1009, never a cut text. The fields are filled in a copy: a failed load
// leaves the caller's record as it was. Answers the bytes consumed (body length + 6), 6 for an empty
// body (the record is left alone), or -1004 (input shorter than its header
// or a field runs past the stated body), -1007 (another table), -1003 (bad
// header length), -1005 (no memory), -1006 (table does not add up),
// -1008 (unknown kind), -1009 (a conversion failed), -1010 (a text or
// block length below -1, which no dump writes). Reads stay inside
// the stated body; the table is checked before the record is touched (a
// field smaller than its kind's value gives -1006). A kind-7 block is at
// least blockLength bytes, zero-filled past the stored length.
int32_t utLoadStruct(const uint8_t* buffer, int32_t length, void** record,
                     const utStructDesc* desc, stpool* pool, ccConvHandle conversion);

}  // namespace dak
