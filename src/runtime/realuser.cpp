// The real user's file-system ids around an open (realuser.h).
#include "runtime/realuser.h"

#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>

namespace dak {

UtRealUserFileIds::UtRealUserFileIds() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (uid == ::geteuid() && gid == ::getegid()) return;
  changed_ = true;
  prevGid_ = static_cast<gid_t>(::setfsgid(gid));
  prevUid_ = static_cast<uid_t>(::setfsuid(uid));
  // Both calls answer the previous id whether or not they changed it:
  // asking with an id that is none tells the current one.
  held_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid &&
          static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
  if (!held_) errno = EPERM;
}

UtRealUserFileIds::~UtRealUserFileIds() {
  if (!changed_) return;
  ::setfsuid(prevUid_);
  ::setfsgid(prevGid_);
}

}  // namespace dak
