#include "cli/resample.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "cli/failure.h"

namespace vaultrine::cli {

namespace {
constexpr std::size_t MOSTOUT = 1 << 16;  // frames
}  // namespace

struct resampler::state {
    soxr_t soxr = nullptr;
    int channels = 0;
    double inrate = 0, outrate = 0;
    std::int64_t pushed = 0;  // input frames
    std::int64_t given = 0;   // output frames
    std::vector<double> buf;  // what one call makes
    ~state() {
        if (soxr != nullptr) soxr_delete(soxr);
    }
};

resampler::resampler(double inrate, double outrate, int channels) : s_(std::make_unique<state>()) {
    s_->channels = channels;
    s_->inrate = inrate;
    s_->outrate = outrate;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    s_->soxr = soxr_create(inrate, outrate, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
    if (error != nullptr) {
        throw failure(EXIT_OUTPUT, "cannot resample " + std::to_string(static_cast<long long>(inrate)) + " Hz to " +
                                       std::to_string(static_cast<long long>(outrate)) + " Hz: " + error);
    }
}

resampler::~resampler() = default;

std::int64_t resampler::outframes(std::int64_t frames) const {
    return std::llround(static_cast<double>(frames) * s_->outrate / s_->inrate);
}

// Runs `frames` input frames (none: the end) through, keeping what comes
// out, at most as much as the whole output is to hold.
void resampler::take(const void* in, std::size_t frames, std::vector<double>& out) {
    state& s = *s_;
    const auto ch = static_cast<std::size_t>(s.channels);
    const std::int64_t most = outframes(s.pushed);
    // Bounded whatever the ratio: a call makes at most this much, and is
    // called again until the input is in.
    const auto room = std::min<std::size_t>(
        static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * s.outrate / s.inrate)) + 4096, MOSTOUT);
    std::vector<double>& buf = s.buf;
    if (buf.size() < room * ch) buf.resize(room * ch);
    const auto* at = static_cast<const std::int16_t*>(in);
    std::size_t left = frames;
    for (;;) {
        std::size_t used = 0, made = 0;
        const soxr_error_t e = soxr_process(s.soxr, in == nullptr ? nullptr : at, left, in == nullptr ? nullptr : &used,
                                            buf.data(), room, &made);
        if (e != nullptr) throw failure(EXIT_OUTPUT, std::string("resampling failed: ") + e);
        const auto keep = static_cast<std::size_t>(std::clamp<std::int64_t>(most - s.given, 0, static_cast<std::int64_t>(made)));
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(keep * ch));
        s.given += static_cast<std::int64_t>(keep);
        if (in == nullptr) {
            if (made == 0) break;
            continue;
        }
        at += used * ch;
        left -= used;
        if (left == 0 && made < room) break;
    }
}

void resampler::push(const std::int16_t* in, std::int64_t frames, std::vector<double>& out) {
    if (frames <= 0) return;
    s_->pushed += frames;
    take(in, static_cast<std::size_t>(frames), out);
}

void resampler::finish(std::vector<double>& out) {
    take(nullptr, 0, out);
    // The filter may give a frame less than the rounded length: silence.
    const std::int64_t missing = outframes(s_->pushed) - s_->given;
    if (missing > 0) out.insert(out.end(), static_cast<std::size_t>(missing * s_->channels), 0.0);
    s_->given += std::max<std::int64_t>(missing, 0);
}

}  // namespace vaultrine::cli
