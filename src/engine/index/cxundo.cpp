// Rollback and verification of the index notes: the logical undo that
// rollback runs for the index codes (cxUndo, cxUndoBlockCopy), the checks
// of a verified log (cxNoteVerify), and the block delete that both the
// undo of a temporary root and the block layer's cxFreeBlock use.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dbobject.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxnote_format.h"
#include "engine/index/cxnotes.h"
#include "engine/index/cxtree.h"
#include "engine/index/cxtreeint.h"
#include "engine/index/keyformat.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltxe.h"
#include "engine/log/rlundo.h"
#include "engine/record/om.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchainint.h"
#include "engine/storage/objblk_format.h"
#include "engine/storage/bmpool.h"

namespace dak {

namespace {

constexpr int kMsgUnknownCode = 35;     // fatal: no logical undo for the code
constexpr int kMsgAddHolder = 1066;     // fatal: re-insert met a live delete holder
constexpr int kMsgAddFailed = 810;      // fatal: re-insert failed
constexpr int kMsgDeleteFailed = 808;   // fatal: removal failed
constexpr int kMsgAddDuplicate = 5021;  // re-insert found the key there
constexpr int kMsgDeleteMissing = 5022;
constexpr int kMsgCreateUndoRefused = 17840;  // fatal: a created index could not be deleted
constexpr int kMsgNotFreed = 17841;           // fatal: the lock chain keeps a block to be freed
constexpr int kMsgField16 = 14213;
constexpr int kMsgField64 = 14216;
constexpr int kMsgNotIndex = 14217;
constexpr int kHolderLive = -1216;
constexpr int kKeyMissing = -1214;
constexpr int kTxeOpMisc = 6;
constexpr int kObjectIndex = 2;  // storage-object type of an index

// The key descriptor of an RL_CXINS / RL_CXREM / RL_IXDEL note: the note's
// key without its rowid part, the index's root, object block and area.
// False when the note's key image does not hold such a key.
bool noteKey(uint8_t* note, uint32_t dlen, const uint8_t* data, dsmKey* key, int64_t* rowid) {
  cxEntryNote n;
  std::memcpy(&n, note, sizeof n);
  std::memset(static_cast<void*>(key), 0, sizeof *key);
  if (!data || dlen < CX_KEYIMAGE_HEAD) return false;
  const int length = static_cast<int>(cxGet16(data + 2));
  const int rowidPart = n.dbkFlag ? CX_ROWID8 : CX_ROWID3;
  const int keyLength = length - rowidPart;
  // The descriptor holds a key string (its 6-byte length header, then the
  // key proper) with room for the rowid part the tree operation appends.
  if (dlen < CX_KEYIMAGE_HEAD + uint32_t(length) || keyLength < 4 ||
      6 + keyLength + 1 + CX_ROWID8 > static_cast<int>(sizeof key->keystr)) {
    return false;
  }
  std::memcpy(key->keystr + 6, data + CX_KEYIMAGE_HEAD, static_cast<size_t>(keyLength));
  cxPut16(key->keystr, static_cast<uint32_t>(keyLength));
  cxPut16(key->keystr + 2, static_cast<uint32_t>(keyLength));
  key->keyLength = static_cast<int16_t>(keyLength);
  key->index = static_cast<int16_t>(cxGet16(key->keystr + 8));  // the key proper: u16 0, u16 index
  key->root = static_cast<uint64_t>(n.root);
  key->objectBlock = static_cast<uint64_t>(n.objDbkey);
  key->area = static_cast<int32_t>(rlNoteArea(note));
  key->unique = (n.attr & CX_ATTR_UNIQUE) ? 1 : 0;
  key->word = (n.attr & CX_ATTR_WORD) ? 1 : 0;
  *rowid = cxNoteRowid(n);
  return true;
}

// The index block at (area, dbkey), held exclusively, when it is still an
// index block of index `ixnum`: its handle, else a null buffer (released).
cxBlockHandle lockIndexBlock(dsmContext* ctx, int32_t area, DBKEY dbkey, int ixnum) {
  cxBlockHandle h{};
  uint8_t* block = nullptr;
  const QP buf = bmLocateBuffer2(ctx, area, dbkey, BM_EXCL, &block, nullptr, nullptr);
  if (!buf) return h;
  uint8_t* data = nullptr;
  int32_t length = 0;
  bmGetData(bkAreaDescOf(ctx, area), block, &data, &length);
  idxblk ix;
  std::memcpy(&ix, data, sizeof ix);
  if ((block[offsetof(bkBlockHeader, bk_type)] & 0x3f) != IDXBLK || ix.ih_ixnum != ixnum) {
    bmReleaseBuffer(ctx, buf);
    return h;
  }
  h = {dbkey, buf, block, reinterpret_cast<idxblk*>(data), length};
  return h;
}

// The object block's lock-chain head and length. The body is found through
// the header size checked (fatal 17293 naming the block): a damaged one
// would have the head and count read from past the block.
void lockChainOf(dsmContext* ctx, int32_t area, DBKEY objDbkey, DBKEY* head, int64_t* count) {
  const QP q = bmLocateBuffer2(ctx, area, objDbkey, BM_SHARE, nullptr, nullptr, nullptr);
  OBJBLK ob{};
  std::memcpy(&ob, bkObjBodyChecked(ctx, bkAreaDescOf(ctx, area), bmGetBlockPointer(ctx, q), "object block"),
              sizeof ob);
  bmReleaseBuffer(ctx, q);
  *head = ob.chainFirst[LOCKCHN];
  *count = ob.numBlocksOnChain[LOCKCHN];
}

// A head that names a block of the area (not the object block itself).
bool headInArea(const bkAreaDesc* a, DBKEY head, DBKEY objDbkey) {
  const DBKEY one = DBKEY{1} << a->recbits;
  return head >= one && head < a->endDbkey && (head & (one - 1)) == 0 && head != objDbkey;
}

// Takes the first block off the object's lock chain. 0 when it could not:
// a busy head is waited for (try again), and *count is read afresh; *empty
// when the chain holds nothing.
QP takeLockChainHead(dsmContext* ctx, int32_t area, DBKEY objDbkey, int64_t* count, bool* empty) {
  const QP q = bkAcRemove1stEntry(ctx, area, objDbkey, IDXBLK, LOCKCHN, BK_RMCOUNT_NONE, nullptr);
  if (q) return q;
  DBKEY head = 0;
  lockChainOf(ctx, area, objDbkey, &head, count);
  *empty = head == 0;
  // Waited for only when it is a block of the area: the take, asked again,
  // names any other head (17886) rather than have it locked here.
  if (!*empty && headInArea(bkAreaDescOf(ctx, area), head, objDbkey))
    bmReleaseBuffer(ctx, bmLocateBuffer2(ctx, area, head, BM_SHARE, nullptr, nullptr, nullptr));
  return q;
}

// Takes the block of `h` (held exclusively) off its object's lock chain,
// which links from its head only: the blocks ahead of it go to the chain's
// end until it comes first and is taken off. The buffer is let go
// meanwhile (the caller's TXE lock keeps structural changes out) and *h
// describes the block held again. A head that another user holds is
// waited for. False, with the block held and still on the chain, when it
// never came first (an area's high-water block is never taken from the
// front).
bool offLockChain(dsmContext* ctx, cxBlockHandle* h, DBKEY objDbkey) {
  const int32_t area = bmGetArea(ctx, h->buffer);
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  const bool t2 = a && a->version > 1;
  const DBKEY target = bkBlockDbkey(h->block, t2);
  bmReleaseBuffer(ctx, h->buffer);
  DBKEY head = 0;
  int64_t count = 0;
  lockChainOf(ctx, area, objDbkey, &head, &count);
  for (int64_t turns = 0; turns <= count;) {
    bool empty = false;
    const QP q = takeLockChainHead(ctx, area, objDbkey, &count, &empty);
    if (!q) {
      if (empty) break;
      continue;
    }
    if (bkBlockDbkey(bmGetBlockPointer(ctx, q), t2) == target) {
      *h = cxtree::handleOf(ctx, target, q);
      return true;
    }
    bkAcAddToEnd(ctx, q, objDbkey, LOCKCHN);
    bmReleaseBuffer(ctx, q);
    ++turns;
  }
  cxGetIndexBlock(ctx, h, area, target, BM_EXCL);
  return h->buffer && h->block[offsetof(bkBlockHeader, bk_frchn)] != LOCKCHN;
}

}  // namespace

void cxLockChainRelease(dsmContext* ctx, int32_t area, DBKEY objDbkey, int32_t index, DBKEY root) {
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  const bool t2 = a && a->version > 1;
  DBKEY head = 0;
  int64_t count = 0;
  lockChainOf(ctx, area, objDbkey, &head, &count);
  for (int64_t turns = 0; turns < count;) {
    bool empty = false;
    const QP q = takeLockChainHead(ctx, area, objDbkey, &count, &empty);
    if (!q) {
      if (empty) break;
      continue;
    }
    ++turns;
    const cxBlockHandle h = cxtree::handleOf(ctx, 0, q);
    const bool ours = h.ixblk && h.ixblk->ih_ixnum == index && bkBlockDbkey(h.block, t2) != root;
    // Ours stays off the chain for the kill to free; any other goes back
    // behind the rest, so one turn keeps the chain's order.
    if (!ours) bkAcAddToEnd(ctx, q, objDbkey, LOCKCHN);
    bmReleaseBuffer(ctx, q);
  }
}

int cxCharBinSearch(uint8_t byte, const uint8_t* list, int count) {
  int lo = 0, hi = count;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (list[mid] < byte) {
      lo = mid + 1;
    } else if (list[mid] > byte) {
      hi = mid;
    } else {
      return mid;
    }
  }
  return lo;
}

