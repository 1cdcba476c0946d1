// User-defined collation hooks without user routines (see usrcoll.h).
#include "codepage/usrcoll.h"

#include "codepage/cpreader.h"
#include "runtime/msg/msg.h"

namespace dak {

usrSortState& usrSortContext() {
  static usrSortState state;
  return state;
}

int usr_sortinit(const char*, void** data, const collMaps*) {
  // The null goes out even though the call fails, so usrSortStart leaves no stale pointer in the
  // shared state.
  if (data) *data = nullptr;
  return USR_SORT_NONE;
}

void usr_sortterm() {}

void usr_sortcop(uint8_t*, const uint8_t*, int, const uint8_t*, const uint8_t*, uint32_t) {
  msgn(2365, {"usr_sortcop()"});
}

int usr_stbcmpl(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, int, void*) {
  msgn(2365, {"usr_stbcmpl()"});
  return 0;
}

int usrSortStart(const collMaps* coll) {
  usrSortState& s = usrSortContext();
  if (s.initialised) return 0;
  const int rc = usr_sortinit(coll ? coll->collName : "", &s.data, coll);
  // Returning before the flag and `term` are set keeps a failed start from registering a
  // termination routine.
  if (rc != 0) return rc;
  s.initialised = true;
  s.term = &usr_sortterm;
  return 0;
}

void usrSortEnd() {
  usrSortState& s = usrSortContext();
  // Null unless a start succeeded.
  if (s.term) s.term();
  // Clearing `term` makes a second call do nothing, and clearing `initialised` lets usrSortStart
  // run again.
  s = usrSortState{};
}

}  // namespace dak
