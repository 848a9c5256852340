// One render, streamed: a decoder thread feeds the worker's source through a
// pipe, the worker echoes, an encoder thread reads its destination through a
// second pipe and writes OUTPUT's format into an unnamed temporary. All three
// run at once; OUTPUT is put in place only when everything is complete.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/audio.h"
#include "cli/text.h"
#include "cli/command.h"
#include "cli/engine.h"
#include "cli/failure.h"
#include "cli/files.h"
#include "cli/plot.h"
#include "cli/presets.h"
#include "cli/progress.h"
#include "cli/quantize.h"
#include "cli/samples.h"
#include "cli/show.h"
#include "cli/signals.h"
#include "cli/tail.h"
#include "cli/warnings.h"
#include "control/entry.h"
#include "controller/aiff.h"
#include "controller/controller.h"

namespace vaultrine::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t CHUNK = 131072;  // frames per pipe transfer: the worker's own piece in stereo
constexpr int PIPESIZE = 1 << 20;      // bytes a pipe holds: fewer wake-ups

[[noreturn]] void interrupted() { throw failure(EXIT_INTERRUPTED, "interrupted; nothing was written"); }

// One clear line for each way the worker can end a job that is not "Finished".
failure jobfailure(const std::string& text, const std::string& input, const std::string& output, std::int32_t bl,
                   int channels) {
    if (text == "Could not open source file!") return {EXIT_INPUT, "the worker could not open " + input};
    if (text == "Read error!") return {EXIT_INPUT, input + " ended early while it was read"};
    if (text == "Could not open destination file!") return {EXIT_OUTPUT, "the worker could not create " + output};
    if (text == "Write error!") return {EXIT_OUTPUT, "writing " + output + " failed"};
    if (text == "Sub: Out of mem!") {
        const double mib = static_cast<double>(bl) * 2 * 2 * (channels + 2) / (1024.0 * 1024.0);
        return {EXIT_WORKER, "the worker has no memory for its rings (about " + fmt("%.0f", mib) + " MiB)"};
    }
    if (text == "Out of memory!") return {EXIT_WORKER, "the worker has no memory for the echo list"};
    return {EXIT_WORKER, "the worker refused the job: " + text};
}

// What a write into `fd` past its end meets now: the worker says only that
// its write failed. 0 when it succeeds.
int writeerror(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    static const char block[4096] = {};
    const ssize_t put = ::pwrite(fd, block, sizeof block, st.st_size);
    if (put < 0) return errno;
    return put < static_cast<ssize_t>(sizeof block) ? ENOSPC : 0;
}

std::string endedhow(int rc) {
    if (rc > 128) return "killed by signal " + std::to_string(rc - 128) + ", " + strsignal(rc - 128);
    return "exit code " + std::to_string(rc);
}

struct fdcloser {
    int fd = -1;
    fdcloser() = default;
    explicit fdcloser(int f) : fd(f) {}
    fdcloser(const fdcloser&) = delete;
    fdcloser& operator=(const fdcloser&) = delete;
    ~fdcloser() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct bytepipe {
    fdcloser r, w;
    bytepipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw failure(EXIT_WORKER, std::string("cannot make a pipe: ") + std::strerror(errno));
        r.fd = fds[0];
        w.fd = fds[1];
        ::fcntl(fds[1], F_SETPIPE_SZ, PIPESIZE);
    }
};

