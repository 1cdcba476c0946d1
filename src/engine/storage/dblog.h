// The database log: the text file named by the database path with ".lg",
// shared by every process of the database and only ever appended to. Every
// message routed to the log becomes one line:
//
//   "[YYYY/MM/DD@hh:mm:ss.mmm+hhmm] " date, time and zone offset
//   "P-<pid, 10 wide> T-<thread, 5 wide>"
//   " <class> "     F fatal, W warning, I anything else
//   <user prefix>   11 characters: display name and user number, ": "
//   <number field>  8 characters: "(nnnn)" taken out of the text, or "(-----) "
//   <text>          cut so the line holds at most 592 characters
//   "\n"
//
// Before the first line of a new day (a stamp shared through the database's
// shared block, so one per day across processes) comes a date line: "\n",
// 16 blanks, the 24-character clock text, "\n". Broker and server processes
// also echo "hh:mm:ss <prefix><full text>" on standard output. Lines are
// single appending writes, so lines of different processes never mix. The
// file is created 0640 (owner and group; never world-writable).
#pragma once

#include <cstddef>
#include <ctime>

namespace dak {

struct dsmContext;

inline constexpr int DBLOG_LINE_MAX = 592;
inline constexpr int DBLOG_PREFIX_LEN = 11;
inline constexpr int DBLOG_NUMBER_LEN = 8;
inline constexpr int DBLOG_MODE = 0640;

// Opens "<dbPath>.lg" for appending: 0 or -1 (message 2257). With
// `existingOnly` (an open that only reads) a missing log is not made: 0,
// no log open, and the session writes no lines. A log the context holds
// open already is closed first.
int dbLogOpen(dsmContext* ctx, const char* dbPath, bool existingOnly = false);
// Closes the log when it is open.
void dbLogClose(dsmContext* ctx);
// Writes `text` (NUL-terminated, followed by "%F", "%W" or another class
// pair) as a log line: 0 written (or a read-only context without a log),
// -1 without an engine context, with the log closed, or when the file did
// not take the line whole. A leading newline of the text becomes a blank.
int dbLogMessage(dsmContext* ctx, char* text);
// Writes the 11-character user prefix into `out`: 11, or 0 without an
// engine context or with user type 0.
int dbLogAddPrefix(dsmContext* ctx, char* out);
// Writes `len` bytes with the retry rule of log lines: 0 when all of them
// were written, else -1 (a full disk or a too-large file said so first).
int bkWriteMessage(dsmContext* ctx, int fd, const char* text, size_t len);
// Writes the date line.
void bkWriteDate(dsmContext* ctx, int fd);

// The clock of the log lines (tests replace it); null restores the system's.
void dbLogSetClock(void (*clock)(struct timespec* now));

}  // namespace dak
