// The note-trace hook (rlnotetrace.h). The log writer calls rlNoteTrace()
// for each note it takes; until notes are written nothing calls it.
#include "engine/log/rlnotetrace.h"

#include <atomic>

namespace dak {

namespace {
std::atomic<rlNoteTraceFn> traceHook{nullptr};
}  // namespace

rlNoteTraceFn rlSetNoteTrace(rlNoteTraceFn fn) { return traceHook.exchange(fn); }

rlNoteTraceFn rlNoteTrace() { return traceHook.load(); }

}  // namespace dak
