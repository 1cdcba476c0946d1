// Fuzz target: the reopen of a before-image log kept at a clean close,
// damaged. The damaged-log open of birecover_fuzz.cpp, on its other road:
// the database it makes commits its transactions and closes cleanly, so
// that the log is kept with its position; each input's patches go over
// that log, and a child opens the database (the ring repair, the date
// check, the check of the kept position against where a reader of the
// newest cluster ends, the reopen). When the open succeeds, the child
// commits one more transaction and dies without a close, and another
// child opens the files it left: that crash open must redo up to the
// commit's end note. It may refuse the log for damage the reopen does not
// read (older clusters, cluster headers, what a note holds), never for a
// note's framing when every patch lies in the notes of the newest cluster:
// the reopen reads those through and goes on where its readers end.
#define BIRECOVER_REOPEN 1
#include "birecover_fuzz.cpp"
