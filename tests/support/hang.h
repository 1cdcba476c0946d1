// Test support: the bound after which a wait for another process or thread
// counts as a hang.
#pragma once

namespace daktest {

// How long a wait for a child (its end, a line it writes, a state it
// reaches) goes on before the child counts as hung. A bound only for hangs:
// under the sanitizers on a loaded machine a run can take a hundred times
// its plain time, and a slow run must never be cut short and taken for a
// fault. A wait ends as soon as what it waits for has happened, so the
// bound costs time only when something did hang.
inline constexpr int kHangMs = 300000;

}  // namespace daktest
