// STANDIN: the client layer's connect and the native interface's connect
// and session end before subsystem 11 exists. `fdcon` keeps a small table of
// connected databases (no interface vectors: only the native type), and
// `dakcon` does the least of the native connect: the block joins the
// native chain, its storage-manager context (made at start-up with the
// start-up parameters as tags) connects its user through
// `dsmUserSecureConnect` with a connect context carrying the user type and
// the pass-phrase request. It loads no language tables, builds no schema
// cache, reads no audit, option or MAC-key settings and writes no audit
// events. `dakdsc` and `dakend` disconnect the user with the code given;
// the driver's exit passes its flags, whose bit 8 closes the before-image
// log cleanly, so an ordinary end never leaves the database looking
// crashed. The control blocks stay the driver's to free.
#include "client/fdcon.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "driver/dbctl.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/usrctl.h"
#include "runtime/msg/msg.h"
#include "runtime/strcase.h"

namespace dak {

namespace {

constexpr int kMsgNoEntry = 1415;
constexpr int kMsgNoInterface = 1416;
constexpr int kMsgNoDbName = 940;
constexpr int kMsgCcCreate = 15660;
constexpr int kMsgCcFields = 15661;
constexpr int kMsgPassPhraseText = 15662;
constexpr int kMsgPassPhraseRefused = 15271;
constexpr uint16_t kCondbNative = 0x0400;
constexpr int kEndClean = 8;  // the disconnect code that closes the log cleanly

struct FdEntry {
  bool inUse = false;
  dbctl* block = nullptr;
  fdconEntry* entry = nullptr;
};
// The dispatch entries (the last one is kept for the temp-table database).
std::array<FdEntry, 32> fdtbl;
// The native chain: blocks with a native connection, newest first.
std::vector<dbctl*> nativeChain;

bool isNative(const char* type) { return !type || !*type || stbcmp(type, "QUORVANE") == 0; }

void unchain(dbctl* b) { std::erase(nativeChain, b); }

// Disconnects the block's user with `code` when it has one and its
// environment is still there.
void disconnectUser(dbctl* b, int code) {
  dsmContext* ctx = b ? b->storageContext : nullptr;
  if (!ctx || !ctx->pusrctl) return;
  if (!dbGetShmgone(ctx->pdbcontext)) dsmUserDisconnect(ctx, code);
  b->usrctl = dbGetUserctl(ctx);
  if (pusrctl && !b->usrctl) pusrctl = nullptr;
}

}  // namespace

int dakcon(dbctl* b, fdconEntry* entry, const char* userText, uint32_t mode, int* status) {
  nativeChain.insert(nativeChain.begin(), b);
  auto fail = [&] {
    dakdsc(b, kEndClean);
    return kFdRefused;
  };
  if (!b->dbName || !*b->dbName) {
    msgn(kMsgNoDbName);
    return fail();
  }
  dsmContext* ctx = b->storageContext;
  dbcontext* e = b->engineContext;
  if (!ctx || !e) return fail();
  dsmConnectContext* cc = nullptr;
  if (int rc = dsmConnectContextCreate(ctx, &cc); rc != 0) {
    msgn(kMsgCcCreate, {rc});
    return fail();
  }
  const char* text = b->keyStorePassPhrase;
  const bool hasText = text && *text;
  const uint8_t ask = (b->passPhrase || hasText) ? 1 : 0;
  const int16_t userType = static_cast<int16_t>(e->usrType);
  const dsmConnectField fields[] = {{DSM_CC_PROMPT, 1, &ask}, {DSM_CC_USERTYPE, 2, &userType}};
  if (int rc = dsmConnectContextFieldsSet(ctx, cc, fields, 2); rc != 0) {
    msgn(kMsgCcFields, {rc});
    dsmConnectContextDelete(ctx, &cc);
    return fail();
  }
  if (hasText) {
    const dsmConnectField pp[] = {
        {DSM_CC_PASSPHRASE_TEXT, static_cast<int>(std::strlen(text)), text}};
    if (int rc = dsmConnectContextFieldsSet(ctx, cc, pp, 1); rc != 0) {
      msgn(kMsgPassPhraseText, {rc});
      dsmConnectContextDelete(ctx, &cc);
      return fail();
    }
  }
  const int rc = dsmUserSecureConnect(ctx, userText ? userText : "", mode, cc);
  dsmConnectContextDelete(ctx, &cc);
  if (rc != 0) {
    if (rc == DSM_S_PASSPHRASE_REFUSED) msgn(kMsgPassPhraseRefused);
    return fail();
  }
  pusrctl = ctx->pusrctl;
  b->usrctl = ctx->pusrctl;
  if (entry) entry->flags |= kCondbNative;
  if (status) *status = 0;
  return 0;
}

void dakdsc(dbctl* b, int code) {
  if (!b) return;
  disconnectUser(b, code);
  unchain(b);
}

void dakend(int flags) {
  while (!nativeChain.empty()) {
    dbctl* b = nativeChain.front();
    disconnectUser(b, flags);
    unchain(b);
  }
  for (FdEntry& f : fdtbl) f = FdEntry{};
}

int fdcon(dbctl* b, fdconEntry* entry, const char* userText, uint32_t mode, int* status) {
  if (!b || !entry) return kFdRefused;
  int candidate = -1;
  int freeCount = 0;
  bool tempConnected = false;
  for (size_t n = 0; n < fdtbl.size(); ++n) {
    const FdEntry& f = fdtbl[n];
    if (!f.inUse) {
      ++freeCount;
      if (candidate < 0) candidate = static_cast<int>(n);
      continue;
    }
    if (f.entry && f.entry->typeName && stbcmp(f.entry->typeName, "QUORVANET") == 0)
      tempConnected = true;
    if (f.entry && f.entry->logicalName && entry->logicalName &&
        stbcmp(f.entry->logicalName, entry->logicalName) == 0)
      return kFdConnected;
  }
  const bool temp = entry->typeName && stbcmp(entry->typeName, "QUORVANET") == 0;
  // The last free entry is kept for the temp-table database.
  if (freeCount == 1 && !tempConnected && !temp) candidate = -1;
  if (candidate < 0) {
    msgn(kMsgNoEntry);
    return kFdNoEntry;
  }
  if (!isNative(entry->typeName)) {
    msgn(kMsgNoInterface, {entry->typeName});
    return kFdUnknownType;
  }
  FdEntry& f = fdtbl[static_cast<size_t>(candidate)];
  f = FdEntry{true, b, entry};
  entry->dbNumber = static_cast<int16_t>(candidate);
  int own = 0;
  const int rc = dakcon(b, entry, userText, mode, status ? status : &own);
  if (rc < 0) {
    f = FdEntry{};
    entry->dbNumber = -1;
    return rc;
  }
  return candidate;
}

void fddsc(int n) {
  if (n < 0 || n >= static_cast<int>(fdtbl.size()) || !fdtbl[static_cast<size_t>(n)].inUse) return;
  FdEntry& f = fdtbl[static_cast<size_t>(n)];
  dakdsc(f.block, kEndClean);
  f = FdEntry{};
}

}  // namespace dak
