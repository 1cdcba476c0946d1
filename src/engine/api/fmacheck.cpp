// Whether this code can open a database with the given feature bitmaps
// (fmaIsDatabaseSupported), and the listings of features: the array of
// fmaRetrieveFeatures and the name list of fmaBuildFeatureString.
//
// The debugging variables that loosen or tighten the check are honoured
// only by test executables: the library reads them only when the linked
// program defines fmaDebugBuild (the test targets do, under the compile
// definition DAK_TEST_BUILD; the installed program never does), never while
// the process runs with raised rights, and every one that takes effect is
// written to the log, so a database opened past the check says so.
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/fma.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/mstrblk_format.h"

// Defined by test executables only; a weak reference stays null elsewhere.
extern "C" int fmaDebugBuild() __attribute__((weak));

namespace dak {

namespace {

constexpr int kMsgUnknownEnabled = 11727;
constexpr int kMsgUnknownActive = 11728;
constexpr int kMsgDebugVariable = 17336;
constexpr uint64_t kKnown = (uint64_t{1} << FMA_FEATURE_COUNT) - 1;
constexpr char kBypass[] = "FMA_DEBUG_BYPASS_VALIDATION";
constexpr char kRemoveSupport[] = "FMA_DEBUG_RMV_CODE_SUPP_BIT";
constexpr char kAddRequired[] = "FMA_DEBUG_ADD_CODE_RQD_BIT";

bool idsDiffer() { return ::getuid() != ::geteuid() || ::getgid() != ::getegid(); }

// A debugging variable's value, cut to `width` characters, when this
// process may honour it; else empty.
std::string debugValue(const char* name, size_t width) {
  if (!fmaDebugBuild || fmaDebugBuild() == 0 || fmaRaisedRights()) return {};
  const char* v = std::getenv(name);
  if (!v) return {};
  return std::string(v, strnlen(v, width));
}

void logUse(dsmContext* ctx, const char* name, const std::string& value) {
  dsmMsgnCallBack(ctx, kMsgDebugVariable, {name, value});
}

// The first id of bits 0 to 62 of `m` outside the table, or -1.
int firstUnknown(uint64_t m) {
  const uint64_t rest = m & ~FMA_INITIALISED & ~kKnown;
  return rest ? std::countr_zero(rest) : -1;
}

}  // namespace

bool (*fmaRaisedRights)() = idsDiffer;

int fmaIsDatabaseSupported(dsmContext* ctx, uint64_t enabled, int32_t enabledCrc, uint64_t active,
                           int32_t activeCrc) {
  // 1.
  if (const std::string v = debugValue(kBypass, 10); !v.empty()) {
    char* end = nullptr;
    const long code = std::strtol(v.c_str(), &end, 10);
    if (end && *end == '\0' && code == FMA_BYPASS_CODE) {
      logUse(ctx, kBypass, v);
      return 0;
    }
  }
  // 2.-3.
  if (const int id = firstUnknown(enabled); id >= 0) {
    dsmMsgnCallBack(ctx, kMsgUnknownEnabled, {id});
    return FMA_ENABLED_UNKNOWN;
  }
  if (const int id = firstUnknown(active); id >= 0) {
    dsmMsgnCallBack(ctx, kMsgUnknownActive, {id});
    return FMA_ACTIVE_UNKNOWN;
  }
  if (fmaGetFeatureBitMapCRC(ctx, enabled) != enabledCrc) return FMA_ENABLED_CRC;
  if (fmaGetFeatureBitMapCRC(ctx, active) != activeCrc) return FMA_ACTIVE_CRC;
  // 4.-5. with the debugging changes of the masks.
  uint64_t supportEnabled = fmaCodeSupports;
  uint64_t supportActive = fmaCodeSupports;
  uint64_t required = fmaCodeRequires;
  if (const std::string v = debugValue(kRemoveSupport, 2);
      v.size() == 2 && v[1] >= '0' && v[1] <= '9') {
    const uint64_t b = uint64_t{1} << (v[1] - '0');
    const char which = v[0];
    if (which == 'E' || which == 'B') supportEnabled &= ~b;
    if (which == 'A' || which == 'B') supportActive &= ~b;
    if (which == 'E' || which == 'A' || which == 'B') logUse(ctx, kRemoveSupport, v);
  }
  if (const std::string v = debugValue(kAddRequired, 1); v.size() == 1 && v[0] >= '0' && v[0] <= '9') {
    required |= uint64_t{1} << (v[0] - '0');
    logUse(ctx, kAddRequired, v);
  }
  if ((enabled & ~supportEnabled) != 0) return FMA_ENABLED_UNSUPPORTED;
  if ((active & ~supportActive) != 0) return FMA_ACTIVE_UNSUPPORTED;
  if ((active & required) != required) return FMA_REQUIRED_INACTIVE;
  return 0;
}

int fmaBuildFeatureString(dsmContext*, uint64_t bitmap, char* buffer, int size) {
  if (!buffer || size <= 0) return FMA_LIST_OVERFLOW;
  buffer[0] = '\0';
  size_t used = 0;
  for (const fmaFeature& f : fmaFeatures) {
    if (!(bitmap & (uint64_t{1} << f.id))) continue;
    const size_t len = std::strlen(f.name);
    const size_t sep = used ? 2 : 0;
    if (used + sep + len + 2 > size_t(size)) return FMA_LIST_OVERFLOW;
    if (sep) std::memcpy(buffer + used, ", ", 2);
    std::memcpy(buffer + used + sep, f.name, len + 1);
    used += sep + len;
  }
  if (used == 0) {
    constexpr char kNone[] = "** None **";
    if (sizeof kNone > size_t(size)) return FMA_LIST_OVERFLOW;
    std::memcpy(buffer, kNone, sizeof kNone);
  }
  return 0;
}

int fmaAllocFeatureArray(dsmContext*, fmaFeatureArray** out) {
  if (!out) return FMA_NO_MEMORY;
  *out = new (std::nothrow) fmaFeatureArray{};
  if (!*out) return FMA_NO_MEMORY;
  (*out)->capacity = FMA_ARRAY_CAPACITY;
  (*out)->size = static_cast<int32_t>(sizeof(fmaFeatureArray));
  return 0;
}

void fmaFreeFeatureArray(dsmContext*, fmaFeatureArray** array) {
  if (!array) return;
  delete *array;
  *array = nullptr;
}

int fmaRetrieveFeatures(dsmContext* ctx, fmaFeatureArray* array, int kind) {
  if (!array) return 0;
  const MSTRBLK* mb = ctx && ctx->pdbcontext ? ctx->pdbcontext->pmstrblk : nullptr;
  const uint64_t enabled = mb ? mb->mb_fmaDBEnabled : 0;
  const uint64_t active = mb ? mb->mb_fmaDBContent : 0;
  uint64_t chosen = 0;
  switch (kind) {
    case FMA_LIST_CODE_SUPPORTS: chosen = fmaCodeSupports; break;
    case FMA_LIST_CODE_REQUIRES: chosen = fmaCodeRequires; break;
    case FMA_LIST_ENABLED: chosen = enabled; break;
    case FMA_LIST_ACTIVE: chosen = active; break;
    case FMA_LIST_ALL: chosen = ~FMA_INITIALISED; break;
    default: return 0;
  }
  const int32_t capacity = array->capacity < FMA_ARRAY_CAPACITY ? array->capacity : FMA_ARRAY_CAPACITY;
  for (const fmaFeature& f : fmaFeatures) {
    const uint64_t b = uint64_t{1} << f.id;
    if (!(chosen & b) || (f.edRules & FMA_INT_FEATURE)) continue;
    if (array->count < 0 || array->count >= capacity) break;
    fmaFeatureExtDef& e = array->entries[array->count++];
    e = fmaFeatureExtDef{};
    e.id = f.id;
    e.featureClass = f.featureClass;
    e.activatable = f.activatable;
    e.stateA = (active & b) ? 1 : 0;
    e.stateB = (enabled & b) ? 1 : 0;
    e.prerequisites = f.prerequisites;
    e.containers = f.containers;
    std::strncpy(e.name, f.name, sizeof e.name - 1);
  }
  return 0;
}

}  // namespace dak
