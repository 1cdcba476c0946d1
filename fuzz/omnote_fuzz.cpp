// Fuzz target: arbitrary bytes as one object note read back from the log
// (its fixed length from its first byte, the rest its data), checked by the
// object notes' verifier and, when it finds nothing in an object note,
// taken back by the notes' undo, which must then come back: the verifier
// and the undo hold a note to the same rules, and neither reads outside
// the note or its data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/log/rlnote.h"
#include "engine/record/om.h"
#include "fuzzsupport.h"
#include "lognote.h"

namespace {

struct Context {
  dak::dsmContext* ctx = nullptr;
  int messages = 0;
  static int keep(void* data, int, const char*, int, const char*, char*, dak::MsgArgs) {
    ++static_cast<Context*>(data)->messages;
    return 0;
  }
  Context() {
    dak::dsmContextCreate(&ctx);
    dak::dsmContextSetVoidFunction(ctx, dak::DSM_TAGCONTEXT_MSGCALLBACK,
                                   reinterpret_cast<dak::dsmVoidFunction>(&keep));
    dak::dsmContextSetVoidPointer(ctx, dak::DSM_TAGCONTEXT_MSGCALLBACK_DATA, this);
  }
};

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
  int header = 0, all = 0;
  c->messages = 0;
  dak::rlNoteVerify(c->ctx, note.data(), nullptr, dlen, rest.data(), &header);
  const int headerMessages = c->messages;
  dak::omNoteVerify(c->ctx, note.data(), nullptr, dlen, rest.data(), &all);
  dakfuzz::check(all >= header);
  const int code = dak::rlNoteCode(note.data());
  if (code != dak::RL_OBJECT_CREATE && code != dak::RL_OBJECT_UPDATE) return 0;
  // A note the verifier has nothing to say about is one the undo takes
  // without a refusal (a refusal would end the process here).
  if (all != header || c->messages != headerMessages) return 0;
  dakfuzz::check(note.size() == dak::OM_NOTE_LENGTH && dlen == 0);
  dak::omUndo(c->ctx, note.data(), dlen, nullptr);
  return 0;
}
