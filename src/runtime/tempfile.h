// Session temporary files: the sort file and the record file, each an
// array of blocks of `tempbksz` bytes in an anonymous file of the temporary
// directory, with a stack of free block offsets that spills into the file
// itself when it grows past one page. Also the small descriptor routines
// (close-on-exec, close, close of every inherited descriptor).
//
// Free-block stack page (1024 bytes, written to and read back from the
// temporary file by this process only; integers little-endian):
//   0   2  count of entries (signed); the top of the stack is entry count-1
//   2   2  fresh: 1 while no page has been spilled since the file last grew,
//          so the lowest entry is the file's frontier
//   4   4  not used
//   8   8  link: while fresh, the offset of the next never-used block;
//          otherwise the offset at which the previous page was spilled
//   16  1008  126 entries, 64-bit block offsets
// A spilled page lies in a free block (or at the frontier), at the offset
// of its entry 0, so it is handed out last once read back.
//
// The files and their stacks belong to the main thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

inline constexpr int kTfPageSize = 1024;
inline constexpr int kTfEntries = 126;

struct tfstkpg {
  int16_t count = 0;
  int16_t fresh = 0;
  int32_t unused = 0;
  int64_t link = 0;
  int64_t entry[kTfEntries] = {};
};
static_assert(sizeof(tfstkpg) == kTfPageSize);

// One session temporary file.
struct uttfile {
  int32_t open = 0;          // 1 while the file exists
  int32_t fd = -1;           // its descriptor; while open also the "srt"
                             // (sort) or "rcd" (record) well-known descriptor
  char name[16] = {};        // template, then the generated name
  tfstkpg* page = nullptr;   // the free-block stack page
  int64_t highest = 0;       // end of the highest block handed out
};

// The sort file and the record file of the session.
struct uttfsession {
  uttfile sort;    // template "srtXXXXXX"
  uttfile record;  // template "rcdXXXXXX"
};
uttfsession& uttfSession();

// Creates both files and their stack pages: 0, or -1 when a file could not
// be made (message 354 has been issued). Files already open are closed first.
int uttfi();
// uttfi unless the sort file is already open.
int uttfiif();
// Closes (and, where kept visible, deletes) both files.
void uttfc();

// Sort-file blocks. uttfbka returns the offset of a block (opening the files
// when needed), or -1 when they cannot be made.
int64_t uttfbka();
void uttfbkd(int64_t offset);
// Positioned write and read (the bytes moved, or -1).
int64_t uttfbkw(const void* buf, int64_t offset, size_t len);
int64_t uttfbkr(void* buf, int64_t offset, size_t len);
// Reads the whole block (tempbksz bytes) / `len` bytes, then frees it.
int64_t uttfbkf(void* buf, int64_t offset);
int64_t uttfbks(void* buf, int64_t offset, size_t len);

// The same on the record file.
int64_t uttfbkrcda();
void uttfbkrcdd(int64_t offset);
int64_t uttfbkrcdw(const void* buf, int64_t offset, size_t len);
int64_t uttfbkrcdr(void* buf, int64_t offset, size_t len);

// ---- descriptor routines ----------------------------------------------------

// Marks the descriptor close-on-exec; the fcntl result.
int utclex(int fd);
int dbut_utclex(int fd);
// Closes; the close result.
int dbut_utOsClose(int fd);
// Closes unless -1, then unlinks `path` (unless null) whatever the close
// did: 0, or -1 when either failed, errno saying why the first one did.
int dbut_utOsCloseTemp(int fd, int ignored, const char* path);
// Closes every open descriptor from 3 below the hard limit; the last result.
int dbut_utCloseFiles();

}  // namespace dak
