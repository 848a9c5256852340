/*
 * Runs a worker process and talks to it through a private directory. An exchange sweeps leftovers
 * of dead runs, makes the directory and holds a lock on it; the encoded job and a small shared
 * status file are then written there. A workerprocess forks and execs the worker with TMPDIR set
 * to the directory it is given, so the files should be in place before it starts. Afterwards the
 * caller reads and changes flags through statusfile, while poll() and wait() collect the worker's
 * output and exit status. The exchange must outlive the worker, because its destructor deletes the
 * directory.
 */
#include "controller/controller.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <tuple>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

extern char** environ;

namespace vaultrine::controller {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The flag word inside the mapping, as an atomic: both processes change it, so a plain load and
// store could lose the other side's bits.
std::atomic_ref<std::uint32_t> flagword(void* base) {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(static_cast<char*>(base) + STATUSOFFSET));
}

// Writes a whole file that only its owner may change.
void writeprivate(const fs::path& file, const void* data, std::size_t size) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, so the bytes
    // never land in a file elsewhere.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create " + file.string());
    const auto* at = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, at, size);
        if (put < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure too, or the loop could spin forever; a short write
        // just moves on to the rest.
        if (put <= 0) {
            ::close(fd);
            fail("cannot write " + file.string());
        }
        at += put;
        size -= static_cast<std::size_t>(put);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) fail("cannot write " + file.string());
}

}  // namespace

// Zeroes the field first, so the name is NUL-terminated and no old bytes follow it. At most
// NAMELEN - 1 bytes fit; an embedded NUL is refused because it would silently cut the path short.
// After a refusal the field is empty.
bool setname(char (&field)[NAMELEN], const std::string& path) {
    std::memset(field, 0, NAMELEN);
    if (path.size() >= NAMELEN || path.find('\0') != std::string::npos) return false;
    std::memcpy(field, path.data(), path.size());
    return true;
}

// The job carries the same offsets that statusfile uses below, so both sides find the flags and
// the message text at the same place.
job::job() : p{} {
    std::memcpy(p.magic, jobmagic, 4);
    p.status = STATUSOFFSET;
    p.msgbuf = MSGBUFOFFSET;
}

// Throws before the offset and length are touched, but a refused path has already cleared the old
// name.
void job::source(const std::string& path, std::int32_t offset, std::int32_t length) {
    if (!setname(p.srcname, path)) throw std::invalid_argument("source path too long: " + path);
    p.dataoffset = offset;
    p.datalen = length;
}

void job::destination(const std::string& path) {
    if (!setname(p.dstname, path)) throw std::invalid_argument("destination path too long: " + path);
}

std::vector<std::uint8_t> job::bytes() const { return encodejob(p, header, taps); }

// The file is filled to SHAREDSIZE before it is mapped, since touching a mapped page beyond a
// file's end raises SIGBUS. The members are set only once everything has worked: a constructor
// that throws runs no destructor, so the descriptor is closed by hand on failure.
statusfile::statusfile(const fs::path& file, std::uint32_t initialflags) {
    unsigned char zero[SHAREDSIZE] = {};
    writeprivate(file, zero, sizeof zero);
    const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + file.string());
    void* base = ::mmap(nullptr, SHAREDSIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        ::close(fd);
        fail("cannot map " + file.string());
    }
    base_ = base;
    fd_ = fd;
    flagword(base_).store(initialflags, std::memory_order_release);
}

statusfile::statusfile(statusfile&& other) noexcept : base_(other.base_), fd_(other.fd_) {
    other.base_ = nullptr;
    other.fd_ = -1;
}

statusfile& statusfile::operator=(statusfile&& other) noexcept {
    if (this != &other) {
        if (base_ != nullptr) ::munmap(base_, SHAREDSIZE);
        if (fd_ >= 0) ::close(fd_);
        base_ = other.base_;
        fd_ = other.fd_;
        other.base_ = nullptr;
        other.fd_ = -1;
    }
    return *this;
}

