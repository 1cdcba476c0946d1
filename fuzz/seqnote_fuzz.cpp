// Fuzz target: arbitrary bytes as one sequence note read back from the log
// (its fixed length from its first byte, the rest its data), its data's
// name tails taken by seqNoteTails and the note checked by the sequence
// notes' verifier. Neither reads outside the note or its data; tails taken
// as sound lie inside the data, add up to it and end with their zero
// (checked against a model of the layout), and the verifier finds a note
// whose tails are not sound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/log/rlnote.h"
#include "engine/record/seq.h"
#include "fuzzsupport.h"
#include "lognote.h"

namespace {

struct Context {
  dak::dsmContext* ctx = nullptr;
  static int keep(void*, int, const char*, int, const char*, char*, dak::MsgArgs) { return 0; }
  Context() {
    dak::dsmContextCreate(&ctx);
    dak::dsmContextSetVoidFunction(ctx, dak::DSM_TAGCONTEXT_MSGCALLBACK,
                                   reinterpret_cast<dak::dsmVoidFunction>(&keep));
  }
};

// The model: whether the data of a note of `code` is what a writer makes.
bool modelSound(int code, const std::vector<uint8_t>& d) {
  if (d.empty()) return true;
  const size_t heads = code == 42 ? 1 : code == 43 ? 2 : 0;
  if (heads == 0 || d.size() < heads) return false;
  const size_t a = d[0], b = heads == 2 ? d[1] : 0;
  if (d.size() != heads + a + b) return false;
  if (a && d[heads + a - 1] != 0) return false;
  if (b && d[heads + a + b - 1] != 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < dak::RL_HDR_SIZE) return 0;
  dakfuzz::quietProcess();
  static Context* c = new Context;
  dakfuzz::LogNote split;
  if (!dakfuzz::splitLogNote(data, size, &split)) return 0;
  std::vector<uint8_t>& note = split.note;
  std::vector<uint8_t>& rest = split.rest;
  const auto dlen = static_cast<uint32_t>(rest.size());
  const uint8_t* d = rest.empty() ? nullptr : rest.data();
  dak::seqNameTails tails;
  const dak::seqDataFault f = dak::seqNoteTails(note.data(), dlen, d, &tails);
  const int code = dak::rlNoteCode(note.data());
  dakfuzz::check((f.what == nullptr) == modelSound(code, rest));
  if (!f.what) {
    const uint8_t* end = d + dlen;
    dakfuzz::check(!tails.oldTail || (tails.oldTail >= d && tails.oldTail + tails.oldLength <= end));
    dakfuzz::check(!tails.newTail || (tails.newTail >= d && tails.newTail + tails.newLength <= end));
  }
  int header = 0, all = 0;
  dak::rlNoteVerify(c->ctx, note.data(), nullptr, dlen, d, &header);
  dak::seqNoteVerify(c->ctx, note.data(), nullptr, dlen, d, &all);
  dakfuzz::check(all >= header);
  // A sequence note whose tails are not sound is counted as damaged.
  if (f.what && code < dak::RL_ROWS) dakfuzz::check(all > header);
  return 0;
}
