// A file that replaces another only when it is complete: written as a new
// file beside its target and renamed over it at the end, so that a failure
// at any point leaves the target as it was and no partial file in its place.
//
// Contract:
//   - create() makes "<dir>/.<name>.<pid>.<n>.tmp" in the target's directory
//     (the name cut to 64 bytes so that any target's fits a directory
//     entry) with the given permission bits less the umask; before that it
//     removes what earlier replacements of the same target left there when
//     their process was killed before the rename: names of exactly that
//     form for this target, whose process id is not a live process here
//     (kill answers ESRCH) nor this process, regular files only (never
//     through a symbolic link) and at least a minute old, since a folder
//     shared with other hosts may hold a live maker whose id means nothing
//     here; everything else in the folder stays;
//   - commit() flushes the file to disk, closes it, renames it over the
//     target and flushes the directory entry; it answers 0 or the errno of
//     the step that failed, and failedCall() names that step. A failed
//     flush of the folder ("folder fsync") comes after the rename: the new
//     file is in the target's place (inPlace()) but may not be after a
//     power loss, which the caller reports as a failure. When nothing
//     had the target's name at create(), the rename makes a new file and
//     refuses (EEXIST, "rename") to replace one that another process made
//     at that name since: the new file stays ours and is removed;
//   - a replacement that is destroyed without a successful commit closes
//     and removes its file;
//   - utAbandonReplacements() removes the file of every replacement not yet
//     committed, for the exit road, on which no destructor runs;
//   - from just before a commit's rename to the process's end the process
//     is marked (`utFileReplaced`): the user's file may then be changed,
//     and the signal layer keeps the terminate and interrupt signals that
//     arrive from then on, so that the command ends with the status that
//     says what it did rather than the status 2 of a signal, which says the
//     file was left as it was. Signals that waited (for a heap call) run
//     before the mark is made.
#pragma once

#include <csignal>
#include <string>

namespace dak {

class utReplacement {
 public:
  utReplacement() = default;
  utReplacement(const utReplacement&) = delete;
  utReplacement& operator=(const utReplacement&) = delete;
  ~utReplacement();

  // Creates the new file for `target`; false with errno set.
  bool create(const std::string& target, int mode);
  // The open descriptor of the new file (-1 before create or after commit).
  int fd() const { return fd_; }
  // The name of the new file (or the last one tried, for messages).
  const std::string& path() const { return path_; }
  // Puts the new file in the target's place: 0, else the failing errno.
  int commit();
  // The call of the last commit that failed ("fsync", "close", "rename" or
  // "folder fsync"); null when none failed.
  const char* failedCall() const { return failedCall_; }
  // The last commit renamed the new file into the target's place (true
  // also when only the folder's flush failed after it).
  bool inPlace() const { return inPlace_; }

 private:
  friend void utAbandonReplacements();
  void enlist();
  void delist();

  int fd_ = -1;
  bool owned_ = false;  // the file at path_ is ours to remove
  bool makeNew_ = false;  // nothing had the target's name at create()
  bool inPlace_ = false;  // the last commit's rename was done
  std::string path_;
  std::string target_;
  const char* failedCall_ = nullptr;
  utReplacement* next_ = nullptr;  // the other replacements not yet committed
};

// The calls a new file's rename makes (commit() when nothing had the
// target's name): the refusing rename (renameat2 with RENAME_NOREPLACE),
// then, where the file system lacks it, a link and an unlink, and where it
// lacks links too, a look and a plain rename. Tests replace entries to
// take the other roads (and put them back with `utRenameIoReset`).
struct UtRenameFuncs {
  int (*renameNoReplace)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*exists)(const char* path);  // 1 when something has the name, else 0
  int (*rename)(const char* from, const char* to);
};
extern UtRenameFuncs utRenameIo;
void utRenameIoReset();

// Set from just before the first commit's rename; never cleared.
extern volatile std::sig_atomic_t utFileReplaced;

// Removes the new file of every replacement not yet committed, so that a
// process ended part way (a fatal error, a signal) leaves each target as it
// was and no partial file beside it. Allocates nothing.
void utAbandonReplacements();

}  // namespace dak
