// Test support: a set-user-id run as the real-user open sees it, without
// raised rights. The id calls of runtime/realuser.h answer a real user
// other than the effective one, and the file-system ids change only in
// this record (or, refused, not at all); the process's own ids are never
// touched. Also the opens of one file, counted by inotify: the kernel
// queues an open's event before the open returns, so the count after a
// call is certain.
#pragma once

#include <sys/inotify.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/realuser.h"

namespace daktest {

struct FakeIds {
  static constexpr uid_t kReal = 4321, kEffective = 0;
  static inline uid_t fsuid = kEffective;
  static inline gid_t fsgid = kEffective;
  static inline bool refuse = false;  // the system refuses every change

  explicit FakeIds(bool refuseChange) {
    fsuid = kEffective;
    fsgid = kEffective;
    refuse = refuseChange;
    dak::utRealUserIo = {real, effective, real, effective, setUid, setGid};
  }
  ~FakeIds() { dak::utRealUserIoReset(); }
  FakeIds(const FakeIds&) = delete;
  FakeIds& operator=(const FakeIds&) = delete;

  static uid_t real() { return kReal; }
  static uid_t effective() { return kEffective; }
  static int setUid(uid_t u) {
    const uid_t prev = fsuid;
    if (u != static_cast<uid_t>(-1) && !refuse) fsuid = u;
    return static_cast<int>(prev);
  }
  static int setGid(gid_t g) {
    const gid_t prev = fsgid;
    if (g != static_cast<gid_t>(-1) && !refuse) fsgid = g;
    return static_cast<int>(prev);
  }
};

// Counts the opens of `path` from its making to each `opens()`.
class OpenCount {
 public:
  explicit OpenCount(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~OpenCount() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenCount(const OpenCount&) = delete;
  OpenCount& operator=(const OpenCount&) = delete;
  bool watching() const { return fd_ >= 0; }
  // The opens since the last call (-1 when nothing is watched).
  int opens() {
    if (fd_ < 0) return -1;
    alignas(inotify_event) char buf[4096];
    int n = 0;
    for (;;) {
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & IN_OPEN) ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return n;
  }

 private:
  int fd_;
};

}  // namespace daktest
