// File I/O below the stream layer: open and create with a file-name check,
// close, positioned and sequential reads and writes, seeks and truncation,
// each retried on interrupted system calls.
//
// Two families with the same behaviour:
//   - the library family (`utopen`, `readit`, `writeit`, `seekto` ...)
//     reports failures as numbered messages and keeps the open-file name
//     registry (`drFileIDTable`) current; names ending in `dll` take the
//     process context, the plain names pass `pgc`; a name with a "b" infix
//     takes a report flag, its twin without it always reports;
//   - the engine family (`dbut_ut*`) issues no message, returns 0 or a -300xx
//     code, hands errno back through an out-parameter and counts the bytes
//     it moves in `diskReadBytes` / `diskWriteBytes`.
//
// Every system call goes through the table `utIo`, so tests can make a call
// fail, return short or be interrupted, and the retry and report paths run.
//
// Open option bits (the last integer argument of the opens): 0x01 report a
// failure, 0x02 (create only) give the new file to the real user and group,
// 0x40 synchronous data writes (O_DSYNC), 0x80 ignored.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/lgstate.h"

namespace dak {

struct globcntxt;  // the process context (globals.h)
struct filex;      // a buffered stream (stream.h)
struct dbpub;      // a database's startup parameters (driver/dbctl.h)

// ---- the system-call table -------------------------------------------------

struct UtIoFuncs {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t off);
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t off);
  off_t (*lseek)(int fd, off_t off, int whence);
  int (*ftruncate)(int fd, off_t len);
  int (*fsync)(int fd);
  int (*fdatasync)(int fd);
};

// The table every routine of this module calls through. Tests may replace
// entries (and must restore them with `utIoReset`).
extern UtIoFuncs utIo;
// Puts the operating system's calls back into every entry.
void utIoReset();

// ---- option bits and codes -------------------------------------------------

inline constexpr int UTOPEN_REPORT = 0x01;
inline constexpr int UTOPEN_REALUSER = 0x02;
inline constexpr int UTOPEN_DSYNC = 0x40;
inline constexpr int UTOPEN_IGNORED = 0x80;
// Opens only a regular file: a FIFO, device, socket or directory is refused
// at once (never waited on) with errno UT_ENOTREG; the open itself does not
// block, and the descriptor is blocking again when it is returned.
inline constexpr int UTOPEN_REGULAR = 0x100;
inline constexpr int UT_ENOTREG = 4096;  // not a system errno: see UTOPEN_REGULAR
// For dbut_utOsOpen: a named pipe or a socket is refused at once with errno
// UT_ENOTREG instead of waiting for its other end; a regular file, a device
// or a folder opens as without it, its descriptor blocking.
inline constexpr int UTOPEN_NOWAIT = 0x200;
// "%s is not a regular file; it is not read": the refusal of UTOPEN_REGULAR.
inline constexpr int kMsgNotRegularFile = 17102;

inline constexpr int DBUT_SEEK_ERROR = -30002;       // absolute seek failed
inline constexpr int DBUT_SEEKREL_ERROR = -30003;    // relative seek failed
inline constexpr int DBUT_GETOFF_ERROR = -30004;     // position unreadable
inline constexpr int DBUT_READ_ERROR = -30005;       // short or failed read
inline constexpr int DBUT_WRITE_ERROR = -30006;      // write/truncate failed
inline constexpr int DBUT_FILE_TOO_LARGE = -30013;   // EFBIG, sequential
inline constexpr int DBUT_DISK_FULL = -30014;        // ENOSPC, sequential
inline constexpr int DBUT_BAD_FILENAME = -30018;     // forbidden byte in name
inline constexpr int DBUT_PHRASE_TOO_LONG = -30032;  // phrase filled buffer
inline constexpr int DBUT_PHRASE_READ_FAILED = -30033;  // errno says why

inline constexpr int kUtRetries = 100;  // EINTR retries of reads and seeks

// How long the opens wait, trying again every 10 ms, for a file that keeps
// answering EAGAIN (a lease): -1, the system's lease-break time and a
// second; tests set it shorter.
extern int utLeaseWaitMs;

// Bytes moved by successful engine-family reads and writes. Updated without
// ordering; they serve statistics only.
extern std::atomic<int64_t> diskReadBytes;
extern std::atomic<int64_t> diskWriteBytes;

// ---- file names -------------------------------------------------------------

// 0, or -1 when the name holds "?", "*", tab or newline outside a multibyte
// character of the session code page. An empty name passes.
int utCheckFname(const char* path);
// The same on plain bytes: 0 or -30018.
int dbut_utCheckFname(const char* path);

// ---- open and close ---------------------------------------------------------