statusfile::~statusfile() {
    if (base_ != nullptr) ::munmap(base_, SHAREDSIZE);
    if (fd_ >= 0) ::close(fd_);
}

// The worker's flag bits all sit in the low byte, so a word read byte by
// byte can mix only foreign bits of two moments; the system call orders the
// read after everything the worker released before it.
std::uint32_t statusfile::word(std::size_t offset) const {
    // Reading through the descriptor instead of the mapping turns a shortened file into a short
    // read, reported as 0, where a load could raise SIGBUS.
    std::uint32_t v = 0;
    if (::pread(fd_, &v, sizeof v, static_cast<off_t>(offset)) != static_cast<ssize_t>(sizeof v)) return 0;
    return v;
}

// Whether the file still backs the whole mapping; setbits() and clearbits() ask first and do
// nothing if it has shrunk.
bool statusfile::intact() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && st.st_size >= static_cast<off_t>(SHAREDSIZE);
}

std::uint32_t statusfile::flags() const {
    const std::uint32_t v = word(STATUSOFFSET);
    std::atomic_thread_fence(std::memory_order_acquire);
    return v;
}
void statusfile::setbits(std::uint32_t bits) {
    if (intact()) flagword(base_).fetch_or(bits, std::memory_order_acq_rel);
}
void statusfile::clearbits(std::uint32_t bits) {
    if (intact()) flagword(base_).fetch_and(~bits, std::memory_order_acq_rel);
}
std::int32_t statusfile::progress() const { return static_cast<std::int32_t>(word(STATUSOFFSET + 4)); }
std::int32_t statusfile::total() const { return static_cast<std::int32_t>(word(STATUSOFFSET + 8)); }

// Stops at the first NUL or at the end of what was read, so an unterminated message is still
// bounded. A failed read gives -1, hence an empty string.
std::string statusfile::text() const {
    char buf[SHAREDSIZE - MSGBUFOFFSET] = {};
    const ssize_t got = ::pread(fd_, buf, sizeof buf, MSGBUFOFFSET);
    std::string out;
    for (ssize_t i = 0; i < got && buf[i] != '\0'; ++i) out.push_back(buf[i]);
    return out;
}

