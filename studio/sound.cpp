/*
 * Reads audio files through libsndfile for the page: a file's basic facts, its outline as columns
 * of extremes, and a 16-bit WAV copy. The three share one way of opening, which turns an
 * unreadable file into refused(415). Outline and copy then take the samples as 16-bit blocks, so
 * the read buffer does not grow with the file's length.
 */
#include "studio/sound.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "cli/audio.h"
#include "cli/formats.h"
#include "studio/sandbox.h"

namespace vaultrine::studio {

namespace {

struct closer {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using sndfile = std::unique_ptr<SNDFILE, closer>;

constexpr sf_count_t CHUNK = 8192;

// sf_strerror(nullptr) reads libsndfile's global error, so the lock spans both the open and the
// building of the message; another thread's open could otherwise replace the text. A throw
// releases it too.
sndfile openread(const std::string& file, SF_INFO& info) {
    std::unique_lock<std::mutex> opening(cli::sfopening());
    sndfile f(sf_open(file.c_str(), SFM_READ, &info));
    if (!f) throw refused(415, std::string("not an audio file libsndfile reads (") + sf_strerror(nullptr) + ")");
    opening.unlock();
    if (info.channels < 1 || info.samplerate < 1) throw refused(415, "an audio file without channels or rate");
    // Float samples are scaled to the 16-bit range when read as shorts; unscaled, values in -1..1
    // would come out as 0 or 1 at most.
    sf_command(f.get(), SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_TRUE);
    return f;
}

}  // namespace

soundinfo infoof(const std::string& file) {
    SF_INFO info{};
    sndfile f = openread(file, info);
    return {info.channels, info.samplerate, info.frames, cli::formatname(info.format)};
}

shape shapeof(const std::string& file, int columns) {
    SF_INFO info{};
    sndfile f = openread(file, info);
    shape s;
    s.info = {info.channels, info.samplerate, info.frames, cli::formatname(info.format)};
    // At least 1, so that a file of no frames neither divides by zero below nor gives clamp an
    // upper bound under its lower one.
    const std::int64_t frames = std::max<std::int64_t>(info.frames, 1);
    s.columns = static_cast<int>(std::clamp<std::int64_t>(columns, 1, std::min<std::int64_t>(16384, frames)));
    const int ch = info.channels;
    s.low.assign(ch, std::vector<float>(s.columns, 0.0F));
    s.high.assign(ch, std::vector<float>(s.columns, 0.0F));
    std::vector<int> most(ch, 0);
    std::vector<short> buf(static_cast<std::size_t>(CHUNK * ch));
    std::int64_t at = 0;
    for (;;) {
        const sf_count_t got = sf_readf_short(f.get(), buf.data(), CHUNK);
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got; ++i, ++at) {
            // 10 frames in 4 columns split 3, 2, 3, 2. The min keeps frames beyond the header's
            // count in the last column.
            const auto col = static_cast<std::size_t>(std::min<std::int64_t>(at * s.columns / frames, s.columns - 1));
            for (int c = 0; c < ch; ++c) {
                const short v = buf[static_cast<std::size_t>(i * ch + c)];
                const float x = static_cast<float>(v) / 32768.0F;
                s.low[c][col] = std::min(s.low[c][col], x);
                s.high[c][col] = std::max(s.high[c][col], x);
                // Held as an int, since the magnitude of -32768 does not fit a short.
                most[c] = std::max(most[c], std::abs(static_cast<int>(v)));
                if (v == 32767 || v == -32768) ++s.fullscale;
            }
        }
    }
    for (int c = 0; c < ch; ++c) {
        // A peak of 16384 gives 20 log10(0.5), about -6 dB.
        s.peakdb.push_back(most[c] == 0 ? -INFINITY : 20.0 * std::log10(most[c] / 32768.0));
    }
    return s;
}

void wavcopy(const std::string& from, const std::string& to) {
    SF_INFO info{};
    sndfile in = openread(from, info);
    SF_INFO outinfo{};
    outinfo.channels = info.channels;
    outinfo.samplerate = info.samplerate;
    outinfo.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::unique_lock<std::mutex> opening(cli::sfopening());
    sndfile out(sf_open(to.c_str(), SFM_WRITE, &outinfo));
    if (!out) throw refused(500, std::string("cannot write the player's copy: ") + sf_strerror(nullptr));
    opening.unlock();
    std::vector<short> buf(static_cast<std::size_t>(CHUNK * info.channels));
    for (;;) {
        const sf_count_t got = sf_readf_short(in.get(), buf.data(), CHUNK);
        if (got <= 0) break;
        // Fewer frames written than read means a failed write, such as on a full disk.
        if (sf_writef_short(out.get(), buf.data(), got) != got) throw refused(500, "cannot write the player's copy");
    }
}

}  // namespace vaultrine::studio
