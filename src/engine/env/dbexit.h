// The engine's fatal path: the one way engine code leaves a storage-manager
// call, or the process, that cannot go on.
#pragma once

namespace dak {

struct dsmContext;

// Flag bit of dbExit: a stack trace is wanted (with the SQL environment).
inline constexpr int kDbExitTrace = 2;

// Never returns. In order: the close of an environment open that this
// thread has under way when no armed bracket takes the return
// (dbCloseCutShortOpen); the context's exit callback with (flags, status)
// when it has one; for a status other than 2 the user's disconnect with the
// status (dbUserDisconnect: after the last connection the environment is
// closed, with status bit 8 the before-image log cleanly) and, when the
// database has feature 12 active and the user had a transaction, the
// replication triggers with event 82 and that transaction; a return to the
// innermost armed entry bracket of the context on this thread
// (engine/api/dsmbracket.h), which answers -20033; else the end of the
// process with status 2.
[[noreturn]] void dbExit(dsmContext* ctx, int flags, int status);

// The connect's mark of the context whose environment this thread is
// opening (null: none); answers the mark it replaces.
dsmContext* dbSetOpening(dsmContext* ctx);

// A fatal end on this thread inside an environment's open, on a road that
// does not come back into the connect (the exit callback, the message
// layer's fatal exit): on the private road the environment is marked
// closed, so the exit road writes no block, the lock file this process
// made and holds is removed as at a normal close, and the database files
// are closed (the pool is not flushed: the next open recovers from the
// log). Once; nothing outside an open, nothing on the shared road. Called
// as the run ends, it first deletes the files of the temporary databases
// this process made and has not closed (dbTempDbRemoveFiles).
void dbCloseCutShortOpen();

// What dbExit unwinds to an armed bracket with (only the bracket catches it;
// it never leaves the engine).
struct dbExitReturn {
  int status;
};

}  // namespace dak
