// Enabling a database feature (fmaFeatureEnable), the feature note that
// makes the change part of a transaction (fmaUpdate, RL_FMABMAP: layout in
// fma_format.h) with its do, undo and rollback handlers, and the Y/N
// question of confirmed changes.
//
// Every change of the bitmaps, logged or direct, runs under the
// transaction-end lock (share) and the master block's exclusive buffer
// lock, and rewrites both check values with the bits.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/fma.h"
#include "engine/api/fma_format.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltxe.h"
#include "engine/log/rlundo.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgNoSuchName = 11152;
constexpr int kMsgNoSuchId = 11153;
constexpr int kMsgInternal = 11154;
constexpr int kMsgUnsupported = 11159;
constexpr int kMsgNotInitialised = 11160;
constexpr int kMsgAlreadyEnabled = 11161;
constexpr int kMsgPrerequisites = 11162;
constexpr int kMsgContainers = 11163;
constexpr int kMsgConfirm = 11164;
constexpr int kMsgEnabled = 11165;
constexpr int kMsgConflicts = 12574;
constexpr int kMsgMasterArea = 13623;
constexpr int kMsgReadOnly = 17896;
constexpr int kMsgNoteNotSound = 17292;
constexpr int kMsgVerifyField = 14236;
constexpr int kTxeOpFeature = 6;
constexpr char kEnable[] = "enable";
constexpr size_t kListText = 512;

constexpr uint64_t bit(int32_t id) { return uint64_t{1} << id; }

template <class T>
T field(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The master block locked in `action`; its image through *mb.
QP lockMaster(dsmContext* ctx, int action, MSTRBLK** mb) {
  bkAreaDesc* a = nullptr;
  bkExtentDesc* first = nullptr;
  if (bkAreaFtblGet(ctx, DSMAREA_SCHEMA, &first, &a) != 0 || !a)
    dsmFatalMsgnCallBack(ctx, kMsgMasterArea, {DSMAREA_SCHEMA});
  uint8_t* block = nullptr;
  const QP q = bmLocateBuffer2(ctx, DSMAREA_SCHEMA, int64_t{1} << a->recbits, action, &block,
                               nullptr, nullptr);
  *mb = reinterpret_cast<MSTRBLK*>(block);
  return q;
}

// The transaction-end lock in share mode unless the user holds it; released
// at the end of the scope only when taken here.
class TxeShare {
 public:
  explicit TxeShare(dsmContext* ctx) : ctx_(ctx) {
    const usrctl* u = ctx->pusrctl;
    if (u && u->uc_txelk != 0) return;
    rlTXElock(ctx, TXE_SHARE, kTxeOpFeature);
    taken_ = true;
  }
  ~TxeShare() {
    if (taken_) rlTXEunlock(ctx_);
  }
  TxeShare(const TxeShare&) = delete;
  TxeShare& operator=(const TxeShare&) = delete;

 private:
  dsmContext* ctx_;
  bool taken_ = false;
};

int32_t sideFlags(const fmaFeature& f) {
  int32_t side = 0;
  if (f.actRules & FMA_IMPLICIT_ACT) side |= FMA_SIDE_ACTIVATES;
  if (f.edRules & FMA_DISABLE_DEACTIVATES) side |= FMA_SIDE_DEACTIVATES;
  return side;
}

// The key size side of a change of feature 10. Enabling raises it at once
// for a database held privately, as far as its block size allows (the size
// the next open gives it); a shared one would wait for the enabling
// transaction's end, which no shared open can reach yet. Undoing the
// enable lowers it again.
void largeKeys(dsmContext* ctx, int16_t op, bool undo) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!db || !db->pdbpub) return;
  if (undo && op == FMA_OP_ENABLE) {
    db->pdbpub->maxKeySize = dbMaxKeySize(db->pdbpub->blockSize, false);
  } else if (!undo && op == FMA_OP_ENABLE && db->privDbpub) {
    db->pdbpub->maxKeySize = dbMaxKeySize(db->pdbpub->blockSize, true);
  }
}

