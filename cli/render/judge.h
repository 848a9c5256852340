// The judgement: how the worker ended a job (its exit code, the status
// flags, the text it posted last, what it printed) turned into the render's
// outcome. Pure: nothing here touches a file or a process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/failure.h"

namespace vaultrine::cli {

// The worker's exit code when it could not take the job in. The controller's
// own copy of the worker's side of the contract (control/entry.h's
// EXIT_INTAKEFAILED), so that the command does not reach into the worker.
inline constexpr int WORKER_INTAKEFAILED = 20;

struct workerend {
    int rc = 0;              // its exit code (above 128: killed by that signal)
    std::uint32_t flags = 0; // the status flags at the end
    std::string text;        // the text it posted last
    std::string console;     // what it printed
};

// What the failures speak of.
struct jobnames {
    std::string input;   // as named, or "the impulse"
    std::string output;  // as named
    std::string shown;   // as the user reads it: "standard output" for "-"
    std::int32_t bl = 0; // the block length, for the memory the rings take
    int channels = 0;    // output channels
    bool workerwrites = false;  // the worker wrote OUTPUT's temporary itself
};

struct judgement {
    enum class verdict { finished, interrupted, failed };
    verdict is = verdict::finished;
    std::optional<failure> fault;  // failed: what to throw
    // failed: the worker wrote OUTPUT itself and says only that a write
    // failed; the file is asked why first (writeerror), `fault` otherwise.
    bool askwhy = false;
};

judgement judge(const workerend& end, const jobnames& job);

// One clear line for each way the worker can end a job that is not "Finished".
failure jobfailure(const std::string& text, const std::string& input, const std::string& output, std::int32_t bl,
                   int channels);

// "exit code 3", "killed by signal 9, Killed".
std::string endedhow(int rc);

}  // namespace vaultrine::cli
