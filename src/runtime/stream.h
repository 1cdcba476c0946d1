// Buffered file streams: the library's own small stream layer over
// operating-system descriptors, used instead of the platform's standard
// streams by the text readers and record files of every layer.
//
// A stream (`filex`) is a record over a descriptor with an optional
// buffer of kFxReadSize bytes. It is opened by an fopen-style mode string, read by
// byte, line or record, written by byte, text or record, positioned by seek
// and tell, and closed; the same layer lists directories as text streams and
// runs shell commands through pipes. Formatted output (`printfx`,
// `fprintfx`, `_printfx`) is in format.h.
//
// Every operation has two forms: the name ending in `dll` takes the process
// context explicitly; the plain name passes the process's current context
// `pgc` and otherwise does exactly the same.
//
// Records live in a chain that starts at the context's three permanent
// records for descriptors 0, 1 and 2 (unbuffered); opened streams hang behind
// the third. Records are allocated once and reused after close, never freed
// before `fcloseallxdll`.
//
// Mode strings: the first byte "r" (read), "w" (write, truncating) or "a"
// (append); a second byte "+" gives read and write, "O" a directory stream,
// "N" a directory stream of names only; further bytes ("b") are ignored.
//
// Directory streams produce one text line per entry ("." and ".." included):
//   "name" "directory/name" LETTERS\n
// with every double quote inside a name or path doubled; LETTERS are the
// attribute letters of the entry and are left out (with their blank) by a
// names-only stream. An entry too long for its line (the directory's path
// and the name past 300 bytes, or the line past the 1024-byte buffer) is
// skipped with message 557 naming it, and the listing goes on.
//
// Buffer states (the invariant every routine keeps):
//   - empty: current = high-water = base, count 0; the descriptor is at the
//     logical position;
//   - read (0x0080): base..high-water is file data ending at the descriptor's
//     position, count = high-water - current (unread bytes);
//   - dirty (0x0100): base..max(current, high-water) is to be written at the
//     descriptor's position, count = free bytes to the end of the first
//     kFxBufSize bytes of the buffer (the write window).
// Callers may read or write single bytes inline (`getcx`, `putcx`).
//
// The layer serves one thread: stream records, the chain and the pipe table
// are not locked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

struct globcntxt;  // the process context (globals.h)

// ---- the stream record ----------------------------------------------------

struct filex {
  uint16_t flags = 0;              // state bits FX_*
  int16_t count = 0;               // unread bytes (read) / free bytes (dirty)
  int32_t fd = -1;                 // descriptor (-1 for a directory stream)
  filex* next = nullptr;           // next record of the context's chain
  unsigned char* base = nullptr;   // start of the buffer, or null
  unsigned char* cur = nullptr;    // next byte to read or to fill
  unsigned char* hiwater = nullptr;  // end of the valid data in the buffer
  void* dirstate = nullptr;        // listing record of a directory stream
};

inline constexpr uint16_t FX_READ = 0x0001;      // opened for reading
inline constexpr uint16_t FX_WRITE = 0x0002;     // opened for writing
inline constexpr uint16_t FX_BUFFERED = 0x0004;  // 1024-byte buffer on first use
inline constexpr uint16_t FX_ERROR = 0x0010;     // an I/O error has occurred
inline constexpr uint16_t FX_EOF = 0x0020;       // end of file was read
inline constexpr uint16_t FX_MODE = 0x0040;      // set by every mode string
inline constexpr uint16_t FX_RDATA = 0x0080;     // buffer holds data read
inline constexpr uint16_t FX_DIRTY = 0x0100;     // buffer holds unwritten data
inline constexpr uint16_t FX_INUSE = 0x0200;     // the record is in use
inline constexpr uint16_t FX_PIPEGONE = 0x0800;  // EPIPE: writes are discarded
inline constexpr uint16_t FX_FULL = 0x1000;      // disk full / file too large
inline constexpr uint16_t FX_DIR = 0x4000;       // directory stream
inline constexpr uint16_t FX_DIRNAMES = 0x8000;  // directory stream, names only

// Transfer sizes. Writes fill kFxBufSize bytes before they go to the
// descriptor, and a seek is served from the buffer only inside the file's
// first kFxBufSize bytes. A refill reads up to kFxReadSize bytes in one
// system call, as the platform's streams do: reading with 1024-byte calls
// made record reads several times slower than stdio, the system calls
// costing more than the copying. The logical position (`ftellx`) and the
// bytes returned do not depend on either size; only the descriptor's own
// position runs further ahead of it while reading.
inline constexpr int kFxBufSize = 1024;   // write window; the in-buffer seek range
inline constexpr int kFxReadSize = 4096;  // bytes of a buffer; one refill's read
static_assert(kFxReadSize >= kFxBufSize && kFxReadSize <= INT16_MAX);

// ---- open and close ---------------------------------------------------------

