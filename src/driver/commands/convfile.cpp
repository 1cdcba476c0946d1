// The byte census and the table translation of "-C convfile". The
// translation never writes into the file itself: it writes a new file
// beside it and renames that over the file once everything is on disk, so a
// failure at any point leaves the original bytes untouched.
#include "driver/commands/convfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "driver/commands/cmdmsg.h"
#include "driver/commands/convtable.h"
#include "runtime/fileio.h"
#include "runtime/fsops.h"
#include "runtime/replacefile.h"
#include "runtime/testhold.h"
#include "runtime/timer.h"

namespace dak {

namespace {

constexpr int kMsgCantOpenTable = 98;
// 98 names the file alone; the errno (a missing file or a refusal) follows.
constexpr int kMsgOpenReason = 17733;
constexpr int kMsgCantCreate = 609;
constexpr int kMsgCensusHeading = 4764;
constexpr int kMsgCensusLine = 4765;
constexpr int kMsgDatabaseFile = 4770;
constexpr int kMsgConverting = 4771;
constexpr int kMsgConverted = 4772;
constexpr int kMsgReadFailed = 4773;
constexpr int kMsgWriteFailed = 4775;
constexpr int kMsgFolderUnsynced = 17970;  // converted, the folder not flushed
constexpr int kMsgNotRegular = 17005;
constexpr int kMsgBeingConverted = 17716;
constexpr int kMsgCannotLock = 17697;

// Tests stop a conversion here, its new file made and partly written.
void convertHold() { DAK_TEST_HOLD("DAKTESTCONVHOLD", "conv"); }

// One sequential read of at most kConvBlock bytes: the count (0 at the
// end), or -1 with the errno in `*err`.
ssize_t readBlock(int fd, uint8_t* buf, int* err) {
  ssize_t got = 0;
  int e = 0;
  const int rc = dbut_utReadFromFileSeq(fd, buf, kConvBlock, &got, &e);
  if (rc != 0) {
    *err = e;
    return -1;
  }
  if (got < 0) {
    *err = e != 0 ? e : errno;
    return -1;
  }
  return got;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The path of the file itself, following symbolic links, so that the new
// file is made beside the file and a link stays a link.
bool realPath(const char* name, std::string* out) {
  std::unique_ptr<char, decltype(&std::free)> p(::realpath(name, nullptr), &std::free);
  if (!p) return false;
  out->assign(p.get());
  return true;
}

bool isDatabaseName(const char* name) {
  const size_t len = std::strlen(name);
  return len > 2 && std::strcmp(name + len - 3, ".db") == 0;
}

}  // namespace

int file_report(dsmContext* ctx, int fd, const char* fileName) {
  // 64-bit counts: a file of more than 4 GiB of one byte value still counts
  // right.
  std::array<uint64_t, 256> counts{};
  uint8_t buf[kConvBlock];
  for (;;) {
    int err = 0;
    const ssize_t got = readBlock(fd, buf, &err);
    if (got < 0) {
      // A census of part of the file must not pass for the whole file.
      cmdMsgn(ctx, kMsgReadFailed, {fileName, err});
      return 1;
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) ++counts[buf[i]];
  }
  cmdMsgn(ctx, kMsgCensusHeading);
  for (int v = 0; v < 256; ++v) cmdMsgn(ctx, kMsgCensusLine, {v, counts[v]});
  return 0;
}

int file_convert(dsmContext* ctx, int fd, const char* fileName, const char* tableName) {
  if (isDatabaseName(fileName)) {
    cmdMsgn(ctx, kMsgDatabaseFile);
    return 1;
  }
  uint8_t table[kConvTableSize];
  char source[kConvValueSize];
  char destination[kConvValueSize];
  {
    std::unique_ptr<FILE, FileCloser> tfp(utFopenRead(tableName));
    if (!tfp) {
      const int err = errno;
      cmdMsgn(ctx, kMsgCantOpenTable, {tableName});
      cmdMsgn(ctx, kMsgOpenReason, {tableName, err});
      return 1;
    }
    ConvTableFile tf{tfp.get(), tableName, ctx};
    if (read_kywd("SOURCE", source, tf) != 0 || read_kywd("DESTINATION", destination, tf) != 0 ||
        read_tbl(table, tf) != 0)
      return 1;
  }

  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    cmdMsgn(ctx, kMsgReadFailed, {fileName, errno});
    return 1;
  }
  // A device or pipe cannot be replaced by a converted copy.
  if (!S_ISREG(st.st_mode)) {
    cmdMsgn(ctx, kMsgNotRegular, {fileName});
    return 1;
  }
  std::string target;
  if (!realPath(fileName, &target)) {
    cmdMsgn(ctx, kMsgWriteFailed, {fileName, errno});
    return 1;
  }
  // One conversion of a file at a time: a second one, started while the
  // first still reads it, would read the old bytes too and rename its copy
  // over the file, and one of the two conversions both reported would be
  // lost. The lock is on the file being read; when the name no longer
  // gives that file once it is taken, another conversion has replaced it
  // meanwhile and this one would read its old bytes.
  // A file system without locks (flock refused, not held) is said as
  // such: the file is not being converted by anyone.
  int locked = -1;
  while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0 && errno != EWOULDBLOCK) {
    cmdMsgn(ctx, kMsgCannotLock, {fileName, errno});
    return 1;
  }
  if (locked != 0 || !utNamesFile(target.c_str(), fd)) {
    cmdMsgn(ctx, kMsgBeingConverted, {fileName});
    return 1;
  }

  cmdMsgn(ctx, kMsgConverting, {fileName, source, destination});
  // Mode 0600 until the file's own bits are copied below.
  utReplacement out;
  if (!out.create(target, 0600)) {
    cmdMsgn(ctx, kMsgCantCreate, {out.path(), errno});
    return 1;
  }
  // Owner first: changing it may clear the set-id bits that the mode then
  // puts back. The owner is kept where the process may set it; the mode
  // must be kept.
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
    [[maybe_unused]] const int owned = ::fchown(out.fd(), st.st_uid, st.st_gid);
  }
  if (::fchmod(out.fd(), st.st_mode & 07777) != 0) {
    cmdMsgn(ctx, kMsgWriteFailed, {fileName, errno});
    return 1;
  }

  int64_t total = 0;
  uint8_t buf[kConvBlock];
  for (;;) {
    // An interrupt (control-C, or the report's pipe closed) stops the
    // conversion before the file is replaced: nothing the command could no
    // longer report is done.
    if (utqryctlc() != 0) {
      cmdMsgn(ctx, kMsgWriteFailed, {fileName, EINTR});
      return 1;
    }
    int err = 0;
    const ssize_t got = readBlock(fd, buf, &err);
    if (got < 0) {
      cmdMsgn(ctx, kMsgReadFailed, {fileName, err});
      return 1;
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) buf[i] = table[buf[i]];
    int64_t put = 0;
    const int rc = dbut_utWriteToFileSeq(out.fd(), buf, got, &put, &err);
    if (rc != 0) {
      // The errno when the system gave one, else the write's own code.
      cmdMsgn(ctx, kMsgWriteFailed, {fileName, err != 0 ? err : rc});
      return 1;
    }
    total += got;
    convertHold();
  }
  if (const int err = out.commit(); err != 0) {
    if (out.inPlace())
      cmdMsgn(ctx, kMsgFolderUnsynced, {fileName, err});
    else
      cmdMsgn(ctx, kMsgWriteFailed, {fileName, err});
    return 1;
  }
  cmdMsgn(ctx, kMsgConverted, {total});
  return 0;
}

}  // namespace dak
