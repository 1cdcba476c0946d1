// The two workers of "-C convfile": the byte census of a file and the
// translation of a file through a byte conversion table (format:
// driver/commands/convtable.h).
//
// Contract:
//   - file_report reads the open descriptor to its end in blocks of
//     kConvBlock bytes and prints message 4764, then message 4765 (byte
//     value, count) for each of the 256 values, zero counts included;
//   - file_convert refuses a file name of more than two characters ending
//     in ".db" (4770), a table file that cannot be opened (98) or read
//     (the readers' messages), and a file that is not a regular file
//     (17005), all before anything is written. It then prints 4771 and
//     writes the translated bytes into a new file beside the file (same
//     directory, the file's permission bits, its owner where the process
//     may set it), which replaces the file by a rename only when every
//     byte was read, written and flushed; any failure (4773 read, 4775
//     write or replace, 609 the new file cannot be made) removes the new
//     file and leaves the file as it was. Success prints 4772 with the
//     number of bytes converted. A symbolic link is followed: the file it
//     names is converted and the link stays.
//   - both answer 0 on success and 1 after a failure's message.
//   - `ctx` carries the message callback (null: none); the descriptor stays
//     open (the caller closes it).
#pragma once

#include <cstddef>

namespace dak {

struct dsmContext;

inline constexpr size_t kConvBlock = 512;

int file_report(dsmContext* ctx, int fd, const char* fileName);
int file_convert(dsmContext* ctx, int fd, const char* fileName, const char* tableName);

}  // namespace dak
