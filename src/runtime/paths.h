// Paths, directories and file search: file names as byte strings of at
// most 300 bytes in the session code page, their absolute and compressed
// forms, separators, suffixes and components; the access check and the
// search along the installation directory, the search path or the database
// directory list; directory listing, creation, file attributes, times and
// sizes; and temporary files in the temporary directory `tempdir`.
//
// Library routines are code-page aware (a byte inside a multibyte character
// is never a separator or a dot); the `dbut_` twins work on plain bytes.
//
// Status codes of the checks and the search (also message numbers):
//   0 found (not a directory), 293 not found, 294 permission denied,
//   295 other error, 296 name too long, 463 the name is a directory.
//
// Temporary files are unlinked as soon as they are open unless the startup
// setting `argnpred` (-t) asks to keep their names until they are closed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace dak {

struct globcntxt;
struct filex;

inline constexpr int UTF_FOUND = 0;
inline constexpr int UTF_NOTFOUND = 293;
inline constexpr int UTF_NOPERM = 294;
inline constexpr int UTF_ERROR = 295;
inline constexpr int UTF_TOOLONG = 296;
inline constexpr int UTF_ISDIR = 463;

inline constexpr int kUtPathMax = 300;  // bytes of a search path buffer

// Access flags of the search: access bits plus these.
inline constexpr int UTF_FIRSTHIT = 0x20;     // return the first non-miss
inline constexpr int UTF_DANGLINGOK = 0x40;   // a dangling link counts

// Search-list kinds.
inline constexpr int UTF_KIND_DUZ = 1;     // the installation directory
inline constexpr int UTF_KIND_PATH = 2;    // the search path
inline constexpr int UTF_KIND_DBDIR = 3;   // the database directory list

inline constexpr int DBUT_NAME_TOO_LONG = -30001;
inline constexpr int DBUT_MKDIR_STAT = -30023;     // existing entry unexaminable
inline constexpr int DBUT_MKDIR_NOTDIR = -30024;   // ENOTDIR / ENOENT / a file
inline constexpr int DBUT_MKDIR_CHMOD = -30025;
inline constexpr int DBUT_MKDIR_FAIL = -30026;
inline constexpr int DBUT_NULL_PATH = -30027;
inline constexpr int DBUT_NULL_ARG = -30028;
inline constexpr int DBUT_BAD_SIZE = -30029;

// ---- path texts -------------------------------------------------------------

// buf = current directory + "/" + name + suffix, compressed; at most `size`
// bytes including the terminator. Returns the end of the text, or null
// (errno ENAMETOOLONG, buf empty) when the compressed text does not fit or
// the current directory cannot be read: never a cut text. The library
// form uses the directory recorded at start (the system's when none was),
// the twin asks the system.
char* utapath(globcntxt* gc, char* buf, size_t size, const char* name,
              const char* suffix);
char* dbut_utapath(globcntxt* gc, char* buf, size_t size, const char* name,
                   const char* suffix);
// The current directory into `buf` (REQUIRES 256 bytes; the twin 301).
// Returns its length, or 0 when it cannot be read.
size_t utpwd(char* buf);
size_t dbut_utpwd(char* buf);

// Compresses in place (doubled slashes, "." components, "name/.." pairs,
// one trailing slash); returns the new length.
size_t utfCompressPath(char* path);
size_t dbut_utfCompressPath(char* path);
// 1 "/x", 2 "." or "./x", 3 ".." or "../x", else 0; the twin answers 1 for
// all three kinds.
int abspath(const char* path);
int dbut_utfabspath(const char* path);

// The appending routines never write past `size` bytes (terminator
// included); they leave the text unchanged when the result would not fit.
// Appends "/" unless empty or already ending in "/"; 1 when appended.
int utfpsep(char* path, size_t size);
int dbut_utfpsep(char* path, size_t size);
int utfpcat(char* path, size_t size, const char* text);
int dbut_utfpcat(char* path, size_t size, const char* text);
// Appends the suffix unless the path already ends with it ignoring case.
int utfsufix(char* path, size_t size, const char* suffix);
int dbut_utfsufix(char* path, size_t size, const char* suffix);
// Removes a suffix compared ignoring case: the path, or null without it.
char* utfstrip(char* path, const char* suffix);
char* dbut_utfstrip(char* path, const char* suffix);
// Cuts the last component at its last dot unless the dot begins it.
void utfdelsuffix(char* path);
// The last byte before the last dot of the whole text, or the last byte
// when no dot follows its first byte. Null for an empty text.
const char* utfendpr(const char* path);
// The last component (after the last "/").
const char* utfcomp(const char* path);
const char* dbut_utfcomp(const char* path);
// Bytes of the component at `comp` (up to "/" or the end).
int utfcomplen(const char* comp);
int dbut_utfcomplen(const char* comp);
// Cuts the path at its last "/" or "\" and returns it.
char* utfpath(char* path);
char* dbut_utfpath(char* path);
int utfcmp(const char* a, const char* b);  // -1, 0, 1
int dbut_utfcmp(const char* a, const char* b);
// Compares by whole characters with "\" equal to "/" (-1, 0, 1).
int utfcmpSlash(const char* a, const char* b);
// 1 when the last component is longer than the suffix and ends with it.
int utcmpsuf(const char* path, const char* suffix);
int dbut_utcmpsuf(const char* path, const char* suffix);
// Copies the element of the comma-separated list at `*list` into `elem`
// (at most size-1 bytes and a terminator), moves `*list` past it and its
// comma, and returns its length. At the end of the list `*list` is null.
int utfgpth(char* elem, const char** list, size_t size);
// first + second, or -30001 when size < their lengths + 1.
int dbut_utMakePathname(char* buf, size_t size, const char* first,
                        const char* second);
