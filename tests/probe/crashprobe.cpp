// `crashmode C MODE [BACKOUT [PROBABILITY [SEED]]]` sets the crash-test
// record of C's slot (mode 1: random with the probability, N > 1: at the
// Nth write try, negative: at that transaction end; BACKOUT 1: exit before
// a rollback). It is refused (status 1, "off") unless the records exist,
// which they do only behind the access code.
//
// `crashopen MODE` (before the connect that opens the database) sets the
// same mode in every slot's record as soon as the open has made them, at
// the next file it opens: so the crash can come inside the open's own
// recovery, which runs before any connection could set its mode.
//
// `powerloss drop|torn|last|subset SEED|off` (before the database's files
// are opened)
// routes the I/O table's buffered writes and flushes through a model of
// the system's page cache: every write lands at once, but the bytes it
// replaced are kept until a flush of its file. When a crash hook ends the
// process those writes are undone, newest first, as a machine that loses
// power loses them: `drop` undoes them all; `torn` keeps the first half
// (at least one block) of the newest multi-block write, or the newest
// write whole, a write torn at a block boundary; `last` keeps the newest
// write whole and undoes the rest, a disk that wrote it before the older
// ones; `subset SEED` keeps each write whole or undoes it, as the seeded
// draw says, so that a later write may land while an earlier one is lost.
// Synchronous (O_DSYNC) writes are on disk when they return and are never
// undone.
#include "crashprobe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/storage/bkio.h"

namespace dak::probe {

namespace {

struct Pending {
  std::string path;
  int fd;
  int64_t at;
  off_t sizeBefore;
  std::string before;  // the bytes the write replaced (short at the end of the file)
  std::string after;
  int blockSize;
};

enum class Loss { none, drop, torn, last, subset };
Loss loss = Loss::none;
uint32_t subsetSeed = 0;
std::vector<Pending>* pending = nullptr;     // lives until the process ends
std::map<int, std::string>* fdPath = nullptr;
int armedMode = 0;  // crashopen's mode, until an open's records take it

// Every slot's record takes the armed mode once the records exist.
void armRecords(dsmContext* ctx) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (armedMode == 0 || !db || !db->pcrashtbl || !bkCrashTestsOn()) return;
  for (int32_t i = 0; i < db->crashEntries; ++i) {
    db->pcrashtbl[i].mode = armedMode;
    db->pcrashtbl[i].tries = 0;
  }
  armedMode = 0;
}

void makeMaps() {
  if (pending) return;
  pending = new std::vector<Pending>;
  fdPath = new std::map<int, std::string>;
}

void track(iotbl* io, int fd, int64_t block, const void* buffer, int count, int shift) {
  Pending p;
  p.path = io->path;
  p.fd = fd;
  p.at = block << shift;
  p.blockSize = 1 << shift;
  struct stat st {};
  p.sizeBefore = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  const size_t n = size_t(count) << shift;
  p.before.resize(n);
  const ssize_t got = ::pread(fd, p.before.data(), n, p.at);
  p.before.resize(got > 0 ? size_t(got) : 0);
  p.after.assign(static_cast<const char*>(buffer), n);
  (*fdPath)[fd] = io->path;
  pending->push_back(std::move(p));
}

int writeBuffered(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t at, void* buffer, int count,
                  int shift) {
  track(io, io->fd, at, buffer, count, shift);
  return bkioWriteBuffered(ctx, io, c, at, buffer, count, shift);
}

int writeUnBuffered(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t at, void* buffer, int count,
                    int shift) {
  // A table whose two descriptors are one has no synchronous descriptor.
  if (!(io->ufd > 0 && io->ufd != io->fd)) track(io, io->ufd, at, buffer, count, shift);
  return bkioWriteUnBuffered(ctx, io, c, at, buffer, count, shift);
}

int openFile(dsmContext* ctx, iotbl* io, int reserved, int openFlags, const char* path, int osFlags,
             int mode) {
  armRecords(ctx);
  const int rc = bkioOpenUNIX(ctx, io, reserved, openFlags, path, osFlags, mode);
  if (rc == 0) {
    if (io->fd > 0) (*fdPath)[io->fd] = path;
    if (io->ufd > 0) (*fdPath)[io->ufd] = path;
  }
  return rc;
}

// A flush covers its whole file, whichever descriptor it is made through.
int syncFile(int fd) {
  if (::fdatasync(fd) != 0) return -1;
  const auto known = fdPath->find(fd);
  for (auto it = pending->begin(); it != pending->end();) {
    const bool covered = known != fdPath->end() ? it->path == known->second : it->fd == fd;
    it = covered ? pending->erase(it) : it + 1;
  }
  return 0;
}

void putBack(const std::string& path, int64_t at, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return;
  if (!bytes.empty() && ::pwrite(fd, bytes.data(), bytes.size(), at) != ssize_t(bytes.size())) {
    ::close(fd);
    return;
  }
  ::close(fd);
}

void cutTo(const std::string& path, off_t size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > size) (void)::truncate(path.c_str(), size);
}

