#include "host/posix_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vaultrine::host {

namespace {

int descriptor(handle fh) { return fh - 1; }
handle handlefor(int fd) { return fd + 1; }

// A file the controller could have planted in a shared directory must be ours
// and not writable by anyone else.
bool trusted(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens without waiting for the other end of a FIFO, which may never come
// (a FIFO without a reader then fails to open for writing); file calls block
// as usual afterwards.
int openunblocked(const char* path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens a file of T: without following a link, and without blocking on a
// planted FIFO before it can be rejected.
int openprivatefd(const char* name, int access, struct stat& st) {
    const std::string path = privatedir() + "/" + name;
    const int fd = openunblocked(path.c_str(), access | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !trusted(st)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits until a stream opened without blocking has data or its end: 0,
// or 1 once `wake` (an eventfd, when not -1) is signalled, or -1.
int waitforinput(int fd, int wake) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, wake >= 0 ? 2 : 1, -1) >= 0) return wake >= 0 && fds[1].revents != 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

std::string privatedir() {
    const char* dir = std::getenv("TMPDIR");
    return (dir != nullptr && *dir != '\0') ? std::string(dir) : std::string("/tmp");
}

posixhost::posixhost() {
    // A write the system refuses (a FIFO without a reader, a file past the
    // size limit) must come back from Write as -1, not end the worker.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

posixhost::~posixhost() {
    for (const fileid& id : held_) {
        if (id.fd >= 0) ::close(id.fd);
    }
    for (const stopper& s : stoppers_) {
        if (s.wake >= 0) ::close(s.wake);
    }
}

bool posixhost::held(unsigned long long dev, unsigned long long ino) const {
    for (const fileid& id : held_) {
        if (id.dev == dev && id.ino == ino) return true;
    }
    return false;
}

void posixhost::forget(int fd, void* base) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if ((fd >= 0 && it->fd == fd) || (base != nullptr && it->base == base)) {
            held_.erase(it);
            return;
        }
    }
}

handle posixhost::Open(const char* name, std::int32_t mode) {
    struct stat st {};
    int fd;
    if (mode == MODE_OLDFILE) {
        fd = openunblocked(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        // An existing *file*: a directory opens on Linux but cannot be read.
        if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            ::close(fd);
            return 0;
        }
        // A stream is read without blocking, so that a read can tell "nothing
        // yet" from the end and a wait for more can be ended (Readsome).
        if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
            const int fl = ::fcntl(fd, F_GETFL);
            if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
                ::close(fd);
                return 0;
            }
        }
        held_.push_back({static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                         fd, nullptr});
        return handlefor(fd);
    }
    if (mode == MODE_NEWFILE) {
        // Truncate only after checking that this is not a file we still hold.
        fd = openunblocked(name, O_WRONLY | O_CREAT | O_CLOEXEC);
        if (fd < 0) return 0;
        if (::fstat(fd, &st) != 0 ||
            held(static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino))) {
            ::close(fd);
            return 0;
        }
        // An empty file is left as it is: on ext4 a truncated file that is
        // then rewritten is flushed whole by the close.
        if (S_ISREG(st.st_mode) && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
            ::close(fd);
            return 0;
        }
        held_.push_back({static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                         fd, nullptr});
        return handlefor(fd);
    }
    return 0;
}

handle posixhost::Openprivate(const char* name) {
    struct stat st {};
    const int fd = openprivatefd(name, O_RDONLY, st);
    if (fd < 0) return 0;
    held_.push_back(
        {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), fd, nullptr});
    return handlefor(fd);
}

std::int32_t posixhost::Read(handle fh, void* buffer, std::int32_t count) {
    if (count <= 0) return 0;
    auto* at = static_cast<unsigned char*>(buffer);
    std::int32_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(descriptor(fh), at + done, static_cast<std::size_t>(count - done));
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN && waitforinput(descriptor(fh), -1) >= 0) continue;
            return done > 0 ? done : -1;  // what came before the error is data
        }
        if (got == 0) break;
        done += static_cast<std::int32_t>(got);
    }
    return done;
}

std::int32_t posixhost::Readat(handle fh, void* buffer, std::int32_t count, std::int64_t offset) {
    auto* at = static_cast<unsigned char*>(buffer);
    std::int32_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(descriptor(fh), at + done, static_cast<std::size_t>(count - done),
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            if (done > 0) return done;
            return errno == ESPIPE || errno == EINVAL ? -2 : -1;
        }
        if (got == 0) break;
        done += static_cast<std::int32_t>(got);
    }
    return done;
}

