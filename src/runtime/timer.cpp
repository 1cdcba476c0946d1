// The timer list on the single process alarm, the plain waits, and the
// interrupt word with its queries. The list is changed by ordinary code
// (utevt, utcncel) and by the SIGALRM handler (utalsig); ordinary code
// cancels the alarm and fires what is due itself before touching the list,
// so the handler never sees a list half changed.
#include "runtime/timer.h"

#include "driver/absent/absent.h"
#include "runtime/globals.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace dak {

timrctl _timrctl{};
timrctl* const p_timrctl = &_timrctl;

volatile int16_t intflag = 0;

namespace {

// The record a routine works on: the one given, else the process's own;
// before the process record exists (early start-up, a signal) a resting
// record of the module stands in, so the interrupt routines always work.
pvm_context* rec(pvm_context* pv) {
  if (pv) return pv;
  if (pg_pvm) return pg_pvm;
  static pvm_context resting{};
  return &resting;
}

// Statistics mode: bit 0x02 of the record's statistics switch ("-yc").
bool statsMode(pvm_context* pv) { return (pv->stats & 0x02) != 0; }

constexpr int16_t kIntBits = INTFLAG_CTLC | INTFLAG_SOFT;

void ensureEnd() {
  if (!_timrctl.end) _timrctl.end = _timrctl.ent + _timrctl.count;
}

// Removes entry `i`, moving the ones after it down.
void removeAt(int i) {
  for (int j = i; j + 1 < _timrctl.count; ++j) _timrctl.ent[j] = _timrctl.ent[j + 1];
  --_timrctl.count;
  _timrctl.end = _timrctl.ent + _timrctl.count;
}

// Cancels the alarm and gives what remained of it to the first entry; when
// nothing remained the due timers fire now.
void stopAlarm() {
  unsigned left = ::alarm(0);
  _timrctl.ent[0].secs = static_cast<int32_t>(left);
  if (left == 0) utalsig(0);
}

}  // namespace

int utevt(int secs, volatile char* flag) {
  ensureEnd();
  if (secs <= 0) {
    *flag = 1;
    return UT_TIMER_ZERO;
  }
  if (_timrctl.count >= kMaxTimers) return UT_TIMER_FULL;
  if (_timrctl.count > 0) stopAlarm();

  int n = _timrctl.count;
  int32_t sum = 0;
  int pos = n;
  int32_t delta = 0;
  for (int i = 0; i < n; ++i) {
    int32_t before = sum;
    sum += _timrctl.ent[i].secs;
    if (sum >= secs) {
      _timrctl.ent[i].secs = sum - secs;
      pos = i;
      delta = secs - before;
      break;
    }
  }
  if (pos == n) delta = secs - sum;
  for (int j = n; j > pos; --j) _timrctl.ent[j] = _timrctl.ent[j - 1];
  _timrctl.ent[pos] = {delta, flag};
  ++_timrctl.count;
  _timrctl.end = _timrctl.ent + _timrctl.count;
  ::alarm(static_cast<unsigned>(_timrctl.ent[0].secs));
  return 0;
}

void utcncel(volatile char* flag) {
  ensureEnd();
  if (_timrctl.count == 0) return;
  stopAlarm();
  for (int i = 0; i < _timrctl.count; ++i) {
    if (_timrctl.ent[i].flag != flag) continue;
    int32_t secs = _timrctl.ent[i].secs;
    if (i + 1 < _timrctl.count) _timrctl.ent[i + 1].secs += secs;
    removeAt(i);
    break;
  }
  if (_timrctl.count > 0) ::alarm(static_cast<unsigned>(_timrctl.ent[0].secs));
}

int utalsig(int rearm) {
  ensureEnd();
  if (_timrctl.count == 0) return 0;
  _timrctl.ent[0].secs = 0;
  while (_timrctl.count > 0 && _timrctl.ent[0].secs == 0) {
    *_timrctl.ent[0].flag = 1;
    removeAt(0);
  }
  if (rearm && _timrctl.count > 0)
    return static_cast<int>(::alarm(static_cast<unsigned>(_timrctl.ent[0].secs)));
  return _timrctl.count > 0 ? 1 : 0;
}

