// Test support: a recorder on the I/O table that knows what of the
// before-image file is durable. It wraps the table's transfer and flush
// slots (bkioFunctions, copied into each extent's table when the extent is
// opened, so it must be installed before the log is made) and keeps, per
// BI block, the used bytes that reached the disk: a write through the
// synchronous descriptor (O_DSYNC) is durable when it returns; a buffered
// write becomes durable only at a flush of its descriptor.
#pragma once

#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/bkio.h"

namespace syncrecord {

// Per file: BI block -> used bytes on disk; per descriptor: what was written
// buffered and not flushed yet.
struct State {
  std::map<std::string, std::map<int64_t, int32_t>> durable;
  std::map<int, std::pair<std::string, std::map<int64_t, int32_t>>> pending;
  int syncWrites = 0, bufferedWrites = 0, flushes = 0;
};

inline State& state() {
  static State s;
  return s;
}

// Extent block b holds BI block b - 1 (block 0 of the file is its header).
inline void note(dak::iotbl* io, int64_t at, const void* buffer, int count, int shift,
                 bool synchronous) {
  State& s = state();
  const auto* p = static_cast<const uint8_t*>(buffer);
  for (int i = 0; i < count; ++i) {
    if (at + i < 1) continue;
    uint16_t used = 0;
    std::memcpy(&used, p + (size_t(i) << shift) + 18, 2);
    if (synchronous) {
      s.durable[io->path][at + i - 1] = used;
    } else {
      auto& pend = s.pending[io->fd];
      pend.first = io->path;
      pend.second[at + i - 1] = used;
    }
  }
  ++(synchronous ? s.syncWrites : s.bufferedWrites);
}

inline int writeBuffered(dak::dsmContext* ctx, dak::iotbl* io, dak::bkIoCounters* c, int64_t at,
                         void* buffer, int count, int shift) {
  const int rc = dak::bkioWriteBuffered(ctx, io, c, at, buffer, count, shift);
  // With direct I/O the buffered slot holds the synchronous function.
  if (rc > 0) note(io, at, buffer, rc, shift, false);
  return rc;
}

inline int writeUnBuffered(dak::dsmContext* ctx, dak::iotbl* io, dak::bkIoCounters* c,
                           int64_t at, void* buffer, int count, int shift) {
  const int rc = dak::bkioWriteUnBuffered(ctx, io, c, at, buffer, count, shift);
  if (rc > 0) note(io, at, buffer, rc, shift, io->ufd > 0);
  return rc;
}

inline int sync(int fd) {
  const int rc = ::fdatasync(fd);
  State& s = state();
  if (rc == 0) {
    ++s.flushes;
    const auto it = s.pending.find(fd);
    if (it != s.pending.end()) {
      for (const auto& [block, used] : it->second.second) s.durable[it->second.first][block] = used;
      s.pending.erase(it);
    }
  }
  return rc;
}

// Installs the recorder until destroyed.
struct Recorder {
  Recorder() {
    state() = State{};
    dak::bkioFunctions.writeBuffered = writeBuffered;
    dak::bkioFunctions.writeUnBuffered = writeUnBuffered;
    dak::bkioFunctions.sync = sync;
  }
  ~Recorder() { dak::bkioFunctionsReset(); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // True when BI block `block` of `file` is on disk with at least `used`
  // bytes.
  bool durableTo(const std::string& file, uint64_t block, int32_t used) const {
    const auto& d = state().durable[file];
    const auto it = d.find(int64_t(block));
    return it != d.end() && it->second >= used;
  }
};

}  // namespace syncrecord
