// STANDIN: user security before subsystem 19 exists. A command that opened
// no database has no user table to check against, so its session admits
// the operating-system user as the real layer does without a database; a
// session over an opened database cannot be made yet and is refused with
// message 17003 left in the message area, so no command runs unchecked.
// The resource names follow the final command codes.
#include "security/aa.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "runtime/msg/msg.h"
#include "driver/commands/utlctx.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"

namespace dak {

namespace {

constexpr int kAaBadArgs = -20103;
constexpr int kAaRefused = -1;

struct Session {
  bool open = false;
  bool authenticated = false;
  aaMessageArea area;
};

// The utility context of the context's engine context, where the session's
// message area is published.
dbutlctx* engineUtility(dsmContext* ctx) {
  auto* e = ctx ? static_cast<dbcontext*>(ctx->pdbcontext) : nullptr;
  return e ? e->putilctx : nullptr;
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
  if (!(flags & kAaNoDatabase)) {
    char text[512];
    msgp(0, 17003, text);
    s.area.kind = 2;
    s.area.text = text;
    return kAaRefused;
  }
  s.open = true;
  return 0;
}

int aaUserAuthenticate(dsmContext* ctx, const char*, const char*, const char*, int, int,
                       int, int) {
  auto it = sessions().find(ctx);
  if (it == sessions().end() || !it->second.open) return kAaRefused;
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
