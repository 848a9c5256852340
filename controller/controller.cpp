#include "controller/controller.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace vaultrine::controller {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::atomic_ref<std::uint32_t> flagword(void* base) {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(static_cast<char*>(base) + STATUSOFFSET));
}

std::int32_t wordat(void* base, std::size_t offset) {
    return std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(static_cast<char*>(base) + offset))
        .load(std::memory_order_relaxed);
}

// Writes a whole file that only its owner may change.
void writeprivate(const fs::path& file, const void* data, std::size_t size) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create " + file.string());
    const auto* at = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, at, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            ::close(fd);
            fail("cannot write " + file.string());
        }
        at += put;
        size -= static_cast<std::size_t>(put);
    }
    if (::close(fd) != 0) fail("cannot write " + file.string());
}

}  // namespace

bool setname(char (&field)[NAMELEN], const std::string& path) {
    std::memset(field, 0, NAMELEN);
    if (path.size() >= NAMELEN || path.find('\0') != std::string::npos) return false;
    std::memcpy(field, path.data(), path.size());
    return true;
}

job::job() : p{} {
    std::memcpy(p.magic, jobmagic, 4);
    p.status = STATUSOFFSET;
    p.msgbuf = MSGBUFOFFSET;
}

void job::source(const std::string& path, std::int32_t offset, std::int32_t length) {
    if (!setname(p.srcname, path)) throw std::invalid_argument("source path too long: " + path);
    p.dataoffset = offset;
    p.datalen = length;
}

void job::destination(const std::string& path) {
    if (!setname(p.dstname, path)) throw std::invalid_argument("destination path too long: " + path);
}

std::vector<std::uint8_t> job::bytes() const { return encodejob(p, header, taps); }

statusfile::statusfile(const fs::path& file, std::uint32_t initialflags) {
    unsigned char zero[SHAREDSIZE] = {};
    writeprivate(file, zero, sizeof zero);
    const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + file.string());
    void* base = ::mmap(nullptr, SHAREDSIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) fail("cannot map " + file.string());
    base_ = base;
    flagword(base_).store(initialflags, std::memory_order_release);
}

statusfile::statusfile(statusfile&& other) noexcept : base_(other.base_) { other.base_ = nullptr; }

statusfile& statusfile::operator=(statusfile&& other) noexcept {
    if (this != &other) {
        if (base_ != nullptr) ::munmap(base_, SHAREDSIZE);
        base_ = other.base_;
        other.base_ = nullptr;
    }
    return *this;
}

statusfile::~statusfile() {
    if (base_ != nullptr) ::munmap(base_, SHAREDSIZE);
}

std::uint32_t statusfile::flags() const { return flagword(base_).load(std::memory_order_acquire); }
void statusfile::setbits(std::uint32_t bits) { flagword(base_).fetch_or(bits, std::memory_order_acq_rel); }
void statusfile::clearbits(std::uint32_t bits) { flagword(base_).fetch_and(~bits, std::memory_order_acq_rel); }
std::int32_t statusfile::progress() const { return wordat(base_, STATUSOFFSET + 4); }
std::int32_t statusfile::total() const { return wordat(base_, STATUSOFFSET + 8); }

std::string statusfile::text() const {
    std::string out;
    const char* at = static_cast<const char*>(base_) + MSGBUFOFFSET;
    for (std::size_t i = 0; i < SHAREDSIZE - MSGBUFOFFSET; ++i) {
        const char c = std::atomic_ref<const char>(at[i]).load(std::memory_order_relaxed);
        if (c == '\0') break;
        out.push_back(c);
    }
    return out;
}

exchange::exchange() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
    pattern += "/vaultrine.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) fail("cannot create a private directory under " + pattern);
    dir_ = buf.data();
}

exchange::~exchange() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void exchange::writejob(const std::vector<std::uint8_t>& bytes) const {
    writeprivate(jobfile(), bytes.data(), bytes.size());
}

statusfile exchange::createstatus(std::uint32_t initialflags) const {
    return statusfile(sharedfile(), initialflags);
}

std::int32_t blocklength(std::int32_t maxdelay) {
    std::int32_t bl = 1;
    while (bl <= maxdelay && bl < (1 << 30)) bl *= 2;
    return bl;
}

std::int64_t outputframes(std::int64_t inframes, std::int32_t bl, bool tail) {
    if (!tail) return inframes;
    return inframes >= bl ? inframes + bl : 2 * inframes;
}

workerprocess::workerprocess(const fs::path& executable, const fs::path& exchangedir, bool capture,
                             const std::vector<std::string>& args, bool owngroup) {
    int pipefd[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
        if (::pipe2(pipefd, O_CLOEXEC) != 0) fail("cannot create a pipe");
        posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
    }
    env.push_back("TMPDIR=" + exchangedir.string());
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = executable.string();
    std::vector<std::string> words = args;
    std::vector<char*> argv{path.data()};
    for (std::string& a : words) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (owngroup) {
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (capture) ::close(pipefd[1]);
    if (rc != 0) {
        if (capture) ::close(pipefd[0]);
        errno = rc;
        fail("cannot start " + path);
    }
    out_ = capture ? pipefd[0] : -1;
}

workerprocess::~workerprocess() {
    if (!ended_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (out_ >= 0) ::close(out_);
}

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

fs::path findworker(const fs::path& besides) {
    if (const char* env = std::getenv("VAULTRINE_WORKER"); env != nullptr && *env != '\0') return env;
    return besides.parent_path() / "vaultrine-worker";
}

}  // namespace vaultrine::controller
