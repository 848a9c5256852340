// Running the real `vaultrine` as a user would: from a shell, a pipeline, as
// another user, with a signal at a bad moment. Audio files made and read
// back with libsndfile, work directories, and what a run leaves behind.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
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
    std::set<std::string> names() const { return namesin(dir); }
};

struct outcome {
    int rc = -1;
    std::string out, err;
};

// The command under test: VAULTRINE_TEST_CLI names another build's (to see
// a test fail on older code), else the one built with the tests.
inline std::string cli() {
    const char* v = std::getenv("VAULTRINE_TEST_CLI");
    return v != nullptr && *v != '\0' ? v : VAULTRINE_CLI_PATH;
}

// How to start the command. A stream given as a path is opened for it; as a
// descriptor (>= 0) it is passed as is; `closed` leaves it closed.
struct launch {
    std::vector<std::string> args;
    std::vector<std::string> env;  // KEY=VALUE words, before the caller's own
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
            const fs::path from = cli();
            const char* worker = std::getenv("VAULTRINE_WORKER");
            fs::copy_file(from, dir / "vaultrine");
            fs::copy_file(worker != nullptr && *worker != '\0' ? fs::path(worker) : from.parent_path() / "vaultrine-worker",
                          dir / "vaultrine-worker");
            fs::copy_file(from.parent_path() / "vaultrine-studio", dir / "vaultrine-studio");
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
    for (char** e = environ; *e != nullptr; ++e) envwords.emplace_back(*e);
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

// The lines of standard error that start with `prefix` ("vaultrine: warning: ").
inline std::vector<std::string> linesof(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
        at = end + 1;
    }
    return out;
}

// A failure as the command reports one: a single line, "vaultrine: ..." (notes
// and warnings may come before it).
inline ::testing::AssertionResult onefailureline(const std::string& err) {
    std::size_t lines = 0;
    for (const std::string& l : linesof(err, "")) {
        if (l.rfind("vaultrine: note: ", 0) == 0 || l.rfind("vaultrine: warning: ", 0) == 0) continue;
        // A sanitizer's report (instrumented builds: a worker that died of a
        // signal, the leak check at exit) is not the command's.
        if (l.rfind("==", 0) == 0 || l.find("Sanitizer") != std::string::npos || l.rfind("    #", 0) == 0 ||
            l.empty()) {
            continue;
        }
        if (l.rfind("vaultrine: ", 0) != 0) return ::testing::AssertionFailure() << "a stray line: " << l;
        ++lines;
    }
    if (lines != 1) return ::testing::AssertionFailure() << lines << " failure lines in: " << err;
    return ::testing::AssertionSuccess();
}

