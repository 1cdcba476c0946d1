// Row images: formatting, walking and finding fields, vectors, the skip
// table, replacing a field in place, adding and dropping columns, and the
// table number. The byte format is in row_format.h.
//
// Every operation works in the caller's buffer and allocates nothing. Row
// lengths are the caller's 32-bit count, updated in place; a result of -1
// (REC_NOROOM) sets it to the length that would have been needed and leaves
// the row unchanged (recSkipUpdate keeps the additions it completed).
//
// Ends: a finder given an end address never reads at or past it and finds
// only fields that lie wholly before it; with a null end it trusts the
// ENDREC byte and the lengths in the row (rows the engine built itself).
// Writers take the end from the row length they are given.
#pragma once

#include <cstdint>

#include "engine/record/row_format.h"

namespace dak {

// Result codes of the row and field operations.
inline constexpr int REC_OK = 0;
inline constexpr int REC_NOROOM = -1;        // buffer too small; length needed returned
inline constexpr int REC_NOFIELD = -2;       // no such field or element
inline constexpr int REC_CUT = -3;           // value longer than the buffer: truncated copy
inline constexpr int REC_DATE_YEAR0 = -4;    // date with year 0 (or out of the calendar)
inline constexpr int REC_DATE_MONTH = -5;    // month outside 1-12
inline constexpr int REC_DATE_DAY = -6;      // day 0 or past the month's end
inline constexpr int REC_DATE_CAL = -7;      // calendar letter neither 'g' nor 'j'
inline constexpr int REC_BADINDICATOR = -8;  // indicator none of 0, 256, 512, 1024, 2048
inline constexpr int REC_BADTYPE = -9;       // type code 0 or above 19
inline constexpr int REC_SUBSTR_ROOM = -10;  // substring buffer smaller than wanted
inline constexpr int REC_BADLOCATOR = -16;   // stored locator of unknown version or short
inline constexpr int REC_DIFFER = -17;       // recFieldCompare: fields differ
inline constexpr int REC_DROPPED = -18;      // recFieldCompare: a field is FREEPOS
inline constexpr int REC_BADDECIMAL = -19;   // stored decimal with a half byte that is no digit
inline constexpr int REC_BADTABLE = -20;     // table number outside 16 bits

// A vector or row whose content would not fit its u16 length, or a change
// that would move a field a skip-table entry names (or would name) more than
// 65535 bytes past field 1: never fits.
inline constexpr uint32_t REC_NEVERFITS = 0xFFFFFFFFu;

// ---- formatting ----------------------------------------------------------------

// Writes `fieldCount` VUNKNOWN fields and ENDREC, after a skip table when
// there are 16 or more. Returns the row length; writes nothing when it
// exceeds `bufSize` (a null buffer with size 0 only computes it).
uint32_t recFormat(uint8_t* buf, uint32_t bufSize, uint16_t fieldCount);
// recFormat and the header: field 1 is the table number for a number with
// bit 15 set, else the header vector (version 0, the table number, the field
// count). 0, -1 (length needed in *rowLen), -2 when fieldCount is 0, or
// REC_BADTABLE for a number outside 16 bits (nothing written).
int recRecordInit(int32_t tableNum, uint8_t* buf, uint32_t bufSize, uint32_t* rowLen,
                  uint16_t fieldCount);
// recRecordInit, then REC_TBLVERS = schemaVersion for table numbers from 1.
int recRecordNew(int32_t tableNum, uint8_t* buf, uint32_t bufSize, uint32_t* rowLen,
                 uint16_t fieldCount, int32_t schemaVersion);
// recFormat, then field 1 = the table number as a plain field.
int recRecordInitNVers(int32_t tableNum, uint8_t* buf, uint32_t bufSize, uint32_t* rowLen,
                       uint16_t fieldCount);

// ---- walking (no checks: the caller knows the field lies in the row) -----------

// Field 1: past the skip table when the row begins with one.
const uint8_t* recFieldFirst(const uint8_t* row);
uint8_t* recFieldFirst(uint8_t* row);
// Data length: the kind for 0-229, the u16 for LONGFLD, SKIPTBL, VECTOR; else 0.
uint32_t recFieldLength(const uint8_t* field);
// Bytes before the data: 3 for LONGFLD, SKIPTBL, VECTOR; 0 for an empty
// short field; 1 otherwise.
uint32_t recFieldPrefix(const uint8_t* field);
// The whole field (UNFETCHED_N counts as its one kind byte here).
uint32_t recFieldSize(const uint8_t* field);
inline const uint8_t* recFieldNext(const uint8_t* field) { return field + recFieldSize(field); }

// ---- finding -------------------------------------------------------------------

// Field n (from 1), or null: absent, past ENDREC or `end`, unfetched, or
// (with an end) running past it.
const uint8_t* recFindFieldKnowEnd(const uint8_t* row, uint32_t n, const uint8_t* end);
uint8_t* recFindFieldKnowEnd(uint8_t* row, uint32_t n, const uint8_t* end);
// Field n found by stepping on from `from`, known to be field `fromN` (1 <= fromN
// <= n) of the same row: the finder's answer without the walk up to `from`.
uint8_t* recFindFieldFrom(uint8_t* from, uint32_t fromN, uint32_t n, const uint8_t* end);
inline const uint8_t* recFindField(const uint8_t* row, uint32_t n) {
  return recFindFieldKnowEnd(row, n, nullptr);
}
// Element m (from 1) of a VECTOR field, or null (not a vector, no such
// element). The walk never leaves the vector's content, nor passes `end`.
const uint8_t* recFindArrayElement(const uint8_t* vector, uint32_t m, const uint8_t* end = nullptr);
uint8_t* recFindArrayElement(uint8_t* vector, uint32_t m, const uint8_t* end = nullptr);
// Fields before ENDREC or the row length (an UNFETCHED_N run counts N).
uint32_t recFieldCount(const uint8_t* row, uint32_t rowLength);

// ---- changing in place ---------------------------------------------------------

// Moves the bytes from the field's end to the row's end by delta, adjusting
// the skip table first. REQUIRES: the buffer holds rowLength + delta bytes.
uint8_t* recFieldShift(uint8_t* row, uint32_t rowLength, uint8_t* field, int32_t delta);
// Adds delta to every skip entry whose target lies after the field's start.
void recSkipShift(uint8_t* row, const uint8_t* field, int32_t delta);
// Adds the skip entries (and the table) the row's fields now call for;
// *growth receives the bytes added. 0, or -1 (see the top comment); -1
// with REC_NEVERFITS and nothing added when an entry could not reach its
// field.
int recSkipUpdate(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t* growth);
// Replaces the field with `newField` (a complete field). Returns the new row
// length and changes nothing when it exceeds bufSize (REC_NEVERFITS when
// a skip entry would lose its field).
uint32_t recUpdate(uint8_t* row, uint32_t rowLength, uint32_t bufSize, uint8_t* field,
                   const uint8_t* newField);
// The same for one element of a VECTOR field: the vector's length and both
// skip tables follow. REC_NEVERFITS when the content would pass 65535 bytes.
uint32_t recUpdateArray(uint8_t* row, uint8_t* vector, uint32_t rowLength, uint32_t bufSize,
                        uint8_t* element, const uint8_t* newElement);
// Turns the field into a VECTOR of `count` unknown elements; the new row
// length as recUpdate (REC_NEVERFITS when the content passes 65535 bytes).
uint32_t recFormatARRAY(uint8_t* row, uint32_t rowLength, uint32_t bufSize, uint8_t* field,
                        uint16_t count);
// recFormatARRAY on field n: 0, -1 (needed length in *rowLen), -2.
int recInitArray(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint16_t count);
// Growth of a one-byte field turned into a vector of `count` elements.
uint32_t recGetArraySize(uint16_t count);

// Appends `count` VUNKNOWN fields at *rowLen (the end of the last field,
// ENDREC excluded: the caller terminates the row), raises REC_TBLFLDCOUNT
// and completes the skip table. 0, -1, or the count store's failure.
int recAddColumns(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t count);
// Replaces field n with FREEPOS: 0, or -2.
int recDropColumn(uint8_t* row, uint32_t n, uint32_t* rowLen);

// The 16-bit table number, sign-extended: REC_TBLNUM of the header vector,
// else field 1; 0 when unknown or absent.
int32_t recGetTableNum(const uint8_t* row, const uint8_t* end = nullptr);
// Stores it at the same place; results as recPutLONG, or REC_BADTABLE for a
// number outside 16 bits (the row unchanged).
int recSetTableNum(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, int32_t tableNum);

}  // namespace dak
