/*
 * Passes 16-bit samples between a caller's thread and the worker's, with one mutex over both
 * queues and three condition variables for the waits. Samples given to feed() leave through Read
 * or Readsome as big-endian bytes, and bytes given to Write come back as samples through the
 * public take(). Input is bounded, so feed() can block; output is not, so Write never waits for
 * the caller. The end of input is seen only after the queue, a split sample's second byte and the
 * silence are used up, while Stopreads cuts reads short at once.
 */
#include "lib/streamhost.h"

#include <algorithm>

#include "control/jobfile.h"

namespace vaultrine::library {

// With a capacity of 0 the wait in feed() would find no room even in an empty queue.
streamhost::streamhost(const memoryjob& job, std::size_t room) : memoryhost(job), capacity_(room < 2 ? 2 : room) {}

bool streamhost::feed(const std::int16_t* samples, std::size_t count) {
    std::unique_lock<std::mutex> hold(m_);
    std::size_t at = 0;
    while (at < count) {
        room_.wait(hold, [&] { return stopped_ || over_ || in_.size() < capacity_; });
        // Part of the piece may already be queued when this gives up.
        if (stopped_ || over_) return false;
        const std::size_t now = std::min(count - at, capacity_ - in_.size());
        in_.insert(in_.end(), samples + at, samples + at + now);
        at += now;
        more_.notify_all();
    }
    return true;
}

void streamhost::end(std::int64_t silence) {
    const std::lock_guard<std::mutex> hold(m_);
    ended_ = true;
    // Two bytes a sample, since reads count in bytes.
    silencebytes_ = silence * 2;
    more_.notify_all();
}

void streamhost::take(std::vector<std::int16_t>& into) {
    const std::lock_guard<std::mutex> hold(m_);
    into.insert(into.end(), out_samples_.begin(), out_samples_.end());
    // written_ is left alone: it counts the whole job's samples, not those waiting here.
    out_samples_.clear();
}

std::size_t streamhost::written() const {
    const std::lock_guard<std::mutex> hold(m_);
    return written_;
}

void streamhost::finished() {
    const std::lock_guard<std::mutex> hold(m_);
    // Without this, a caller in feed() or awaitwritten() would wait forever on a worker that had
    // returned.
    over_ = true;
    out_.notify_all();
    room_.notify_all();
}

void streamhost::awaitwritten(std::size_t samples) {
    std::unique_lock<std::mutex> hold(m_);
    out_.wait(hold, [&] { return over_ || written_ >= samples; });
}

std::int32_t streamhost::take(std::uint8_t* to, std::int32_t count) {
    std::int32_t n = 0;
    while (n < count) {
        if (half_ >= 0) {
            to[n++] = static_cast<std::uint8_t>(half_);
            half_ = -1;
        } else if (!in_.empty()) {
            // Whole samples while they fit, big-endian.
            const auto pairs = std::min<std::size_t>(in_.size(), static_cast<std::size_t>(count - n) / 2);
            for (std::size_t k = 0; k < pairs; ++k) {
                const auto v = static_cast<std::uint16_t>(in_[k]);
                to[n++] = static_cast<std::uint8_t>(v >> 8);
                to[n++] = static_cast<std::uint8_t>(v);
            }
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pairs));
            // Only one byte of space is left, so the sample is split. Reading 3 bytes from 0x1234,
            // 0x5678 gives 12 34 56 and keeps 78 in half_, which starts the next read.
            if (pairs == 0) {
                const auto v = static_cast<std::uint16_t>(in_.front());
                in_.pop_front();
                to[n++] = static_cast<std::uint8_t>(v >> 8);
                half_ = v & 0xFF;
            }
        } else if (ended_ && silencebytes_ > 0) {
            const std::int64_t now = std::min<std::int64_t>(silencebytes_, count - n);
            std::fill(to + n, to + n + now, 0);
            n += static_cast<std::int32_t>(now);
            silencebytes_ -= now;
        } else {
            break;
        }
    }
    if (n > 0) room_.notify_all();
    return n;
}

std::int32_t streamhost::Read(host::handle fh, void* buffer, std::int32_t count) {
    if (fh != SOURCE || !isopen(SOURCE)) return memoryhost::Read(fh, buffer, count);
    auto* to = static_cast<std::uint8_t*>(buffer);
    std::unique_lock<std::mutex> hold(m_);
    std::int32_t got = 0;
    while (got < count) {
        // Checked before taking, so a stop abandons input still queued.
        if (stopped_) return got > 0 ? got : -1;
        got += take(to + got, count - got);
        if (got == count || (ended_ && in_.empty() && silencebytes_ == 0 && half_ < 0)) break;
        more_.wait(hold);
    }
    return got;
}

// Unlike Read, returns as soon as there are any bytes, without filling the buffer.
std::int32_t streamhost::Readsome(host::handle fh, void* buffer, std::int32_t count, bool wait) {
    if (fh != SOURCE || !isopen(SOURCE)) return memoryhost::Read(fh, buffer, count);
    std::unique_lock<std::mutex> hold(m_);
    for (;;) {
        if (stopped_) return -1;
        if (const std::int32_t n = take(static_cast<std::uint8_t*>(buffer), count); n > 0) return n;
        if (ended_) return 0;
        if (!wait) return host::services::NOTHINGYET;
        more_.wait(hold);
    }
}

void streamhost::Stopreads(host::handle) {
    const std::lock_guard<std::mutex> hold(m_);
    stopped_ = true;
    more_.notify_all();
    room_.notify_all();
}

std::int32_t streamhost::Write(host::handle fh, const void* buffer, std::int32_t count) {
    if (fh != DESTINATION || !isopen(DESTINATION)) return -1;
    if (count <= 0) return 0;
    const auto* from = static_cast<const std::uint8_t*>(buffer);
    constexpr std::int64_t start = AIFFZ + 2;  // the header and its two zero bytes
    const std::lock_guard<std::mutex> hold(m_);
    // Skips what falls before the samples: a write of 10 bytes begun 4 short of `start` sets i to
    // 4 and yields three samples.
    std::int64_t i = destpos_ < start ? std::min<std::int64_t>(count, start - destpos_) : 0;
    for (; i < count; ++i) {
        // Parity counts from `start`, not from this buffer, so a sample split across two writes is
        // joined through pending_.
        if (((destpos_ + i - start) & 1) == 0) {
            pending_ = from[i];
        } else {
            out_samples_.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(pending_ << 8 | from[i])));
            ++written_;
        }
    }
    destpos_ += count;
    out_.notify_all();
    return count;
}

}  // namespace vaultrine::library
