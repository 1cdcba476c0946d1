// Checking the sequence notes (seq.h). Their fixed lengths: RL_SEASN and
// RL_SEINC 48, RL_SESET and RL_SEADD 56, RL_SEDEL 152, RL_SEUPD 208 and
// RL_SEQTBL 72. The delete and update notes carry the tails of long names
// as data, whose lengths must add up to the data's (a tail read by its
// own length byte would otherwise be read past the note); no value of
// their type fields is known to be wrong.
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/log/rlnote.h"
#include "engine/record/seq.h"

namespace dak {

namespace {

constexpr int kMsgNotSequenceNote = 14242;
constexpr int kMsgBadField = 14211;
constexpr int kMsgBadData = 14236;
constexpr int kSeqDelete = 42;
constexpr int kSeqUpdate = 43;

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

// A tail of `length` bytes at `at` ends with its name's zero.
bool tailEnds(const uint8_t* at, uint32_t length) { return length == 0 || at[length - 1] == 0; }

}  // namespace

seqDataFault seqNoteTails(const uint8_t* note, uint32_t dlen, const uint8_t* data,
                          seqNameTails* tails) {
  seqNameTails found;
  if (dlen != 0) {
    const int code = rlNoteCode(note);
    const uint32_t heads = code == kSeqDelete ? 1 : code == kSeqUpdate ? 2 : 0;
    if (heads == 0 || !data || dlen < heads) return {"data length", dlen};
    found.oldLength = data[0];
    found.newLength = heads == 2 ? data[1] : 0;
    if (dlen != heads + found.oldLength + found.newLength) return {"data length", dlen};
    found.oldTail = found.oldLength ? data + heads : nullptr;
    found.newTail = found.newLength ? data + heads + found.oldLength : nullptr;
    if (!tailEnds(data + heads, found.oldLength)) return {"name tail", 0};
    if (!tailEnds(data + heads + found.oldLength, found.newLength)) return {"name tail", 1};
  }
  if (tails) *tails = found;
  return {};
}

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
  if (const seqDataFault f = seqNoteTails(note, dlen, data, nullptr); f.what)
    rlFieldFinding(ctx, note, errors, kMsgBadData, f.what, f.value);
}

}  // namespace dak