std::int32_t posixhost::Readsome(handle fh, void* buffer, std::int32_t count, bool wait) {
    if (count <= 0) return 0;
    const int wake = wakefor(fh);
    if (wake == STOPPED) return -1;
    for (;;) {
        const ssize_t got = ::read(descriptor(fh), buffer, static_cast<std::size_t>(count));
        if (got >= 0) return static_cast<std::int32_t>(got);
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return -1;
        if (!wait) return NOTHINGYET;
        if (waitforinput(descriptor(fh), wake) != 0) return -1;
    }
}

int posixhost::wakefor(handle fh) {
    const std::lock_guard<std::mutex> hold(stopm_);
    for (const stopper& s : stoppers_) {
        if (s.fh == fh) return s.stopped ? STOPPED : s.wake;
    }
    stoppers_.push_back({fh, ::eventfd(0, EFD_CLOEXEC), false});
    return stoppers_.back().wake;
}

void posixhost::Stopreads(handle fh) {
    const std::lock_guard<std::mutex> hold(stopm_);
    for (stopper& s : stoppers_) {
        if (s.fh != fh) continue;
        s.stopped = true;
        const std::uint64_t one = 1;
        if (s.wake >= 0 && ::write(s.wake, &one, sizeof one) < 0) {
            // An eventfd's counter cannot overflow from one write: nothing to do.
        }
        return;
    }
    stoppers_.push_back({fh, -1, true});
}

std::int32_t posixhost::Write(handle fh, const void* buffer, std::int32_t count) {
    if (count <= 0) return 0;
    const auto* at = static_cast<const unsigned char*>(buffer);
    std::int32_t done = 0;
    while (done < count) {
        const ssize_t put = ::write(descriptor(fh), at + done, static_cast<std::size_t>(count - done));
        if (put < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (put == 0) return -1;  // no progress: treat as a failed write, never as a short success
        done += static_cast<std::int32_t>(put);
    }
    return done;
}

std::int32_t posixhost::Seek(handle fh, std::int32_t position, std::int32_t mode) {
    const int whence = mode == OFFSET_BEGINNING ? SEEK_SET : mode == OFFSET_END ? SEEK_END : SEEK_CUR;
    const off_t before = ::lseek(descriptor(fh), 0, SEEK_CUR);
    if (before < 0 || before > INT32_MAX) return -1;
    if (::lseek(descriptor(fh), position, whence) < 0) return -1;
    return static_cast<std::int32_t>(before);
}

void posixhost::Close(handle fh) {
    if (fh == 0) return;
    forget(descriptor(fh), nullptr);
    {
        const std::lock_guard<std::mutex> hold(stopm_);
        for (auto it = stoppers_.begin(); it != stoppers_.end(); ++it) {
            if (it->fh != fh) continue;
            if (it->wake >= 0) ::close(it->wake);
            stoppers_.erase(it);
            break;
        }
    }
    ::close(descriptor(fh));
}

void* posixhost::allocvec(std::size_t size, std::uint32_t flags) {
    if (size == 0) size = 1;
    return (flags & MEMF_CLEAR) != 0 ? std::calloc(size, 1) : std::malloc(size);
}

void posixhost::freevec(void* block) { std::free(block); }

void posixhost::Delay(std::int32_t ticks) {
    if (ticks <= 0) return;
    timespec left{ticks / TICKS_PER_SECOND, static_cast<long>(ticks % TICKS_PER_SECOND) * (1000000000L / TICKS_PER_SECOND)};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void posixhost::print(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t put = ::write(STDOUT_FILENO, text, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        text += put;
        left -= static_cast<std::size_t>(put);
    }
}

sharedregion posixhost::Mapprivate(const char* name) {
    struct stat st {};
    const int fd = openprivatefd(name, O_RDWR, st);
    if (fd < 0) return {};
    if (st.st_size <= 0) {
        ::close(fd);
        return {};
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) return {};
    held_.push_back(
        {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), -1, base});
    return {base, size};
}

void posixhost::Unmap(sharedregion region) {
    if (region.base == nullptr) return;
    forget(-1, region.base);
    ::munmap(region.base, region.size);
}

std::int32_t posixhost::processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n < 1 ? 1 : n;
}

}  // namespace vaultrine::host
