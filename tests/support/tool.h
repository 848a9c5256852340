// Running the real `vaultrine` from a test: a scratch directory, the command
// with its standard output and error caught, audio files in and out.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

// Starts programs and shell lines, collects their exit codes and text, and makes and reads the
// sound files they work on. A run sends both streams to files in a scratch directory, waits, then
// reads them back before the directory goes. The variables declared here are handed on to each
// spawned child, after the caller's additions.
extern char** environ;

namespace vaultrine::testing {

inline std::string slurp(const std::filesystem::path& file) {
    // Binary mode keeps every byte; a file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A private directory, removed with everything in it.
struct scratch {
    std::filesystem::path dir;
    scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vaultrine-tool.XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, hence the mutable string.
        dir = ::mkdtemp(pattern.data());
    }
    ~scratch() {
        std::error_code ignored;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir, ignored);
    }
    // A copy would remove the directory while the other object still uses it.
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return dir / name; }
    // Gives bare names, sorted, without descending; a directory that cannot be opened gives an
    // empty set.
    std::set<std::string> names(const std::string& sub = "") const {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir / sub, ec)) out.insert(e.path().filename().string());
        return out;
    }
};

struct ran {
    int rc = -1;
    std::string out, err;
};

// Retries when a signal interrupts the wait. A child killed by a signal yields 128 plus its
// number, as in a shell: SIGKILL, 9, gives 137.
inline int waitfor(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Starts `words` (the program first) with standard input from /dev/null and
// the other two into files; `env` adds KEY=VALUE words. With owngroup it
// leads a process group, as a shell starts a foreground job.
inline pid_t spawn(std::vector<std::string> words, const std::filesystem::path& out, const std::filesystem::path& err,
                   const std::vector<std::string>& env = {}, bool owngroup = false) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The caller's words come first, so a lookup that stops at the first match finds them before
    // inherited ones. Pointers are taken only once the vector is full, since growth would move the
    // strings.
    std::vector<std::string> envwords(env);
    for (char** e = environ; *e != nullptr; ++e) envwords.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& w : envwords) envp.push_back(w.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (owngroup) {
        // Group 0 means a new group numbered as the child's pid, so a signal to the negative pid
        // reaches the whole group.
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid = -1;
    // posix_spawnp returns the error number itself. EXPECT is used because ASSERT cannot return
    // from a function with a result.
    EXPECT_EQ(::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data()), 0) << argv[0];
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

inline ran run(const std::vector<std::string>& words, const std::vector<std::string>& env = {}) {
    // Files rather than pipes let the child write any amount to either stream without blocking on
    // a reader. They last until the return, after both are read.
    scratch logs;
    ran o;
    o.rc = waitfor(spawn(words, logs / "out", logs / "err", env));
    o.out = slurp(logs / "out");
    o.err = slurp(logs / "err");
    return o;
}

// A shell line's standard output (standard input from /dev/null).
inline std::string sh(const std::string& line, int* rc = nullptr) {
    std::string out;
    // The newline before the brace keeps a trailing comment in the line from swallowing it.
    // Standard error is not caught.
    FILE* p = ::popen(("{ " + line + "\n} </dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    const int st = ::pclose(p);
    if (rc != nullptr) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return out;
}

inline std::string quoted(const std::string& s) {
    std::string q = "'";
    // A quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct sound {
    int channels = 0;
    int rate = 0;
    std::int64_t frames = 0;
    int format = 0;
    // Interleaved, frames times channels values.
    std::vector<std::int16_t> samples;
};

inline sound readsound(const std::filesystem::path& file) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    sound a;
    if (f == nullptr) {
        ADD_FAILURE() << "libsndfile cannot read " << file << ": " << sf_strerror(nullptr);
        return a;
    }
    a.channels = info.channels;
    a.rate = info.samplerate;
    a.frames = info.frames;
    a.format = info.format;
    a.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    // The readf call counts frames, not samples, so the buffer must hold channels times as many
    // values.
    EXPECT_EQ(sf_readf_short(f, a.samples.data(), info.frames), info.frames);
    sf_close(f);
    return a;
}

// A 16-bit WAV of plucks at a pitch of its own: `seed` tells the files apart.
inline void writepluck(const std::filesystem::path& file, int channels, int rate, std::size_t frames, int seed) {
    std::vector<std::int16_t> s(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Each 700 frames start with 40 loud ones; peaks are 20000, then 6000, inside the
            // 16-bit range.
            const double env = (i % 700) < 40 ? 1.0 : 0.3;
            s[i * channels + c] =
                static_cast<std::int16_t>(std::lround(env * 20000.0 * std::sin(0.01 * (seed + 1) * i * (c + 1))));
        }
    }
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_writef_short(f, s.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
    sf_close(f);
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // A last line without a newline still counts, and a final newline adds no empty line:
        // "a\n\nb\n" gives a, an empty line and b.
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

}  // namespace vaultrine::testing
