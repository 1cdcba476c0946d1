/*
 * Two replacement I/O table entries share one process-wide list: the write entry appends a copy
 * and reports full success, and the sync entry writes out its descriptor's items before flushing
 * it.
 */
#include "support/heldio.h"

#include <unistd.h>

#include "engine/storage/bkio.h"

namespace daktest {

namespace {

std::vector<HeldWrite>* held = nullptr;

int holdWrite(dak::dsmContext*, dak::iotbl* io, dak::bkIoCounters*, int64_t off, void* buf, int n, int shift) {
  // Offset and count arrive in blocks: with shift 12, block 3 is kept at byte 12288.
  held->push_back({io->fd, off << shift, std::string(static_cast<char*>(buf), size_t(n) << shift)});
  return n;
}

int syncHeld(int fd) {
  for (auto it = held->begin(); it != held->end();) {
    if (it->fd != fd) {
      ++it;
      continue;
    }
    // Oldest first, so the later of two writes to one block wins.
    if (::pwrite(fd, it->bytes.data(), it->bytes.size(), it->offset) != ssize_t(it->bytes.size())) return -1;
    it = held->erase(it);
  }
  return ::fdatasync(fd);
}

}  // namespace

std::vector<HeldWrite>& holdBufferedWrites() {
  if (!held) held = new std::vector<HeldWrite>;  // lives until the crash ends the process
  held->clear();
  dak::bkioFunctions.writeBuffered = holdWrite;
  dak::bkioFunctions.sync = syncHeld;
  return *held;
}

size_t heldWriteCount() { return held ? held->size() : 0; }

}  // namespace daktest
