// Key strings: typed key components turned into byte strings whose plain
// unsigned bytewise order (a proper prefix first) is the order of the values,
// and back; bracket keys that delimit a find; the client's length-prefixed
// key form (Ix) and the index's escaped form (Cx); comparison. Pure
// computation over caller buffers: no locks, no shared state, no allocation.
//
// Cx component: the external bytes of the value (forms below), inverted
// when descending, escaped (0x00 -> 0x01 0xFE, 0x01 -> 0x01 0xFF, 0xFF ->
// 0xFF 0x01) and ended by 0x00; an empty external form is 0x01 0xF0 0x00.
// Special components:
//   unknown, ascending     0xFF 0xFC 0x00   above every value, below the high filler
//   unknown, descending    0x01 0xFB 0x00   below every inverted value
//   high filler            0xFF 0xFF 0x00   above everything
//   low filler             nothing; a single 0x00 when it comes first
//
// External forms (L bytes; "nibble" is the high nibble of the first byte):
//   LONG     least L (1-5) with -2^(8L-4) <= v < 2^(8L-4); nibble 4+L for
//            v >= 0, 5-L below; the other 8L-4 bits v mod 2^(8L-4). 0 is 0x50.
//   ULONG    least L (1-5 / 1-9 for ULONG64) with v < 2^(8L-4); nibble L.
//   LONG64   the LONG form for -2^32 <= v < 2^52 (up to the 8-byte forms,
//            which start 0xC0); the rest as the 64-bit varint length rule
//            gives it: 0xCF and 8 bytes, or for v < -2^32 the byte 20-L
//            (0x0E-0x0B) and the two's complement bytes.
//   BIG      nibble 8+L (L <= 6) or the byte 0xF0+(L-7) for v >= 0, nibble
//            9-L below; 0 is 0x90, -1 is 0x8F.
//   DOUBLE   the IEEE bytes big-endian, sign bit set when v >= 0, all
//            bytes inverted when negative.
//   DECIMAL  exponent byte | 0x80, digits + 1 two per nibble; see sortdec.
//   text     the bytes (at most kKeyMaxText); a descending character value
//            gets one 0x00 byte before inversion so that it sorts after its
//            own extensions.
//
// Key strings by kind (lengths big-endian unless said):
//   KEY_KIND_SHORT (3)   u16 total, u16 rest, u16 index; components at 6
//   KEY_KIND_NATIVE (5)  native u16 total; components at 2
//   any other (1, 2)     u16 L, u16 L, u16 0 (info length), 0, 0, u16 index;
//                        components at 10; L = components + 4, the key
//                        proper being the L bytes from offset 6
//
// Ix form (a key item's key string): native u16 length counting itself,
// then per component a length byte (1-238 and 240 literal, 239 escape for
// a following u16 big-endian length) and the bytes, or a code byte: 0
// empty, 251 unknown (descending form), 252 unknown (ascending form), 254
// low filler, 255 high filler; 250 (not set), 253 and the other codes above
// 240 are refused. The bytes are already in their final direction.
#pragma once

#include <cstdint>

#include "engine/record/recfield.h"

