// The structure tool's create rows: file checks, the create worker, and
// the removal of what the worker made when it fails.
#include "driver/commands/cmdstruct.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/commands/utlctx.h"
#include "driver/options/argglobals.h"
#include "runtime/msg/msg.h"
#include "engine/storage/exthdr_format.h"
#include "runtime/paths.h"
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
constexpr int kMsgCannotRead = 3543;
constexpr size_t kPathMax = 300;

int create(dsmContext* ctx, dbutlctx* u, const char* name, int mode, uint8_t validate) {
  const char* structPath = u->operand4.get();
  const char* stFile = u->operand3.get();
  const char* dbName = u->databaseName.get();
  if (structPath == nullptr || stFile == nullptr || dbName == nullptr) return -1;
  // A create never starts over an existing database.
  if (dbut_utfchk(structPath, kCheckReadable) == UTF_FOUND) {
    msgn(kMsgStructExists, {name, structPath});
    return -1;
  }
  if (dbut_utfchk(stFile, kCheckReadable) != UTF_FOUND) {
    msgn(kMsgStUnreadable, {name, stFile});
    return -1;
  }
  mvstSettings = mvStSettings{};
  mvstSettings.relative = argrelative != 0;
  mvstSettings.maxAreas = argMaxAreas;
  const int rc = mvDbCreate(ctx, name, dbName, stFile, structPath, mode,
                            static_cast<uint16_t>(dbblocksize), validate);
  // The structure file did not exist before (checked above): whatever the
  // worker made of it goes, after a failure and after a validation alike.
  if (rc != 0 || validate) ::unlink(structPath);
  return rc == 0 ? 0 : -1;
}

// The block size of the database whose schema area's first extent is
// `d1`: its header's dbVersion without the version bits. 0 after a message.
uint16_t blockSizeOf(const char* d1) {
  const int fd = ::open(d1, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    msgn(kMsgCannotOpen, {d1, errno});
    return 0;
  }
  EXTHDR hdr{};
  const ssize_t got = ::pread(fd, &hdr, sizeof hdr, 0);
  const int err = errno;
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof hdr)) {
    msgn(kMsgCannotRead, {d1, got < 0 ? err : EIO});
    return 0;
  }
  return static_cast<uint16_t>(hdr.dbVersion & 0xfe00);
}

}  // namespace

int dbusDakstrctBuildDb(dsmContext* ctx, dbutlctx* u) {
  if (u == nullptr) return -1;
  const char* name = "DAKSTRCT BUILDDB";
  const char* structPath = u->operand4.get();
  const char* stFile = u->operand3.get();
  const char* dbName = u->databaseName.get();
  if (structPath == nullptr || stFile == nullptr || dbName == nullptr) return -1;
  // An existing structure file is never overwritten: builddb is for a
  // lost one.
  if (dbut_utfchk(structPath, kCheckReadable) == UTF_FOUND) {
    msgn(kMsgStructExists, {name, structPath});
    return -1;
  }
  if (dbut_utfchk(stFile, kCheckReadable) != UTF_FOUND) {
    msgn(kMsgStUnreadable, {name, stFile});
    return -1;
  }
  mvstSettings = mvStSettings{};
  mvstSettings.relative = argrelative != 0;
  mvstSettings.maxAreas = argMaxAreas;
  char d1[4096] = "";
  if (!getD1Name(dbName, stFile, d1)) {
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
  const int rc = mvDbCreate(ctx, name, dbName, stFile, structPath, MVCREATE_BUILDDB, blockSize, 0);
  // The structure file did not exist before (checked above).
  if (rc != 0) ::unlink(structPath);
  return rc == 0 ? 0 : -1;
}

int dbusDakstrctCreate(dsmContext* ctx, dbutlctx* u) {
  if (u == nullptr) return -1;
  return create(ctx, u, "DAKSTRCT CREATE", MVCREATE_CREATE, u->validate);
}

int dbusDakstrctRbCreate(dsmContext* ctx, dbutlctx* u) {
  if (u == nullptr) return -1;
  return create(ctx, u, "DAKSTRCT RBCREATE", MVCREATE_RBCREATE, 0);
}

}  // namespace dak
