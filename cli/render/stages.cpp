/*
 * Runs the threads that carry samples to and from the worker, and ends them together. Each stage
 * goes through stage::launch, so a failure lands in the stagegroup and sets cancel, and the
 * stage's closing step still runs. On the piped way a stop travels backwards: the writer abandons
 * the pieces, the drain closes its pipe, and the worker can write no more. The stages' results are
 * plain fields without a lock, to be read only after join().
 */
#include "cli/render/stages.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <climits>

#include "cli/samples.h"
#include "cli/signals.h"
#include "controller/aiff.h"

namespace vaultrine::cli {

// Returns at once when every stage has been joined. Otherwise the waits are broken before the
// joins: cancel for the loops, the pieces abandoned, the worker killed, a blocked writer woken.
// Joining first could wait forever.
void stagegroup::down() {
    bool any = false;
    for (stage* s : stages_) any = any || s->running();
    if (!any) return;
    cancel = true;
    if (pieces_ != nullptr) pieces_->abandoned();
    // worker_ is -1 until attach(), and kill() with -1 would signal every process it may.
    if (worker_ > 0) ::kill(worker_, SIGKILL);
    while (wakeable_ != nullptr && wakeable_->running() && !lastdone_) {
        wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (stage* s : stages_) s->wait();
}

void stagegroup::fail(const failure& f) {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!first_) first_ = f;
    }
    // Set after first_ is stored, so a stage that sees this cancel finds its failure.
    cancel = true;
}

bool stagegroup::failed() const {
    std::lock_guard<std::mutex> lock(m_);
    return first_.has_value();
}

std::optional<failure> stagegroup::first() const {
    std::lock_guard<std::mutex> lock(m_);
    return first_;
}

void stagegroup::enlist(stage& s, bool wakeable) {
    stages_.push_back(&s);
    if (wakeable) wakeable_ = &s;
}

void stagegroup::lastended() {
    std::lock_guard<std::mutex> lock(endm_);
    lastdone_ = true;
    ended_.notify_all();
}

void stagegroup::wake() {
    if (cancel && wakeable_ != nullptr && wakeable_->running() && !lastdone_) {
        ::pthread_kill(wakeable_->thread_.native_handle(), WAKESIGNAL);
    }
}

void stagegroup::awaitlast(const std::function<void()>& each) {
    std::unique_lock<std::mutex> lock(endm_);
    // `each` runs with endm_ held, so lastended() waits for it: keep it short, and never await the
    // last stage from it.
    while (!ended_.wait_for(lock, std::chrono::milliseconds(20), [&] { return lastdone_.load(); })) {
        each();
        wake();
    }
}

// Linux takes thread names of at most 15 characters, which vaultrine-write just fills. Only a
// failure is caught: another exception leaving `body` would end the process.
void stage::launch(stagegroup& g, const char* name, std::function<void()> body, std::function<void()> after) {
    thread_ = std::thread([&g, name, body = std::move(body), after = std::move(after)] {
        ::pthread_setname_np(::pthread_self(), name);
        try {
            body();
        } catch (const failure& f) {
            g.fail(f);
        }
        // Runs after a failure too; without it a neighbouring stage or awaitlast() could go on
        // waiting.
        after();
    });
}

// feed_ is sized for the worker's channels, not the input's, so mono still fits once doubled in
// place.
feeder::feeder(decoder& in, bytepipe& source, sourceway how, int sourcechannels, int inchannels,
               std::int64_t inframes, std::int64_t tailframes, envelopebuilder* shape)
    : in_(in),
      source_(source),
      feed_(source.w.fd, static_cast<std::size_t>(CHUNK * inchannels)),
      how_(how),
      sourcechannels_(sourcechannels),
      inchannels_(inchannels),
      inframes_(inframes),
      tailframes_(tailframes),
      shape_(shape) {}