bool knownOp(int16_t op) {
  return op == FMA_OP_ENABLE || op == FMA_OP_DISABLE || op == FMA_OP_ACTIVATE || op == FMA_OP_DEACTIVATE;
}

// The first field of a feature note that no writer makes, with its value;
// `what` null when the note is sound: its fixed length, no data, a feature
// of the table, one of the four operations and no side flag but the two.
// A note read back from a damaged log would otherwise set the bit of a
// feature no code knows (the next open refuses the database) or read its
// fields past its end.
struct NoteFault {
  const char* what = nullptr;
  long long value = 0;
};

NoteFault noteFault(const uint8_t* note, uint32_t dlen) {
  if (rlNoteLen(note) != FMA_NOTE_LENGTH) return {"length", rlNoteLen(note)};
  if (dlen != 0) return {"data length", dlen};
  const auto id = field<int32_t>(note + FMAN_ID);
  if (id < 0 || id >= FMA_FEATURE_COUNT) return {"featureId", id};
  const auto op = field<int16_t>(note + FMAN_OP);
  if (!knownOp(op)) return {"operation", op};
  const auto side = field<int32_t>(note + FMAN_SIDE);
  if ((side & ~(FMA_SIDE_ACTIVATES | FMA_SIDE_DEACTIVATES)) != 0) return {"flags", side};
  return {};
}

// A note that redo or undo must not apply stops recovery here: the log or
// the block is damaged, and applying it would change the master block in a
// way no writer did. `block` null: the rollback's logical undo.
void refuseUnsound(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* block) {
  NoteFault f = noteFault(note, dlen);
  if (!f.what && block && block[offsetof(bkBlockHeader, bk_type)] != MASTERBLK)
    f = {"block type", block[offsetof(bkBlockHeader, bk_type)]};
  if (!f.what) return;
  dsmFatalMsgnCallBack(ctx, kMsgNoteNotSound, {"RL_FMABMAP", static_cast<int>(rlNoteArea(note)),
                                               static_cast<long long>(rlNoteDbkey(note)), f.what, f.value});
}

// What (op, side) changes in the bitmaps as they are, as the operation and
// side flags of a note whose undo takes back exactly that: 0 when nothing
// would change (no note is written). Re-enabling an enabled feature is no
// change at all; its undo must not disable it (nor, for Large Keys, lower
// the key size under keys already written).
bool exactChange(const MSTRBLK* mb, int32_t id, int16_t* op, int32_t* side) {
  const uint64_t b = bit(id);
  const bool enabled = (mb->mb_fmaDBEnabled & b) != 0;
  const bool active = (mb->mb_fmaDBContent & b) != 0;
  constexpr int32_t both = FMA_SIDE_ACTIVATES | FMA_SIDE_DEACTIVATES;
  switch (*op) {
    case FMA_OP_ENABLE: {
      const bool activates = (*side & FMA_SIDE_ACTIVATES) && !active;
      if (enabled) {
        *op = FMA_OP_ACTIVATE;
        *side = 0;
        return activates;
      }
      *side = activates ? both : 0;
      return true;
    }
    case FMA_OP_DISABLE: {
      const bool deactivates = (*side & FMA_SIDE_DEACTIVATES) && active;
      if (!enabled) {
        *op = FMA_OP_DEACTIVATE;
        *side = 0;
        return deactivates;
      }
      *side = deactivates ? both : 0;
      return true;
    }
    case FMA_OP_ACTIVATE: *side = 0; return !active;
    case FMA_OP_DEACTIVATE: *side = 0; return active;
    default: return false;
  }
}

