// What the index creation, kill and unkill files share: the refusal while
// the database is resynchronising or its lock manager is gone, and the TXE
// lock in update mode held for one scope.
#pragma once

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rltxe.h"
#include "engine/record/rmsvc.h"

namespace dak {

inline constexpr int kCxTxeOpIndex = 6;  // the TXE lock's operation category of index work

// True when structural index work must not start: the database is being
// resynchronised after a dead process, or the lock manager is gone.
inline bool cxStructureRefused(dsmContext* ctx) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  return (db && db->resyncing) || lkservcon(ctx) != 0;
}

// The TXE lock in update mode for one scope, unless the user holds it at
// that level already (then the holder releases it, not this scope).
class cxTxeHold {
 public:
  explicit cxTxeHold(dsmContext* ctx, bool take = true) : ctx_(ctx) {
    if (take && ctx->pusrctl && ctx->pusrctl->uc_txelk < TXE_UPDATE) {
      rlTXElock(ctx, TXE_UPDATE, kCxTxeOpIndex);
      taken_ = true;
    }
  }
  ~cxTxeHold() { release(); }
  void release() {
    if (taken_) rlTXEunlock(ctx_);
    taken_ = false;
  }
  cxTxeHold(const cxTxeHold&) = delete;
  cxTxeHold& operator=(const cxTxeHold&) = delete;

 private:
  dsmContext* ctx_;
  bool taken_ = false;
};

}  // namespace dak
