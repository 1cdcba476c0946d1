// The transaction-end lock: one lock per database that orders ordinary
// changes (share), structural changes (update), commits (commit) and a few
// administrative steps (exclusive). Requests that cannot be granted wait in
// one first-in-first-out queue; a skip limit bounds how many share
// requests may pass queued commits. Nothing is locked while the context
// builds its own environment (single user) or has no before-image log.
//
// Mode   conflicts with granted      wait code
// 1 share     exclusive                  19
// 2 update    commit, exclusive          20
// 3 commit    update, exclusive          21
// 4 excl      every mode                 22
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct usrctl;

inline constexpr int TXE_SHARE = 1, TXE_UPDATE = 2, TXE_COMMIT = 3, TXE_EXCL = 4;
inline constexpr uint16_t USRTYPE_STRUCTADD = 0x1A00;  // online structure add

// The lock's state (under latch 15, MTL_TXQ).
struct rlTXEState {
  int32_t granted[5];   // users holding each mode (index = mode)
  int32_t queued[5];    // users queued for each mode
  uint64_t qhead;       // first waiter (QP of its usrctl), 0 empty
  uint64_t qtail;       // last waiter (QP)
  int32_t skipCount;    // share grants that passed queued commits
  int32_t skipLimit;    // -TXESkipLimit, 0: none
  int64_t upgrades;     // upgrade requests
  int64_t requests[9];  // by operation category
  int64_t waits[9];
  int64_t grants[5];    // grants by mode
};

// How a waiter sleeps and is woken; tests replace it.
struct rlTXEWaitFns {
  void (*usrWait)(dsmContext* ctx);
  void (*usrWake)(dsmContext* ctx, usrctl* slot, int code);
};
extern rlTXEWaitFns rlTXEWaits;
void rlTXEWaitsReset();

// The database's lock state, null when there is none: in shared memory
// when the shared block names one (every attached process then queues on
// the same lock), else the before-image control's.
rlTXEState* rlTXEStateOf(dsmContext* ctx);

// Acquires `mode` for operation category `op`, waiting when needed.
void rlTXElock(dsmContext* ctx, int mode, int op);
// Releases the held mode and grants what can be granted.
void rlTXEunlock(dsmContext* ctx);
// The grant decision for `r` asking `mode`: 0 granted (recorded), else a
// conflict and nothing changed.
int rlTXEgetLock(dsmContext* ctx, rlTXEState* t, usrctl* r, int mode);
void rlTXEgrantLocks(dsmContext* ctx, rlTXEState* t);
void queForTXE(dsmContext* ctx, rlTXEState* t, usrctl* r, int mode);
int grantUpgradeRequests(dsmContext* ctx, rlTXEState* t);
int grantCommitRequests(dsmContext* ctx, rlTXEState* t);
int grantOnlineAdd(dsmContext* ctx, rlTXEState* t);
[[noreturn]] void rlTXEFatalMsg(dsmContext* ctx, int mode, int op);

// Holds the lock in `mode` for one step and leaves the caller holding what
// it held before: a held mode that already covers `mode` (the same mode,
// exclusive, or update or commit for share) is used as it is; share is
// upgraded to update and given back as share at the end; a mode taken here
// is released. Holders nest, each restoring what was held when it began.
int rlTXEtake(dsmContext* ctx, int mode, int op);  // the mode held before
void rlTXErestore(dsmContext* ctx, int before);
// Update, reached by an upgrade, back to share; grants what that allows.
void rlTXEdowngrade(dsmContext* ctx);

class rlTXEHold {
 public:
  rlTXEHold(dsmContext* ctx, int mode, int op) : ctx_(ctx), before_(rlTXEtake(ctx, mode, op)) {}
  ~rlTXEHold() { rlTXErestore(ctx_, before_); }
  rlTXEHold(const rlTXEHold&) = delete;
  rlTXEHold& operator=(const rlTXEHold&) = delete;

 private:
  dsmContext* ctx_;
  int before_;
};

}  // namespace dak
