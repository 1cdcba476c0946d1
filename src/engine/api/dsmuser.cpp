// Connect, disconnect and the calls on the connected user's slot. The
// connect makes sure an encrypted database's key store can be opened,
// then opens the database (the first connection through a database
// context) or adds a connection (engine/env/dbenv.h). No extension
// services exist, so none are loaded or unloaded.
#include "engine/api/dsmuser.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "crypto/jyks.h"
#include "engine/api/dsmbracket.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/apinesting.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/dbexit.h"
#include "engine/env/latch.h"
#include "engine/env/shpool.h"
#include "engine/env/usrctl.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/alloc.h"

namespace dak {

namespace {

constexpr int kMsgKeyStore = 15568;
constexpr int kMsgPassPhraseRefused = 15569;
constexpr char kConnect[] = "dsmUserSecureConnect";
constexpr int kMsgPassPhraseKept = 15723;
constexpr int kNative = 1;
constexpr int kAccessSql = 2;
constexpr size_t kKeyStoreNameMax = 1024;
constexpr uint8_t kKeyStoreBit = 0x20;     // of master-block byte 261
constexpr uint8_t kNoKeyStoreOk = 0x01;    // of master-block byte 32
constexpr int kBrokerLow = 1;

bool inRange(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }
bool unloadable(int32_t a) { return inRange(a, -512, -449) || inRange(a, -384, -321); }
int userClass(int type) { return type & 0xff00; }

uint8_t masterByte(const MSTRBLK* mb, size_t offset) {
  uint8_t b = 0;
  std::memcpy(&b, reinterpret_cast<const uint8_t*>(mb) + offset, 1);
  return b;
}

// The private latch that serialises the connects of one database context,
// taken for the connect's life (also when a fatal error unwinds it).
struct ConnectLatch {
  dsmContext* ctx;
  int32_t* word;
  ConnectLatch(dsmContext* c, int32_t* w) : ctx(c), word(w) { latPrivLatch(ctx, word); }
  ~ConnectLatch() { latFreePrivLatch(ctx, word); }
  ConnectLatch(const ConnectLatch&) = delete;
  ConnectLatch& operator=(const ConnectLatch&) = delete;
};

// A heap buffer of clear text, zeroed before it is freed.
struct ClearText {
  uint8_t* p = nullptr;
  size_t n = 0;
  ~ClearText() {
    if (!p) return;
    explicit_bzero(p, n);
    dbut_utfree(p);
  }
};

// Asks the key store whether it can be loaded with the caller's pass
// phrase; 0, or the status the connect ends with after its message.
int askKeyStore(dsmContext* ctx, dbcontext* db, dsmConnectContext* cc, const uint8_t* name,
                const MSTRBLK* mb) {
  int32_t answer;
  if (cc->passPhrase) {
    // A length past the record's room is never followed, here nor by the
    // copy below.
    if (dsmPassPhraseFits(ctx, cc->passPhrase, kConnect) != 0) return -1;
    uint32_t length = 0;
    const dsmFieldOut len[] = {{DSM_PP_LENGTH, 4, &length}};
    if (const int rc = dsmPassPhraseFieldsGet(ctx, cc->passPhrase, len, 1); rc != 0) {
      dsmMsgdCallBack(ctx, "%BUnable to determine length, error %l.", {rc});
      return -1;
    }
    ClearText clear;
    clear.n = size_t(length) + 1;
    clear.p = static_cast<uint8_t*>(dbut_utmalloc(uint32_t(clear.n)));
    if (!clear.p) {
      dsmMsgdCallBack(ctx, "%BUnable to allocate, error %l.", {-1});
      return -1;
    }
    const dsmFieldOut text[] = {{DSM_PP_TEXT, int(clear.n), clear.p}};
    if (const int rc = dsmPassPhraseFieldsGet(ctx, cc->passPhrase, text, 1); rc != 0) {
      dsmMsgdCallBack(ctx, "%BUnable to retrieve string, error %l.", {rc});
      return -1;
    }
    const jyksCredential cred{JYKS_CRED_PASSPHRASE, int32_t(length), clear.p};
    answer = jyksKeystoreCanLoad(ctx, name, &cred);
  } else {
    // Neither prompting nor a pass phrase handed over by a parent process
    // exists yet: the key store is asked without credentials, so a
    // database whose key store needs a pass phrase is never opened blind.
    answer = jyksKeystoreCanLoad(ctx, name, nullptr);
  }
  cc->keyStoreStatus = answer;
  if (inRange(answer, -640, -577)) {
    const int cls = userClass(cc->userType);
    if (cls == 0x1B00 || cls == 0x1C00 || cls == 0x1D00) return DSM_S_PASSPHRASE_REFUSED;
    dsmMsgnCallBack(ctx, kMsgPassPhraseRefused, {answer, jyksErrorText(answer)});
    return -1;
  }
  if (answer != 0) {
    dsmMsgnCallBack(ctx, kMsgKeyStore, {answer, jyksErrorText(answer)});
    if (unloadable(answer) && !(masterByte(mb, 32) & kNoKeyStoreOk)) return -1;
  }
  const bool broker = (db->usrType & 0xff) == kBrokerLow;
  if (!broker && !cc->keyStoreFlag && cc->passPhrase) {
    auto* own = static_cast<dsmPassPhrase*>(ctx->ppassPhrase);
    dsmPassPhraseDelete(ctx, &own);
    ctx->ppassPhrase = nullptr;
    dsmPassPhrase* copy = nullptr;
    if (dsmPassPhraseCopy(ctx, cc->passPhrase, &copy, kConnect) != 0) {
      dsmMsgnCallBack(ctx, kMsgPassPhraseKept);
      return -1;
    }
    ctx->ppassPhrase = copy;
  }
  return 0;
}

// The key-store stage of a native database's connect: 0 to go on, or the
// status the connect ends with.
int keyStoreStage(dsmContext* ctx, dbcontext* db, uint32_t flags, dsmConnectContext* cc) {
  if (!cc || db->dbCode != kNative) return 0;
  MSTRBLK local{};
  const MSTRBLK* mb = db->pmstrblk;
  if (!mb) {
    // A structure file a builddb or a create is still making reads short:
    // their own refusal instead of the read's.
    if (dbRebuildRefused(ctx) || dbCreateRefused(ctx)) return -1;
    if (!db->pdbname || bkReadMasterBlock(ctx, db->pdbname, &local, -1) != BKMB_OK) return -1;
    mb = &local;
  }
  if (!(masterByte(mb, 261) & kKeyStoreBit)) return 0;
  cc->keyStoreFlag = (flags & DSM_CONNECT_KEYSTORE_ANY) ? 1 : 0;
  uint8_t name[kKeyStoreNameMax] = {};
  const std::string text = std::string("jyks.intern:") + (db->pdbname ? db->pdbname : "");
  const uint16_t n = uint16_t(std::min(text.size(), kKeyStoreNameMax - 2));
  std::memcpy(name, &n, 2);
  std::memcpy(name + 2, text.data(), n);
  if (cc->keyStoreMode == DSM_KEYSTORE_NOT_OPENED) return 0;
  return askKeyStore(ctx, db, cc, name, mb);
}

// What the bracket does before and after its work, for the connect, which
// has no user slot to check on entry.
struct Armed {
  dsmContext* ctx;
  bool arm;
  explicit Armed(dsmContext* c) : ctx(c), arm(c->exitCallback == nullptr) {
    if (ctx->pdbcontext) ctx->pdbcontext->apiNesting++;
    if (arm) {
      if (ctx->armed++ == 0) ctx->armedThread = std::this_thread::get_id();
      ctx->insideApi = 1;
    }
  }
  void disarm() {
    if (!arm) return;
    arm = false;
    --ctx->armed;
    ctx->insideApi = ctx->armed > 0;
  }
  ~Armed() {
    disarm();
    if (ctx->pdbcontext) ctx->pdbcontext->apiNesting--;
  }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

// After the open: the user's copy of the schema stamp (tag 1000015), so that
// a client caching the schema can tell later whether it changed. Helpers
// that never read schema rows get none, nor does a database without a
// master block or one of temporary tables.
void copySchemaStamp(dsmContext* ctx, const dbcontext* db) {
  usrctl* u = ctx->pusrctl;
  if (!u || db->dbCode == DBTYPE_TEMP || !db->pmstrblk) return;
  const int type = db->usrType;
  const int code = (type >> 8) & 0xff;
  const bool helper = code == 0x02 || code == 0x03 || code == 0x04 || code == 0x05 ||
                      code == 0x06 || code == 0x08;
  if ((type & kBrokerLow) || helper || type == 0x30 || u->uc_usertype == 16) return;
  // An open of the structure file alone has the master block it read but
  // no schema area to read it through.
  bkAreaDesc* schemaArea = nullptr;
  if (bkAreaFtblGet(ctx, DSMAREA_SCHEMA, nullptr, &schemaArea) != 0 || !schemaArea) {
    u->uc_schemaStamp = static_cast<int32_t>(db->pmstrblk->mb_timestamp);
    return;
  }
  uint32_t stamp = 0;
  // A refused read leaves the copy 0: the next comparison sees a change.
  if (bkGetStamp(ctx, &stamp) == 0) u->uc_schemaStamp = static_cast<int32_t>(stamp);
}

void deleteCallersRecord(dsmContext* ctx, dsmConnectContext* cc) {
  if (cc && cc->passPhrase) dsmPassPhraseDelete(ctx, &cc->passPhrase);
}

}  // namespace

int dsmUserSecureConnect(dsmContext* ctx, const char* label, uint32_t flags,
                         dsmConnectContext* cc) {
  if (!ctx || !ctx->pdbcontext) {
    deleteCallersRecord(ctx, cc);
    return DSM_S_INVALID_CONTEXT;
  }
  if (ctx->pusrctl) {
    deleteCallersRecord(ctx, cc);
    return DSM_S_CONNECTED;
  }
  dbcontext* db = ctx->pdbcontext;
  if (flags & DSM_CONNECT_CONVERSION) db->usrType = 0x1200;
  int rc = 0;
  {
    Armed armed(ctx);
    bool counted = false;
    try {
      ConnectLatch latch(ctx, &db->latches[0]);
      db->connections++;
      counted = true;
      // While the count is raised a fatal end that does not come back here
      // closes the half-made environment itself (dbCloseCutShortOpen).
      struct Opening {
        dsmContext* before;
        explicit Opening(dsmContext* c) : before(dbSetOpening(c)) {}
        ~Opening() { dbSetOpening(before); }
        Opening(const Opening&) = delete;
        Opening& operator=(const Opening&) = delete;
      } opening(ctx);
      rc = keyStoreStage(ctx, db, flags, cc);
      if (rc != 0) {
        // Nothing was opened: the count raised above goes back down.
        db->connections--;
      } else {
        // Both lower the count again themselves when they fail.
        rc = db->connections == 1 ? dbenv(ctx, label, flags, cc) : dbenv3(ctx, cc);
        if (rc == 0) copySchemaStamp(ctx, db);
      }
      counted = false;
    } catch (const dbExitReturn&) {
      armed.disarm();
      if (counted) dbUserDisconnect(ctx, 2);
      rc = dsmEntryProcessError(ctx, DSM_S_FATAL, "dsmUserSecureConnect");
    } catch (const std::bad_alloc&) {
      // An open that found no memory ends as a fatal one: the half-made
      // environment is closed, its lock file removed, and the caller's
      // own failure road runs.
      dsmMsgnCallBack(ctx, kDsmMsgNoMemory);
      armed.disarm();
      if (counted) dbUserDisconnect(ctx, 2);
      rc = dsmEntryProcessError(ctx, DSM_S_FATAL, "dsmUserSecureConnect");
    }
    if ((db->accessEnv & kAccessSql) || (userClass(db->usrType) >= 0x0900 &&
                                         userClass(db->usrType) <= 0x0C00) ||
        userClass(db->usrType) == 0x1100)
      p_dsmContext = ctx;
    if (rc != 0 && rc != DSM_S_FATAL && db->dbCode == kNative) rc = -1;
    deleteCallersRecord(ctx, cc);
    dsmThreadSafeExit(ctx);
  }
  return rc;
}

int dsmUserDisconnect(dsmContext* ctx, int status) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  dbcontext* db = ctx->pdbcontext;
  Armed armed(ctx);
  int rc;
  try {
    rc = dsmThreadSafeEntry(ctx);
    if (rc == DSM_S_SUCCESS || rc == DSM_S_USER_DISCONNECTING || rc == DSM_S_CTRLC) {
      dsmThreadSafeExit(ctx);
      rc = dbUserDisconnect(ctx, status);
      ctx->pusrctl = nullptr;
      if (db && (db->accessEnv & kAccessSql)) p_dsmContext = p1dsmContext;
    } else if (rc != DSM_S_SHUTTING_DOWN) {
      rc = dsmEntryProcessError(ctx, rc, "dsmUserDisconnect");
      dsmThreadSafeExit(ctx);
    }
  } catch (const dbExitReturn&) {
    armed.disarm();
    rc = dsmEntryProcessError(ctx, DSM_S_FATAL, "dsmUserDisconnect");
    dsmThreadSafeExit(ctx);
  }
  return rc;
}

int dsmUserSetName(dsmContext* ctx, const char* name, uint64_t* destination) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  return dsmBracket(ctx, "dsmUserSetName", [&]() -> dsmStatus_t {
    if (!destination) return -1;
    latlatch(ctx, MTL_USR);
    const int rc = fillstr(ctx, name ? name : "", destination);
    latunlatch(ctx, MTL_USR);
    if (rc != 0) return -1;
    usrctl* u = ctx->pusrctl;
    if (u && destination == &u->uc_qname)
      u->uc_qusrnam = static_cast<const char*>(shmQPtoP(ctx, u->uc_qname));
    return 0;
  });
}