void fillNote(uint8_t* note, int32_t id, int16_t op, int32_t side) {
  rlInitNote(note, FMA_NOTE_LENGTH, RL_FMABMAP, RL_LOGBI | RL_PHY, FMA_NOTE_VERSION);
  std::memcpy(note + FMAN_ID, &id, 4);
  std::memcpy(note + FMAN_SIDE, &side, 4);
  std::memcpy(note + FMAN_OP, &op, 2);
}

// Messages of a request that asked for them.
void report(dsmContext* ctx, const fmaFeatureRequest* req, int number, MsgArgs args) {
  if (req->messages) dsmMsgnCallBack(ctx, number, args);
}

// The feature a request names: 0 with its row, or the refusal.
int findFeature(dsmContext* ctx, const fmaFeatureRequest* req, const char* opName,
                fmaFeature* row) {
  if (!req) return FMA_NO_REQUEST;
  const bool named = req->name != nullptr;
  if (req->id == 0 && !named) return FMA_NO_FEATURE;
  if (req->id != 0 && named) return FMA_ID_AND_NAME;
  if (named) {
    const int rc = fmaFeatureGetByName(row, req->name);
    if (rc != 0) dsmMsgnCallBack(ctx, kMsgNoSuchName, {opName, req->name});
    return rc;
  }
  if (fmaFeatureGet(row, req->id) != 0) {
    dsmMsgnCallBack(ctx, kMsgNoSuchId, {opName, req->id});
    return FMA_NO_ID;
  }
  return 0;
}

// The direct change: the operation on the master block under its locks,
// with nothing logged.
void directChange(dsmContext* ctx, int32_t id, int16_t op, int32_t side) {
  TxeShare txe(ctx);
  MSTRBLK* mb = nullptr;
  const QP q = lockMaster(ctx, BM_EXCL, &mb);
  fmaApplyOp(mb, id, op, side);
  if (id == FMA_LARGE_KEYS) largeKeys(ctx, op, false);
  bmMarkModified(ctx, q, 0);
  bmReleaseBuffer(ctx, q);
}

bool inTransaction(dsmContext* ctx) {
  const usrctl* u = ctx->pusrctl;
  return u && u->uc_task != 0;
}

// Rollback reaches fmaUndoUpdate through rlundo's table.
const bool registered = [] {
  rlUndoRegister(RL_FMABMAP, fmaUndoUpdate);
  return true;
}();

}  // namespace

void fmaApplyOp(MSTRBLK* mb, int32_t id, int16_t op, int32_t side) {
  if (id < 0 || id > 62) return;
  const uint64_t b = bit(id);
  switch (op) {
    case FMA_OP_ENABLE:
      mb->mb_fmaDBEnabled |= b;
      if (side & FMA_SIDE_ACTIVATES) mb->mb_fmaDBContent |= b;
      break;
    case FMA_OP_DISABLE:
      mb->mb_fmaDBEnabled &= ~b;
      if (side & FMA_SIDE_DEACTIVATES) mb->mb_fmaDBContent &= ~b;
      break;
    case FMA_OP_ACTIVATE: mb->mb_fmaDBContent |= b; break;
    case FMA_OP_DEACTIVATE: mb->mb_fmaDBContent &= ~b; break;
    default: return;
  }
  mb->mb_fmaEnabledCRC = static_cast<uint16_t>(fmaGetFeatureBitMapCRC(nullptr, mb->mb_fmaDBEnabled));
  mb->mb_fmaContentCRC = static_cast<uint16_t>(fmaGetFeatureBitMapCRC(nullptr, mb->mb_fmaDBContent));
}

void fmaDoBitMap(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t*) {
  if (!block) return;
  refuseUnsound(ctx, note, dlen, block);
  const auto id = field<int32_t>(note + FMAN_ID);
  const auto op = field<int16_t>(note + FMAN_OP);
  fmaApplyOp(reinterpret_cast<MSTRBLK*>(block), id, op, field<int32_t>(note + FMAN_SIDE));
  if (id == FMA_LARGE_KEYS) largeKeys(ctx, op, false);
}

