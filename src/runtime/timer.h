// Timers on the one process alarm, the three plain waits, and the
// process-wide interrupt word that long-running loops poll.
//
// Timer list contract (`_timrctl`): at most 20 pending timers ordered by
// expiry. The first entry's seconds count from the last arming of the alarm;
// every later entry's seconds count from the expiry of the entry before it
// (timers of 5, 10 and 15 seconds are stored as 5, 5, 5). The head is armed
// with `alarm`; the SIGALRM handler calls `utalsig`, which sets the flag byte
// of every timer that has run out to 1. A flag byte must outlive its timer,
// and the caller clears it before arming. The list and the waits serve the
// main thread only.
//
// Interrupt word `intflag`: bit 0x02 control-C (set from SIGINT), bit 0x10
// soft interrupt (stop at the next check). Set from signal handlers, read by
// plain loads; a bit stays until a caller clears it.
//
// Names with a `pvm_context*` argument work on that process record (null:
// the process's own); their twins without one use the process's record; the
// `dbut_` names work on `intflag` alone.
#pragma once

#include <cstdint>

namespace dak {

struct pvm_context;  // the process record (globals.h)

// ---- codes -------------------------------------------------------------

inline constexpr int UT_TIMER_FULL = -30010;  // 20 timers already pending
inline constexpr int UT_TIMER_ZERO = -30011;  // 0 seconds: flag raised at once

inline constexpr int kMaxTimers = 20;

// ---- the timer list ----------------------------------------------------

struct timrent {
  int32_t secs;          // seconds after the entry before (or the arming)
  volatile char* flag;   // set to 1 when the timer runs out
};

struct timrctl {
  int16_t count;             // pending timers
  timrent* end;              // first free entry (null until first use)
  timrent ent[kMaxTimers];   // ordered by expiry
};

extern timrctl _timrctl;
extern timrctl* const p_timrctl;

// Arms a timer of `secs` seconds on `flag`: 0, UT_TIMER_FULL (nothing
// changed) or UT_TIMER_ZERO (the flag is set at once).
int utevt(int secs, volatile char* flag);
// Removes the pending timer of `flag`; due timers fire first.
void utcncel(volatile char* flag);
// Fires every timer due now. With `rearm` non-zero and timers left the
// alarm is armed for the next one and its previous remaining time returned;
// otherwise the result is 1 when timers remain, 0 when none do.
// Safe to call from the SIGALRM handler.
int utalsig(int rearm);
int dbut_utalsig(int rearm);

// ---- waits ---------------------------------------------------------------

// Returns once `*flag` is non-zero, sleeping until signals arrive.
void utwait(volatile char* flag);
// One sleep of `secs` seconds (0: none); a signal ends it early.
void utsleep(int secs);
void utsleepdll(int secs);
// One wait of `ms` milliseconds (0: none); a signal ends it early.
void utnap(int ms);

// ---- the interrupt word ---------------------------------------------------

inline constexpr int16_t INTFLAG_CTLC = 0x02;
inline constexpr int16_t INTFLAG_SOFT = 0x10;

// Written from signal handlers, read by the main thread.
extern volatile int16_t intflag;

// The stop checker: called by the interrupt queries, it may set the bits.
// `utpeekctlc` hands it the two values of its caller; the other queries 0, 0.
using UtStopChecker = void (*)(void* arg, long value1, long value2);

void utsetctlc(pvm_context* pv);  // sets 0x02
void utsctlc();
void dbut_utsctlc();
void utsetsoftctlc(pvm_context* pv);  // sets 0x10
void utssoftctlc();
void dbut_utssoftctlc();
// In statistics mode (bit 0x02 of the record's statistics switch) sets the
// pending-statistics bit, else 0x10.
void utsetRealsoftctlc(pvm_context* pv);
void utRealsoftctlc();
// Clears 0x02, 0x10 and the pending-statistics bit.
void utunsetctlc(pvm_context* pv);
void utuctlc();
// Clears every bit but 0x02.
void utectlc();

// The interrupt bits 0x12 after running the stop checker; 0 while queries
// are suspended, and 0 in statistics mode (a pending-statistics request is
// served instead).
int utqryctlc(pvm_context* pv = nullptr);
int utqctlc();
// 0x10, or 0 when control-C is set or queries are suspended.
int utqsoftctlc(pvm_context* pv);
// The interrupt bits 0x12; the stop checker runs only when none is set.
int utpeekctlc(pvm_context* pv, long value1, long value2);
int utpctlc(long value1, long value2);
// The interrupt bits 0x12: no checker, no suspension.
int dbut_utpctlc();
// Whether an interrupt (control-C, SIGINT) asked the command to stop: the
// long utilities look at it between two steps that each leave their files
// whole, and stop there.
inline bool utStopRequested() { return (dbut_utpctlc() & (INTFLAG_CTLC | INTFLAG_SOFT)) != 0; }

// Raise and lower the suspension counter.
void utsuspendctlc(pvm_context* pv);
void utenablectlc(pvm_context* pv);

// The x-reject flag.
void utset_xrej(pvm_context* pv);
void utsetxrej();
void utclrxrej(pvm_context* pv);
int utqxrej(pvm_context* pv);

// Registers the stop checker (null removes it).
void utregstopchker(pvm_context* pv, UtStopChecker fn, void* arg);
void utregstopchecker(UtStopChecker fn, void* arg);

}  // namespace dak
