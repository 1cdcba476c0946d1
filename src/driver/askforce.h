// The confirmation asked before a command runs on a database opened with
// -F (force access): the question, one line of answer from standard input,
// and the end of the process when it is not a single "y".
#pragma once

namespace dak {

struct dsmContext;
struct dbutlctx;

// Longest answer kept (characters).
inline constexpr int kAnswerMax = 79;

// Pre-step of "truncate bi" and "dbrpr": asks when the engine context's
// force flag is set. Returns 0 (a refusal does not return).
int dbusAskForce(dsmContext* ctx, dbutlctx* u);

// Prints messages 6260 to 6263 and reads the answer. "y" or "Y" alone
// (blanks around it do not count) sets the force-confirmed flag of the
// current control block and its engine context; any other answer, end of
// input, a read error or an interrupt (SIGINT) prints message 6264 and
// ends the process with status 2, not 0: the command did not run, and a
// script that reads the status must not take it for one that did. A read
// interrupted by another signal (the trace of SIGUSR1) is retried.
void upAskForce();

// The answer test on one line (without its line end): 1 accepted.
int forceAnswerAccepted(const char* line);

}  // namespace dak
