// The plumbing of a render's stages: descriptors closed once, pipes of a
// megabyte, a feeder that lends a pipe its pages, whole reads and writes,
// and the hand-off of pieces from one thread to the next.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/failure.h"

namespace vaultrine::cli {

inline constexpr std::int64_t CHUNK = 131072;  // frames per pipe transfer: the worker's own piece in stereo
inline constexpr int PIPESIZE = 1 << 20;      // bytes a pipe holds: fewer wake-ups

// What a write into `fd` past its end meets now: the worker says only that
// its write failed. 0 when it succeeds.
inline int writeerror(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    static const char block[4096] = {};
    const ssize_t put = ::pwrite(fd, block, sizeof block, st.st_size);
    if (put < 0) return errno;
    return put < static_cast<ssize_t>(sizeof block) ? ENOSPC : 0;
}

struct fdcloser {
    int fd = -1;
    fdcloser() = default;
    explicit fdcloser(int f) : fd(f) {}
    fdcloser(const fdcloser&) = delete;
    fdcloser& operator=(const fdcloser&) = delete;
    ~fdcloser() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct bytepipe {
    fdcloser r, w;
    bytepipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw failure(EXIT_WORKER, std::string("cannot make a pipe: ") + std::strerror(errno));
        r.fd = fds[0];
        w.fd = fds[1];
        ::fcntl(fds[1], F_SETPIPE_SZ, PIPESIZE);
    }
};

// False when the other end has gone.
inline bool writeall(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, at, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        at += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// Feeds a pipe by lending it the pages of its buffers (vmsplice): the reader
// copies straight from them, and the copy into the pipe, made while the
// pipe's lock is held against the reader, is saved. A lent buffer may be
// filled again only once the pipe can hold none of it, after a pipe's
// capacity more bytes have gone in behind it: so the buffers go round, one
// more than a capacity's worth. The buffers are whole pages of their own,
// and must outlive the reader: what it has not read yet is still theirs.
// Where lending is refused, it writes.
class pipefeeder {
public:
    pipefeeder(int fd, std::size_t samples) : fd_(fd), samples_(samples) {
        const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
        const std::size_t held = capacity > 0 ? static_cast<std::size_t>(capacity) : std::size_t{1} << 16;
        const std::size_t count = held / (samples * 2) + 2;
        for (std::size_t i = 0; i <= count; ++i) {
            void* block = std::aligned_alloc(PAGE, pagesof(samples * 2));
            if (block == nullptr) throw failure(EXIT_WORKER, "out of memory");
            buffers_.emplace_back(static_cast<std::uint16_t*>(block));
        }
        // The last one stays silence.
        std::memset(buffers_.back().get(), 0, samples * 2);
    }

    std::uint16_t* next() { return buffers_[at_].get(); }

    // Sends `samples` of the buffer `next` gave; false when the reader has gone.
    bool send(std::size_t samples) {
        const auto* data = reinterpret_cast<const char*>(buffers_[at_].get());
        at_ = (at_ + 1) % (buffers_.size() - 1);
        return put(data, samples * 2);
    }

    // Up to a buffer's worth of silence.
    bool sendsilence(std::size_t samples) {
        return put(reinterpret_cast<const char*>(buffers_.back().get()), std::min(samples, samples_) * 2);
    }

private:
    static constexpr std::size_t PAGE = 4096;
    static std::size_t pagesof(std::size_t bytes) { return (bytes + PAGE - 1) / PAGE * PAGE; }
    struct freer {
        void operator()(std::uint16_t* p) const { std::free(p); }
    };

    bool put(const char* at, std::size_t size) {
        while (lend_ && size > 0) {
            iovec v{const_cast<char*>(at), size};
            const ssize_t lent = ::vmsplice(fd_, &v, 1, 0);
            if (lent < 0 && errno == EINTR) continue;
            if (lent < 0 && (errno == EINVAL || errno == ENOSYS || errno == EPERM)) {
                lend_ = false;
                break;
            }
            if (lent <= 0) return false;
            at += lent;
            size -= static_cast<std::size_t>(lent);
        }
        return size == 0 || writeall(fd_, at, size);
    }

    int fd_;
    std::size_t samples_;
    bool lend_ = true;
    std::vector<std::unique_ptr<std::uint16_t, freer>> buffers_;
    std::size_t at_ = 0;
};

// Up to `size` bytes; fewer only at the end.
inline std::size_t readfull(int fd, void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, at + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

inline void ignorebrokenpipes() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGPIPE, &sa, nullptr);
    });
}

// Pieces of samples handed from one thread to the next, a few buffers
// going round, so that reading the worker's output and writing OUTPUT
// overlap instead of taking turns.
class handoff {
public:
    struct piece {
        std::vector<std::int16_t> samples;
        std::int64_t frames = 0;
    };
    handoff(std::size_t buffers, std::size_t samples) {
        for (std::size_t i = 0; i < buffers; ++i) free_.push_back({std::vector<std::int16_t>(samples), 0});
    }
    // The producer's next empty piece; nothing once the consumer has gone.
    std::optional<piece> empty() { return pop(free_, [&] { return gone_; }); }
    void filled(piece p) { push(full_, std::move(p)); }
    void finished() { end(ended_); }
    // The consumer's next full piece; nothing once all are taken and the producer is done.
    std::optional<piece> full() { return pop(full_, [&] { return ended_; }); }
    void emptied(piece p) { push(free_, std::move(p)); }
    void abandoned() { end(gone_); }

private:
    template <class stop>
    std::optional<piece> pop(std::deque<piece>& from, stop done) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return !from.empty() || done() || gone_; });
        if (from.empty() || gone_) return std::nullopt;
        piece p = std::move(from.front());
        from.pop_front();
        return p;
    }
    void push(std::deque<piece>& to, piece p) {
        {
            std::lock_guard<std::mutex> lock(m_);
            to.push_back(std::move(p));
        }
        cv_.notify_all();
    }
    void end(bool& flag) {
        {
            std::lock_guard<std::mutex> lock(m_);
            flag = true;
        }
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<piece> free_, full_;
    bool ended_ = false, gone_ = false;
};

}  // namespace vaultrine::cli
