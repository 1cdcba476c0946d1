// File records of the structure utilities: one extent file opened outside
// the area table (the structure file of a new database, an extent being
// formatted), with its own I/O table of the block layer.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct iotbl;

// Open modes of mvCreateFile and mvOpenFile.
inline constexpr int MVFILE_READ = 0;
inline constexpr int MVFILE_READ1 = 1;
inline constexpr int MVFILE_WRITE = 2;

// One single extent file. Not copyable; made and freed by the functions
// below.
struct mvFile {
  char* path;          // owned copy
  iotbl* io;           // the file's I/O table (owned)
  int32_t kind;        // 1: a single extent file
  int32_t blockShift;  // log2 of the block size; the caller sets it before block I/O
  mvFile(const mvFile&) = delete;
  mvFile& operator=(const mvFile&) = delete;
};

// Creates `path` (read and write for owner and group, less the umask; an
// existing file is refused with EEXIST and left as it is, a symbolic link
// at the name is refused with ELOOP) and opens it with mvOpenFile. Null
// after a message (1295 with the system's error), errno set. With `held`,
// the descriptor that made the file is kept there holding the file's
// exclusive flock from the moment it exists (-1 when the lock could not be
// taken; the caller closes it to let go).
mvFile* mvCreateFile(dsmContext* ctx, const char* path, int openMode, int* held = nullptr);
// Opens `path` through the block layer; null when it cannot be opened.
mvFile* mvOpenFile(dsmContext* ctx, const char* path, int openMode);
// Closes and frees `*file` and clears the pointer; null is ignored.
void mvCloseFile(dsmContext* ctx, mvFile** file);
// The file's buffered descriptor, -1 when none.
int mvFileFd(const mvFile* file);

}  // namespace dak
