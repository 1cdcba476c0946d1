// Test support: a power loss in a child process. Every block and log write
// through the I/O table keeps the bytes it replaced until a sync of its
// file makes it durable; a crash point's exit then puts back every write
// not synced (and each file's size before it), prints "CRASHED" on its own
// line and ends the child, as a machine that lost its power would leave
// the files.
#pragma once

#include <string>

namespace dak {
struct dsmContext;
struct bkCrashEntry;
}

namespace daktest {

// Called at each open through the I/O table, before the file is opened: a
// test arms a recovery's crash point there, once the open has made the
// crash records.
using PowerLossOpenHook = void (*)(dak::dsmContext* ctx);

// Only in the child: the I/O table and the crash exit are replaced for the
// rest of its life.
void powerLossOn(PowerLossOpenHook beforeOpen = nullptr);
// The power loss now, where no crash point is reached: what a crash point
// does once powerLossOn has run.
[[noreturn]] void powerLossNow();

// Only in the child, after a connect made with BKCRASHNUMBER set: the
// calling user's crash record, armed to crash at write try `at`, or only to
// count tries when `at` is 1 or less. Ends the child with status 7 when the
// connect made no record for the user.
dak::bkCrashEntry& armCrashTry(dak::dsmContext* ctx, int at);

// A database's files (all but its lock file) copied from `from` into `to`,
// made if missing: the state a crash run starts from again.
void saveFiles(const std::string& from, const std::string& to);
// The files of `to` replaced by those saved in `saved`.
void restoreFiles(const std::string& saved, const std::string& to);

}  // namespace daktest