int cxDeleteBlock(dsmContext* ctx, cxBlockHandle* h, uint16_t flags, DBKEY root, DBKEY objDbkey) {
  // A leaf on the delete chain (live transactions' holders) leaves it
  // first: it is freed, and its image logged, like any other block.
  if (h->block[offsetof(bkBlockHeader, bk_frchn)] == LOCKCHN && !offLockChain(ctx, h, objDbkey))
    return -1;
  const int32_t lnent = h->ixblk->ih_lnent;
  const uint32_t dlen = IDX_HEADER + static_cast<uint32_t>(
                                         lnent < 0 ? 0 : std::min(lnent, h->dataLength - IDX_HEADER));
  cxBlockNote n{};
  rlInitNote(n.hdr, CX_BLOCK_LEN, RL_IXDBLK, flags, 2);
  n.rootdbk = root;
  n.objDbkey = objDbkey;
  n.dataSize = h->dataLength;
  uint8_t note[CX_BLOCK_LEN];
  std::memcpy(note, &n, sizeof note);
  // The note's data is a copy: the do-handler clears the block it came from.
  const uint8_t* from = reinterpret_cast<const uint8_t*>(h->ixblk);
  const std::vector<uint8_t> image(from, from + dlen);
  rlLogAndDo(ctx, note, h->buffer, dlen, image.data());
  bkAcAddEntry(ctx, h->buffer, objDbkey, FREECHN, 0);
  return 0;
}

