// The command table `dbuttbl`: one row per final command code, saying how a
// command opens its database, what it checks first and which function runs
// it. The command-word and tool-form parsers (driver/commands/cmdparse.h,
// driver/commands/toolparse.h) choose the row; the dispatcher reads it.
//
// Contract of the table:
//   - DBUT_TABLE_SIZE (162) rows; each row's code equals its index;
//   - name: display name, also the connection user name and the action of
//     the access check; "" for rows that no command forms;
//   - openMode: the engine's open-mode word (kOpen* bits), 0 = no database;
//   - flags: kRowOnline, kRowTruncateBi, kRowNoDbName;
//   - accessClass: 0, 1, 2 or 4, copied into the utility context;
//   - preStep: null, or run first; a nonzero result ends the dispatch;
//   - function: runs the command and returns its result; null only for
//     row 157, which no word selects.
// A row whose pre-step or command function is not built yet points at
// `dbusNotAvailable`, which refuses with message 17001 and a nonzero result.
#pragma once

#include <cstdint>

#include "driver/commands/utlctx.h"

namespace dak {

struct dsmContext;  // the storage-manager context

using dbusFunc = int (*)(dsmContext* ctx, dbutlctx* u);

// Open-mode bits that the dispatcher and the engine act on.
inline constexpr uint32_t kOpenFiles = 0x1;           // open the files, open-time checks
inline constexpr uint32_t kOpenChange = 0x2;          // open for change (crash recovery ...)
inline constexpr uint32_t kOpenSingleUser = 0x4;      // single-user open
inline constexpr uint32_t kOpenMultiUser = 0x8;       // attach to a running server
inline constexpr uint32_t kOpenReadOnly = 0x10;       // read-only open
inline constexpr uint32_t kOpenNoWordBreak = 0x200;   // no word-break tables at open
inline constexpr uint32_t kOpenRollForward = 0x1000;  // roll-forward open
inline constexpr uint32_t kOpenSkipMbChecks = 0x8000;
inline constexpr uint32_t kOpenReplSource = 0x20000;
inline constexpr uint32_t kOpenReplTarget = 0x40000;
inline constexpr uint32_t kOpenNoAdmission = 0x80000;  // every admission check skipped
inline constexpr uint32_t kOpenNoReplCheck = 0x100000;
inline constexpr uint32_t kOpenStateFlagOk = 0x200000;
inline constexpr uint32_t kOpenExtLibsOptional = 0x800000;
// Added by the dispatcher, never in a row: the open is truncate bi's, which
// cuts a truncated log again without first growing it (the engine's
// RLOPEN_TRUNCATE).
inline constexpr uint32_t kOpenBiTruncate = 0x1000000;
// Added by the dispatcher to the compare's two read-only opens: neither
// writes a session into its database's log (the engine's DBOPEN_NOLOG).
inline constexpr uint32_t kOpenNoSessionLog = 0x2000000;

// Row flags.
inline constexpr uint32_t kRowOnline = 1;      // may run attached to a running server
inline constexpr uint32_t kRowTruncateBi = 2;  // after-imaging off, before-image log truncated first
inline constexpr uint32_t kRowNoDbName = 4;    // works without a database name

struct dbutrow {
  int32_t code;          // the row's own index
  const char* name;      // "" when no command forms the row
  uint32_t openMode;     // kOpen* bits
  uint32_t flags;        // kRow* bits
  int32_t accessClass;   // 0, 1, 2 or 4
  dbusFunc preStep;      // null: none
  dbusFunc function;     // the command function
};

inline constexpr int DBUT_TABLE_SIZE = 162;
extern const dbutrow dbuttbl[DBUT_TABLE_SIZE];
// The table the dispatcher reads the rows through: dbuttbl, unless a test
// points it at a table of its own.
extern const dbutrow* pDbutlTbl;

// The message of a command that this build cannot run yet (17001 with the
// row's name, or the word as typed for a row without a name).
inline constexpr int kMsgNotAvailable = 17001;
// What dbusNotAvailable answers.
inline constexpr int kNotAvailableStatus = 4;

// The function of rows whose step is not built yet: message 17001 and
// kNotAvailableStatus.
int dbusNotAvailable(dsmContext* ctx, dbutlctx* u);

// The function of rows that form no command: "%BInvalid command: %s" with
// the command word as typed; returns 0.
int dbusNull(dsmContext* ctx, dbutlctx* u);

// Flag bit 1 (online) of the row that the utility context's qualifier
// names; 0 for a qualifier outside the table.
int dbusGetOnlineOpt(void* unused, const dbutlctx* u);

}  // namespace dak
