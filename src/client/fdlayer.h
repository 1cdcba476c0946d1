// The client data layer as the driver's open, signal and exit paths reach
// it: starting and ending the layer and its record buffers, the signal hook
// and resynchronisation of connected databases, ending every connected
// database at exit, and the work buffers freed at exit.
#pragma once

namespace dak {

// Starts the client data layer: 0, non-zero on failure.
int fdinit(int flags);
// Ends every connected database through its interface vector and marks the
// dispatch table closed.
void fdend(int exitFlags);
// Starts and ends the record-buffer layer.
void bfinitl();
void bfend();
// Passes a signal to every connected database: non-zero when a signal is
// already being handled there (the driver's handler then does no more).
int fdsig(int sig);
// Brings every connected database back to a consistent state.
void fdrsy();
// Frees the key-build stashes and the record-get work buffer.
void kmfree();
void ambfree();

}  // namespace dak