int dbut_utalsig(int rearm) { return utalsig(rearm); }

// ---- waits -----------------------------------------------------------------

void utwait(volatile char* flag) {
  if (*flag) return;
  // Signals are blocked between the test and the wait, so one that sets the
  // flag in between cannot be lost (pause() would then sleep for ever).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  while (!*flag) sigsuspend(&old);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void utsleep(int secs) {
  if (secs > 0) ::sleep(static_cast<unsigned>(secs));
}

void utsleepdll(int secs) { utsleep(secs); }

void utnap(int ms) {
  if (ms > 0) ::poll(nullptr, 0, ms);
}

// ---- the interrupt word ------------------------------------------------------

void utsetctlc(pvm_context*) { intflag = static_cast<int16_t>(intflag | INTFLAG_CTLC); }
void utsctlc() { utsetctlc(nullptr); }
void dbut_utsctlc() { intflag = static_cast<int16_t>(intflag | INTFLAG_CTLC); }

void utsetsoftctlc(pvm_context*) { intflag = static_cast<int16_t>(intflag | INTFLAG_SOFT); }
void utssoftctlc() { utsetsoftctlc(nullptr); }
void dbut_utssoftctlc() { intflag = static_cast<int16_t>(intflag | INTFLAG_SOFT); }

void utsetRealsoftctlc(pvm_context* pv) {
  pv = rec(pv);
  if (statsMode(pv))
    pv->intPendStats = 1;
  else
    utsetsoftctlc(pv);
}
void utRealsoftctlc() { utsetRealsoftctlc(nullptr); }

void utunsetctlc(pvm_context* pv) {
  intflag = static_cast<int16_t>(intflag & ~kIntBits);
  rec(pv)->intPendStats = 0;
}
void utuctlc() { utunsetctlc(nullptr); }

void utectlc() { intflag = static_cast<int16_t>(intflag & INTFLAG_CTLC); }

int utqryctlc(pvm_context* pv) {
  pv = rec(pv);
  if (pv->intSuspend) return 0;
  if (pv->stopChecker) pv->stopChecker(pv->stopCheckerArg, 0, 0);
  if (statsMode(pv)) {
    if (pv->intPendStats) {
      pv->intPendStats = 0;
      crstats();
      return 0;
    }
  }
  return intflag & kIntBits;
}
int utqctlc() { return utqryctlc(nullptr); }

int utqsoftctlc(pvm_context* pv) {
  if (rec(pv)->intSuspend || (intflag & INTFLAG_CTLC)) return 0;
  return intflag & INTFLAG_SOFT;
}

int utpeekctlc(pvm_context* pv, long value1, long value2) {
  int bits = intflag & kIntBits;
  if (bits) return bits;
  pv = rec(pv);
  if (pv->stopChecker) pv->stopChecker(pv->stopCheckerArg, value1, value2);
  return intflag & kIntBits;
}
int utpctlc(long value1, long value2) { return utpeekctlc(nullptr, value1, value2); }

int dbut_utpctlc() { return intflag & kIntBits; }

void utsuspendctlc(pvm_context* pv) { ++rec(pv)->intSuspend; }
void utenablectlc(pvm_context* pv) {
  pv = rec(pv);
  if (pv->intSuspend > 0) --pv->intSuspend;
}

void utset_xrej(pvm_context* pv) { rec(pv)->xrej = 1; }
void utsetxrej() { utset_xrej(nullptr); }
void utclrxrej(pvm_context* pv) { rec(pv)->xrej = 0; }
int utqxrej(pvm_context* pv) { return rec(pv)->xrej; }

void utregstopchker(pvm_context* pv, UtStopChecker fn, void* arg) {
  pv = rec(pv);
  pv->stopChecker = fn;
  pv->stopCheckerArg = arg;
}
void utregstopchecker(UtStopChecker fn, void* arg) { utregstopchker(nullptr, fn, arg); }

}  // namespace dak
