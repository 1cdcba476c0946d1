// The object notes (om.h): RL_OBJECT_CREATE (52) and RL__OBJECT_UPDATE (53)
// change no block; their one effect is on rollback, where the object's
// cached entry is forgotten so that the next lookup rereads its row.
//
// Body after the 32-byte header, native order: 32 object type (32-bit),
// 36 object number (16-bit), 40 area (32-bit), 48 the new object block
// after a move (64-bit, RL__OBJECT_UPDATE only); the rest zero.
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlundo.h"
#include "engine/record/notefield.h"
#include "engine/record/om.h"

namespace dak {

namespace {

constexpr int kMsgBadUndoCode = 7144;
constexpr int kMsgBadField = 14236;
constexpr int kMsgUnknownCode = 14237;
constexpr int kMsgNoteNotSound = 17292;

constexpr size_t kType = 32, kNumber = 36, kArea = 40, kBlock = 48;

bool objectNote(int code) { return code == RL_OBJECT_CREATE || code == RL_OBJECT_UPDATE; }

// The first field of an object note that no writer makes, with its value;
// `what` null when the note is sound: its fixed length, no data and an
// object type. A note read back from a damaged log would otherwise be read
// past its end, or forget an entry no writer named.
struct NoteFault {
  const char* what = nullptr;
  long long value = 0;
};

NoteFault noteFault(const uint8_t* note, uint32_t dlen) {
  if (rlNoteLen(note) != OM_NOTE_LENGTH) return {"length", rlNoteLen(note)};
  if (dlen != 0) return {"data length", dlen};
  if (noteGet<uint32_t>(note + kType) == 0) return {"objectType", 0};
  return {};
}

// Rollback reaches omUndo through rlundo's table.
const bool registered = [] {
  rlUndoRegister(RL_OBJECT_CREATE, omUndo);
  rlUndoRegister(RL_OBJECT_UPDATE, omUndo);
  return true;
}();

}  // namespace

void omBuildNote(uint8_t* note, uint8_t code, uint32_t type, int32_t number, int32_t area,
                 int64_t objectBlock) {
  rlInitNote(note, OM_NOTE_LENGTH, code, RL_LOGBI, 1);
  notePut<uint32_t>(note + kType, type);
  notePut<int16_t>(note + kNumber, static_cast<int16_t>(number));
  notePut<int32_t>(note + kArea, area);
  if (code == RL_OBJECT_UPDATE) notePut<int64_t>(note + kBlock, objectBlock);
}

void omUndo(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t*) {
  const int code = rlNoteCode(note);
  if (!objectNote(code)) dsmFatalMsgnCallBack(ctx, kMsgBadUndoCode, {code});
  // A damaged note stops the rollback before anything is forgotten.
  if (const NoteFault f = noteFault(note, dlen); f.what)
    dsmFatalMsgnCallBack(ctx, kMsgNoteNotSound,
                         {rldisptab[code].name, static_cast<int>(rlNoteArea(note)),
                          static_cast<long long>(rlNoteDbkey(note)), f.what, f.value});
  omDelete(ctx, noteGet<uint32_t>(note + kType), noteGet<int16_t>(note + kNumber));
}

void omNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                  const uint8_t* data, int* errors) {
  rlNoteVerify(ctx, note, ignored, dlen, data, errors);
  if (rlPartialAiVerify(ctx)) return;
  const int code = rlNoteCode(note);
  if (!objectNote(code)) {
    dsmMsgnCallBack(ctx, kMsgUnknownCode, {code});
    rlDispNote(ctx, note, "D");
    return;
  }
  if (const NoteFault f = noteFault(note, dlen); f.what)
    rlFieldFinding(ctx, note, errors, kMsgBadField, f.what, f.value);
}

}  // namespace dak
