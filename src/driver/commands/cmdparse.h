// The command-word parser: the words after -C, one at a time, into the
// utility context of the current control block (driver/commands/utlctx.h). The
// first word names the command (table `utcmds`, driver/commands/cmdwords.h); later
// words are its qualifiers and operands, read by rules of that command.
//
// Results travel in the context: commandCode is 0 after a refused word and
// tableCode is the command-table row to run (0: no valid command). A refused
// or incomplete command is a refusal with exit status kCmdRefused once it
// reaches the dispatcher; `druargStatus` tells that status from the context.
// Some words end the process (a negative bigrow count, an idxcompact
// utilisation outside 50..100, a replication word other than source or
// target, an rcodekey file that must stop the run).
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

#include "driver/commands/utlctx.h"

namespace dak {

// Exit status of a refused command word.
inline constexpr int kCmdRefused = 4;

// Consumes one command word into `u`, the utility context of the current
// control block. `dbName` is that block's database name (null when none);
// `delay` the delay option value (-zdelay, 0 when not set) that epolicy
// keeps. Problems are reported by message and by commandCode 0.
void druarg(dbutlctx& u, const char* word, const char* dbName = nullptr,
            int32_t delay = 0);

// 0 when the context holds a command the dispatcher can run (a row of the
// command table: 0 < tableCode < 162 and commandCode not 0), else
// kCmdRefused.
int druargStatus(const dbutlctx& u);

// Whether the words read leave out one the command cannot run without
// (bigrow's count): 0, or its exit status after its message. Asked once
// every word is read and before the database is opened, so that such a
// command changes nothing (an open may recover the database, take its lock
// file and write its log).
int druargMissing(const dbutlctx& u);

// The utConvCharOptns code of `word` (99 convert, 100 analyze/charscan);
// unknown: message 3684 with the word, commandCode 0, result 0.
int save_function(dbutlctx& u, const char* word);

// Message 417 with the word and the command name; commandCode 0.
void junk_arg(dbutlctx& u, const char* word);

// Roll-forward words: `code` is the word's rfOptions code (0 for a value
// word). 0 accepted, 1 refused.
int rfArgs(dbutlctx& u, const char* word, int code);

// Aimage query words: what, "by", search kind, value. 0 accepted, 1 refused.
int rfQueryArgs(dbutlctx& u, const char* word);

// Encryption-policy check of a selection or sub-command word with `code`.
// 0 accepted, 1 refused.
int epolicyArgs(dbutlctx& u, const char* word, int code);

// year:month:day:hour:minute:second as local time, in seconds of the epoch;
// 0 after a message when refused (see the catalogue, 6636 to 6654).
time_t stringToTime(const char* text);

// Copies the leading digits of `text` (up to the next ":" or the end) into
// `out` (NUL-terminated, at most outSize - 1 digits). Returns their count,
// 0 when the text is empty or starts with ":" or a non-digit; *atEnd tells
// whether the text ended there.
int nextTimeComponent(char* out, size_t outSize, const char* text, bool* atEnd);

}  // namespace dak
