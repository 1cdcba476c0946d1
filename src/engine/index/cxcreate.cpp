// Index creation: the root block of a new index (a logged RL_IXMSTR on a
// block of the object's free chain, or of the index build's allocation),
// the RL_IXFILC note by which rollback deletes a new index, and the image
// of an empty root formatted in memory.
#include <cstring>
#include <optional>

#include "engine/api/dsmmsg.h"
#include "engine/index/cxblock.h"
#include "engine/index/cxcreateint.h"
#include "engine/index/cxnote_format.h"
#include "engine/index/cxtree.h"
#include "engine/log/rlnote.h"
#include "engine/record/om.h"
#include "engine/storage/bmpool.h"

namespace dak {

namespace {

constexpr int kMsgCreateRefused = 1062;  // fatal: resynchronising, or no lock manager
constexpr int kMsgNoIndexNumber = 14675;

// Logs RL_IXMSTR on the held new block and releases it: its dbkey.
int64_t makeRoot(dsmContext* ctx, cxBlockHandle* h, int64_t ixdbk, int32_t index, int ixbottom) {
  cxMasterNote m{};
  rlInitNote(m.hdr, CX_MASTER_LEN, RL_IXMSTR, CX_NOTE_PHYSICAL, 2);
  m.ixdbk = ixdbk;
  m.ixnum = static_cast<int16_t>(index);
  m.ixbottom = static_cast<uint8_t>(ixbottom);
  uint8_t note[CX_MASTER_LEN];
  std::memcpy(note, &m, sizeof note);
  rlLogAndDo(ctx, note, h->buffer, 0, nullptr);
  const int64_t dbkey = h->dbkey;
  bmReleaseBuffer(ctx, h->buffer);
  return dbkey;
}

}  // namespace

int cxCreateIndex(dsmContext* ctx, int32_t index, int32_t area, int64_t objDbkey, int64_t* root,
                  int takeTxe) {
  if (cxStructureRefused(ctx)) dsmFatalMsgnCallBack(ctx, kMsgCreateRefused, {});
  // Indexes of virtual system tables have no blocks.
  if (index < OM_PSEUDO_LIMIT) return index;
  std::optional<rlTXEHold> txe;
  if (takeTxe) txe.emplace(ctx, TXE_UPDATE, kCxTxeOpIndex);
  if (index == -1) {
    int32_t number = 0;
    const int rc = omGetNewObjectNumber(ctx, OM_INDEX, &number);
    if (rc == OM_NO_NUMBER) {
      txe.reset();
      const dbcontext* db = ctx->pdbcontext;
      dsmFatalMsgnCallBack(ctx, kMsgNoIndexNumber,
                           {area, db && db->pdbname ? db->pdbname : ""});
    }
    if (rc != 0) return rc;
    index = number;
  }
  const int64_t made = cxCreateMaster(ctx, area, objDbkey, 0, index, 1);
  if (root) *root = made;
  // No block for the root: nothing was created, and that is not a success.
  return made ? index : -1;
}

int64_t cxCreateMaster(dsmContext* ctx, int32_t area, int64_t objDbkey, int64_t ixdbk,
                       int32_t index, int ixbottom) {
  cxBlockHandle h{};
  if (cxGetNewBlock(ctx, area, objDbkey, &h) != 0) return 0;
  return makeRoot(ctx, &h, ixdbk, index, ixbottom);
}

int64_t cxRootCreate(dsmContext* ctx, int32_t area, bkIdxBlockList* list, bkIdxListFile* files,
                     int32_t* fileIndex, int32_t index) {
  cxBlockHandle h{};
  if (cxMakeNewBlock(ctx, area, list, files, fileIndex, &h) != 0) return 0;
  return makeRoot(ctx, &h, 0, index, 1);
}

int cxLogIndexCreate(dsmContext* ctx, int32_t area, int64_t objDbkey, int32_t index) {
  cxIndexNote n{};
  rlInitNote(n.hdr, CX_INDEX_LEN, RL_IXFILC, CX_NOTE_LOGICAL, 1);
  n.ixArea = area;
  n.objDbkey = objDbkey;
  n.ixdbk = 0;
  n.ixnum = static_cast<int16_t>(index);
  n.ixunique = 0;
  uint8_t note[CX_INDEX_LEN];
  std::memcpy(note, &n, sizeof note);
  rlLogAndDo(ctx, note, 0, 0, nullptr);
  return 0;
}

int cxFormatMaster(int32_t index, uint8_t* buffer, int32_t length) {
  if (!buffer || length < IDX_HEADER + 3) return index;
  std::memset(buffer, 0, static_cast<size_t>(length));
  idxblk h{};
  h.ih_top = 1;
  h.ih_bot = 1;
  h.ih_ixnum = static_cast<int16_t>(index);
  h.ih_nment = 1;
  h.ih_lnent = 3;  // the empty first entry: 00 00 00
  std::memcpy(buffer, &h, sizeof h);
  return index;
}

}  // namespace dak
