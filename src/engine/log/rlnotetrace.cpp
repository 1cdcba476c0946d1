// The note-trace hook (rlnotetrace.h). The log writer (rlwrite) calls
// rlNoteTrace() for each note it takes, with the note as built in memory.
#include "engine/log/rlnotetrace.h"

#include <atomic>

namespace dak {

namespace {
std::atomic<rlNoteTraceFn> traceHook{nullptr};
}  // namespace

rlNoteTraceFn rlSetNoteTrace(rlNoteTraceFn fn) { return traceHook.exchange(fn); }

rlNoteTraceFn rlNoteTrace() { return traceHook.load(); }

}  // namespace dak
