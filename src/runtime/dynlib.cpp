// Wrappers over the run-time loader (finding a library along the search
// path, PATH or the installation's lib/ directory) and the rings of
// per-instance data blocks that a component finds again on every call.
#include "runtime/dynlib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/msg/msg.h"
#include "runtime/alloc.h"
#include "runtime/fileio_ctx.h"
#include "runtime/paths.h"

namespace dak {

utInstBlock* pDLLAnchor = nullptr;

namespace {

constexpr size_t kHeaderSize = 72;

void copyText(char* buf, size_t size, const char* text) {
  if (!buf || size == 0) return;
  size_t n = text ? std::strlen(text) : 0;
  if (n >= size) n = size - 1;
  if (n) std::memcpy(buf, text, n);
  buf[n] = '\0';
}

// A library name is opened only whole: cut to the path buffer it would
// name another file, which could be any library someone put there.
constexpr int kMsgNameTooLong = 17911;
constexpr char kNameTooLong[] = "the library name is longer than the 302 bytes of a path";
static_assert(kUtDllPathSize == 303);
bool fitsPathBuffer(const char* name) { return !name || std::strlen(name) < kUtDllPathSize; }

// Inserts `b` after the block `*anchor` points at and points the anchor at
// it; a first block is a ring of itself. `link` picks the ring.
template <utInstBlock* utInstBlock::*Next, utInstBlock* utInstBlock::*Prev>
void ringInsert(utInstBlock** anchor, utInstBlock* b) {
  if (!*anchor) {
    b->*Next = b->*Prev = b;
  } else {
    utInstBlock* a = *anchor;
    b->*Next = a->*Next;
    b->*Prev = a;
    (a->*Next)->*Prev = b;
    a->*Next = b;
  }
  *anchor = b;
}

}  // namespace

// ---- per-instance data ------------------------------------------------------------

int32_t utGetInstanceID() { return -1; }

void* utAllocInstanceData(const void* tmpl, utInstBlock** anchor, UtInstTermFn term,
                          void* datum, size_t size) {
  if (!anchor) return nullptr;
  size_t dataSize = (size + 7) & ~static_cast<size_t>(7);
  if (dataSize > UINT32_MAX - kHeaderSize) return nullptr;
  auto* b = static_cast<utInstBlock*>(UT_MALLOC(static_cast<uint32_t>(kHeaderSize + dataSize)));
  if (!b) return nullptr;
  b->anchor = anchor;
  b->instanceId = utGetInstanceID();
  b->term = term;
  b->data = reinterpret_cast<char*>(b) + kHeaderSize;
  b->datum = datum;
  if (tmpl)
    std::memcpy(b->data, tmpl, size);
  else
    std::memset(b->data, 0, dataSize);
  ringInsert<&utInstBlock::next, &utInstBlock::prev>(anchor, b);
  ringInsert<&utInstBlock::allNext, &utInstBlock::allPrev>(&pDLLAnchor, b);
  return b->data;
}

void* utFindInstanceData(utInstBlock** anchor) {
  if (!anchor || !*anchor) return nullptr;
  utInstBlock* start = *anchor;
  if (start->next == start) return start->data;
  int32_t id = utGetInstanceID();
  utInstBlock* b = start;
  do {
    if (b->instanceId == id) {
      *anchor = b;
      return b->data;
    }
    b = b->next;
  } while (b != start);
  return nullptr;
}

void utTerminateDLL() {
  int32_t id = utGetInstanceID();
  while (pDLLAnchor) {
    // Every block of this platform belongs to the one instance; a block of
    // another instance would end the walk once it is all that is left.
    utInstBlock* b = pDLLAnchor;
    utInstBlock* start = b;
    while (b->instanceId != id) {
      b = b->allNext;
      if (b == start) return;
    }
    if (b->term) b->term(b->data, b->datum);
    // Out of the component's ring.
    if (b->next == b) {
      *b->anchor = nullptr;
    } else {
      b->prev->next = b->next;
      b->next->prev = b->prev;
      if (*b->anchor == b) *b->anchor = b->prev;
    }
    // Out of the ring of all blocks.
    if (b->allNext == b) {
      pDLLAnchor = nullptr;
    } else {
      b->allPrev->allNext = b->allNext;
      b->allNext->allPrev = b->allPrev;
      if (pDLLAnchor == b) pDLLAnchor = b->allNext;
    }
    UT_FREE(b);
  }
}

// ---- loading --------------------------------------------------------------------------

void* utLoadLibraryUNIX(const char* name, int* code, char* text, size_t textSize) {
  char buf[kUtDllPathSize] = {};
  if (code) *code = 0;
  copyText(text, textSize, "");
  if (!fitsPathBuffer(name)) {
    if (code) *code = UT_LOADLIB_FAILED;
    copyText(text, textSize, kNameTooLong);
    return nullptr;
  }
  copyText(buf, sizeof buf, name);
  void* h = ::dlopen(buf, RTLD_LAZY | RTLD_GLOBAL);
  if (!h) {
    if (code) *code = UT_LOADLIB_FAILED;
    const char* err = ::dlerror();
    copyText(text, textSize, err ? err : "");
  }
  return h;
}

void* utLoadLibrary(const char* name, int* code, char* text, size_t textSize) {
  return utLoadLibraryUNIX(name, code, text, textSize);
}

void* utGetProcAddressUNIX(void* handle, const char* symbol) {
  if (!handle || !symbol) return nullptr;
  return ::dlsym(handle, symbol);
}

void* utGetProcAddress(void* handle, const char* symbol) {
  return utGetProcAddressUNIX(handle, symbol);
}

int utGetProcAddresses(void* handle, const UtProcEntry* table) {
  for (const UtProcEntry* e = table; e && e->name; ++e) {
    void* a = utGetProcAddress(handle, e->name);
    if (!a) return UT_NO_SYMBOL;
    *e->addr = a;
  }
  return 0;
}

int16_t utFreeLibrary(void* handle) {
  return static_cast<int16_t>(handle ? ::dlclose(handle) : -1);
}

int utDllCheckPath(const char* name, char* path) {
  path[0] = '\0';
  const char* env = std::getenv("PATH");
  if (!env || !name) return -1;
  std::string copy = env;
  size_t nameLen = std::strlen(name);
  size_t pos = 0;
  while (pos <= copy.size()) {
    size_t colon = copy.find(':', pos);
    if (colon == std::string::npos) colon = copy.size();
    size_t len = colon - pos;
    // Only an absolute folder: "." or any relative one names the working
    // folder, which is no place to load a library from.
    if (len > 0 && copy[pos] == '/' && len + 1 + nameLen <= kUtDllPathSize - 1) {
      std::string cand = copy.substr(pos, len) + "/" + name;
      if (::access(cand.c_str(), R_OK) == 0) {
        std::memcpy(path, cand.c_str(), cand.size() + 1);
        return 0;
      }
    }
    pos = colon + 1;
  }
  return -1;
}

namespace {

// A relative name along the search path, in its absolute folders only: an
// empty element or a relative one names the working folder, no place to
// load a library from, and must not end the search there.
bool findInAbsoluteFolders(const char* name, char* path) {
  const char* list = utCtxSearchList(utCtx(), UTF_KIND_PATH);
  char found[kUtPathMax] = {};
  for (const char* p = list; p;) {
    const char* comma = std::strchr(p, ',');
    const std::string elem = comma ? std::string(p, comma) : std::string(p);
    p = comma ? comma + 1 : nullptr;
    if (elem.empty() || elem[0] != '/') continue;
    const std::string cand = elem + "/" + name;
    if (cand.size() >= kUtPathMax) continue;
    if (utffnd(cand.c_str(), 4, UTF_KIND_PATH, found, nullptr, 0, nullptr, nullptr) == UTF_FOUND) {
      copyText(path, kUtDllPathSize, found);
      return true;
    }
  }
  return false;
}

}  // namespace

void* utDllLoadLibrary(const char* name) {
  if (!name) return nullptr;
  if (!fitsPathBuffer(name)) {
    msgn(kMsgNameTooLong, {name, static_cast<int>(kUtDllPathSize - 1)});
    return nullptr;
  }
  char path[kUtDllPathSize] = {};
  char found[kUtPathMax] = {};
  bool have = false;
  // An absolute name leads to one file: not found, it is not looked for
  // under other folders, where joined to them it would name another file.
  const bool absolute = name[0] == '/';
  if (absolute) {
    if (utffnd(name, 4, UTF_KIND_PATH, found, nullptr, 0, nullptr, nullptr) == UTF_FOUND) {
      copyText(path, sizeof path, found);
      have = true;
    }
  } else {
    have = findInAbsoluteFolders(name, path);
  }
  if (!have && !absolute && utDllCheckPath(name, path) == 0) have = true;
  if (!have && !absolute) {
    const char* duz = utCtxSearchList(utCtx(), UTF_KIND_DUZ);
    if (duz) {
      std::string cand = std::string(duz) + "/lib/" + name;
      if (cand.size() < kUtPathMax &&
          utffnd(cand.c_str(), 4, UTF_KIND_DUZ, found, nullptr, 0, nullptr, nullptr) == UTF_FOUND) {
        copyText(path, sizeof path, found);
        have = true;
      }
    }
  }
  if (!have) copyText(path, sizeof path, name);

  void* h = ::dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (!h) {
    const char* err = ::dlerror();
    std::string text = err ? err : "";
    msgn(8013, {path});
    msgn(8014, {text});
  }
  return h;
}

void* utDllGetProcAddress(void* handle, const char* symbol) {
  return utGetProcAddress(handle, symbol);
}

int utDllFreeLibrary(void* handle) { return handle ? ::dlclose(handle) : -1; }

}  // namespace dak
