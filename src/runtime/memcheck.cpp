// The memory checker: records of live blocks by owner, guard zones and
// their verification, and the report file (header, leak report, stomp
// report, trace lines). See memcheck.h for the formats.
#include "runtime/memcheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/datetime.h"
#include "runtime/msg/msg.h"

namespace dak {

// Holds the MC_ bits that the rest of the checker tests. MC_SAVED can stay set after a stop, while
// guarded blocks are still outstanding.
uint32_t utMemChkFlags = 0;
// Set by checkGuards at the first damaged zone and not cleared again here. From then on new blocks
// go unrecorded and full checks return at once.
int16_t stomp_detected = 0;

namespace {

constexpr uint8_t kFront[8] = {20, 21, 22, 23, 20, 21, 22, 23};
constexpr uint8_t kBack[8] = {23, 22, 21, 20, 23, 22, 21, 20};

// Record flag bits (owner and entry records).
constexpr uint32_t REC_GUARDED = 2;     // the record itself carries guard zones
// These bits share one word with REC_GUARDED, so the values must stay distinct. REC_GUARDED tells
// how the record itself was allocated; the EN_ bits describe the tracked block.
constexpr uint32_t EN_FALSELEAK = 1;    // known false leak
constexpr uint32_t EN_BLOCKGUARD = 4;   // the tracked block carries guard zones

struct McEntry;

// One owner of tracked blocks (a pool block, or null for ut_malloc blocks).
struct McOwner {
  uint32_t flags;
  McOwner* next;
  McOwner* prev;
  McEntry* entries;  // newest first
  void* key;         // the owner
};

// One tracked block.
struct McEntry {
  uint32_t flags;
  McEntry* next;
  uint32_t size;      // recorded size, guards included
  int32_t line;
  void* address;      // real start of the underlying block
  const char* file;   // the caller's pointer, not copied
  void* owner;
};

// The sizes hold for 8-byte pointers. stompReport prints them for a damaged record, so adding a
// field changes the report.
static_assert(sizeof(McOwner) == 40, "owner record size is part of the stomp report");
static_assert(sizeof(McEntry) == 48, "entry record size is part of the stomp report");

// mcFlags bits.
constexpr uint32_t MCF_FILTER = 1;
constexpr uint32_t MCF_FORCED = 2;

// Report flags.
constexpr uint32_t RF_APPEND = 4;
// Remembers a failed open, so that the message is given once and not for every trace line. It
// lasts until st is reset.
constexpr uint32_t RF_FAILED = 8;

constexpr size_t kFilterMax = 50;

// Replaced as a whole by every successful start and by a stop without damage. What must outlive a
// session, such as the options, the record lists and the mutex, is therefore kept outside it.
struct McState {
  int32_t curLine = 0;
  const char* curFile = nullptr;  // location of the check under way
  int32_t okLine = 0;
  const char* okFile = nullptr;   // location of the last check that passed
  std::FILE* report = nullptr;
  int falseLeakMark = 0;          // one-shot mark for the next recording
  char filter[kFilterMax + 1] = {};
  uint16_t filterLen = 0;
  uint32_t rflags = 0;
};

uint32_t mcFlags = 0;
// Option 1 is the number of utCheckMemStomp calls per check, 2 adds known false leaks to the leak
// report, and 3 adds addresses and turns on trace lines.
uint16_t options[4] = {};  // indexes 1 to 3
McState st;
McOwner* current = nullptr;  // newest owner first
McOwner* saved = nullptr;    // guarded blocks outstanding after a stop
McOwner* freeOwners = nullptr;
McEntry* freeEntries = nullptr;

// Set by utMemChkThreaded; until then lock succeeds without doing anything.
bool useLocking = false;
void* mutex = nullptr;
MemChkCreateFn createFn = nullptr;
MemChkDestroyFn destroyFn = nullptr;
MemChkAcquireFn acquireFn = nullptr;
MemChkReleaseFn releaseFn = nullptr;
MemChkAdditionalFn additional = nullptr;

int traceCount = 1;
int forcedCounter = 0;
bool inStompReport = false;

// The checker's own allocation sites, printed for damaged checker records.
const char* const kSiteFile = "memcheck.cpp";
int ownerSiteLine = 0;
int entrySiteLine = 0;

bool checkerOn() { return (utMemChkFlags & (MC_LEAKS | MC_STOMP)) != 0; }
bool stomping() { return (utMemChkFlags & MC_STOMP) != 0; }

// False when locking is wanted but cannot be had. Callers then leave the lists alone and return
// without recording or removing anything.
bool lock() {
  if (!useLocking) return true;
  return mutex && acquireFn && acquireFn(mutex, 0) == 0;
}

void unlock() {
  if (useLocking && mutex && releaseFn) releaseFn(mutex);
}

// ---- records ---------------------------------------------------------------

template <class T>
T* newRecord() {
  // The guarded layout is 8 front bytes, the record, 8 back bytes. The returned pointer is 8 past
  // the malloc start, which deleteRecord must undo.
  if (stomping()) {
    auto* raw = static_cast<uint8_t*>(std::malloc(sizeof(T) + 16));
    if (!raw) return nullptr;
    std::memcpy(raw, kFront, 8);
    std::memcpy(raw + 8 + sizeof(T), kBack, 8);
    T* r = reinterpret_cast<T*>(raw + 8);
    *r = T{};
    // Set after the assignment above, which clears the flags.
    r->flags = REC_GUARDED;
    return r;
  }
  T* r = static_cast<T*>(std::malloc(sizeof(T)));
  if (r) *r = T{};
  return r;
}

template <class T>
void deleteRecord(T* r) {
  // The record's own flag decides which address malloc returned, so losing REC_GUARDED would hand
  // free a wrong pointer.
  std::free((r->flags & REC_GUARDED) ? reinterpret_cast<uint8_t*>(r) - 8
                                     : reinterpret_cast<uint8_t*>(r));
}

McEntry* takeEntry() {
  if (McEntry* e = freeEntries) {
    freeEntries = e->next;
    // Reuse clears everything but this bit, because the zones around the record are still there
    // and deleteRecord depends on knowing it.
    uint32_t g = e->flags & REC_GUARDED;
    *e = McEntry{};
    e->flags = g;
    return e;
  }
  // The report names the line of the allocation, so the newRecord call must stay directly below
  // this statement.
  entrySiteLine = __LINE__ + 1;
  return newRecord<McEntry>();
}

McOwner* takeOwner() {
  if (McOwner* o = freeOwners) {
    freeOwners = o->next;
    uint32_t g = o->flags & REC_GUARDED;
    *o = McOwner{};
    o->flags = g;
    return o;
  }
  // As in takeEntry, the newRecord call must stay on the next line.
  ownerSiteLine = __LINE__ + 1;
  return newRecord<McOwner>();
}

// Released records are kept for reuse while the checker is on.
void releaseEntry(McEntry* e) {
  // With the checker on, next is reused as the link of the free list, so a caller must have read
  // or unlinked it beforehand. utStopMemCheck empties the free lists.
  if (checkerOn()) {
    e->next = freeEntries;
    freeEntries = e;
  } else {
    deleteRecord(e);
  }
}

void releaseOwner(McOwner* o) {
  if (checkerOn()) {
    o->next = freeOwners;
    o->prev = nullptr;
    freeOwners = o;
  } else {
    deleteRecord(o);
  }
}

// A null key is an ordinary owner here: it matches the record that stands for ut_malloc blocks.
McOwner* findOwner(McOwner* list, void* key) {
  for (McOwner* o = list; o; o = o->next)
    if (o->key == key) return o;
  return nullptr;
}

// The list head is passed by reference because removing the first owner has to move it. The
// owner's entries are left untouched.
void unlinkOwner(McOwner*& list, McOwner* o) {
  if (o->prev) o->prev->next = o->next;
  else list = o->next;
  if (o->next) o->next->prev = o->prev;
  o->next = o->prev = nullptr;
}

void pushOwner(McOwner*& list, McOwner* o) {
  o->prev = nullptr;
  o->next = list;
  if (list) list->prev = o;
  list = o;
}

// Unlinks the entry of `o` that hands out `address` to its caller.
McEntry* unlinkEntry(McOwner* o, void* address) {
  // pp points at the link that leads to the entry, so the first entry needs no special case.
  for (McEntry** pp = &o->entries; *pp; pp = &(*pp)->next) {
    McEntry* e = *pp;
    // Callers know a guarded block by the address 8 bytes past its real start, and an unguarded
    // one by the start itself.
    void* given = (e->flags & EN_BLOCKGUARD) ? static_cast<uint8_t*>(e->address) + 8 : e->address;
    if (given == address) {
      *pp = e->next;
      e->next = nullptr;
      return e;
    }
  }
  return nullptr;
}

// Frees the records directly instead of putting them on the free lists. The tracked blocks
// themselves are not freed.
void freeListRecords(McOwner*& list) {
  while (McOwner* o = list) {
    list = o->next;
    while (McEntry* e = o->entries) {
      o->entries = e->next;
      deleteRecord(e);
    }
    deleteRecord(o);
  }
}

// ---- guard checks ----------------------------------------------------------

// Bit 0: the front zone differs; bit 1: the back zone differs.
int checkGuards(const void* real, uint32_t size) {
  // Two zones need 16 bytes; anything shorter was recorded without guards.
  if (size < 16) return 0;
  auto* b = static_cast<const uint8_t*>(real);
  int r = 0;
  // For a recorded size of 40, bytes 0 to 7 are the front zone, 8 to 31 the caller's and 32 to 39
  // the back zone.
  if (std::memcmp(b, kFront, 8) != 0) r |= 1;
  if (std::memcmp(b + size - 8, kBack, 8) != 0) r |= 2;
  if (r) stomp_detected = 1;
  return r;
}

template <class T>
int checkRecord(const T* rec) {
  // Steps back to the start of the guarded allocation, whose size is the record plus both zones.
  if (!(rec->flags & REC_GUARDED)) return 0;
  return checkGuards(reinterpret_cast<const uint8_t*>(rec) - 8, sizeof(T) + 16);
}

int checkBlock(const McEntry* e) {
  if (!(e->flags & EN_BLOCKGUARD)) return 0;
  return checkGuards(e->address, e->size);
}

// ---- report file -----------------------------------------------------------

void rprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void rprintf(const char* fmt, ...) {
  if (!st.report) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(st.report, fmt, ap);
  va_end(ap);
  // Flushed on every write, since std::_Exit in stompFatal would drop whatever stdio still
  // buffered.
  std::fflush(st.report);
}

void rule(char c) {
  char line[82];
  std::memset(line, c, 80);
  line[80] = '\n';
  line[81] = 0;
  rprintf("%s", line);
}

bool openReport() {
  if (st.report) return true;
  // No second attempt after a failure within the same session.
  if (st.rflags & RF_FAILED) return false;
  char name[64];
  std::snprintf(name, sizeof name, "memchk%d.log", static_cast<int>(::getpid()));
  // The name is predictable and lies in the working folder: a link put
  // there is not followed (the file it names would be truncated), nor is a
  // named pipe or device opened, whose open would wait for a reader. A file
  // found there is written only when it is this process's own with no other
  // name (a hard link would be written through, another user's file cut),
  // and it is cut only after that check: the open does not truncate.
  const bool append = (st.rflags & RF_APPEND) != 0;
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
                                  (append ? O_APPEND : 0),
                        0666);
  struct stat fs {};
  const bool own = fd >= 0 && ::fstat(fd, &fs) == 0 && S_ISREG(fs.st_mode) &&
                   fs.st_nlink == 1 && fs.st_uid == ::geteuid();
  if (fd >= 0 && (!own || (!append && ::ftruncate(fd, 0) != 0))) {
    // close may change errno, so it is saved first. A file refused by the checks above is reported
    // as EINVAL, a failed truncation with its own error.
    const int e = own ? errno : EINVAL;
    ::close(fd);
    errno = e;
  } else if (fd >= 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // fdopen with "w" does not truncate; the ftruncate above has done that.
    st.report = ::fdopen(fd, append ? "a" : "w");
    if (!st.report) {
      const int e = errno;
      ::close(fd);
      errno = e;
    }
  }
  if (!st.report) {
    int e = errno;
    st.rflags |= RF_FAILED;
    msgd("Memory Checker: Could not open %s%d.log, errno %d",
         {"memchk", static_cast<int>(::getpid()), e});
    return false;
  }
  return true;
}

void closeReport() {
  if (!st.report) return;
  rprintf("\nQUORVANE Memory checker stopped.\n\n");
  std::fclose(st.report);
  st.report = nullptr;
}

void writeHeader() {
  rule('=');
  rprintf("QUORVANE MEMORY CHECKER\n\n");
  std::time_t now = std::time(nullptr);
  char date[32] = "";
  utctime(&now, date);  // "Www Mmm dd hh:mm:ss yyyy\n"
  rprintf("Date: %.24s\n", date);
  rprintf("PID:  %d\n", static_cast<int>(::getpid()));
  rule('=');
}

const char* orEmpty(const char* s) { return s ? s : ""; }
const char* orQuery(const char* s) { return s ? s : "?"; }

[[noreturn]] void stompFatal() {
  msgd("%GMemory Checker: Memory stomp detected (%s Line %l Last success: %s Line %l). See log "
       "file memchk%d.log for more details",
       {orEmpty(st.curFile), static_cast<long>(st.curLine), orEmpty(st.okFile),
        static_cast<long>(st.okLine), static_cast<int>(::getpid())});
  // A fatal message does not come back; should it, the process still must
  // not go on with a damaged heap.
  std::_Exit(2);
}

// r is the bit mask from checkGuards: 1 front, 2 back, 3 both.
const char* stompLabel(int r) { return r == 1 ? "PFRX" : r == 2 ? "SUFX" : "BOTH"; }

void leakLine(uint32_t size, int line, const char* file, const void* addr) {
  if (options[3])
    rprintf("%8d\t%d\t%s 0x%08lx\n", static_cast<int>(size), line, orQuery(file),
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(addr)));
  else
    rprintf("%8u\t%d\t%s\n", size, line, orQuery(file));
}

