// Decimal arithmetic on typed items of the decimal type: add, multiply,
// divide, round and normalise; conversion from and to floating point; and
// the text and byte forms that values from outside the process arrive in.
//
// Value-area format of a decimal item (type DT_DECIMAL), the item's value
// length being 3 + n:
//   byte 0        sign: 1 for zero or positive, 0 for negative
//   byte 1        n, the number of digits
//   byte 2        scale: how many of the n digits follow the decimal point
//   bytes 3..3+n  the digits 0-9, one per byte, most significant first
// The value is the digits read as an integer, divided by ten to the scale,
// negated for sign 0. Leading and trailing zero digits are allowed (sums keep
// their full width until rounded), and the scale may exceed n (the missing
// digits are leading zeros). A value has at most kDecMaxDigits digits once
// rounded; intermediate results may be wider, up to 255 digits and the
// item's value-area size.
//
// Divisions keep P + 1 digits after the point, P being the session's
// division precision (`pc->divPrecision`, runtime/common.h); callers round
// the quotient to P. Conversions from floating point use the same P.
//
// An operand with the unknown value (a non-zero low 7 bits of the item's
// flag word) makes the result of an operation unknown; rounding leaves it
// alone. Every routine leaves its result item unchanged when it fails.
//
// Failures are numbered messages: 536 (more than 50 digits, or a result too
// wide for its item) and 2843 (division by zero in ANSI SQL mode), both with
// their SQL state; 69 (a sum wider than the 77-digit work area or than its
// item); 86 (a floating-point value that cannot become a decimal).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/ditem.h"

namespace dak {

inline constexpr int kDecMaxDigits = 50;   // digits of a rounded value
inline constexpr int kDecWorkDigits = 77;  // widest sum
inline constexpr int kDecHeader = 3;       // sign, n, scale

// Rounds half away from zero to `places` digits after the point (negative
// counts as 0), then drops trailing zeros after the point and leading zeros
// before it. 0; 2 after message 536 when more than 50 digits remain.
int fmdrnd(ditem* dec, int places);

// a = a + b (for a - b the caller flips b's sign byte). The result has the
// larger scale and the width of the larger integer part plus that scale
// plus 2, leading zeros included. 0; 1 after message 69.
int fmplusd(ditem* a, const ditem* b);

// a = a times b: na + nb digits, the sum of the scales. 0; 2 after message
// 536 when the product does not fit 255 digits or a's value area.
int fmmultd(ditem* a, const ditem* b);

// a = a / b, truncated to P + 1 digits after the point (at least P + 1
// digits, scale P + 1). A zero divisor: in ANSI SQL mode (or when the SQL
// client asks for it) message 2843 and -1; otherwise a becomes unknown
// (flag value 2) and the result is 0. 2 after message 536 when the quotient
// does not fit 255 digits or a's value area.
int fmdivd(ditem* a, const ditem* b);

// Removes leading and trailing zero digits: the item is left holding the
// mantissa as an integer (scale 0) and the result is the power of ten of its
// last digit (the value is the mantissa times ten to the result). A value
// without non-zero digits is left without digits and gives 0.
int fmdecnorm(ditem* dec);

// The decimal nearest below |value| at P + 1 digits after the point, with
// value's sign, rounded to P digits (half away from zero) into `out` (made a
// decimal item). 0; 1 after message 86 (the unknown-value marker
// 3.4028234663852886e38, a NaN, or a result too wide for out's value area;
// `name` is put into the message, the value itself when null) or 536 (more
// than P + 50 digits, or more than 50 after rounding).
int ftod(ditem* out, const char* name, double value);

// The value as a double: the digits accumulated times 10 plus digit, divided
// by 10 once per digit after the point, negated for sign 0. 0 for unknown.
double dtof(const ditem* dec);
// The same, also stored at *out.
double dtofp(const ditem* dec, double* out);

// ---- text and byte forms ------------------------------------------------------

// Parses [+-]digits[.digits] (at least one digit; no blanks) into `out`,
// keeping the digits as written (leading and trailing zeros too). 0, or -1
// when the text is malformed, has more than 255 digits or does not fit out's
// value area (out is then unchanged).
int decFromText(ditem* out, const char* text, size_t length);

// Checks a decimal value area from outside the process (`length` bytes at
// p, the format above; bytes after the digits are ignored) and copies it
// into `out`. 0, or -1 when the sign is not 0 or 1, a digit is above 9, the
// bytes end early or out's value area is too small (out is then unchanged).
int decFromBytes(ditem* out, const uint8_t* p, size_t length);

// Writes the value as text: "-" for sign 0, the integer digits as stored (or
// "0" when there are none), then "." and exactly `scale` digits when the
// scale is non-zero; "?" for the unknown value. Returns the length written
// (a NUL follows), or -1 when `size` is too small.
int decToText(const ditem* dec, char* buf, size_t size);

// The SQL standard's state of a failed numeric routine (the five-character
// state read as a base-36 number) goes to a hook the driver fills at
// start-up with its SQL-state routine; null: the state is not kept.
inline constexpr int32_t kSqlStateOutOfRange = 3452547;  // "22003"
inline constexpr int32_t kSqlStateDivByZero = 3452582;   // "22012"
using FmSqlStateFn = void (*)(int32_t state);
void fmSetSqlStateHook(FmSqlStateFn fn);

}  // namespace dak
