// SIGINT, SIGTERM and SIGHUP are counted, not acted on: the command turns the
// first into ABORT for the worker and cleans up; a second one stops the
// worker at once.
#pragma once

namespace vaultrine::cli {

void catchstopsignals();
int stopsignals();  // how many have arrived

}  // namespace vaultrine::cli
