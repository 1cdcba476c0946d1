// The key calls of the storage-manager API (contract in dsmkey.h): the
// builders over the key layer with the database's key-size limit, and one
// row's key added or deleted through the index manager's entry operations
// with the index's description from the storage-object cache.
#include "engine/api/dsmkey.h"

#include <cstring>

#include "engine/api/dsmbracket.h"
#include "engine/api/dsmint.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmtrans.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxcursor.h"
#include "engine/index/cxentry.h"
#include "engine/index/cxkey.h"
#include "engine/index/keycomp.h"
#include "engine/record/om.h"

namespace dak {

namespace {

// Key-string offset of the index number in the header of kinds 1 and 2.
constexpr int kKeyIndexOffset = 8;
// Head of one word key of a word index's buffer (u16 L, u16 L, u16 0).
constexpr int kWordHead = 6;
// A kind-1 entry's size beyond its key length, and the header bytes before
// the components that the key length counts.
constexpr int kEntryOverhead = 45;
constexpr int kIndexBytes = 4;


int16_t keystrIndex(const dsmKey* key) {
  return static_cast<int16_t>(cxGet16(key->keystr + kKeyIndexOffset));
}

using EntryOp = int (*)(dsmContext*, dsmKey*, const cxRecRef*);

int addOne(dsmContext* ctx, dsmKey* k, const cxRecRef* row) {
  return cxAddEntry(ctx, k, row, "dsmKeyCreate", 0);
}
int deleteOne(dsmContext* ctx, dsmKey* k, const cxRecRef* row) {
  return cxDeleteEntry(ctx, k, row, 0, "dsmKeyDelete");
}

// Whether a key of `length` bytes holds the index number at its head: a
// shorter one (an empty buffer among them) is no key of any index, and its
// index number would be read from bytes past it.
bool holdsIndexNumber(int length) { return length >= kIndexBytes; }

// Whether the buffer's word keys end exactly at its keyLength bytes, each
// with a head and a key that holds its index number; with `ownIndex`, that
// number the descriptor's (an add would put a word key of another index
// into this index's tree, out of reach of either index's finds).
bool wordsFill(const dsmKey* key, bool ownIndex) {
  const int total = key->keyLength;
  int at = 0;
  while (at + kWordHead <= total) {
    const int L = int(cxGet16(key->keystr + at));
    if (!holdsIndexNumber(L) || at + kWordHead + L > total) return false;
    if (ownIndex && static_cast<int16_t>(cxGet16(key->keystr + at + kKeyIndexOffset)) != key->index)
      return false;
    at += kWordHead + L;
  }
  return at == total;
}

// Each word key of a word index's buffer through `op`, stopping at the
// first failure. A malformed buffer is refused (CX_BAD_KEY) before any
// word key is handed on, so that none is added or deleted alone.
int eachWord(dsmContext* ctx, const dsmKey* key, const cxRecRef* row, EntryOp op) {
  if (!wordsFill(key, op == addOne)) return CX_BAD_KEY;
  const int total = key->keyLength;
  int at = 0;
  while (at + kWordHead <= total) {
    const int L = int(cxGet16(key->keystr + at));
    if (L <= 0 || at + kWordHead + L > total) break;
    dsmKey word;
    // The descriptor's head, then this word's key string.
    std::memcpy(&word, key, offsetof(dsmKey, keystr));
    std::memcpy(word.keystr, key->keystr + at, size_t(kWordHead + L));
    word.keyLength = static_cast<int16_t>(L);
    if (const int rc = op(ctx, &word, row)) return rc;
    at += kWordHead + L;
  }
  return 0;
}

// The index's description from the object cache into the key: 0, 1 when
// the index is in mode 1 (keys not maintained), or the fetch's code.
int describe(dsmContext* ctx, dsmKey* key, omdesc* d) {
  *d = omdesc{};
  if (const int rc = omFetch(ctx, OM_INDEX, key->index, d)) return rc;
  return d->mode == OM_MODE_PRETRUNCATE ? 1 : 0;
}

}  // namespace

int dsmKeyLengthFault(const dsmKey* key) {
  if (!key) return 0;
  if (key->keyLength < 0) return CX_BAD_KEY;
  return key->keyLength > kKeyMaxLength ? KEY_ROOM : 0;
}

int dsmKeyRoomReserve(int kind) {
  if (kind == KEY_KIND_SHORT) return 18;
  if (kind == KEY_KIND_NATIVE) return 20;
  return 16;
}

int dsmKeyMaxSize(dsmContext* ctx) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (db && db->pdbpub && db->pdbpub->maxKeySize > 0) return db->pdbpub->maxKeySize;
  return kKyDefaultMax;
}

dsmStatus_t dsmKeyBuild(dsmContext* ctx, int kind, const recFieldValue* const* comps, int count,
                        dsmKey* key) {
  if (!key) return KEY_BADARG;
  if (!ctx || !ctx->pdbcontext) {
    key->keyLength = 0;
    return DSM_S_INVALID_CONTEXT;
  }
  // The key's count is 16 bits: a larger one, cut, would build a key of
  // other components than the caller gave.
  if (count < 0 || count > INT16_MAX) {
    key->keyLength = 0;
    return KEY_BADARG;
  }
  key->count = static_cast<int16_t>(count);
  int rc = keyBuild(kind, ctx, comps, kKeyBufferRoom, key);
  if (rc == 0 && key->keyLength > dsmKeyMaxSize(ctx) - dsmKeyRoomReserve(kind)) rc = DSM_S_KEY_TOO_LONG;
  if (rc != 0) key->keyLength = 0;
  return rc;
}

