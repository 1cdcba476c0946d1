// STANDIN: user security before subsystem 19 exists. A command that opened
// no database has no user table to check against, so its session admits
// the operating-system user as the real layer does without a database; so
// does a session over an opened database that has no user rows (no _User
// table, or one whose primary index holds no entry: the operating-system
// user is then the database's user) when no user name was given. A
// database with user rows cannot be checked yet (their passwords and
// domains are not read) and is refused with message 17003 left in the
// message area, so no command runs unchecked; so is a user name given to
// any command that connected a database, also one that only reads it in an
// environment of its own and checks no user row.
// The resource names follow the final command codes.
#include "security/aa.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "runtime/msg/msg.h"
#include "driver/commands/utlctx.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/api/dsmcursor.h"
#include "engine/api/dsmobject.h"
#include "engine/index/cxbtree.h"
#include "engine/index/keyformat.h"
#include "engine/record/om.h"

namespace dak {

namespace {

constexpr int kAaBadArgs = -20103;
constexpr int kAaRefused = -1;

struct Session {
  bool open = false;
  bool authenticated = false;
  bool overDatabase = false;  // a database is connected: only the system user passes
  aaMessageArea area;
};

// The utility context of the context's engine context, where the session's
// message area is published.
dbutlctx* engineUtility(dsmContext* ctx) {
  auto* e = ctx ? static_cast<dbcontext*>(ctx->pdbcontext) : nullptr;
  return e ? e->putilctx : nullptr;
}

// 1 when the opened database has no user row: no _User table (table -5),
// or nothing in its primary unique index (0, over _Userid and the domain),
// so nobody but the operating-system user can be checked. Anything the
// look-up cannot answer counts as rows, which refuses.
bool withoutUserRows(dsmContext* ctx) {
  constexpr int32_t kUserTable = -5;
  constexpr int kUserIndex = 0;
  constexpr int kNoObjectRow = -1215;
  if (!ctx || !ctx->pusrctl) return false;
  int64_t rowid = 0;
  const int object = omGetObjectRowId(ctx, DSMOBJECT_MIXTABLE, kUserTable, &rowid);
  if (object == kNoObjectRow) return true;
  if (object != 0) return false;
  auto low = std::make_unique<dsmKey>();
  auto high = std::make_unique<dsmKey>();
  if (keyBracketBuild(1, ctx, kUserIndex, 0, KEY_WHOLE, nullptr, nullptr, kKeyBufferRoom, low.get(),
                      kKeyBufferRoom, high.get()) != 0)
    return false;
  cxCursorId id = -1;
  if (dsmCursorCreate(ctx, kUserTable, kUserIndex, &id, 0) != 0) return false;
  int32_t table = 0;
  const int found = dsmCursorFind(ctx, &id, low.get(), high.get(), 0, 1, 0, &table, &rowid, nullptr);
  dsmCursorDelete(ctx, &id, 0);
  return found == CX_END || found == CX_NOT_FOUND;
}

std::map<const dsmContext*, Session>& sessions() {
  static std::map<const dsmContext*, Session> s;
  return s;
}

}  // namespace

int aaInitialize(dsmContext* ctx, const char*, unsigned flags, void*) {
  if (!ctx) return kAaBadArgs;
  Session& s = sessions()[ctx];
  s = Session{};
  if (dbutlctx* u = engineUtility(ctx)) u->securityMessages = &s.area;
  if (!(flags & kAaNoDatabase) && !withoutUserRows(ctx)) {
    char text[512];
    msgp(0, 17003, text);
    s.area.kind = 2;
    s.area.text = text;
    return kAaRefused;
  }
  s.open = true;
  // A command that only reads its database in an environment of its own
  // (a copy's source among them) starts without checking user rows, but a
  // database is connected all the same: a user name given to it could
  // only be taken unchecked, so it is refused as over any database.
  s.overDatabase = !(flags & kAaNoDatabase) || ctx->pusrctl != nullptr;
  return 0;
}

int aaUserAuthenticate(dsmContext* ctx, const char*, const char* user, const char*, int, int,
                       int, int) {
  auto it = sessions().find(ctx);
  if (it == sessions().end() || !it->second.open) return kAaRefused;
  if (it->second.overDatabase && user && *user) {
    char text[512];
    msgp(0, 17003, text);
    it->second.area.kind = 2;
    it->second.area.text = text;
    return kAaRefused;
  }
  it->second.authenticated = true;
  return 0;
}

int aaResourceNameBuildFromDbutil(dsmContext* ctx, const dbutlctx* u, char* buf, size_t len,
                                  void*) {
  if (!ctx || !u || !buf || len == 0) return kAaBadArgs;
  const char* name = "_db";
  std::string built;
  switch (u->tableCode) {
    case 46:
    case 56:
      built = std::string("_db.tbl.") + (u->operand1.has() ? u->operand1.get() : "");
      name = built.c_str();
      break;
    case 90:
      built = std::string("_db.area.") + (u->operand1.has() ? u->operand1.get() : "");
      name = built.c_str();
      break;
    case 135:
    case 136:
      name = "_db.tbl.aud._aud-audit-data";
      break;
    default:
      break;
  }
  if (std::strlen(name) >= len) return kAaBadArgs;
  std::snprintf(buf, len, "%s", name);
  return 0;
}

int aaUserCheckAccess(dsmContext* ctx, int, const char* resource, const char* action, void*) {
  auto it = sessions().find(ctx);
  if (it == sessions().end() || !it->second.authenticated || !resource || !action)
    return kAaRefused;
  return 0;
}

int aaUserLogout(dsmContext* ctx, int, int, int) {
  auto it = sessions().find(ctx);
  if (it == sessions().end() || !it->second.open) return kAaRefused;
  it->second.authenticated = false;
  return 0;
}

void aaShutdown(dsmContext* ctx, int) {
  auto it = sessions().find(ctx);
  if (it == sessions().end()) return;
  // The utility context must not keep pointing at the freed area.
  if (dbutlctx* u = engineUtility(ctx); u && u->securityMessages == &it->second.area)
    u->securityMessages = nullptr;
  sessions().erase(it);
}

aaMessageArea* aaMessages(dsmContext* ctx) {
  auto it = sessions().find(ctx);
  if (it == sessions().end() || it->second.area.kind == 0) return nullptr;
  return &it->second.area;
}

}  // namespace dak
