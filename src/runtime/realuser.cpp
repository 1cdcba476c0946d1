// The real user's file-system ids around an open (realuser.h).
#include "runtime/realuser.h"

#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>

namespace dak {

namespace {
constexpr UtRealUserFuncs kSystemIds{::getuid, ::geteuid, ::getgid, ::getegid, ::setfsuid, ::setfsgid};
}  // namespace

UtRealUserFuncs utRealUserIo = kSystemIds;

void utRealUserIoReset() { utRealUserIo = kSystemIds; }

UtRealUserFileIds::UtRealUserFileIds() {
  const UtRealUserFuncs& io = utRealUserIo;
  const uid_t uid = io.getuid();
  const gid_t gid = io.getgid();
  if (uid == io.geteuid() && gid == io.getegid()) return;
  changed_ = true;
  prevGid_ = static_cast<gid_t>(io.setfsgid(gid));
  prevUid_ = static_cast<uid_t>(io.setfsuid(uid));
  // Both calls answer the previous id whether or not they changed it:
  // asking with an id that is none tells the current one.
  held_ = static_cast<uid_t>(io.setfsuid(static_cast<uid_t>(-1))) == uid &&
          static_cast<gid_t>(io.setfsgid(static_cast<gid_t>(-1))) == gid;
  if (!held_) errno = EPERM;
}

UtRealUserFileIds::~UtRealUserFileIds() {
  if (!changed_) return;
  utRealUserIo.setfsuid(prevUid_);
  utRealUserIo.setfsgid(prevGid_);
}

}  // namespace dak
