// The wait of a test seam: a command held at a named point until the test
// acts. Used only from code compiled with DAK_TEST_SEAMS (test builds).
#pragma once

namespace dak {

// The position `variable` asks a seam to hold at (its value N: the N-th
// pass), read once per seam; 0 when it is not set, or when the process
// runs with raised rights (a seam never holds those).
int utTestHoldAt(const char* variable);
// Writes "held WORD PID" ("held PID" without a word) on standard error and
// waits for a line on standard input, its end, or a signal. Uses neither
// the heap nor stdio, so it may wait where a handler must not run (a signal
// then ends the wait); signals are blocked from before the word until the
// wait, so one sent on seeing the word always ends it.
void utTestWait(const char* word);

}  // namespace dak

// Holds the N-th pass through this point when `variable` holds N. The
// variable is read once, so that a seam on a hot path costs a test build
// one test of a number per pass, and a build without the seams nothing.
#ifdef DAK_TEST_SEAMS
#define DAK_TEST_HOLD(variable, word)                                       \
  do {                                                                      \
    static const int dakHoldAt_ = ::dak::utTestHoldAt(variable);            \
    static int dakHoldPasses_ = 0;                                          \
    if (dakHoldAt_ > 0 && ++dakHoldPasses_ == dakHoldAt_) ::dak::utTestWait(word); \
  } while (0)
#else
#define DAK_TEST_HOLD(variable, word) \
  do {                                \
  } while (0)
#endif