// Opens `path`; `mode` -1 means no creation mode. Retries EINTR until the
// interrupt flag is set. A file under another program's lease (EAGAIN) is
// waited for: blocking when the open was made non-blocking here only,
// else (the caller asked O_NONBLOCK, which keeps a named pipe from holding
// it) by tries 10 ms apart for as long as the system gives a lease holder
// (its lease-break time and a second), then EAGAIN. Returns the descriptor
// or -1 (message 43 with option bit 0x01; errno is the open's).
int utopendll(const char* path, int flags, int mode, int opts, globcntxt* gc);
int utopen(const char* path, int flags, int mode, int opts);
// Creates (write-only, truncated) with `mode`; message 609 on failure with
// option bit 0x01.
int utcreatdll(const char* path, int mode, int opts, globcntxt* gc);
int utcreat(const char* path, int mode, int opts);
// Closes and forgets the descriptor's name; returns close's result.
int utclose(int fd);

// fsync, or fdatasync when `dataOnly`, of `fd`, called again when a signal
// interrupts it (kUtRetries times in a row at most): an interruption is no
// failure to reach the disk. 0, or -1 with errno.
int utSync(int fd, bool dataOnly);
// Flushes the folder that holds `path` (its text up to the last slash; "."
// without one), so that a name made, renamed or removed there outlives a
// power loss. 0, or -1 with errno.
int utSyncFolderOf(const char* path);

// Engine twins: -1 on failure with errno in `*err`; `*err` is 0 on success.
int dbut_utOsOpen(const char* path, int flags, int mode, int opts, int* err);
int dbut_utOsCreat(const char* path, int mode, int opts, int* err);

// ---- library reads, writes and seeks ----------------------------------------

// Reads once (EINTR retried); with `report` a count other than `size` gives
// message 290. Returns the count (-1 for a failed read).
ssize_t readitb(int fd, void* buf, size_t size, int report);
ssize_t readit(int fd, void* buf, size_t size);
// Seeks to `off` and reads; -1 when the seek failed.
ssize_t readfrmbdll(int fd, int64_t off, void* buf, size_t size, int report,
                    globcntxt* gc);
ssize_t readfrmb(int fd, int64_t off, void* buf, size_t size, int report);
ssize_t readfrmdll(int fd, int64_t off, void* buf, size_t size, globcntxt* gc);
ssize_t readfrm(int fd, int64_t off, void* buf, size_t size);

// Writes the whole buffer, continuing short writes; returns the count of
// the last write. EFBIG and ENOSPC set the context's write-failed flag
// (messages 303 / 291 with `report`, else 4162 / 4163); other failures give
// message 290 (report) or 1676 on any descriptor but 1, whose failure marks
// standard output as hung up. A set write-failed flag stops further writes.
ssize_t writeitbdll(int fd, const void* data, size_t len, int report,
                    globcntxt* gc);
ssize_t writeitb(int fd, const void* data, size_t len, int report);
ssize_t writeitdll(int fd, const void* data, size_t len, globcntxt* gc);
ssize_t writeit(int fd, const void* data, size_t len);
// Seeks to `off` (reporting) and writes with the same error messages.
ssize_t writetobdll(int fd, int64_t off, const void* data, size_t len,
                    int report, globcntxt* gc);
ssize_t writetob(int fd, int64_t off, const void* data, size_t len, int report);
ssize_t writetodll(int fd, int64_t off, const void* data, size_t len,
                   globcntxt* gc);
ssize_t writeto(int fd, int64_t off, const void* data, size_t len);

// Seek to an absolute offset / an offset from the end; the new position or
// -1 (message 163 with `report`).
int64_t seektobdll(int fd, int64_t off, int report, globcntxt* gc);
int64_t seektob(int fd, int64_t off, int report);
int64_t seektodll(int fd, int64_t off, globcntxt* gc);
int64_t seekto(int fd, int64_t off);
int64_t seekfrbdll(int fd, int64_t off, int report, globcntxt* gc);
int64_t seekfrb(int fd, int64_t off, int report);
int64_t seekfrdll(int fd, int64_t off, globcntxt* gc);
int64_t seekfr(int fd, int64_t off);
int64_t tellpos(int fd);

// ---- engine reads, writes and seeks -----------------------------------------

int64_t dbut_utSeekToOffset(int fd, int64_t off, int* err);
int64_t dbut_utSeekFromCurrent(int fd, int64_t off, int* err);
int64_t dbut_utSeekFromOffset(int fd, int64_t offFromEnd, int* err);
int64_t dbut_utGetOffset(int fd, int* err);
// Reads `size` bytes at `off`: 0, or -30005 when fewer came (errno 0 at end
// of file, else the read's errno). `*got` receives the count.
int dbut_utReadFromFile(int fd, int64_t off, void* buf, size_t size,
                        size_t* got, int* err);
// One read at the current position: 0 with the count in `*got` (-1 for a
// failed read, 0 at end of file), or -30005 when still interrupted after
// the retries.
int dbut_utReadFromFileSeq(int fd, void* buf, size_t size, ssize_t* got,
                           int* err);
// Writes the whole buffer at `off`: 0 or -30006.
int dbut_utWriteToFile(int fd, int64_t off, const void* data, size_t len,
                       size_t* put, int* err);