// Prints the leaks and removes their entries on the way. Known false leaks are passed over, so
// what is left in current afterwards is exactly the material for the second listing.
void leakReport() {
  writeHeader();
  bool any = false;
  for (McOwner* o = current; o;) {
    McEntry** pp = &o->entries;
    while (McEntry* e = *pp) {
      if (e->flags & EN_FALSELEAK) {
        pp = &e->next;
        continue;
      }
      if (!any) {
        any = true;
        rprintf("\nMemory leaks detected:\n");
        rprintf("=====================\n\n");
        rprintf("Size\t\tLine\tFile\n");
        rprintf("(bytes)\n");
        rule('-');
      }
      leakLine(e->size, e->line, e->file, e->address);
      *pp = e->next;
      releaseEntry(e);
    }
    // Read before the owner is released, because unlinkOwner clears next and the free list then
    // reuses it.
    McOwner* next = o->next;
    if (!o->entries) {
      unlinkOwner(current, o);
      releaseOwner(o);
    }
    o = next;
  }
  if (!any) rprintf("\nNo memory leaks detected.\n\n");
  if (options[2]) {
    // Owners without entries were dropped by the loop above, so an empty list means that no false
    // leak was recorded.
    if (!current) {
      rprintf("\nNo false memory leaks detected.\n\n");
    } else {
      rprintf("\n\nKnown False Memory leaks:\n");
      rprintf("========================\n\n");
      rprintf("Size\t\tLine\tFile\n");
      rprintf("(bytes)\n");
      rule('-');
      for (McOwner* o = current; o; o = o->next)
        for (McEntry* e = o->entries; e; e = e->next) {
          if (options[3])
            rprintf("%8u\t%d\t%s 0x%08lx\n", e->size, e->line, orQuery(e->file),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(e->address)));
          else
            rprintf("%8u\t%d\t%s\n", e->size, e->line, orQuery(e->file));
        }
    }
  }
}

