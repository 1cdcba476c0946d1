// The wait of a test seam: a command held at a named point until the test
// acts. Called only from code compiled with DAK_TEST_SEAMS (test builds).
#pragma once

namespace dak {

// When the environment variable `variable` holds N and this is the N-th
// call with `count` (which the caller keeps per point), and the process
// runs without raised rights: writes "held <word> PID" on standard error
// and waits for a line on standard input, its end, or a signal. Uses
// neither the heap nor stdio, so it may wait where a handler must not run
// (a signal then ends the wait); signals are blocked from before the word
// until the wait, so one sent on seeing the word always ends it.
void utTestHold(const char* variable, const char* word, int* count);

}  // namespace dak