namespace {

fs::path tmpbase() {
    const char* base = std::getenv("TMPDIR");
    return (base != nullptr && *base != '\0') ? fs::path(base) : fs::path("/tmp");
}

// The pid of a name PREFIX + "PID.XXXXXX", or 0.
pid_t ownerof(const std::string& name, std::string_view prefix) {
    if (name.rfind(prefix, 0) != 0) return 0;
    const std::size_t from = prefix.size();
    const std::size_t dot = name.find('.', from);
    // The dot must be followed by exactly the six characters mkdtemp fills in:
    // "vaultrine.123.aB3xYz" has a prefix of 10, its dot at 13 and a size of 20, which is 13 + 7.
    if (dot == std::string::npos || dot == from || name.size() != dot + 7) return 0;
    long long pid = 0;
    for (std::size_t i = from; i < dot; ++i) {
        // Checked before each multiplication, so the result stays at or below 41943049 and cannot
        // overflow.
        if (name[i] < '0' || name[i] > '9' || pid > 4194304) return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return static_cast<pid_t>(pid);
}

// Empties and removes a directory of files only, relative to `base`.
void removeflat(int base, const std::string& name, int dirfd) {
    // closedir() closes the descriptor it was given, so it gets a duplicate; the caller's own one
    // carries the lock and is still needed for unlinkat().
    DIR* d = ::fdopendir(::dup(dirfd));
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
        const std::string entry = e->d_name;
        // Without AT_REMOVEDIR this does not remove subdirectories; if one exists, the final
        // removal fails and the directory stays.
        if (entry != "." && entry != "..") ::unlinkat(dirfd, entry.c_str(), 0);
    }
    ::closedir(d);
    ::unlinkat(base, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

// Collects the names first and deletes afterwards, so that entries do not vanish while the
// directory is being read.
int removestaleat(int basefd, std::string_view prefix) {
    DIR* d = ::fdopendir(::dup(basefd));
    int removed = 0;
    std::vector<std::string> names;
    if (d != nullptr) {
        ::rewinddir(d);  // the duplicate shares the offset a sweep before left at the end
        while (dirent* e = ::readdir(d)) {
            if (ownerof(e->d_name, prefix) != 0) names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    for (const std::string& name : names) {
        const pid_t owner = ownerof(name, prefix);
        // A live pid may be ours, another run's, or a stranger's that reused
        // it: leave the directory alone in every case.
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        const int fd = ::openat(basefd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // The pid alone does not settle it: a live exchange holds this lock for as long as it
        // exists, even where its pid cannot be seen from here, as in another pid namespace.
        // LOCK_NB skips such a directory instead of waiting for it.
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            removeflat(basefd, name, fd);
            ++removed;
        }
        ::close(fd);
    }
    return removed;
}

// removestaleat() at most about once a second per directory and prefix, for callers that create
// many exchanges. With calls at 0 s, 0.4 s and 1.2 s, the first and third sweep and the second
// returns 0.
int removestalesoon(int basefd, std::string_view prefix) {
    struct stat st {};
    if (::fstat(basefd, &st) != 0) return removestaleat(basefd, prefix);
    static std::mutex m;
    // Keyed by device and inode, so different paths to one directory share an entry.
    static std::map<std::tuple<dev_t, ino_t, std::string>, std::chrono::steady_clock::time_point> swept;
    const auto now = std::chrono::steady_clock::now();
    {
        // The mutex covers only the map; the sweep itself runs after it is released.
        const std::lock_guard<std::mutex> held(m);
        auto [at, fresh] = swept.try_emplace({st.st_dev, st.st_ino, std::string(prefix)}, now);
        if (!fresh && now - at->second < std::chrono::seconds(1)) return 0;
        // Only a call that goes on to sweep moves the time, so frequent calls cannot put the next
        // sweep off forever.
        at->second = now;
    }
    return removestaleat(basefd, prefix);
}

int removestale(const fs::path& base) {
    const int basefd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (basefd < 0) return 0;
    const int removed = removestaleat(basefd, "vaultrine.");
    ::close(basefd);
    return removed;
}

exchange::exchange() {
    const fs::path base = tmpbase();
    if (const int basefd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); basefd >= 0) {
        removestalesoon(basefd, "vaultrine.");
        ::close(basefd);
    }
    // ownerof() parses this form; change the two together or stale directories will no longer be
    // recognised.
    std::string pattern = (base / ("vaultrine." + std::to_string(::getpid()) + ".XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) fail("cannot create a private directory under " + base.string());
    dir_ = buf.data();
    lock_ = ::open(buf.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Until the lock is held, the live pid in the name is what keeps another run's sweep away.
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) {
        const int e = errno;
        if (lock_ >= 0) ::close(lock_);
        ::rmdir(buf.data());
        errno = e;
        fail("cannot lock " + dir_.string());
    }
}

// The lock is released only after the removal, so no sweep takes the directory over midway. Errors
// are dropped, as a destructor must not throw. A statusfile still open keeps working, since its
// mapping outlives the file's name.
exchange::~exchange() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    if (lock_ >= 0) ::close(lock_);
}

void exchange::writejob(const std::vector<std::uint8_t>& bytes) const {
    writeprivate(jobfile(), bytes.data(), bytes.size());
}

statusfile exchange::createstatus(std::uint32_t initialflags) const {
    return statusfile(sharedfile(), initialflags);
}

// The smallest power of two greater than `maxdelay`: 5 and 7 give 8, 8 gives 16, 0 gives 1. It
// stops at 2^30, as one more doubling would overflow 32 bits.
std::int32_t blocklength(std::int32_t maxdelay) {
    std::int32_t bl = 1;
    while (bl <= maxdelay && bl < (1 << 30)) bl *= 2;
    return bl;
}

std::int64_t outputframes(std::int64_t inframes, std::int32_t bl, bool tail) {
    if (!tail) return inframes;
    // The tail adds a block or the input's own length, whichever is shorter: with a block of 256,
    // 1000 frames become 1256 and 100 become 200.
    return inframes >= bl ? inframes + bl : 2 * inframes;
}

workerprocess::workerprocess(const fs::path& executable, const fs::path& exchangedir, bool capture,
                             const std::vector<std::string>& args, bool owngroup)
    : workerprocess(executable, exchangedir, spawnoptions{capture, args, owngroup, false, {}}) {}

workerprocess::workerprocess(const fs::path& executable, const fs::path& exchangedir, const spawnoptions& o) {
    int pipefd[2] = {-1, -1};
    if (o.capture && ::pipe2(pipefd, O_CLOEXEC) != 0) fail("cannot create a pipe");
    // Everything the child needs is made before the fork: after it, in a
    // process that may have other threads, only async-signal-safe calls.
    std::vector<std::string> env;
    // Drops the inherited TMPDIR so that the worker sees a single value, the one added below.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
    }
    env.push_back("TMPDIR=" + exchangedir.string());
    // The pointers are taken only once `env` is complete; growing the vector could move its
    // strings and leave them dangling.
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = executable.string();
    std::vector<std::string> words = o.args;
    std::vector<char*> argv{path.data()};
    for (std::string& a : words) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Inherited descriptors go first to numbers above every target, so that
    // moving one into place never overwrites another still to be moved.
    // A close-on-exec pipe tells whether the exec itself failed, and why.
    int execerr[2] = {-1, -1};
    if (::pipe2(execerr, O_CLOEXEC) != 0) fail("cannot create a pipe");
    // For example, to swap 3 and 7 with the highest pipe end at 9, `spare` is 10: the sources are
    // copied to 10 and 11 first, then moved to 3 and 7. The copies made by dup2 lack
    // close-on-exec, so the targets survive the exec.
    int spare = std::max({3, pipefd[1] + 1, execerr[1] + 1});
    for (const auto& [to, from] : o.inherit) spare = std::max({spare, to + 1, from + 1});
    // The worker's CPUs: ours, less the ones kept for our own threads.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    bool narrowed = false;
    // Gives up CPUs only if more than half remain for the worker: 8 CPUs with 2 to spare leave it
    // the lowest 6, while with 4 it keeps them all.
    if (o.sparecpus > 0 && ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 2 * o.sparecpus) {
        for (int cpu = CPU_SETSIZE - 1, left = o.sparecpus; cpu >= 0 && left > 0; --cpu) {
            if (CPU_ISSET(cpu, &cpus)) {
                CPU_CLR(cpu, &cpus);
                --left;
            }
        }
        narrowed = true;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        if (o.capture) {
            ::close(pipefd[0]);
            ::close(pipefd[1]);
        }
        ::close(execerr[0]);
        ::close(execerr[1]);
        errno = e;
        fail("cannot start " + path);
    }
    if (pid == 0) {
        if (o.diewithparent) {
            // The death signal covers only a parent that dies after this call; comparing getppid()
            // catches one already gone. Linux ties the signal to the thread that forked, so that
            // thread must live as long as the worker. Failures in these steps before the exec show
            // up as status 127 from wait(), not as an exception.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        }
        if (o.owngroup) ::setpgid(0, 0);
        if (narrowed) ::sched_setaffinity(0, sizeof cpus, &cpus);
        if (o.stack != 0) {
            rlimit limit{};
            if (::getrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(127);
            // Only the soft limit changes; a size above the hard limit makes setrlimit fail.
            limit.rlim_cur = o.stack;
            if (::setrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(127);
        }
        // The signal mask and ignored signals survive an exec, so without this the worker could
        // start deaf to SIGTERM because our process was.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
        if (o.capture && ::dup2(pipefd[1], STDOUT_FILENO) < 0) ::_exit(127);
        int at = spare;
        for (const auto& io : o.inherit) {
            if (::dup2(io.second, at++) < 0) ::_exit(127);
        }
        at = spare;
        for (const auto& io : o.inherit) {
            if (::dup2(at, io.first) < 0) ::_exit(127);
            ::close(at++);
        }
        ::execve(path.c_str(), argv.data(), envp.data());
        const int e = errno;
        [[maybe_unused]] const ssize_t told = ::write(execerr[1], &e, sizeof e);
        ::_exit(127);
    }
    pid_ = pid;
    // Our copy of the write end must go, or drain() would never see the end of the output.
    if (o.capture) ::close(pipefd[1]);
    ::close(execerr[1]);
    int e = 0;
    ssize_t got;
    do {
        // Blocks until the exec is settled: success closes the write end and gives 0 bytes,
        // failure delivers the child's errno.
        got = ::read(execerr[0], &e, sizeof e);
    } while (got < 0 && errno == EINTR);
    ::close(execerr[0]);
    if (got == static_cast<ssize_t>(sizeof e)) {
        int st = 0;
        // The child is reaped and the pipe closed here, because the throw below means the
        // destructor will not run.
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        ended_ = true;
        if (o.capture) ::close(pipefd[0]);
        errno = e;
        fail("cannot start " + path);
    }
    out_ = o.capture ? pipefd[0] : -1;
}

workerprocess::~workerprocess() {
    if (!ended_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (out_ >= 0) ::close(out_);
}

// Moves the worker's output into `console_`. Polling before each read is what keeps the
// non-blocking form from hanging; the blocking form returns at the end of the output. `out_`
// becomes -1 once the pipe is finished.
void workerprocess::drain(bool block) {
    if (out_ < 0) return;
    char buf[512];
    for (;;) {
        pollfd pfd{out_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, block ? -1 : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t got = ::read(out_, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ::close(out_);
            out_ = -1;
            return;
        }
        console_.append(buf, static_cast<std::size_t>(got));
    }
}

// Waits up to `ms` for something to happen, not for the exit alone: new output ends the wait
// early, so false can come back before the time is up.
bool workerprocess::poll(int ms) {
    if (!ended_ && out_ >= 0) {
        pollfd pfd{out_, POLLIN, 0};
        ::poll(&pfd, 1, ms);  // an interrupting signal just ends the wait early
        return poll();
    }
    // No pipe to wake us (or it has just closed): look every millisecond.
    for (int waited = 0; !poll() && waited < ms; ++waited) ::usleep(1000);
    return ended_;
}

// Output written between the drain and the exit may still be in the pipe when this returns true;
// wait() reads the rest.
bool workerprocess::poll() {
    drain(false);
    if (ended_) return true;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        ended_ = true;
        status_ = st;
    }
    return ended_;
}

// Drains before waiting, since a worker blocked on a full pipe would never exit. It also works
// after poll() has reaped the child, using the stored status. A death by signal gives 128 plus its
// number, so SIGKILL (9) gives 137.
int workerprocess::wait() {
    drain(true);
    while (!ended_) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, 0);
        if (r == pid_) {
            ended_ = true;
            status_ = st;
        } else if (r < 0 && errno != EINTR) {
            fail("waitpid");
        }
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return -1;
}

// A non-empty VAULTRINE_WORKER wins; otherwise the worker is expected beside `besides`. Nothing
// checks that the file exists, so a wrong path surfaces when workerprocess tries to start it. A
// bare name gives a path relative to the current directory, as execve() does not search PATH.
fs::path findworker(const fs::path& besides) {
    if (const char* env = std::getenv("VAULTRINE_WORKER"); env != nullptr && *env != '\0') return env;
    return besides.parent_path() / "vaultrine-worker";
}

}  // namespace vaultrine::controller
