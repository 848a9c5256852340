// The stages of one render, each a thread with one lifecycle: made (its
// buffers ready), started, joined, its results handed back by join(). The
// feeder decodes INPUT into the worker's source pipe; the drain reads the
// worker's destination pipe into pieces for the writer, which writes
// OUTPUT's format; or, where the worker writes OUTPUT itself, the reader
// behind it counts and writes back what it wrote. A stagegroup holds what
// they share: the cancel flag, the first failure, the end of the last stage,
// and the teardown when a render ends early.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/audio.h"
#include "cli/failure.h"
#include "cli/plot.h"
#include "cli/render/pipes.h"
#include "cli/quantize.h"
#include "cli/render/route.h"
#include "cli/render/wraps.h"
#include "cli/resample.h"
#include "controller/controller.h"

namespace vaultrine::cli {

class stage;

class stagegroup {
public:
    stagegroup() = default;
    stagegroup(const stagegroup&) = delete;
    stagegroup& operator=(const stagegroup&) = delete;

    // The worker, killed by the teardown, and the pieces, abandoned by it.
    void attach(pid_t worker, handoff& pieces) {
        worker_ = worker;
        pieces_ = &pieces;
    }
    // Whatever ends the render early, the stages end with it: the worker
    // goes, so neither pipe has another end, and every stage is joined.
    // Declared after the stages, it tears them down before they go.
    class teardown {
    public:
        explicit teardown(stagegroup& g) : g_(g) {}
        teardown(const teardown&) = delete;
        teardown& operator=(const teardown&) = delete;
        ~teardown() { g_.down(); }

    private:
        stagegroup& g_;
    };

    std::atomic<bool> cancel{false};
    std::atomic<bool> workerended{false};   // all the worker wrote is there
    std::atomic<std::int64_t> through{0};   // output frames written, for the progress

    // Keeps the first failure and cancels the others.
    void fail(const failure& f);
    bool failed() const;
    std::optional<failure> first() const;