namespace dak {

struct dsmContext;

inline constexpr int kKeyBufferRoom = 4095;
inline constexpr int kKeyMaxText = 1991;   // longest text component
inline constexpr int kKeyEntryHeader = 10;  // header of kinds 1 and 2
inline constexpr int kKeyEntryRoom = 16;    // room the builder keeps for it
// The longest key (kinds 1, 2: the L of the header, the key proper from
// offset 6) a key structure holds with room for a rowid part and tag after
// it: what the builder makes from the whole buffer.
inline constexpr int kKeyMaxLength = kKeyBufferRoom - kKeyEntryHeader + 4;

// Key kinds.
inline constexpr int KEY_KIND_ENTRY = 2;
inline constexpr int KEY_KIND_SHORT = 3;
inline constexpr int KEY_KIND_NATIVE = 5;

// Results.
inline constexpr int KEY_OK = 0;
inline constexpr int KEY_REFUSED = -1;   // type or date refused, range flags differ, bad Cx bytes
inline constexpr int KEY_BADARG = -3;
inline constexpr int KEY_IXROOM = -4;    // Ix conversion out of room
inline constexpr int KEY_ROOM = -5;      // key building out of room
inline constexpr int KEY_BADOP = -6;     // unknown bracket operator
inline constexpr int KEY_BADCODE = 250;  // refused Ix code byte

// Indicator bits that decoding sets (the building flags are REC_DESCENDING,
// REC_HIGH_FILLER, REC_LOW_FILLER, KEY_UNKNOWN and REC_UNKNOWN).
inline constexpr uint32_t KEY_NOTCONVERTIBLE = 0x01;  // bad type or bad length
inline constexpr uint32_t KEY_DATERANGE = 0x02;       // date out of range
inline constexpr uint32_t KEY_UNKNOWN = 0x40;         // unknown value (also REC_UNKNOWN)
inline constexpr uint32_t KEY_UNKNOWN_DECODED = 0x140;

// Ix code bytes.
inline constexpr uint8_t KEY_IX_EMPTY = 0;
inline constexpr uint8_t KEY_IX_ESCAPE = 239;   // a u16 big-endian length follows
inline constexpr uint8_t KEY_IX_MAXLEN = 240;
inline constexpr uint8_t KEY_IX_NOTSET = 250;
inline constexpr uint8_t KEY_IX_UNKNOWN_DESC = 251;
inline constexpr uint8_t KEY_IX_UNKNOWN = 252;
inline constexpr uint8_t KEY_IX_LOW = 254;
inline constexpr uint8_t KEY_IX_HIGH = 255;

// Bracket operators.
inline constexpr int KEY_EQ = 1030;
inline constexpr int KEY_GE = 1031;
inline constexpr int KEY_GT = 1032;
inline constexpr int KEY_LE = 1033;
inline constexpr int KEY_LT = 1034;
inline constexpr int KEY_BEGINS = 6098;
inline constexpr int KEY_WHOLE = 6392;
// Range operators (two value arrays): open/closed low end, then high end.
inline constexpr int KEY_RANGE_OO = 10001;
inline constexpr int KEY_RANGE_CO = 10002;
inline constexpr int KEY_RANGE_OC = 10003;
inline constexpr int KEY_RANGE_CC = 10004;

struct dsmKey {
  uint64_t root;         // root block of the index
  uint64_t objectBlock;  // object block of the index
  int16_t index;         // index number, written into the header
  int16_t count;         // components in the component array
  int32_t area;          // area of the index
  int16_t mode;          // 0 normal, 1 and 2 during truncation
  int16_t keyLength;     // kinds 1, 2: L; kind 3: components + 2; kind 5: components
  uint8_t unknown;       // 1 when a component is the unknown value
  uint8_t unique;        // 1 for a unique index
  uint8_t word;          // non-zero for a word index
  uint8_t spare1;
  uint8_t spare2;
  uint8_t pad;
  uint8_t keystr[kKeyBufferRoom + 16];  // header and components
};

// ---- building ---------------------------------------------------------------------

// Builds a key string of `kind` from `count` components into buf (room
// bytes); clears *unknown and *length first, sets *unknown to 1 when it
// writes an unknown component. 0, -3 (null buf, unknown or length, count
// < 0, comps null with count > 0, a null component), -5 (room, header
// included, or a text longer than kKeyMaxText), -1 (type refused, a date or
// time that does not convert, a decimal outside the form's range).
int keyBuildKeystr(int kind, const recFieldValue* const* comps, int count, int room, uint8_t* buf,
                   uint8_t* unknown, int index, int16_t* length);
// keyBuildKeystr into the key's buffer (room clamped to it) with its index
// number, count, unknown flag and length; -3 for a null key.
int keyBuild(int kind, dsmContext* ctx, const recFieldValue* const* comps, int room, dsmKey* key);
// The low and high keys of a find by `op` (bracket operators take values;
// range operators values and values2 of the same count). The first
// non-zero build result, -6 unknown operator, -1 range arrays whose
// indicator words differ, -5 when KEY_BEGINS's extra byte does not fit.
int keyBracketBuild(int kind, dsmContext* ctx, int index, int count, int op,
                    const recFieldValue* const* values, const recFieldValue* const* values2,
                    int lowRoom, dsmKey* low, int highRoom, dsmKey* high);

// Component appenders: the Cx component of one value (inverted when
// `descending`) at buf + used; the new used count, or -5 when it would pass
// room.
int keyAppendLong(uint8_t* buf, int used, int room, int32_t v, bool descending);
int keyAppendUlong(uint8_t* buf, int used, int room, uint32_t v, bool descending);
int keyAppendLong64(uint8_t* buf, int used, int room, int64_t v, bool descending);
int keyAppendUlong64(uint8_t* buf, int used, int room, uint64_t v, bool descending);
int keyAppendBig(uint8_t* buf, int used, int room, int64_t v, bool descending);
int keyAppendDouble(uint8_t* buf, int used, int room, double v, bool descending);
// Also -1 for a decimal sortdec refuses.
int keyAppendDecimal(uint8_t* buf, int used, int room, const recDecimal& v, bool descending);
int keyAppendBool(uint8_t* buf, int used, int room, bool v, bool descending);
// A character value: -5 also beyond kKeyMaxText bytes.
int keyAppendTextToKey(uint8_t* buf, int used, int room, const uint8_t* text, int length,
                       bool descending);

// The most digits after the point a DECIMAL component takes.
inline constexpr int kMaxDecimalScale = 127;

// The DECIMAL external form before any inversion into out (room for
// 3 + digits / 2 bytes): its length, or -1 for digits above 9, a null digit
// pointer with digits, a scale above kMaxDecimalScale, or an exponent outside 0-127 (a value below 1e-32 or
// of 96 or more integer digits). *negative tells whether the value is below
// zero (a zero is never negative, whatever its sign byte); *needsEnd whether
// a descending component must append a 0x00 byte.
int sortdec(uint8_t* out, const recDecimal& v, bool* negative, bool* needsEnd);

// The escaping step: `length` bytes (inverted when descending) escaped and
// ended at dst + used; the bytes written, terminator included, or -5 when
// used plus them would pass room. Length 0 writes the empty form.
int keyComponentExToCx(uint8_t* dst, const uint8_t* bytes, int length, bool descending, int used,
                       int room);

// ---- decoding ----------------------------------------------------------------------

// Splits a kind-1 or kind-2 key (components from key-buffer offset 10, up to
// 6 + keyLength; count from the key) into the components (a null pointer
// skips one). Each target's flags 0x01, 0x02, 0x40, 0x80, 0x100 are
// cleared first. A high filler, a low filler, malformed bytes and a missing
// component flag 0x01. 0, -3 (null arguments, a key length outside the
// buffer), -1 when any component was flagged 0x01 or 0x02.
int keyGetComponents(const dsmKey* key, recFieldValue* const* comps);

// One Cx component in [comp, end) unescaped into out (outLen bytes); its
// external length, with *encoded the bytes consumed including the
// terminator. *flags: the caller's REC_DESCENDING says whether to invert
// back; set to KEY_UNKNOWN_DECODED for an unknown component, REC_HIGH_FILLER
// for the high filler and REC_LOW_FILLER for a bare terminator (each
// returning 0). -1 malformed or unterminated, -5 out of output room.
int keyComponentCxToEx(const uint8_t* comp, const uint8_t* end, int* encoded, uint8_t* out,
                       int outLen, uint32_t* flags);
// Encoded length of the component at comp, terminator included; -1 when
// it does not end before `end`.
int keyComponentLength(const uint8_t* comp, const uint8_t* end);

// Typed getters: the value of an external form of n bytes; 0, or -1 for
// bytes that are not the form the builder writes for that value (another
// length, a nibble or digit it never writes) or a value the type cannot
// hold. DOUBLE takes any 8 bytes; a DECIMAL of a non-negative value may
// carry the descending form's end byte.
int keyGetLong(const uint8_t* ex, int n, int32_t* v);
int keyGetUlong(const uint8_t* ex, int n, uint32_t* v);
int keyGetLong64(const uint8_t* ex, int n, int64_t* v);
int keyGetUlong64(const uint8_t* ex, int n, uint64_t* v);
int keyGetBig(const uint8_t* ex, int n, int64_t* v);
int keyGetDouble(const uint8_t* ex, int n, double* v);
// REQUIRES: v->pdigits holds REC_DECIMAL_MAX_DIGITS bytes. Leading zero
// digits are written out so that the scale never exceeds the digit count.
int keyGetDecimal(const uint8_t* ex, int n, recDecimal* v);

// ---- structures, conversion, comparison ---------------------------------------------

int keyInitStructure(int kind, int index, int count, int clearLength, int spare1, int spare2,
                     dsmKey* key);
// A key of `count` unset components: header count + 8 twice, u16 0, then
// `count` bytes 250. -3 for a null key or a count that does not fit.
int keyInitKeydb(dsmKey* key, int index, int count, int spare2);
// Converts an Ix key into the key's buffer: one key with the 10-byte
// header, or for a word index one such key per component, one after the
// other. Header bytes 4 and 5 are left as they were. Key length = end -
// buffer - 6; the unknown flag set for an unknown component. 0, -3 null
// arguments or an Ix length that cannot hold itself, -4 when the output
// passes room (-1: kKeyBufferRoom), 250 for a refused code byte or a length
// that passes the Ix key's end.
int keyConvertIxToCx(dsmKey* key, int index, int attribute, int wordIndex, const uint8_t* ixKey,
                     int room);
// The older conversion: a u16 big-endian index number, then the
// components; key length the bytes written. Results as keyConvertIxToCx.
int keyIxToCxConvert(dsmKey* key, const uint8_t* ixKey, int room);
// One Cx component back to its Ix form (length byte or code byte, then
// the unescaped bytes, no inversion); the bytes written. Trusts the
// component (the engine's own keys).
int keyConvertCxToIxComponent(uint8_t* out, const uint8_t* component);
// The checked form for keys from outside: the component lies in [component,
// end) and out has outRoom bytes; -1 malformed or unterminated, -4 out of
// room.
int keyConvertCxToIxComponentChecked(uint8_t* out, int outRoom, const uint8_t* component,
                                     const uint8_t* end);
// Kind 5: native-length strings compared from offset 2; kind 3: its
// big-endian total length, compared from offset 4; other kinds: from
// offset 4, the info-length word and the key proper (the second word's
// length). 0 equal, 2 a after b, 3 a before b (a proper prefix sorts before).
int keyCompareKeys(const uint8_t* a, const uint8_t* b, int kind);
// keyCompareKeys of kind 3.
int keyCompare(const uint8_t* a, const uint8_t* b);
// Whole components (terminators at the same place) that two kind-5 key
// strings share, at most n.
int keyEqualComps(const uint8_t* a, const uint8_t* b, int n);

}  // namespace dak
