// Whole-file operations (create, delete and rename directories and files,
// delete a tree, copy, validate a path) with the process's record of the
// last operating-system error and its portable code.
//
// Portable codes (`perrtbl`; the code of a row is its position):
//   0 none, 1 EPERM, 2 ENOENT, 3 EINTR, 4 EIO, 5 EBADF, 6 EAGAIN, 7 ENOMEM,
//   8 EACCES, 9 EFAULT, 10 EEXIST, 11 ENODEV, 12 ENOTDIR, 13 EISDIR,
//   14 ENFILE, 15 EMFILE, 16 EFBIG, 17 ENOSPC, 18 ENOTEMPTY;
//   999 any errno not in the table.
// Every failing operation stores errno and returns non-zero; callers
// translate it with `utGetOsError`.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace dak {

struct globcntxt;

inline constexpr int kPerrRows = 19;
inline constexpr int kPerrUnknown = 999;

struct perrent {
  int err;   // errno value
  int code;  // portable code
};
extern const perrent perrtbl[kPerrRows];

// The portable code of an errno value.
int utMapOsError(int err);
int utGetOsError();       // code of the last stored error, or 999
int utGetRealOsError();   // the last stored errno
void utSetOsError(int err);
void utForceUnknownError();  // stores errno 2
int GetLastError();       // the current errno

// The process's file-creation mask, read without changing it: the mask is
// shared by every thread and by a signal handler making a file, which the
// usual set-and-restore would give the loosened mask in between. Where the
// system does not show it, the mask is swapped for the tightest one for the
// moment it takes, which can only take bits from a file made meanwhile.
mode_t utFileCreationMask();
// 0, or non-zero with the error stored. An existing entry other than a
// regular file counts as made.
int utCreateDir(const char* path);
// The unlink result; the error is stored when it fails.
int utDeleteFile(const char* path);
int utDeleteDir(const char* path);
// Removes a directory and everything below it (symbolic links are removed,
// never followed).
int utRecurseDel(const char* path);
// A directory is renamed; any other file is linked under the new name and
// the old name removed, so an existing destination fails with EEXIST. When
// the old name cannot be removed the new one is removed again: the call
// fails with the file under its old name alone.
int utRename(const char* from, const char* to);
// Whether both paths exist and name one file (by device and inode): another
// spelling of one path, a link through another folder, a hard link.
bool utSameFile(const char* a, const char* b);
// Whether `path` names the file open on `fd` (by device and inode): a
// check after taking a lock on the descriptor that nobody replaced or
// removed the name meanwhile.
bool utNamesFile(const char* path, int fd);
// Copies (or with `append` appends) source to destination: 0, or non-zero
// with the error stored; after a failure a destination this call created is
// removed again, and one appended to is cut back to its former length.
int utCopyFile(const char* src, const char* dst, int append);
// 0 directory, -1 longer than the maximum (4096, stored at `*maxLen`),
// -2 not a directory, -3 does not exist.
int utValidatePath(const char* path, int* maxLen);
// buf = name + suffix; null (and message 332) when they do not fit `size`.
char* utpathdll(char* buf, size_t size, const char* name, const char* suffix,
                globcntxt* gc);
const char* utWhatWindowSys();  // "TTY"
const char* utDisplayType(int flag);  // "GUI" when set, else "TTY"

}  // namespace dak