int dsmUserAdminStatus(dsmContext* ctx, int32_t index, dsmUserAdminStatusRec* out) {
  if (!ctx || !out) return DSM_S_INVALID_CONTEXT;
  // A context without a user may outlive the environment, and with it the
  // slot table its database context still names.
  if (!ctx->pusrctl) return DSM_S_USER_NOT_OWNER;
  usrctl* slots = dbUsrctlTable(ctx);
  const dbcontext* db = ctx->pdbcontext;
  const int32_t n = db && db->pdbpub ? db->pdbpub->totalUsers : 0;
  if (!slots || index < 0 || index >= n) return DSM_S_USER_NOT_OWNER;
  const usrctl& u = slots[index];
  out->userNumber = u.uc_usrnum;
  out->statusCode = u.uc_statObjectType;
  out->values[0] = u.uc_statObjectId;
  out->values[1] = u.uc_statState;
  out->values[2] = u.uc_statCounter;
  out->values[3] = u.uc_statTarget;
  std::memcpy(out->text, u.uc_statOperation, sizeof out->text);
  return 0;
}

int dsmUserGetERO(dsmContext* ctx, uint8_t* out) {
  if (!ctx || !ctx->pdbcontext || !out) return -1;
  dbcontext* db = ctx->pdbcontext;
  usrctl* u = db->p1usrctl;
  if (!u) return -1;
  const dbApiNesting nesting(db);
  const int locked = latPrivFastLock(ctx, &u->uc_fastLock, 1);
  *out = u->uc_ero;
  if (locked) latFreePrivFastLock(ctx, &u->uc_fastLock);
  return 0;
}

