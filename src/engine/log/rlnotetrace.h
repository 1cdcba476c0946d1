// The note-trace hook of the log layer: every note that reaches the log
// (before it is written) is shown to the hook when one is installed, so a
// test tool can record which notes an operation wrote.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

// Called with the note (its 32-byte big-endian header first) and the
// length of header and body; the data that follows the body is not shown.
using rlNoteTraceFn = void (*)(dsmContext* ctx, const uint8_t* note, uint32_t length);

// Installs the hook (null: none) and returns the previous one.
rlNoteTraceFn rlSetNoteTrace(rlNoteTraceFn fn);
// The hook now installed, or null.
rlNoteTraceFn rlNoteTrace();

}  // namespace dak
