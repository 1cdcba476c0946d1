// The two records that carry process-wide state for the runtime library
// and the layers above it:
//   - the session record `pvm_context` (global `pg_pvm`): session settings,
//     transaction marks, the local before-image file template, the current
//     directory, the typed-item stack statistics and the interrupt state;
//   - the process context `globcntxt` (global `pgc`): pointers to process
//     globals (or to private copies of them), callbacks, and the three
//     permanent stream records of descriptors 0, 1 and 2, chained in that
//     order; streams opened later hang behind standard error.
// Both are made at start-up, before anything else runs (`pvminit`, then
// `init_sysglb`; the driver's `init_sysglb2` fills its own slots).
#pragma once

#include <csignal>
#include <cstdint>

#include "runtime/stpool.h"
#include "runtime/stream.h"

namespace dak {

struct pvm_context {
  int32_t reusableObjects;  // -reusableObjects (25)
  int32_t dirSize;          // -D (100; values below 5 become 5)
  int32_t md5mode;          // -md5mode (1 or 2; 2)
  int32_t stats;            // bit 0 (-y): typed-item stack statistics on
  int32_t asyncInterval;    // -asyncinterval (500)
  int32_t setting6000;      // 6000, set by pvminit; nothing reads it here
  filex* lbiStream;         // the local before-image temporary file, or null
  char lbiTemplate[10];     // "lbiXXXXXX": its name template
  void* curTrans;           // the client layer's current transaction, or null
  int64_t transCounter;     // 1; raised at every transaction begin and end
  int64_t savepoint;        // highest savepoint of the transaction; -1 none
  int32_t cwdLen;           // current directory: length (at most 255)
  char* cwd;                //   and its copy in the general pool
  int32_t stkDepth;         // typed-item stack: current depth
  int32_t stkHighest;       //   and the highest depth seen
  // Interrupt state (timer.h).
  int32_t intSuspend;       // interrupt queries answer 0 while non-zero
  int32_t intPendStats;     // a statistics request is pending
  int32_t xrej;             // the x-reject flag
  void (*stopChecker)(void* arg, long value1, long value2);
  void* stopCheckerArg;
};

extern pvm_context* pg_pvm;

// Initialiser of a session record, called by `pvminit`.
using PvmInitFn = void (*)(pvm_context*);

// With a null record, allocates one (`ut_malloc`, cleared; null when that
// fails); sets the 6000 setting, calls the `count` initialisers with the
// record, then sets the transaction counter, savepoint mark, template and
// the four option defaults. Other fields of an existing record are kept.
pvm_context* pvminit(pvm_context* record, int count, const PvmInitFn* inits);

using UtCtlcFn = void (*)();
using LibCallbackFn = int (*)();

struct globcntxt {
  int16_t head16;            // 0
  uint8_t headBytes[3];      // 0, 1, 0
  void* headPtrs[3];         // null
  // Slots: addresses of process globals, or of private copies.
  void** pp_dbctl;           // the current database control block
  void** pumctl;             // the user-interface control (null here)
  int32_t* wi_active_toolkit;  // the active toolkit (0 here)
  void** pp_dbpub;           // the current startup parameters
  int32_t* schtrace;         // the schema cache's trace switch
  int32_t* stats;            // the session record's statistics switch
  int32_t* plmemlow;         // the low-memory setting
  volatile std::sig_atomic_t* do_hup;  // the hang-up flag
  stpool* gstpool;           // the general storage pool
  // Callbacks.
  UtCtlcFn utsctlc;          // sets the control-C interrupt bit
  LibCallbackFn libislib;    // procedure libraries: absent, answer 0
  LibCallbackFn libref;
  LibCallbackFn libfchk;
  // The stream chain: standard input, output and error, then opened streams.
  filex* streams;
  filex stdinx;
  filex stdoutx;
  filex stderrx;
  uint8_t area[336];         // cleared
  int16_t tail16;            // cleared
  int32_t oserror;           // the last operating-system error (errno)
  void* copies;              // the private copies of the copy mode, or null
};

extern globcntxt* pgc;

// Globals of features this program does not carry (terminal front end,
// window toolkit); they keep their initial values.
extern void* pumctl;
extern int32_t wi_active_toolkit;

// Sets up the record at *record: 1 when record is null. With create, 0 at
// once when a record exists, else allocates one (1 when that fails) and
// stores it in *record and `pgc`; without create, 1 when there is none, else
// `pgc` is set to it. With copies, the slots point at one block of private
// copies (1 when it cannot be allocated); otherwise at the process globals.
// Then the common fields and the standard stream records are set. 0 on
// success.
int init_sysglb(globcntxt** record, int create, int copies);

// Does nothing.
void stubit();

}  // namespace dak
