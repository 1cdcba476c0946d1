// An I/O table whose buffered writes stay in memory until their descriptor
// is synced: a process that stops drops them, as a machine that loses power
// drops what never reached the disk. Synchronous writes land at once. Crash
// tests install it in the child that crashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace daktest {

struct HeldWrite {
  int fd;
  int64_t offset;
  std::string bytes;
};

// Routes this process's buffered block writes and syncs through the held
// list (bkioFunctions.writeBuffered and .sync); the list, empty.
std::vector<HeldWrite>& holdBufferedWrites();
// Writes not yet synced.
size_t heldWriteCount();

}  // namespace daktest
