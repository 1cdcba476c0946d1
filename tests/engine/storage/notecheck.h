// Test support: every note that a test's operations perform is checked as
// it is done. While a NoteCheck lives, the dispatch pointer names a copy of
// the table whose do-handlers (for the codes asked) wrap the real ones:
// with the block image before and after the real do, the real undo run on
// a copy of the after image must give the before image byte for byte, and
// the real do run on a copy of the before image must give the after image
// (redo on the old image). Notes without a block are passed through.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "engine/log/rlnote.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"

namespace notecheck {

struct Seen {
  int code;
  bool undoRestores;  // undo on the after image gave the before image
  bool redoRepeats;   // do on the before image gave the after image
  std::vector<uint8_t> before, after;
};

inline std::vector<Seen>& seen() {
  static std::vector<Seen> v;
  return v;
}

// The table the checked handlers call through (the one in force before).
inline const dak::rldisp*& realTable() {
  static const dak::rldisp* t = dak::rldisptab;
  return t;
}

inline void checkedDo(dak::dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                      const uint8_t* data) {
  const dak::rldisp& real = realTable()[dak::rlNoteCode(note)];
  if (!block) {
    real.doFn(ctx, note, block, dlen, data);
    return;
  }
  const uint32_t bs = dak::bkNoteAreaDesc(ctx, note)->blockSize;
  Seen s;
  s.code = dak::rlNoteCode(note);
  s.before.assign(block, block + bs);
  real.doFn(ctx, note, block, dlen, data);
  s.after.assign(block, block + bs);
  std::vector<uint8_t> u = s.after;
  real.undoFn(ctx, note, u.data(), dlen, data);
  s.undoRestores = u == s.before;
  std::vector<uint8_t> r = s.before;
  real.doFn(ctx, note, r.data(), dlen, data);
  s.redoRepeats = r == s.after;
  seen().push_back(std::move(s));
}

class NoteCheck {
 public:
  explicit NoteCheck(std::vector<int> codes) : saved_(dak::prldisp) {
    std::memcpy(static_cast<void*>(table_), saved_, sizeof table_);
    realTable() = saved_;
    for (int c : codes) table_[c].doFn = checkedDo;
    dak::prldisp = table_;
    seen().clear();
  }
  ~NoteCheck() { dak::prldisp = saved_; }
  NoteCheck(const NoteCheck&) = delete;
  NoteCheck& operator=(const NoteCheck&) = delete;

  // The codes seen, in order.
  std::vector<int> codes() const {
    std::vector<int> v;
    for (const Seen& s : seen()) v.push_back(s.code);
    return v;
  }
  // Every checked note whose undo or redo failed, as "code:undo/redo".
  std::string failures() const {
    std::string f;
    for (const Seen& s : seen()) {
      if (!s.undoRestores) f += std::to_string(s.code) + ":undo ";
      if (!s.redoRepeats) f += std::to_string(s.code) + ":redo ";
    }
    return f;
  }

 private:
  const dak::rldisp* saved_;
  dak::rldisp table_[dak::RL_ROWS];
};

// The chain and cluster notes whose do/undo pair restores the block.
inline std::vector<int> chainCodes() { return {5, 6, 7, 8, 24, 25, 26, 27, 78, 79, 80, 81}; }

}  // namespace notecheck
