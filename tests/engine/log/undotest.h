// Test support for rollback: a spare note code whose undo records what it
// undoes, and a model of what stands. A change of value v adds v to the
// model; its undo logs the change -v (a real undo is a change logged like
// any other, and is itself undone by a later rollback), which takes v out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlundo.h"

namespace undotest {

inline constexpr uint8_t kTestCode = 91;  // a spare row: do nothing, no undo of its own

struct Undone {
  int user;
  int32_t value;
  uint32_t dlen;
  bool jumpCleared;
};
// Every undo call in order.
inline std::vector<Undone> undone;
// The values whose changes stand.
inline std::multiset<int32_t> applied;

inline void apply(int32_t v) {
  if (v > 0) {
    applied.insert(v);
  } else if (auto it = applied.find(-v); it != applied.end()) {
    applied.erase(it);
  } else {
    ADD_FAILURE() << "undo of " << -v << ", which does not stand";
  }
}

// Logs a test note carrying `value` (and `dlen` data bytes).
inline void change(dak::dsmContext* ctx, int32_t value, uint32_t dlen = 0) {
  uint8_t n[40];
  dak::rlInitNote(n, 40, kTestCode, dak::RL_LOGBI, 1);
  std::memcpy(n + 32, &value, 4);
  std::vector<uint8_t> data(dlen, 0x5a);
  dak::rlLogAndDo(ctx, n, 0, dlen, data.data());
  apply(value);
}

// The recording undo: the value at offset 32, the data length, whether the
// jump fields came cleared; it logs the opposite change.
inline void recordingUndo(dak::dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t*) {
  int32_t v;
  std::memcpy(&v, note + 32, 4);
  const bool cleared = !(dak::rlNoteFlags(note) & dak::RL_JMPFLD) && dak::rlNoteJmpBlock(note) == 0 &&
                       dak::rlNoteJmpOffset(note) == 0;
  undone.push_back({ctx->pusrctl->uc_usrnum, v, dlen, cleared});
  change(ctx, -v);
}

// The values of the undo calls so far.
inline std::vector<int32_t> undoneValues() {
  std::vector<int32_t> v;
  for (const Undone& u : undone) v.push_back(u.value);
  return v;
}

// Registers an undo for a code for the life of the record (the recording
// undo of the test code by default), and empties the record and model.
struct Registration {
  explicit Registration(uint8_t code = kTestCode, dak::rlUndoFn fn = recordingUndo) : code(code) {
    undone.clear();
    applied.clear();
    old = dak::rlUndoRegister(code, fn);
  }
  ~Registration() { dak::rlUndoRegister(code, old); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  uint8_t code;
  dak::rlUndoFn old;
};

}  // namespace undotest
