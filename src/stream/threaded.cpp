// The threaded stream driver. The job is the same stream as the serial
// driver's: the input frames, silence after them (the test burst at the
// start in test mode), through the kernel, cut to the output's length. Its
// block size does not change a sample, so here the stream is cut into
// segments of S frames (a power of two of at least bl, and at least 256 KiB
// of input and of output, 512 KiB where the buffers allow), each with a slot
// of its own:
//
//   reader threads  read segment k's input into slot k mod n (one Readat
//                   each of two readers taking turns where the source can be
//                   read by position; else Readsome in turn, each part
//                   delivered as it comes), native order, silence after the
//                   data; delivered in order
//   kernel threads  compute segments: the plain kernel's filter and taps
//                   for a segment apart from the rest (`kernel::scatter`),
//                   or the whole kernel in order on one thread (feedback);
//                   a segment's output is finished from its start as far
//                   as its input has come
//   main thread     walks the serial driver's steps: every host call and
//                   posting of the reference in its order, the output
//                   written one Write a piece
//
// The plain kernel's only serial dependency is the filter state. A segment
// starts from a guess: the filter run over the frames before it from 0.0,
// which forgets where it started within a few dozen samples at damp 0.3. Its
// neighbour's true end state is checked against that guess bit for bit
// before any of its output is finished; where they differ, what it has
// scattered is computed again from the true state. The taps' contributions
// into the next segment (its first bl frames) are added there before its
// dry mix.
//
// Postings are made by the main thread in the serial order; those of the
// blocks in a piece once the piece is written, so a block's CLOCK follows
// its write. A piece ends where a segment does, or where a stream has
// nothing more yet: the serial driver would then wait in its read with the
// blocks before it written, and so they are. ABORT is tested where a piece
// ends, where the next write would begin: the destination then holds
// exactly the blocks whose CLOCK was posted, and a stream fed block by
// block is interrupted at the next block, as in the serial driver. A reader
// still waiting for a stream when the job ends is stopped, not waited for.
// A read that comes short stops the readers (what the other read past it
// is dropped; the bytes before an error are data); the serial read it maps
// to (the block holding the first missing byte) fails in the serial order,
// after the blocks before it are written. A failed piece is the failure of
// the write of its first block.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <exception>
#include <thread>
#include <vector>

#include "kernel/entry.h"
#include "stream/state.h"

