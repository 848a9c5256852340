// The manifest of a batch (--manifest FILE.jsonl): one JSON line per input,
// in the order the inputs were given, saying what became of it and with
// which network. It is a product like OUTPUT: written into a temporary and
// put in place whole once the batch is over, so that the name holds the old
// file or a complete new one, never a part.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/network.h"

namespace vaultrine::cli {

struct manifestentry {
    std::string input, output;
    network net;                 // the one this file got
    std::int64_t frames = 0;     // output frames
    std::int64_t ringout = 0;    // of those, the frames after the input
    std::uint64_t clipped = 0;   // output samples at full scale
    std::uint64_t wrapped = 0;   // output samples that wrapped around
    std::string status;          // "done", "failed", "stopped"
    int code = 0;                // the file's exit code
    std::string message;         // its line: "wrote ...", or the failure
    std::vector<std::string> warnings;  // and the notes and warnings about it
};

// One line of JSON, with its newline; names that are not UTF-8 are kept
// readable (U+FFFD for what is not).
std::string manifestline(const manifestentry& e);

class productfile;

class manifest {
public:
    // Made at once, so that a manifest that cannot be written stops the
    // batch before anything runs. Throws failure(EXIT_OUTPUT).
    explicit manifest(const std::string& path);
    manifest(const manifest&) = delete;
    manifest& operator=(const manifest&) = delete;
    ~manifest();  // an unwritten manifest leaves the old file as it was

    // All the lines, then the file put in place. Throws failure(EXIT_OUTPUT).
    void write(const std::vector<manifestentry>& entries);

private:
    std::unique_ptr<productfile> f_;
};

}  // namespace vaultrine::cli
