// Fuzz target: arbitrary bytes as one note read back from the log (its fixed
// length from its first byte, the rest as its data), checked by the header
// verifier, the block-note verifier and, for a note of the log's own kinds
// (in-memory tables, jumps, logical-operation brackets...), the log-note
// verifier its table row names, and the global-transaction, feature,
// sequence and encryption verifiers: messages only, no read outside the
// note or its data; a table-lock note they pass is redone without a refusal.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/fma.h"
#include "engine/env/dbcontext.h"
#include "engine/log/dbxa.h"
#include "engine/log/rlnote.h"
#include "engine/record/lk.h"
#include "engine/record/seq.h"
#include "engine/storage/bkrepl.h"
#include "fuzzsupport.h"
#include "lognote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static dak::dsmContext ctx;  // no message callback: messages go nowhere
  // The note exactly as long as its fixed length says, the rest its data,
  // as the log's reader hands them over.
  dakfuzz::LogNote split;
  if (!dakfuzz::splitLogNote(data, size, &split)) return 0;
  std::vector<uint8_t>& note = split.note;
  std::vector<uint8_t>& rest = split.rest;
  int errors = 0;
  dak::rlNoteVerify(&ctx, note.data(), nullptr, static_cast<uint32_t>(rest.size()), rest.data(), &errors);
  dakfuzz::check(errors >= 0);
  dak::bkNoteVerify(&ctx, note.data(), nullptr, static_cast<uint32_t>(rest.size()), rest.data(), &errors);
  const int code = dak::rlNoteCode(note.data());
  if (code < dak::RL_ROWS && dak::prldisp[code].verifyFn == dak::rlLogNoteVerify)
    dak::rlLogNoteVerify(&ctx, note.data(), nullptr, static_cast<uint32_t>(rest.size()), rest.data(), &errors);
  dakfuzz::check(errors >= 0);
  // The global-transaction, table-lock, feature, sequence and encryption
  // verifiers, each over any code (a code it does not know is said too).
  int tableLock = 0;
  for (dak::rlVerifyFn fn : {dak::dbxaNoteVerify, dak::fmNoteVerify, dak::seqNoteVerify, dak::dbNoteVerify}) {
    errors = 0;
    fn(&ctx, note.data(), nullptr, static_cast<uint32_t>(rest.size()), rest.data(), &errors);
    dakfuzz::check(errors >= 0);
    if (fn == dak::dbxaNoteVerify) tableLock = errors;
  }
  // The verifier and the table-lock note's redo hold it to one length: a
  // note of another is said, one of that length is redone without a
  // refusal (a refusal would end the process here) and read within itself.
  if (code == dak::RL_TBLLK) {
    if (note.size() != dak::RL_TBLLK_LEN) {
      dakfuzz::check(tableLock > 0);
    } else {
      dak::prldisp[code].doFn(&ctx, note.data(), nullptr, static_cast<uint32_t>(rest.size()), rest.data());
    }
  }
  return 0;
}
