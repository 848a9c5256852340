// Many inputs into one directory (-o DIR), up to -j renders at once: one
// line per file as it ends, a summary, and the worst exit code.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/engine.h"

namespace vaultrine::cli {

// DIR/INPUT's file name, its extension that of -t's type when one is given.
std::filesystem::path batchoutput(const request& r, const std::string& input);

// Where each input goes. Throws failure(EXIT_USAGE), before anything runs,
// when an output would be its own input or two inputs share an output.
std::vector<std::filesystem::path> batchplan(const request& r);

// How a batch's codes rank: an interruption (130) over everything, else the
// highest (worker 4 > output 3 > input 2 > usage 1 > done 0).
int worstcode(int a, int b);

// A render of one file in this process, as render(one, hooks) would make
// it; none where it leaves the file to the worker.
using inprocessrender = std::function<std::optional<renderresult>(const request& one, const renderhooks& hooks)>;

// The CPUs this process may run on (its affinity), 1 at least.
unsigned usablecpus();

// Runs the batch r.files -> r.outdir, each file through `inprocess` where
// it takes it, else through the worker; returns the worst exit code. No
// more files run at once than the CPUs it may use: a render in process is
// one thread.
int runbatch(const request& r, const inprocessrender& inprocess = {});

}  // namespace vaultrine::cli
