// Byte-string primitives: length, copy, bounded copy, padding, clearing,
// filling, overlapping moves, byte and byte-set search, counting, blank and
// whitespace trimming and digit tests over NUL-terminated byte strings.
//
// Two families:
//   - library routines (plain names) follow the session code page
//     (runtime/cpattrib.h): in a multibyte session they step over a lead byte
//     and its trailing bytes as one unit, never leave half a character at
//     the end of a bounded copy, and compare a byte that could be part of a
//     multibyte character only at character starts;
//   - engine routines (`dbut_` names) treat every byte as a character.
// Multibyte walks stop at a NUL even when it falls inside a character, so no
// routine reads past a string's terminator or past a given byte count.
// Lengths and counts are signed 32-bit; a negative count acts as 0.
#pragma once

#include <cstdint>

namespace dak {

// --- length, copy and move ---

int stlen(const char* s);
int dbut_stlen(const char* s);
char* term(char* s);  // address of the terminating NUL
const char* term(const char* s);
char* dbut_term(char* s);

// Copies s with its NUL; returns the address of the NUL in d (to chain).
char* p_stcopy(char* d, const char* s);
char* dbut_p_stcopy(char* d, const char* s);
// Copies the bytes of s without the NUL; returns the address after them.
char* stmove(char* d, const char* s);
char* dbut_stmove(char* d, const char* s);
// Copies bytes of s while d is below `end`; no NUL; returns the address
// after the last byte written.
char* stemov(char* d, const char* s, const char* end);

// Copies at most n bytes of s and always writes a NUL (d needs n + 1 bytes).
// A multibyte character cut at the end is dropped. Returns the bytes kept.
int stncop(char* d, const char* s, int n);
int dbut_stncop(char* d, const char* s, int n);  // no multibyte cut
// As stncop, but a character cut at the end when n ran out is replaced by
// `fill` (then the NUL); fill 0 just ends the string. Returns bytes kept.
int utdbncop(char* d, const char* s, int n, char fill);
// Copies at most n bytes, stopping before the NUL of s; writes no NUL except
// over the first byte of a character cut at the end. Returns the address
// after the last byte kept.
char* stnmov(char* d, const char* s, int n);
void dbut_stnmov(char* d, const char* s, int n);
// stncop of at most n bytes, then blanks up to n and a NUL at d[n]; returns n.
int stnpad(char* d, const char* s, int n);

// Overlap-safe move of n bytes (n 32-bit words for dbut_utblkcp).
void dbut_bufcopl(void* d, const void* s, int n);
void dbut_utblkcp(uint32_t* d, const uint32_t* s, int n);
// Moves the bytes [start, end) by `shift` places (up when positive).
// REQUIRES: the destination range lies inside the caller's buffer.
void dbut_bufmov(char* start, char* end, int shift);

// --- clearing and filling ---

void stnclr(void* b, int n);
void dbut_stnclr(void* b, int n);
void dbut_stnclr64(void* b, uint64_t n);
// Sets n bytes to c; returns the address after the last byte written.
char* chrcop(char* b, char c, int n);
char* dbut_chrcop(char* b, char c, int n);
// n blanks, NUL-terminated, inside the process's blank buffer (allocated on
// first use, before threads share it); n is taken as a 16-bit value and
// limited to 0..512. Not to be written through; invalid after utblnks_free.
const char* utblnks(int n);
void utblnks_free();

// --- search and count ---

// First occurrence of byte c, or null (c == 0 finds the terminator).
char* scan(const char* s, char c);
char* dbut_scan(const char* s, char c);
// First occurrence of c within n bytes (the buffer need not hold a NUL).
char* scann(const char* b, char c, int n);
char* dbut_scann(const char* b, char c, int n);
// 1-based byte position of c in s, 0 when absent.
int chidx(char c, const char* s);
// 1-based position of the first one-byte character of s that is in `set`.
int chsidx(const char* set, const char* s);
int dbut_chsidx(const char* set, const char* s);
// 1-based byte position of the character at `ch` (all its bytes) in s.
int utChIdx(const char* ch, const char* s);
// First of the n bytes that differs from c, or null.
char* chrcmp(const char* b, char c, int n);
// Last of the first n bytes that differs from c, scanning backward; when all
// equal c, the address one before b (compare or subtract only, never read).
char* chrrcm(const char* b, char c, int n);
int chrcnt(char c, const char* s);          // leading bytes equal to c
int occurns(const char* set, const char* s);  // bytes of s found in set
// Copies s with its NUL into d; returns how often *c occurs in s after its
// first byte.
int copy_n_count(char* d, const char* s, const char* c);

// --- blanks, whitespace and digits ---

int dblank(char* s);  // trailing 0x20 become NULs; returns the new length
int dbut_dblank(char* s);
void dlblank(char* s);  // drops leading 0x20 by moving the rest down
void dbut_dlblank(char* s);
// Trailing whitespace becomes NULs; returns the first non-whitespace byte.
char* trim(char* s);
int isAllWhiteSpace(const char* s);
int IsNumeric(const char* s);  // non-empty and all "0".."9"
int isNum(const char* s);      // non-empty and all isdigit
int dbut_stnIsNum(const char* b, int n);  // 1 also for n <= 0

// --- placeholders for function tables ---
void utVoidNoOp();
int utIntNoOp();
void* utPointerNoOp();

}  // namespace dak