// Scans every record and block; ends in the fatal message when one is
// damaged. A nested request while a report is being written is ignored.
void stompReport() {
  if (inStompReport) return;
  inStompReport = true;
  writeHeader();
  if (!current) {
    rprintf("\nNo memory stomps detected.\n\n");
    inStompReport = false;
    return;
  }
  // Read before the scan, because checkGuards sets stomp_detected as soon as it meets damage.
  const bool before = stomp_detected != 0;
  bool heading = false;
  // Writes the heading just before the first damaged item. The callback is asked for extra text
  // with 0, and called with 1 only after a text it returned has been printed.
  auto head = [&] {
    if (heading) return;
    heading = true;
    if (additional) {
      if (const char* t = additional(0, "\n")) {
        rprintf("\n%s\n", t);
        additional(1, nullptr);
      }
    }
    rprintf("\nMemory stomp detected at %s Line %ld", orEmpty(st.curFile),
            static_cast<long>(st.curLine));
    rprintf(" (Last Success: %s Line %ld)\n\n", orEmpty(st.okFile), static_cast<long>(st.okLine));
    rprintf("\nMemory stomp detected:\n");
    rprintf("======================\n\n");
    rprintf("Stomp\tSize\tAddress    \tLine\tFile\n");
    rule('-');
  };
  auto item = [&](int r, uint32_t size, const void* addr, int line, const char* file) {
    head();
    rprintf("%s\t%u\t0x%08lx\t%d\t%s\n", stompLabel(r), size,
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(addr)), line, file);
  };
  for (McOwner* o = current; o; o = o->next) {
    if (int r = checkRecord(o)) {
      item(r, sizeof(McOwner), o, ownerSiteLine, kSiteFile);
      break;  // the owner chain itself cannot be trusted any further
    }
    for (McEntry* e = o->entries; e; e = e->next) {
      if (int r = checkRecord(e)) {
        item(r, sizeof(McEntry), e, entrySiteLine, kSiteFile);
        break;  // nor this owner's entry chain
      }
      if (int r = checkBlock(e)) {
        item(r, e->size, e->address, e->line, orQuery(e->file));
        // Turns stomp checking off before the fatal message, so that stomping() is false for
        // whatever runs while it is issued.
        if (!before) utMemChkFlags = (utMemChkFlags & ~MC_STOMP) | MC_SAVED;
      }
    }
  }
  if (stomp_detected) {
    // The file is closed first, as stompFatal does not return.
    closeReport();
    inStompReport = false;
    stompFatal();
  }
  rprintf("\nNo memory stomps detected.\n\n");
  inStompReport = false;
}

