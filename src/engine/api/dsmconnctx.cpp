// The connect context: what a host tells the connect besides the database
// name (the connecting user's type, whether the operator may be asked for
// the key-store pass phrase, the pass phrase itself), set and read as lists
// of (identifier, length, pointer) triples.
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmuser.h"
#include "engine/env/apinesting.h"
#include "engine/env/dbcontext.h"
#include "runtime/alloc.h"

namespace dak {

namespace {

void freeText(dsmConnectContext* cc) {
  if (!cc->passPhraseText) return;
  explicit_bzero(cc->passPhraseText, std::strlen(cc->passPhraseText));
  dbut_utfree(cc->passPhraseText);
  cc->passPhraseText = nullptr;
}

// The field's address and width (1, 2 or 8), or null for an unknown id.
void* fieldOf(dsmConnectContext* cc, int id, int* width) {
  switch (id) {
    case DSM_CC_SPARE1: *width = 8; return &cc->spare1;
    case DSM_CC_KEYSTORE_MODE: *width = 8; return &cc->keyStoreMode;
    case DSM_CC_SPARE3: *width = 8; return &cc->spare3;
    case DSM_CC_PASSPHRASE: *width = 8; return &cc->passPhrase;
    case DSM_CC_USERTYPE: *width = 2; return &cc->userType;
    case DSM_CC_SPARE5: *width = 2; return &cc->spare5;
    case DSM_CC_PROMPT: *width = 1; return &cc->promptAllowed;
    default: return nullptr;
  }
}

}  // namespace

int dsmConnectContextCreate(dsmContext* ctx, dsmConnectContext** out) {
  const dbApiNesting n(ctx ? ctx->pdbcontext : nullptr);
  if (!out) return DSM_S_CC_NOMEM;
  auto* cc = static_cast<dsmConnectContext*>(dbut_utmalloc(sizeof(dsmConnectContext)));
  if (!cc) {
    *out = nullptr;
    return DSM_S_CC_NOMEM;
  }
  std::memset(static_cast<void*>(cc), 0, sizeof *cc);
  *out = cc;
  return 0;
}

int dsmConnectContextDelete(dsmContext* ctx, dsmConnectContext** cc) {
  const dbApiNesting n(ctx ? ctx->pdbcontext : nullptr);
  if (!cc || !*cc) return 0;
  freeText(*cc);
  explicit_bzero(*cc, sizeof **cc);
  dbut_utfree(*cc);
  *cc = nullptr;
  return 0;
}

int dsmConnectContextFieldsSet(dsmContext* ctx, dsmConnectContext* cc,
                               const dsmConnectField* fields, int count) {
  const dbApiNesting n(ctx ? ctx->pdbcontext : nullptr);
  if (!cc || (count > 0 && !fields)) return -1;
  for (int i = 0; i < count; ++i) {
    const dsmConnectField& f = fields[i];
    if (f.id == DSM_FIELD_END) return 0;
    if (f.length < 1) return DSM_S_FIELD_LENGTH;
    if (!f.value) return DSM_S_FIELD_NULL;
    if (f.id == DSM_CC_PASSPHRASE_TEXT) {
      const auto* text = static_cast<const char*>(f.value);
      const size_t len = strnlen(text, size_t(f.length));
      // A pass phrase cut to the limit would be another pass phrase: a
      // longer one is refused and the field keeps what it held.
      if (len > DSM_CC_TEXT_MAX) return DSM_S_INVALID_TAG_VALUE;
      freeText(cc);
      if (len == 0) continue;  // an empty text clears the field
      auto* copy = static_cast<char*>(dbut_utmalloc(uint32_t(len + 1)));
      if (!copy) return DSM_S_CC_TEXT_NOMEM;
      std::memcpy(copy, text, len);
      copy[len] = '\0';
      cc->passPhraseText = copy;
      continue;
    }
    int width = 0;
    void* field = fieldOf(cc, f.id, &width);
    if (!field) return DSM_S_INVALID_TAG;
    if (width > 1 && f.length < width) return DSM_S_FIELD_LENGTH;
    std::memcpy(field, f.value, size_t(width));
  }
  return 0;
}

int dsmConnectContextFieldsGet(dsmContext* ctx, dsmConnectContext* cc, const dsmFieldOut* fields,
                               int count) {
  const dbApiNesting n(ctx ? ctx->pdbcontext : nullptr);
  if (!cc || (count > 0 && !fields)) return -1;
  for (int i = 0; i < count; ++i) {
    const dsmFieldOut& f = fields[i];
    if (f.id == DSM_FIELD_END) return 0;
    if (f.length < 1) return DSM_S_FIELD_LENGTH;
    if (!f.value) return DSM_S_FIELD_NULL;
    if (f.id == DSM_CC_PASSPHRASE_TEXT) {
      // The text always ends with its NUL: the caller learns its length by
      // it, and no text reads as an empty one.
      const size_t len = cc->passPhraseText ? std::strlen(cc->passPhraseText) : 0;
      if (size_t(f.length) < len + 1) return DSM_S_FIELD_LENGTH;
      if (len) std::memcpy(f.value, cc->passPhraseText, len);
      static_cast<char*>(f.value)[len] = '\0';
      continue;
    }
    int width = 0;
    void* field = fieldOf(cc, f.id, &width);
    if (!field) return DSM_S_INVALID_TAG;
    if (width > 1 && f.length < width) return DSM_S_FIELD_LENGTH;
    std::memcpy(f.value, field, size_t(width));
  }
  return 0;
}

}  // namespace dak
