// The logical undo of one note (rlundo.h): the per-code registration table
// that the modules writing notes fill, and the dispatcher that rollback and
// logical backout call for each note of a transaction's chain.
#include "engine/log/rlundo.h"

#include <atomic>
#include <cstring>

#include "engine/api/dsmmsg.h"
#include "engine/log/rlnote.h"
#include "runtime/byteorder.h"

namespace dak {

namespace {

constexpr int kMsgNoUndo = 10420;
constexpr uint8_t RL_CACHE = 87;      // encryption-cache note: undone only when its word is 1
constexpr size_t RLC_WORD = 32;

// The group of a code while no undo is registered for it.
enum class Group : uint8_t { Unlisted, Nothing, Owned };

struct Row {
  Group group;
  const char* owner;  // the owner's undo routine (Group::Owned)
};

// Codes whose undo is "nothing", and the owners' undo routines by code.
constexpr uint8_t kNothing[] = {7, 10, 26, 29, 30, 49, 55, 62, 63, 70, 71, 77, 79, 80, 82};
struct Owned {
  uint8_t code;
  const char* owner;
};
constexpr Owned kOwned[] = {
    {2, "cxUndo"}, {14, "cxUndo"}, {15, "cxUndo"}, {16, "cxUndo"}, {17, "cxUndo"},
    {33, "cxUndo"}, {34, "cxUndo"}, {60, "cxUndo"},
    {18, "rmUndoLogicalCreate"}, {19, "rmUndoLogicalDelete"}, {28, "rmUndoLogicalChange"},
    {38, "seqUndo"}, {41, "seqUndo"}, {42, "seqUndo"}, {43, "seqUndo"}, {83, "seqUndo"},
    {84, "seqUndo"},
    {48, "bkAreaAddUndo"}, {50, "bkWriteObjectBlockUndo"}, {52, "omUndo"}, {53, "omUndo"},
    {54, "bkAreaDeleteUndo"}, {56, "cxUndoBlockCopy"}, {57, "cxUndoBlockCopy"},
    {64, "dbxaUndoLogical"}, {65, "dbxaUndoLogical"}, {66, "dbxaUndoLogical"},
    {67, "dbxaUndoLogical"}, {68, "dbxaUndoLogical"},
    {72, "bkLogicalUndo"}, {73, "bkLogicalUndo"}, {81, "bkLogicalUndo"},
    {85, "fmaUndoUpdate"}, {87, "dbecUndoLogical"}, {93, "dbAiBiEncryptManageUndo"},
};

struct Table {
  Row rows[RL_ROWS];
  constexpr Table() : rows{} {
    for (Row& r : rows) r = {Group::Unlisted, nullptr};
    for (uint8_t c : kNothing) rows[c] = {Group::Nothing, nullptr};
    for (const Owned& o : kOwned) rows[o.code] = {Group::Owned, o.owner};
  }
};
constexpr Table kTable;

// Registered undo functions; modules register at start-up, rollbacks read.
std::atomic<rlUndoFn> registered[RL_ROWS];

}  // namespace

rlUndoFn rlUndoRegister(uint8_t code, rlUndoFn fn) {
  if (code >= RL_ROWS) return nullptr;
  return registered[code].exchange(fn);
}

rlUndoFn rlUndoRegistered(uint8_t code) {
  return code < RL_ROWS ? registered[code].load() : nullptr;
}

int rlNoteJumpInfoClear(dsmContext*, uint8_t* note, uint32_t) {
  std::memset(note + RLN_JMPBLK, 0, 4);
  std::memset(note + RLN_JMPOFF, 0, 2);
  rlSetNoteFlags(note, static_cast<uint16_t>(rlNoteFlags(note) & ~RL_JMPFLD));
  return 0;
}

void rlundo(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data) {
  rlNoteJumpInfoClear(ctx, note, rlNoteLen(note));
  const uint8_t code = rlNoteCode(note);
  if (code == RL_CACHE) {
    int32_t word = 0;
    if (rlNoteLen(note) >= RLC_WORD + 4) std::memcpy(&word, note + RLC_WORD, 4);
    if (word != 1) return;
  }
  const rlUndoFn fn = rlUndoRegistered(code);
  if (fn) {
    fn(ctx, note, dlen, dlen ? data : nullptr);
    return;
  }
  const Row& row = kTable.rows[code < RL_ROWS ? code : 0];
  if (code < RL_ROWS && row.group == Group::Nothing) return;
  if (code < RL_ROWS && row.group == Group::Owned) rlStandinReached(ctx, row.owner);
  dsmMsgnCallBack(ctx, kMsgNoUndo,
                  {int(code), int(rlNoteFlags(note)), static_cast<long long>(rlNoteTrid(note)),
                   static_cast<long long>(rlNoteArea(note)), static_cast<long long>(rlNoteDbkey(note)),
                   static_cast<long long>(rlNoteUpdctr(note))});
}

}  // namespace dak
