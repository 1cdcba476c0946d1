// Positioned writes and sequential reads that fail, for tests of what a
// failed or short write leaves behind and of what a failed read is taken
// for.
#pragma once

#include <sys/types.h>

namespace daktest {

// Installs a utIo.pwrite whose writes from byte `from` on fail with `err`;
// with `halfFirst`, the first of them writes half of what it was asked and
// only the later ones fail. Writes before `from` go through. utIoReset()
// puts the real one back.
void failPwritesFrom(off_t from, bool halfFirst, int err);

// Installs a utIo.read whose reads of the file at `path` fail with `err`
// from its `from`th read (1: every one) on; reads of any other file, the
// message file's among them, go through. Answers the count of reads of
// that file so far. utIoReset() puts the real one back.
void failReadsOf(const char* path, int from, int err);
int readsOfFailedFile();

// Installs a utIo.read, write, pread and pwrite that answer EINTR once
// before each transfer and then move at most `piece` bytes of it, as a
// pipe, a signal storm or some file systems do. Answers the count of
// EINTRs given so far. utIoReset() puts the real ones back.
void choppyIo(size_t piece);
int choppyInterrupts();

// For a forked child only (it cannot be undone): from now on every system
// call `number` (__NR_close, __NR_write, ...) on descriptor `fd` fails with
// `err` and does nothing, as a file system that finds it lost written data
// (EIO at the close) or has no room left (ENOSPC at the write) answers.
// False when the filter could not be installed.
bool failCallsOn(int fd, long number, int err);

// An unlink for bkioFunctions.unlink that refuses every lock file (a name
// ending in ".lk") with EACCES and removes anything else, as a folder the
// process may no longer change would for the file it holds.
int refusedLockUnlink(const char* path);


}  // namespace daktest