void fmaUndoBitMap(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t*) {
  if (!block) return;
  refuseUnsound(ctx, note, dlen, block);
  const auto id = field<int32_t>(note + FMAN_ID);
  const auto op = field<int16_t>(note + FMAN_OP);
  fmaApplyOp(reinterpret_cast<MSTRBLK*>(block), id, static_cast<int16_t>(-op),
             field<int32_t>(note + FMAN_SIDE));
  if (id == FMA_LARGE_KEYS) largeKeys(ctx, op, true);
}

void fmNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                  const uint8_t* data, int* errors) {
  rlNoteVerify(ctx, note, ignored, dlen, data, errors);
  const int code = rlNoteCode(note);
  if (code >= RL_ROWS || rlPartialAiVerify(ctx)) return;
  if (code != RL_FMABMAP) {
    dsmMsgnCallBack(ctx, 14237, {code});
    rlDispNote(ctx, note, "D");
    if (errors) ++*errors;
    return;
  }
  const NoteFault f = noteFault(note, dlen);
  if (f.what) rlFieldFinding(ctx, note, errors, kMsgVerifyField, f.what, f.value);
}

int fmaUpdate(dsmContext* ctx, int32_t id, int16_t op, int32_t side) {
  if (id < 0 || id >= FMA_FEATURE_COUNT || !knownOp(op)) return FMA_NO_ID;
  if (!inTransaction(ctx)) return 1;
  TxeShare txe(ctx);
  MSTRBLK* mb = nullptr;
  const QP q = lockMaster(ctx, BM_EXCL, &mb);
  // Built under the master block's lock, from the bits the note changes.
  if (exactChange(mb, id, &op, &side)) {
    uint8_t note[FMA_NOTE_LENGTH];
    fillNote(note, id, op, side);
    rlLogAndDo(ctx, note, q, 0, nullptr);
  }
  bmReleaseBuffer(ctx, q);
  return 0;
}

void fmaUndoUpdate(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t*) {
  refuseUnsound(ctx, note, dlen, nullptr);
  const auto id = field<int32_t>(note + FMAN_ID);
  const auto op = field<int16_t>(note + FMAN_OP);
  fmaUpdate(ctx, id, static_cast<int16_t>(-op), field<int32_t>(note + FMAN_SIDE));
  // The disable note it writes leaves the key size alone (a disable keeps
  // the larger size until the next open); an enable that is taken back must
  // not leave it raised, or keys too long for the database would be
  // accepted after the rollback.
  if (id == FMA_LARGE_KEYS) largeKeys(ctx, op, true);
}

void fmaGetYorN(dsmContext*, char* buffer, int size) {
  if (!buffer || size < 2) return;
  for (;;) {
    std::memset(buffer, 0, size_t(size));
    std::string line;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF && line.empty()) {
      buffer[0] = 'N';  // no one left to answer
      return;
    }
    if (line.size() == 1 && std::strchr("YyNn", line[0])) {
      buffer[0] = static_cast<char>(line[0] == 'y' ? 'Y' : line[0] == 'n' ? 'N' : line[0]);
      return;
    }
    std::fputs("You must respond with Y/y or N/n.\n", stdout);
    if (c == EOF) {
      buffer[0] = 'N';
      return;
    }
  }
}

