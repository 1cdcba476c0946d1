// The structure tool's create rows: file checks, the create worker, and
// the removal of what the worker made when it fails.
#include "driver/commands/cmdstruct.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "driver/commands/dbuscmds.h"
#include "driver/commands/utlctx.h"
#include "driver/options/argglobals.h"
#include "driver/signals.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/api/dsmcontext.h"
#include "runtime/fileio.h"
#include "runtime/fsops.h"
#include "runtime/msg/msg.h"
#include "engine/storage/exthdr_format.h"
#include "runtime/msg/msgerr.h"
#include "runtime/namecheck.h"
#include "runtime/paths.h"
#include "runtime/testhold.h"
#include "runtime/timer.h"
#include "utilities/structure/mvcreate.h"
#include "utilities/structure/stfile.h"

namespace dak {

namespace {

constexpr int kMsgStructExists = 6917;
constexpr int kMsgStUnreadable = 6918;
constexpr int kCheckReadable = 4;
constexpr int kMsgNoFirstExtent = 6926;
constexpr int kMsgPathTooLong = 6914;
constexpr int kMsgCannotOpen = 4029;
constexpr int kMsgMarkUnlockable = 17698;
constexpr int kMsgKeptOnceMade = 17998;
constexpr int kMsgCannotRead = 3543;
constexpr int kMsgBadBlockSize = 4521;
constexpr size_t kPathMax = 300;
constexpr int kMsgRebuildAgain = 17731;
constexpr int kMsgRebuildRunning = 17714;

// Test seam (runtime/testhold.h): with DAKTESTCREATEENDHOLD=N the N-th
// create run is held once its worker has returned.
void testHoldCreateEnd() { DAK_TEST_HOLD("DAKTESTCREATEENDHOLD", "createend"); }

// The names a structure run works on.
struct StructureRun {
  const char* structPath;
  const char* stFile;
  const char* dbName;
};

// The checks every run that makes a structure file starts with: the three
// names given, no structure file there yet, readable or not (a run never
// starts over an existing one), a readable description, no live holder of
// the database; then the reader's settings.
// False after a message.
bool startStructureRun(dsmContext* ctx, const dbutlctx* u, const char* name, StructureRun* run) {
  *run = {u->operand4.get(), u->operand3.get(), u->databaseName.get()};
  if (run->structPath == nullptr || run->stFile == nullptr || run->dbName == nullptr) return false;
  // One the user cannot read, or a directory, exists all the same: taken
  // for absent, a failed run would remove it.
  const int there = dbut_utfchk(run->structPath, kCheckReadable);
  if (there == UTF_FOUND || there == UTF_NOPERM || there == UTF_ISDIR) {
    msgn(kMsgStructExists, {name, run->structPath});
    return false;
  }
  if (dbut_utfchk(run->stFile, kCheckReadable) != UTF_FOUND) {
    msgn(kMsgStUnreadable, {name, run->stFile});
    return false;
  }
  // A structure file lost while a process still has the database open
  // leaves its lock file: builddb would write the master block under the
  // holder before its own open found the lock. Testing is enough here: with
  // no structure file no other process can open the database until this
  // run makes one, and the run's open then takes the lock.
  if (dbusRefuseInUse(ctx, run->structPath) != 0) return false;
  mvstSettings = mvStSettings{};
  mvstSettings.relative = argrelative != 0;
  mvstSettings.maxAreas = argMaxAreas;
  mvstSettings.verbose = brverbose != 0;
  return true;
}

int create(dsmContext* ctx, dbutlctx* u, const char* name, int mode, uint8_t validate) {
  StructureRun run{};
  if (!startStructureRun(ctx, u, name, &run)) return -1;
  const int rc = mvDbCreate(ctx, name, run.dbName, run.stFile, run.structPath, mode,
                            static_cast<uint16_t>(dbblocksize), validate);
  // Made whole: a signal from here on no longer says it was not.
  if (rc == 0 && !validate) drSigKeepFromNow(kMsgKeptOnceMade);
  testHoldCreateEnd();
  // After a failure the worker has taken back the structure file it made,
  // while it still held it; one another run made meanwhile is that run's
  // and stays. A validation leaves its (empty) file for this removal.
  if (rc == 0 && validate) ::unlink(run.structPath);
  return rc == 0 ? 0 : dbusStopStatus(-1);
}

// The block size of the database whose schema area's first extent is
// `d1`: its header's dbVersion without the version bits, when it is one a
// database can have. 0 after a message.
uint16_t blockSizeOf(const char* d1) {
  const int fd = ::open(d1, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    msgn(kMsgCannotOpen, {d1, errno});
    return 0;
  }
  EXTHDR hdr{};
  int err = 0;
  const int rc = dbut_utReadFromFile(fd, 0, &hdr, sizeof hdr, nullptr, &err);
  ::close(fd);
  if (rc != 0) {
    msgn(kMsgCannotRead, {d1, msgReadError(err)});
    return 0;
  }
  // A header of zeros or of no database this program makes names no block
  // size the run could read and write its blocks in.
  const uint16_t blockSize = static_cast<uint16_t>(hdr.dbVersion & 0xfe00);
  if (!mvBlockSizeValid(blockSize)) {
    msgn(kMsgBadBlockSize, {int(blockSize), d1});
    return 0;
  }
  return blockSize;
}

// The rebuild's mark, held with an exclusive flock for the whole run: a
// mark nobody holds was left by a run that ended (power loss, killed
// process) and may be taken over, one that is held belongs to a live
// builddb, whose files no second run may touch. Closing the descriptor
// lets it go.
// Errors of flock that say the file system has no locks, not that
// another process holds one.
bool lockUnsupported(int err) { return err == ENOLCK || err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP; }

class RebuildMark {
 public:
  enum Taken { kTaken, kAbsent, kBusy, kFailed };
  RebuildMark() = default;
  RebuildMark(const RebuildMark&) = delete;
  RebuildMark& operator=(const RebuildMark&) = delete;
  ~RebuildMark() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }
  // Whether this run made the mark it holds.
  bool made() const { return made_; }
  // Takes the mark at `path`, making it when `create`: kAbsent when there
  // is none to take, kBusy when a live run holds it, kFailed with errno.
  // The lock is tested on the file the name gives once it is taken: a run
  // that ended between the open and the lock removed the name it held.
  Taken take(const std::string& path, bool create) {
    for (int tries = 0; tries < 8; ++tries) {
      bool made = create;
      int fd = create ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_CREAT | O_EXCL, 0644) : -1;
      if (fd < 0 && (!create || errno == EEXIST)) {
        made = false;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT && create) continue;  // gone since: make it
      }
      if (fd < 0) return errno == ENOENT ? kAbsent : kFailed;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        // A file system without locks: a mark this run made exclusively
        // is its own all the same (the lock only tells a live run's mark
        // from an ended one's), as the structure file's is.
        if (made && lockUnsupported(err) && utNamesFile(path.c_str(), fd)) {
          fd_ = fd;
          made_ = true;
          return kTaken;
        }
        ::close(fd);
        // A mark made here and not taken goes: left, it would refuse every
        // open of the database (17730) and, where locks are refused, every
        // later builddb.
        if (made) ::unlink(path.c_str());
        if (err == EWOULDBLOCK) return kBusy;
        errno = err;
        return kFailed;
      }
      if (utNamesFile(path.c_str(), fd)) {
        fd_ = fd;
        made_ = made;
        return kTaken;
      }
      ::close(fd);
    }
    errno = EAGAIN;
    return kFailed;
  }

 private:
  int fd_ = -1;
  bool made_ = false;
};

}  // namespace