// The full check of every record and block at a location.
void checkStompAll(const char* file, int line) {
  // The first damage has already been reported, and a further scan would walk lists that may be
  // damaged themselves.
  if (stomp_detected) return;
  st.curFile = file;
  st.curLine = line;
  bool damaged = false;
  for (McOwner* o = current; o && !damaged; o = o->next) {
    if (checkRecord(o)) {
      damaged = true;
      break;
    }
    for (McEntry* e = o->entries; e; e = e->next) {
      if (checkRecord(e) || checkBlock(e)) {
        damaged = true;
        break;
      }
    }
  }
  if (damaged) {
    // Stomping goes off before the report and the message, so that allocations they make do not
    // start another check. The stompFatal call below covers a report that could not be opened;
    // otherwise stompReport normally ends the process itself.
    utMemChkFlags = (utMemChkFlags & ~MC_STOMP) | MC_SAVED;
    if (openReport()) stompReport();
    stompFatal();
  }
  // Remembered as the last success, which a later report prints to narrow down where the damage
  // happened. The current location is cleared.
  st.okFile = file;
  st.okLine = line;
  st.curFile = nullptr;
  st.curLine = 0;
}

// Compares only the start of the base name: the filter "pool" accepts "src/pool.cpp" and also
// "poolset.cpp". A null name does not match.
bool filterMatch(const char* name) {
  if (!name) return false;
  const char* base = std::strrchr(name, '/');
  base = base ? base + 1 : name;
  return std::strncmp(base, st.filter, st.filterLen) == 0;
}

