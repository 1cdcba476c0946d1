// Entry points of facilities this program does not carry, one module per
// facility: n1noaud (network-client audit), n1nodrmsglog (enhanced client
// log), n1nolib (procedure libraries, nolib.h), n1nomss / n2nomss (MS SQL
// Server data server), n1noodbc / n2noodbc (ODBC data server), n1noora
// (Oracle data server), n1nosilk (test-automation hooks), n1nowi (window
// interface), n1nodotnet (.NET bridge), n2dakutl (language-runtime
// services) and ncsplain (network-client exit). Code shared with programs
// that carry them calls these; each does nothing, gives a fixed answer, or
// reports that the routine is not available (message 1424), so the caller
// takes the answer as the facility's "nothing to offer".
//
// `absentEntries` lists every entry (439) with its module and kind of
// answer, each reached through a thunk that calls it with neutral
// arguments and returns its answer as a long (0 for entries without one).
#pragma once

#include <span>

#include "driver/absent/n1noaud.h"
#include "driver/absent/n1nodotnet.h"
#include "driver/absent/n1nodrmsglog.h"
#include "driver/absent/n1nomss.h"
#include "driver/absent/n1noodbc.h"
#include "driver/absent/n1noora.h"
#include "driver/absent/n1nosilk.h"
#include "driver/absent/n1nowi.h"
#include "driver/absent/n2dakutl.h"
#include "driver/absent/n2nomss.h"
#include "driver/absent/n2noodbc.h"
#include "driver/absent/ncsplain.h"
#include "driver/absent/nolib.h"

namespace dak {

enum class AbsentKind {
  Nothing,      // does nothing
  Zero,         // answers 0
  MinusOne,     // answers -1
  One,          // answers 1
  Message1424,  // message 1424 with its own name; answers 0 (or nothing)
  Own,          // a behaviour of its own (see its module's header)
};

struct AbsentEntry {
  const char* module;
  const char* name;
  AbsentKind kind;
  long (*call)();
};

std::span<const AbsentEntry> absentEntries();

}  // namespace dak
