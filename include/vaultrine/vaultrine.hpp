// libvaultrine: the multi-tap echo of the vaultrine command, in the caller's
// process. The network is described in the command's own terms (tap texts,
// presets, knobs) and checked with its messages; a render runs the worker's
// stream driver and kernels on samples in memory and gives the command's
// bytes for the same options.
//
// Threads: a render runs on the calling thread and on at most `threads - 1`
// more of its own (options::threads, 1 by default: the caller's thread
// alone). Renders share nothing: any number may run at once, on any threads,
// with one network or with many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vaultrine {

// A failure, in the command's words, with the command's exit code:
// 1 usage (a bad tap, value or preset), 2 input, 3 output, 4 worker,
// 130 interrupted.
class error : public std::runtime_error {
public:
    error(int code, const std::string& what);
    int code() const noexcept { return code_; }

private:
    int code_;
};

// An echo network, as the command's options give one. Each call checks what
// it is given as the command checks its option and throws error (code 1)
// with the command's message. As on the command line, a preset lies under
// everything else whatever the order of the calls: taps given here replace
// the preset's, and knobs set here win over its values.
class network {
public:
    network();  // the command's defaults: no taps, dry 100, ring-out on
    network(const network&);
    network& operator=(const network&);
    network(network&&) noexcept;
    network& operator=(network&&) noexcept;
    ~network();

    // --preset: a built-in name ("canyon") or a FILE.json, read now.
    network& preset(std::string_view name);
    // --tap: "250ms:0.5", "1/4.:0.3:x" (with a bpm), "250ms:0.5,310ms:0.4".
    network& tap(std::string_view text);
    // A knob by its preset key: dry, feedback, damp, cross, separate (0 or
    // 1), dcdiv, bpm, ringout (0 or 1), channels (1 or 2: the output's).
    network& set(std::string_view knob, double value);
    // --tail: the ring-out's length after the input ("1.5s", "1/2").
    network& tail(std::string_view time);
    // --no-dither when false: inputs finer than 16 bits are rounded.
    network& dither(bool on);

    struct state;
    const state& settings() const;

private:
    std::unique_ptr<state> s_;
};

struct options {
    // Threads the render may run on, the caller's own included; 1 or more.
    int threads = 1;
    // The input's name in messages ("the input is too long: ...").
    std::string name = "the input";
    // Told the share done (0..1) as the render goes, on the caller's thread;
    // returning false stops it (error 130).
    std::function<bool(double)> progress;
};

struct result {
    std::vector<std::int16_t> samples;  // interleaved, frames x channels
    int channels = 0;
    int rate = 0;
    // The input's and the ring-out's, which ends at its last sound as the
    // command's file does (unless a tail was set or ring-out is off).
    std::int64_t frames = 0;
    std::uint64_t inputclipped = 0;     // input samples beyond full scale (float input)
    std::uint64_t outputclipped = 0;    // output samples at full scale
    std::uint64_t outputwrapped = 0;    // output samples that wrapped around 16 bits
    // What the command would print on the way, without its "vaultrine: "
    // prefix: "warning: ..." and "note: ...", in its order.
    std::vector<std::string> notices;
    // Its summary's note where the ring-out was cut ("ring-out: 4.21 s kept,
    // 6.10 s of digital silence dropped"); empty when nothing was dropped.
    std::string ringout;
};

// `frames` interleaved frames of 1 or 2 channels at `rate` Hz.
result render(const network& n, const std::int16_t* samples, std::size_t frames, int channels, int rate,
              const options& o = {});
// Samples with full scale at +-1.0, as a float file holds them: reduced to 16
// bits with the command's dither (or rounded, with dither(false)).
result render(const network& n, const float* samples, std::size_t frames, int channels, int rate,
              const options& o = {});
// The same for doubles, as a 64-bit float file holds them.
result render(const network& n, const double* samples, std::size_t frames, int channels, int rate,
              const options& o = {});
// --impulse: the network's response to the worker's burst, `length` long
// ("6s"; empty: until it dies away), mono or stereo as the network's
// channels say (stereo when unset).
result impulse(const network& n, int rate, std::string_view length = {}, const options& o = {});

struct fileoptions {
    int threads = 1;         // as options::threads
    std::string inputtype;   // -t before INPUT: its format, where its data cannot tell
    std::string outputtype;  // -t before OUTPUT: its format, over its extension
    bool noclobber = false;  // -n: an existing OUTPUT is refused
    bool strict = false;     // --strict: a damaged input is an error, not a warning
    int bits = 16;           // -b: OUTPUT's bits per sample (16, 24 or 32), where its format has a depth
    int rate = 0;            // -r before OUTPUT: the rate it is resampled to; 0 keeps the input's
    // As options::progress: false stops the render (error 130), OUTPUT as it was.
    std::function<bool(double)> progress;
};

// INPUT into OUTPUT as `vaultrine [options] INPUT OUTPUT` writes it, byte for
// byte: decoded, dithered where finer than 16 bits, rendered as a stream
// (its ring-out cut at its last sound), resampled where asked, encoded in
// OUTPUT's format at its depth, and put in place only once it is complete
// (a failure leaves OUTPUT as it was). `samples` stays empty.
result renderfile(const network& n, const std::string& input, const std::string& output, const fileoptions& o = {});

// A render fed as it goes: input in pieces of any size, output as it is
// finished, in constant memory; at the end the ring-out. Its output is the
// render's of the whole input, byte for byte. The stream's driver runs on a
// thread of its own besides the caller's (so a stream takes 2 threads at
// least; options::threads above that goes to the driver); push() waits
// while it is behind. Up to what one run takes (2^31 bytes of input, 3.4
// hours of 44.1 kHz stereo), as for the command. options::progress is not
// called. Destroyed before finish(), it stops and renders nothing more.
class stream {
public:
    stream(const network& n, int channels, int rate, const options& o = {});
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;
    stream(stream&&) noexcept;
    stream& operator=(stream&&) noexcept;
    ~stream();

    int channels() const;  // of the output
    // Takes `frames` interleaved frames; gives the output frames finished
    // since the last call (often fewer than taken: the driver keeps a block
    // or two in hand).
    std::vector<std::int16_t> push(const std::int16_t* samples, std::size_t frames);
    // The input is over: the rest of the output, the ring-out's included, in
    // `samples`; frames, clipping and notices are the whole stream's.
    result finish();

    struct state;

private:
    std::unique_ptr<state> s_;
};

}  // namespace vaultrine
