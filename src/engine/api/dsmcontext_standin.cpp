// STANDIN: storage-manager contexts before the storage-manager API exists.
// A context only records what is set, under the tags the driver hands over
// (so callers and tests can read back what the engine would receive); no
// tag has an effect in an engine yet, and the user-name tag (1000002),
// which needs a connected user-control slot, is refused as unknown.
#include "engine/api/dsmcontext.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace dak {

// Keeps contexts as plain heap objects on a linked list, each holding one map per value kind keyed
// by tag. A setter or getter checks the context first, then looks the tag up in the fixed list for
// its kind, and only then touches the map. Setter and getter of a kind share that list, so a tag
// that can be set can also be read back. Creation links a context in, and deletion unlinks it
// before freeing it.
dsmContext* p_dsmContext = nullptr;

namespace {

dsmContext* contextList = nullptr;

// The size must equal the number of entries: a larger one would pad the array with zeros and make
// tag 0 known. A tag passes only the calls of its own kind, so 63 is accepted as a pointer but
// refused here.
constexpr std::array<dsmTagId_t, 26> kLongTags = {
    2,   15,  16,  18,  37,  53,  54,  55,  56,  59,  60,  61,  81,
    108, 109, 111, 112, 114, 116, 118, 120, 129, 130, 131, 132, 134};
constexpr std::array<dsmTagId_t, 2> kStringTags = {DSM_TAGCONTEXT_NETWORK_TYPE,
                                                   DSM_TAGCONTEXT_AIARCDIR};
constexpr std::array<dsmTagId_t, 4> kFunctionTags = {
    DSM_TAGCONTEXT_MSGCALLBACK, DSM_TAGCONTEXT_EXIT_CALLBACK,
    DSM_TAGCONTEXT_KEYSORT_CALLBACK, DSM_TAGCONTEXT_SYNC_HOOK};
constexpr std::array<dsmTagId_t, 2> kPointerTags = {DSM_TAGCONTEXT_MSGCALLBACK_DATA,
                                                    DSM_TAGCONTEXT_WORD_TABLE};

template <size_t N>
bool known(const std::array<dsmTagId_t, N>& list, dsmTagId_t tag) {
  return std::find(list.begin(), list.end(), tag) != list.end();
}

}  // namespace

dsmStatus_t dsmContextCreate(dsmContext** out) {
  if (!out) return DSM_S_INVALID_CONTEXT;
  auto* c = new dsmContext;
  // Linked at the head, so the list runs from newest to oldest.
  c->next = contextList;
  contextList = c;
  *out = c;
  return DSM_S_SUCCESS;
}

void dsmContextDelete(dsmContext* ctx) {
  if (!ctx) return;
  // Walks the links rather than the contexts, so removing the head needs no separate case.
  for (dsmContext** p = &contextList; *p; p = &(*p)->next) {
    if (*p == ctx) {
      *p = ctx->next;
      break;
    }
  }
  // Cleared before the delete so that the global does not point at freed memory.
  if (p_dsmContext == ctx) p_dsmContext = nullptr;
  delete ctx;
}

dsmStatus_t dsmContextSetLong(dsmContext* ctx, dsmTagId_t tag, int64_t value) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!known(kLongTags, tag)) return DSM_S_INVALID_TAG;
  ctx->longs[tag] = value;
  return DSM_S_SUCCESS;
}

dsmStatus_t dsmContextSetString(dsmContext* ctx, dsmTagId_t tag, int length,
                                const char* text) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!known(kStringTags, tag)) return DSM_S_INVALID_TAG;
  // Stops at the first NUL or at the length, so "abc" with length 10 gives 3. Null text or a
  // length below 1 gives 0 and records an empty string.
  size_t n = text && length > 0 ? strnlen(text, static_cast<size_t>(length)) : 0;
  // A longer value is cut silently: 300 bytes are stored as the first 254, and the call still
  // succeeds.
  if (tag == DSM_TAGCONTEXT_AIARCDIR) n = std::min<size_t>(n, 254);
  ctx->strings[tag] = std::string(text ? text : "", n);
  return DSM_S_SUCCESS;
}

dsmStatus_t dsmContextSetVoidFunction(dsmContext* ctx, dsmTagId_t tag,
                                      dsmVoidFunction fn) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!known(kFunctionTags, tag)) return DSM_S_INVALID_TAG;
  ctx->functions[tag] = fn;
  return DSM_S_SUCCESS;
}

dsmStatus_t dsmContextSetVoidPointer(dsmContext* ctx, dsmTagId_t tag, void* p) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!known(kPointerTags, tag)) return DSM_S_INVALID_TAG;
  ctx->pointers[tag] = p;
  return DSM_S_SUCCESS;
}

dsmStatus_t dsmContextGetVoidPointer(dsmContext* ctx, dsmTagId_t tag, void** out) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!known(kPointerTags, tag)) return DSM_S_INVALID_TAG;
  // A tag not yet set reads as null with success, where the other getters return 1.
  auto it = ctx->pointers.find(tag);
  *out = it == ctx->pointers.end() ? nullptr : it->second;
  return DSM_S_SUCCESS;
}

dsmStatus_t dsmContextGetLong(dsmContext* ctx, dsmTagId_t tag, int64_t* out) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!known(kLongTags, tag)) return DSM_S_INVALID_TAG;
  auto it = ctx->longs.find(tag);
  // A known tag that was not set answers 1 and leaves the output untouched, so callers must check
  // the status before using it.
  if (it == ctx->longs.end()) return 1;
  *out = it->second;
  return DSM_S_SUCCESS;
}

dsmStatus_t dsmContextGetString(dsmContext* ctx, dsmTagId_t tag, std::string* out) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!known(kStringTags, tag)) return DSM_S_INVALID_TAG;
  auto it = ctx->strings.find(tag);
  if (it == ctx->strings.end()) return 1;
  *out = it->second;
  return DSM_S_SUCCESS;
}

dsmStatus_t dsmContextGetVoidFunction(dsmContext* ctx, dsmTagId_t tag,
                                      dsmVoidFunction* out) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!known(kFunctionTags, tag)) return DSM_S_INVALID_TAG;
  auto it = ctx->functions.find(tag);
  // A null function that was set is found and returned with success; only a tag without an entry
  // gives 1.
  if (it == ctx->functions.end()) return 1;
  *out = it->second;
  return DSM_S_SUCCESS;
}

}  // namespace dak