dsmStatus_t dsmKeyBuildKeystr(dsmContext* ctx, int kind, const recFieldValue* const* comps,
                              int count, int room, uint8_t* buf, uint8_t* unknown, int index,
                              int16_t* length) {
  if (!length) return KEY_BADARG;
  if (!ctx || !ctx->pdbcontext) {
    *length = 0;
    return DSM_S_INVALID_CONTEXT;
  }
  int rc = keyBuildKeystr(kind, comps, count, room, buf, unknown, index, length);
  if (rc == 0) {
    // Measured by the key string's first word: big-endian in every kind but
    // kind 5, whose total word is in the machine's order.
    uint16_t native = 0;
    std::memcpy(&native, buf, sizeof native);
    const int measured = kind == KEY_KIND_NATIVE ? int(native) : int(cxGet16(buf));
    if (measured > dsmKeyMaxSize(ctx) - dsmKeyRoomReserve(kind)) rc = DSM_S_KEY_TOO_LONG;
  }
  if (rc != 0) *length = 0;
  return rc;
}

dsmStatus_t dsmKeyCreate(dsmContext* ctx, dsmKey* key, int32_t table, int64_t rowid,
                         const char* name) {
  if (!ctx || !key) return DSM_S_INVALID_CONTEXT;
  if (key->index < CX_VIRTUAL_LIMIT) return 0;
  if (dsmChangeRefused(ctx, "adding a key")) return DSM_S_KEY_READONLY;
  if (const int rc = dsmKeyLengthFault(key)) return rc;
  return dsmBracket(ctx, "dsmKeyCreate", [&]() -> dsmStatus_t {
    omdesc d;
    const int state = describe(ctx, key, &d);
    if (state == 1) return 0;
    if (state != 0) return state;
    // The key's shape before its index number is read: a word buffer's
    // first word key holds it, an empty buffer (no words) none.
    const bool word = (d.objectAttributes & OM_ATTR_WORD) != 0;
    if (word ? !wordsFill(key, false) : !holdsIndexNumber(key->keyLength)) return CX_BAD_KEY;
    // Refused here rather than ended in the key layer with the row it
    // belongs to already written.
    if (cxEntryNeedsTransaction(ctx, true)) return DSM_S_NO_TRANSACTION;
    const int16_t inKey = key->keyLength > 0 ? keystrIndex(key) : key->index;
    if (inKey != key->index) {
      dsmMsgdCallBack(ctx,
                      "%G%s: Invalid index number %d for table:%d rowid: %d/%j index:%d oBlock:%J "
                      "oRoot:%J",
                      {"dsmKeyCreate", int(key->index), table, d.area, rowid,
                       int(inKey), d.objectBlock, d.objectRoot});
      dbExit(ctx, 0, 2);
    }
    cxGetIndexInfo(ctx, key, &d);
    const cxRecRef row{table, rowid};
    if (key->word) return eachWord(ctx, key, &row, addOne);
    return cxAddEntry(ctx, key, &row, name ? name : "dsmKeyCreate", 0);
  });
}

dsmStatus_t dsmKeyDelete(dsmContext* ctx, dsmKey* key, int32_t table, int64_t rowid,
                         int32_t spare, const char* name) {
  if (!ctx || !key) return DSM_S_INVALID_CONTEXT;
  if (key->index < CX_VIRTUAL_LIMIT) return 0;
  if (dsmChangeRefused(ctx, "deleting a key")) return DSM_S_KEY_READONLY;
  if (const int rc = dsmKeyLengthFault(key)) return rc;
  return dsmBracket(ctx, "dsmKeyDelete", [&]() -> dsmStatus_t {
    omdesc d;
    const int state = describe(ctx, key, &d);
    if (state == 1) return 0;
    if (state != 0) return state;
    // The index fix deletes a word index's key as a whole: held to the
    // same as any single key.
    const bool idxfix = ctx->pdbcontext && ctx->pdbcontext->utilCommand == DSM_UTIL_IDXFIX;
    const bool words = (d.objectAttributes & OM_ATTR_WORD) && !idxfix;
    if (!words && !holdsIndexNumber(key->keyLength)) return CX_BAD_KEY;
    if (cxEntryNeedsTransaction(ctx, false)) return DSM_S_NO_TRANSACTION;
    cxGetIndexInfo(ctx, key, &d);
    const cxRecRef row{table, rowid};
    if (key->word && !idxfix) return eachWord(ctx, key, &row, deleteOne);
    return cxDeleteEntry(ctx, key, &row, spare, name ? name : "dsmKeyDelete");
  });
}

dsmStatus_t dsmKeyEntryInfoGet(dsmContext*, dsmKey* key, int32_t* entrySize,
                               int32_t* componentLength, uint8_t** components) {
  // A length no key structure holds, or one short of the index number,
  // has no entry: its sizes would come out negative or past any block.
  if (!key || dsmKeyLengthFault(key) || !holdsIndexNumber(key->keyLength)) return -1;
  if (entrySize) *entrySize = key->keyLength + kEntryOverhead;
  if (componentLength) *componentLength = key->keyLength - kIndexBytes;
  if (components) *components = key->keystr + kKeyEntryHeader;
  return 0;
}

}  // namespace dak
