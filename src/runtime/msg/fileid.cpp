// The open-file name registry: 100 slots of (descriptor, name) sorted by
// descriptor, so "%n" in a message and the file layer's error lines can
// name the file behind a descriptor.
#include "runtime/msg/fileid.h"

#include <cstdlib>
#include <cstring>

#include "runtime/msg/procflags.h"

namespace dak {

namespace {

constexpr int kSlots = 100;

struct Slot {
  int fd;
  char* name;
};

// The named descriptors, sorted by descriptor, each once: [0, used).
Slot slots[kSlots];
int used = 0;
int lastFound = 0;  // index tried first by the search

void drFileIDInit() {
  for (int i = 0; i < used; ++i) std::free(slots[i].name);
  for (Slot& s : slots) s = Slot{-1, nullptr};
  used = 0;
  lastFound = 0;
}

// The index of the first entry whose descriptor is not below `fd`.
int lowerBound(int fd) {
  int lo = 0, hi = used;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (slots[mid].fd < fd) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Index of `fd` among the entries, or -1.
int drFileIDGetPos(int fd) {
  if (lastFound < used && slots[lastFound].fd == fd) return lastFound;
  const int at = lowerBound(fd);
  if (at < used && slots[at].fd == fd) return lastFound = at;
  return -1;
}

char* copyName(const char* name) {
  const char* n = name ? name : "";
  const size_t len = std::strlen(n);
  char* c = static_cast<char*>(std::malloc(len + 1));
  if (c) std::memcpy(c, n, len + 1);
  return c;
}

void removeAt(int at) {
  std::free(slots[at].name);
  std::memmove(slots + at, slots + at + 1, sizeof(Slot) * static_cast<size_t>(used - at - 1));
  --used;
  slots[used] = Slot{-1, nullptr};
  lastFound = 0;
}

// A descriptor named again (reused without its close seen) takes the new
// name in its own entry; a new one is entered while fewer than 100 are
// named. A name that cannot be copied leaves the descriptor unnamed rather
// than under the name of the file it held before.
void registerName(int fd, const char* name) {
  const int at = lowerBound(fd);
  const bool known = at < used && slots[at].fd == fd;
  if (!known && used == kSlots) return;
  char* c = copyName(name);
  if (!c) {
    if (known) removeAt(at);
    return;
  }
  if (known) {
    std::free(slots[at].name);
    slots[at].name = c;
    return;
  }
  std::memmove(slots + at + 1, slots + at, sizeof(Slot) * static_cast<size_t>(used - at));
  slots[at] = Slot{fd, c};
  ++used;
  lastFound = at;
}

void removeName(int fd) {
  const int at = drFileIDGetPos(fd);
  if (at >= 0) removeAt(at);
}

}  // namespace

int drFileIDTable(int op, int fd, const char* name) {
  if (exit_sig) return 0;
  switch (op) {
    case FILEID_RESET:
      drFileIDInit();
      break;
    case FILEID_REGISTER:
      registerName(fd, name);
      break;
    case FILEID_REMOVE:
      removeName(fd);
      break;
    default:
      break;
  }
  return 0;
}

const char* drFileIDGetName(int fd) {
  const int pos = drFileIDGetPos(fd);
  return pos < 0 ? nullptr : slots[pos].name;
}

}  // namespace dak
