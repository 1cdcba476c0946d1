// Database features: the table of the optional capabilities a database can
// carry (large keys, 64-bit sequences, encryption ...) and the two 64-bit
// feature bitmaps of the master block, enabled (`mb_fmaDBEnabled`, offset
// 260) and active (`mb_fmaDBContent`, offset 252), each with its check
// value (`mb_fmaEnabledCRC` 680, `mb_fmaContentCRC` 682: the bitmap's set
// bits). Bit n stands for feature n; bit 63 marks a bitmap as initialised.
//
// Built so far: the table, its lookups, the check value, the default
// bitmaps of new and temporary databases, the open-time check
// (fmaIsDatabaseSupported), enabling (fmaFeatureEnable) directly or through
// the feature note RL_FMABMAP (layout in fma_format.h), and the listing of
// features into an array (fmaRetrieveFeatures). Disabling, activating and
// deactivating are not built yet.
#pragma once

#include <cstdint>

namespace dak {

struct MSTRBLK;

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
inline constexpr int FMA_NOT_INITIALISED = -1003;  // enabled bitmap lacks bit 63
inline constexpr int FMA_ALREADY_ENABLED = -1004;
inline constexpr int FMA_PREREQUISITE = -1005;   // a prerequisite is not enabled
inline constexpr int FMA_CONTAINER = -1006;      // a container feature is not active
inline constexpr int FMA_NO_ID = -1007;          // no feature of that id
inline constexpr int FMA_NOT_ALLOWED = -1008;    // internal, or not supported by this code
inline constexpr int FMA_LIST_OVERFLOW = -1009;  // a list does not fit its buffer
inline constexpr int FMA_NO_MEMORY = -1016;
inline constexpr int FMA_CHECK_REFUSED = -1017;  // the check-callback said no
inline constexpr int FMA_DO_FAILED = -1018;      // the do-callback failed
inline constexpr int FMA_NO_FEATURE = -1020;     // neither id nor name
inline constexpr int FMA_NO_REQUEST = -1021;
inline constexpr int FMA_ID_AND_NAME = -1022;    // both id and name
inline constexpr int FMA_SHORT_OUTPUT = -1026;   // bitmap output smaller than 8 bytes
inline constexpr int FMA_BAD_KIND = -1027;       // unknown bitmap kind
// The open-time check's refusals.
inline constexpr int FMA_ENABLED_UNSUPPORTED = -1028;  // an enabled feature this code lacks
inline constexpr int FMA_ACTIVE_UNSUPPORTED = -1029;   // an active feature this code lacks
inline constexpr int FMA_REQUIRED_INACTIVE = -1030;    // a feature this code needs is not active
inline constexpr int FMA_ENABLED_CRC = -1031;          // enabled check value wrong
inline constexpr int FMA_ACTIVE_CRC = -1032;           // active check value wrong
inline constexpr int FMA_ACTIVE_UNKNOWN = -1033;       // an unknown feature is active
inline constexpr int FMA_ENABLED_UNKNOWN = -1034;      // an unknown feature is enabled
inline constexpr int FMA_CONFLICT = -1036;             // a conflicting feature is enabled
// An enable on a database opened read-only, or by a read-only user: the
// storage-manager API's read-only refusal.
inline constexpr int FMA_READ_ONLY = -20083;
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

// ---- the open-time check --------------------------------------------------------------

// 0 when this code can open a database with these bitmaps and check values
// (the master block's mb_fmaDBEnabled, mb_fmaEnabledCRC, mb_fmaDBContent,
// mb_fmaContentCRC); else, checked in this order, -1034 / -1033 (an unknown
// feature enabled / active: messages 11727 / 11728 with its id), -1031 /
// -1032 (a check value wrong), -1028 / -1029 (a feature this code does not
// support), -1030 (a feature this code requires is not active).
// The debugging variables FMA_DEBUG_BYPASS_VALIDATION,
// FMA_DEBUG_RMV_CODE_SUPP_BIT and FMA_DEBUG_ADD_CODE_RQD_BIT are read only
// by a test executable (fmaDebugBuild) whose real and effective user and
// group ids agree; each one that takes effect is logged (17336).
int fmaIsDatabaseSupported(dsmContext* ctx, uint64_t enabled, int32_t enabledCrc, uint64_t active,
                           int32_t activeCrc);
// The value of FMA_DEBUG_BYPASS_VALIDATION that skips the check.
inline constexpr int FMA_BYPASS_CODE = 7461;
// Whether the process runs with raised rights (real and effective user or
// group ids differ); tests replace it.
extern bool (*fmaRaisedRights)();

// ---- changing features -----------------------------------------------------------------

// Request flags.
inline constexpr uint32_t FMA_REQ_CHECK_ONLY = 0x04;  // run the checks, change nothing
inline constexpr uint32_t FMA_REQ_REENABLE = 0x08;    // enabling an enabled feature is no error

// The check-callback: (context, its data, the feature's row, id, the active
// bitmap); without data it gets (context, null, null, 0, 0). Non-zero refuses.
using fmaCheckFn = int (*)(dsmContext* ctx, void* data, const fmaFeature* row, int32_t id,
                           uint64_t active);
// The do-callback: (context, its data or null). Non-zero fails the request.
using fmaDoFn = int (*)(dsmContext* ctx, void* data);

// A feature request, cleared and filled by the caller. An id of 0 counts as
// no id, so feature 0 can only be named.
struct fmaFeatureRequest {
  int32_t id;
  const char* name;
  fmaDoFn doCallback;
  fmaCheckFn checkCallback;
  void* checkData;
  void* doData;
  int32_t doResult;      // out: the do-callback's non-zero result
  int32_t checkResult;   // out: the check-callback's non-zero result
  uint32_t flags;        // FMA_REQ_*
  uint8_t noFlush;       // leave the master block unflushed
  uint8_t messages;      // report through numbered messages and allow prompts
  uint8_t unused;
  uint8_t logged;        // change through the feature note, inside the user's transaction
};

// Enables a feature: 0, or -1021, -1020, -1022, the lookup's code, -1008,
// -1003, -1004, -1005, -1036, -1006, -1017, -1018. With `logged` and a
// transaction the change is a note of that transaction (a rollback undoes
// it); without a transaction it is made directly, since the note would not
// be written and the feature would stay off behind a success.
int fmaFeatureEnable(dsmContext* ctx, fmaFeatureRequest* req);

// Note operations and side flags of RL_FMABMAP.
inline constexpr int16_t FMA_OP_ENABLE = 1, FMA_OP_DISABLE = -1, FMA_OP_ACTIVATE = 2,
                         FMA_OP_DEACTIVATE = -2;
inline constexpr int32_t FMA_SIDE_DEACTIVATES = 0x1;  // disabling also deactivates
inline constexpr int32_t FMA_SIDE_ACTIVATES = 0x2;    // enabling also activates

// The logged change: the note for (id, op, side) inside the user's
// transaction, under the transaction-end lock and the master block's
// exclusive buffer lock. The note says what the change does to the bitmaps
// as they are (nothing noted when nothing changes), so its undo takes back
// no more. 0 when logged; 1 when the user has no transaction and nothing
// was done; -1007 for an id outside the table or an unknown operation.
int fmaUpdate(dsmContext* ctx, int32_t id, int16_t op, int32_t side);
// Rollback's logical undo of RL_FMABMAP: the same change with the operation
// negated, logged. A note no writer makes is fatal (17292).
void fmaUndoUpdate(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data);
// The note's do and undo on the master block `block` (the bitmaps and both
// check values). A note no writer makes (its length, data, an id outside
// the table, the operation, side flags), or a block that is not the master
// block, is fatal (17292) with the block unchanged.
void fmaDoBitMap(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                 const uint8_t* data);
void fmaUndoBitMap(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                   const uint8_t* data);
// The verifier of RL_FMABMAP: the header checks, then (except in the
// partial after-image verify) the note's length and a negative feature id
// (14236); a note of another code is one it does not know (14237). Each
// finding is shown with the note and counted in *errors.
void fmNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                  const uint8_t* data, int* errors);
// Applies one operation to a master block's bitmaps and rewrites both check
// values (what the note's do and undo and the direct path share).
void fmaApplyOp(MSTRBLK* mb, int32_t id, int16_t op, int32_t side);
// Reads a Y/N answer (buffer of `size`, one character read); the end of
// input answers N. Stored upper case.
void fmaGetYorN(dsmContext* ctx, char* buffer, int size);

