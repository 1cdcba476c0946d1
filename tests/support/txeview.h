// Test support: the transaction-end lock as one user sees it, to show that
// a step which holds the lock for itself leaves the caller holding what it
// held before.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlnotetrace.h"
#include "engine/log/rltxe.h"

namespace daktest {

// The mode the context's user holds and the database's granted counts.
struct TxeView {
  int held = 0;
  std::array<int32_t, 5> granted{};
  bool operator==(const TxeView&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TxeView& v) {
  os << "held " << v.held << ", granted";
  for (int m = 1; m <= 4; ++m) os << ' ' << v.granted[size_t(m)];
  return os;
}

inline TxeView txeView(dak::dsmContext* ctx) {
  TxeView v;
  v.held = ctx->pusrctl ? ctx->pusrctl->uc_txelk : -1;
  if (const dak::rlTXEState* t = dak::rlTXEStateOf(ctx))
    for (int m = 1; m <= 4; ++m) v.granted[size_t(m)] = t->granted[m];
  return v;
}

// Whether another user's commit would be granted now, without a wait: the
// lock's own grant decision asked for a user holding nothing, its grant
// taken back at once. False when the database has no lock state.
inline bool commitWouldGo(dak::dsmContext* ctx) {
  dak::rlTXEState* t = dak::rlTXEStateOf(ctx);
  if (!t) return false;
  dak::usrctl other{};
  if (dak::rlTXEgetLock(ctx, t, &other, dak::TXE_COMMIT) != 0) return false;
  t->granted[dak::TXE_COMMIT]--;
  t->grants[dak::TXE_COMMIT]--;
  return true;
}

// Whether the database's lock is kept and decides between modes at all: a
// context building its own environment takes no mode, and without crash
// protection every request is granted.
inline bool txeDecides(dak::dsmContext* ctx) {
  const dak::dbcontext* db = ctx->pdbcontext;
  return dak::rlTXEStateOf(ctx) && db && !db->shmemFlag && db->pdbpub && db->pdbpub->integ;
}

// The mode the writing user held at each note the log met while one lives
// (one at a time): a structural step must write every note of it under
// update or a mode that covers it.
class TxeAtNotes {
 public:
  TxeAtNotes() {
    seen().clear();
    codes().clear();
    prev_ = dak::rlSetNoteTrace(&record);
  }
  ~TxeAtNotes() { dak::rlSetNoteTrace(prev_); }
  TxeAtNotes(const TxeAtNotes&) = delete;
  TxeAtNotes& operator=(const TxeAtNotes&) = delete;

  const std::vector<int>& modes() const { return seen(); }
  // How many notes (of codes other than `except`) were written under a mode
  // below `mode`.
  int below(int mode, int except = -1) const {
    int n = 0;
    for (size_t i = 0; i < seen().size(); ++i) n += seen()[i] < mode && codes()[i] != except;
    return n;
  }
  // "code/mode" of each note, for a failure's message.
  std::string trace() const {
    std::string t;
    for (size_t i = 0; i < seen().size(); ++i)
      t += std::to_string(codes()[i]) + "/" + std::to_string(seen()[i]) + " ";
    return t;
  }

 private:
  static std::vector<int>& seen() {
    static std::vector<int> v;
    return v;
  }
  static std::vector<int>& codes() {
    static std::vector<int> v;
    return v;
  }
  static void record(dak::dsmContext* ctx, const uint8_t* note, uint32_t) {
    seen().push_back(ctx->pusrctl ? ctx->pusrctl->uc_txelk : -1);
    codes().push_back(dak::rlNoteCode(note));
  }
  dak::rlNoteTraceFn prev_ = nullptr;
};

}  // namespace daktest
