// The forced-access question: dbusAskForce, upAskForce and the answer test.
#include "driver/askforce.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/dbctl.h"
#include "driver/dbentset.h"
#include "driver/exit.h"
#include "driver/msg.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "runtime/timer.h"

namespace dak {

namespace {

// Reads one line from standard input into `buf` (at most kAnswerMax
// characters kept, the rest of the line consumed). False at end of input
// before any character, on a read error, or when control-C interrupted it.
bool readAnswer(char* buf) {
  size_t n = 0;
  bool any = false;
  for (;;) {
    char c;
    const ssize_t got = ::read(0, &c, 1);
    if (got < 0) {
      // A signal that only reports (the trace) leaves the question open.
      if (errno == EINTR && !(intflag & (INTFLAG_CTLC | INTFLAG_SOFT))) continue;
      return false;
    }
    if (got == 0) break;
    any = true;
    if (c == '\n') break;
    if (n < static_cast<size_t>(kAnswerMax)) buf[n++] = c;
  }
  buf[n] = '\0';
  return any;
}

}  // namespace

int forceAnswerAccepted(const char* line) {
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  size_t len = std::strlen(p);
  while (len > 0 && (p[len - 1] == ' ' || p[len - 1] == '\t' || p[len - 1] == '\r')) --len;
  return len == 1 && (p[0] == 'y' || p[0] == 'Y') ? 1 : 0;
}

void upAskForce() {
  msgn(6260);
  msgn(6261);
  msgn(6262);
  msgn(6263);
  char line[kAnswerMax + 1];
  if (!readAnswer(line) || !forceAnswerAccepted(line)) {
    msgn(6264);
    drexit(kExitNormal, 2);
  }
  if (dbctl* b = curdbctl()) {
    b->confirmForce = 1;
    dbUpdateEntctlConfirmForce(b->engineContext, 1);
  }
}

int dbusAskForce(dsmContext* ctx, dbutlctx*) {
  const auto* e = ctx ? static_cast<const dbcontext*>(ctx->pdbcontext) : nullptr;
  if (e && e->force) upAskForce();
  return 0;
}

}  // namespace dak
