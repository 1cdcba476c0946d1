// The handle table (numeric handles standing for pointers) and the
// operations with which a server-style process goes into the background.
#include "driver/handle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "driver/drexit.h"
#include "runtime/msg/msg.h"
#include "driver/sigterm.h"
#include "engine/env/usrctl.h"
#include "runtime/alloc.h"
#include "runtime/fileio.h"
#include "runtime/sysinfo.h"
#include "runtime/timer.h"

namespace dak {

// Maps numeric handles to pointers through a chained hash table, and detaches a server process
// from the one that started it. Creating or storing a record fails until initHandle has run.
// drmakedaemon and drkillparent are two ends of one handshake: the parent waits in the first until
// the child signals it from the second. drCheckTerm must come before drkillparent, which reads
// srvfgnd and then clears it.
HandleTable* HandleTbl = nullptr;

int spare_files[3] = {-1, -1, -1};
int zdebug = 0;
// `srvfgnd` is defined with the other process flags (procflags.h).

namespace {

// Works as a modulo because the bucket count is a power of two: handle 9192 & 8191 gives 1000, the
// bucket of handle 1000 too.
constexpr uint64_t kBucketMask = kHandleBuckets - 1;

bool standsForItself(uint64_t h) { return h >= 15 && h <= 35; }

HandleRec* newRecord(uint64_t handle, void* ptr, int32_t key) {
  auto* r = static_cast<HandleRec*>(UT_MALLOC(sizeof(HandleRec)));
  if (r) *r = {ptr, handle, key, nullptr};
  return r;
}

}  // namespace

int initHandle() {
  if (HandleTbl) return 0;
  auto* t = static_cast<HandleTable*>(UT_CALLOC(sizeof(HandleTable), 1));
  if (!t) return -1;
  t->nextHandle = kFirstHandle;
  HandleTbl = t;
  return 0;
}

// The newest record goes first, so a duplicate of handle and key hides the older one until it is
// freed.
void insertHandle(HandleRec* rec) {
  if (!HandleTbl || !rec) return;
  HandleRec*& head = HandleTbl->bucket[rec->handle & kBucketMask];
  rec->next = head;
  head = rec;
}

uint64_t createHandle(void* ptr, int32_t key) {
  if (!HandleTbl) return 0;
  HandleRec* r = newRecord(HandleTbl->nextHandle, ptr, key);
  if (!r) return 0;
  // Advanced only once the record exists, so a failed allocation uses up no number.
  ++HandleTbl->nextHandle;
  insertHandle(r);
  return r->handle;
}

int storeHandle(uint64_t handle, void* ptr, int32_t key) {
  if (!HandleTbl) return -1;
  HandleRec* r = newRecord(handle, ptr, key);
  if (!r) return -1;
  insertHandle(r);
  return 0;
}

void* getHandle(uint64_t handle, int32_t key) {
  if (standsForItself(handle)) return reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
  if (handle == 0 || !HandleTbl) return nullptr;
  for (HandleRec* r = HandleTbl->bucket[handle & kBucketMask]; r; r = r->next)
    if (r->handle == handle && r->key == key) return r->ptr;
  return nullptr;
}

int freeHandle(uint64_t handle, int32_t key) {
  if (!HandleTbl) return -1;
  // Walks the links rather than the records, so unlinking the bucket's first record needs no
  // special case.
  for (HandleRec** link = &HandleTbl->bucket[handle & kBucketMask]; *link; link = &(*link)->next) {
    HandleRec* r = *link;
    if (r->handle == handle && r->key == key) {
      *link = r->next;
      UT_FREE(r);
      return 0;
    }
  }
  return -1;
}

void freeHandles() {
  if (!HandleTbl) return;
  for (HandleRec*& head : HandleTbl->bucket) {
    while (head) {
      HandleRec* r = head;
      head = r->next;
      UT_FREE(r);
    }
  }
  UT_FREE(HandleTbl);
  HandleTbl = nullptr;
}

// ---- background processes ----------------------------------------------------

void drmakedaemon() {
  if (zdebug) return;
  // Set before the fork, since the child may send its SIGTERM at once.
  drExitOnTerm();
  pid_t pid = ::fork();
  if (pid < 0) {
    msgn(802, {static_cast<int>(pid)});
    drexit(0, 2);
  }
  if (pid == 0) {
    drHdlTerm();
    ::setpgid(0, 0);
    return;
  }
  utsetuid();
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) drexit(0, 2);
  }
  if (WIFSIGNALED(st)) {
    msgn(801, {WTERMSIG(st)});
    drexit(0, 2);
  }
  // The child ended by itself before releasing the parent, so its exit code becomes the parent's.
  msgn(8619, {WEXITSTATUS(st)});
  drexit(0, WEXITSTATUS(st));
}

void drkillparent(const char* file) {
  if (zdebug) {
    srvfgnd = 0;
    return;
  }
  // Only the parent we started under is signalled: once it has gone we are
  // reparented, and the new parent (init or a subreaper) is not ours to end.
  const pid_t parent = ::getppid();
  // Repeats the signal until the parent is gone; from the 32nd attempt each round also reports
  // 1680.
  for (int attempt = 1; parent != 1 && ::getppid() == parent; ++attempt) {
    if (::kill(parent, SIGTERM) < 0 && errno == ESRCH) break;
    if (attempt > 31) msgn(1680);
    // One second between attempts, but stop waiting as soon as the parent
    // has gone.
    for (int i = 0; i < 20 && ::getppid() == parent; ++i) utnap(50);
  }
  if (srvfgnd && currentDbIsServerProcess()) {
    // An open takes the lowest free descriptor, so closing and reopening in ascending order puts
    // the file back on the number just closed.
    for (int fd = 0; fd < 3; ++fd) {
      ::close(fd);
      spare_files[fd] = utopen(file, O_RDONLY, -1, 0);
    }
  }
  srvfgnd = 0;
}

void drCheckTerm() {
  if (dbut_utCheckTerm()) srvfgnd = 1;
}

void drCloseFiles() {
  struct rlimit rl {};
  long last = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_max == RLIM_INFINITY) {
      // With no hard limit there is no number to count to; if sysconf gives none either, 1024
      // stands.
      long m = ::sysconf(_SC_OPEN_MAX);
      if (m > 0) last = m;
    } else {
      last = static_cast<long>(rl.rlim_max);
    }
  }
  for (long fd = 3; fd < last; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace dak
