/*
 * Answers the worker's file, memory and console calls from memory: a job file and native samples
 * go in, and 16-bit samples come out in the caller's buffer. The constructor takes the source's
 * size from the job file; Open and Openprivate then hand out fixed handles, reads turn samples
 * into big-endian bytes, and Write turns such bytes back. Status passes through shared_, which the
 * worker maps and the caller reads with flags(), text() and total(). A per-thread stock of freed
 * blocks outlives the host, so a later render on that thread can reuse them.
 */
#include "lib/memoryhost.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cli/samples.h"
#include "control/jobfile.h"
#include "control/status.h"

namespace vaultrine::library {

namespace {

// What an allocation keeps in front of the block: its size, in a header
// that keeps the block's alignment.
constexpr std::size_t HEADER = alignof(std::max_align_t);
// freevec reads the size back from the header's first bytes, so it must fit there.
static_assert(HEADER >= sizeof(std::size_t));

// The worker's blocks freed on a thread, kept for its next render there.
// A short clip's render would otherwise spend about as long on fresh pages
// (the heap grown for its blocks and trimmed back after them, under the
// process's one memory-map lock, which every other render's thread wants
// too) as on its echo. A few megabytes at most stay with each thread.
class keptblocks {
public:
    keptblocks() = default;
    // A copy would own the same blocks, and the two destructors would free them twice.
    keptblocks(const keptblocks&) = delete;
    keptblocks& operator=(const keptblocks&) = delete;
    ~keptblocks() {
        for (std::size_t i = 0; i < count_; ++i) std::free(kept_[i].block);
    }

    // A kept block of exactly `bytes`, or null.
    void* take(std::size_t bytes) {
        for (std::size_t i = 0; i < count_; ++i) {
            if (kept_[i].bytes != bytes) continue;
            void* block = kept_[i].block;
            held_ -= bytes;
            // The last entry fills the gap, so the first count_ entries stay in use without holes;
            // their order means nothing.
            kept_[i] = kept_[--count_];
            return block;
        }
        return nullptr;
    }

