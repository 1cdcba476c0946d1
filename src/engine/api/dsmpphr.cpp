// Pass-phrase records: create, delete, the field lists, scrambling, and the
// shared block's copy for spawned processes. The scrambler itself is the
// environment's (engine/env/dbpphr.h).
#include "engine/api/dsmpphr.h"

#include <unistd.h>

#include <cstring>

#include "engine/api/dsmmsg.h"
#include "engine/env/apinesting.h"
#include "engine/env/dbpphr.h"
#include "engine/env/shpool.h"
#include "runtime/alloc.h"

namespace dak {

dsmPassPhraseFreeHook dsmPassPhraseFreed = nullptr;

namespace {

// The shared block's record that this process put there, in its own
// memory: the one the segments' going wipes. Another process's record is
// named by an address of that process, which is not followed here; a
// forked child holds a copy of its parent's, which the parent owns.
const dsmPassPhrase* ownShared = nullptr;
pid_t ownSharedPid = 0;

constexpr int32_t kDefaultCapacity = 2048;
constexpr uint32_t kHead = sizeof(dsmPassPhrase);
constexpr const char* kShmSet = "dsmPassPhraseShmSet";
constexpr int kMsgSharedDamaged = 17905;
constexpr int kMsgPastRoom = 17906;

dbcontext* dbOf(dsmContext* ctx) { return ctx ? ctx->pdbcontext : nullptr; }

// Wipes the whole record, lets a watcher see it, and gives it back.
void release(dsmContext* ctx, dsmPassPhrase* rec) {
  size_t bytes = kHead + size_t(rec->capacity);
  auto* pool = reinterpret_cast<dsmStoragePool*>(static_cast<uintptr_t>(rec->pool));
  // A capacity written over (the shared copy) must not wipe past the piece.
  if (pool && stSizeRented(ctx, rec) < bytes) bytes = stSizeRented(ctx, rec);
  explicit_bzero(static_cast<void*>(rec), bytes);
  if (dsmPassPhraseFreed) dsmPassPhraseFreed(rec, bytes);
  if (pool)
    stVacate(ctx, pool, rec);
  else
    dbut_utfree(rec);
}

// The shared block's records live in the engine pool, as tag 126 keeps them.
dsmPassPhrase* rentShared(dsmContext* ctx, uint32_t capacity) {
  void* p = stRentIt(ctx, pdsmStoragePool, uint64_t(kHead) + capacity, 0);
  if (!p) return nullptr;
  auto* rec = new (p) dsmPassPhrase{};
  rec->pool = reinterpret_cast<uintptr_t>(pdsmStoragePool);
  rec->capacity = capacity;
  return rec;
}

// Wipes the text and makes the record as new: nothing in it, fully settable.
void clear(dsmPassPhrase* rec) {
  explicit_bzero(rec->text(), rec->capacity);
  explicit_bzero(rec->nonce, sizeof rec->nonce);
  rec->length = rec->capacity;
  rec->kind = 0;
}

// The text a record's length names lies inside its room. A length set past
// it by hand, or written over, is never followed: a scramble by it would
// write past the record, a copy by it read past it.
bool fits(const dsmPassPhrase* rec) { return rec->length <= rec->capacity; }

// 0 for a record whose length fits, else -1 after saying so for `call`.
int refusePastRoom(dsmContext* ctx, const dsmPassPhrase* rec, const char* call) {
  if (fits(rec)) return 0;
  dsmMsgnCallBack(ctx, kMsgPastRoom,
                  {call, static_cast<long long>(rec->length), static_cast<long long>(rec->capacity)});
  return -1;
}

// Unscrambles a scrambled text under its nonce (or scrambles it again).
int scramble(dsmContext* ctx, dsmPassPhrase* rec) {
  return dbTextStringObfuscate(ctx, rec->text(), rec->length, rec->nonce);
}

// Scrambles a clear text under a nonce of its own.
int hide(dsmContext* ctx, dsmPassPhrase* rec) {
  if (dbScrambleNonce(rec->nonce) != 0) return -1;
  return scramble(ctx, rec);
}

// The text, its length, kind and nonce of `from` into `to`, whose room
// (wiped first) holds it.
void copyText(dsmPassPhrase* to, const dsmPassPhrase* from) {
  explicit_bzero(to->text(), to->capacity);
  std::memcpy(to->text(), from->text(), from->length);
  to->length = from->length;
  to->kind = from->kind;
  std::memcpy(to->nonce, from->nonce, sizeof to->nonce);
}

bool get32(const dsmFieldOut& f, uint32_t value) {
  if (f.length < 4) return false;
  std::memcpy(f.value, &value, 4);
  return true;
}

}  // namespace

int dsmPassPhraseCreate(dsmContext* ctx, dsmStoragePool* pool, dsmPassPhrase** out,
                        int32_t capacity) {
  const dbApiNesting n(dbOf(ctx));
  if (!out) return -1;
  *out = nullptr;
  if (capacity == -1) capacity = kDefaultCapacity;
  if (capacity < 0 || (pool && !ctx)) return -1;
  const uint64_t bytes = uint64_t(kHead) + uint32_t(capacity);
  void* p = pool ? stRentIt(ctx, pool, bytes, 0) : dbut_utmalloc(uint32_t(bytes));
  if (!p) return -1;
  std::memset(p, 0, bytes);
  auto* rec = new (p) dsmPassPhrase{};
  rec->pool = reinterpret_cast<uintptr_t>(pool);
  rec->capacity = uint32_t(capacity);
  rec->length = uint32_t(capacity);
  rec->kind = 0;
  *out = rec;
  return 0;
}

int dsmPassPhraseFits(dsmContext* ctx, const dsmPassPhrase* rec, const char* call) {
  return rec ? refusePastRoom(ctx, rec, call) : -1;
}

int dsmPassPhraseCopy(dsmContext* ctx, const dsmPassPhrase* from, dsmPassPhrase** out, const char* call) {
  if (!out) return -1;
  *out = nullptr;
  if (dsmPassPhraseFits(ctx, from, call) != 0) return -1;
  dsmPassPhrase* copy = nullptr;
  if (dsmPassPhraseCreate(ctx, nullptr, &copy, int32_t(from->length)) != 0) return -1;
  copyText(copy, from);
  *out = copy;
  return 0;
}

int dsmPassPhraseDelete(dsmContext* ctx, dsmPassPhrase** rec) {
  const dbApiNesting n(dbOf(ctx));
  if (!rec || !*rec) return 0;
  release(ctx, *rec);
  *rec = nullptr;
  return 0;
}

int dsmPassPhraseFieldsSet(dsmContext* ctx, dsmPassPhrase* rec, const dsmConnectField* fields,
                           int count) {
  const dbApiNesting n(dbOf(ctx));
  if (!rec || (count > 0 && !fields)) return -1;
  int rc = 0;
  for (int i = 0; i < count; ++i) {
    const dsmConnectField& f = fields[i];
    if (f.id == DSM_FIELD_END) return rc;
    if (f.length < 1) return DSM_S_FIELD_LENGTH;
    if (!f.value) return DSM_S_FIELD_NULL;
    if (f.id != DSM_PP_TEXT) return DSM_S_INVALID_TAG;
    if (uint32_t(f.length) > rec->length || uint32_t(f.length) > rec->capacity) return DSM_S_FIELD_LENGTH;
    explicit_bzero(rec->text(), rec->capacity);
    std::memcpy(rec->text(), f.value, size_t(f.length));
    rec->length = uint32_t(f.length);
    if (hide(ctx, rec) != 0) {
      // The clear text must not stay behind.
      clear(rec);
      return -1;
    }
    rec->kind = DSM_PP_SCRAMBLED;
  }
  return rc;
}

int dsmPassPhraseFieldsGet(dsmContext* ctx, dsmPassPhrase* rec, const dsmFieldOut* fields,
                           int count) {
  const dbApiNesting n(dbOf(ctx));
  if (!rec || (count > 0 && !fields)) return -1;
  for (int i = 0; i < count; ++i) {
    const dsmFieldOut& f = fields[i];
    if (f.id == DSM_FIELD_END) return 0;
    if (f.length < 1) return DSM_S_FIELD_LENGTH;
    if (!f.value) return DSM_S_FIELD_NULL;
    switch (f.id) {
      case DSM_PP_LENGTH:
        if (!get32(f, rec->length)) return DSM_S_FIELD_LENGTH;
        break;
      case DSM_PP_TEXT: {
        if (!fits(rec) || uint64_t(f.length) < uint64_t(rec->length) + 1) return DSM_S_FIELD_LENGTH;
        auto* out = static_cast<uint8_t*>(f.value);
        std::memcpy(out, rec->text(), rec->length);
        if ((rec->kind & DSM_PP_SCRAMBLED) &&
            dbTextStringObfuscate(ctx, out, rec->length, rec->nonce) != 0) {
          explicit_bzero(out, rec->length);
          return -1;
        }
        out[rec->length] = 0;
        break;
      }
      case DSM_PP_ISSCRAMBLED:
        if (!get32(f, rec->kind & DSM_PP_SCRAMBLED)) return DSM_S_FIELD_LENGTH;
        break;
      case DSM_PP_ISMARKED:
        if (!get32(f, rec->kind & DSM_PP_MARKER)) return DSM_S_FIELD_LENGTH;
        break;
      default:
        return DSM_S_INVALID_TAG;
    }
  }
  return 0;
}

int dsmPassPhraseShmGet(dsmContext* ctx, dsmPassPhrase* rec, void*) {
  const dbApiNesting n(dbOf(ctx));
  dbcontext* db = dbOf(ctx);
  const dsmPassPhrase* src = ctx ? static_cast<const dsmPassPhrase*>(ctx->ppassPhrase) : nullptr;
  if (src && !fits(src)) src = nullptr;  // never read past its room
  if (!src && db && db->pdbpub) src = dsmPassPhraseShared(ctx, db->pdbpub);
  if (!src) return DSM_S_NO_PASSPHRASE_REC;
  if (!rec) return int32_t(src->length + kHead);
  if (rec->capacity < src->length) return DSM_S_BUFFER_TOO_SHORT;
  copyText(rec, src);
  return 0;
}

int dsmPassPhraseShmSet(dsmContext* ctx, const dsmPassPhrase* rec, void*) {
  const dbApiNesting n(dbOf(ctx));
  dbcontext* db = dbOf(ctx);
  if (!rec || (rec->kind != DSM_PP_CLEAR && rec->kind != DSM_PP_SCRAMBLED)) {
    dsmMsgdCallBack(ctx, "%B%s: Passphrase must be either in clear text or obfuscated", {kShmSet});
    return -1;
  }
  if (refusePastRoom(ctx, rec, kShmSet) != 0) return -1;
  if (!db || !db->pdbpub) return -1;
  dbshm& shm = *db->pdbpub;
  auto* old = static_cast<dsmPassPhrase*>(shmQPtoP(ctx, shm.qpassPhrase));
  if (old && rec->length <= old->capacity) {
    // Replaced in place; the clear text is scrambled at once.
    copyText(old, rec);
    if (old->kind == DSM_PP_CLEAR) {
      if (hide(ctx, old) != 0) {
        clear(old);
        old->length = 0;
        dsmMsgdCallBack(ctx, "%B%s: Unable to obfuscate passphrase", {kShmSet});
        return -1;
      }
      old->kind = DSM_PP_SCRAMBLED;
    }
    return 0;
  }
  dsmPassPhrase* fresh = rentShared(ctx, rec->length);
  if (!fresh) {
    dsmMsgdCallBack(ctx, old ? "%B%s: Unable to allocate a passphrase buffer"
                             : "%B%s: Unable to allocate buffer for passphrase",
                    {kShmSet});
    return -1;
  }
  copyText(fresh, rec);
  if (fresh->kind == DSM_PP_CLEAR) {
    if (hide(ctx, fresh) != 0) {
      release(ctx, fresh);
      dsmMsgdCallBack(ctx, "%B%s: Unable to obfuscate passphrase", {kShmSet});
      return -1;
    }
    fresh->kind = DSM_PP_SCRAMBLED;
  }
  if (old) release(ctx, old);
  shm.qpassPhrase = shmPtoQP(ctx, fresh);
  dsmPassPhraseSharedOwned(fresh);
  return 0;
}

int dsmPassPhraseObfuscate(dsmContext* ctx, dsmPassPhrase* rec) {
  const dbApiNesting n(dbOf(ctx));
  if (!rec || refusePastRoom(ctx, rec, "dsmPassPhraseObfuscate") != 0) return -1;
  // The scrambler is its own inverse: once more would bring the clear text
  // back under the scrambled mark.
  if (rec->kind & DSM_PP_SCRAMBLED) return 0;
  if (const int rc = hide(ctx, rec); rc != 0) {
    // The text the owner asked to hide must not stay behind in the clear.
    clear(rec);
    dsmMsgdCallBack(ctx, "%B%s: Unable to obfuscate passphrase", {"dsmPassPhraseObfuscate"});
    return rc;
  }
  rec->kind |= DSM_PP_SCRAMBLED;
  return 0;
}

int dsmPassPhraseDeobfuscate(dsmContext* ctx, dsmPassPhrase* rec) {
  const dbApiNesting n(dbOf(ctx));
  if (!rec || refusePastRoom(ctx, rec, "dsmPassPhraseDeobfuscate") != 0) return -1;
  if (!(rec->kind & DSM_PP_SCRAMBLED)) return 0;
  if (const int rc = scramble(ctx, rec); rc != 0) {
    dsmMsgdCallBack(ctx, "%B%s: Unable to deobfuscate passphrase", {"dsmPassPhraseDeobfuscate"});
    return rc;
  }
  rec->kind &= uint8_t(~DSM_PP_SCRAMBLED);
  return 0;
}

const dsmPassPhrase* dsmPassPhraseShared(dsmContext* ctx, const dbshm* shm) {
  const auto* rec = shm ? static_cast<const dsmPassPhrase*>(shmQPtoP(ctx, shm->qpassPhrase)) : nullptr;
  if (!rec || fits(rec)) return rec;
  dsmMsgnCallBack(ctx, kMsgSharedDamaged, {static_cast<long long>(rec->length), static_cast<long long>(rec->capacity)});
  return nullptr;
}

void dsmPassPhraseRecFree(dsmContext* ctx, dbshm* shm) {
  if (!shm || !shm->qpassPhrase) return;
  auto* rec = static_cast<dsmPassPhrase*>(shmQPtoP(ctx, shm->qpassPhrase));
  shm->qpassPhrase = 0;
  if (!rec) return;
  if (!rec->pool) rec->pool = reinterpret_cast<uintptr_t>(pdsmStoragePool);
  if (rec == ownShared) ownShared = nullptr;
  release(ctx, rec);
}

void dsmPassPhraseSharedOwned(const dsmPassPhrase* rec) {
  ownShared = rec;
  ownSharedPid = getpid();
}

void dsmPassPhraseRecLeave(dsmContext* ctx, dbshm* shm) {
  if (!shm || !shm->qpassPhrase || !ownShared || ownSharedPid != getpid()) return;
  if (shmQPtoP(ctx, shm->qpassPhrase) == ownShared) dsmPassPhraseRecFree(ctx, shm);
}

}  // namespace dak
