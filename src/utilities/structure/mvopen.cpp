// The utility open and close (mvclose.h).
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/usrctl.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/dblog.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/msg/msg.h"
#include "runtime/msg/procflags.h"
#include "utilities/structure/mvclose.h"

namespace dak {

namespace {

constexpr int kMsgNotClosed = 6754;
constexpr int kMsgCloseFailed = 17671;
constexpr uint32_t kOfflineFlags = 0x204005;  // files, single user, key store, void allowed
constexpr uint32_t kOnlineFlags = 0x4009;     // files, attached to the server
constexpr uint32_t kReadOnly = 0x10;
constexpr int kDisconnectClean = 8;
constexpr int kMsgHangup = 562;

// The engine's messages through the message layer, as the driver routes them.
int engineMessage(void*, int kind, const char*, int number, const char* format, char*,
                  MsgArgs args) {
  if (kind == DSM_MSG_NUMBERED) return msgn(number, args);
  if (kind == DSM_MSG_INLINE) return msgd(format ? format : "", args);
  if (kind == DSM_MSG_TEXT) return msgt(format ? format : "", args);
  return -1;
}

// The utility opens whose user is still connected: they are outside the
// client layer, whose session end the exit road runs, so the exit road
// releases them here (mvDbReleaseAll). Every open is known, however many
// a command makes: one left out would end the process still connected,
// its lock file and live log left behind. The table grows at an open,
// never on the exit road, which allocates nothing (a signal's exit): a
// larger table is filled before it replaces the old one, so an exit that
// interrupts the growth finds one whole table or the other.
std::array<dsmContext*, 8> firstSlots{};
std::atomic<dsmContext**> openByUtility{firstSlots.data()};
std::atomic<size_t> openSlots{firstSlots.size()};

void remember(dsmContext* ctx) {
  dsmContext** slots = openByUtility.load();
  const size_t count = openSlots.load();
  for (size_t i = 0; i < count; ++i)
    if (slots[i] == ctx) return;
  for (size_t i = 0; i < count; ++i)
    if (slots[i] == nullptr) {
      slots[i] = ctx;
      return;
    }
  dsmContext** grown = new dsmContext*[count * 2]();
  std::copy(slots, slots + count, grown);
  grown[count] = ctx;
  // The count only after the table that holds it; the old count read with
  // the new table stays within it.
  openByUtility.store(grown);
  openSlots.store(count * 2);
  if (slots != firstSlots.data()) delete[] slots;
}

void forget(dsmContext* ctx) {
  dsmContext** slots = openByUtility.load();
  const size_t count = openSlots.load();
  for (size_t i = 0; i < count; ++i)
    if (slots[i] == ctx) slots[i] = nullptr;
}

// A hang-up that ends a copy is said in the log of the process's current
// database, the copy's source, which a copy from the installation's seeds
// never writes, and standard output has gone with the terminal: nothing
// would say why the target is void. The target's own log records it too,
// where its administrator looks, before its session-end line; no other
// line of either log changes.
void recordHangup(dsmContext* ctx) {
  if (exit_sig != SIGHUP || !ctx->pdbcontext->copyTarget) return;
  char text[512] = {};
  char* end = msgp(0, kMsgHangup, text);
  // The class pair the log reads behind the text's terminator.
  if (end + 2 >= text + sizeof text) return;
  end[1] = '%';
  end[2] = 'B';
  dbLogMessage(ctx, text);
}

}  // namespace

dsmContext* mvOfflineContext(const char* name) {
  if (name == nullptr) return nullptr;
  dsmContext* ctx = nullptr;
  if (dsmContextCreate(&ctx) != 0) return nullptr;
  if (dbContextInit(ctx) != 0 ||
      dsmContextSetString(ctx, DSM_TAGCONTEXT_DBNAME, int(std::strlen(name)), name) != 0 ||
      dsmContextSetVoidFunction(ctx, DSM_TAGCONTEXT_MSGCALLBACK,
                                reinterpret_cast<dsmVoidFunction>(&engineMessage)) != 0) {
    dsmContextDelete(ctx);
    return nullptr;
  }
  dbcontext* db = ctx->pdbcontext;
  db->shmemFlag = 1;
  db->dbCode = 1;
  db->singleUsr = 1;
  db->pdbpub->totalUsers = 1;
  return ctx;
}

int mvDbOpen(dsmContext* ctx, const char* userName, uint32_t flags, int allowUnclosed) {
  if (ctx == nullptr || ctx->pdbcontext == nullptr) return -1;
  dbcontext* db = ctx->pdbcontext;
  db->dbCode = 1;
  dsmConnectContext* cc = nullptr;
  if (dsmConnectContextCreate(ctx, &cc) != 0) {
    msgd("%B%s: Failed to create a connect context.", {"mvDbOpen"});
    return -1;
  }
  // The operator may be asked for a pass phrase when the context carries
  // a record for one.
  const uint8_t ask = ctx->ppassPhrase != nullptr ? 1 : 0;
  const int16_t userType = static_cast<int16_t>(db->usrType);
  const int64_t noRecord = 0;
  const dsmConnectField fields[] = {{DSM_CC_PROMPT, 1, &ask},
                                    {DSM_CC_USERTYPE, 2, &userType},
                                    {DSM_CC_PASSPHRASE, 8, &noRecord}};
  if (const int rc = dsmConnectContextFieldsSet(ctx, cc, fields, 3); rc != 0) {
    msgd("%B%s: Unable to allocate a passphrase structure. status:%d", {"mvDbOpen", rc});
    dsmConnectContextDelete(ctx, &cc);
    return -1;
  }
  const char* name = userName ? userName : "";
  // Known to the exit road from before the connect, which makes the lock
  // file and may end the process before it returns.
  const bool wasConnected = ctx->pusrctl != nullptr;
  remember(ctx);
  int rc;
  if (db->shmemFlag) {
    rc = dsmUserSecureConnect(ctx, name, flags | kOfflineFlags, cc);
  } else {
    db->singleUsr = 0;
    rc = dsmUserSecureConnect(ctx, name, flags | kOnlineFlags, cc);
  }
  dsmConnectContextDelete(ctx, &cc);
  if (rc != 0) {
    // A refused connect closed what it had opened (a second connect of a
    // connected context opened nothing: that open stays known).
    if (!wasConnected) forget(ctx);
    return -1;
  }
  pusrctl = ctx->pusrctl;

  if (const MSTRBLK* mb = db->pmstrblk) {
    const bool accepted = (mb->mb_dbstate & DBVOID) || (mb->mb_dbstate & DBCLOSED) ||
                          allowUnclosed;
    if (!accepted) {
      msgn(kMsgNotClosed, {db->pdbname ? db->pdbname : ""});
      forget(ctx);
      dsmUserDisconnect(ctx, 0);
      return -1;
    }
  }
  return 0;
}

void mvDbReleaseAll(int exitFlags) {
  dsmContext** slots = openByUtility.load();
  const size_t count = openSlots.load();
  for (size_t i = 0; i < count; ++i) {
    dsmContext*& slot = slots[i];
    // Forgotten first: a fatal error inside the disconnect re-enters the
    // exit road, which must not release it again.
    dsmContext* ctx = std::exchange(slot, nullptr);
    if (ctx == nullptr || ctx->pdbcontext == nullptr || dbGetShmgone(ctx->pdbcontext)) continue;
    dbcontext* db = ctx->pdbcontext;
    if (usrctl* mine = ctx->pusrctl) {
      recordHangup(ctx);
      dsmUserDisconnect(ctx, exitFlags);
      if (pusrctl == mine) pusrctl = nullptr;
    } else if (!db->envClosed) {
      // Ended inside the connect (its open line could not be written, a
      // signal): the environment is half made and the stack still inside
      // it, so only the lock file it made goes; the database stays as the
      // open left it, for the next open to recover.
      dbunlk(ctx, db);
    }
  }
}

int mvDbClose(dsmContext* ctx, int flags) {
  if (ctx == nullptr || ctx->pdbcontext == nullptr) return 0;
  // The open stays known to the exit road while the changes are written
  // out: a signal or a fatal error there still disconnects the user and
  // takes its lock file away. Forgotten before the disconnect, which is
  // the close's own, and before any return (the context may be deleted
  // next).
  dbcontext* db = ctx->pdbcontext;
  const bool readOnly = flags >= 0 && (static_cast<uint32_t>(flags) & kReadOnly);
  // A write or flush that failed while the close wrote out its changes,
  // or a disconnect that could not close the database cleanly.
  bool failed = false;
  const std::string name = db->pdbname ? db->pdbname : "";
  if (!readOnly) {
    if (ctx->pusrctl == nullptr || db->connections == 0) {
      forget(ctx);
      return 0;
    }
    MSTRBLK* mb = db->pmstrblk;
    if (mb != nullptr && !db->readOnly) {
      if (db->shmemFlag) {
        // Everything the utility changed reaches the disk before the
        // master block says so.
        if (db->pbmpool) bmFlushx(ctx, 1);
        // A failed flush must not be followed by a master block that says
        // closed: the process ends and the next open recovers.
        if (bkioSync(ctx) != 0) dsmFatalMsgnCallBack(ctx, 17251, {"database files", errno});
        mb->mb_langok = 0;
      }
      if (flags != kMvCloseKeepFlags) mb->mb_flags &= kMvCloseKeptFlags;
      if (db->pbmpool && bmFlushMasterblock(ctx) != 0) failed = true;
      // The master block written last reaches the disk too; a failure is
      // reported, not hidden behind a clean exit.
      if (db->shmemFlag && bkioSync(ctx) != 0)
        dsmFatalMsgnCallBack(ctx, 17251, {"database files", errno});
    }
  }
  forget(ctx);
  if (usrctl* mine = ctx->pusrctl) {
    if (dsmUserDisconnect(ctx, kDisconnectClean) != 0) failed = true;
    if (pusrctl == mine) pusrctl = nullptr;
  }
  if (!failed) return 0;
  msgn(kMsgCloseFailed, {name});
  return -1;
}

}  // namespace dak