void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* fmt, ...) {
  // With option 3 set, the first trace line opens the report file.
  if (!options[3] || !openReport()) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(st.report, fmt, ap);
  va_end(ap);
  std::fflush(st.report);
}

unsigned long addrOf(const void* p) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

// ---- public operations -----------------------------------------------------

int utStartMemCheck(int mode, int append, const char* filter) {
  // Mode 1 looks for leaks and mode 2 for stomps; mode 0 resets the state without turning either
  // on. A running checker has to be stopped before another start.
  if (mode < 0 || mode > 2 || checkerOn()) return 0;
  if (useLocking) {
    // Needed when utMemChkThreaded ran while the checker was off: it only set useLocking, and the
    // mutex is made here at the first start.
    if (!mutex) {
      if (!createFn || !destroyFn || !acquireFn || !releaseFn) return 0;
      if (createFn(&mutex, 0) != 0) {
        mutex = nullptr;
        return 0;
      }
    }
    if (!lock()) return 0;
  }
  st = McState{};
  if (mode == 2 && additional) additional(0, "\n");
  if (filter && *filter) {
    size_t n = std::strlen(filter);
    if (n > kFilterMax) n = kFilterMax;
    std::memcpy(st.filter, filter, n);
    st.filter[n] = 0;
    st.filterLen = static_cast<uint16_t>(n);
    mcFlags |= MCF_FILTER;
  } else {
    mcFlags &= ~MCF_FILTER;
  }
  if (append) st.rflags |= RF_APPEND;
  if (mode == 1) utMemChkFlags |= MC_LEAKS;
  if (mode == 2) utMemChkFlags |= MC_STOMP;
  unlock();
  return 1;
}

