// What start-up, the log writers and the engine ask of the operating system:
// process and user identity, administrator rights, the controlling terminal,
// resource usage and limits, memory sizes, processors and page size, host
// name, error texts, environment variables, socket addresses as text, and a
// calibrated time-stamp counter for cheap elapsed-time measurement.
//
// Library routines (ut*) issue numbered messages; the `dbut_` routines issue
// none and answer codes.
#pragma once

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace dak {

struct pvm_context;  // the process record (globals.h)

inline constexpr int DBUT_NO_REGISTRY = -30015;      // no registry here
inline constexpr int DBUT_IPNAME_TOO_SMALL = -30029;  // host text does not fit

// ---- identity ------------------------------------------------------------------

int utgetpid();
int dbut_utgetpid();
// The effective user becomes the real user (set-user-id rights given up).
void utsetuid();
void dbut_utsetuid();
// 1 when the real user is the superuser.
int utisadm();
// 1 when the named user has user id 0.
int utadm(const char* name);
// `*flag` = 1 when the real user's password entry has user id 0; returns 0,
// the lookup's error, or 12 when no buffer could be had.
int dbut_utIsSysAdmin(int* flag);
// Records the real user's login name ("" when there is none) and returns it.
const char* utuid();
// The real user's login name in `buf` (terminated; "" when there is none).
void dbut_utuid(char* buf, size_t size);
// The terminal name of `fd`, or null (message 1729 when descriptors ran out).
const char* uttty(int fd);
// The terminal name in `buf`, or null with the error in `*err`.
char* dbut_uttty(int fd, char* buf, size_t size, int* err);
// 1 when descriptors 0, 1 and 2 are all open.
int dbut_utCheckTerm();
// gethostname's result; the name in `buf`, terminated.
int dbut_utgethostname(char* buf, size_t size);

// ---- resources -------------------------------------------------------------------

int dbut_utRusageGet(struct rusage* ru);
// `*diff` = the user and system CPU time from `before` to `after`, seconds
// and microseconds (microseconds borrowed into 0..999999).
void dbut_utRusageDiff(struct rusage* diff, const struct rusage* before,
                       const struct rusage* after);
// Physical memory in bytes.
int64_t dbut_utOsPhysMemSizeGet();
// Soft limits of the address space and the data segment; 0 when unknown.
uint64_t dbut_utMaxVmemGet();
uint64_t dbut_utMaxHeapGet();
// The most memory this process could still obtain: the machine's memory
// and swap, its control group's limit (memory and swap), and what the
// address-space and data limits leave beside what it uses now. A ceiling,
// not a promise: memory others use is not subtracted (dbut_utMemoryAvailable
// says what is free now).
uint64_t dbut_utMemoryObtainable();
// The memory the process could take now without the system paging others'
// out: MemAvailable of the memory statistics, capped by what its control
// group has left (limit less use; either hierarchy); `*swapFree` the swap
// free (SwapFree, capped by what the group's swap limit leaves). Each
// UINT64_MAX when it cannot be told.
uint64_t dbut_utMemoryAvailable(uint64_t* swapFree);
// Where the memory figures are read (a test's own files); null sets the
// system's again.
struct utMemoryFiles {
  const char* meminfo;     // "/proc/meminfo"
  const char* cgroupList;  // "/proc/self/cgroup"
  const char* cgroupRoot;  // "/sys/fs/cgroup"
};
void dbut_utSetMemoryFiles(const utMemoryFiles* files);
// Bytes of data and stack in use: 0, -2 when the process's memory
// statistics cannot be opened, -1 when they are too short.
int dbut_utHeapInUseGet(int64_t* bytes);
// Raises the open-files limit to at least `n`: 0 or setrlimit's result.
int dbut_utSetNumFiles(long n);

// The file-size limit: a superuser process raises it to unlimited at
// start-up (or at least to 0x7FFFFE00) and puts it back at the end; any other
// process changes nothing. Saved limits are -1 when nothing was changed.
inline constexpr int64_t kUtFsizeFallback = 0x7FFFFE00;
extern int64_t oldSoftlimit;
extern int64_t oldHardlimit;
void utSetRlimit();
void utSetUlimit();
void utRstRlimit();
void utRstUlimit();

int dbut_utGetCPUs();
int dbut_utGetPageSize();

// The system's text for `err` in `buf` (at most `size` bytes with the
// terminator), or "Unknown Error"; returns 0.
int dbut_utGetErrorText(int err, char* buf, size_t size);
int dbut_utLookupRegistry();

// ---- environment -------------------------------------------------------------------

const char* utgetenv(const char* name);
// -1 when unset. Otherwise the value is copied (at most `size` bytes,
// terminated only when shorter than `size`) and the result is 0, or the
// value's length when it did not fit.
int dbut_utgetenvwithsize(const char* name, char* buf, size_t size);

// ---- socket addresses --------------------------------------------------------------

// The numeric host text, with `withPort` ":" and the port ("[host]:port" for
// IPv6); "UNAVAILABLE" when the system cannot say. 0; -1 for a null
// argument; DBUT_IPNAME_TOO_SMALL when the host text does not fit.
int dbut_utGetIPNameInfo(const struct sockaddr* sa, socklen_t len, char* buf,
                         size_t size, int withPort);
// 0 with "IPV4", "IPV6" or " NA " in `buf`; -1 for a null argument; -5 when
// `size` is below 5.
int dbut_utGetIPVersion(const struct sockaddr* sa, char* buf, size_t size);

// ---- time-stamp counter ---------------------------------------------------------------

// Non-zero when the processor's counter runs at a constant rate.
int has_invariant_tsc();
uint64_t rdtsc();
// Calibrates against a 100 ms sleep: 0, or 1 when no usable counter exists.
int utInitCPUfrequency(pvm_context* pv);
// Milliseconds since calibration (-1 without a usable counter).
int64_t utElapseMilliseconds(pvm_context* pv);

// Writes the text to descriptor 1; returns 0.
int wrtmsg_stdout(const char* text, size_t len);

}  // namespace dak