void cxDeleteBlockOrStop(dsmContext* ctx, cxBlockHandle* h, uint16_t flags, DBKEY root,
                         DBKEY objDbkey) {
  if (cxDeleteBlock(ctx, h, flags, root, objDbkey) == 0) return;
  const int index = h->buffer ? h->ixblk->ih_ixnum : 0;
  if (h->buffer) bmReleaseBuffer(ctx, h->buffer);
  h->buffer = 0;
  dsmFatalMsgnCallBack(ctx, kMsgNotFreed, {static_cast<long long>(h->dbkey), index});
}

void cxUndo(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data) {
  const uint8_t code = rlNoteCode(note);
  switch (code) {
    case RL_IXDBLK:
    case RL_IXKIL:
      cxUnKill(ctx, note, dlen, data);
      return;
    case RL_IXDEL:
    case RL_CXREM:
    case RL_CXINS: {
      dsmKey key;
      int64_t rowid = 0;
      const bool sound = noteKey(note, dlen, data, &key, &rowid);
      if (code == RL_CXINS) {
        const int rc = sound ? cxDeleteNL(ctx, &key, rowid, 0, nullptr) : -1;
        if (rc == kKeyMissing) {
          dsmMsgnCallBack(ctx, kMsgDeleteMissing, {int(key.index)});
        } else if (rc != 0) {
          dsmFatalMsgnCallBack(ctx, kMsgDeleteFailed, {rc});
        }
        return;
      }
      const int rc = sound ? cxAddNL(ctx, &key, rowid, nullptr, 0) : -1;
      if (rc == kHolderLive) dsmFatalMsgnCallBack(ctx, kMsgAddHolder, {});
      if (rc == 1) {
        dsmMsgnCallBack(ctx, kMsgAddDuplicate, {int(key.index)});
      } else if (rc != 0) {
        dsmFatalMsgnCallBack(ctx, kMsgAddFailed, {rc});
      }
      return;
    }
    case RL_IXFILC:
    case RL_IXUKL: {
      cxIndexNote n;
      std::memcpy(&n, note, sizeof n);
      // The note carries no root: the descriptor, read again from the
      // object's row, names the root and object block to delete.
      omDelete(ctx, kObjectIndex, n.ixnum);
      omdesc d{};
      if (omFetch(ctx, kObjectIndex, n.ixnum, &d) == 0) {
        const int rc = dbObjectDelete(ctx, n.ixArea, d.objectBlock, d.objectRoot, n.ixnum,
                                      kObjectIndex, 0, nullptr);
        // A refused delete (the database resynchronising, its lock manager
        // gone) keeps every block of the index, and no row would name them
        // once the rollback ends: the rollback stops instead, leaving the
        // transaction to the next open's backout. Retrying here would meet
        // the same refusal. Only the flush after a done delete may fail.
        if (rc != 0 && rc != DB_OBJ_DELETED_NOT_FLUSHED)
          dsmFatalMsgnCallBack(ctx, kMsgCreateUndoRefused, {int(n.ixnum), int(n.ixArea), rc});
      }
      omDelete(ctx, kObjectIndex, n.ixnum);
      return;
    }
    case RL_CXTEMPROOT: {
      cxIndexNote n;
      std::memcpy(&n, note, sizeof n);
      // Structural work of a rollback runs under update.
      rlTXEHold txe(ctx, TXE_UPDATE, kTxeOpMisc);
      cxBlockHandle h = lockIndexBlock(ctx, n.ixArea, n.ixdbk, n.ixnum);
      if (h.buffer) {
        cxDeleteBlockOrStop(ctx, &h, CX_NOTE_PHYSICAL, n.ixdbk, n.objDbkey);
        bmReleaseBuffer(ctx, h.buffer);
      }
      return;
    }
    default:
      dsmFatalMsgnCallBack(ctx, kMsgUnknownCode, {int(code)});
  }
}

