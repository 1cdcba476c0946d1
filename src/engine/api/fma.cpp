// Database features (fma.h): the feature table, its lookups and the
// default bitmaps a new or temporary database gets.
#include "engine/api/fma.h"

#include <strings.h>

#include <bit>
#include <cstdarg>
#include <cstring>

namespace dak {

namespace {

// The 64-bit one matters: shifting a plain int would not reach the high bits. The id must be 0 to
// 63, which callers with an outside id check first.
constexpr uint64_t bit(int id) { return uint64_t{1} << id; }

constexpr uint32_t kOff = FMA_DISABLE_DEACTIVATES;  // every row: disabling deactivates

}  // namespace

// clang-format off
constexpr fmaFeature fmaFeatures[FMA_FEATURE_COUNT] = {
  {FMA_STORAGE, FMA_CLASS_STORAGE, 1, kOff | FMA_CANT_DISABLE | FMA_INT_FEATURE, FMA_IMPLICIT_ACT, 0, 0, 0, 0, "V100A_STORAGE"},
  {FMA_REPLICATION, FMA_CLASS_PRODUCT, 1, kOff, FMA_IMPLICIT_ACT, FMA_NOT_IN_TEMP_DB, 0, bit(FMA_JTA), 0, "Vellamar Replication"},
  {FMA_FAILOVER, FMA_CLASS_PRODUCT, 0, kOff, 0, FMA_NOT_IN_TEMP_DB, 0, 0, 0, "Failover Clusters"},
  {FMA_REMOTE_EDITION, FMA_CLASS_PRODUCT, 0, kOff, FMA_IMPLICIT_ACT, 0, 0, 0, 0, "Fluxentar Remote Edition"},
  {FMA_RESERVED, FMA_CLASS_PRODUCT, 1, kOff | FMA_DISABLE_CONFIRM, FMA_IMPLICIT_ACT, FMA_NOT_IN_TEMP_DB, 0, bit(FMA_REPLICATION), 0, "Reserved"},
  {FMA_LARGE_FILES, FMA_CLASS_PRODUCT, 1, kOff | FMA_DISABLE_CONFIRM, FMA_IMPLICIT_ACT, FMA_NOT_IN_TEMP_DB, 0, 0, 0, "Large Files"},
  {FMA_AUDITING, FMA_CLASS_PRODUCT, 1, kOff | FMA_DISABLE_CONFIRM, FMA_IMPLICIT_ACT, FMA_NOT_IN_TEMP_DB, 0, 0, 0, "Database Auditing"},
  {FMA_JTA, FMA_CLASS_PRODUCT, 1, kOff | FMA_DISABLE_CONFIRM, FMA_IMPLICIT_ACT, FMA_NOT_IN_TEMP_DB, 0, bit(FMA_REPLICATION) | bit(FMA_INTEGRATION_EDITION), 0, "JTA"},
  {FMA_AI_MANAGEMENT, FMA_CLASS_PRODUCT, 1, kOff | FMA_DISABLE_CONFIRM, FMA_IMPLICIT_ACT, FMA_NOT_IN_TEMP_DB, 0, 0, 0, "After Image Mangement/Archiver"},
  {FMA_64BIT_DBKEYS, FMA_CLASS_STORAGE, 1, kOff | FMA_DISABLE_CONFIRM, FMA_IMPLICIT_ACT, FMA_NOT_IN_TEMP_DB, 0, 0, 0, "64 Bit DBKEYS"},
  {FMA_LARGE_KEYS, FMA_CLASS_STORAGE, 1, kOff | FMA_DISABLE_CONFIRM, FMA_IMPLICIT_ACT, 0, 0, 0, 0, "Large Keys"},
  {FMA_64BIT_SEQUENCES, FMA_CLASS_STORAGE, 1, kOff | FMA_CANT_DISABLE, FMA_IMPLICIT_ACT, 0, 0, 0, 0, "64 Bit Sequences"},
  {FMA_INTEGRATION_EDITION, FMA_CLASS_PRODUCT, 0, kOff, FMA_IMPLICIT_ACT, 0, 0, bit(FMA_JTA), 0, "Fluxentar Integration Edition"},
  {FMA_ENCRYPTION, FMA_CLASS_PRODUCT, 1, kOff | FMA_DISABLE_CONFIRM, FMA_IMPLICIT_ACT, FMA_NOT_IN_TEMP_DB, 0, 0, 0, "Encryption"},
};
// clang-format on

namespace {

// Proves that each row's id equals its index, which is what lets a lookup by id index the table
// directly.
constexpr bool tableInOrder() {
  for (int i = 0; i < FMA_FEATURE_COUNT; ++i)
    if (fmaFeatures[i].id != i) return false;
  return true;
}

// Features 0, 9, 10 and 11: what every new database starts with, enabled
// and active.
constexpr uint64_t kNewDatabase =
    FMA_INITIALISED | bit(FMA_STORAGE) | bit(FMA_64BIT_DBKEYS) | bit(FMA_LARGE_KEYS) |
    bit(FMA_64BIT_SEQUENCES);

// Bit 63 and the features of `code` that a temporary database keeps.
uint64_t tempDefaults(uint64_t code) {
  // The loop visits table rows only, so other bits of the code's bitmap are dropped. With bits 0
  // and 1 given, storage stays and replication, marked as not for temporary databases, goes,
  // leaving bits 0 and 63.
  uint64_t m = FMA_INITIALISED;
  for (const fmaFeature& f : fmaFeatures)
    if ((code & bit(f.id)) && !(f.defaults & FMA_NOT_IN_TEMP_DB)) m |= bit(f.id);
  return m;
}

}  // namespace

// A null row is allowed and turns the call into a test of whether the id exists. On failure the
// row is not touched.
int fmaFeatureGet(fmaFeature* row, int32_t id) {
  static_assert(sizeof fmaFeatures / sizeof fmaFeatures[0] == FMA_FEATURE_COUNT);
  if (id < 0 || id >= FMA_FEATURE_COUNT) return FMA_NO_ID;
  if (row) *row = fmaFeatures[id];
  return 0;
}

// Searches the rows in order, ignoring case, so "jta" finds row 7. A null name answers like an
// unknown one, and an overlong name has its own status, given before any comparison.
int fmaFeatureGetByName(fmaFeature* row, const char* name) {
  if (!name) return FMA_NO_NAME;
  if (std::strlen(name) > size_t(FMA_NAME_MAX)) return FMA_NAME_TOO_LONG;
  for (const fmaFeature& f : fmaFeatures) {
    if (::strcasecmp(f.name, name) == 0) {
      if (row) *row = f;
      return 0;
    }
  }
  return FMA_NO_NAME;
}

int fmaFeatureGetCount() { return FMA_FEATURE_COUNT; }

// The result is the number of set bits: the new-database bitmap, with bits 0, 9, 10, 11 and 63,
// gives 5.
int fmaGetFeatureBitMapCRC(dsmContext*, uint64_t bitmap) { return std::popcount(bitmap); }

// The arguments after the context are triples of int kind, int size and uint64_t pointer, closed
// by a kind of 0. They must be passed with exactly these types, since va_arg cannot check them; a
// bare sizeof as the size would have the wrong type. Outputs filled before a failing triple keep
// their values.
int fmaFeatureGetFBM(dsmContext* ctx, ...) {
  va_list ap;
  va_start(ap, ctx);
  int rc = 0;
  for (;;) {
    const int kind = va_arg(ap, int);
    // The end marker is tested before a size or pointer is read, so it stands alone.
    if (kind == 0) break;
    const int size = va_arg(ap, int);
    auto* out = va_arg(ap, uint64_t*);
    // Ends the list early with the status still 0; later triples are not read.
    if (size <= 0 || !out) break;
    // A larger size is accepted, but only the 8 bytes of the bitmap are written.
    if (size < int(sizeof(uint64_t))) {
      rc = FMA_SHORT_OUTPUT;
      break;
    }
    // A known kind continues with the next triple. The default's break leaves only the switch and
    // falls to the break below it, which ends the loop.
    switch (kind) {
      case FMA_FBM_NEW_ENABLED:
      case FMA_FBM_NEW_ACTIVE: *out = kNewDatabase; continue;
      case FMA_FBM_TEMP_ENABLED: *out = tempDefaults(fmaCodeSupports); continue;
      case FMA_FBM_TEMP_ACTIVE: *out = tempDefaults(fmaCodeRequires); continue;
      case FMA_FBM_CODE_SUPPORTS: *out = fmaCodeSupports; continue;
      case FMA_FBM_CODE_REQUIRES: *out = fmaCodeRequires; continue;
      default: rc = FMA_BAD_KIND; break;
    }
    break;
  }
  // The loop is left by break, never by return, so va_end runs on each path.
  va_end(ap);
  return rc;
}

// The range test comes first because a shift by a negative count or by 64 and more is undefined.
// Ids outside 0 to 63 answer 0, not an error status.
int fmaDoesCodeSupport(dsmContext*, int32_t id) {
  return id >= 0 && id < 64 && (fmaCodeSupports & bit(id)) ? 1 : 0;
}

int fmaDoesCodeRequire(dsmContext*, int32_t id) {
  return id >= 0 && id < 64 && (fmaCodeRequires & bit(id)) ? 1 : 0;
}

// A row out of place stops the build instead of giving wrong features at run time.
static_assert(tableInOrder());

}  // namespace dak
