// User-defined collation hooks: the four entry points through which a
// collation of kind 2 would reach user-supplied key building and
// comparison, and the once-per-process initialisation state.
//
// No user routines are linked into this program. `usr_sortinit` therefore
// answers USR_SORT_NONE, so a database whose collation needs the hooks is
// refused when its tables load (message 4712) instead of being sorted in
// an order nobody defined; key building and comparison report message 2365.
#pragma once

#include <cstdint>

namespace dak {

struct collMaps;

// The failure code of usr_sortinit: no user collation routines exist.
inline constexpr int USR_SORT_NONE = 1;

// Starts the user routines for a collation: 0 on success, else a failure
// code. `data` receives the routines' private data.
int usr_sortinit(const char* collName, void** data, const collMaps* coll);
// Ends the routines' work (process exit).
void usr_sortterm();
// Would build the sort key; reports message 2365 and leaves `dest` as it
// was.
void usr_sortcop(uint8_t* dest, const uint8_t* source, int size, const uint8_t* caseInsensitive,
                 const uint8_t* caseSensitive, uint32_t flags);
// Would compare two strings; reports message 2365 and answers 0.
int usr_stbcmpl(const uint8_t* a, const uint8_t* b, const uint8_t* caseInsensitive,
                const uint8_t* caseSensitive, int caseFlag, void* data);

// The process's hook state: the routines' data, whether they started, and
// the termination routine to run at exit.
struct usrSortState {
  void* data = nullptr;
  bool initialised = false;
  void (*term)() = nullptr;
};
usrSortState& usrSortContext();

// Calls usr_sortinit unless it already succeeded in this process; on
// success registers usr_sortterm. 0, or the failure code (tried again at
// the next use).
int usrSortStart(const collMaps* coll);
// The exit path: runs the registered termination routine once.
void usrSortEnd();

}  // namespace dak