void cxUndoBlockCopy(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data) {
  if (rlNoteCode(note) != RL_IDXBLOCK_COPY) return;  // an uncopy changes nothing
  cxCopyNote n;
  std::memcpy(&n, note, sizeof n);
  rlTXEHold txe(ctx, TXE_UPDATE, kTxeOpMisc);
  cxBlockHandle h = lockIndexBlock(ctx, static_cast<int32_t>(rlNoteArea(note)), rlNoteDbkey(note),
                                   n.ixNum);
  if (!h.buffer) return;
  // The copy is taken back by the same note re-coded: its do clears the block.
  uint8_t uncopy[CX_COPY_LEN];
  std::memcpy(uncopy, note, sizeof uncopy);
  rlInitNote(uncopy, CX_COPY_LEN, RL_IDXBLOCK_UNCOPY, CX_NOTE_PHYSICAL, 2);
  std::memcpy(uncopy + RL_HDR_SIZE, note + RL_HDR_SIZE, CX_COPY_LEN - RL_HDR_SIZE);
  rlLogAndDo(ctx, uncopy, h.buffer, dlen, data);
  bkAcAddEntry(ctx, h.buffer, n.objDbkey, FREECHN, 0);
  bmReleaseBuffer(ctx, h.buffer);
}

// ---- verification --------------------------------------------------------------------

namespace {

struct Verify {
  dsmContext* ctx;
  const uint8_t* note;
  int* errors;