namespace vaultrine {

namespace {

constexpr std::int32_t MINPIECE = 1 << 18;         // bytes of a source or destination piece, at least
constexpr std::int32_t GOODPIECE = 1 << 19;        // and where the buffers allow it
// Bytes of slots and rings at most: 24 MiB, and less with fewer threads, so
// that the whole worker stays within 8 MiB on one thread and 32 MiB on 16.
std::size_t bufferbudget(std::int32_t threads) {
    const std::size_t mib = std::size_t{1} << 20;
    const std::size_t budget = 4 * mib + static_cast<std::size_t>(threads) * (5 * mib / 4);
    return budget < 24 * mib ? budget : 24 * mib;
}
constexpr std::int32_t MAXTHREADS = 64;

std::atomic<std::uint64_t> recomputed{0};

constexpr std::int16_t testburst[16] = {2048,   8192,   15000,  28000,  32000,  25000,  17000,  4096,
                                        0,      -3000,  -10000, -23000, -30000, -24000, -12000, -5000};

// What the stream steps post, as the items of a piece: one word each, the
// step in the top two bits, the count (+ 4, for the -2 it can reach) below.
// A "Writing" item stands for the write it announces as well.
enum step : std::uint32_t { CLOCKSTEP, PROCESSSTEP, WRITESTEP };
const char* const steptexts[] = {"Reading", "Processing", "Writing"};
const std::uint32_t stepflags[] = {CLOCK, MSG, MSG};
using item = std::uint32_t;

struct slot {
    std::int16_t* in = nullptr;    // S x ich samples
    std::int16_t* wet = nullptr;   // (S + bl) x och samples: the output, then what spills into the next segment
    std::int16_t* late = nullptr;  // S x och samples, when a tap lands in its own frame
    kernel::state start{};         // the filter state the segment was computed from
    kernel::state end{};           // and the one it left
    std::int64_t read = -1;        // the segment whose input is in the slot, not yet delivered perhaps
    std::int32_t got = 0;          // bytes its read gave
    // A source read in turn is delivered as it arrives.
    std::int64_t arriving = -1;    // the segment whose input is coming in
    std::int32_t arrived = 0;      // its bytes delivered so far
    // Output is finished from the start of the segment on.
    std::int64_t outseg = -1;      // the segment whose output the slot holds
    std::int32_t outframes = 0;    // of it, frames finished (in file order but for feedback)
};

bool samestate(const kernel::state& a, const kernel::state& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The filter's memory at damp d fades as d^n: the guess's start is gone,
// to the last bit, once d^n is well below 2^-53 (music and noise need about
// 2^-70); run it to 10^-32, about 2^-106. Damp 1 or more, or NaN, never
// forgets: a short run, and the check decides.
std::int32_t warmframes(float damp, std::int32_t limit) {
    const double d = damp < 0 ? -static_cast<double>(damp) : static_cast<double>(damp);
    std::int32_t n = 64;
    if (d > 0.0 && d < 1.0) {
        double hold = 1.0;
        std::int32_t k = 0;
        while (hold > 1.2e-32 && k < limit) {
            hold *= d;
            ++k;
        }
        n += k;
    }
    return n < limit ? n : limit;
}

class pipeline {
public:
    pipeline(worker& w, std::int32_t threads) : w_(w), p_(w.p) {
        ich_ = p_.stereoin != 0 ? 2 : 1;
        och_ = p_.stereoout != 0 ? 2 : 1;
        bl_ = w.bl;
        plain_ = p_.feedback == 0;
        late_ = plain_ && kernel::sameframetap(p_, w.e, w.noe);
        ringbytes_ = plain_ ? 0 : static_cast<std::size_t>(w.blb) * 2 * (ich_ + och_);
        // Frames past a source frame its taps reach, at most: a delay is in
        // samples, the right channel's one sample on.
        reach_ = 1;
        for (std::int32_t j = 0; j < w.noe; ++j) {
            const std::int32_t d = (w.e[j].ldelay > w.e[j].rdelay + 1 ? w.e[j].ldelay : w.e[j].rdelay + 1) / och_ + 1;
            reach_ = d > reach_ ? d : reach_;
        }
        reach_ = reach_ < bl_ ? reach_ : bl_;
        // The output's length in frames, as the serial driver's writes add up.
        const std::int64_t frames = p_.datalen / (2 * ich_);
        const std::int32_t blockbytes = w.blb << p_.stereoin;
        std::int64_t out = frames;
        if (p_.tail != 0) out = p_.datalen / blockbytes == 0 ? 2 * frames : frames + bl_;
        // Pieces of 512 KiB where they cost no thread and fit, else 256 KiB:
        // half the segments, half the meetings between threads, and a wet
        // buffer to clear that is a smaller part of each.
        const std::int32_t most = plain_ ? (threads < MAXTHREADS ? threads : MAXTHREADS) : 1;
        for (const std::int32_t piece : {GOODPIECE, MINPIECE}) {
            const std::int32_t least = (piece / 2) / (ich_ < och_ ? ich_ : och_);
            s_ = bl_ > least ? bl_ : least;
            segments_ = (out + s_ - 1) / s_;
            // No more threads than segments: a short job would only start and end them.
            const std::int32_t wanted =
                segments_ < most ? static_cast<std::int32_t>(segments_ < 1 ? 1 : segments_) : most;
            threads_ = wanted;
            slotbytes_ = static_cast<std::size_t>(s_) * 2 * (ich_ + och_ + (late_ ? och_ : 0)) +
                         static_cast<std::size_t>(bl_) * 2 * och_;
            while (threads_ > 1 && (threads_ + 3) * slotbytes_ > bufferbudget(threads_)) --threads_;
            nslots_ = threads_ + 3;
            if (threads_ == wanted && fits()) break;
        }
        // A second reader where there are cores for it. On two the kernel
        // sets the pace; in order, one kernel thread does.
        readers_ = plain_ && threads_ >= 3 && p_.testmode == 0 ? 2 : 1;
        warm_ = warmframes(p_.damp, s_);
        slotcvs_ = std::make_unique<std::condition_variable[]>(static_cast<std::size_t>(nslots_));
        burst_ = p_.testmode != 0 && p_.datalen / blockbytes != 0 ? (bl_ < 16 ? bl_ : 16) : 0;
        if (p_.testmode != 0) delivered_.store(p_.datalen);  // nothing to read: every read succeeds
    }

    pipeline(const pipeline&) = delete;
    pipeline& operator=(const pipeline&) = delete;

    bool fits() const { return nslots_ * slotbytes_ + ringbytes_ <= bufferbudget(threads_); }

    // All buffers, cleared; false when one cannot be had (the rest released).
    bool allocate() {
        slots_.resize(static_cast<std::size_t>(nslots_));
        const auto get = [this](std::size_t samples) {
            return static_cast<std::int16_t*>(w_.os.allocvec(samples * 2, host::MEMF_PUBLIC | host::MEMF_CLEAR));
        };
        const auto ss = static_cast<std::size_t>(s_);
        for (slot& sl : slots_) {
            sl.in = get(ss * ich_);
            // Indexed as a ring of 2S frames, but no target reaches past S + bl.
            sl.wet = sl.in == nullptr ? nullptr : get((ss + static_cast<std::size_t>(bl_)) * och_);
            if (late_ && sl.wet != nullptr) sl.late = get(ss * och_);
            if (sl.in == nullptr || sl.wet == nullptr || (late_ && sl.late == nullptr)) {
                release();
                return false;
            }
        }
        if (!plain_) {
            const auto ring = static_cast<std::size_t>(w_.blb);
            inring_ = get(ring * ich_);
            outring_ = inring_ == nullptr ? nullptr : get(ring * och_);
            if (outring_ == nullptr) {
                release();
                return false;
            }
        }
        // Each kernel thread's scratch.
        scratch_.assign(static_cast<std::size_t>(plain_ ? threads_ : 1), nullptr);
        for (kernel::scratch*& x : scratch_) {
            x = static_cast<kernel::scratch*>(
                w_.os.allocvec(kernel::scratchbytes(p_), host::MEMF_PUBLIC | host::MEMF_CLEAR));
            if (x == nullptr) {
                release();
                return false;
            }
        }
        items_.reserve(static_cast<std::size_t>(3 * (s_ / bl_) + 16));
        return true;
    }

    void release() {
        for (slot& sl : slots_) {
            if (sl.in != nullptr) w_.os.freevec(sl.in);
            if (sl.wet != nullptr) w_.os.freevec(sl.wet);
            if (sl.late != nullptr) w_.os.freevec(sl.late);
            sl = slot{};
        }
        if (inring_ != nullptr) w_.os.freevec(inring_);
        if (outring_ != nullptr) w_.os.freevec(outring_);
        inring_ = outring_ = nullptr;
        for (kernel::scratch* x : scratch_) {
            if (x != nullptr) w_.os.freevec(x);
        }
        scratch_.clear();
    }

    // Starts every thread, waiting for `go`; false when one cannot be.
    bool start() {
        try {
            threads_list_.reserve(static_cast<std::size_t>(threads_ + readers_));
            threads_list_.emplace_back([this] { readall(0); });
            for (std::int32_t r = 1; r < readers_; ++r) threads_list_.emplace_back([this, r] { readall(r); });
            const std::int32_t kernels = plain_ ? threads_ : 1;
            for (std::int32_t i = 0; i < kernels; ++i) {
                kernel::scratch& x = *scratch_[static_cast<std::size_t>(i)];
                threads_list_.emplace_back([this, &x] { plain_ ? computeplain(x) : computeinorder(x); });
            }
        } catch (const std::exception&) {  // no thread to be had
            stop();
            return false;
        }
        return true;
    }

    void go() {
        const std::lock_guard<std::mutex> hold(m_);
        go_ = true;
        readercv_.notify_all();
    }

    void stop() {
        {
            const std::lock_guard<std::mutex> hold(m_);
            cancel_ = true;
            readercv_.notify_all();
            for (std::int32_t i = 0; i < nslots_; ++i) slotcvs_[static_cast<std::size_t>(i)].notify_all();
            maincv_.notify_all();
        }
        // A reader waiting for a stream the job no longer needs is not waited for.
        if (w_.fh != 0) w_.os.Stopreads(w_.fh);
        for (std::thread& t : threads_list_) t.join();
        threads_list_.clear();
    }

    // The serial driver's steps, from the first read to the last write.
    ending run() { return w_.cbuf == 0 ? shortinput() : fullblocks(); }

private:
    // -- The readers. --------------------------------------------------------
    // One reader takes the segments in turn. Where the source can be read by
    // position, a second one takes every other segment: on a machine with
    // cores to spare, the copy out of the page cache sets the job's pace.
    // Segments are delivered in order, whatever order their reads end in,
    // and from the first one that comes short on nothing more is delivered:
    // the one reader would have read no further. Read in turn, a segment is
    // delivered as it arrives.
    void readall(std::int32_t first) {
        const std::int64_t inbytes = static_cast<std::int64_t>(s_) * 2 * ich_;
        std::int32_t stride = readers_;
        for (std::int64_t k = first; k < segments_; k += stride) {
            {
                std::unique_lock<std::mutex> hold(m_);
                readercv_.wait(hold, [&] {
                    return cancel_ || (go_ && k < released_ + nslots_ && (first == 0 || bypos_ != unknown));
                });
                if (cancel_ || (first != 0 && bypos_ == no)) return;
            }
            slot& sl = slotof(k);
            const std::int64_t want = wanted(k, inbytes);
            std::int32_t got = 0;
            bool positioned = bypos_ == yes;
            if (want > 0 && !readstopped_.load(std::memory_order_acquire)) {
                const auto n = static_cast<std::int32_t>(want);
                const std::int64_t at = p_.dataoffset + k * inbytes;
                if (bypos_ == unknown && readers_ > 1) {
                    got = w_.os.Readat(w_.fh, sl.in, n, at);
                    positioned = got != -2;
                    if (!positioned) got = readinturn(k, sl, n);
                } else {
                    got = positioned ? w_.os.Readat(w_.fh, sl.in, n, at) : readinturn(k, sl, n);
                }
                if (got < 0) got = 0;  // an error, or a source no longer read by position
                if (positioned) swapsamples(sl.in, got / 2);
            }
            if (k == 0) {
                // The first read decides: by position, or in turn on this thread alone.
                {
                    const std::lock_guard<std::mutex> hold(m_);
                    bypos_ = positioned ? yes : no;
                }
                stride = positioned ? readers_ : 1;
                readercv_.notify_all();
            }
            const std::int32_t samples = got / 2;
            std::memset(sl.in + samples, 0, static_cast<std::size_t>(inbytes / 2 - samples) * 2);
            if (k == 0) {
                for (std::int32_t f = 0; f < burst_; ++f) {
                    for (std::int32_t c = 0; c < ich_; ++c) sl.in[f * ich_ + c] = testburst[f];
                }
            }
            std::int64_t published = 0, upto = 0;
            {
                const std::lock_guard<std::mutex> hold(m_);
                sl.got = got;
                sl.read = k;
                published = filled_;
                while (filled_ < segments_ && slotof(filled_).read == filled_) {
                    slot& next = slotof(filled_);
                    const std::int64_t asked = wanted(filled_, inbytes);
                    if (readstopped_.load(std::memory_order_relaxed)) {
                        // Read by the other reader before the stop was known.
                        if (next.got > 0) std::memset(next.in, 0, static_cast<std::size_t>(inbytes));
                        next.got = 0;
                    } else if (next.got < asked) {
                        readstopped_.store(true, std::memory_order_release);  // the end of the file, or an error
                    }
                    const std::int32_t counted = next.arriving == filled_ ? next.arrived : 0;
                    delivered_.store(delivered_.load(std::memory_order_relaxed) + next.got - counted,
                                     std::memory_order_release);
                    ++filled_;
                }
                upto = filled_;
                starved_ = false;
            }
            // Woken after the lock is free, so as not to wake into it.
            for (std::int64_t j = published; j < upto; ++j) slotcv(j).notify_all();
            maincv_.notify_all();
        }
    }

    // Segment k's input in turn, as much as the source has at each call,
    // native order but for a last odd byte: the bytes it got. A short read
    // is data, delivered at once, so a stream is processed as its blocks
    // come; where it has nothing yet, the main thread is told that what
    // came so far is all there is for now.
    std::int32_t readinturn(std::int64_t k, slot& sl, std::int32_t want) {
        auto* bytes = reinterpret_cast<std::uint8_t*>(sl.in);
        std::int32_t got = 0;
        while (got < want) {
            std::int32_t n = w_.os.Readsome(w_.fh, bytes + got, want - got, false);
            if (n == host::services::NOTHINGYET) {
                {
                    const std::lock_guard<std::mutex> hold(m_);
                    starved_ = true;
                }
                maincv_.notify_all();
                n = w_.os.Readsome(w_.fh, bytes + got, want - got, true);
            }
            if (n <= 0) break;  // the end, an error, or told to stop
            const std::int32_t swapped = got / 2;
            got += n;
            swapsamples(sl.in + swapped, got / 2 - swapped);
            if (got == want) break;  // delivered whole, with the segment
            {
                const std::lock_guard<std::mutex> hold(m_);
                const std::int32_t counted = sl.arriving == k ? sl.arrived : 0;
                sl.arriving = k;
                sl.arrived = got;
                delivered_.store(delivered_.load(std::memory_order_relaxed) + got - counted, std::memory_order_release);
                starved_ = false;
            }
            slotcv(k).notify_all();
            maincv_.notify_all();
        }
        return got;
    }

    // The bytes of segment k a reader asks for: all of them but at the end of the data.
    std::int64_t wanted(std::int64_t k, std::int64_t inbytes) const {
        if (p_.testmode != 0) return 0;
        const std::int64_t want = p_.datalen - k * inbytes;
        return want < 0 ? 0 : want > inbytes ? inbytes : want;
    }

    // -- The kernels. -------------------------------------------------------
    slot& slotof(std::int64_t k) { return slots_[static_cast<std::size_t>(k % nslots_)]; }
    std::condition_variable& slotcv(std::int64_t k) { return slotcvs_[static_cast<std::size_t>(k % nslots_)]; }

    // Frames of segment k's input in its slot (under m_): all of them once
    // it is delivered whole, silence after the data included.
    std::int32_t inputframes(std::int64_t k) {
        if (filled_ > k) return s_;
        const slot& sl = slotof(k);
        return sl.arriving == k ? sl.arrived / (2 * ich_) : 0;
    }

    // Frames `from` to `to` of a slot's segment, as a stretch of their own.
    kernel::stretch part(slot& sl, std::int32_t from, std::int32_t to) const {
        const auto in = static_cast<std::size_t>(from) * ich_;
        const auto out = static_cast<std::size_t>(from) * och_;
        return kernel::stretch{sl.in + in, sl.wet + out, sl.late == nullptr ? nullptr : sl.late + out, to - from, 2 * s_};
    }

    // Segment k's first `frames` frames are finished: the main thread may write them.
    void publishoutput(slot& sl, std::int64_t k, std::int32_t frames) {
        {
            const std::lock_guard<std::mutex> hold(m_);
            sl.outseg = k;
            sl.outframes = frames;
        }
        maincv_.notify_all();
    }

    // What the taps can reach past the segment's end is cleared with the
    // segment; beyond that the spill stays as allocated, zero, never written.
    void clearoutput(slot& sl) {
        std::memset(sl.wet, 0, static_cast<std::size_t>(s_ + reach_) * och_ * 2);
        if (sl.late != nullptr) std::memset(sl.late, 0, static_cast<std::size_t>(s_) * och_ * 2);
    }

    // A segment of the plain kernel, scattered as its input comes and
    // finished from its start as far as it is scattered, once the state it
    // started from is known to be true.
    void computeplain(kernel::scratch& x) {
        for (;;) {
            std::int64_t k;
            kernel::state st{};
            bool checked;
            {
                std::unique_lock<std::mutex> hold(m_);
                k = next_++;
                if (k >= segments_) return;
                // With one thread each segment follows the last: its true state is known.
                slotcv(k).wait(hold, [&] { return cancel_ || (inputframes(k) > 0 && (threads_ > 1 || verified_ == k)); });
                if (cancel_) return;
                checked = k == 0 || threads_ == 1;
                if (threads_ == 1 && k > 0) st = slotof(k - 1).end;
            }
            slot& sl = slotof(k);
            // The segment before has its input in whole: this one's has begun.
            if (!checked) kernel::warm(p_, slotof(k - 1).in + static_cast<std::size_t>(s_ - warm_) * ich_, warm_, st);
            clearoutput(sl);
            sl.start = st;
            std::int32_t scattered = 0, finished = 0;
            bool endknown = false;
            for (;;) {
                std::int32_t frames;
                bool verifiable;
                {
                    std::unique_lock<std::mutex> hold(m_);
                    slotcv(k).wait(hold, [&] {
                        return cancel_ || inputframes(k) > scattered || (!checked && verified_ == k);
                    });
                    if (cancel_) return;
                    frames = inputframes(k);
                    verifiable = !checked && verified_ == k;
                }
                if (frames > scattered) {
                    kernel::scatter(p_, w_.e, w_.noe, part(sl, scattered, frames), st, x);
                    scattered = frames;
                }
                if (verifiable) {
                    // The guess against the true state the segment before left.
                    checked = true;
                    if (!samestate(sl.start, slotof(k - 1).end)) {
                        st = slotof(k - 1).end;
                        clearoutput(sl);
                        sl.start = st;
                        kernel::scatter(p_, w_.e, w_.noe, part(sl, 0, scattered), st, x);
                        recomputed.fetch_add(1, std::memory_order_relaxed);
                    }
                }
                if (!checked) continue;
                if (scattered == s_ && !endknown) {
                    endknown = true;
                    sl.end = st;
                    {
                        const std::lock_guard<std::mutex> hold(m_);
                        verified_ = k + 1;
                    }
                    slotcv(k + 1).notify_all();
                }
                if (scattered > finished) {
                    // What the segment before spills into this one is final now.
                    const std::int16_t* carry =
                        k == 0 || finished > 0 ? nullptr : slotof(k - 1).wet + static_cast<std::size_t>(s_) * och_;
                    kernel::finish(p_, part(sl, finished, scattered), carry, carry == nullptr ? 0 : reach_);
                    swapsamples(sl.wet + static_cast<std::size_t>(finished) * och_, (scattered - finished) * och_);
                    finished = scattered;
                    publishoutput(sl, k, finished);
                }
                if (finished == s_) break;
            }
        }
    }

    // The whole kernel in order, block by block as the input comes, in a
    // ring of its own.
    void computeinorder(kernel::scratch& x) {
        kernel::state st{};
        const std::int32_t blocks = s_ / bl_;
        const auto inhalf = static_cast<std::size_t>(bl_) * ich_;
        const auto outhalf = static_cast<std::size_t>(bl_) * och_;
        for (std::int64_t k = 0; k < segments_; ++k) {
            slot& sl = slotof(k);
            std::int32_t frames = 0;
            for (std::int32_t b = 0; b < blocks; ++b) {
                if ((b + 1) * bl_ > frames) {
                    if (b > 0) publishoutput(sl, k, b * bl_);
                    std::unique_lock<std::mutex> hold(m_);
                    slotcv(k).wait(hold, [&] { return cancel_ || inputframes(k) >= (b + 1) * bl_; });
                    if (cancel_) return;
                    frames = inputframes(k);
                }
                const auto h = static_cast<std::int32_t>((k * blocks + b) % 2);  // even blocks in the first half
                // A pass reads only its own input half: the slot stands in for
                // the ring wherever the ring's start still lies within the slot.
                const std::int16_t* in = inring_;
                if (h == 0 || b > 0) {
                    in = sl.in + (b - h) * inhalf;
                } else {
                    std::memcpy(inring_ + inhalf, sl.in, inhalf * 2);
                }
                kernel::run(p_, w_.e, w_.noe, kernel::rings{in, outring_, bl_, w_.blb, h == 0 ? 1 : 0}, st, x);
                std::memcpy(sl.wet + b * outhalf, outring_ + h * outhalf, outhalf * 2);
                std::memset(outring_ + h * outhalf, 0, outhalf * 2);
            }
            publishoutput(sl, k, s_);
        }
    }

    // The first `frames` frames of segment k's output, finished and in file
    // order; the slot of k - 1 is given back.
    const std::uint8_t* ready(std::int64_t k, std::int32_t frames) {
        slot& sl = slotof(k);
        if (k != readyseg_ || frames > readyframes_) {
            std::int32_t finished;
            {
                std::unique_lock<std::mutex> hold(m_);
                maincv_.wait(hold, [&] { return sl.outseg == k && sl.outframes >= frames; });
                finished = sl.outframes;
                released_ = k;
            }
            readercv_.notify_all();
            const std::int32_t from = k == readyseg_ ? readyframes_ : 0;
            // Off the kernel thread: in order, the kernel is the whole job's pace.
            if (!plain_) swapsamples(sl.wet + static_cast<std::size_t>(from) * och_, (finished - from) * och_);
            readyseg_ = k;
            readyframes_ = finished;
        }
        return reinterpret_cast<const std::uint8_t*>(sl.wet);
    }

    // -- The serial driver's steps. -----------------------------------------
    void post(step s) {
        items_.push_back(s << 30 | static_cast<std::uint32_t>(w_.cbuf + 1 + w_.p.tail + 4));
        abortpending_ = false;
    }

    // Posts the items up to the first write's, or all of them.
    void postitems(bool all) {
        for (const item i : items_) {
            const std::uint32_t s = i >> 30;
            w_.status.writestat(static_cast<std::int32_t>(i & 0x3FFFFFFF) - 4, steptexts[s], stepflags[s]);
            if (!all && s == WRITESTEP) break;
        }
        items_.clear();
    }

    // Writes the pending piece and posts what came with it; tests ABORT
    // where the serial driver tested it last.
    ending flush() {
        const std::int64_t bytes = outpos_ - piecestart_;
        if (bytes > 0) {
            const std::int64_t framebytes = 2 * och_;
            const std::int64_t segbytes = s_ * framebytes;
            const std::int64_t k = piecestart_ / segbytes;
            const std::int64_t from = piecestart_ - k * segbytes;
            const auto frames = static_cast<std::int32_t>((from + bytes) / framebytes);
            const std::uint8_t* at = ready(k, frames) + from;
            const std::int32_t put = w_.os.Write(w_.f, at, static_cast<std::int32_t>(bytes));
            piecestart_ = outpos_;
            if (put == -1) {
                postitems(false);
                return ending::writeerror;
            }
        }
        postitems(true);
        if (abortpending_) {
            abortpending_ = false;
            if ((w_.status.flags() & ABORT) != 0) return ending::interrupted;
        }
        return ending::finished;  // go on
    }

    // Whether the bytes the serial reads asked for so far are in: in, never
    // coming, or not yet with the source waiting for more, when the blocks
    // before this read are to go out as the serial driver would have them.
    enum class arrival { in, missing, starved };
    arrival awaitinput() {
        const auto in = [this] { return delivered_.load(std::memory_order_acquire) >= readasked_; };
        if (in()) return arrival::in;
        std::unique_lock<std::mutex> hold(m_);
        maincv_.wait(hold, [&] {
            return in() || readstopped_.load(std::memory_order_acquire) || (starved_ && outpos_ > piecestart_);
        });
        if (in()) return arrival::in;
        return readstopped_.load(std::memory_order_acquire) ? arrival::missing : arrival::starved;
    }

    // read(n): the block is in if the reader got that far; the serial
    // read's failure is met after the blocks before it are written.
    ending read(std::int32_t n) {
        readasked_ += n;
        for (;;) {
            switch (awaitinput()) {
                case arrival::in:
                    abortpending_ = false;
                    return ending::finished;
                case arrival::missing: {
                    const ending e = flush();
                    return e == ending::finished ? ending::readerror : e;
                }
                case arrival::starved: {
                    const ending e = flush();
                    if (e != ending::finished) return e;
                    break;
                }
            }
        }
    }

    void process() { post(PROCESSSTEP); }

    ending write(std::int32_t n) {
        const std::int64_t segbytes = static_cast<std::int64_t>(s_) * 2 * och_;
        // A piece stays within a segment: one that reached a segment's end goes first.
        if (outpos_ > piecestart_ && outpos_ % segbytes == 0) {
            const ending e = flush();
            if (e != ending::finished) return e;
        }
        post(WRITESTEP);
        outpos_ += p_.stereoout != 0 ? 2 * static_cast<std::int64_t>(n) : n;
        return ending::finished;
    }

    // The serial driver tests ABORT after every block of its main loop; here
    // only where a piece ends, before the next write. A piece ends with its
    // segment; the first ones end sooner, each as long as everything before
    // it, so that the first CLOCK follows the first block as closely as in
    // the serial driver (a controller reading a FIFO may wait for it).
    ending aborttest() {
        const std::int64_t segbytes = static_cast<std::int64_t>(s_) * 2 * och_;
        abortpending_ = true;
        const std::int64_t pending = outpos_ - piecestart_;
        if (pending > 0 && (outpos_ % segbytes == 0 || pending >= piecestart_)) return flush();
        return ending::finished;
    }

    void toggle() { w_.bc = w_.bc == 0 ? 1 : 0; }

    // dozeroinbuf, as far as the controller sees it.
    void zeroblock() {
        toggle();
        post(CLOCKSTEP);
        process();
        w_.x = p_.stereoin != 0 ? (w_.y >> 1) : w_.y;
    }

#define STEP(call)                                    \
    do {                                              \
        const ending step_ = (call);                  \
        if (step_ != ending::finished) return step_; \
    } while (0)

    ending fullblocks() {
        const std::int32_t blockbytes = w_.blb << p_.stereoin;
        w_.bc = 0;
        STEP(read(blockbytes));
        w_.cbuf -= 1;
        w_.bc = 1;
        while (w_.cbuf != 0) {
            STEP(read(blockbytes));
            process();
            STEP(write(w_.blb));
            toggle();
            w_.cbuf -= 1;
            post(CLOCKSTEP);
            STEP(aborttest());
        }
        w_.y = p_.datalen & (blockbytes - 1);
        if (w_.y != 0) STEP(read(w_.y));
        process();
        STEP(write(w_.blb));
        if (w_.y == 0 && w_.p.tail == 0) return flush();

        w_.cbuf -= 1;
        zeroblock();
        STEP(write(w_.p.tail == 1 ? w_.blb : w_.x));
        if (w_.p.tail == 0) return flush();
        w_.cbuf -= 1;
        if (w_.y == 0) return flush();

        zeroblock();
        STEP(write(w_.x));
        return flush();
    }

    ending shortinput() {
        w_.bc = 0;
        STEP(read(p_.datalen));
        w_.bc = 1;
        process();
        w_.y = p_.datalen;
        const bool stereo = p_.stereoin != 0;
        if (w_.p.tail == 1 && p_.datalen <= (bl_ << p_.stereoin)) {
            w_.p.tail = 0;
            w_.x = stereo ? w_.y : 2 * w_.y;
        } else {
            w_.x = stereo ? (w_.y >> 1) : w_.y;
        }
        STEP(write(w_.p.tail == 1 ? w_.blb : w_.x));
        if (w_.p.tail == 0) return flush();

        zeroblock();
        w_.x = (stereo ? w_.y : 2 * w_.y) - w_.blb;
        STEP(write(w_.x));
        return flush();
    }

#undef STEP

    worker& w_;
    const jobparams p_;  // the job as it came; w_.p.tail may change as the serial driver changes it
    std::int32_t ich_ = 1, och_ = 1, bl_ = 0, s_ = 0, warm_ = 0, burst_ = 0, reach_ = 0;
    std::int32_t threads_ = 1, nslots_ = 0, readers_ = 1;
    bool plain_ = true, late_ = false;
    std::size_t slotbytes_ = 0, ringbytes_ = 0;
    std::int64_t segments_ = 0;

    std::vector<slot> slots_;
    std::int16_t* inring_ = nullptr;
    std::int16_t* outring_ = nullptr;
    std::vector<kernel::scratch*> scratch_;  // one for each kernel thread
    std::vector<std::thread> threads_list_;

    std::mutex m_;
    std::condition_variable readercv_;  // a slot given back
    std::unique_ptr<std::condition_variable[]> slotcvs_;  // a slot's input is in, or its segment may be checked
    std::condition_variable maincv_;    // a segment computed, data delivered
    bool go_ = false;
    bool cancel_ = false;
    enum { unknown, yes, no } bypos_ = unknown;  // whether the source is read by position
    std::int64_t filled_ = 0;    // segments whose input is in its slot
    std::int64_t released_ = 0;  // segments before this one have given their slot back
    std::int64_t next_ = 0;      // the next segment a kernel thread takes
    std::int64_t verified_ = 0;  // segments before this one have their true filter state
    std::atomic<std::int64_t> delivered_{0};  // bytes the reader got
    std::atomic<bool> readstopped_{false};    // and it got no further
    bool starved_ = false;                    // a stream has given all it has for now

    // The main thread's.
    std::vector<item> items_;
    std::int64_t readasked_ = 0;
    std::int64_t outpos_ = 0;      // output bytes the steps have written
    std::int64_t piecestart_ = 0;  // of them, those already written to the file
    bool abortpending_ = false;    // the last step was an ABORT test not yet made
    std::int64_t readyseg_ = -1;   // the segment being written
    std::int32_t readyframes_ = 0;  // and its frames finished so far
};

void norelease(worker&) {}

}  // namespace

std::uint64_t threadedrecomputed() { return recomputed.load(std::memory_order_relaxed); }

bool threadedecho(worker& w, std::int32_t threads) {
    w.f = 0;
    w.fh = 0;
    pipeline pl(w, threads);
    // Where its buffers or threads cannot be had, the serial driver, which
    // needs less, runs the job.
    if (!pl.fits() || !pl.allocate()) return false;
    if (!pl.start()) {
        pl.release();
        return false;
    }
    const auto abandon = [&pl](worker& ww, const char* text) {
        pl.stop();
        pl.release();
        closefile(ww, ww.fh);
        ww.error(text);
    };
    if (const char* failed = openfiles(w)) {
        abandon(w, failed);
        return true;
    }
    ending end = ending::writeerror;
    if (beginjob(w)) {
        pl.go();
        end = pl.run();
    }
    pl.stop();
    pl.release();
    endjob(w, end, norelease);
    return true;
}

}  // namespace vaultrine
