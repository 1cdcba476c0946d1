// Fuzz target: arbitrary bytes as one note (its fixed length from its first
// byte, the rest its data) shown by the one-line note display, without its
// data and with it, XA support off and on: one line each, no read outside
// the note or its data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/log/rldisp.h"
#include "engine/log/rlnote.h"
#include "engine/storage/mstrblk_format.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static dak::dsmContext ctx;  // no message callback: messages go nowhere
  static dak::dbcontext db{};
  static dak::MSTRBLK master{};
  if (size < dak::RL_HDR_SIZE) return 0;
  const size_t fixed = data[0];
  if (fixed < dak::RL_HDR_SIZE || fixed > size) return 0;
  // The note and its data apart, exactly as long as they are, as the
  // verifiers hold them.
  std::vector<uint8_t> note(data, data + fixed);
  std::vector<uint8_t> rest(data + fixed, data + size);
  ctx.pdbcontext = &db;
  db.pmstrblk = &master;
  for (uint8_t xa : {0, 1}) {
    master.mb_XAsupportEnabled = xa;
    dak::rlDispNote(&ctx, note.data(), "D");
    dak::rlDispNoteData(&ctx, note.data(), "D", static_cast<uint32_t>(rest.size()), rest.data());
  }
  return 0;
}
