// The single exit path of the process.
#pragma once

namespace dak {

// Exit flag bits.
inline constexpr int kExitCore = 2;    // write a core and report it
inline constexpr int kExitNormal = 8;  // ordinary end

// Ends the process with `status` (taken modulo 256). Does not return.
[[noreturn]] void drexit(int flags, int status);

}  // namespace dak
