// The command's exit codes, and the one error type that carries one.
#pragma once

#include <stdexcept>
#include <string>

namespace vaultrine::cli {

enum exitcode : int {
    EXIT_OK = 0,
    EXIT_USAGE = 1,        // unknown option, bad value, bad tap or preset
    EXIT_INPUT = 2,        // the input cannot be read or is not supported
    EXIT_OUTPUT = 3,       // the output (or plot) cannot be written
    EXIT_WORKER = 4,       // the worker is missing, refused the job or died
    EXIT_INTERRUPTED = 130,
};

// A failure that ends the command: one line for standard error, one exit code.
struct failure : std::runtime_error {
    int code;
    failure(int c, const std::string& what) : std::runtime_error(what), code(c) {}
};

}  // namespace vaultrine::cli
