// Database features: the table of the optional capabilities a database can
// carry (large keys, 64-bit sequences, encryption ...) and the two 64-bit
// feature bitmaps of the master block, enabled (`mb_fmaDBEnabled`, offset
// 260) and active (`mb_fmaDBContent`, offset 252), each with its check
// value (`mb_fmaEnabledCRC` 680, `mb_fmaContentCRC` 682: the bitmap's set
// bits). Bit n stands for feature n; bit 63 marks a bitmap as initialised.
//
// Built so far: the table, its lookups, the check value and the default
// bitmaps of new and temporary databases. Enabling, disabling, activating,
// the feature note and the open-time check come with the environment open.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

// Enable/disable rule bits of a feature row.
inline constexpr uint32_t FMA_CANT_DISABLE = 0x01;
inline constexpr uint32_t FMA_INT_FEATURE = 0x02;      // internal: never asked for, never listed
inline constexpr uint32_t FMA_ENABLE_CONFIRM = 0x10;
inline constexpr uint32_t FMA_DISABLE_CONFIRM = 0x20;
inline constexpr uint32_t FMA_REENABLE_OK = 0x80;      // enabling an enabled feature is no error
inline constexpr uint32_t FMA_DISABLE_DEACTIVATES = 0x0100;
// Activation rule bits.
inline constexpr uint32_t FMA_IMPLICIT_ACT = 0x08;     // enabling also activates
// Defaults word bits.
inline constexpr uint32_t FMA_NOT_IN_TEMP_DB = 0x02;   // left out of a temporary database's bitmaps

// Feature classes.
inline constexpr int16_t FMA_CLASS_PRODUCT = 2;
inline constexpr int16_t FMA_CLASS_STORAGE = 3;

// Feature ids.
inline constexpr int32_t FMA_STORAGE = 0;
inline constexpr int32_t FMA_REPLICATION = 1;
inline constexpr int32_t FMA_FAILOVER = 2;
inline constexpr int32_t FMA_REMOTE_EDITION = 3;
inline constexpr int32_t FMA_RESERVED = 4;
inline constexpr int32_t FMA_LARGE_FILES = 5;
inline constexpr int32_t FMA_AUDITING = 6;
inline constexpr int32_t FMA_JTA = 7;
inline constexpr int32_t FMA_AI_MANAGEMENT = 8;
inline constexpr int32_t FMA_64BIT_DBKEYS = 9;
inline constexpr int32_t FMA_LARGE_KEYS = 10;
inline constexpr int32_t FMA_64BIT_SEQUENCES = 11;
inline constexpr int32_t FMA_INTEGRATION_EDITION = 12;
inline constexpr int32_t FMA_ENCRYPTION = 13;
inline constexpr int FMA_FEATURE_COUNT = 14;

inline constexpr uint64_t FMA_INITIALISED = uint64_t{1} << 63;
// What this code can handle, and what it needs active in every database.
inline constexpr uint64_t fmaCodeSupports = 0x8000000000003FEFull;
inline constexpr uint64_t fmaCodeRequires = 0x8000000000000001ull;

// Kinds of fmaFeatureGetFBM.
inline constexpr int FMA_FBM_NEW_ENABLED = 1000;
inline constexpr int FMA_FBM_NEW_ACTIVE = 1001;
inline constexpr int FMA_FBM_TEMP_ENABLED = 1002;
inline constexpr int FMA_FBM_TEMP_ACTIVE = 1003;
inline constexpr int FMA_FBM_CODE_SUPPORTS = 1004;
inline constexpr int FMA_FBM_CODE_REQUIRES = 1005;

// Results.
inline constexpr int FMA_NO_NAME = -1001;        // no feature of that name
inline constexpr int FMA_NAME_TOO_LONG = -1002;  // name longer than 32 characters
inline constexpr int FMA_NO_ID = -1007;          // no feature of that id
inline constexpr int FMA_SHORT_OUTPUT = -1026;   // bitmap output smaller than 8 bytes
inline constexpr int FMA_BAD_KIND = -1027;       // unknown bitmap kind
inline constexpr int FMA_NAME_MAX = 32;

// One row of the feature table.
struct fmaFeature {
  int32_t id;
  int16_t featureClass;
  uint8_t activatable;     // has an active state of its own
  uint32_t edRules;        // FMA_CANT_DISABLE ... FMA_DISABLE_DEACTIVATES
  uint32_t actRules;       // FMA_IMPLICIT_ACT
  uint32_t defaults;       // FMA_NOT_IN_TEMP_DB
  uint64_t prerequisites;  // must be enabled first
  uint64_t conflicts;      // must not be enabled
  uint64_t containers;     // must be active
  const char* name;
};

// The table, in id order (row n is feature n).
extern const fmaFeature fmaFeatures[FMA_FEATURE_COUNT];

// The row of feature `id` into *row: 0, or -1007.
int fmaFeatureGet(fmaFeature* row, int32_t id);
// The row whose name equals `name` regardless of case: 0, -1002 for a name
// longer than 32 characters, -1001 when none matches (also a null name).
int fmaFeatureGetByName(fmaFeature* row, const char* name);
// The rows of the table: 14.
int fmaFeatureGetCount();
// The check value of a bitmap: its set bits among bits 0 to 63.
int fmaGetFeatureBitMapCRC(dsmContext* ctx, uint64_t bitmap);
// Default bitmaps: after ctx, triples (int kind, int size, uint64_t* out)
// ended by a kind of 0 (a size of 0 or below or a null output also ends
// them). 0, -1026 for a size below 8, -1027 for an unknown kind.
int fmaFeatureGetFBM(dsmContext* ctx, ...);
// 1 when the feature's bit is in the code's support (requirement) bitmap.
int fmaDoesCodeSupport(dsmContext* ctx, int32_t id);
int fmaDoesCodeRequire(dsmContext* ctx, int32_t id);

}  // namespace dak
