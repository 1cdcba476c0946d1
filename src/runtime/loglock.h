// The order between the appends to a database log (".lg") and its cut
// (daklog keeps the last lines and cuts the rest). The cut holds the log
// file's exclusive flock from before it reads the log until it has cut it;
// every append holds the shared lock around its write, on the descriptor it
// writes through. So no line lands between the cut's last read and the cut,
// where it would be lost: a line comes before the cut's read or after the
// cut.
//
// An append never fails for the lock and never waits without end: a file
// that takes no flock, or a lock call that fails for another reason, gives
// an unlocked append at once (the line matters more than the order), and a
// cut that holds the lock longer than the wait bound (a stopped daklog) is
// waited for once per process: from then on the appends write at once when
// the lock is not free, until one finds it free again.
#pragma once

namespace dak {

// Holds the shared flock of `fd` for its life, waiting at most the bound
// (utLogLockWaitMs) while a cut holds the file. Nested on the same
// descriptor in one thread (a message about a failed write logged through
// the same writer) it does nothing: the outer one holds the lock. Nested
// on another descriptor it takes that one's lock and, at its end, leaves
// the outer ones' as they were.
class LogAppendLock {
 public:
  explicit LogAppendLock(int fd);
  ~LogAppendLock();
  LogAppendLock(const LogAppendLock&) = delete;
  LogAppendLock& operator=(const LogAppendLock&) = delete;
  // Whether this object took the lock (false when it writes unlocked).
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Holds off, for its life, every append to `fd` that takes the shared
// lock, so that what the file's end is cannot change between a look at it
// and a cut there (the take-back of a line a full disk cut short). It
// holds the exclusive lock on `fd`'s own description, converting this
// thread's shared one (given back as shared at the end, waiting as an
// append does should a cut come between) or taking one of its own (given
// back at the end); during this process's own cut it takes nothing, the
// cut's lock holding the appends off already. held() is false when the
// lock could not be had within the appends' bound, or not at all (a file
// without locks): the caller then must not cut. Appends that take no
// lock (a file without locks, a process that stopped waiting) are not
// held off.
class LogAppendsHeldOff {
 public:
  explicit LogAppendsHeldOff(int fd);
  ~LogAppendsHeldOff();
  LogAppendsHeldOff(const LogAppendsHeldOff&) = delete;
  LogAppendsHeldOff& operator=(const LogAppendsHeldOff&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;         // the descriptor locked here, -1 when none
  bool shared_ = false; // this thread held the shared lock on it before
  bool held_ = false;
};

// Set while this process holds a cut's exclusive lock: its own appends (the
// cut's start mark, written through another descriptor of the same file)
// then take no lock, since flocks of two descriptions conflict even inside
// one process; the cut accounts for its own lines itself.
void utLogCutHeld(bool held);

// The longest an append waits for a cut, in milliseconds: 5000 (a test
// build's DAKTESTLOGWAITMS=N makes it N).
int utLogLockWaitMs();

// The cut's exclusive lock on the log `fd`: 0 taken, EWOULDBLOCK when
// another cut holds it (an exclusive lock held for more than a moment: a
// take-back's passes), EBUSY when appends held it past the wait bound
// (utLogLockWaitMs), else the errno of a lock the file cannot take.
int utLogLockForCut(int fd);

}  // namespace dak
