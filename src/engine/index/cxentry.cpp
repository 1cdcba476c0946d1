// Key adds and deletes of one row: the record-lock wrappers, the lock-free
// operations the undo, the index build and the repair call, and the
// preparation of a key descriptor into a tree operation.
#include "engine/index/cxentry.h"

#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxbtree.h"
#include "engine/index/cxkey.h"
#include "engine/index/keyformat.h"
#include "engine/log/rltm.h"
#include "engine/log/rltxe.h"
#include "engine/record/om.h"
#include "engine/record/rmsvc.h"

namespace dak {

namespace {

constexpr uint16_t kUserKtl = 0x1B00;       // KTL client
constexpr uint16_t kUserStructAdd = 0x1A00; // online structure add
constexpr int kTxStateShareLocks = 0x20;    // a transaction state whose adds take share locks

// Keeps only the high byte of the user type, so low-byte bits never affect the comparison with the
// kinds above. Without a context or user control the kind is 0, which matches neither.
uint16_t userKind(const dsmContext* ctx) {
  return ctx && ctx->pusrctl ? static_cast<uint16_t>(ctx->pusrctl->uc_usertype & 0xFF00) : 0;
}

int32_t transaction(const dsmContext* ctx) { return ctx && ctx->pusrctl ? ctx->pusrctl->uc_task : 0; }

bool keysOff(const dsmContext* ctx) { return ctx->pdbcontext && ctx->pdbcontext->noIndexMaint; }

// An open transaction settles the question at once. A KTL client is exempt for adds and deletes
// alike, while the repair flag and the online structure add exempt adds only: with the flag set, a
// delete without a transaction still counts as outside.
bool entryOutsideTransaction(const dsmContext* ctx, bool add) {
  if (transaction(ctx) != 0) return false;
  const uint16_t kind = userKind(ctx);
  if (kind == kUserKtl) return false;
  return !add || (!cxIxrprGet() && kind != kUserStructAdd);
}

}  // namespace

// Index maintenance is tested first because both wrappers return 0 in that case before they reach
// the fatal checks.
bool cxEntryNeedsTransaction(const dsmContext* ctx, bool add) {
  return !keysOff(ctx) && entryOutsideTransaction(ctx, add);
}

// The rowid part goes straight behind the key proper and the tag's place follows it. With
// keyLength 12 and a 3-byte rowid part, the rowid starts at offset 18, the key length becomes 15
// and op->info points at offset 21. `op` points into the descriptor's buffer, so the descriptor
// must outlive it and stay unrestored until the tree call returns.
int cxKeyPrepare(dsmContext*, dsmKey* key, cxIndexOp* op, int64_t rowid) {
  // Must run before the header is rewritten, since it takes the key's length from the first word,
  // which later holds the image total.
  const int unknown = cxKeyUnknown(key->keystr);
  key->spare2 = 0;
  const int L = key->keyLength;
  uint8_t* const proper = key->keystr + kKeyEntryHeader - 4;  // offset 6
  const int size = cxRowidPut(proper + L, rowid);
  const int keyLength = L + size;
  cxPut16(key->keystr, static_cast<uint32_t>(keyLength + 1 + CX_IMAGE_HEAD));
  cxPut16(key->keystr + 2, static_cast<uint32_t>(keyLength));
  cxPut16(key->keystr + 4, 1u | (size == CX_ROWID8 ? CX_INFO_64 : 0u));
  op->keyDesc = key;
  op->key = proper;
  op->keyLength = static_cast<uint16_t>(keyLength);
  op->rowidSize = static_cast<uint16_t>(size);
  op->info = proper + keyLength;
  op->infoSize = 1;
  return unknown;
}

// Works because cxKeyPrepare leaves keyLength alone: both length words are rebuilt from it, and
// the rowid bytes left behind the key fall outside that length.
void cxKeyRestore(dsmKey* key) {
  cxPut16(key->keystr, static_cast<uint32_t>(key->keyLength));
  cxPut16(key->keystr + 2, static_cast<uint32_t>(key->keyLength));
  cxPut16(key->keystr + 4, 0);
}

int cxAddNL(dsmContext* ctx, dsmKey* key, int64_t rowid, const char*, int altIndex) {
  if (rowid == 0) dsmFatalMsgnCallBack(ctx, 122, {int(key->index)});
  if (entryOutsideTransaction(ctx, true)) dsmFatalMsgnCallBack(ctx, 421, {int(key->index)});
  cxIndexOp op{};
  const int unknown = cxKeyPrepare(ctx, key, &op, rowid);
  // A key with an unknown component is entered without the uniqueness check, even in a unique
  // index.
  op.flags = CX_OP_INSERT | CX_OP_TAGS | (key->unique && !unknown ? CX_OP_UNIQUE : 0);
  const int rc = cxPut(ctx, &op, altIndex);
  // Restored whatever the result, so the caller can reuse the descriptor after a duplicate or
  // another failure.
  cxKeyRestore(key);
  return rc;
}

int cxDeleteNL(dsmContext* ctx, dsmKey* key, int64_t rowid, int holderAllowed, const char*) {
  if (entryOutsideTransaction(ctx, false)) dsmFatalMsgnCallBack(ctx, 422, {int(key->index)});
  cxIndexOp op{};
  const int unknown = cxKeyPrepare(ctx, key, &op, rowid);
  op.flags = CX_OP_DELETE | CX_OP_TAGS;
  const dbcontext* db = ctx->pdbcontext;
  const bool locking = !(db && db->noLocking);
  const bool sessionAllows = !(ctx->pusrctl && (ctx->pusrctl->uc_sessionFlags & USRCTL_SESSION_NOHOLDERS));
  // Holders are kept only for keys that cxAddNL would enter as unique, hence the unknown test. A
  // missing database context counts as locking, and a missing user control as allowing holders.
  if (key->unique && holderAllowed && locking && !unknown && sessionAllows)
    op.flags |= CX_OP_HOLDER | CX_OP_OPTIMISTIC;
  const int rc = cxRemove(ctx, &op);
  cxKeyRestore(key);
  return rc;
}

int cxAddEntry(dsmContext* ctx, dsmKey* key, const cxRecRef* row, const char* name, int altIndex) {
  if (keysOff(ctx)) return 0;
  if (lkservcon(ctx) != 0) return CX_SHUTTING_DOWN;
  // Unique and word indexes take the exclusive lock in every transaction state, so both descriptor
  // flags must be filled in before the call.
  const int mode = tmEntryState(ctx) == kTxStateShareLocks && !key->unique && !key->word
                       ? CX_LOCK_SHARE
                       : CX_LOCK_EXCL;
  const int lock = lklock(ctx, row->table, row->rowid, mode, name);
  if (lock != 0) return lock;
  // A live holder's transaction could be waited for and the add tried again;
  // with one user nobody else can end it, so -1216 goes back to the caller.
  return cxAddNL(ctx, key, row->rowid, name, altIndex);
}

int cxDeleteEntry(dsmContext* ctx, dsmKey* key, const cxRecRef* row, int, const char* name) {
  if (keysOff(ctx)) return 0;
  if (lkservcon(ctx) != 0) return CX_SHUTTING_DOWN;
  const int lock = lklock(ctx, row->table, row->rowid, CX_LOCK_EXCL, name);
  if (lock != 0) return lock;
  const dbshm* pub = ctx->pdbcontext ? ctx->pdbcontext->pdbpub : nullptr;
  // Without the shared database structure holders are allowed here; cxDeleteNL can still decide
  // against one.
  return cxDeleteNL(ctx, key, row->rowid, !(pub && pub->noDeleteHolders), name);
}

// key->index must be set beforehand, as it selects the descriptor to fetch. A failed fetch returns
// before any field of `key` changes.
int cxGetIndexInfo(dsmContext* ctx, dsmKey* key, const omdesc* given) {
  omdesc fetched{};
  if (!given) {
    const int rc = omFetch(ctx, OM_INDEX, key->index, &fetched);
    if (rc != 0) return rc;
    given = &fetched;
  }
  key->root = static_cast<uint64_t>(given->objectRoot);
  key->objectBlock = static_cast<uint64_t>(given->objectBlock);
  key->area = given->area;
  key->mode = static_cast<int16_t>(given->mode);
  key->unique = (given->objectAttributes & OM_ATTR_UNIQUE) ? 1 : 0;
  key->word = (given->objectAttributes & OM_ATTR_WORD) ? 1 : 0;
  return 0;
}

}  // namespace dak
