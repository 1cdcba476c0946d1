// Checking the sequence notes (seq.h). Their fixed lengths: RL_SEASN and
// RL_SEINC 48, RL_SESET and RL_SEADD 56, RL_SEDEL 152, RL_SEUPD 208 and
// RL_SEQTBL 72. The delete and update notes carry the tails of long names
// as data; no value of their type fields is known to be wrong.
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/log/rlnote.h"
#include "engine/record/seq.h"

namespace dak {

namespace {

constexpr int kMsgNotSequenceNote = 14242;
constexpr int kMsgBadField = 14211;

// The fixed length of a sequence note's code, 0 for another code.
uint32_t sequenceNoteLength(int code) {
  switch (code) {
    case 38:
    case 39: return 48;
    case 40:
    case 41: return 56;
    case 42: return 152;
    case 43: return 208;
    case 83: return 72;
    default: return 0;
  }
}

}  // namespace

void seqNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                   const uint8_t* data, int* errors) {
  rlNoteVerify(ctx, note, ignored, dlen, data, errors);
  const int code = rlNoteCode(note);
  if (code >= RL_ROWS || rlPartialAiVerify(ctx)) return;
  const uint32_t want = sequenceNoteLength(code);
  if (want == 0) {
    dsmMsgnCallBack(ctx, kMsgNotSequenceNote, {code});
    rlDispNote(ctx, note, "D");
    if (errors) ++*errors;
    return;
  }
  if (rlNoteLen(note) != want) rlFieldFinding(ctx, note, errors, kMsgBadField, "length", rlNoteLen(note));
}

}  // namespace dak
