/*
 * Keeps an undo log of a child's file writes. The write entries put in the I/O table record the
 * old bytes and file size before calling the real function, the sync entry drops the records of
 * the file it flushed, and the crash exit undoes what remains. Records go by path, since a file
 * can be written through one descriptor and synced through another. powerLossOn must come before
 * any of this, as it allocates the lists they share.
 */
#include "support/powerloss.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/storage/bkio.h"
#include "support/forked.h"

namespace daktest {

namespace {

using namespace dak;

// A write not yet flushed: the bytes it replaced and the file's size before.
struct Unflushed {
  std::string path;
  int64_t at;
  off_t sizeBefore;
  std::string before;
};
// The child's, until it ends: never freed, since the exit comes from
// anywhere below a write.
std::vector<Unflushed>* unflushed = nullptr;
std::map<int, std::string>* paths = nullptr;
PowerLossOpenHook openHook = nullptr;

void keep(iotbl* io, int fd, int64_t block, int count, int shift) {
  Unflushed u{io->path, block << shift, 0, {}};
  struct stat st {};
  u.sizeBefore = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  u.before.resize(size_t(count) << shift);
  const ssize_t got = ::pread(fd, u.before.data(), u.before.size(), u.at);
  // A read across the end of the file comes back short, so only bytes that existed are kept: of
  // two blocks written with the second past the end, one is saved.
  u.before.resize(got > 0 ? size_t(got) : 0);
  (*paths)[fd] = io->path;
  unflushed->push_back(std::move(u));
}
int writeBuffered(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t at, void* b, int n, int shift) {
  keep(io, io->fd, at, n, shift);
  return bkioWriteBuffered(ctx, io, c, at, b, n, shift);
}
// A write through a separate synchronous descriptor counts as durable at once, so it leaves no
// record to undo.
int writeUnBuffered(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t at, void* b, int n, int shift) {
  // A table without a synchronous descriptor of its own writes buffered.
  if (!(io->ufd > 0 && io->ufd != io->fd)) keep(io, io->ufd, at, n, shift);
  return bkioWriteUnBuffered(ctx, io, c, at, b, n, shift);
}
int openFile(dsmContext* ctx, iotbl* io, int reserved, int flags, const char* path, int osFlags, int mode) {
  if (openHook) openHook(ctx);
  const int rc = bkioOpenUNIX(ctx, io, reserved, flags, path, osFlags, mode);
  if (rc == 0) {
    if (io->fd > 0) (*paths)[io->fd] = path;
    if (io->ufd > 0) (*paths)[io->ufd] = path;
  }
  return rc;
}
// A flush makes every write to its file durable.
int syncFile(int fd) {
  // Flushed before the records go: after a failed flush they remain, and a crash still undoes
  // those writes.
  if (::fdatasync(fd) != 0) return -1;
  const auto known = paths->find(fd);
  if (known == paths->end()) return 0;
  std::erase_if(*unflushed, [&](const Unflushed& u) { return u.path == known->second; });
  return 0;
}
[[noreturn]] void loseAndExit(int) {
  // Newest first: if a block went from A to B to C, the records hold A and B, and undoing B before
  // A ends on A.
  for (size_t i = unflushed->size(); i-- > 0;) {
    const Unflushed& u = (*unflushed)[i];
    const int fd = ::open(u.path.c_str(), O_WRONLY);
    if (fd < 0) continue;
    if (!u.before.empty()) (void)!::pwrite(fd, u.before.data(), u.before.size(), u.at);
    struct stat st {};
    // Only a file that grew is cut back; putting old bytes back cannot shorten it.
    if (::fstat(fd, &st) == 0 && st.st_size > u.sizeBefore) (void)!::ftruncate(fd, u.sizeBefore);
    ::close(fd);
  }
  std::printf("\nCRASHED\n");
  std::fflush(stdout);
  childExit(0);
}

}  // namespace

void powerLossNow() { loseAndExit(0); }

bkCrashEntry& armCrashTry(dsmContext* ctx, int at) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  const int user = ctx && ctx->pusrctl ? ctx->pusrctl->uc_usrnum : -1;
  if (!db || !db->pcrashtbl || user < 0 || user >= db->crashEntries) childExit(7);
  bkCrashEntry& c = db->pcrashtbl[user];
  // A try past any run's count: the record counts and never crashes.
  c.mode = at > 1 ? at : 1 << 30;
  // Counting starts here, so tries made during the connect do not bring the crash nearer.
  c.tries = 0;
  return c;
}

void saveFiles(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from))
    if (e.is_regular_file() && e.path().extension() != ".lk")
      fs::copy_file(e.path(), to + "/" + e.path().filename().string(), fs::copy_options::overwrite_existing);
}

void restoreFiles(const std::string& saved, const std::string& to) {
  namespace fs = std::filesystem;
  // Emptied first, since copying alone would leave files made after the save.
  for (const auto& e : fs::directory_iterator(to))
    if (e.is_regular_file()) fs::remove(e.path());
  saveFiles(saved, to);
}

void powerLossOn(PowerLossOpenHook beforeOpen) {
  // The lists must exist before the table entries are replaced, because those use them without a
  // null check.
  unflushed = new std::vector<Unflushed>;
  paths = new std::map<int, std::string>;
  openHook = beforeOpen;
  bkioFunctions.writeBuffered = writeBuffered;
  bkioFunctions.writeUnBuffered = writeUnBuffered;
  bkioFunctions.open = openFile;
  bkioFunctions.sync = syncFile;
  bkCrashExit = loseAndExit;
}

}  // namespace daktest
