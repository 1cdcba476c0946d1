// Command functions over an opened (or a named) database: the before-image
// log (truncate, grow, scan), the database log file (the daklog tool), the
// lock-file tests (holder, busy) and the database description report.
// Each takes the storage-manager context and the utility context as every
// command function does (driver/commands/cmdtable.h) and returns the
// command's result, which becomes the exit status.
#pragma once

namespace dak {

struct dsmContext;
struct dbutlctx;

// -C truncate bi: the before-image encryption choice (-biencryption), the
// truncation (with -G, -bi and -biblocksize), message 123. 0 or -1.
int dbusTruncateBi(dsmContext* ctx, dbutlctx* u);
// -C bigrow N: message 6600 and N clusters added to the log after the
// current one; 6588 and 2 without a count.
int dbusBiGrow(dsmContext* ctx, dbutlctx* u);
// -C biscan [check] [display]: the log's sizes and its clusters in ring
// order (with check, the blocks not full go to the log; with display, the
// blocks of each cluster are shown, all or with check those not full). 0,
// or 2 when the log cannot be read or its ring is damaged.
int dbusBiScan(dsmContext* ctx, dbutlctx* u);
// daklog DB [-online]: keeps the last 3072 bytes of the database log from
// their first line start on. 0, 1 (a log shorter than 3072 bytes) or 2.
int dbusDaklog(dsmContext* ctx, dbutlctx* u);
// -C holder: 0 free, 14 held single-user, 16 held by a server, 2 failure.
int dbusHolder(dsmContext* ctx, dbutlctx* u);
// -C busy: 0 free, 6 in use, 64 being started, 2 failure.
int dbusBusy(dsmContext* ctx, dbutlctx* u);
// -C describe (dbdes): the database description report; 0.
int dbusDbDescribe(dsmContext* ctx, dbutlctx* u);
// The copy row's pre-step: a source that any process has open (its lock
// file's mode) is refused with 263, 276 or the lock file's messages; 0 or
// -1.
int dbusPreCopy(dsmContext* ctx, dbutlctx* u);
// The lock-file test the copy's source and the structure runs share: 0 when
// no live process holds the database `name` (with or without ".db"; a stale
// lock file goes), else -1 after 263, 276, the lock file's own messages or
// 331.
int dbusRefuseInUse(dsmContext* ctx, const char* name);
// dakcopy SOURCE TARGET: the copy (utilities/structure/mvcopy.h) with the
// tool's options. 0, -1, 2 when it was stopped (stopStatus), or 12 when the
// target cannot be opened or made.
int dbusDakcopy(dsmContext* ctx, dbutlctx* u);

// The result of a command that made files or a database and failed (-1):
// 2 when it failed because it was asked to stop (an interrupt, or its
// standard output a closed pipe), as a stop by a signal ends, so a script
// can tell a stop from a failure (-1, status 255); any other result as it is.
int dbusStopStatus(int rc);

}  // namespace dak
