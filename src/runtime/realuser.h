// The real user's file-system ids, taken for an open of a file the real
// user named (a set-user-id or set-group-id run reads only what that user
// may read): the rights that are checked and the file that is read are
// then the same, where a check of the name before an open with the
// effective ids would read whatever the name became in between.
#pragma once

#include <sys/types.h>

namespace dak {

// The calls the change of ids makes. Tests replace entries to take the
// roads an ordinary run never takes (effective ids that differ, a change
// the system refuses) and put them back with `utRealUserIoReset`.
struct UtRealUserFuncs {
  uid_t (*getuid)();
  uid_t (*geteuid)();
  gid_t (*getgid)();
  gid_t (*getegid)();
  int (*setfsuid)(uid_t);
  int (*setfsgid)(gid_t);
};
extern UtRealUserFuncs utRealUserIo;
void utRealUserIoReset();

// While it lives, this thread's file-system checks are made with the real
// user's and group's ids; when they are the effective ids already it
// changes nothing. The previous ids come back at its end.
class UtRealUserFileIds {
 public:
  UtRealUserFileIds();
  ~UtRealUserFileIds();
  UtRealUserFileIds(const UtRealUserFileIds&) = delete;
  UtRealUserFileIds& operator=(const UtRealUserFileIds&) = delete;
  // False (errno EPERM) when the ids could not be taken: nothing may be
  // opened for the real user then.
  bool held() const { return held_; }

 private:
  bool changed_ = false;
  bool held_ = true;
  uid_t prevUid_ = 0;
  gid_t prevGid_ = 0;
};

}  // namespace dak
