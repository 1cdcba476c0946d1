// Dispatch of the final command code through its row of the command table
// (driver/commands/cmdtable.h): `drdbUtil` checks the code, the database name and
// the session; `dbusExecute` runs the row's pre-step, opens the database
// (`dbusOpenDb`), checks the user's access through the security layer, runs
// the command function, logs out and closes. The password texts and the
// key-store pass phrase of the control blocks are wiped whichever way the
// dispatch ends.
//
// Results: the command's result; -1 for a missing storage-manager context;
// 4 for a refusal of the dispatcher (unknown or incomplete command, no
// database name, read-only session); the first failure code otherwise.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct dbctl;
struct dbutlctx;
struct aaMessageArea;

// dbusOpenDb's answer for a row that needs no database.
inline constexpr int kNoDatabase = -36000;

int drdbUtil(dsmContext* ctx);
int dbusExecute(dsmContext* ctx, dbutlctx* u, void* unused);
// -36000 when the open mode asks for no database; 0 opened; 2 a failed
// open; 4 a refused one; a connect's failure code; some failures end the
// process (drexit(8, 2)).
int dbusOpenDb(dsmContext* ctx, dbctl* b, const char* userName, uint32_t openMode,
               int online, int truncateFirst);
// Attaches to a running server or opens single-user: 0; every failure ends
// the process.
int openDbOnLine(dsmContext* ctx, dbctl* b, uint32_t openMode, const char* userName);
// Closes the databases a compare opened (both, or the first alone when the
// second's open failed); nothing when none is open. The dispatch calls it
// after the command, the exit road whichever way the process ends.
void dbusCloseCompare();
// Reports the security layer's last message with the command's name.
void dbusAAMessageHandler(dsmContext* ctx, const aaMessageArea* area);

// Overwrites the password texts (-password and -P) and the key-store pass
// phrase (-KeyStorePassPhrase) of `b` with zero bytes.
void drWipePasswords(dbctl* b);

}  // namespace dak
