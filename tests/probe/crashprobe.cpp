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
// `split [SEED|first]` undoes them all but tears the newest write to a
// data extent inside a block, as a disk that writes 512-byte sectors does:
// the blocks of that write before its last land whole, the last only up
// to a sector boundary (its first half; a SEED other than 0 draws the
// boundary; `first`: its first sector alone, the header and no more), its
// other bytes as they were on disk; `splitlog [SEED|first]` does the same to
// the newest write to a log extent. Synchronous (O_DSYNC) writes are on
// disk when they return and are never undone.
#include "crashprobe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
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

enum class Loss { none, drop, torn, last, subset, split, splitlog };
Loss loss = Loss::none;
uint32_t subsetSeed = 0;  // subset's draw, or split's boundary (0: the middle)
bool splitFirst = false;  // split's boundary after the first sector
constexpr size_t kSector = 512;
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

// Whether `path` names an extent of the kind `letter` ('d' data, 'b' log):
// "<base>.<letter><extent number>".
bool extentOf(const std::string& path, char letter) {
  const size_t dot = path.rfind('.');
  // The letter and at least one digit after the dot.
  if (dot == std::string::npos || path.size() < dot + 3) return false;
  if (std::tolower(static_cast<unsigned char>(path[dot + 1])) != letter) return false;
  for (size_t i = dot + 2; i < path.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(path[i]))) return false;
  return true;
}

// How many bytes of a block of `blockSize` a torn write leaves new: a
// sector boundary inside it: after the first sector (`first`), else the
// middle unless `seed` draws another; 0 when the block is a single sector
// and cannot tear.
size_t tornAt(size_t blockSize, uint32_t seed, bool first) {
  const size_t sectors = blockSize / kSector;
  if (sectors < 2) return 0;
  if (first) return kSector;
  if (seed == 0) return sectors / 2 * kSector;
  std::mt19937 pick(seed);
  return (1 + pick() % (sectors - 1)) * kSector;
}

// split and splitlog, once every write is undone: the newest write to an
// extent of `letter` lands up to the tear in its last block. A block the
// write added past the file's end is zeros beyond the tear, as a file
// system leaves a block it allocated but did not fill.
void landSplit(const std::vector<Pending>& p, char letter) {
  for (size_t i = p.size(); i-- > 0;) {
    if (!extentOf(p[i].path, letter)) continue;
    const Pending& k = p[i];
    const size_t bs = size_t(k.blockSize);
    if (k.after.size() < bs) return;
    const size_t lastAt = k.after.size() - bs;
    const size_t tear = tornAt(bs, subsetSeed, splitFirst);
    if (lastAt + tear == 0) return;  // one block of one sector: lost whole
    std::string image = k.after.substr(0, lastAt + tear);
    // The rest of the last block as the disk held it before the write.
    struct stat st {};
    const off_t end = ::stat(k.path.c_str(), &st) == 0 ? st.st_size : 0;
    const int64_t blockAt = k.at + int64_t(lastAt);
    if (end < blockAt + int64_t(bs)) {
      std::string old(bs - tear, '\0');
      if (end > blockAt + int64_t(tear)) {
        const int fd = ::open(k.path.c_str(), O_RDONLY);
        if (fd >= 0) {
          const ssize_t got = ::pread(fd, old.data(), size_t(end - (blockAt + int64_t(tear))), blockAt + int64_t(tear));
          (void)got;
          ::close(fd);
        }
      }
      image += old;
    }
    putBack(k.path, k.at, image);
    return;
  }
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
    if (loss == Loss::split || loss == Loss::splitlog) {
      landSplit(p, loss == Loss::split ? 'd' : 'b');
    } else if (loss == Loss::subset) {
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
    if (how != "drop" && how != "torn" && how != "last" && how != "subset" && how != "split" &&
        how != "splitlog" && how != "off") {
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
      loss = how == "drop"       ? Loss::drop
             : how == "torn"     ? Loss::torn
             : how == "last"     ? Loss::last
             : how == "split"    ? Loss::split
             : how == "splitlog" ? Loss::splitlog
                                 : Loss::subset;
      splitFirst = w.size() > 2 && w[2] == "first";
      subsetSeed = w.size() > 2 && !splitFirst ? uint32_t(std::stoul(w[2])) : 0;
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