// The source pipe's write end is closed when the body ends, even by a failure, so that the worker
// sees the end of its input.
void feeder::start(stagegroup& g) {
    launch(
        g, "vaultrine-in",
        [this, &g] {
            const std::atomic<bool>& cancel = g.cancel;
            const int inchannels = inchannels_;
            const int has = sourcechannels_;  // per frame, as read
            const bool twice = has != inchannels;
            std::vector<std::int16_t> frames(static_cast<std::size_t>(CHUNK * inchannels));
            pipefeeder& feed = feed_;
            std::int64_t left = inframes_;
            bool ended = false;
            // Plain 16-bit samples go to the worker as they lie, swapped in
            // place where the file is little-endian.
            const bool raw = how_ == sourceway::raw || how_ == sourceway::swapped;
            const bool swap = how_ == sourceway::swapped;
            while (left > 0 && !cancel.load(std::memory_order_relaxed)) {
                const std::int64_t want = std::min(CHUNK, left);
                std::uint16_t* bytes = feed.next();
                std::int64_t got = 0;
                if (!ended) got = raw ? in_.readplain(bytes, want) : in_.read(frames.data(), want);
                // A short read is taken as the end, and later passes no longer read. With 1000
                // stereo frames wanted and left but 400 got, shortby is 600 and samples 800 to
                // 1999 are zeroed.
                if (got < want) {
                    // The input gave less than it said: the rest is silence.
                    if (!ended) got_.shortby = left - got;
                    ended = true;
                    if (raw) {
                        std::fill(bytes + got * has, bytes + want * has, 0);
                    } else {
                        std::fill(frames.begin() + got * has, frames.begin() + want * has, 0);
                    }
                    got = want;
                }
                // Drawn before the doubling, in the input's own channels. `frames` is filled only
                // on the decoded way, which chooseroute takes for an input with a plot.
                if (shape_ != nullptr) shape_->add(frames.data(), got);
                if (twice) {
                    if (raw) {
                        duplicateinplace(bytes, static_cast<std::size_t>(got));
                    } else {
                        duplicateinplace(frames.data(), static_cast<std::size_t>(got));
                    }
                }
                const std::size_t count = static_cast<std::size_t>(got * inchannels);
                if (!raw) tobigendian(frames.data(), bytes, count);
                if (swap) swapinplace(bytes, count);
                // Told before the worker can have them, so before their output.
                if (wraps_ != nullptr) wraps_->fed(bytes, static_cast<std::size_t>(got));
                if (!feed.send(count)) break;
                left -= got;
            }
            for (std::int64_t silence = tailframes_; silence > 0 && !cancel.load(std::memory_order_relaxed);) {
                const std::int64_t now = std::min(CHUNK, silence);
                if (!feed.sendsilence(static_cast<std::size_t>(now * inchannels))) break;
                silence -= now;
            }
        },
        [this] { source_.w.reset(); });
    g.enlist(*this);
}

feeder::result feeder::join() {
    wait();
    return got_;
}

void drain::start(stagegroup& g) {
    launch(
        g, "vaultrine-out", [this] { got_.fullscale = run(); },
        [this] {
            pieces_.finished();
            from_.reset();  // a writer still there gets EPIPE
        });
    g.enlist(*this);
}

drain::result drain::join() {
    wait();
    return got_;
}

// Hands a piece on as soon as it holds a whole frame, rather than filling it. The count returned
// covers the kept frames only.
std::uint64_t drain::run() {
    const int fd = from_.fd;
    unsigned char head[controller::SAMPLESTART];
    if (readfull(fd, head, sizeof head) != sizeof head) return 0;
    // Read straight into the pieces and put in native order where they lie,
    // while they are still in this core's cache.
    const std::size_t framebytes = static_cast<std::size_t>(channels_) * 2;
    // Room for one stereo frame; a carry is shorter than a frame, so at most 3 bytes.
    unsigned char split[4];  // a frame's bytes that came at the end of a read
    std::size_t carry = 0;
    std::uint64_t fullscale = 0;
    const bool raw = raw_;
    // What the worker's own ring-out adds past the network's is dropped.
    std::int64_t left = keep_;
    for (bool more = true; more;) {
        // The worker may still be writing. Reading on to the end keeps it from blocking on a full
        // pipe or failing on a closed one.
        if (left == 0) {
            std::vector<unsigned char> past(std::size_t{1} << 16);
            for (ssize_t got = 1; got != 0;) {
                got = ::read(fd, past.data(), past.size());
                if (got < 0 && errno != EINTR) break;
            }
            break;
        }
        std::optional<handoff::piece> p = pieces_.empty();
        if (!p) break;  // OUTPUT's writer has given up
        auto* at = reinterpret_cast<unsigned char*>(p->samples.data());
        const std::size_t room = p->samples.size() * 2;
        std::memcpy(at, split, carry);
        std::size_t have = carry;
        while (have < framebytes) {
            const ssize_t got = ::read(fd, at + have, room - have);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                more = false;
                break;
            }
            have += static_cast<std::size_t>(got);
        }
        // In stereo, 10 bytes make 2 frames and a carry of 2 bytes; with 1 frame left to keep,
        // `whole` is 1.
        const std::size_t whole = std::min(have / framebytes, static_cast<std::size_t>(left));
        left -= static_cast<std::int64_t>(whole);
        const std::size_t count = whole * static_cast<std::size_t>(channels_);
        auto* samples = reinterpret_cast<std::uint16_t*>(at);
        if (raw) {
            fullscale += fullscalebigendian(samples, count);
            if (wraps_ != nullptr) wraps_->madebigendian(samples, whole);
        } else {
            fullscale += frombigendiancounted(samples, p->samples.data(), count);
            if (wraps_ != nullptr) wraps_->made(p->samples.data(), whole);
        }
        // At the limit the rest is surplus and may be far more than `split` holds, so nothing is
        // carried.
        carry = left == 0 ? 0 : have - whole * framebytes;
        std::memcpy(split, at + whole * framebytes, carry);
        p->frames = static_cast<std::int64_t>(whole);
        // Only the end of the stream leaves no whole frame here; a broken last frame is dropped.
        if (whole == 0) {
            pieces_.emptied(std::move(*p));
        } else {
            pieces_.filled(std::move(*p));
        }
    }
    return fullscale;
}