// The path up to and including its second "/": 0; -30028 null argument,
// -30029 size below 1, -1 without a second "/".
int dbut_utGetDriveFromPath(const char* path, char* buf, int size);
// The name in the file-system code page: 0, or 4 when it does not fit.
int utfOsFilename(char* buf, const char* name, size_t size);
// `dir` when the message file "dakmsgs" exists in it, else null.
const char* utfDUZ(const char* dir);

// ---- checks and file information --------------------------------------------

int utfchkdll(const char* path, int mode, globcntxt* gc);
int utfchk(const char* path, int mode);
int dbut_utfchk(const char* path, int mode);
int utfchk_modtimedll(const char* path, int mode, time_t* mtime, globcntxt* gc);
int utfchk_modtime(const char* path, int mode, time_t* mtime);
// 0, 293, 294 or 295 by the access test alone.
int utDirAccess(const char* path, int mode);
int utIsDir(const char* path);   // 1 for an existing directory
int dbut_utIsDir(const char* path);
int utIsFile(const char* path);  // 1 for an existing regular file
int dbut_utfIsLink(const char* path);  // -1 for a symbolic link, else 0
// The stat result; `*size` the size, or 0 when stat fails.
int dbut_utflen(const char* path, int64_t* size);
// 1 when the file could be opened (size in `*size`), else 0. The open does
// not wait: a named pipe gives 1 with size 0; a file under another
// program's lease, which refuses that open, gives 1 with its size.
int utFileSize(const char* path, int64_t* size);
// Fields: second, minute, hour, day, month (0-11), years since 1900, of the
// local time of stamp kind 1 access, 2 modification, 3 status change.
int utFileTime(const char* path, int16_t fields[6], int kind);
// Attribute letters ("H", "L", "X", "D", "F", "FP", "S"; at most 5 bytes
// with the terminator); returns the end of the letters.
char* utFileAttr(char* letters, const char* path);
char* utRWAttr(char* letters, const char* path);  // "R" and "W"
int dbut_utGetFreeDiskSpace(const char* path, int64_t* bytes);
int utDriveList(char* list);  // no drives on this platform: empty, 0

// ---- directories and search -------------------------------------------------

struct UtDir;  // an open directory listing
UtDir* utDirOpendll(const char* path, globcntxt* gc);
const char* utDirNext(UtDir* d);  // the next name, null at the end
void utDirClose(UtDir* d);

// Makes a directory (mode null: 0777), with every missing parent when
// `recursive`. 0 or a -300xx code with errno in `*err`. A mode asked is set
// on the folder itself, never through a link at the name (DBUT_MKDIR_CHMOD).
int dbut_utMkDir(const char* path, const mode_t* mode, int recursive, int* err);
int utMkDirRecurs(const char* path, mode_t mode, int* err);

// The search's result record.
struct utfres {
  int32_t w0 = 0;
  int32_t w1 = 0;
  int32_t w2 = -1;
  int32_t mtime = 0;  // modification time of what was found
  int32_t rest[4] = {};
};
static_assert(sizeof(utfres) == 32);

// Searches `name` in place or along the list of `kind`; `path` (kUtPathMax
// bytes) receives the full path of what was found. `suffixes` holds `nsuf`
// NUL-terminated texts one after another; `*sufIndex` receives the index
// (from 1) of the suffix used, or -1. Returns a status code; with 296 (a
// first hit too long for the buffer) `path` is left empty, never cut.
int utffnddll(const char* name, int access, int kind, char* path,
              const char* suffixes, int nsuf, int* sufIndex, utfres* res,
              globcntxt* gc);
int utffnd(const char* name, int access, int kind, char* path,
           const char* suffixes, int nsuf, int* sufIndex, utfres* res);
// 1 when an element of the search path holds a directory `name`.
int utffnddir(const char* name, globcntxt* gc);

// ---- temporary files ----------------------------------------------------------

// Makes a unique file in `tempdir` from `tmpl` (which receives the generated
// name), opened read-write and close-on-exec; -1 and message 354 on failure.
// Every temporary file here is made for its owner alone (0600 less the mask).
int utftmpo(char* tmpl);
// Closes; with -t also removes the file.
int utftmpc(int fd, const char* name);
// As utftmpo for a stream opened with `mode`; a name without "XXXXXX" has
// its last six bytes replaced (REQUIRES at least six bytes).
filex* utfstmp(char* name, const char* mode);
int utfstmc(filex* f, const char* name);
filex* utfdopn(int fd, const char* mode);
// Makes a unique file in `dir` from `tmpl`, opens it read-write with the
// option bits, unlinks it when `unlinkIt`; -1 with errno in `*err`.
int dbut_utOsOpenTemp(char* tmpl, const char* dir, int unlinkIt, int opts,
                      int* err);
int dbut_utOsOpenTempWithSize(char* tmpl, const char* dir, int unlinkIt,
                              int opts, int64_t size, int* err);

}  // namespace dak