// Opens `path` with `mode`; `extra` option bits go to the create of mode "w"
// (0x01 report a failure, 0x02 give the file to the real user). Mode "w"
// makes and empties the file in one open that never follows a symbolic link
// at the name (null, ELOOP; 17946 with 0x01); mode "a" (O_APPEND: each
// write at the file's end as it is then) makes a missing file
// exclusively, appending to one that appears meanwhile. Returns the stream
// or null (unknown mode, file or directory not openable, no memory).
filex* fopenx2dll(const char* path, const char* mode, int extra, globcntxt* gc);
filex* fopenx2(const char* path, const char* mode, int extra);
filex* fopenxdll(const char* path, const char* mode, globcntxt* gc);
filex* fopenx(const char* path, const char* mode);
// Closes `f` and reopens the same record on `path`; null when `f` was not
// in use or the open fails.
filex* freopnxdll(const char* path, const char* mode, filex* f, globcntxt* gc);
filex* freopnx(const char* path, const char* mode, filex* f);
// A stream over an already open descriptor; nothing is opened. Mode "a"
// sets O_APPEND on the descriptor (null when it cannot be set), so its
// writes land at the file's end as it is at each write.
filex* fdopenxdll(int fd, const char* mode, globcntxt* gc);
filex* fdopenx(int fd, const char* mode);
// A read stream (`mode` "r" or "rb") over `path` when it is a regular file;
// null with errno UT_ENOTREG for a FIFO or device, which would block the
// open or feed it without end, else with the open's errno.
filex* fopenxRegular(const char* path, const char* mode);
// Flushes, frees the buffer, closes the descriptor or listing; 0, or -1 when
// the record is not in use. The record stays in the chain for reuse.
int fclosexdll(filex* f);
int fclosex(filex* f);
// Frees every opened record (not the three standard ones) without flushing
// or closing: for the end of the process.
void fcloseallxdll(globcntxt* gc);
void fcloseallx();

// ---- reading ----------------------------------------------------------------

// The next byte (0-255), or -1 at end of file (FX_EOF) or error (FX_ERROR).
int fgetcxdll(filex* f, globcntxt* gc);
int fgetcx(filex* f);
// Reads at most n-1 bytes, stopping after a newline (kept); always ends the
// text with a NUL when n > 0. Null at end of file with nothing read.
char* fgetsxdll(char* buf, int n, filex* f, globcntxt* gc);
char* fgetsx(char* buf, int n, filex* f);
// fgetsx answering the count of bytes it stored (the NUL that ends them
// not counted), which a line holding a NUL byte of its own has apart from
// its text's length; -1 where fgetsx answers null.
int fgetsxLendll(char* buf, int n, filex* f, globcntxt* gc);
int fgetsxLen(char* buf, int n, filex* f);
// Reads a line from standard input without its newline into `buf` of
// `size` bytes; the part of a longer line that does not fit is skipped.
// Null at end of file with nothing read.
char* getsxdll(char* buf, int size, globcntxt* gc);
char* getsx(char* buf, int size);
// Whole records read, or -1 when the error flag is set.
int64_t freadxdll(void* buf, size_t size, size_t count, filex* f, globcntxt* gc);
int64_t freadx(void* buf, size_t size, size_t count, filex* f);

// ---- writing ----------------------------------------------------------------

// The byte written, or -1 (error, broken pipe, no buffer memory).
int fputcxdll(int c, filex* f, globcntxt* gc);
int fputcx(int c, filex* f);
// 0, or 1 when the error flag became set; 0 at once for a null stream or a
// broken pipe.
int fputsxdll(const char* s, filex* f, globcntxt* gc);
int fputsx(const char* s, filex* f);
// The record count, or -1 when the error flag is set at the end.
int64_t fwritexdll(const void* data, size_t size, size_t count, filex* f,
                   globcntxt* gc);
int64_t fwritex(const void* data, size_t size, size_t count, filex* f);
// Writes the buffer out, continuing short writes; 0, or -1 when the data
// could not all be written.
int fflushxdll(filex* f);
int fflushx(filex* f);

// ---- positioning --------------------------------------------------------------

// whence 0 start, 1 current, 2 end. 0, or -1 (also for a directory stream).
int fseekxdll(filex* f, int64_t off, int whence, globcntxt* gc);
int fseekx(filex* f, int64_t off, int whence);
// The logical position, or -1 (always for a directory stream).
int64_t ftellx(filex* f);
// Before the first transfer only: a non-null buffer (from the tracked
// allocator; freed at close) becomes the stream's buffer, resized to
// kFxReadSize bytes, so the caller keeps no pointer into it; null makes the
// stream unbuffered. 0, or -1 after a transfer or when the resize fails
// (the buffer then stays the caller's).
int setbufx(filex* f, unsigned char* buf);

// ---- pipes ----------------------------------------------------------------------

// Runs `cmd` through "/bin/sh -c" with a pipe to its standard output ("r")
// or input ("w"). Null when the pipe or the process cannot be made.
filex* popenxdll(const char* cmd, const char* mode, globcntxt* gc);
filex* popenx(const char* cmd, const char* mode);
// Closes the stream and waits for its command; the wait status, or -1 when
// the stream is not a pipe of `popenx`.
// The deferral of the process's interrupt-class signals while pclosex
// reaps a pipe's child, so no handler runs meanwhile: hooks the driver's
// signal set-up fills when it installs a handler (null: nothing to defer).
using StreamSigFn = void (*)();
void streamSetSigDefer(StreamSigFn delay, StreamSigFn allow);
int pclosexdll(filex* f, globcntxt* gc);
int pclosex(filex* f);

// ---- the standard records --------------------------------------------------------

// The context's permanent record of descriptor 0, 1 or 2.
filex* fxstdrec(globcntxt* gc, int fd);

// ---- inline byte access -----------------------------------------------------------

// Reads a byte from the buffer when it holds unread data, else through
// `fgetcxdll`.
inline int getcx(filex* f, globcntxt* gc) {
  if ((f->flags & FX_RDATA) && f->count-- > 0) return *f->cur++;
  return fgetcxdll(f, gc);
}

// Stores a byte in the buffer when it is dirty with room, else through
// `fputcxdll`.
inline int putcx(int c, filex* f, globcntxt* gc) {
  if ((f->flags & FX_DIRTY) && f->count-- > 0) {
    *f->cur++ = static_cast<unsigned char>(c);
    return c & 0xff;
  }
  return fputcxdll(c, f, gc);
}

}  // namespace dak