int utStopMemCheck(const char* file, int line) {
  if (!checkerOn()) return 0;
  if (!lock()) return 0;
  // Read now, because the flags are cleared before the function ends.
  const bool leaks = (utMemChkFlags & MC_LEAKS) != 0;
  if (!stomp_detected) {
    bool open = openReport();
    if (leaks && open) leakReport();
    if (stomping()) {
      st.curFile = file;
      st.curLine = line;
      // Without a report file the blocks are still checked, and damage still ends in the fatal
      // message.
      if (open) stompReport();
      else checkStompAll(file, line);
    }
    if (stomping()) {
      // Guarded blocks stay outstanding: keep their records so their frees
      // are still translated to the real starts.
      for (McOwner* o = current; o; o = o->next) {
        // Keeps one saved owner per key. The older saved entries go in front of the new ones, the
        // joined list moves to o, and the emptied saved record is released.
        if (McOwner* s = findOwner(saved, o->key)) {
          McEntry* tail = s->entries;
          if (tail) {
            while (tail->next) tail = tail->next;
            tail->next = o->entries;
            o->entries = s->entries;
          }
          s->entries = nullptr;
          unlinkOwner(saved, s);
          releaseOwner(s);
        }
      }
      // Puts the whole current list in front of the saved one. Owners present in both were merged
      // above, so no key appears twice.
      if (current) {
        McOwner* tail = current;
        while (tail->next) tail = tail->next;
        tail->next = saved;
        if (saved) saved->prev = tail;
        saved = current;
        current = nullptr;
      }
    }
    if (leaks) freeListRecords(current);
  }
  // Runs after the merges and the leak report, which may have put more records on these lists.
  while (McEntry* e = freeEntries) {
    freeEntries = e->next;
    deleteRecord(e);
  }
  while (McOwner* o = freeOwners) {
    freeOwners = o->next;
    deleteRecord(o);
  }
  closeReport();
  if (!stomp_detected) {
    mcFlags = 0;
    utMemChkFlags = 0;
    st = McState{};
  }
  forcedCounter = 0;
  // The flags were just zeroed, but utRmvMemCheckEx searches saved only while this bit is set.
  // Without it, a later free would get the caller's pointer instead of the real start.
  if (saved) utMemChkFlags |= MC_SAVED;
  unlock();
  return 1;
}

int utSetOptionMemCheck(int index, int value) {
  if (index < 1 || index > 3 || value < 0) return 0;
  auto v = static_cast<uint16_t>(value);
  // Values from 32768 to 65535 count as 0: 40000, for example, turns the option off.
  if (v & 0x8000) v = 0;
  options[index] = v;
  if (index == 1) {
    if (v >= 1) mcFlags |= MCF_FORCED;
    else mcFlags &= ~MCF_FORCED;
  }
  return 1;
}

int utCheckMemStomp(const char* file, int line) {
  if (!stomping() || !(mcFlags & MCF_FORCED)) return 0;
  // With option 1 at 3, two calls return here and the third checks. The counter is reset only
  // after a check, so if the lock fails the next call tries again.
  if (options[1] != 1 && ++forcedCounter < options[1]) return 0;
  if (!lock()) return 0;
  checkStompAll(file, line);
  forcedCounter = 0;
  unlock();
  return 1;
}

int utMemCheckFalseLeak() {
  // Marks the next recorded block as a known false leak; utAddMemChkEx uses the mark once and
  // clears it.
  if (utMemChkFlags & MC_LEAKS) st.falseLeakMark = 1;
  return 0;
}

