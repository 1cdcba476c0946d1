// Startup-option parsing: the words of the command line, of parameter files
// and of tool-form command lines, read through the option table
// (driver/options/dashkws.h) into the process-wide settings (driver/options/argglobals.h)
// and one control block per database (driver/dbctl.h).
//
// Word rules: an option word begins with "-" and is found by the dash
// lookup (longest accepted prefix, exact case). An option that takes a value
// takes the rest of its own word when there is one ("-B1000"), else the
// next word; the rest of a no-value option's word is read again as a
// further option word ("-1RO" is -1 then -RO). A bare word is a command word
// after -C, the AS keyword, or the database name when the block being built
// has none; a further -db starts a new block (which the utility's start-up
// refuses). A -C after a command word is refused (17139).
//
// Secrets: the values of the secret-bearing options (driver/options/secretopts.h)
// are copied, then blanked in the word itself, and every record of the
// options shows them as "******".
//
// Results: 0 when every word was accepted; 1 at the first refused word or
// failed option, its message issued. A failed option leaves the block as it
// was.
#pragma once

#include <cstdint>
#include <string>

#include "driver/dbctl.h"
#include "driver/options/dashkws.h"
#include "runtime/keyword.h"

namespace dak {

// Parse flags (drargs, drcargs, drpfile).
inline constexpr int DRA_REQUIRE_DB = 0x0001;  // drcargs: a database must be named
inline constexpr int DRA_NOSKIP = 0x0002;      // words begin at the first element
inline constexpr int DRA_PERDB = 0x0004;       // only per-database options
inline constexpr int DRA_FIRST = 0x0008;       // first parse of the process
inline constexpr int DRA_CURRENT = 0x0020;     // build on the current block
inline constexpr int DRA_NORECORD = 0x0100;    // no start-up string, no start-up file
inline constexpr int DRA_KEEPEMPTY = 0x0200;   // drcargs: keep a block without names
inline constexpr int DRA_KEEP = 0x0400;        // keep values already set
inline constexpr int DRA_PFILE = 0x0800;       // the words come from a -pf file

inline constexpr size_t kMaxWordLen = 300;  // longest word of a parse

// Parse state.
extern int Cmode;             // -C given: bare words are command words
extern int QAmode;            // -QA given
extern int RejectPassPhrase;  // a parameter file is being read
extern char curarg[DASHOPT_BUFSIZE];  // the option as typed
extern dbctl* pdbc;           // the control block being built (null: none)
extern int startParamProcess; // 1 until the first complete parse

// Parses the null-terminated `words`.
int drargs(char** words, int flags);
// Applies one option (its value already read and checked); 0, or 1 when the
// option failed. Unknown codes: message 1610 and 0.
int handlearg(const kwtbl* row, int32_t ivalue, char* svalue, int flags);
// Final checks of the process-wide settings after a complete parse.
int drcargs(int flags);
// Completes one database's parameters before it is opened; 1 when its name
// is invalid.
int drcdbargs(dbctl* b);

// Records an option in the block's per-database parameter string.
void drdbparam(int rowFlags, const kwtbl* row, dbctl* b, int flags, const char* value);
// Records an option in the start-up parameter string.
void drStartParamStr(int rowFlags, const kwtbl* row, const char* value);
// Mode 0 restarts the string with `text`; 1 appends "," and it; 2 " " and it.
void drAddParamToStr(const char* text, int mode);
// The start-up parameter string.
const std::string& drGetStartParamStr();

// The first prime of the table at least n, or the last prime.
int32_t drgetprime(int64_t n);
// The number `text` given for `what` (an option, a tool's option, a
// command word's command), read whole as option values are: decimal with an
// optional sign, or hexadecimal after "0x". 0 with *out set when it lies in
// low..high; else 1 after 11996 (not a number, or no text) or 17104.
int drNumberWord(const char* text, const char* what, int32_t low, int32_t high, int32_t* out);
// A valid database block size for n (messages 5991, 5992, 5993 when not).
int32_t drVerBlksz(int32_t n);
// Applies one of the -r* restriction options.
void drrestr(int code);
// Without its enclosing double quotes (first and last character) when the
// text begins with one; else the text itself.
char* drUnQuote(char* text);

// Starts a process's parse state afresh: no blocks, no modes, an empty
// start-up string, every setting at its default (start-up and tests).
void drresetparse();

}  // namespace dak
