// The status channel: the controller's status record and message buffer.
//
// Both live in the controller's shared file; the parameter block gives their
// byte offsets. The record is three native 32-bit words (flags, progress,
// total). flags is shared with a controller that sets and clears bits at any
// moment, so every OR is one atomic read-modify-write, and it is released after
// the progress and text it announces.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vaultrine {

enum : std::uint32_t {
    ABORT = 1,
    FIN = 2,
    MSG = 4,
    ERROR = 8,
    START = 16,
    STARTED = 32,
    INIT = 68,    // 64 + MSG: total has just been written
    CLOCK = 132,  // 128 + MSG: one block done
};

inline constexpr std::size_t STATUSREC = 12;  // bytes of the status record
inline constexpr std::size_t MSGBUF = 33;     // bytes the longest posted text needs

class statuschannel {
public:
    // Binds to a shared region. Fails, touching nothing, when the record is not
    // 4-aligned, either piece lies outside the region, or the two overlap.
    bool attach(void* base, std::size_t size, std::uint32_t status, std::uint32_t msgbuf);

    std::uint32_t flags() const;
    void storeflags(std::uint32_t value);
    void orflags(std::uint32_t bits);
    void storeprogress(std::int32_t value);
    void storetotal(std::int32_t value);
    void copytext(const char* text);

    // progress, then the text, then the flag value.
    void writestat(std::int32_t progress, const char* text, std::uint32_t flag);
    // The text, then ERROR; progress stays as it was.
    void error(const char* text);

    // Test hook: called after every posting with what was posted.
    using observer = void (*)(void* context, const char* text, std::uint32_t flag, std::int32_t progress);
    void watch(observer fn, void* context) {
        watcher_ = fn;
        watchcontext_ = context;
    }

private:
    std::uint32_t* record_ = nullptr;
    char* text_ = nullptr;
    observer watcher_ = nullptr;
    void* watchcontext_ = nullptr;
    std::int32_t lastprogress_ = 0;
};

}  // namespace vaultrine
