// Probe calls on the before-image log's close: it prints the master
// block's state that the next open reads.
#include "logcloseprobe.h"

#include <cstdio>
#include <string>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiwrite.h"
#include "engine/storage/mstrblk_format.h"

namespace dak::probe {

namespace {

// Uses the same layout as the `master` call, which reads the block from disk, so a script can
// compare the two. Flags are in hex (5 prints as 0x5), the rest in decimal.
std::string masterText(const MSTRBLK* mb) {
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%x", unsigned(mb->mb_flags));
  return "state=" + std::to_string(mb->mb_dbstate) + " flags=" + flags +
         " bistate=" + std::to_string(mb->mb_bistate) + " reopen=" + std::to_string(mb->mb_biReopenBlock) +
         "/" + std::to_string(mb->mb_biReopenOffset);
}

}  // namespace

bool runLogClose(const std::vector<std::string>& w, dsmContext* c, std::string* out, int* rc) {
  if (w.empty()) return false;
  const std::string& op = w[0];
  if (op != "biclose") return false;
  // A context without a master block or log control is refused before the close; the call still
  // counts as handled, and `out` stays as it was.
  if (!c || !c->pdbcontext || !c->pdbcontext->pmstrblk || !rlBiCtl(c)) {
    *rc = DSM_S_INVALID_CONTEXT;
    return true;
  }
  // Must run before the text is built, which then shows the in-memory master block as the close
  // left it.
  rlsetc(c);
  *rc = 0;
  *out = masterText(c->pdbcontext->pmstrblk);
  return true;
}

}  // namespace dak::probe