// ---- listings --------------------------------------------------------------------------

// One feature as listings show it. For the database view state A is the
// active state and B the enabled state; for the code view A tells whether
// this code requires it and B whether it supports it.
struct fmaFeatureExtDef {
  int32_t id;
  int16_t featureClass;
  uint8_t activatable;
  uint8_t stateA;
  uint8_t stateB;
  uint64_t prerequisites;
  uint64_t containers;
  char name[FMA_NAME_MAX];  // at most 31 characters and a NUL
};

inline constexpr int FMA_ARRAY_CAPACITY = 64;
struct fmaFeatureArray {
  int32_t capacity;  // 64
  int32_t count;
  int32_t size;      // bytes of the whole array
  fmaFeatureExtDef entries[FMA_ARRAY_CAPACITY];
};

// Kinds of fmaRetrieveFeatures.
inline constexpr int FMA_LIST_CODE_SUPPORTS = 1;
inline constexpr int FMA_LIST_CODE_REQUIRES = 2;
inline constexpr int FMA_LIST_ENABLED = 3;
inline constexpr int FMA_LIST_ACTIVE = 4;
inline constexpr int FMA_LIST_ALL = 254;

// A cleared array in *out: 0, -1016 when memory is exhausted.
int fmaAllocFeatureArray(dsmContext* ctx, fmaFeatureArray** out);
// Frees *array and clears the pointer.
void fmaFreeFeatureArray(dsmContext* ctx, fmaFeatureArray** array);
// Appends an entry (id, class, activatable, prerequisites, containers, the
// database's active and enabled states, name) for every row whose id is in
// the bitmap of `kind` and that is not internal; entries past the capacity
// are not written. 0.
int fmaRetrieveFeatures(dsmContext* ctx, fmaFeatureArray* array, int kind);
// The names of the features of `bitmap` in table order joined by ", ", "**
// None **" for none: 0, -1009 when a name plus 2 would not fit.
int fmaBuildFeatureString(dsmContext* ctx, uint64_t bitmap, char* buffer, int size);

}  // namespace dak
