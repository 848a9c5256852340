#include "cli/render/wraps.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "cli/samples.h"

namespace vaultrine::cli {

namespace {

// More than half the range apart: only a value that left it gets there.
inline bool jump(int from, int to) { return std::abs(to - from) > 32767; }

inline std::int16_t native(std::uint16_t bigendian) {
    return static_cast<std::int16_t>(__builtin_bswap16(bigendian));
}

constexpr std::size_t READFRAMES = 32768;
// How far the input may be read ahead of the output: its jumps wait in
// memory for the output to pass them.
constexpr std::int64_t LEAD = std::int64_t{1} << 18;

}  // namespace

wrapcounter::wrapcounter(int channels, int inchannels, std::int64_t inframes)
    : channels_(channels), inchannels_(inchannels), inframes_(inframes) {}

wrapcounter::~wrapcounter() {
    if (!scanner_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    moved_.notify_all();
    scanner_.join();
}

void wrapcounter::inplace(int fd, off_t offset) {
    fd_ = fd;
    offset_ = offset;
    scanner_ = std::thread([this] { scan(); });
}

template <typename Read>
void wrapcounter::input(Read sample, std::size_t frames, bool quiet) {
    // What feeds output channel c: its own, the mix of both (the worker's
    // mixdown, truncated), or the one channel on both sides.
    const auto feeding = [&](std::size_t i, int c) {
        return inchannels_ == channels_ ? sample(i, c)
               : inchannels_ == 2       ? (sample(i, 0) + sample(i, 1)) / 2
                                        : sample(i, 0);
    };
    std::vector<std::int64_t> found;
    // Quiet: no frame after the first jumps from the one before it.
    const std::size_t each = quiet ? std::min<std::size_t>(frames, 1) : frames;
    for (std::size_t i = 0; i < each; ++i) {
        const std::int64_t at = inat_ + static_cast<std::int64_t>(i);
        for (int c = 0; c < channels_; ++c) {
            const int v = feeding(i, c);
            if (jump(inlast_[c], v)) found.push_back(at * channels_ + c);
            inlast_[c] = v;
        }
    }
    if (each < frames) {
        for (int c = 0; c < channels_; ++c) inlast_[c] = feeding(frames - 1, c);
    }
    inat_ += static_cast<std::int64_t>(frames);
    if (inat_ == inframes_) {
        // Into the ring-out's silence.
        for (int c = 0; c < channels_; ++c) {
            if (jump(inlast_[c], 0)) found.push_back(inat_ * channels_ + c);
            inlast_[c] = 0;
        }
    }
    if (found.empty()) return;
    std::lock_guard<std::mutex> lock(m_);
    jumps_.insert(jumps_.end(), found.begin(), found.end());
}

void wrapcounter::fed(const std::uint16_t* samples, std::size_t frames) {
    const int n = inchannels_;
    // A mixdown is looked at sample by sample; otherwise a channel's jumps are its own.
    const bool quiet = frames > 1 && (n == channels_ || n == 1) &&
                       !anyjumpbigendian(samples, frames * static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    input([&](std::size_t i, int c) { return int{native(samples[i * n + c])}; }, frames, quiet);
}

void wrapcounter::scan() {
    const int n = inchannels_;
    try {
        scratch_.resize(READFRAMES * static_cast<std::size_t>(n));
        while (inat_ < inframes_) {
            {
                std::unique_lock<std::mutex> lock(m_);
                moved_.wait(lock, [&] { return stop_ || inat_ < outdone_ + LEAD; });
                if (stop_) return;
            }
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(inframes_ - inat_, READFRAMES));
            const std::size_t bytes = want * static_cast<std::size_t>(n) * 2;
            std::size_t have = 0;
            while (have < bytes) {
                const ssize_t got =
                    ::pread(fd_, reinterpret_cast<char*>(scratch_.data()) + have, bytes - have,
                            offset_ + static_cast<off_t>(inat_ * n * 2 + static_cast<std::int64_t>(have)));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                have += static_cast<std::size_t>(got);
            }
            // What cannot be read the worker cannot either: it fails the job.
            std::fill(reinterpret_cast<char*>(scratch_.data()) + have, reinterpret_cast<char*>(scratch_.data()) + bytes, 0);
            fed(scratch_.data(), want);
            {
                const std::lock_guard<std::mutex> lock(m_);
                scanned_ = inat_;
            }
            moved_.notify_all();
        }
    } catch (const std::bad_alloc&) {
        // Out of memory: the output goes on without the input's jumps that
        // are left, and may count a full-scale input's own as wraps.
    }
    {
        const std::lock_guard<std::mutex> lock(m_);
        scanned_ = inframes_;
    }
    moved_.notify_all();
}

template <typename Read>
void wrapcounter::output(Read sample, std::size_t frames, bool quiet) {
    const std::int64_t end = outat_ + static_cast<std::int64_t>(frames);
    std::vector<std::int64_t> passed;
    {
        std::unique_lock<std::mutex> lock(m_);
        if (scanner_.joinable()) {
            // Told first, so that the scanner may read as far as this needs.
            outdone_ = end;
            moved_.notify_all();
            moved_.wait(lock, [&] { return scanned_ >= std::min(end, inframes_); });
        }
        const std::int64_t upto = end * channels_;
        while (!jumps_.empty() && jumps_.front() < upto) {
            passed.push_back(jumps_.front());
            jumps_.pop_front();
        }
    }
    std::size_t next = 0;
    const std::size_t each = quiet ? std::min<std::size_t>(frames, 1) : frames;
    for (std::size_t i = 0; i < each; ++i) {
        for (int c = 0; c < channels_; ++c) {
            const int y = sample(i, c);
            if (jump(outlast_[c], y)) {
                const std::int64_t key = (outat_ + static_cast<std::int64_t>(i)) * channels_ + c;
                while (next < passed.size() && passed[next] < key) ++next;
                if (next == passed.size() || passed[next] != key) ++wrapped_;
            }
            outlast_[c] = y;
        }
    }
    if (each < frames) {
        for (int c = 0; c < channels_; ++c) outlast_[c] = sample(frames - 1, c);
    }
    outat_ = end;
}

void wrapcounter::made(const std::int16_t* samples, std::size_t frames) {
    const int n = channels_;
    const auto count = frames * static_cast<std::size_t>(n);
    output([&](std::size_t i, int c) { return int{samples[i * n + c]}; }, frames,
           frames > 1 && !anyjump(samples, count, static_cast<std::size_t>(n)));
}

void wrapcounter::madebigendian(const std::uint16_t* samples, std::size_t frames) {
    const int n = channels_;
    const auto count = frames * static_cast<std::size_t>(n);
    output([&](std::size_t i, int c) { return int{native(samples[i * n + c])}; }, frames,
           frames > 1 && !anyjumpbigendian(samples, count, static_cast<std::size_t>(n)));
}

std::uint64_t wrapcounter::wrapped() const { return wrapped_; }

}  // namespace vaultrine::cli