    // A started stage, joined by the teardown; `wakeable`: woken from a
    // blocked write.
    void enlist(stage& s, bool wakeable = false);
    // The stage that ends last (the writer, or the reader behind the worker) is done.
    void lastended();
    // A writer blocked on a stream that no one reads is woken to see the cancel.
    void wake();
    // Waits for the last stage, woken again and again: a wake that came just
    // before it began a write is lost. `each` is called every 20 ms.
    void awaitlast(const std::function<void()>& each);

private:
    void down();
    pid_t worker_ = -1;
    handoff* pieces_ = nullptr;
    mutable std::mutex m_;
    std::optional<failure> first_;
    std::vector<stage*> stages_;
    stage* wakeable_ = nullptr;
    std::mutex endm_;
    std::condition_variable ended_;
    std::atomic<bool> lastdone_{false};
};

class stage {
public:
    stage(const stage&) = delete;
    stage& operator=(const stage&) = delete;
    bool running() const { return thread_.joinable(); }

protected:
    stage() = default;
    ~stage() { wait(); }
    // Runs `body` on a thread named `name`, a failure kept by `g`, then `after`.
    void launch(stagegroup& g, const char* name, std::function<void()> body, std::function<void()> after);
    void wait() {
        if (thread_.joinable()) thread_.join();
    }

private:
    friend class stagegroup;
    std::thread thread_;
};

// INPUT into the worker's source pipe, then the ring-out's silence. A mono
// INPUT to a stereo worker (`inchannels` 2, `sourcechannels` 1) goes as
// dual mono, each sample twice.
class feeder : public stage {
public:
    struct result {
        std::int64_t shortby = 0;  // frames the input gave less than it said
    };
    // Made before the worker: its buffers stay until the worker, their
    // reader, is gone. `shape`: where the plot's input is drawn, or none.
    feeder(decoder& in, bytepipe& source, sourceway how, int sourcechannels, int inchannels, std::int64_t inframes,
           std::int64_t tailframes, envelopebuilder* shape);
    void start(stagegroup& g);
    result join();
    // The worker's input told to `w` as it goes.
    void countwraps(wrapcounter* w) { wraps_ = w; }

private:
    decoder& in_;
    bytepipe& source_;
    pipefeeder feed_;
    sourceway how_;
    int sourcechannels_, inchannels_;
    std::int64_t inframes_, tailframes_;
    envelopebuilder* shape_;
    wrapcounter* wraps_ = nullptr;
    result got_;
};

// The worker's destination pipe into pieces, in native order unless `raw`;
// past `keep` frames the rest is read and dropped.
class drain : public stage {
public:
    struct result {
        std::uint64_t fullscale = 0;  // samples at full scale
    };
    drain(fdcloser& from, handoff& pieces, int channels, bool raw, std::int64_t keep)
        : from_(from), pieces_(pieces), channels_(channels), raw_(raw), keep_(keep) {}
    void start(stagegroup& g);
    result join();
    // The output told to `w` as it comes.
    void countwraps(wrapcounter* w) { wraps_ = w; }

private:
    std::uint64_t run();
    fdcloser& from_;
    handoff& pieces_;
    int channels_;
    bool raw_;
    std::int64_t keep_;
    wrapcounter* wraps_ = nullptr;
    result got_;
};

// The engine's samples resampled on their way to the encoder, taken back
// to OUTPUT's depth with the command's dither (or rounded, with
// --no-dither); what lay beyond full scale is counted.
class resampledout {
public:
    resampledout(double inrate, double outrate, int channels, int bits, bool dither);
    void write(encoder& enc, const std::int16_t* samples, std::int64_t frames);
    void finish(encoder& enc);
    std::int64_t written() const { return written_; }
    std::int64_t clipped() const;

private:
    void put(encoder& enc);
    resampler resample_;
    int channels_;
    std::optional<quantizer> narrow_;
    std::optional<widequantizer> wide_;
    std::vector<double> levels_;
    std::vector<std::int16_t> out16_;
    std::vector<std::int32_t> out32_;
    std::int64_t written_ = 0;
};

// Frames up to and including the last that is not digital silence (all
// samples 0, in either byte order), or 0.
std::int64_t soundingframes(const std::int16_t* samples, std::int64_t frames, int channels);

// The ring-out cut at its last sound: from frame `trimfrom` on, a run of
// silent frames is held back, counted, not kept, until a frame that sounds
// follows it; at the end it is dropped.
class silencetrim {
public:
    silencetrim(int channels, std::int64_t trimfrom) : channels_(channels), trimfrom_(trimfrom) {}
    // The next `frames` (in either byte order): what is kept of them and
    // before them told to `put(samples, frames)`, in order.
    template <typename Put>
    void pass(const std::int16_t* samples, std::int64_t frames, Put&& put) {
        // Before trimfrom every frame is kept; after it the silence since
        // the last sound waits for the next.
        const std::int64_t plain = std::clamp<std::int64_t>(trimfrom_ - at_, 0, frames);
        const std::int64_t sounding = plain + soundingframes(samples + plain * channels_, frames - plain, channels_);
        if (sounding > plain && held_ > 0) {
            if (silence_.empty()) silence_.resize(static_cast<std::size_t>(CHUNK * channels_));
            for (std::int64_t now = 0; held_ > 0; held_ -= now) {
                now = std::min<std::int64_t>(held_, CHUNK);
                put(static_cast<const std::int16_t*>(silence_.data()), now);
            }
        }
        if (sounding > 0) put(samples, sounding);
        held_ += frames - sounding;
        at_ += frames;
    }
    std::int64_t held() const { return held_; }  // silent frames not kept yet

private:
    int channels_;
    std::int64_t trimfrom_;
    std::int64_t at_ = 0;    // frames come so far
    std::int64_t held_ = 0;
    std::vector<std::int16_t> silence_;
};

// The pieces into OUTPUT through the encoder (and the plot's output shape),
// the ring-out cut at its last sound from `trimfrom` on (silencetrim).
class writer : public stage {
public:
    struct result {
        std::int64_t kept = 0;  // frames written
    };
    writer(handoff& pieces, encoder& enc, envelopebuilder* shape, int channels, std::int64_t trimfrom = INT64_MAX,
           resampledout* resampled = nullptr)
        : pieces_(pieces), enc_(enc), shape_(shape), trim_(channels, trimfrom), resampled_(resampled) {}
    void start(stagegroup& g);
    result join() {
        wait();
        return got_;
    }

private:
    void put(const std::int16_t* samples, std::int64_t frames);
    handoff& pieces_;
    encoder& enc_;
    envelopebuilder* shape_;
    silencetrim trim_;
    resampledout* resampled_;
    result got_;
};

// The worker's own stream in `fd` as it writes it, read back behind it up
// to `frames` frames, until the worker has ended (then all it wrote is
// there) or the group cancels: each piece told to `enc`, which writes it
// back. Throws failure(EXIT_OUTPUT) into the group.
class readbehind : public stage {
public:
    struct result {
        std::uint64_t fullscale = 0;
        std::int64_t sounding = 0;  // frames up to the last that is not silence
    };
    readbehind(int fd, std::string name, std::int64_t frames, int channels, encoder& enc)
        : fd_(fd), name_(std::move(name)), frames_(frames), channels_(channels), enc_(enc) {}
    void start(stagegroup& g);
    result join();
    void countwraps(wrapcounter* w) { wraps_ = w; }

private:
    std::uint64_t run(stagegroup& g);
    int fd_;
    std::string name_;
    std::int64_t frames_;
    int channels_;
    encoder& enc_;
    wrapcounter* wraps_ = nullptr;
    result got_;
};

// Watches the worker until it ends: the progress told, a stop turned into
// ABORT (or, before the worker has taken the job in, which an ABORT would
// refuse, a kill), a second stop or a failed stage into a kill.
struct watched {
    bool aborted = false;
    bool killed = false;
};
struct watchhooks {
    std::function<bool()> stopped;
    std::function<bool()> stopnow;
    std::function<void(double, const std::string&)> progress;
};
watched watchworker(controller::workerprocess& w, controller::statusfile& status, stagegroup& g,
                    const watchhooks& hooks, std::int64_t totalframes);

}  // namespace vaultrine::cli
