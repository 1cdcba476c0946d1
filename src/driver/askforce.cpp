// The forced-access question: dbusAskForce, upAskForce and the answer test.
#include "driver/askforce.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/dbctl.h"
#include "driver/dbentset.h"
#include "driver/drexit.h"
#include "runtime/alloc.h"
#include "runtime/msg/msg.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "runtime/timer.h"

namespace dak {

namespace {

constexpr int kPollStepMs = 200;

// Set by an interrupt (SIGINT) since the question was asked.
bool interrupted() { return (intflag & (INTFLAG_CTLC | INTFLAG_SOFT)) != 0; }

// Reads one line from standard input into `buf`: up to its line end or
// its kAnswerMax-th character, whichever comes first, and nothing past it.
// An input that never ends a line (/dev/zero, a writer that sends no line
// end and stays) would otherwise be read for ever. False at end of input
// before any character, on a read error, or when an interrupt arrived. The
// wait polls in short steps so an interrupt that lands just before a read
// is seen too; other signals (the trace of SIGUSR1) leave it waiting.
bool readAnswer(char* buf) {
  size_t n = 0;
  bool any = false;
  while (n < static_cast<size_t>(kAnswerMax)) {
    if (interrupted()) return false;
    // The wait touches no heap: what a signal left for the end of the next
    // heap call (the trace dump of SIGCONT) runs here, not after the answer.
    ut_heapSignalsRunWaiting();
    struct pollfd in = {0, POLLIN, 0};
    const int ready = ::poll(&in, 1, kPollStepMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) return false;
    char c;
    const ssize_t got = ::read(0, &c, 1);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (got == 0) break;
    any = true;
    if (c == '\n') break;
    buf[n++] = c;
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
  // Only an interrupt that comes while the question waits counts.
  utuctlc();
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