[[noreturn]] void loseAndExit(int status) {
  if (pending && loss != Loss::none && !pending->empty()) {
    const std::vector<Pending>& p = *pending;
    // Which write survives: torn, the newest of several blocks, else the
    // newest; last, the newest.
    size_t kept = p.size();
    if (loss == Loss::last) kept = p.size() - 1;
    if (loss == Loss::torn) {
      kept = p.size() - 1;
      for (size_t i = p.size(); i-- > 0;)
        if (p[i].after.size() > size_t(p[i].blockSize)) {
          kept = i;
          break;
        }
    }
    for (size_t i = p.size(); i-- > 0;) {
      putBack(p[i].path, p[i].at, p[i].before);
      cutTo(p[i].path, p[i].sizeBefore);
    }
    if (loss == Loss::subset) {
      // The kept writes land again in their order, over what the older
      // ones put back.
      std::mt19937 pick(subsetSeed);
      for (const Pending& k : p)
        if (pick() % 2 == 0) putBack(k.path, k.at, k.after);
    } else if (kept < p.size()) {
      const Pending& k = p[kept];
      const size_t blocks = k.after.size() / size_t(k.blockSize);
      const size_t keep =
          loss == Loss::last ? k.after.size() : (blocks > 1 ? blocks / 2 : 1) * size_t(k.blockSize);
      putBack(k.path, k.at, k.after.substr(0, keep));
    }
  }
  std::_Exit(status);
}

}  // namespace

bool runCrash(const std::vector<std::string>& w, dsmContext* (*ctxOf)(const std::string&),
              std::string* out, int* rc) {
  if (w.empty()) return false;
  if (w[0] == "crashmode") {
    dsmContext* c = w.size() > 2 ? ctxOf(w[1]) : nullptr;
    dbcontext* db = c ? c->pdbcontext : nullptr;
    const int user = c && c->pusrctl ? c->pusrctl->uc_usrnum : -1;
    if (!db || !db->pcrashtbl || !bkCrashTestsOn() || user < 0 || user >= db->crashEntries) {
      *out = "off";
      *rc = 1;
      return true;
    }
    bkCrashEntry& e = db->pcrashtbl[user];
    e.mode = std::stoi(w[2]);
    e.tries = 0;
    e.backout = w.size() > 3 ? std::stoi(w[3]) : 0;
    if (w.size() > 4) e.probability = std::stof(w[4]);
    if (w.size() > 5) e.seed = int32_t(std::stol(w[5]));
    *out = "user=" + std::to_string(user) + " mode=" + std::to_string(e.mode) +
           " backout=" + std::to_string(e.backout) + " reliable=" + std::to_string(db->pdbpub ? db->pdbpub->raw : 0);
    *rc = 0;
    return true;
  }
  if (w[0] == "crashopen") {
    if (w.size() < 2 || !bkCrashTestsOn()) {
      *out = "off";
      *rc = 1;
      return true;
    }
    makeMaps();
    armedMode = std::stoi(w[1]);
    bkioFunctions.open = openFile;
    *out = "mode=" + std::to_string(armedMode);
    *rc = 0;
    return true;
  }
  if (w[0] == "powerloss") {
    const std::string how = w.size() > 1 ? w[1] : "";
    if (how != "drop" && how != "torn" && how != "last" && how != "subset" && how != "off") {
      *rc = 1;
      *out = "unknown";
      return true;
    }
    makeMaps();
    if (how == "off") {
      loss = Loss::none;
      armedMode = 0;
      bkioFunctionsReset();
      bkCrashExit = [](int status) { std::_Exit(status); };
    } else {
      loss = how == "drop" ? Loss::drop : how == "torn" ? Loss::torn : how == "last" ? Loss::last : Loss::subset;
      subsetSeed = w.size() > 2 ? uint32_t(std::stoul(w[2])) : 0;
      bkioFunctions.writeBuffered = writeBuffered;
      bkioFunctions.writeUnBuffered = writeUnBuffered;
      bkioFunctions.open = openFile;
      bkioFunctions.sync = syncFile;
      bkCrashExit = loseAndExit;
    }
    *out = how;
    *rc = 0;
    return true;
  }
  return false;
}

}  // namespace dak::probe