int dbusDakstrctBuildDb(dsmContext* ctx, dbutlctx* u) {
  if (u == nullptr) return -1;
  const char* name = "DAKSTRCT BUILDDB";
  const char* given = u->operand4.get();
  const std::string mark = given ? dbRebuildMarkPath(utDbBaseName(given)) : std::string();
  // A mark a live builddb holds refuses this run before it reads or
  // removes anything: its structure file is being made.
  RebuildMark held;
  if (!mark.empty()) {
    const RebuildMark::Taken t = held.take(mark, false);
    if (t == RebuildMark::kBusy) {
      msgn(kMsgRebuildRunning, {name, given, mark});
      return -1;
    }
    if (t == RebuildMark::kFailed) {
      if (lockUnsupported(errno))
        msgn(kMsgMarkUnlockable, {mark, errno});
      else
        msgn(kMsgCannotOpen, {mark, errno});
      return -1;
    }
  }
  // builddb is for a lost structure file: an existing one is never
  // overwritten, but for one an earlier builddb began and did not finish
  // (a power loss, a killed process), whose mark says so and which no open
  // takes meanwhile: it is made again.
  if (held.held() && ::access(given, F_OK) == 0) {
    if (dbusRefuseInUse(ctx, given) != 0) return -1;
    msgn(kMsgRebuildAgain, {name, given});
    ::unlink(given);  // one still there is refused below
  }
  StructureRun run{};
  if (!startStructureRun(ctx, u, name, &run)) return -1;
  char d1[4096] = "";
  if (!getD1Name(run.dbName, run.stFile, d1)) {
    msgn(kMsgNoFirstExtent);
    return -1;
  }
  const size_t len = std::strlen(d1);
  if (len > kPathMax) {
    msgn(kMsgPathTooLong, {static_cast<int>(len), static_cast<int>(kPathMax), d1});
    return -1;
  }
  const uint16_t blockSize = blockSizeOf(d1);
  if (blockSize == 0) return -1;
  dbblocksize = blockSize;
  // The structure file is made in place and opened to take its rows: until
  // it is whole on disk the mark beside it refuses every other open, so
  // that no power loss or killed run leaves one that opens with part of
  // them, and lets the next builddb start over. Another builddb may have
  // taken the mark since the checks above (refused), or made and finished
  // its structure file (refused too: it is never overwritten).
  if (!held.held()) {
    const RebuildMark::Taken t = held.take(mark, true);
    if (t == RebuildMark::kBusy) {
      msgn(kMsgRebuildRunning, {name, given, mark});
      return -1;
    }
    if (t != RebuildMark::kTaken) {
      msgn(kMsgCannotOpen, {mark, errno});
      return -1;
    }
    if (::access(run.structPath, F_OK) == 0) {
      msgn(kMsgStructExists, {name, run.structPath});
      if (held.made()) ::unlink(mark.c_str());
      return -1;
    }
  }
  if (utSyncFolderOf(mark.c_str()) != 0) {
    msgn(kMsgCannotOpen, {mark, errno});
    ::unlink(mark.c_str());
    return -1;
  }
  if (ctx && ctx->pdbcontext) ctx->pdbcontext->rebuilding = 1;
  // A finished run has flushed the structure file's name (mvDbCreate)
  // before the mark goes.
  const int rc =
      mvDbCreate(ctx, name, run.dbName, run.stFile, run.structPath, MVCREATE_BUILDDB, blockSize, 0);
  if (ctx && ctx->pdbcontext) ctx->pdbcontext->rebuilding = 0;
  // The structure file is whole and its name flushed: the rest of the run
  // takes the mark away, and a signal no longer says the rebuild failed.
  if (rc == 0) drSigKeepFromNow(kMsgKeptOnceMade);
  testHoldCreateEnd();
  // The worker has taken back the structure file it made after a failure.
  ::unlink(mark.c_str());
  utSyncFolderOf(mark.c_str());
  return rc == 0 ? 0 : dbusStopStatus(-1);
}

int dbusStopStatus(int rc) { return rc == -1 && utStopRequested() ? 2 : rc; }

int dbusDakstrctCreate(dsmContext* ctx, dbutlctx* u) {
  if (u == nullptr) return -1;
  return create(ctx, u, "DAKSTRCT CREATE", MVCREATE_CREATE, u->validate);
}

int dbusDakstrctRbCreate(dsmContext* ctx, dbutlctx* u) {
  if (u == nullptr) return -1;
  return create(ctx, u, "DAKSTRCT RBCREATE", MVCREATE_RBCREATE, 0);
}

}  // namespace dak