void* utAddMemChk(void* owner, void* block, uint32_t size, int moveData, const char* file,
                  int line) {
  // The -1 leaves the decision to the mark set by utMemCheckFalseLeak.
  return utAddMemChkEx(owner, block, size, moveData, file, line, -1, nullptr, 0);
}

void* utAddMemChkEx(void* owner, void* block, uint32_t size, int moveData, const char* file,
                    int line, int falseLeak, const char* callerFile, int callerLine) {
  if (stomp_detected || !checkerOn()) return block;
  if (!block) {
    // An explicit falseLeak also drops a pending mark on the early returns, so that it does not
    // stick to a later, unrelated block.
    if (falseLeak != -1) st.falseLeakMark = 0;
    return block;
  }
  if (mcFlags & MCF_FILTER) {
    const char* name = (callerFile && stomping()) ? callerFile : file;
    if (!filterMatch(name)) {
      if (falseLeak != -1) st.falseLeakMark = 0;
      return block;
    }
  }
  if (!lock()) return block;
  // Tested again under the lock, since another thread may have stopped the checker in the
  // meantime.
  if (!checkerOn()) {
    unlock();
    return block;
  }
  // A block too short for its guards is recorded without them.
  const bool guard = stomping() && size >= 16;
  // The check comes before the new block is linked, as its guards are not written yet and would
  // look damaged.
  if (stomping()) {
    if (callerFile) checkStompAll(callerFile, callerLine);
    else checkStompAll(file, line);
  }
  McEntry* e = takeEntry();
  if (!e) {
    unlock();
    return block;
  }
  int fl = falseLeak == -1 ? st.falseLeakMark : falseLeak;
  st.falseLeakMark = 0;
  e->flags |= (fl ? EN_FALSELEAK : 0) | (guard ? EN_BLOCKGUARD : 0);
  e->file = file;
  e->line = line;
  e->address = block;
  e->size = size;
  e->owner = owner;
  McOwner* o = findOwner(current, owner);
  if (!o) {
    o = takeOwner();
    if (!o) {
      // Without an owner record the block goes back unguarded and untracked, and its later free
      // finds no entry and uses the address as it is.
      releaseEntry(e);
      unlock();
      return block;
    }
    o->key = owner;
    pushOwner(current, o);
  }
  e->next = o->entries;
  o->entries = e;
  void* out = block;
  if (guard) {
    auto* b = static_cast<uint8_t*>(block);
    // Must come before the guards are written, which would overwrite the first 8 data bytes. For
    // size 40, 24 bytes move from offset 0 to 8; the ranges overlap, hence memmove.
    if (moveData) std::memmove(b + 8, b, size - 16);
    std::memcpy(b, kFront, 8);
    std::memcpy(b + size - 8, kBack, 8);
    out = b + 8;
  }
  trace("%d Alloc 0x%08lx len %d %s at %d\n", traceCount++, addrOf(out), static_cast<int>(size),
        orEmpty(file), line);
  unlock();
  return out;
}

// Returns the address to free: the real start when a record is found, otherwise the address passed
// in.
void* utRmvMemCheckEx(void* owner, void* address, const char* file, int line, McRemoved* out) {
  if (out) *out = McRemoved{};
  if (!address || !lock()) return address;
  const bool stomp = stomping();
  if (stomp) {
    st.curFile = file;
    st.curLine = line;
  }
  McEntry* removed = nullptr;
  bool fromSaved = false;
  // Blocks left from an earlier session are looked up first, so that their frees are still
  // translated after a stop.
  if (utMemChkFlags & MC_SAVED) {
    if (McOwner* o = findOwner(saved, owner)) {
      removed = unlinkEntry(o, address);
      fromSaved = removed != nullptr;
      if (!o->entries) {
        unlinkOwner(saved, o);
        releaseOwner(o);
      }
    }
  }
  // Done before a current entry is unlinked, so that the guards of the block being freed are
  // checked as well.
  if (stomp && !stomp_detected) checkStompAll(file, line);
  if (!removed) {
    if (McOwner* o = findOwner(current, owner)) {
      removed = unlinkEntry(o, address);
      if (!o->entries) {
        unlinkOwner(current, o);
        releaseOwner(o);
      }
    }
  }
  void* result = address;
  if (removed) {
    result = removed->address;
    if (stomp)
      trace("Free 0x%08lx %s %d\n", addrOf(result), orEmpty(file), line);
    else
      trace("Free 0x%08lx\n", addrOf(result));
    if (out) {
      out->size = removed->size;
      // REC_GUARDED is left out because it belongs to this record's allocation, not to the block;
      // utMemChkPutBack may get a different record.
      out->flags = removed->flags & (EN_FALSELEAK | EN_BLOCKGUARD);
      out->file = removed->file;
      out->line = removed->line;
      out->saved = fromSaved;
    }
    releaseEntry(removed);
  }
  unlock();
  return result;
}

