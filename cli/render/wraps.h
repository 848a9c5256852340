// The output samples that wrapped around 16 bits, counted as the render
// streams past.
//
// Where the worker's sums wrap (the plain network's taps), a value pushed
// past full scale comes back from the other end: the output jumps by more
// than half the 16-bit range between neighbouring samples of a channel. A
// wrap is such a jump (the two samples differ by more than 32767) at a
// frame where the worker's input did not jump so in the channel that feeds
// that output channel (mixed down, or both sides of a mono input): a square
// wave at full scale jumps too, and its dry path is no wrap. Before the
// first frame input and output stand at silence, and past the input's end
// the input is the silence of the ring-out.
//
// The input side is told in order before the worker can have it (the
// feeder, ahead of the worker by the pipe and the worker's block), or read
// where the worker reads it itself, on a thread of its own that keeps a few
// seconds ahead of the output; the output side then takes the input's jumps
// up to its frame, so only those in flight are kept.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vaultrine::cli {

class wrapcounter {
public:
    // `channels`: the output's; `inchannels`: the worker's input's;
    // `inframes`: the input's length, past which it is silence.
    wrapcounter(int channels, int inchannels, std::int64_t inframes);
    wrapcounter(const wrapcounter&) = delete;
    wrapcounter& operator=(const wrapcounter&) = delete;
    ~wrapcounter();

    // The worker reads its input from `fd` (big-endian samples from
    // `offset` on), which is then read here with pread, ahead of the output
    // on a thread of its own; `fd` stays open while this counter lives.
    void inplace(int fd, off_t offset);

    // The next input frames as fed to the worker, big-endian.
    void fed(const std::uint16_t* samples, std::size_t frames);

    // The next output frames, native or big-endian.
    void made(const std::int16_t* samples, std::size_t frames);
    void madebigendian(const std::uint16_t* samples, std::size_t frames);

    std::uint64_t wrapped() const;

private:
    // `quiet`: no frame after the first jumps from the one before it, so
    // only the first is looked at one by one.
    template <typename Read>
    void input(Read sample, std::size_t frames, bool quiet);
    template <typename Read>
    void output(Read sample, std::size_t frames, bool quiet);
    void scan();  // inplace: the input read, a little ahead of the output

    const int channels_, inchannels_;
    const std::int64_t inframes_;
    int fd_ = -1;
    off_t offset_ = 0;

    // Input side: frames seen, the last input value per output channel.
    std::int64_t inat_ = 0;
    int inlast_[2] = {0, 0};
    // Frames and channels (frame x channels + channel) where the input
    // jumped, in order, not yet passed by the output.
    std::mutex m_;
    std::deque<std::int64_t> jumps_;
    // inplace: input frames whose jumps are in jumps_, output frames passed,
    // and the scanner's stop; each under m_, told through `moved_`.
    std::int64_t scanned_ = 0;
    std::int64_t outdone_ = 0;
    bool stop_ = false;
    std::condition_variable moved_;
    std::thread scanner_;

    // Output side.
    std::int64_t outat_ = 0;
    int outlast_[2] = {0, 0};
    std::uint64_t wrapped_ = 0;
    std::vector<std::uint16_t> scratch_;
};

}  // namespace vaultrine::cli