// False when the other end has gone.
bool writeall(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, at, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        at += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// Feeds a pipe by lending it the pages of its buffers (vmsplice): the reader
// copies straight from them, and the copy into the pipe, made while the
// pipe's lock is held against the reader, is saved. A lent buffer may be
// filled again only once the pipe can hold none of it, after a pipe's
// capacity more bytes have gone in behind it: so the buffers go round, one
// more than a capacity's worth. The buffers are whole pages of their own,
// and must outlive the reader: what it has not read yet is still theirs.
// Where lending is refused, it writes.
class pipefeeder {
public:
    pipefeeder(int fd, std::size_t samples) : fd_(fd), samples_(samples) {
        const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
        const std::size_t held = capacity > 0 ? static_cast<std::size_t>(capacity) : std::size_t{1} << 16;
        const std::size_t count = held / (samples * 2) + 2;
        for (std::size_t i = 0; i <= count; ++i) {
            void* block = std::aligned_alloc(PAGE, pagesof(samples * 2));
            if (block == nullptr) throw failure(EXIT_WORKER, "out of memory");
            buffers_.emplace_back(static_cast<std::uint16_t*>(block));
        }
        // The last one stays silence.
        std::memset(buffers_.back().get(), 0, samples * 2);
    }

    std::uint16_t* next() { return buffers_[at_].get(); }

    // Sends `samples` of the buffer `next` gave; false when the reader has gone.
    bool send(std::size_t samples) {
        const auto* data = reinterpret_cast<const char*>(buffers_[at_].get());
        at_ = (at_ + 1) % (buffers_.size() - 1);
        return put(data, samples * 2);
    }

    // Up to a buffer's worth of silence.
    bool sendsilence(std::size_t samples) {
        return put(reinterpret_cast<const char*>(buffers_.back().get()), std::min(samples, samples_) * 2);
    }

private:
    static constexpr std::size_t PAGE = 4096;
    static std::size_t pagesof(std::size_t bytes) { return (bytes + PAGE - 1) / PAGE * PAGE; }
    struct freer {
        void operator()(std::uint16_t* p) const { std::free(p); }
    };

    bool put(const char* at, std::size_t size) {
        while (lend_ && size > 0) {
            iovec v{const_cast<char*>(at), size};
            const ssize_t lent = ::vmsplice(fd_, &v, 1, 0);
            if (lent < 0 && errno == EINTR) continue;
            if (lent < 0 && (errno == EINVAL || errno == ENOSYS || errno == EPERM)) {
                lend_ = false;
                break;
            }
            if (lent <= 0) return false;
            at += lent;
            size -= static_cast<std::size_t>(lent);
        }
        return size == 0 || writeall(fd_, at, size);
    }

    int fd_;
    std::size_t samples_;
    bool lend_ = true;
    std::vector<std::unique_ptr<std::uint16_t, freer>> buffers_;
    std::size_t at_ = 0;
};

// Up to `size` bytes; fewer only at the end.
std::size_t readfull(int fd, void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, at + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void ignorebrokenpipes() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGPIPE, &sa, nullptr);
    });
}

// Pieces of samples handed from one thread to the next, a few buffers
// going round, so that reading the worker's output and writing OUTPUT
// overlap instead of taking turns.
class handoff {
public:
    struct piece {
        std::vector<std::int16_t> samples;
        std::int64_t frames = 0;
    };
    handoff(std::size_t buffers, std::size_t samples) {
        for (std::size_t i = 0; i < buffers; ++i) free_.push_back({std::vector<std::int16_t>(samples), 0});
    }
    // The producer's next empty piece; nothing once the consumer has gone.
    std::optional<piece> empty() { return pop(free_, [&] { return gone_; }); }
    void filled(piece p) { push(full_, std::move(p)); }
    void finished() { end(ended_); }
    // The consumer's next full piece; nothing once all are taken and the producer is done.
    std::optional<piece> full() { return pop(full_, [&] { return ended_; }); }
    void emptied(piece p) { push(free_, std::move(p)); }
    void abandoned() { end(gone_); }

private:
    template <class stop>
    std::optional<piece> pop(std::deque<piece>& from, stop done) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return !from.empty() || done() || gone_; });
        if (from.empty() || gone_) return std::nullopt;
        piece p = std::move(from.front());
        from.pop_front();
        return p;
    }
    void push(std::deque<piece>& to, piece p) {
        {
            std::lock_guard<std::mutex> lock(m_);
            to.push_back(std::move(p));
        }
        cv_.notify_all();
    }
    void end(bool& flag) {
        {
            std::lock_guard<std::mutex> lock(m_);
            flag = true;
        }
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<piece> free_, full_;
    bool ended_ = false, gone_ = false;
};

// The run's rate, channels and DC divisor: the input's where there is one
// (`inchannels` 0: none, or the impulse), else the request's.
struct layout {
    int rate;
    bool stereoin, stereoout;
    float dcdiv;
};

layout layoutof(const request& r, int inrate, int inchannels) {
    const network& n = r.net;
    layout l{};
    l.rate = inchannels != 0 ? inrate : r.rate.value_or(44100);
    l.stereoout = n.channels != 0 ? n.channels == 2 : inchannels != 0 ? inchannels == 2 : true;
    l.stereoin = inchannels != 0 ? inchannels == 2 : l.stereoout;
    // Below 5 Hz a tenth of the rate rounds to 0, which the worker refuses.
    l.dcdiv = n.dcdiv.value_or(std::max(1.0F, defaultdcdiv(l.rate)));
    return l;
}

// The first failure of a stage thread, kept for the render to throw.
struct stagefailure {
    std::mutex m;
    std::optional<failure> first;
    void set(const failure& f) {
        std::lock_guard<std::mutex> lock(m);
        if (!first) first = f;
    }
};

