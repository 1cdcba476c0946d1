// The double-write file (`bkdw_format.h`). A block write the power cuts
// short leaves the block part new and part old; its header may already
// carry the new update counter, so that the next recovery skips the notes
// that would have rebuilt it, and a Type I block has no checksum to show
// the damage. Every data block this process writes in place is therefore
// first written, with its file and offset, to `<db>.dw` and made durable
// there; the next process to lock the database writes the newest image of
// each block again before anything reads it. The file holds only what a
// write in progress could have torn: a ring whose older entries are
// overwritten only after the data files were flushed, emptied and removed
// once a close has flushed them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dak {

struct dsmContext;
struct bktbl;

// The file's name for a database's base path.
std::string bkdwPath(const std::string& base);

// A sound entry of the file (magic, version, lengths and CRC right).
struct bkdwEntry {
  uint64_t seq;
  uint8_t session[8];
  std::string path;
  int64_t offset;  // of the block in its file
  int32_t length;
  size_t at;       // of the image in the file's bytes
};
// The sound entries of a file's bytes that a restore writes back, oldest
// first: those the ring's last wrap spent (a sequence below a sound
// header's pass start) are left out; the rest is passed over a 512-byte
// unit at a time.
std::vector<bkdwEntry> bkdwScan(const std::vector<uint8_t>& bytes);

// The name an entry records for an extent at `qpath` in the file at
// `dwPath`: "./NAME" for a file in the database's folder, else its whole
// path; either without "." and ".." steps.
std::string bkdwRecordedName(const std::string& dwPath, const char* qpath);
// True when a recorded name passes through a parent folder (a ".." step):
// the restore refuses such an entry (17901) before it opens any file.
bool bkdwNameLeavesFolder(const std::string& recorded);
// The file a recorded name means for the database at `base`.
std::string bkdwResolvedName(const std::string& base, const std::string& recorded);

// At the lock of a database (the lock file made, nothing read yet): writes
// the newest image of each block the file holds back in place, flushes the
// files written and removes the double-write file. 0 (nothing to do, or
// done, message 17720), or -1 after message 17721, 17722 or 17723 (entries
// of another session than the structure file, or than an extent they name,
// shows): the database must not be opened, and the file stays as it was.
int bkdwRestore(dsmContext* ctx, const std::string& base);

// Empties and removes the file without writing its images back: for a
// copy that rewrites every block of its target. 0 or -1 (errno set).
int bkdwDiscard(dsmContext* ctx, const std::string& base);

// Before a data block's write in place (bkWrite, once it has set the
// block's checksum): unless the batch staged exactly these bytes, the image
// is written to the file and flushed. On the shared road the file's lock is taken here and held until bkdwDone.
// Ends the process with 17722 when the file cannot be written.
// bkdwDone follows the write in place, `whole` when it wrote the block whole.
void bkdwProtect(dsmContext* ctx, bktbl* buf);
void bkdwDone(dsmContext* ctx, bool whole);
// True when a protected write in place of this process did not finish
// whole (failed, short, or under way): its block may be torn, and the
// file must stay for the next open to mend it.
bool bkdwTorn(dsmContext* ctx);

// A checkpoint's or close's batch (private road only): the images of
// `count` buffers written with one flush; each later bkWrite of an
// unchanged one writes in place at once, unless a protected write of
// another block wrapped the ring since (it spent the batch's entries: each
// then takes its own). bkdwBatchRoom is how many blocks of the size fit
// one batch; bkdwUnstage forgets the batch.
void bkdwStage(dsmContext* ctx, bktbl* const* bufs, size_t count);
void bkdwUnstage(dsmContext* ctx);
size_t bkdwBatchRoom(int32_t blockSize);
bool bkdwBatching(dsmContext* ctx);

// At a close of the database by its last process: the data files flushed,
// then the double-write file emptied, flushed and removed. 0, or -1 when
// the data could not be flushed (the file is kept for the next lock).
int bkdwRetire(dsmContext* ctx);

// Before a block is written around the pool: the data files flushed and
// the file emptied, so that it holds no image older than that write (a
// file an earlier session left is restored first). 0 or -1 (the file
// kept).
int bkdwSettle(dsmContext* ctx);

// At an open for change, before its first block write: opens (makes) the
// file, so that a file that cannot be had (no descriptor left, a folder
// that refuses it) refuses the open with a message rather than ending the
// process at a later write. 0 (also when nothing is protected, or when the
// disk has no room, message 17724), or -1 after message 17722.
int bkdwOpen(dsmContext* ctx);

// Forgets the process's state and closes the file (bkClose).
void bkdwClose(dsmContext* ctx);

}  // namespace dak
