// The worker entry: takes one job in, runs it, ends the run.
#pragma once

#include "control/status.h"
#include "host/host.h"

namespace vaultrine {

inline constexpr int EXIT_JOBRUN = 0;      // the job ran, whatever its outcome
inline constexpr int EXIT_INTAKEFAILED = 20;

inline constexpr std::int32_t INTAKEPAUSE = 200;  // ticks after a failed intake

// Runs one job through `os` and returns the exit code. `watch`, when given,
// sees every posting (tests).
int runworker(host::services& os, statuschannel::observer watch = nullptr, void* context = nullptr);

}  // namespace vaultrine
