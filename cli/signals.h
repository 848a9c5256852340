// SIGINT, SIGTERM and SIGHUP are counted, not acted on: the command turns the
// first into ABORT for the worker and cleans up; a second one stops the
// worker at once.
#pragma once

#include <signal.h>

namespace vaultrine::cli {

void catchstopsignals();
int stopsignals();  // how many have arrived

// A thread blocked writing to a reader that takes nothing is sent this, so
// that its write fails with EINTR and a stop can end it. Ignored by
// default, should it ever come from elsewhere.
constexpr int WAKESIGNAL = SIGURG;
void catchwakesignal();

}  // namespace vaultrine::cli