int fmaFeatureEnable(dsmContext* ctx, fmaFeatureRequest* req) {
  fmaFeature f{};
  if (const int rc = findFeature(ctx, req, kEnable, &f)) return rc;
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  MSTRBLK* mb = db ? db->pmstrblk : nullptr;
  if (!mb) return FMA_NOT_INITIALISED;
  // A database opened read-only has its files open for reading, or is
  // shared with processes that count on it not changing; a read-only user
  // changes nothing in it. Refused before any callback or lock: the change
  // would reach the master block's file, or stop half way at its write.
  if (db->readOnly || db->openedReadOnly || (ctx->pusrctl && ctx->pusrctl->uc_readOnly)) {
    const std::string what = std::string("enabling feature ") + f.name;
    dsmMsgnCallBack(ctx, kMsgReadOnly, {dbBasePath(db->pdbname), what});
    return FMA_READ_ONLY;
  }
  // 1.-4.
  if (f.edRules & FMA_INT_FEATURE) {
    report(ctx, req, kMsgInternal, {kEnable, f.name});
    return FMA_NOT_ALLOWED;
  }
  if (!fmaDoesCodeSupport(ctx, f.id)) {
    report(ctx, req, kMsgUnsupported, {kEnable, f.name});
    return FMA_NOT_ALLOWED;
  }
  const uint64_t enabled = mb->mb_fmaDBEnabled;
  const uint64_t active = mb->mb_fmaDBContent;
  if (!(enabled & FMA_INITIALISED)) {
    report(ctx, req, kMsgNotInitialised, {kEnable, f.name});
    return FMA_NOT_INITIALISED;
  }
  if ((enabled & bit(f.id)) && !(f.edRules & FMA_REENABLE_OK) && !(req->flags & FMA_REQ_REENABLE)) {
    report(ctx, req, kMsgAlreadyEnabled, {kEnable, f.name, static_cast<long long>(active)});
    return FMA_ALREADY_ENABLED;
  }
  char names[kListText];
  if ((f.prerequisites & enabled) != f.prerequisites) {
    fmaBuildFeatureString(ctx, f.prerequisites & ~enabled, names, sizeof names);
    report(ctx, req, kMsgPrerequisites, {kEnable, f.name, names});
    return FMA_PREREQUISITE;
  }
  if (f.conflicts & enabled) {
    fmaBuildFeatureString(ctx, f.conflicts & enabled, names, sizeof names);
    report(ctx, req, kMsgConflicts, {kEnable, f.name, names});
    return FMA_CONFLICT;
  }
  if ((f.containers & active) != f.containers) {
    fmaBuildFeatureString(ctx, f.containers & ~active, names, sizeof names);
    report(ctx, req, kMsgContainers, {kEnable, f.name, names});
    return FMA_CONTAINER;
  }
  // 5.-8.
  if (req->checkCallback) {
    const int r = req->checkData
                      ? req->checkCallback(ctx, req->checkData, &f, f.id, active)
                      : req->checkCallback(ctx, nullptr, nullptr, 0, 0);
    if (r != 0) {
      req->checkResult = r;
      return FMA_CHECK_REFUSED;
    }
  }
  if (req->flags & FMA_REQ_CHECK_ONLY) return 0;
  if (req->messages && (f.edRules & FMA_ENABLE_CONFIRM)) {
    dsmMsgnCallBack(ctx, kMsgConfirm, {kEnable, f.name});
    char answer[2];
    fmaGetYorN(ctx, answer, sizeof answer);
    if (answer[0] != 'Y') return 0;
  }
  if (req->doCallback) {
    if (const int r = req->doCallback(ctx, req->doData)) {
      req->doResult = r;
      return FMA_DO_FAILED;
    }
  }
  // 9. Without a transaction the note would not be written: the change is
  // made directly instead of being lost behind a success.
  const int32_t side = sideFlags(f);
  if (req->logged && inTransaction(ctx)) {
    fmaUpdate(ctx, f.id, FMA_OP_ENABLE, side);
  } else {
    directChange(ctx, f.id, FMA_OP_ENABLE, side);
  }
  // 10. The change above went through the pool, which holds the master
  // block locked down since the open: the flush writes that buffer, and a
  // failed write of it, or of its image in the double-write file, or a
  // failed flush of that file, ends the call there. It answers 0 or does
  // not come back, so no failure can follow it as a success.
  if (!req->noFlush) bmFlushMasterblock(ctx);
  report(ctx, req, kMsgEnabled, {f.name, kEnable});
  return 0;
}

}  // namespace dak