void* utRmvMemCheck(void* owner, void* address, const char* file, int line) {
  return utRmvMemCheckEx(owner, address, file, line, nullptr);
}

void utMemChkPutBack(void* owner, void* realStart, const McRemoved& rec) {
  // Size 0 is treated as nothing having been removed.
  if (rec.size == 0 || !realStart || !lock()) return;
  McOwner*& list = rec.saved ? saved : current;
  McEntry* e = takeEntry();
  McOwner* o = e ? findOwner(list, owner) : nullptr;
  if (e && !o) {
    o = takeOwner();
    if (o) {
      o->key = owner;
      pushOwner(list, o);
    }
  }
  if (!o) {
    if (e) releaseEntry(e);
    unlock();
    return;
  }
  // Or-ed in, so that the REC_GUARDED bit set by takeEntry survives. The block's guard bytes are
  // not rewritten, so they must still be in place.
  e->flags |= rec.flags;
  e->size = rec.size;
  e->file = rec.file;
  e->line = rec.line;
  e->address = realStart;
  e->owner = owner;
  e->next = o->entries;
  o->entries = e;
  // The bit makes utRmvMemCheckEx search the saved list again.
  if (rec.saved) utMemChkFlags |= MC_SAVED;
  unlock();
}

// Forgets every block of an owner at once, in both lists. The optional check runs first, while the
// guards can still be examined.
void utRmvBlockMemCheck(void* owner, const char* file, int line, int check) {
  if (!lock()) return;
  if (check && stomping()) checkStompAll(file, line);
  if (McOwner* s = findOwner(saved, owner)) {
    unlinkOwner(saved, s);
    while (McEntry* e = s->entries) {
      s->entries = e->next;
      releaseEntry(e);
    }
    releaseOwner(s);
  }
  if (McOwner* o = findOwner(current, owner)) {
    unlinkOwner(current, o);
    while (McEntry* e = o->entries) {
      o->entries = e->next;
      if (stomping())
        trace("Free block 0x%08lx %s %d\n", addrOf(e->address), orEmpty(file), line);
      else
        trace("Free block 0x%08lx\n", addrOf(e->address));
      releaseEntry(e);
    }
    releaseOwner(o);
  }
  unlock();
}

int utMemChkFindBlock(void* owner, void* address) {
  // Compares real starts, so a guarded block is not found by the pointer its caller holds. Takes
  // no lock.
  for (McOwner* list : {current, saved}) {
    if (McOwner* o = findOwner(list, owner))
      for (McEntry* e = o->entries; e; e = e->next)
        if (e->address == address) return 1;
  }
  return 0;
}

int utMemChkThreaded() {
  if (checkerOn() && !mutex) {
    int rc = -1;
    if (createFn && destroyFn && acquireFn && releaseFn) rc = createFn(&mutex, 0);
    if (rc != 0) {
      mutex = nullptr;
      // useLocking is still false here, so the stop needs no mutex. The checker ends rather than
      // run on unprotected among threads.
      utStopMemCheck(__FILE__, __LINE__);
      return rc;
    }
  }
  useLocking = true;
  return 0;
}

void utMemChkSetCallbacks(MemChkCreateFn create, MemChkDestroyFn destroy,
                          MemChkAcquireFn acquire, MemChkReleaseFn release) {
  // Only stored here. They must be in place before utMemChkThreaded is called with the checker on,
  // or that call stops the checker and returns -1.
  createFn = create;
  destroyFn = destroy;
  acquireFn = acquire;
  releaseFn = release;
}

void utMemCheckSetAdditional(MemChkAdditionalFn callback) { additional = callback; }

}  // namespace dak