struct audio {
    int channels = 0;
    int rate = 0;
    std::int64_t frames = 0;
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
    std::vector<std::int16_t> chunk(static_cast<std::size_t>(4096 * info.channels));
    for (sf_count_t got; (got = sf_readf_short(f, chunk.data(), 4096)) > 0;) {
        a.samples.insert(a.samples.end(), chunk.begin(), chunk.begin() + got * info.channels);
        a.frames += got;
    }
    sf_close(f);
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

// Sines with sharp onsets, so echoes show; 16-bit values.
inline std::vector<std::int16_t> testsignal(std::size_t frames, int channels) {
    std::vector<std::int16_t> s(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            const double env = (i % 700) < 40 ? 1.0 : 0.3;
            s[i * channels + c] = static_cast<std::int16_t>(std::lround(env * 20000.0 * std::sin(0.031 * i * (c + 1))));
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
inline void writewav(const fs::path& file, std::size_t frames, int channels, int rate = 44100) {
    writeaudio(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels, rate, widened(testsignal(frames, channels)));
}

inline std::string shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    ::pclose(p);
    return out;
}

inline std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The processes a run may leave: with the test as the subreaper, every
// orphaned descendant (a worker whose command died) becomes its child.
struct reaper {
    reaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

    static std::vector<pid_t> children() {
        std::vector<pid_t> out;
        std::error_code ec;
        for (fs::directory_iterator e("/proc", ec), end; !ec && e != end; e.increment(ec)) {
            const std::string name = e->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = slurptext(e->path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != ::getpid()) continue;
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            if (state == 'Z') {
                ::waitpid(pid, nullptr, WNOHANG);
                continue;
            }
            out.push_back(pid);
        }
        return out;
    }

    // The children still alive after `grace` (besides `known`), killed then.
    static std::vector<pid_t> strays(std::chrono::milliseconds grace, const std::set<pid_t>& known = {}) {
        const auto until = std::chrono::steady_clock::now() + grace;
        for (;;) {
            std::vector<pid_t> left;
            for (pid_t p : children()) {
                if (!known.count(p)) left.push_back(p);
            }
            if (left.empty()) return left;
            if (std::chrono::steady_clock::now() >= until) {
                for (pid_t p : left) {
                    ::kill(p, SIGKILL);
                    ::waitpid(p, nullptr, 0);
                }
                return left;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The command line of a process, words joined by spaces.
    static std::string commandline(pid_t pid) {
        std::string c = slurptext("/proc/" + std::to_string(pid) + "/cmdline");
        for (char& ch : c) ch = ch == '\0' ? ' ' : ch;
        return c;
    }
};

inline bool isroot() { return ::geteuid() == 0; }

// A small tmpfs, unmounted whatever happens.
struct smalldisk {
    workdir base{"vaultrine-disk"};
    fs::path dir;
    bool mounted = false;
    explicit smalldisk(const std::string& size) {
        dir = base / "mnt";
        fs::create_directory(dir);
        mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size + ",mode=0755").c_str()) == 0;
    }
    smalldisk(const smalldisk&) = delete;
    smalldisk& operator=(const smalldisk&) = delete;
    ~smalldisk() {
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
    fs::path operator/(const std::string& name) const { return dir / name; }
    // Fills it with `name` until at most `room` bytes are left.
    void fill(const std::string& name, std::uintmax_t room) {
        const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<char> chunk(4096, 'f');
        for (;;) {
            const fs::space_info s = fs::space(dir);
            if (s.available <= room) break;
            const std::size_t n = std::min<std::uintmax_t>(chunk.size(), s.available - room);
            if (::write(fd, chunk.data(), n) <= 0) break;
        }
        ::close(fd);
    }
};

// Two unprivileged users sharing a group, removed whatever happens. Made
// under names of this process, so that tests running at once do not meet.
struct accounts {
    std::string group, victimname, attackername;
    uid_t victim = 0, attacker = 0;
    gid_t gid = 0, victimgid = 0, attackergid = 0;
    bool made = false;

    accounts() {
        static int serial = 0;
        const std::string tag = std::to_string(::getpid()) + (serial++ ? "x" + std::to_string(serial) : "");
        group = "vtg" + tag;
        victimname = "vtv" + tag;
        attackername = "vta" + tag;
        // useradd takes a lock on the account files: tests running at once retry.
        const auto retry = [](const std::string& cmd) {
            for (int i = 0; i < 50; ++i) {
                if (std::system((cmd + " >/dev/null 2>&1").c_str()) == 0) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return false;
        };
        made = retry("groupadd " + group) && retry("useradd -M -N -s /usr/sbin/nologin -G " + group + " " + victimname) &&
               retry("useradd -M -N -s /usr/sbin/nologin -G " + group + " " + attackername);
        if (!made) return;
        const auto idof = [](const std::string& what) { return static_cast<unsigned>(std::stoul(shell(what))); };
        victim = idof("id -u " + victimname);
        attacker = idof("id -u " + attackername);
        victimgid = idof("id -g " + victimname);
        attackergid = idof("id -g " + attackername);
        gid = idof("getent group " + group + " | cut -d: -f3");
    }
    accounts(const accounts&) = delete;
    accounts& operator=(const accounts&) = delete;
    ~accounts() {
        for (const std::string& u : {victimname, attackername}) {
            for (int i = 0; i < 50 && std::system(("id -u " + u + " >/dev/null 2>&1").c_str()) == 0; ++i) {
                if (std::system(("userdel " + u + " >/dev/null 2>&1").c_str()) != 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        }
        for (int i = 0; i < 50 && std::system(("getent group " + group + " >/dev/null").c_str()) == 0; ++i) {
            if (std::system(("groupdel " + group + " >/dev/null 2>&1").c_str()) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
    // A launch as one of them.
    void as(launch& l, bool victimside) const {
        l.uid = victimside ? victim : attacker;
        l.gid = victimside ? victimgid : attackergid;
        l.groups = {gid};
    }
};

// How many runs the long loops make: VAULTRINE_LONG_RUNS, else `suite`.
inline int longruns(int suite) {
    const char* v = std::getenv("VAULTRINE_LONG_RUNS");
    return v != nullptr && *v != '\0' ? std::atoi(v) : suite;
}
inline bool longmode() { return longruns(0) > 0; }

}  // namespace vaultrine::testing
