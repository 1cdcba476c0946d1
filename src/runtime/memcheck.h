// The memory checker behind the tracked allocator and the storage pools:
// it records every live block with its origin (leak tracking) or surrounds
// every block with guard zones and verifies them on each tracked allocation
// and free (stomp checking), and writes what it finds to a report file.
//
// Guard zones (stomp checking): a tracked block is 16 bytes longer than
// asked; its first 8 bytes hold 20 21 22 23 20 21 22 23, its last 8 bytes
// 23 22 21 20 23 22 21 20, and the caller receives the address 8 bytes past
// the real start. The checker's own records are guarded the same way while
// stomp checking is on.
//
// Report file: "memchk<pid>.log" in the current directory, opened "w" (or
// "a" when the start asked for appending). It holds an 80-"=" header
// ("QUORVANE MEMORY CHECKER", date, PID), the leak report ("Memory leaks
// detected:" with a Size/Line/File table), the stomp report ("Memory stomp
// detected:" with one PFRX/SUFX/BOTH line per damaged item) and, with option
// 3, one trace line per tracked allocation and free; every line is flushed.
// A damaged guard zone is fatal: the report is written and the process ends
// through the fatal message "Memory Checker: Memory stomp detected ...".
//
// Owners: blocks of `ut_malloc` have a null owner; pool pieces are owned by
// their pool block, so a whole block's records can be dropped at once.
#pragma once

#include <cstdint>

namespace dak {

// `utMemChkFlags` bits.
inline constexpr uint32_t MC_LEAKS = 1;  // leak tracking on
inline constexpr uint32_t MC_STOMP = 2;  // stomp checking on (guard zones)
inline constexpr uint32_t MC_SAVED = 4;  // guarded blocks of an earlier run outstanding

extern uint32_t utMemChkFlags;
// Set by the first damaged guard zone found; never cleared.
extern int16_t stomp_detected;

// Mode 1 leak tracking, 2 stomp checking, 0 only resets the state and sets
// filter and append. 0 when mode > 2, when tracking is already on, or
// (threaded) when the mutex cannot be made or taken; else 1. A non-empty
// filter (at most 50 characters) tracks only blocks whose source file's last
// path component begins with it.
int utStartMemCheck(int mode, int append, const char* filter);
// Writes the report and stops; 1 when it ran, 0 when the checker was off or
// the lock failed. After a stop, guarded blocks stay known (MC_SAVED).
int utStopMemCheck(const char* file, int line);
// Index 1 forced-check interval (0 disables forced checks), 2 list known
// false leaks, 3 trace every allocation and free. 1 when accepted (index 1 to
// 3, value >= 0), else 0. Stored in 16 bits; a value with bit 15 set is 0.
int utSetOptionMemCheck(int index, int value);
// Forced full check under stomp checking; 1 when a full check ran.
int utCheckMemStomp(const char* file, int line);
// Marks the next recorded allocation as a known false leak. Returns 0.
int utMemCheckFalseLeak();

// Records a fresh block and returns the caller's address (block + 8 under
// stomp checking). `size` is the whole block, guards included.
void* utAddMemChk(void* owner, void* block, uint32_t size, int moveData, const char* file,
                  int line);
// falseLeak -1 takes the one-shot mark, 0 clears it, other sets it.
// moveData shifts size - 16 bytes of data up by 8 before the guards are
// written (a block reallocated from an untracked one).
void* utAddMemChkEx(void* owner, void* block, uint32_t size, int moveData, const char* file,
                    int line, int falseLeak, const char* callerFile, int callerLine);
// Forgets a tracked block; returns the address to free (its real start when
// it carries guards, else the address unchanged, also when untracked).
void* utRmvMemCheck(void* owner, void* address, const char* file, int line);
// Forgets every block of one owner; with check and stomp checking on, runs a
// full check first.
void utRmvBlockMemCheck(void* owner, const char* file, int line, int check);
// 1 when address is the real start of a tracked block of that owner.
int utMemChkFindBlock(void* owner, void* address);

// What `utRmvMemCheckEx` took away, so that a failed reallocation can put
// the record back unchanged.
struct McRemoved {
  uint32_t size = 0;   // recorded size; 0 when nothing was removed
  uint32_t flags = 0;  // the entry's flags (false-leak, guard bits)
  const char* file = nullptr;
  int line = 0;
  bool saved = false;  // it came from the list of an earlier run
};
void* utRmvMemCheckEx(void* owner, void* address, const char* file, int line, McRemoved* out);
// Puts back a record that `utRmvMemCheckEx` removed (nothing when none was).
void utMemChkPutBack(void* owner, void* realStart, const McRemoved& rec);

// Threaded mode: the checker's lists are guarded by one mutex made and taken
// through the callbacks. create(&handle, 0) and acquire(handle, 0) return 0
// on success; destroy is stored and not called.
using MemChkCreateFn = int (*)(void** handle, int);
using MemChkDestroyFn = int (*)(void* handle);
using MemChkAcquireFn = int (*)(void* handle, int);
using MemChkReleaseFn = int (*)(void* handle);
// 0, or the creation failure code (-1 when not all callbacks are set); on
// failure a running checker is stopped.
int utMemChkThreaded();
void utMemChkSetCallbacks(MemChkCreateFn create, MemChkDestroyFn destroy,
                          MemChkAcquireFn acquire, MemChkReleaseFn release);

// The additional stack-text callback: (0, separator) returns a text that
// describes the caller's call stack, or null; (1, null) releases that text.
using MemChkAdditionalFn = const char* (*)(int, const char*);
void utMemCheckSetAdditional(MemChkAdditionalFn callback);

}  // namespace dak
