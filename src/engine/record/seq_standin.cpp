// STANDIN: sequences are not built. The cache stays empty: seqAllocate
// makes nothing and seqInit loads nothing. That is right only for a
// database without `_Sequence` rows, so seqInit looks for one (an entry of
// index 1025 under this database's recid) and refuses the open when it
// finds any: taken as absent, a sequence would start again from its
// initial value and hand out numbers already given.
#include "engine/record/seq.h"

#include <cstdint>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/index/cxcursor.h"
#include "engine/index/cxwalk.h"
#include "engine/index/syskeys.h"
#include "engine/record/om.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgHasSequences = 17810;
constexpr int kMsgSequencesUnread = 17811;

const char* dbName(const dbcontext* db) { return db && db->pdbname ? db->pdbname : ""; }

// 1 when the database holds a `_Sequence` row, 0 when it holds none, or a
// negative code when index 1025 cannot be read.
int anySequenceRow(dsmContext* ctx, const MSTRBLK* mb) {
  omdesc d{};
  const int rc = omGet(ctx, OM_INDEX, SYSIX_SEQUENCE, &d);
  // No index row: the load would have nothing to walk either.
  if (rc == OM_NOT_FOUND || rc == OM_NO_ROWS) return 0;
  if (rc != 0) return rc;
  // The root comes from disk: it must name a block inside the schema area
  // before the cursor reads it.
  bkAreaDesc* a = nullptr;
  bkAreaFtblGet(ctx, SYSIX_OBJECT_AREA, nullptr, &a);
  if (!a || d.area != SYSIX_OBJECT_AREA || d.objectRoot <= 0 || d.objectRoot >= a->endDbkey)
    return -1;
  cxBracketWalk w(ctx, SYSTBL_SEQUENCE);
  const int64_t recid[1] = {int64_t{mb->mb_dbrecid}};
  if (sysKeyBuild(ctx, &w.low, SYSIX_SEQUENCE, SYSIX_OBJECT_AREA, d.objectRoot, recid, 1,
                  REC_LOW_FILLER) != 0 ||
      sysKeyBuild(ctx, &w.high, SYSIX_SEQUENCE, SYSIX_OBJECT_AREA, d.objectRoot, recid, 1,
                  REC_HIGH_FILLER) != 0)
    return -1;
  int64_t rowid = 0;
  const int found = w.first(&rowid);
  if (found == OM_NOT_FOUND) return 0;
  return found == 0 ? 1 : found;
}

}  // namespace

int seqAllocate(dsmContext*) { return 0; }

int seqInit(dsmContext* ctx) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  const MSTRBLK* mb = db ? db->pmstrblk : nullptr;
  if (!mb || mb->mb_seqblk == 0) return 0;
  const int rc = anySequenceRow(ctx, mb);
  if (rc == 0) return 0;
  if (rc > 0) dsmMsgnCallBack(ctx, kMsgHasSequences, {dbName(db)});
  else dsmMsgnCallBack(ctx, kMsgSequencesUnread, {dbName(db), rc});
  return -1;
}

}  // namespace dak