// The worker's own stream in `fd` as it writes it, read back behind it up to
// `frames` frames, until `ended` (then all it wrote is there) or `cancel`:
// each piece told to `enc`, which writes it back, and counted into `done`.
// Returns the samples at full scale. Throws failure(EXIT_OUTPUT).
std::uint64_t readbehind(int fd, const std::string& name, std::int64_t frames, int channels, encoder& enc,
                         std::atomic<std::int64_t>& done, const std::atomic<bool>& ended,
                         const std::atomic<bool>& cancel) {
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(CHUNK * channels));
    const auto framebytes = static_cast<std::int64_t>(channels) * 2;
    std::int64_t at = controller::SAMPLESTART;
    const std::int64_t end = at + frames * framebytes;
    std::uint64_t fullscale = 0;
    while (at < end && !cancel.load(std::memory_order_relaxed)) {
        const bool over = ended.load();
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end - at, CHUNK * framebytes));
        const ssize_t got = ::pread(fd, samples.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw failure(EXIT_OUTPUT, "cannot read back " + name + ": " + std::strerror(errno));
        const std::int64_t whole = got / framebytes;
        if (whole == 0) {
            if (over) break;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        fullscale += fullscalebigendian(samples.data(), static_cast<std::size_t>(whole * channels));
        enc.writtenthere(whole);
        done.fetch_add(whole, std::memory_order_relaxed);
        at += whole * framebytes;
    }
    return fullscale;
}

}  // namespace

