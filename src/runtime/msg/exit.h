// The process's exit interface: every road out of the process below the
// driver (a fatal message, a failed storage request, a lost installation
// path) ends through the exit slot. The start-up fills the slot with the
// driver's `drexit` (through `msgLoad`'s slot 5), which disconnects the
// databases and releases each layer in order; so the base layers end the
// process without calling the driver.
#pragma once

namespace dak {

// Exit flag bits.
inline constexpr int kExitCore = 2;    // write a core and report it
inline constexpr int kExitNormal = 8;  // ordinary end (shutdown mark "normal")

// Ends the process with `status` (taken modulo 256, a non-zero status whose
// low byte is 0 as 2) through the exit slot.
// Before the slot is filled (a process that never loaded the message layer)
// it flushes standard output and ends the process directly. Does not return.
[[noreturn]] void procExit(int flags, int status);

}  // namespace dak