// Writes the whole buffer at the current position: 0, -30006, -30013
// (EFBIG) or -30014 (ENOSPC). A negative length gives -30006.
int dbut_utWriteToFileSeq(int fd, const void* data, int64_t len,
                          int64_t* put, int* err);
int dbut_utTruncateFile(int fd, int64_t len, int* err);
void dbut_utGetIOStats(int64_t* readBytes, int64_t* writeBytes);
// Takes no lock on this platform.
int dbut_utLockLkFile(int fd);
// Closes `*fd` (when open), stores -1 ("not open": 0 is the standard
// input), returns 0.
int dbut_utUnlockLkFile(int* fd);

// The name of the file behind descriptor `fd`, for a message: the one the
// file layer registered for it, else the system's (written into `buf` of
// `cap` bytes); null when neither is known.
const char* utFdName(int fd, char* buf, size_t cap);

// Takes back the last `written` bytes that a write through `fd`, a regular
// file opened for appending, put at its end before it failed (a full disk,
// the file-size limit): a log keeps whole lines, and the next line starts
// on one of its own. Done only while those bytes are still the file's end;
// any other descriptor, or a file another writer appended to since, is left
// alone. The look at the end and the cut are made with the appends that
// take the log's shared lock held off (LogAppendsHeldOff, loglock.h), so
// that a line another process appends in between is never cut; when that
// lock cannot be had within the appends' bound the bytes stay. 0 when
// nothing is left of them, -1 when they stay.
int utTakeBackAppend(int fd, size_t written);

// ---- reads through the C library's streams ----------------------------------

// A signal with a handler (a trace request, an alarm) interrupts a blocking
// open or read: on a FIFO or a pipe `open`, `fopen`, `getc` and `fgets` then
// fail with EINTR, which a caller that took it for a missing file or the end
// of the input would act on. These continue such calls, unless an interrupt
// from the keyboard is pending (then they fail as the call did).

// open(2) without a creation mode, continued after an interruption.
int utOpenRetry(const char* path, int flags);
// A read-only stream on `path` ("r"), its open continued so; null when it
// cannot be opened (errno set).
std::FILE* utFopenRead(const char* path);
// The next byte, or EOF at the end of the input, on a read error or on the
// keyboard's interrupt (errno EINTR); an interrupted read is continued (no
// byte is lost). Before it waits for input (a prompt's read) it runs what a
// signal left for the end of the next heap call, and a signal that comes
// while it waits does the same (ut_heapSignalsRunWaiting).
int utGetcRetry(std::FILE* f);
// fgets on utGetcRetry: null at the end of the input with nothing read, on
// a read error or on the keyboard's interrupt (the bytes read before are
// kept in `buf`).
char* utFgetsRetry(char* buf, int n, std::FILE* f);

// ---- located opens and special files ----------------------------------------

// Opens read-only the file named by `explicitName`, else by the environment
// variable `envName`, else `defName` in the installation directory. For the
// message file and the conversion map the name used is stored at `*used`.
// Returns the descriptor or -1.
int utopenv(globcntxt* gc, const char* envName, const char* defName,
            const char* explicitName, const char** used);
// Opens a writable stream on the file the environment variable names (else
// the default), creating it; null when the file or its directory is not
// writable, (ENAMETOOLONG) when the name made absolute is longer than
// 255 bytes, when a symbolic link is at the name (ELOOP), or when it is no
// regular file (UT_ENOTREG; a named pipe is not waited on). The file is
// opened once, truncated for "w" only once it is known to be regular.
filex* utfopenv(globcntxt* gc, const char* envName, const char* defName,
                const char* mode);
// The code-page name of the byte-order mark at the start of the file, or
// null. With a mark and a start position of 0, leaves the file just past it.
const char* utCheckBom(int fd);

// Opens the database log (name, plus ".lg" with `addSuffix`) write-only for
// appending. A missing log is created (mode 0640, reported, given to the
// real user and group) when no control block (runtime/lgstate.h) is given, or the block's
// createLog is set, or its logState has bit 0x01. With a block the
// descriptor becomes its logFd and logOpen is set; the descriptor is also
// the ".lg" entry of the well-known descriptors and close-on-exec. `params`
// (the database's startup parameters) is not read. Message 2257 and -1 on
// failure.
int lgfileopen(const char* name, lglogstate* db, const dbpub* params, int addSuffix);
// Opens a log file for appending, or replaces it without `append`.
int logfileopen(const char* name, int append);

// Reads a pass phrase from standard input, showing the prompts on a
// terminal, with echo off when asked. `*len` receives the length; 0, or
// -30032 when the buffer filled before the end of the line (the rest of
// the line is then read and dropped), or -30033 with errno when a read
// failed (the bytes read before it are wiped and `*len` is 0: a phrase cut
// short is no phrase).
int dbut_readPhrase(const char* prompt1, const char* prompt2, char* buf,
                    size_t cap, size_t* len, int echoOff);
// Gives the terminal back the settings a prompt with echo off changed, when
// the process is ending inside that prompt (a signal, a fatal message);
// nothing otherwise. Safe in a signal handler.
void utRestoreTerminal();

}  // namespace dak
