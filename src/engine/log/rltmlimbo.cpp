// Limbo transactions (rltm.h): transactions that were prepared for a
// two-phase commit and are still ready to commit when recovery ends. Their
// coordinator decides; without it the operator does, one transaction at a
// time, or the process ends so that they are not resolved blind.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbexit.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "runtime/byteorder.h"
#include "runtime/fileio.h"

namespace dak {

namespace {

constexpr int kLimboExit = 8;

constexpr int kNoAnswer = -1;

// The first character of the operator's next line, or kNoAnswer at end of
// input or on a read error: the caller takes that as "q", so that a closed
// input ends the questions instead of repeating them for ever.
int answer() {
  char line[256];
  if (!utFgetsRetry(line, sizeof line, stdin)) return kNoAnswer;
  return static_cast<unsigned char>(line[0]);
}

[[noreturn]] void leave(dsmContext* ctx) { dbExit(ctx, 0, kLimboExit); }

// The coordinator's name of an entry, within its field: an entry loaded
// from the log's snapshot of the table holds what the note held, and a
// damaged note may leave no terminator.
std::string_view coordinator(const tmrcmEntry& c) {
  return {c.coordName, strnlen(c.coordName, sizeof c.coordName - 1)};
}

// Logs the operator's decision for `trid`: RL_RTEND with 'A' (commit; its
// do-function ends the transaction) or RL_TABRT (abort; the transaction
// stays live and is backed out).
void resolve(dsmContext* ctx, int32_t trid, bool commit) {
  uint8_t n[RL_TEND_LEN];
  rlInitNote(n, RL_TEND_LEN, commit ? RL_RTEND : RL_TABRT, RL_LOGBI | RL_PHY, 1);
  slng(n + RLN_TRID, trid);
  std::memcpy(n + RLE_TRID, &trid, 4);
  if (commit) n[RLE_KIND] = TM_ACCEPT;
  rlLogAndDoIt(ctx, n, 0, 0, nullptr);
  // The operator was told the decision is taken: it must outlast a quit at
  // the next question or a crash, else the next start asks again and may
  // be answered otherwise than the coordinator was told.
  rlbiflsh(ctx, -1);
}

}  // namespace

void tmLimboTxnManage(dsmContext* ctx, int flags) {
  tmtbl* t = tmTable(ctx);
  tmrcmtbl* r = tmRcmTable(ctx);
  if (!t || !r || r->count == 0) return;
  if (r->count < 0) dsmFatalMsgnCallBack(ctx, 2037, {int(r->count)});
  const char* dbname = ctx->pdbcontext->pdbname ? ctx->pdbcontext->pdbname : "";
  const int32_t slots = t->mask + 1;
  if (!(flags & TM_LIMBO_ASK)) {
    for (int32_t s = 0; s < slots; ++s) {
      const tmrcmEntry& c = r->entries()[s];
      if (c.trid != 0) dsmMsgnCallBack(ctx, 2038, {int(c.trid), coordinator(c), int(c.coordTrid)});
    }
    dsmMsgnCallBack(ctx, 2043, {slots});
    dsmMsgnCallBack(ctx, 2042, {dbname});
    leave(ctx);
  }
  for (int32_t s = 0; s < slots; ++s) {
    const tmrcmEntry c = r->entries()[s];
    if (c.trid == 0) continue;
    const int32_t trid = static_cast<int32_t>(c.trid);
    bool commit = false;
    for (;;) {
      dsmMsgnCallBack(ctx, 2039, {trid, coordinator(c), int(c.coordTrid)});
      const int a = answer();
      if (a == kNoAnswer || a == 'q' || a == 'Q') leave(ctx);
      commit = a == 'y' || a == 'Y';
      dsmMsgnCallBack(ctx, commit ? 2040 : 2041, {trid});
      const int sure = answer();
      if (sure == kNoAnswer) leave(ctx);
      if (sure == 'y' || sure == 'Y') break;
    }
    resolve(ctx, trid, commit);
  }
}

}  // namespace dak