renderresult render(const request& r, const renderhooks& hooks) {
    const auto started = std::chrono::steady_clock::now();
    ignorebrokenpipes();
    catchwakesignal();
    const auto stopped = [&] { return hooks.stop && hooks.stop(); };
    const auto say = [&](const std::string& s) {
        if (hooks.note) hooks.note(s);
    };
    const auto progress = [&](double f, const std::string& stage) {
        if (hooks.progress) hooks.progress(f, stage);
    };
    const network& n = r.net;

    controller::exchange x;
    const fdcloser spooldir(::open(x.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (spooldir.fd < 0) throw failure(EXIT_WORKER, "cannot open the private directory " + x.dir().string());

    std::optional<decoder> in;
    const std::string inname = r.impulse ? std::string("the impulse") : r.files.front();
    if (!r.impulse) {
        in.emplace(openinput(inname, stopped), inname, inputformatfor(r.inputtype), spooldir.fd, r.dither, stopped);
        if (in->channels() < 1 || in->channels() > 2) {
            throw failure(EXIT_INPUT, inname + " has " + std::to_string(in->channels()) +
                                          " channels; vaultrine takes mono or stereo");
        }
        if (in->rate() < 1) throw failure(EXIT_INPUT, inname + " has no sample rate");
    }
    const layout shape = in ? layoutof(r, in->rate(), in->channels()) : layoutof(r, 0, 0);
    const int rate = shape.rate;
    const bool stereoout = shape.stereoout;
    const bool stereoin = shape.stereoin;
    const int channels = stereoout ? 2 : 1;
    const int inchannels = stereoin ? 2 : 1;
    const workerlist wl = toworker(n, rate, stereoout);
    const float dcdiv = shape.dcdiv;
    // What one job takes: its source data is at most 2^31 - 1 bytes.
    const std::int64_t most = INT32_MAX / (2 * inchannels);
    const std::string limit = "one run takes at most " + durationtext(static_cast<double>(most) / rate) + " at " +
                              std::to_string(rate) + " Hz (" + (stereoin ? "stereo" : "mono") + "), ring-out included";

    if (in && !in->exact()) {
        progress(0.0, "Reading");
        const bool whole = in->spool(spooldir.fd, most, stopped);
        if (stopped()) interrupted();
        if (!whole) throw failure(EXIT_INPUT, inname + " is too long: " + limit);
    }
    const std::int64_t inframes = in ? in->frames() : 0;
    if (in && in->promised()) {
        const std::string told = inname + " ends before its header says: it holds " +
                                 durationtext(static_cast<double>(inframes) / rate) + " of the " +
                                 durationtext(static_cast<double>(*in->promised()) / rate) + " it promises";
        if (r.strict) throw failure(EXIT_INPUT, told);
        say("warning: " + told);
    }

    controller::job job;
    job.p.testmode = r.impulse ? 1 : 0;
    job.p.tail = 0;  // the ring-out is the silence fed after the input
    job.p.feedback = n.feedback;
    job.p.dry = n.dry;
    job.p.stereoout = stereoout ? 1 : 0;
    job.p.stereoin = stereoin ? 1 : 0;
    job.p.cross = n.cross;
    job.p.separate = n.separate ? 1 : 0;
    job.p.damp = n.damp;
    job.p.dcdiv = dcdiv;
    job.taps = wl.taps;

    std::int64_t tailframes = 0;
    std::int64_t totalframes = 0;
    if (r.impulse) {
        totalframes = r.length ? durationframes(*r.length, rate, n.bpm, most) : impulseframes(job.p, wl.taps, rate);
        // The burst stands in the first block only when the output spans one.
        if (totalframes < wl.bl) {
            throw failure(EXIT_USAGE, "--length " + r.length->text + " is too short: at least " +
                                          durationtext(wl.bl / static_cast<double>(rate)) + " for this network");
        }
    } else {
        std::optional<ringout> ring;
        if (!n.ringout) {
            tailframes = 0;
        } else if (r.tail) {
            tailframes = durationframes(*r.tail, rate, n.bpm, most);
        } else {
            ring = tail(job.p, wl.taps, rate, inframes);
            tailframes = ring->frames;
        }
        if (!ring) {
            // An output of a set length: the loop still matters inside it.
            ring.emplace();
            ring->loopgain = loopgain(job.p, wl.taps);
            if (ring->loopgain >= 1.0) ring->end = tailend::loopgain;
        }
        if (const auto line = loopwarning(*ring, n.ringout && !r.tail)) {
            say((ring->end == tailend::capped ? "note: " : "warning: ") + *line);
        }
        if (const auto line = dcwarning(*ring, job.p, wl.taps, rate)) say("warning: " + *line);
        if (!n.ringout || r.tail) {
            const std::string why = !n.ringout ? "ring-out is off" : "--tail " + r.tail->text;
            for (const std::string& line : beyondend(n, rate, stereoout, inframes, tailframes, why)) {
                say("warning: " + line);
            }
        }
        totalframes = inframes + tailframes;
    }
    if (totalframes > most) throw failure(EXIT_INPUT, inname + " is too long: " + limit);
    preflight(job.p, wl.taps, rate, n.dcdiv.has_value(), totalframes);
    if (const auto line = overflowwarning(job.p, wl.taps)) say("warning: " + *line);

    const std::string output = r.files.back();
    const formatinfo format = outputformatfor(output, r.outputtype);
    checkcapacity(format, output, channels, rate, totalframes);
    if (!r.plot.empty() && fs::path(r.plot).extension() != ".svg") {
        throw failure(EXIT_USAGE, "--plot writes an SVG picture: give a FILE.svg");
    }
    const std::vector<tag> tags = in ? in->tags() : std::vector<tag>{};
    product result(output, r.noclobber, spooldir.fd, [&] { return streamable(format, channels, rate, tags); },
                   stopped);
    if (result.direct()) {
        // A pipe of a few pages costs a wake-up of its reader each few pages.
        struct stat st {};
        if (::fstat(result.fd(), &st) == 0 && S_ISFIFO(st.st_mode) && ::fcntl(result.fd(), F_GETPIPE_SZ) < PIPESIZE) {
            ::fcntl(result.fd(), F_SETPIPE_SZ, PIPESIZE);
        }
    }
    std::optional<product> picture;
    if (!r.plot.empty()) picture.emplace(r.plot, r.noclobber, spooldir.fd, std::function<bool()>{}, stopped);
    const auto head = controller::aiffheader(channels, totalframes, rate);
    std::atomic<bool> cancel{false};
    // A 16-bit AIFF is the worker's own stream; the plot wants the samples themselves.
    const std::string shown = output == "-" ? std::string("standard output") : output;
    encoder enc({result.fd(), result.base(), result.direct() && !result.seekable(), totalframes, &cancel}, format,
                channels, rate, tags, shown,
                picture ? nullptr : head.data());
    // Once a stream has had some of the result, a stop cuts it short.
    const auto interruptedhere = [&] {
        if (result.direct() && !result.seekable() && enc.emitted() > 0) {
            throw failure(EXIT_INTERRUPTED, "interrupted; " + shown + " is cut short");
        }
        interrupted();
    };
    if (in && in->finer()) {
        say("note: " + inname + " (" + in->format() + ") is " + (in->dithered() ? "dithered" : "rounded") +
            " to 16 bits");
    }

    job.header = head;
    job.p.datalen = static_cast<std::int32_t>(totalframes * 2 * inchannels);
    // The worker's own AIFF it writes into OUTPUT's temporary itself; here
    // it is read back behind it, for the count of full-scale samples. And
    // big-endian 16-bit samples in a file, with no picture to draw, are read
    // by the worker where they lie (two readers at once, where it has the
    // cores), when no silence is to follow them, or when the worker's own
    // ring-out (a block of silence, or as many frames again for an input
    // shorter than a block) is long enough: what it adds past the network's
    // ring-out is cut. Either way a stage and a pipe fewer.
    const bool workerwrites = enc.asitcomes() && !result.direct();
    const std::int64_t ownringout = controller::outputframes(inframes, wl.bl, true) - inframes;
    const bool ownsilence = tailframes > 0 && tailframes <= ownringout;
    const std::int64_t inputbytes = inframes * 2 * inchannels;
    const std::optional<std::pair<int, std::int64_t>> inplace =
        in && (tailframes == 0 || ownsilence) && !picture ? in->inplace(inputbytes) : std::nullopt;
    if (inplace && tailframes > 0) {
        job.p.tail = 1;
        job.p.datalen = static_cast<std::int32_t>(inputbytes);
    }
    if (in) job.source("/dev/fd/3", inplace ? static_cast<std::int32_t>(inplace->second) : 0, job.p.datalen);
    job.destination("/dev/fd/4");

    const fs::path worker = controller::findworker(fs::canonical("/proc/self/exe"));
    if (::access(worker.c_str(), X_OK) != 0) throw failure(EXIT_WORKER, "cannot find the worker " + worker.string());
    if (stopped()) interrupted();
    x.writejob(job.bytes());
    controller::statusfile status = x.createstatus(START);

    std::optional<bytepipe> source;
    if (in && !inplace) source.emplace();
    // Before the worker: its buffers stay until the worker, their reader, is gone.
    std::optional<pipefeeder> feeder;
    if (source) feeder.emplace(source->w.fd, static_cast<std::size_t>(CHUNK * inchannels));
    bytepipe destination;
    controller::spawnoptions spawn;
    spawn.owngroup = true;
    spawn.diewithparent = true;
    spawn.sparecpus = (source ? 1 : 0) + (workerwrites ? 0 : 2);  // the decoder, the encoder's reader and its writer
    if (source) spawn.inherit.push_back({3, source->r.fd});
    if (inplace) spawn.inherit.push_back({3, inplace->first});
    spawn.inherit.push_back({4, workerwrites ? result.fd() : destination.w.fd});
    controller::workerprocess w(worker, x.dir(), spawn);
    if (source) source->r.reset();
    destination.w.reset();

    std::atomic<std::int64_t> encoded{0};
    std::int64_t shortby = 0;
    std::uint64_t outputfullscale = 0;
    stagefailure failed;
    std::optional<envelopebuilder> inputshape, outputshape;
    if (picture) {
        const std::int64_t span = std::max<std::int64_t>(totalframes, 1);
        if (in) inputshape.emplace(inchannels, span, PLOTCOLUMNS);
        outputshape.emplace(channels, span, PLOTCOLUMNS);
    }

    std::thread feeding, draining, writing;
    std::atomic<bool> written{false};  // the writing thread is done
    std::atomic<bool> workerended{false};
    std::mutex writerend;
    std::condition_variable writerended;
    handoff pieces(workerwrites ? 0 : 4, static_cast<std::size_t>(CHUNK * channels));
    // A writer blocked on a stream that no one reads is woken to see the cancel.
    const auto wakewriter = [&] {
        if (cancel && writing.joinable() && !written) ::pthread_kill(writing.native_handle(), WAKESIGNAL);
    };
    // Whatever ends this render early, the stages end with it: the worker
    // goes, so neither pipe has another end, and every thread is joined.
    struct stagesjoined {
        std::thread* threads[3];  // feeding, draining, writing
        std::atomic<bool>& cancel;
        handoff& pieces;
        pid_t worker;
        const std::function<void()>& wakewriter;
        const std::atomic<bool>& written;
        ~stagesjoined() {
            bool any = false;
            for (std::thread* t : threads) any = any || t->joinable();
            if (!any) return;
            cancel = true;
            pieces.abandoned();
            ::kill(worker, SIGKILL);
            while (threads[2]->joinable() && !written) {
                wakewriter();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            for (std::thread* t : threads) {
                if (t->joinable()) t->join();
            }
        }
    };
    const std::function<void()> wake = wakewriter;
    stagesjoined joined{{&feeding, &draining, &writing}, cancel, pieces, w.pid(), wake, written};
    if (source) {
        feeding = std::thread([&] {
            ::pthread_setname_np(::pthread_self(), "vaultrine-in");
            try {
                std::vector<std::int16_t> frames(static_cast<std::size_t>(CHUNK * inchannels));
                pipefeeder& feed = *feeder;
                std::int64_t left = inframes;
                bool ended = false;
                // Plain 16-bit samples go to the worker as they lie, swapped
                // in place where the file is little-endian; the plot wants
                // them native.
                const bool raw = in->plain16() && !inputshape;
                const bool swap = raw && !in->plainbigendian();
                while (left > 0 && !cancel.load(std::memory_order_relaxed)) {
                    const std::int64_t want = std::min(CHUNK, left);
                    std::uint16_t* bytes = feed.next();
                    std::int64_t got = 0;
                    if (!ended) got = raw ? in->readplain(bytes, want) : in->read(frames.data(), want);
                    if (got < want) {
                        // The input gave less than it said: the rest is silence.
                        if (!ended) shortby = left - got;
                        ended = true;
                        if (raw) {
                            std::fill(bytes + got * inchannels, bytes + want * inchannels, 0);
                        } else {
                            std::fill(frames.begin() + got * inchannels, frames.begin() + want * inchannels, 0);
                        }
                        got = want;
                    }
                    if (inputshape) inputshape->add(frames.data(), got);
                    const std::size_t count = static_cast<std::size_t>(got * inchannels);
                    if (!raw) tobigendian(frames.data(), bytes, count);
                    if (swap) swapinplace(bytes, count);
                    if (!feed.send(count)) break;
                    left -= got;
                }
                for (std::int64_t silence = tailframes; silence > 0 && !cancel.load(std::memory_order_relaxed);) {
                    const std::int64_t now = std::min(CHUNK, silence);
                    if (!feed.sendsilence(static_cast<std::size_t>(now * inchannels))) break;
                    silence -= now;
                }
            } catch (const failure& f) {
                failed.set(f);
                cancel = true;
            }
            source->w.reset();
        });
    }

    if (workerwrites) {
        // Behind the worker, what it has written: its full-scale samples
        // counted, its pages written back, its progress told.
        draining = std::thread([&] {
            ::pthread_setname_np(::pthread_self(), "vaultrine-out");
            try {
                outputfullscale = readbehind(result.fd(), shown, totalframes, channels, enc, encoded, workerended, cancel);
            } catch (const failure& f) {
                failed.set(f);
                cancel = true;
            }
            std::lock_guard<std::mutex> lock(writerend);
            written = true;
            writerended.notify_all();
        });
    } else {
        draining = std::thread([&] {
            ::pthread_setname_np(::pthread_self(), "vaultrine-out");
            try {
                unsigned char head[controller::SAMPLESTART];
                if (readfull(destination.r.fd, head, sizeof head) == sizeof head) {
                    // Read straight into the pieces and put in native order
                    // where they lie, while they are still in this core's cache.
                    const std::size_t framebytes = static_cast<std::size_t>(channels) * 2;
                    unsigned char split[4];  // a frame's bytes that came at the end of a read
                    std::size_t carry = 0;
                    std::uint64_t fullscale = 0;
                    const bool raw = enc.asitcomes();
                    // What the worker's own ring-out adds past the network's is dropped.
                    std::int64_t left = job.p.tail != 0 ? totalframes : INT64_MAX;
                    for (bool more = true; more;) {
                        if (left == 0) {
                            std::vector<unsigned char> past(std::size_t{1} << 16);
                            for (ssize_t got = 1; got != 0;) {
                                got = ::read(destination.r.fd, past.data(), past.size());
                                if (got < 0 && errno != EINTR) break;
                            }
                            break;
                        }
                        std::optional<handoff::piece> p = pieces.empty();
                        if (!p) break;  // OUTPUT's writer has given up
                        auto* at = reinterpret_cast<unsigned char*>(p->samples.data());
                        const std::size_t room = p->samples.size() * 2;
                        std::memcpy(at, split, carry);
                        std::size_t have = carry;
                        while (have < framebytes) {
                            const ssize_t got = ::read(destination.r.fd, at + have, room - have);
                            if (got < 0 && errno == EINTR) continue;
                            if (got <= 0) {
                                more = false;
                                break;
                            }
                            have += static_cast<std::size_t>(got);
                        }
                        const std::size_t whole = std::min(have / framebytes, static_cast<std::size_t>(left));
                        left -= static_cast<std::int64_t>(whole);
                        const std::size_t count = whole * static_cast<std::size_t>(channels);
                        auto* samples = reinterpret_cast<std::uint16_t*>(at);
                        if (raw) {
                            fullscale += fullscalebigendian(samples, count);
                        } else {
                            fullscale += frombigendiancounted(samples, p->samples.data(), count);
                        }
                        carry = left == 0 ? 0 : have - whole * framebytes;
                        std::memcpy(split, at + whole * framebytes, carry);
                        p->frames = static_cast<std::int64_t>(whole);
                        if (whole == 0) {
                            pieces.emptied(std::move(*p));
                        } else {
                            pieces.filled(std::move(*p));
                        }
                    }
                    outputfullscale = fullscale;
                }
            } catch (const failure& f) {
                failed.set(f);
                cancel = true;
            }
            pieces.finished();
            destination.r.reset();  // a writer still there gets EPIPE
        });
    }
    if (!workerwrites) writing = std::thread([&] {
        ::pthread_setname_np(::pthread_self(), "vaultrine-write");
        try {
            const bool raw = enc.asitcomes();
            while (std::optional<handoff::piece> p = pieces.full()) {
                if (raw) {
                    enc.writeraw(reinterpret_cast<const std::uint16_t*>(p->samples.data()), p->frames);
                } else {
                    enc.write(p->samples.data(), p->frames);
                }
                if (outputshape) outputshape->add(p->samples.data(), p->frames);
                encoded.fetch_add(p->frames, std::memory_order_relaxed);
                pieces.emptied(std::move(*p));
            }
        } catch (const failure& f) {
            failed.set(f);
            cancel = true;
        }
        pieces.abandoned();  // the reader stops, and with it the worker's destination
        std::lock_guard<std::mutex> lock(writerend);
        written = true;
        writerended.notify_all();
    });

    // Watch the worker; a stop before it has taken the job in cannot be an
    // ABORT (it would refuse the job), so it is stopped outright.
    bool aborted = false;
    bool killed = false;
    const auto stagegone = [&] { return failed.first.has_value(); };
    for (bool ended = false;; ended = w.poll(20)) {
        const std::uint32_t flags = status.flags();
        if (!ended && !killed) {
            const bool stopnow = hooks.stopnow && hooks.stopnow();
            if (stopped() && !aborted) {
                cancel = true;
                aborted = true;
                if ((flags & STARTED) != 0) {
                    status.setbits(ABORT);
                } else {
                    ::kill(w.pid(), SIGKILL);
                    killed = true;
                }
            }
            if ((stopnow && aborted) || stagegone()) {
                ::kill(w.pid(), SIGKILL);
                killed = true;
            }
        }
        const double done = static_cast<double>(encoded.load(std::memory_order_relaxed)) /
                            static_cast<double>(std::max<std::int64_t>(totalframes, 1));
        progress(std::min(done, 1.0), aborted ? "Stopping" : "Echoing");
        wakewriter();
        if (ended) break;
    }
    workerended = true;
    const int rc = w.wait();
    if (killed) {
        // Nothing reads or feeds the pipes any more: let the stages see their ends.
        cancel = true;
    }
    if (feeding.joinable()) feeding.join();
    // The reader of the worker's output and the writer may still be handing
    // the last pieces to a slow reader: a stop meanwhile ends them. The
    // writer ends last, so it is waited for, woken again and again: a wake
    // that came just before it began a write is lost, and until it ends, the
    // reader may wait for its pieces.
    {
        std::unique_lock<std::mutex> lock(writerend);
        while (!writerended.wait_for(lock, std::chrono::milliseconds(20), [&] { return written.load(); })) {
            if (stopped()) {
                cancel = true;
                aborted = true;
            }
            wakewriter();
        }
    }
    draining.join();
    if (writing.joinable()) writing.join();
    const std::uint32_t flags = status.flags();
    const std::string text = status.text();

    if (stopped() || aborted) interruptedhere();
    {
        std::lock_guard<std::mutex> lock(failed.m);
        if (failed.first) throw *failed.first;
    }
    if (rc == EXIT_INTAKEFAILED) {
        std::string console = w.console();
        for (char& c : console) c = c == '\n' ? ' ' : c;
        while (!console.empty() && console.back() == ' ') console.pop_back();
        throw failure(EXIT_WORKER, "the worker refused the job: " + console +
                                       ((flags & ERROR) != 0 ? " (" + text + ")" : ""));
    }
    const bool finished = rc == 0 && (flags & FIN) != 0;
    if (!finished) throw failure(EXIT_WORKER, "the worker ended without finishing the job (" + endedhow(rc) + ")");
    if (text == "Interrupted") interruptedhere();
    if ((flags & ERROR) != 0) {
        if (const int e = workerwrites && text == "Write error!" ? writeerror(result.fd()) : 0; e != 0) {
            throw failure(EXIT_OUTPUT, "cannot write " + shown + ": " + std::strerror(e));
        }
        throw jobfailure(text, inname, output, wl.bl, channels);
    }
    if (text != "Finished") throw failure(EXIT_WORKER, "the worker ended with '" + text + "'");
    if (shortby > 0) {
        const std::string told = inname + " ended early: " + durationtext(static_cast<double>(inframes - shortby) / rate) +
                                 " of " + durationtext(static_cast<double>(inframes) / rate) +
                                 " could be read; the rest is silence";
        if (r.strict) throw failure(EXIT_INPUT, told);
        say("warning: " + told);
    }

    progress(1.0, "Writing");
    if (job.p.tail != 0 && workerwrites) {
        const off_t size = static_cast<off_t>(controller::SAMPLESTART) + static_cast<off_t>(totalframes) * channels * 2;
        if (::ftruncate(result.fd(), size) != 0) {
            throw failure(EXIT_OUTPUT, "cannot write " + shown + ": " + std::strerror(errno));
        }
    }
    result.seal(enc.finish(totalframes));
    if (picture) {
        std::vector<lanegroup> groups;
        std::vector<marker> markers;
        if (r.impulse) {
            groups.push_back({"impulse response", outputshape->take()});
            // Each side of a tap marks where it lands.
            for (std::size_t i = 0; i < n.taps.size(); ++i) {
                const tap& t = n.taps[i];
                const std::string label = std::to_string(i + 1);
                const auto at = [&](const tapside& s) {
                    return static_cast<double>(durationframes(s.delay, rate, n.bpm, MAXDELAY)) / rate;
                };
                if (!stereoout) {
                    markers.push_back({at(t.left), label, 0});
                    continue;
                }
                if (t.left.gain != 0.0F) markers.push_back({at(t.left), label, t.left.cross ? 1 : 0});
                if (t.right.gain != 0.0F) markers.push_back({at(t.right), label, t.right.cross ? 0 : 1});
            }
        } else {
            groups.push_back({"input: " + fs::path(inname).filename().string(), inputshape->take()});
            groups.push_back({"output: " + fs::path(output).filename().string(), outputshape->take()});
        }
        const std::string title = "vaultrine " + (r.preset.empty() ? std::string() : "--preset " + r.preset + ": ") +
                                  (r.impulse ? "impulse response"
                                             : fs::path(inname).filename().string() + " -> " +
                                                   fs::path(output).filename().string());
        const std::string svg = plotsvg(title, rate, std::max<std::int64_t>(totalframes, 1), groups, markers);
        for (std::size_t at = 0; at < svg.size();) {
            const ssize_t put = ::pwrite(picture->fd(), svg.data() + at, svg.size() - at, static_cast<off_t>(at));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) throw failure(EXIT_OUTPUT, "cannot write " + r.plot + ": " + std::strerror(errno));
            at += static_cast<std::size_t>(put);
        }
        picture->seal(static_cast<off_t>(svg.size()));
    }
    if (stopped()) interruptedhere();
    // Every product is complete: only now is any of them put in place.
    result.commit();
    if (picture) picture->commit();

    renderresult out;
    out.output = output;
    out.format = format.name;
    out.channels = channels;
    out.rate = rate;
    out.frames = totalframes;
    out.inputclipped = in ? in->clipped() : 0;
    out.outputclipped = outputfullscale;
    out.outputsamples = static_cast<std::uint64_t>(totalframes) * static_cast<std::uint64_t>(channels);
    const auto insamples = static_cast<std::int64_t>(inframes) * inchannels;
    if (const auto line = inputclipping(static_cast<std::int64_t>(out.inputclipped), insamples)) say("warning: " + *line);
    // The impulse is a full-scale burst: its own peak is no clipping.
    if (const auto line = outputclipping(static_cast<std::int64_t>(out.outputclipped),
                                         static_cast<std::int64_t>(out.outputsamples));
        line && !r.impulse) {
        say("warning: " + *line);
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return out;
}

namespace {

// --show: the network that would run, for the input given (or assumed).
int shownetwork(const request& r) {
    int inrate = 0;
    int inchannels = 0;
    if (!r.impulse && !r.files.empty()) {
        const controller::exchange x;  // where a stream is kept while it is read
        const fdcloser spool(::open(x.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const decoder in(openinput(r.files.front()), r.files.front(), inputformatfor(r.inputtype), spool.fd, r.dither);
        inrate = in.rate();
        inchannels = in.channels();
    }
    const network& n = r.net;
    const layout l = layoutof(r, inrate, inchannels);
    const workerlist wl = toworker(n, l.rate, l.stereoout);
    std::fputs(describe(r, l.rate, l.stereoin, l.stereoout, wl, l.dcdiv, !r.impulse && n.ringout).c_str(), stdout);
    if (inchannels == 0 && !r.impulse) {
        std::fputs(n.channels == 0 ? "(no INPUT given: assumed stereo at 44100 Hz)\n" : "(no INPUT given: assumed 44100 Hz)\n",
                   stdout);
    }
    return EXIT_OK;
}

}  // namespace

int runcommand(const request& r) {
    if (r.listpresets) {
        std::fputs(listpresets().c_str(), stdout);
        return EXIT_OK;
    }
    if (r.show) return shownetwork(r);
    catchstopsignals();
    progressbar bar(!r.quiet && ::isatty(STDERR_FILENO) == 1);
    renderhooks hooks;
    hooks.progress = [&](double fraction, const std::string& stage) { bar.show(fraction, stage); };
    hooks.note = [&](const std::string& line) {
        bar.clear();
        std::fprintf(stderr, "vaultrine: %s\n", line.c_str());
    };
    hooks.stop = [] { return stopsignals() > 0; };
    hooks.stopnow = [] { return stopsignals() > 1; };
    renderresult done;
    try {
        done = render(r, hooks);
    } catch (...) {
        bar.clear();
        throw;
    }
    bar.done();
    if (!r.quiet) {
        std::fprintf(stderr, "vaultrine: wrote %s: %s, %s, %d Hz, %lld frames (%s) in %.1f s\n", done.output.c_str(),
                     done.format.c_str(), done.channels == 2 ? "stereo" : "mono", done.rate,
                     static_cast<long long>(done.frames), durationtext(static_cast<double>(done.frames) / done.rate).c_str(),
                     done.seconds);
        if (!r.plot.empty()) std::fprintf(stderr, "vaultrine: plot %s\n", r.plot.c_str());
    }
    return EXIT_OK;
}

}  // namespace vaultrine::cli
