// The force option's road through the before-image open (rlforce): the
// log is thrown away without recovery, the database marked as forced open
// for good (mb_tainted ARGFORCE, reported at every later open as message
// 37), and the open goes on as a clean open of a truncated log.
#include <cerrno>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlnote.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgForced = 33;
constexpr int kMsgAiOff = 846;
constexpr int kMsgNoRecovery = 4790;
constexpr int kMsgMasterFlushFailed = 17251;

}  // namespace

void rlforce(dsmContext* ctx) {
  dbcontext* db = ctx->pdbcontext;
  MSTRBLK* mb = db->pmstrblk;
  dsmMsgnCallBack(ctx, kMsgForced, {});
  // Bit 0x1 of mb_flags is never used: flags + 1 carries ARGFORCE with
  // every flag of the run that crashed.
  mb->mb_tainted = static_cast<uint16_t>(mb->mb_tainted | (mb->mb_flags + 1));
  // STANDIN: after-imaging (rlaoff) is not built: a database with it on ends the process (17260)
  if (rlaiqon(ctx)) rlStandinReached(ctx, "rlaoff");
  dsmMsgnCallBack(ctx, kMsgAiOff, {});
  dsmMsgnCallBack(ctx, kMsgNoRecovery, {});
  if (mb->mb_XAsupportEnabled) {
    dsmMsgdCallBack(ctx, "%B** This is a JTA enabled database.", {});
    dsmMsgdCallBack(ctx,
                    "%B** Any JTA prepared transactions will remain unresolved as a result of "
                    "the use of the FORCE parameter.",
                    {});
  }
  db->aiFilePath = nullptr;
  mb->mb_dbstate = DBCLOSED;
  mb->mb_flags = 0;
  // The open goes on as a clean open of a truncated log: a log that was
  // not cut would be taken for one, its notes neither redone nor cut.
  if (rlbitrnc(ctx, 0, 0, 0) != 0) rlbiFatal(ctx, kMsgMasterFlushFailed, {"the master block", errno});
}

}  // namespace dak
