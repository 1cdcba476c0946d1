// The error number a failed read's message names with its %e directive.
#pragma once

#include <cstdint>
#include <limits>

namespace dak {

// The %e value for a read that met the end of its file before the bytes it
// asked for: no system error, so "errno 0" would name none; it is shown as
// "end of file before all the bytes asked for".
inline constexpr int kMsgErrEndOfFile = std::numeric_limits<int32_t>::min();

// What a failed read's message names: its error number, or the end of the
// file when the read came back short without one.
inline int msgReadError(int err) { return err != 0 ? err : kMsgErrEndOfFile; }

}  // namespace dak
