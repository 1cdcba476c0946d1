// Test support: a model of the system's page cache on the I/O table. It
// wraps the transfer and flush slots (bkioFunctions, copied into each
// extent's table when the extent is opened, so it must be installed before
// the files are opened) and keeps every write and flush in order. A write
// through the synchronous descriptor (O_DSYNC, opened apart from the
// buffered one) is on disk when it returns; any other write only once a
// flush of its file follows it (a flush covers the whole file, whichever
// descriptor it is made through). What a crash after the first k events
// leaves of a file is then: its bytes before, every durable write, and of
// the others none, any subset, or one torn.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/bkio.h"

namespace pagecache {

struct Event {
  char kind = 'w';  // 'w' a write, 's' a flush
  std::string path;
  int64_t at = 0;   // byte offset of a write
  std::vector<uint8_t> bytes;
  bool through = false;  // written through O_DSYNC: durable on return
};

struct State {
  std::vector<Event> events;
  std::map<int, std::string> fdPath;  // descriptors seen in writes
  std::map<std::string, ino_t> inode;  // the files those descriptors named
};

// Notes the file of `path`, so that a flush through a descriptor the model
// never saw opened (a file opened outside the I/O table, whose number an
// earlier descriptor had) is put to the file it really flushes.
inline void learn(State& s, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) s.inode[path] = st.st_ino;
}

inline State& state() {
  static State s;
  return s;
}

inline void record(dak::iotbl* io, int64_t block, const void* buffer, int count, int shift,
                   bool through, int fd) {
  State& s = state();
  Event e;
  e.path = io->path;
  e.at = block << shift;
  const auto* p = static_cast<const uint8_t*>(buffer);
  e.bytes.assign(p, p + (size_t(count) << shift));
  e.through = through;
  s.fdPath[fd] = io->path;
  learn(s, io->path);
  s.events.push_back(std::move(e));
}

inline int writeBuffered(dak::dsmContext* ctx, dak::iotbl* io, dak::bkIoCounters* c, int64_t at,
                         void* buffer, int count, int shift) {
  const int rc = dak::bkioWriteBuffered(ctx, io, c, at, buffer, count, shift);
  if (rc > 0) record(io, at, buffer, rc, shift, false, io->fd);
  return rc;
}

inline int writeUnBuffered(dak::dsmContext* ctx, dak::iotbl* io, dak::bkIoCounters* c,
                           int64_t at, void* buffer, int count, int shift) {
  const int rc = dak::bkioWriteUnBuffered(ctx, io, c, at, buffer, count, shift);
  // A table whose two descriptors are one has no synchronous descriptor.
  if (rc > 0) record(io, at, buffer, rc, shift, io->ufd > 0 && io->ufd != io->fd, io->ufd);
  return rc;
}

// Descriptors are known from their open too: a flush through a descriptor
// that has written nothing (a file reopened to be flushed) still names its
// file.
inline int open(dak::dsmContext* ctx, dak::iotbl* io, int reserved, int openFlags,
                const char* path, int osFlags, int mode) {
  const int rc = dak::bkioOpenUNIX(ctx, io, reserved, openFlags, path, osFlags, mode);
  if (rc == 0) {
    State& s = state();
    if (io->fd > 0) s.fdPath[io->fd] = path;
    if (io->ufd > 0) s.fdPath[io->ufd] = path;
    learn(s, path);
  }
  return rc;
}

inline int sync(int fd) {
  const int rc = ::fdatasync(fd);
  if (rc == 0) {
    State& s = state();
    const auto it = s.fdPath.find(fd);
    Event e;
    e.kind = 's';
    e.path = it == s.fdPath.end() ? std::string() : it->second;
    // The file itself decides: a descriptor number is reused once closed.
    struct stat st;
    if (::fstat(fd, &st) == 0)
      for (const auto& [path, ino] : s.inode)
        if (ino == st.st_ino) e.path = path;
    s.events.push_back(std::move(e));
  }
  return rc;
}

// Installs the model until destroyed.
struct Model {
  Model() {
    state() = State{};
    dak::bkioFunctions.writeBuffered = writeBuffered;
    dak::bkioFunctions.writeUnBuffered = writeUnBuffered;
    dak::bkioFunctions.sync = sync;
    dak::bkioFunctions.open = open;
  }
  ~Model() { dak::bkioFunctionsReset(); }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
};

// What a crash does to the writes that no flush covered.
enum class Crash {
  Drop,    // none of them reached the disk
  Subset,  // an arbitrary subset did (chosen by the seed)
  Tear,    // none but the newest, whose first half did
};

// For each event, the index of the first flush of its file after it
// (SIZE_MAX: none); what durableAt asks.
inline std::vector<size_t> flushes(const std::vector<Event>& events) {
  std::vector<size_t> by(events.size(), SIZE_MAX);
  std::map<std::string, size_t> next;
  for (size_t i = events.size(); i-- > 0;) {
    const Event& e = events[i];
    const auto it = next.find(e.path);
    by[i] = it == next.end() ? SIZE_MAX : it->second;
    if (e.kind == 's') next[e.path] = i;
  }
  return by;
}

// True when write `i` is on disk once events [0, k) happened.
inline bool durableAt(const std::vector<Event>& events, const std::vector<size_t>& by, size_t i,
                      size_t k) {
  return events[i].through || by[i] < k;
}

// The file `path` as the disk holds it after a crash that followed events
// [0, k): `base` (its bytes before the first event), then the writes in
// order, those not durable as `how` says.
inline std::vector<uint8_t> imageAt(const std::vector<Event>& events, const std::vector<size_t>& by,
                                    size_t k, const std::string& path, std::vector<uint8_t> base,
                                    Crash how, uint32_t seed = 0) {
  std::mt19937 pick(seed);
  size_t newest = SIZE_MAX;
  for (size_t i = 0; i < k; ++i)
    if (events[i].kind == 'w' && events[i].path == path && !durableAt(events, by, i, k)) newest = i;
  for (size_t i = 0; i < k; ++i) {
    const Event& w = events[i];
    if (w.kind != 'w' || w.path != path) continue;
    size_t len = w.bytes.size();
    if (!durableAt(events, by, i, k)) {
      if (how == Crash::Drop) continue;
      if (how == Crash::Subset && pick() % 2 == 0) continue;
      if (how == Crash::Tear) {
        if (i != newest) continue;
        len /= 2;
      }
    }
    if (base.size() < size_t(w.at) + w.bytes.size()) base.resize(size_t(w.at) + w.bytes.size(), 0);
    std::memcpy(base.data() + w.at, w.bytes.data(), len);
  }
  return base;
}

}  // namespace pagecache