    // True hands the block over to the stock; on false it is still the caller's to free.
    bool keep(void* block, std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
        // Freed at once, so that the sanitizer sees any use of a block after it.
        return false;
#endif
        // At most 16 blocks, none over 1 MiB and 4 MiB together, headers included, so one large
        // block cannot use up the stock.
        if (count_ == MOSTBLOCKS || bytes > MOSTBYTES / 4 || held_ + bytes > MOSTBYTES) return false;
        kept_[count_++] = {block, bytes};
        held_ += bytes;
        return true;
    }

private:
    static constexpr std::size_t MOSTBLOCKS = 16;
    static constexpr std::size_t MOSTBYTES = std::size_t{4} << 20;
    struct kept {
        void* block;
        std::size_t bytes;
    };
    std::array<kept, MOSTBLOCKS> kept_{};
    std::size_t count_ = 0;
    std::size_t held_ = 0;
};

// One stock per thread needs no lock. A block freed on another thread than the one that allocated
// it joins the freeing thread's stock.
thread_local keptblocks keptonthisthread;

}  // namespace

memoryhost::memoryhost(const memoryjob& job) : job_(job) {
    if (job_.jobfile.size() >= static_cast<std::size_t>(JOBPARAMS)) {
        const std::int64_t datalen = getbeint(job_.jobfile.data() + 36);
        const std::int64_t offset = getbeint(job_.jobfile.data() + 40);
        // Added in 64 bits. A negative field, like a job file shorter than JOBPARAMS, leaves an
        // empty source, whose reads give 0.
        sourcebytes_ = datalen < 0 || offset < 0 ? 0 : offset + datalen;
    }
    // STATUSOFFSET counts bytes and shared_ holds 32-bit words, hence the division by 4.
    shared_[controller::STATUSOFFSET / 4] = START;
}

std::int32_t memoryhost::processorsfor(std::int32_t threads) {
    // The threaded driver runs its kernel threads, one reader (two from three
    // kernel threads on) and the caller's thread, which writes.
    if (threads < 3) return 0;
    // 3 threads give 1 kernel, 1 reader and the caller; 4 give 2 kernels. 5 still give 2, since a
    // third kernel brings a second reader and makes 6 threads in all.
    if (threads - 2 < 3) return threads - 2;
    return threads - 3;
}

// The mode alone picks the handle. 0 means failure, also for a file already open; a reopened one
// starts again at its beginning.
host::handle memoryhost::Open(const char*, std::int32_t mode) {
    const host::handle h = mode == host::MODE_OLDFILE ? SOURCE : mode == host::MODE_NEWFILE ? DESTINATION : 0;
    if (h == 0 || open_[h]) return 0;
    open_[h] = true;
    if (h == SOURCE) sourcepos_ = 0;
    if (h == DESTINATION) {
        destpos_ = 0;
        written_ = 0;
    }
    return h;
}

host::handle memoryhost::Openprivate(const char* name) {
    if (std::strcmp(name, jobfilename) != 0 || open_[JOBFILE]) return 0;
    open_[JOBFILE] = true;
    jobpos_ = 0;
    return JOBFILE;
}

std::int32_t memoryhost::readsource(std::uint8_t* to, std::int32_t count, std::int64_t at) const {
    // This return also guards the job file access below: where the constructor found no size,
    // sourcebytes_ is 0 and no read gets past here.
    if (count <= 0 || at >= sourcebytes_) return 0;
    const std::int64_t n = count < sourcebytes_ - at ? count : sourcebytes_ - at;
    const std::int64_t offset = sourcebytes_ - static_cast<std::int64_t>(getbeint(job_.jobfile.data() + 36));
    const auto samplebytes = static_cast<std::int64_t>(job_.insamples) * 2;
    std::int64_t i = 0;
    // Each pass takes the longest run of one kind. With the data at offset 10, 4 bytes from 9 are
    // one zero, sample 0 whole, then the high byte of sample 1.
    while (i < n) {
        const std::int64_t b = at + i - offset;  // byte of the sample data
        if (b < 0 || b >= samplebytes) {
            // Before the data (its offset) or after it: silence.
            const std::int64_t upto = b < 0 ? (-b < n - i ? -b : n - i) : n - i;
            std::memset(to + i, 0, static_cast<std::size_t>(upto));
            i += upto;
        } else if ((b & 1) == 0 && n - i >= 2) {
            // Whole samples, big-endian.
            std::int64_t pairs = (n - i) / 2;
            // Stops at the last input sample; the next pass fills what is left with silence.
            if (pairs > (samplebytes - b) / 2) pairs = (samplebytes - b) / 2;
            cli::tobigendianbytes(job_.in + (b >> 1), to + i, static_cast<std::size_t>(pairs));
            i += 2 * pairs;
        } else {
            const auto v = static_cast<std::uint16_t>(job_.in[b >> 1]);
            to[i++] = static_cast<std::uint8_t>((b & 1) == 0 ? v >> 8 : v);
        }
    }
    return static_cast<std::int32_t>(n);
}

std::int32_t memoryhost::Read(host::handle fh, void* buffer, std::int32_t count) {
    auto* to = static_cast<std::uint8_t*>(buffer);
    if (fh == JOBFILE && open_[JOBFILE]) {
        const auto size = static_cast<std::int64_t>(job_.jobfile.size());
        const std::int64_t n = count <= 0 || jobpos_ >= size ? 0 : count < size - jobpos_ ? count : size - jobpos_;
        if (n > 0) std::memcpy(to, job_.jobfile.data() + jobpos_, static_cast<std::size_t>(n));
        jobpos_ += n;
        return static_cast<std::int32_t>(n);
    }
    if (fh != SOURCE || !open_[SOURCE]) return -1;
    const std::int32_t n = readsource(to, count, sourcepos_);
    sourcepos_ += n;
    return n;
}

// Moves no position and changes no member, so several reader threads can call it at once while the
// source stays open.
std::int32_t memoryhost::Readat(host::handle fh, void* buffer, std::int32_t count, std::int64_t offset) {
    if (fh != SOURCE || !open_[SOURCE] || offset < 0) return -1;
    return readsource(static_cast<std::uint8_t*>(buffer), count, offset);
}

std::int32_t memoryhost::Write(host::handle fh, const void* buffer, std::int32_t count) {
    if (fh != DESTINATION || !open_[DESTINATION]) return -1;
    if (count <= 0) return 0;
    const auto* from = static_cast<const std::uint8_t*>(buffer);
    std::int64_t i = 0;
    // The header and its two zero bytes are the worker's business.
    constexpr std::int64_t start = AIFFZ + 2;
    // Skips the part of this write that falls before the samples; a write wholly inside the header
    // stores nothing.
    if (destpos_ < start) i = count < start - destpos_ ? count : start - destpos_;
    while (i < count) {
        const std::int64_t b = destpos_ + i - start;
        // An odd byte is a sample's low half. After a write of 3 sample bytes, sample 0 is stored
        // and the third byte waits in pending_; the next write starts here and completes sample 1.
        if ((b & 1) != 0) {
            const auto at = static_cast<std::size_t>(b >> 1);
            if (at < job_.outsamples) {
                job_.out[at] = static_cast<std::int16_t>(static_cast<std::uint16_t>(pending_ << 8 | from[i]));
            }
            written_ = at + 1;
            ++i;
        } else if (count - i >= 2) {
            // Whole samples, from big-endian.
            const std::int64_t pairs = (count - i) / 2;
            const auto first = static_cast<std::size_t>(b >> 1);
            const std::size_t room = first < job_.outsamples ? job_.outsamples - first : 0;
            // Samples past the buffer are dropped but still counted in written_, and the full
            // count is returned, so the worker sees no short write.
            const std::size_t kept = static_cast<std::size_t>(pairs) < room ? static_cast<std::size_t>(pairs) : room;
            cli::frombigendianbytes(from + i, job_.out + first, kept);
            written_ = first + static_cast<std::size_t>(pairs);
            i += 2 * pairs;
        } else {
            pending_ = from[i++];
        }
    }
    destpos_ += count;
    return count;
}

std::int32_t memoryhost::Seek(host::handle fh, std::int32_t position, std::int32_t mode) {
    std::int64_t* pos = fh == SOURCE && open_[SOURCE]           ? &sourcepos_
                        : fh == DESTINATION && open_[DESTINATION] ? &destpos_
                        : fh == JOBFILE && open_[JOBFILE]         ? &jobpos_
                                                                  : nullptr;
    if (pos == nullptr) return -1;
    // The destination's end is its current position, so a seek by 0 from there just asks where it
    // is.
    const std::int64_t size = fh == SOURCE        ? sourcebytes_
                              : fh == JOBFILE     ? static_cast<std::int64_t>(job_.jobfile.size())
                                                  : destpos_;
    const std::int64_t base = mode == host::OFFSET_BEGINNING ? 0 : mode == host::OFFSET_END ? size : *pos;
    const std::int64_t to = base + position;
    // The destination is written front to back, as the worker writes it.
    if (to < 0 || (fh == DESTINATION && to != *pos)) return -1;
    const std::int64_t before = *pos;
    *pos = to;
    // The result is the position before the move, not the new one.
    return static_cast<std::int32_t>(before);
}

void memoryhost::Close(host::handle fh) {
    if (fh > 0 && fh < 4) open_[fh] = false;
}

void* memoryhost::allocvec(std::size_t size, std::uint32_t flags) {
    if (size > SIZE_MAX - HEADER) return nullptr;
    // A request for 0 bytes still gets one. With a 16-byte header, 100 bytes make a block of 116,
    // and that total is what the stock matches.
    const std::size_t bytes = HEADER + (size == 0 ? 1 : size);
    const bool clear = (flags & host::MEMF_CLEAR) != 0;
    void* block = keptonthisthread.take(bytes);
    if (block != nullptr) {
        // A kept block still holds its last user's data, so a clear request must wipe it; calloc
        // does that for a fresh one.
        if (clear) std::memset(static_cast<std::uint8_t*>(block) + HEADER, 0, bytes - HEADER);
    } else {
        block = clear ? std::calloc(bytes, 1) : std::malloc(bytes);
        if (block == nullptr) return nullptr;
    }
    std::memcpy(block, &bytes, sizeof bytes);
    live_.fetch_add(1, std::memory_order_relaxed);
    return static_cast<std::uint8_t*>(block) + HEADER;
}

void memoryhost::freevec(void* block) {
    if (block == nullptr) return;
    // Blocks in the stock do not count as live. The order is relaxed because the counter guards no
    // other data.
    live_.fetch_sub(1, std::memory_order_relaxed);
    void* whole = static_cast<std::uint8_t*>(block) - HEADER;
    std::size_t bytes = 0;
    std::memcpy(&bytes, whole, sizeof bytes);
    if (!keptonthisthread.keep(whole, bytes)) std::free(whole);
}

void memoryhost::print(const char* text) {
    const std::lock_guard<std::mutex> hold(consolem_);
    console_ += text;
}

host::sharedregion memoryhost::Mapprivate(const char* name) {
    if (std::strcmp(name, sharedfilename) != 0) return {};
    // The worker gets shared_ itself, not a copy, so its writes show here directly and the region
    // must not be used after the host is gone.
    return {shared_, sizeof shared_};
}

std::uint32_t memoryhost::flags() const {
    // atomic_ref takes a non-const object here, though this only loads. Acquire makes visible what
    // a thread wrote before it set the bits with release.
    auto& word = const_cast<std::uint32_t&>(shared_[controller::STATUSOFFSET / 4]);
    return std::atomic_ref<std::uint32_t>(word).load(std::memory_order_acquire);
}

void memoryhost::setbits(std::uint32_t bits) {
    // An atomic or, so a caller setting ABORT during a run loses no bit the worker sets at the
    // same moment.
    std::atomic_ref<std::uint32_t>(shared_[controller::STATUSOFFSET / 4]).fetch_or(bits, std::memory_order_release);
}

std::string memoryhost::text() const {
    const char* at = reinterpret_cast<const char*>(shared_) + controller::MSGBUFOFFSET;
    // The length is bounded by the region's end, in case the text has no terminating zero.
    return std::string(at, strnlen(at, controller::SHAREDSIZE - controller::MSGBUFOFFSET));
}

std::int32_t memoryhost::total() const { return static_cast<std::int32_t>(shared_[controller::STATUSOFFSET / 4 + 2]); }

std::string memoryhost::console() const {
    // Returns a copy made under the lock, since print may be appending from another thread.
    const std::lock_guard<std::mutex> hold(consolem_);
    return console_;
}

// Slot 0 is left out, as 0 is the failure handle and never opens.
int memoryhost::openfiles() const { return (open_[1] ? 1 : 0) + (open_[2] ? 1 : 0) + (open_[3] ? 1 : 0); }

}  // namespace vaultrine::library
