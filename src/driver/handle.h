// The handle table and background-process support of the driver.
//
// Handle table (`HandleTbl`): maps numeric handles to pointers. New handles
// count up from 1000; a handle's bucket is its low 13 bits (8192 buckets);
// a record is found by handle and key together, so two records may share a
// handle under different keys. Handles 15 to 35 stand for themselves and are
// never looked up; handle 0 is never valid. The table serves the main thread.
//
// Background support: `drmakedaemon` forks, the parent waits until the
// child's `drkillparent` ends it with SIGTERM, and the child may move its
// standard descriptors to a file, keeping them in `spare_files` for
// `drexit` to close.
#pragma once

#include <cstdint>

namespace dak {

struct HandleRec {
  void* ptr;        // the pointer the handle stands for
  uint64_t handle;
  int32_t key;      // tells records of the same handle apart
  HandleRec* next;  // next record of the bucket
};

inline constexpr int kHandleBuckets = 8192;
inline constexpr uint64_t kFirstHandle = 1000;

struct HandleTable {
  uint64_t nextHandle;               // next handle number to hand out
  HandleRec* bucket[kHandleBuckets];
};

extern HandleTable* HandleTbl;

// Makes the table (a no-op when it exists): 0, or -1 when memory is short.
int initHandle();
// A new record under the next handle number; returns the handle, or 0 when
// there is no table or no memory.
uint64_t createHandle(void* ptr, int32_t key);
// A record under a handle the caller chose: 0, or -1 (no table or memory).
int storeHandle(uint64_t handle, void* ptr, int32_t key);
// 15..35: the handle itself as a pointer; 0: null; otherwise the pointer of
// the record with that handle and key, or null.
void* getHandle(uint64_t handle, int32_t key);
// Unlinks and frees the first matching record: 0, or -1 when none.
int freeHandle(uint64_t handle, int32_t key);
// Puts a record (from the tracked allocator) at the head of its bucket.
void insertHandle(HandleRec* rec);
// Frees every record and the table; the table pointer becomes null.
void freeHandles();

// ---- background processes -------------------------------------------------

// Descriptors that replaced standard input, output and error; -1 unused.
extern int spare_files[3];
extern int srvfgnd;  // started in the foreground with 0, 1 and 2 open
extern int zdebug;   // stay in the foreground

// Puts the process in the background: returns in the child; the parent
// ends (status 0 on the child's SIGTERM, else as the child ended).
void drmakedaemon();
// Ends the waiting parent and, for a server process started in the
// foreground, moves descriptors 0, 1 and 2 onto `file`.
void drkillparent(const char* file);
// Sets `srvfgnd` when descriptors 0, 1 and 2 are all open.
void drCheckTerm();
// Closes every descriptor from 3 up to the hard limit of open files.
void drCloseFiles();

}  // namespace dak