// Scans from the end. In stereo, a last non-zero sample at index 5 gives 5 / 2 + 1 = 3 frames,
// even if one channel is silent.
std::int64_t soundingframes(const std::int16_t* samples, std::int64_t frames, int channels) {
    for (std::int64_t i = frames * channels; i > 0; --i) {
        if (samples[i - 1] != 0) return (i - 1) / channels + 1;
    }
    return 0;
}

// Exactly one of narrow_ and wide_ is made; put() and clipped() rely on wide_ whenever narrow_ is
// empty.
resampledout::resampledout(double inrate, double outrate, int channels, int bits, bool dither)
    : resample_(inrate, outrate, channels), channels_(channels) {
    if (bits == 16) {
        narrow_.emplace(channels, dither);
    } else {
        wide_.emplace(channels, bits, dither);
    }
}

void resampledout::put(encoder& enc) {
    const auto frames = static_cast<std::int64_t>(levels_.size()) / channels_;
    if (frames == 0) return;
    if (narrow_) {
        out16_.resize(levels_.size());
        narrow_->convert(levels_.data(), out16_.data(), static_cast<std::size_t>(frames));
        enc.write(out16_.data(), frames);
    } else {
        out32_.resize(levels_.size());
        wide_->convert(levels_.data(), out32_.data(), static_cast<std::size_t>(frames));
        enc.writewide(out32_.data(), frames);
    }
    written_ += frames;
    levels_.clear();
}

void resampledout::write(encoder& enc, const std::int16_t* samples, std::int64_t frames) {
    // In steps that make about a piece each, however far the rate goes up.
    const std::int64_t step = std::max<std::int64_t>(1, CHUNK * CHUNK / std::max<std::int64_t>(resample_.outframes(CHUNK), 1));
    // At double the rate a step is about half a CHUNK of input, at half the rate about two; at
    // least 1 keeps the loop moving.
    for (std::int64_t at = 0; at < frames; at += step) {
        resample_.push(samples + at * channels_, std::min(step, frames - at), levels_);
        put(enc);
    }
}

void resampledout::finish(encoder& enc) {
    resample_.finish(levels_);
    put(enc);
}

std::int64_t resampledout::clipped() const { return narrow_ ? narrow_->counts().clipped : wide_->counts().clipped; }

// Where asitcomes() holds, chooseroute has the drain leave the samples big-endian, so the int16_t
// pointer only carries them; the other two ways need native order.
void writer::put(const std::int16_t* samples, std::int64_t frames) {
    if (resampled_ != nullptr) {
        resampled_->write(enc_, samples, frames);
    } else if (enc_.asitcomes()) {
        enc_.writeraw(reinterpret_cast<const std::uint16_t*>(samples), frames);
    } else {
        enc_.write(samples, frames);
    }
    // Frames at the engine's rate; resampledout::written() counts those after resampling.
    got_.kept += frames;
}

