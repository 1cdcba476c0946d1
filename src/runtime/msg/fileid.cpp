// The open-file name registry: 100 slots of (descriptor, name) sorted by
// descriptor, so "%n" in a message and the file layer's error lines can
// name the file behind a descriptor.
#include "runtime/msg/fileid.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/msg/procflags.h"

namespace dak {

namespace {

constexpr int kSlots = 100;

struct Slot {
  int fd;
  char* name;  // null: the descriptor was removed
};

Slot slots[kSlots];
int usedSlots = -99;   // -99 until the first use clears the table
int registered = 0;    // registrations less removals
int lastFound = 0;     // index tried first by the search

void drFileIDInit() {
  for (Slot& s : slots) {
    std::free(s.name);
    s = Slot{0, nullptr};
  }
  usedSlots = 0;
  registered = 0;
  lastFound = 0;
}

bool drFileId_longcmp(const Slot& a, const Slot& b) { return a.fd < b.fd; }

void sortUsed() { std::sort(slots, slots + usedSlots, drFileId_longcmp); }

// Index of `fd` among the used slots, or -1.
int drFileIDGetPos(int fd) {
  if (usedSlots <= 0) return -1;
  if (lastFound < usedSlots && slots[lastFound].fd == fd) return lastFound;
  int lo = 0, hi = usedSlots - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    if (slots[mid].fd == fd) return lastFound = mid;
    if (slots[mid].fd < fd) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}

char* copyName(const char* name) {
  const char* n = name ? name : "";
  const size_t len = std::strlen(n);
  char* c = static_cast<char*>(std::malloc(len + 1));
  if (c) std::memcpy(c, n, len + 1);
  return c;
}

void registerName(int fd, const char* name) {
  if (registered > kSlots - 1) return;
  if (usedSlots == kSlots) {
    int free = -1;
    for (int i = 0; i < kSlots; ++i) {
      if (!slots[i].name) {
        free = i;
        break;
      }
    }
    if (free < 0) return;
    char* c = copyName(name);
    if (!c) return;
    slots[free] = Slot{fd, c};
    sortUsed();
    ++registered;
    return;
  }
  char* c = copyName(name);
  if (!c) return;
  const int pos = drFileIDGetPos(fd);
  if (pos >= 0) {
    std::free(slots[pos].name);
    slots[pos].name = c;
  } else {
    slots[usedSlots++] = Slot{fd, c};
    sortUsed();
  }
  ++registered;
}

void removeName(int fd) {
  const int pos = drFileIDGetPos(fd);
  if (pos < 0 || !slots[pos].name) return;
  std::free(slots[pos].name);
  slots[pos].name = nullptr;
  --registered;
  if (registered <= usedSlots / 2) {
    // Compact: named slots first by descriptor, the freed ones after them.
    int named = 0;
    for (int i = 0; i < usedSlots; ++i) {
      if (!slots[i].name) slots[i].fd = -1;
      else ++named;
    }
    std::stable_sort(slots, slots + usedSlots, [](const Slot& a, const Slot& b) {
      if (!a.name || !b.name) return a.name && !b.name;
      return a.fd < b.fd;
    });
    // The used count covers exactly the named slots, so the search never
    // meets a freed slot out of order.
    usedSlots = named;
    lastFound = 0;
  }
}

}  // namespace

int drFileIDTable(int op, int fd, const char* name) {
  if (exit_sig) return 0;
  if (usedSlots == -99) drFileIDInit();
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
  if (usedSlots <= 0) return nullptr;
  const int pos = drFileIDGetPos(fd);
  return pos < 0 ? nullptr : slots[pos].name;
}

}  // namespace dak
