// What the suites that run the real executables share: private directories,
// the build under test (VAULTRINE_TEST_CLI), a runner with a time limit,
// shell lines and quoting, and audio files made and read back with
// libsndfile.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vaultrine::testing {

namespace fs = std::filesystem;

// A file's bytes, as far as they can be read (a /proc file of a process that
// ended meanwhile reads as what came before the error).
inline std::string slurptext(const fs::path& file) {
    std::string out;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return out;
}

// What a run wrote to standard error, as its user reads it. Under the leak
// checker a thread that a signal reaches while the checker stops the world
// makes its tracer print "==N==Unable to get registers from thread M." about
// itself; that line is the checker's, not the command's. Anything else the
// sanitizers print stays, and fails the comparison.
inline std::string consoletext(const fs::path& file) {
    const std::string all = slurptext(file);
    std::string out;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\n', at);
        end = end == std::string::npos ? all.size() : end + 1;
        const std::string line = all.substr(at, end - at);
        const bool tracer = line.rfind("==", 0) == 0 && line.find("==Unable to get registers from thread ") != std::string::npos;
        if (!tracer) out += line;
        at = end;
    }
    return out;
}

inline void writefile(const fs::path& file, const std::string& text,
                      fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, mode);
}

// Every name in a directory (not following links), or nothing when it is gone.
inline std::set<std::string> namesin(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator e(dir, ec), end; !ec && e != end; e.increment(ec)) {
        out.insert(e->path().filename().string());
    }
    return out;
}

struct workdir {
    fs::path dir;
    explicit workdir(const char* prefix = "vaultrine-cli") {
        std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
        dir = ::mkdtemp(pattern.data());
    }
    workdir(const workdir&) = delete;
    workdir& operator=(const workdir&) = delete;
    ~workdir() {
        std::error_code ignored;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir, ignored);
    }
    fs::path operator/(const std::string& name) const { return dir / name; }
    std::set<std::string> names(const std::string& sub = "") const { return namesin(sub.empty() ? dir : dir / sub); }
};

struct outcome {
    int rc = -1;
    std::string out, err;
};

// The command under test: VAULTRINE_TEST_CLI names another build's (to see
// a test fail on older code), else the one built with the tests. Absolute,
// so that a run in another directory finds it.
inline std::string cli() {
    const char* v = std::getenv("VAULTRINE_TEST_CLI");
    return v != nullptr && *v != '\0' ? fs::absolute(v).string() : VAULTRINE_CLI_PATH;
}

// Where the command looks for its worker and its studio: beside itself, as
// /proc tells it, through any link.
inline fs::path besidecli(const std::string& name) { return fs::weakly_canonical(cli()).parent_path() / name; }

// The worker the command starts: $VAULTRINE_WORKER, as the command takes it,
// else the one beside it (a test that wraps the worker wraps this one).
inline std::string worker() {
    const char* v = std::getenv("VAULTRINE_WORKER");
    return v != nullptr && *v != '\0' ? std::string(v) : besidecli("vaultrine-worker").string();
}

// How to start the command (or another `program`). A stream given as a path
// is opened for it; as a descriptor (>= 0) it is passed as is; `closed`
// leaves it closed.
struct launch {
    std::vector<std::string> args;
    std::vector<std::string> env;  // KEY=VALUE words, in place of the caller's own of those keys
    std::string in = "/dev/null", out, err;
    int infd = -1, outfd = -1, errfd = -1;
    bool outclosed = false, errclosed = false;
    bool owngroup = false;  // lead a process group, as a shell's foreground job
    std::optional<uid_t> uid;  // run as this user (with gid and groups)
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string program = cli();
    std::chrono::milliseconds limit{60000};  // runcli kills it (its group too) after this
    int cpu = -1;  // run it on this processor only
    std::string cwd;  // its current directory, when not ours
};