void writer::start(stagegroup& g) {
    launch(
        g, "vaultrine-write",
        [this, &g] {
            while (std::optional<handoff::piece> p = pieces_.full()) {
                const std::int16_t* samples = p->samples.data();
                const std::int64_t frames = p->frames;
                // Past the trim point, a 500-frame piece that sounds up to frame 200 is put as 200
                // frames and 300 are held; the next piece that sounds is preceded by 300 zero
                // frames.
                trim_.pass(samples, frames, [this](const std::int16_t* kept, std::int64_t n) { put(kept, n); });
                // The plot and the progress take the whole piece, so held silence counts in both.
                if (shape_ != nullptr) shape_->add(samples, frames);
                g.through.fetch_add(frames, std::memory_order_relaxed);
                pieces_.emptied(std::move(*p));
            }
            if (resampled_ != nullptr && !g.cancel.load()) resampled_->finish(enc_);
        },
        [this, &g] {
            pieces_.abandoned();  // the reader stops, and with it the worker's destination
            g.lastended();
        });
    g.enlist(*this, true);
}

void readbehind::start(stagegroup& g) {
    launch(
        g, "vaultrine-out", [this, &g] { got_.fullscale = run(g); }, [&g] { g.lastended(); });
    g.enlist(*this);
}

readbehind::result readbehind::join() {
    wait();
    return got_;
}

std::uint64_t readbehind::run(stagegroup& g) {
    const int channels = channels_;
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(CHUNK * channels));
    const auto framebytes = static_cast<std::int64_t>(channels) * 2;
    std::int64_t at = controller::SAMPLESTART;
    const std::int64_t end = at + frames_ * framebytes;
    std::uint64_t fullscale = 0;
    while (at < end && !g.cancel.load(std::memory_order_relaxed)) {
        // Loaded before the pread: loaded after it, the worker could write its last frames and end
        // in between, and an empty read would pass for the end.
        const bool over = g.workerended.load();
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end - at, CHUNK * framebytes));
        const ssize_t got = ::pread(fd_, samples.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw failure(EXIT_OUTPUT, "cannot read back " + name_ + ": " + std::strerror(errno));
        // In stereo, 10 bytes advance `at` by 8; the split frame is read again on the next pass.
        const std::int64_t whole = got / framebytes;
        if (whole == 0) {
            if (over) break;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        fullscale += fullscalebigendian(samples.data(), static_cast<std::size_t>(whole * channels));
        if (wraps_ != nullptr) wraps_->madebigendian(samples.data(), static_cast<std::size_t>(whole));
        const std::int64_t sounding =
            soundingframes(reinterpret_cast<const std::int16_t*>(samples.data()), whole, channels);
        // With 300 frames already passed, 50 sounding here make 350. A silent piece leaves the
        // earlier value.
        if (sounding > 0) got_.sounding = (at - controller::SAMPLESTART) / framebytes + sounding;
        enc_.writtenthere(whole);
        g.through.fetch_add(whole, std::memory_order_relaxed);
        at += whole * framebytes;
    }
    return fullscale;
}

watched watchworker(controller::workerprocess& w, controller::statusfile& status, stagegroup& g,
                    const watchhooks& hooks, std::int64_t totalframes) {
    watched how;
    // The first pass comes before any poll. The pass after the end still tells the progress, but
    // sends the worker no signal.
    for (bool ended = false;; ended = w.poll(20)) {
        const std::uint32_t flags = status.flags();
        if (!ended && !how.killed) {
            // Acted on only once an abort stands, so when both stops are there at once the kill
            // follows in the same pass.
            const bool stopnow = hooks.stopnow();
            if (hooks.stopped() && !how.aborted) {
                g.cancel = true;
                how.aborted = true;
                if ((flags & STARTED) != 0) {
                    status.setbits(ABORT);
                } else {
                    ::kill(w.pid(), SIGKILL);
                    how.killed = true;
                }
            }
            if ((stopnow && how.aborted) || g.failed()) {
                ::kill(w.pid(), SIGKILL);
                how.killed = true;
            }
        }
        // A totalframes of 0 is divided as 1, and the progress is capped at 1.0.
        const double done = static_cast<double>(g.through.load(std::memory_order_relaxed)) /
                            static_cast<double>(std::max<std::int64_t>(totalframes, 1));
        hooks.progress(std::min(done, 1.0), how.aborted ? "Stopping" : "Echoing");
        g.wake();
        if (ended) break;
    }
    return how;
}

}  // namespace vaultrine::cli
