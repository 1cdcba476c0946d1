// Pattern matching, substring search and replacement, and "!"-separated
// multi-line labels.
//
// Library routines work in characters of the session code page
// (runtime/cpattrib.h): a lead byte and its trailing bytes are one unit and,
// where case is ignored, are folded with `capscopn` (multibyte units) or
// `GlobalUptable` (single bytes). The `dbut_` copies work on bytes with the
// engine's fixed Latin-1 tables.
//
// Wildcards (`ststar`): "*" any run of characters, "." any one character,
// "\" or "~" makes the next byte literal. SQL LIKE (`stsqlstr`): "%" any
// run, "_" any one character, the escape byte (0: none) before "%", "_" or
// itself. Labels: a single "!" separates lines, "!!" stands for one "!".
#pragma once

#include <cstddef>

namespace dak {

// 1 when the whole text matches the wildcard pattern, else 0.
int ststar(const char* text, const char* pattern, int exact);
// As ststar, but "." is an ordinary byte up to the first "*".
int ststaronly(const char* text, const char* pattern, int exact);
int dbut_ststar(const char* text, const char* pattern, int exact);
// Privilege patterns: case always ignored; a "*" must cover at least the
// rest of a non-empty text unless it ends the pattern; with firstHash a
// leading "#" of the pattern is skipped.
int stprvstr(const char* text, const char* pattern, int firstHash);
// 1 match, 0 no match, -1 a misused escape byte anywhere in the pattern
// (message 5109 with the pattern).
int stsqlstr(const char* text, const char* pattern, char escape, int exact);

// 1 when the text without surrounding blanks, tabs, line feeds and carriage
// returns, lower-cased, equals the (lower-case) keyword.
int stmatch(const char* text, const char* keyword);
int dbut_stmatch(const char* text, const char* keyword);

// 1-based character position of the first / last (overlapping) occurrence,
// 0 when absent or the pattern is empty.
int stidx(const char* text, const char* pattern, int exact);
int stidxlong(const char* text, const char* pattern, int exact);
int stridx(const char* text, const char* pattern, int exact);
int stLRidx(const char* text, const char* pattern, int exact, int first);
// 1-based byte position of the first occurrence, 0 when absent or empty;
// with exact clear both buffers are upper-cased in place first.
int dbut_stidx(char* text, char* pattern, int exact);

// Replaces every `from` byte by `to` in place; returns the count.
int strsub(char* s, char from, char to);
// Replaces, within [start, end) of the NUL-terminated buffer at `start`
// whose capacity is `room` bytes, each occurrence of search[i] by repl[i]
// (null-terminated lists, first match in list order wins; replacements are
// not searched again). Returns the new end, or null when a replacement did
// not fit: the buffer then holds the replacements made so far and stays
// terminated.
char* strsubs(char* start, char* end, const char* const* search, const char* const* repl,
              size_t room);

// Labels.
int labwidth(const char* label);
int labdepth(const char* label);
const char* nthlab(const char* label, int n);
int nlablen(const char* label, int sepFlag);
int labcopy(char* dest, const char* label, int sepFlag);

}  // namespace dak