// The command and its worker where any user may run them. A build tree may
// lie under a directory only its owner can enter (a clone in `mktemp -d`),
// and some tests run the command as other users: for those it runs from a
// copy, made once and removed when the tests end.
inline const std::string& everyonescli() {
    struct copy {
        fs::path dir;
        std::string program;
        copy() {
            char name[] = "/tmp/vaultrine-bin.XXXXXX";
            if (::mkdtemp(name) == nullptr) return;
            dir = name;
            fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
            fs::copy_file(cli(), dir / "vaultrine");
            fs::copy_file(worker(), dir / "vaultrine-worker");
            // An older build may have no studio.
            if (fs::exists(besidecli("vaultrine-studio"))) {
                fs::copy_file(besidecli("vaultrine-studio"), dir / "vaultrine-studio");
            }
            program = (dir / "vaultrine").string();
        }
        ~copy() {
            std::error_code ignored;
            if (!dir.empty()) fs::remove_all(dir, ignored);
        }
    };
    static const copy made;
    return made.program;
}

inline pid_t spawn(const launch& l) {
    const bool shared = l.uid && l.program == cli() && !everyonescli().empty();
    std::vector<std::string> words{shared ? everyonescli() : l.program};
    words.insert(words.end(), l.args.begin(), l.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envwords(l.env);
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view word(*e);
        const std::string_view key = word.substr(0, word.find('=') + 1);
        const bool replaced = std::any_of(l.env.begin(), l.env.end(),
                                          [&](const std::string& mine) { return mine.rfind(key, 0) == 0; });
        if (!replaced) envwords.emplace_back(word);
    }
    std::vector<char*> envp;
    for (auto& w : envwords) envp.push_back(const_cast<char*>(w.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) {
        EXPECT_GT(pid, 0);
        return pid;
    }
    // The child: only calls that are safe after fork.
    const auto place = [](int target, int fd, const std::string& path, int flags, bool closed) {
        if (closed) {
            ::close(target);
            return;
        }
        if (fd < 0 && !path.empty()) fd = ::open(path.c_str(), flags, 0600);
        if (fd < 0) return;
        if (fd != target) {
            ::dup2(fd, target);
            ::close(fd);
        }
    };
    place(0, l.infd, l.in, O_RDONLY, false);
    place(1, l.outfd, l.out, O_WRONLY | O_CREAT | O_TRUNC, l.outclosed);
    place(2, l.errfd, l.err, O_WRONLY | O_CREAT | O_TRUNC, l.errclosed);
    if (l.owngroup) ::setpgid(0, 0);
    if (!l.cwd.empty() && ::chdir(l.cwd.c_str()) != 0) ::_exit(126);
    if (l.cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(l.cpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit nocore{0, 0};
    ::setrlimit(RLIMIT_CORE, &nocore);
    if (l.uid) {
        if (::setgroups(l.groups.size(), l.groups.data()) != 0 || ::setgid(l.gid) != 0 || ::setuid(*l.uid) != 0) {
            ::_exit(126);
        }
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// The exit code, or 128 + the signal that ended it, as a shell reports it.
inline int waitexit(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The exit code, or -1 when it had not ended after `limit`: then it (and its
// process group, when it leads one) is killed.
inline int waitexitfor(pid_t pid, std::chrono::milliseconds limit, bool group = false) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        const pid_t got = ::waitpid(pid, &st, WNOHANG);
        if (got == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (got < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(group ? -pid : pid, SIGKILL);
            ::kill(pid, SIGKILL);
            waitexit(pid);
            ADD_FAILURE() << "still running after " << limit.count() << " ms: killed";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Starts the command with its output in files; `env` adds KEY=VALUE words.
inline pid_t startcli(const std::vector<std::string>& args, const fs::path& outfile, const fs::path& errfile,
                      const std::vector<std::string>& env = {}, bool owngroup = false) {
    launch l;
    l.args = args;
    l.out = outfile;
    l.err = errfile;
    l.env = env;
    l.owngroup = owngroup;
    return spawn(l);
}

// Runs it to its end with standard output and error captured.
inline outcome runcli(launch l) {
    workdir logs("vaultrine-logs");
    if (l.out.empty() && l.outfd < 0 && !l.outclosed) l.out = logs / "out";
    if (l.err.empty() && l.errfd < 0 && !l.errclosed) l.err = logs / "err";
    outcome o;
    o.rc = waitexitfor(spawn(l), l.limit, l.owngroup);
    o.out = slurptext(logs / "out");
    o.err = consoletext(logs / "err");
    return o;
}

inline outcome runcli(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    launch l;
    l.args = args;
    l.env = env;
    return runcli(l);
}

// A shell line's standard output, its standard input /dev/null; `rc` gets
// its exit code, or 128 + the signal that ended it.
inline std::string shell(const std::string& line, int* rc = nullptr) {
    std::string out;
    FILE* p = ::popen(("{ " + line + "\n} </dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    const int st = ::pclose(p);
    if (rc != nullptr) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return out;
}

// One word to the shell, whatever it holds.
inline std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The lines of a text, without their newlines.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The lines that start with `prefix` ("vaultrine: warning: ").
inline std::vector<std::string> linesof(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : lines(text)) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

struct audio {
    int channels = 0;
    int rate = 0;
    int format = 0;  // libsndfile's SF_FORMAT_ word
    std::int64_t frames = 0;  // as many as could be read
    std::int64_t declared = 0;  // as many as the header says
    std::vector<std::int16_t> samples;
};

// Everything libsndfile reads of a file, to its real end.
inline audio readaudio(const fs::path& file) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    audio a;
    if (f == nullptr) {
        ADD_FAILURE() << "libsndfile cannot read " << file << ": " << sf_strerror(nullptr);
        return a;
    }
    a.channels = info.channels;
    a.rate = info.samplerate;
    a.format = info.format;
    a.declared = info.frames;
    std::vector<std::int16_t> chunk(static_cast<std::size_t>(4096 * info.channels));
    for (sf_count_t got; (got = sf_readf_short(f, chunk.data(), 4096)) > 0;) {
        a.samples.insert(a.samples.end(), chunk.begin(), chunk.begin() + got * info.channels);
        a.frames += got;
    }
    sf_close(f);
    return a;
}

// A file that must be whole: its header declares every frame it holds.
inline audio readcomplete(const fs::path& file) {
    audio a = readaudio(file);
    EXPECT_EQ(a.frames, a.declared) << file << ": the frames read are not those its header declares";
    return a;
}

// Samples as doubles, full scale 1.0, as libsndfile decodes them without any
// scaling of its own.
inline std::vector<double> readlevels(const fs::path& file, int* channels = nullptr) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    std::vector<double> out;
    if (f == nullptr) {
        ADD_FAILURE() << "libsndfile cannot read " << file << ": " << sf_strerror(nullptr);
        return out;
    }
    if (channels) *channels = info.channels;
    std::vector<double> chunk(static_cast<std::size_t>(4096 * info.channels));
    for (sf_count_t got; (got = sf_readf_double(f, chunk.data(), 4096)) > 0;) {
        out.insert(out.end(), chunk.begin(), chunk.begin() + got * info.channels);
    }
    sf_close(f);
    return out;
}

inline SNDFILE* openwrite(const fs::path& file, int format, int channels, int rate) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
    if (f == nullptr) ADD_FAILURE() << file << ": " << sf_strerror(nullptr);
    return f;
}

// 32-bit left-justified samples, as libsndfile's int calls take them.
inline void writeaudio(const fs::path& file, int format, int channels, int rate, const std::vector<int>& samples) {
    SNDFILE* f = openwrite(file, format, channels, rate);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(sf_writef_int(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels)),
              static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
}

inline void writelevels(const fs::path& file, int format, int channels, int rate, const std::vector<double>& samples) {
    SNDFILE* f = openwrite(file, format, channels, rate);
    ASSERT_NE(f, nullptr);
    sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    ASSERT_EQ(sf_writef_double(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels)),
              static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
}

// Sines with sharp onsets, so echoes show; 16-bit values. `seed` gives a
// pitch of its own, to tell files apart.
inline std::vector<std::int16_t> testsignal(std::size_t frames, int channels, int seed = 0) {
    const double pitch = 0.031 + 0.01 * seed;
    std::vector<std::int16_t> s(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            const double env = (i % 700) < 40 ? 1.0 : 0.3;
            s[i * channels + c] = static_cast<std::int16_t>(std::lround(env * 20000.0 * std::sin(pitch * i * (c + 1))));
        }
    }
    return s;
}

inline std::vector<int> widened(const std::vector<std::int16_t>& s, int below = 0) {
    std::vector<int> out(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<int>(static_cast<unsigned>(s[i]) << 16) + below;
    return out;
}

// A plain 16-bit WAV of the test signal.
inline void writewav(const fs::path& file, std::size_t frames, int channels, int rate = 44100, int seed = 0) {
    writeaudio(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels, rate, widened(testsignal(frames, channels, seed)));
}

}  // namespace vaultrine::testing