  void report(int number, const char* field, long long value) const {
    dsmMsgnCallBack(ctx, number, {"AiVerify", field, value, prldisp[rlNoteCode(note)].name});
    rlDispNote(ctx, note, "D");
    if (errors) ++*errors;
  }
  void dbkey(int64_t v, const char* field) const {
    if (v < 0) report(kMsgField64, field, v);
  }
  void below(int16_t v, int limit, const char* field) const {
    if (v >= limit) report(kMsgField16, field, v);
  }
  void atMost(int16_t v, int limit, const char* field) const {
    if (v > limit) report(kMsgField16, field, v);
  }
};

constexpr int kMaxCs = 1984;
constexpr int kMaxBlock = 8192;

}  // namespace

void cxNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                  const uint8_t* data, int* errors) {
  rlNoteVerify(ctx, note, ignored, dlen, data, errors);
  const int code = rlNoteCode(note);
  if (code >= RL_ROWS) return;
  const Verify v{ctx, note, errors};
  // A fixed part shorter than the code's body is read as far as it goes.
  auto body = [&](auto& n) {
    std::memset(static_cast<void*>(&n), 0, sizeof n);
    std::memcpy(static_cast<void*>(&n), note, std::min<size_t>(rlNoteLen(note), sizeof n));
  };
  switch (code) {
    case RL_IXMSTR: {
      cxMasterNote n;
      body(n);
      if (n.ixbottom != 1) v.report(kMsgField16, "ixbottom", n.ixbottom);
      break;
    }
    case RL_IXDBLK:
    case RL_IXIBLK: {
      cxBlockNote n;
      body(n);
      v.dbkey(n.rootdbk, "rootdbk");
      break;
    }
    case RL_IXDEL:
      break;
    case RL_CXINS:
    case RL_CXREM: {
      cxEntryNote n;
      body(n);
      if (n.cs >= kMaxCs && n.cs != CX_TAG_ONLY) v.report(kMsgField16, "cs", n.cs);
      v.atMost(n.offset, kMaxBlock, "offset");
      break;
    }
    case RL_IXFILC:
    case RL_IXKIL:
    case RL_IXUKL:
    case RL_CXTEMPROOT: {
      cxIndexNote n;
      body(n);
      v.dbkey(n.objDbkey, "objDbkey");
      break;
    }
    case RL_CXSP1:
    case RL_CXSP2: {
      cxSplitNote n;
      body(n);
      v.below(n.extracs, kMaxCs, "extracs");
      v.atMost(n.ixhdr1.ih_lnent, kMaxBlock, "ixhdr1.ih_lnent");
      v.atMost(n.ixhdr2.ih_lnent, kMaxBlock, "ixhdr2.ih_lnent");
      break;
    }
    case RL_IDXBLOCK_COPY:
    case RL_IDXBLOCK_UNCOPY: {
      cxCopyNote n;
      body(n);
      v.dbkey(n.objDbkey, "objDbkey");
      break;
    }
    case RL_CXCOMPACT_LEFT:
    case RL_CXCOMPACT_RIGHT: {
      cxCompactNote n;
      body(n);
      v.dbkey(n.root, "indexRoot");
      v.atMost(n.offset, kMaxBlock, "offset");
      v.below(n.cs, kMaxCs, "cs");
      v.atMost(n.moveBufferSize, kMaxBlock, "moveBufferSize");
      v.atMost(n.lengthOfEntries, kMaxBlock, "lengthOfEntries");
      break;
    }
    default:
      dsmMsgnCallBack(ctx, kMsgNotIndex, {code, prldisp[code].name});
      rlDispNote(ctx, note, "D");
      if (errors) ++*errors;
  }
}

// Rollback reaches the index codes here: linked in with the dispatch
// table, which names this file's neighbours.
namespace {
const bool kRegistered = [] {
  const uint8_t logical[] = {RL_IXDBLK, RL_IXDEL, RL_IXFILC, RL_IXKIL,
                             RL_IXUKL,  RL_CXINS, RL_CXREM,  RL_CXTEMPROOT};
  for (uint8_t code : logical) {
    rlUndoRegister(code, cxUndo);
  }
  rlUndoRegister(RL_IDXBLOCK_COPY, cxUndoBlockCopy);
  rlUndoRegister(RL_IDXBLOCK_UNCOPY, cxUndoBlockCopy);
  return true;
}();
}  // namespace

}  // namespace dak