int dsmUserSetRemoteAddr(dsmContext* ctx, int32_t length, const char* address) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  return dsmBracket(ctx, "dsmUserSetRemoteAddr", [&]() -> dsmStatus_t {
    // The record holds 128 bytes: a longer address is refused, never cut
    // or written past the record.
    if (length < 0 || length > DSM_REMOTE_ADDR_MAX || (length > 0 && !address))
      return DSM_S_FIELD_LENGTH;
    usrctl* u = ctx->pusrctl;
    auto* rec = static_cast<uint8_t*>(shmQPtoP(ctx, u->uc_qclientAddr));
    if (!rec) {
      rec = static_cast<uint8_t*>(stRentIt(ctx, dbTablePool(ctx), 4 + DSM_REMOTE_ADDR_MAX, 0));
      if (!rec) return DSM_S_NO_STORAGE;
      std::memset(rec, 0, 4 + DSM_REMOTE_ADDR_MAX);
      u->uc_qclientAddr = shmPtoQP(ctx, rec);
    }
    const uint32_t n = uint32_t(length);
    std::memcpy(rec, &n, 4);
    std::memset(rec + 4, 0, DSM_REMOTE_ADDR_MAX);
    if (n) std::memcpy(rec + 4, address, n);
    return 0;
  });
}

}  // namespace dak
