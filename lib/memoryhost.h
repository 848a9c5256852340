// The worker's host for a render in the caller's process: the job file and
// the status record are held in memory, the source is the caller's samples
// (then silence) and the destination the caller's buffer. No file, no
// process, no pause: the stream driver and the kernels run as they run in
// the worker, on the caller's thread and at most as many more as allowed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "host/host.h"

namespace vaultrine::library {

struct memoryjob {
    std::vector<std::uint8_t> jobfile;  // as the worker reads it
    const std::int16_t* in = nullptr;   // native order; silence follows, up to the job's datalen
    std::size_t insamples = 0;
    std::int16_t* out = nullptr;  // native order; what the worker writes past it is dropped
    std::size_t outsamples = 0;
    std::int32_t threads = 1;  // what the render may run on, the caller's thread included
    // Below this many output samples the serial driver runs whatever the
    // budget: the threaded one's start and buffers cost more than it gains.
    std::size_t leastthreaded = 0;
};

class memoryhost : public host::services {
public:
    explicit memoryhost(const memoryjob& job);

    // What the worker is asked for: 0 (its serial driver, on the caller's
    // thread alone) or the kernel threads of its threaded driver, so that its
    // readers, kernels and the caller's thread stay within `threads`.
    static std::int32_t processorsfor(std::int32_t threads);

    host::handle Open(const char* name, std::int32_t mode) override;
    host::handle Openprivate(const char* name) override;
    std::int32_t Read(host::handle fh, void* buffer, std::int32_t count) override;
    std::int32_t Readat(host::handle fh, void* buffer, std::int32_t count, std::int64_t offset) override;
    std::int32_t Write(host::handle fh, const void* buffer, std::int32_t count) override;
    std::int32_t Seek(host::handle fh, std::int32_t position, std::int32_t mode) override;
    void Close(host::handle fh) override;
    void* allocvec(std::size_t size, std::uint32_t flags) override;
    void freevec(void* block) override;
    void Delay(std::int32_t) override {}
    void print(const char* text) override;
    host::sharedregion Mapprivate(const char* name) override;
    void Unmap(host::sharedregion) override {}
    std::int32_t processors() override {
        return job_.outsamples < job_.leastthreaded ? 0 : processorsfor(job_.threads);
    }

    // The status record, as the controller reads it.
    std::uint32_t flags() const;
    void setbits(std::uint32_t bits);
    std::string text() const;
    std::int32_t total() const;
    std::string console() const;
    std::size_t written() const { return written_; }  // samples the worker wrote, kept or not
    std::int64_t liveblocks() const { return live_.load(); }
    int openfiles() const;

protected:
    enum : host::handle { JOBFILE = 1, SOURCE = 2, DESTINATION = 3 };
    bool isopen(host::handle h) const { return open_[h]; }

private:
    std::int32_t readsource(std::uint8_t* to, std::int32_t count, std::int64_t at) const;

    memoryjob job_;
    std::int64_t sourcebytes_ = 0;
    std::int64_t jobpos_ = 0, sourcepos_ = 0, destpos_ = 0;
    bool open_[4] = {};
    std::size_t written_ = 0;
    std::uint8_t pending_ = 0;  // a sample's first byte, when a write splits it
    alignas(8) std::uint32_t shared_[controller::SHAREDSIZE / 4] = {};
    std::atomic<std::int64_t> live_{0};
    mutable std::mutex consolem_;
    std::string console_;
};

}  // namespace vaultrine::library
