// A controller for vaultrine-worker: composes a job, prepares the private
// exchange directory (the worker's T:), starts the worker and reads its
// status record back.
//
// Conventions the worker relies on:
//   - T: is $TMPDIR (or /tmp); the job file is T:Vaultrine.temp.
//   - T:Vaultrine.shm holds the status record and the message buffer, mapped
//     shared by both sides; the parameter block gives their byte offsets.
//   - Both files are regular, owned by the worker's user, not writable by
//     group or others. The controller sets START before the worker begins.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/jobfile.h"
#include "control/status.h"

namespace vaultrine::controller {

// Where the status record and the message buffer stand in the shared file.
inline constexpr std::uint32_t STATUSOFFSET = 0;
inline constexpr std::uint32_t MSGBUFOFFSET = 64;
inline constexpr std::size_t SHAREDSIZE = 128;

// A job, as a controller composes it.
struct job {
    jobparams p;
    std::array<std::uint8_t, AIFFZ> header{};
    std::vector<echotap> taps;

    job();  // magic and shared offsets set, everything else 0
    void source(const std::string& path, std::int32_t offset, std::int32_t length);
    void destination(const std::string& path);
    std::vector<std::uint8_t> bytes() const;
};

// Copies a path into a name field; false when it does not fit with its NUL.
bool setname(char (&field)[NAMELEN], const std::string& path);

// The shared status file. The record is read with pread, never through the
// mapping, so a file shrunk under us (only its owner can) reads as zeros
// instead of raising SIGBUS; the flag changes go through the mapping after a
// size check, which leaves only that check's window.
class statusfile {
public:
    statusfile() = default;
    statusfile(const std::filesystem::path& file, std::uint32_t initialflags);
    statusfile(statusfile&& other) noexcept;
    statusfile& operator=(statusfile&& other) noexcept;
    statusfile(const statusfile&) = delete;
    statusfile& operator=(const statusfile&) = delete;
    ~statusfile();

    std::uint32_t flags() const;
    void setbits(std::uint32_t bits);
    void clearbits(std::uint32_t bits);
    std::int32_t progress() const;
    std::int32_t total() const;
    std::string text() const;

private:
    std::uint32_t word(std::size_t offset) const;
    bool intact() const;

    void* base_ = nullptr;
    int fd_ = -1;
};

// A private exchange directory, removed with everything in it on destruction.
// Its name carries the owner's pid ("vaultrine.PID.XXXXXX") and the owner
// holds a lock on it for its whole life, so a later run can tell a directory
// left by a killed run (no lock held) from a live one, and remove it.
class exchange {
public:
    // A new directory, mode 0700, under $TMPDIR or /tmp; first removes those
    // that runs of this user which are gone have left there.
    exchange();
    exchange(const exchange&) = delete;
    exchange& operator=(const exchange&) = delete;
    ~exchange();

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path jobfile() const { return dir_ / jobfilename; }
    std::filesystem::path sharedfile() const { return dir_ / sharedfilename; }

    void writejob(const std::vector<std::uint8_t>& bytes) const;
    statusfile createstatus(std::uint32_t initialflags = START) const;

private:
    std::filesystem::path dir_;
    int lock_ = -1;
};

// Removes the exchange directories under `base` that belong to this user and
// whose owner is gone (the pid in the name is not alive and no lock is held).
// Returns how many it removed.
int removestale(const std::filesystem::path& base);

// The same for directories named PREFIX + "PID.XXXXXX" in the directory
// `basefd` (held with a lock by their owner while it lives).
int removestaleat(int basefd, std::string_view prefix);

// removestaleat, but for a directory swept in this process less than a
// second ago, nothing: a batch puts thousands of files into one directory,
// and what a dead run left there is swept soon all the same.
int removestalesoon(int basefd, std::string_view prefix);

// The block length the worker derives from the largest delay M of a list:
// the smallest power of two above M.
std::int32_t blocklength(std::int32_t maxdelay);

// Output frames the worker writes for `inframes` input frames: as many with
// ring-out off; with it one more block, or twice the input when that is
// shorter than a block.
std::int64_t outputframes(std::int64_t inframes, std::int32_t bl, bool tail);

// How a worker is started.
struct spawnoptions {
    bool capture = true;            // collect its standard output
    std::vector<std::string> args;
    bool owngroup = false;          // a process group of its own (Ctrl-C reaches only us)
    bool diewithparent = false;     // SIGKILL when the thread that started it ends
    // Descriptors the worker inherits: {number in the worker, descriptor here}.
    std::vector<std::pair<int, int>> inherit;
    // CPUs of ours the worker leaves to us (it uses all it may run on), when
    // we have more than twice as many.
    int sparecpus = 0;
    // The worker's stack limit in bytes (RLIMIT_STACK; its threads' stacks
    // take that size too), for tests; 0 leaves it ours.
    std::size_t stack = 0;
};

// A running worker, started with TMPDIR set to an exchange directory.
class workerprocess {
public:
    workerprocess(const std::filesystem::path& executable, const std::filesystem::path& exchangedir,
                  const spawnoptions& options);
    // With capture, the worker's standard output is collected by wait().
    // With owngroup, it runs in a process group of its own, so a terminal's
    // Ctrl-C reaches only the controller, which turns it into ABORT.
    workerprocess(const std::filesystem::path& executable, const std::filesystem::path& exchangedir,
                  bool capture = true, const std::vector<std::string>& args = {}, bool owngroup = false);
    workerprocess(const workerprocess&) = delete;
    workerprocess& operator=(const workerprocess&) = delete;
    ~workerprocess();

    pid_t pid() const { return pid_; }
    // True once the process has ended; its status is then kept.
    bool poll();
    // Like poll(), but first waits up to `ms` milliseconds for the worker to
    // print or end (with capture it wakes the moment the worker exits).
    bool poll(int ms);
    // Waits for the end; returns the exit code, or 128 + signal.
    int wait();
    const std::string& console() const { return console_; }

private:
    void drain(bool block);

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    bool ended_ = false;
    std::string console_;
};

// The worker executable beside a given program, or from $VAULTRINE_WORKER.
std::filesystem::path findworker(const std::filesystem::path& besides);

}  // namespace vaultrine::controller
