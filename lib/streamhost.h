// The worker's host for a render fed as it goes: the source is a bounded
// queue the caller fills (then the ring-out's silence, then its end), the
// destination a queue the caller empties. The worker runs on a thread of
// its own and waits in its reads for what the caller has not given yet.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "lib/memoryhost.h"

namespace vaultrine::library {

class streamhost final : public memoryhost {
public:
    // `room`: samples the input queue holds at most.
    streamhost(const memoryjob& job, std::size_t room);

    // The caller's side. feed() waits while the queue is full; false once
    // the reads have been stopped.
    bool feed(const std::int16_t* samples, std::size_t count);
    // No more input: `silence` samples of it follow, then the end.
    void end(std::int64_t silence);
    // What the worker has written since, moved into `into` (appended).
    void take(std::vector<std::int16_t>& into);
    // Samples the worker has written so far.
    std::size_t written() const;
    // The worker's job is over (set by the thread that ran it).
    void finished();
    // Waits until the worker has written `samples`, or its job is over.
    void awaitwritten(std::size_t samples);

    // The worker's side.
    std::int32_t Read(host::handle fh, void* buffer, std::int32_t count) override;
    std::int32_t Readsome(host::handle fh, void* buffer, std::int32_t count, bool wait) override;
    std::int32_t Readat(host::handle, void*, std::int32_t, std::int64_t) override { return -2; }
    void Stopreads(host::handle fh) override;
    std::int32_t Write(host::handle fh, const void* buffer, std::int32_t count) override;

private:
    // Up to `count` bytes as they are there now (big-endian); 0 when there
    // is none yet, -1 at the end or once stopped (under m_).
    std::int32_t take(std::uint8_t* to, std::int32_t count);

    mutable std::mutex m_;
    std::condition_variable more_;  // input queued, the end given, reads stopped
    std::condition_variable room_;  // input taken
    std::condition_variable out_;   // output written, the job over
    std::size_t capacity_;
    std::deque<std::int16_t> in_;
    bool ended_ = false, stopped_ = false, over_ = false;
    int half_ = -1;  // a sample's second byte, when a read split it
    std::int64_t silencebytes_ = 0;
    std::int64_t destpos_ = 0;
    std::uint8_t pending_ = 0;
    std::vector<std::int16_t> out_samples_;
    std::size_t written_ = 0;
};

}  // namespace vaultrine::library
