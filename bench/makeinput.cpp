// makeinput MINUTES CHANNELS FILE: music-like 16-bit test material at
// 44.1 kHz, written as it is made (constant memory for any length): plucked
// notes of a pentatonic scale with chords, a kick drum and hi-hats.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Checks its arguments, opens a 16-bit AIFF for writing and fills it in quarter-second steps. Each
// step adds new voices to a list, sums the voices still in it with a kick and a hat for each
// frame, writes the block and drops old voices, so the list and the buffer stay small. One
// generator with a fixed seed feeds notes and hat noise alike, so an added, removed or reordered
// draw changes what is random after it.
constexpr int RATE = 44100;

struct voice {
    double pitch;
    double amp;
    double pan;  // share on the left
    double decay;
    long start;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: makeinput MINUTES CHANNELS FILE.aiff\n");
        return 2;
    }
    const double minutes = std::atof(argv[1]);
    const int channels = std::atoi(argv[2]);
    // The negated test also turns away NaN, which minutes <= 0 would let through.
    if (!(minutes > 0) || (channels != 1 && channels != 2)) {
        std::fprintf(stderr, "makeinput: MINUTES must be positive, CHANNELS 1 or 2\n");
        return 2;
    }
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = RATE;
    info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(argv[3], SFM_WRITE, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "makeinput: cannot write %s: %s\n", argv[3], sf_strerror(nullptr));
        return 1;
    }

    std::mt19937 rng(2026);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double scale[] = {220.0, 246.94, 277.18, 329.63, 369.99, 440.0, 493.88, 554.37, 659.25};
    const long total = static_cast<long>(minutes * 60 * RATE);
    const long step = RATE / 4;  // a note every quarter second
    std::vector<voice> voices;
    std::vector<short> block(static_cast<std::size_t>(step * channels));
    bool ok = true;
    for (long at = 0; at < total && ok; at += step) {
        const double amp = 0.15 + 0.2 * unit(rng);
        voices.push_back({scale[rng() % 9], amp, unit(rng), 3.0 + 4.0 * unit(rng), at});
        if ((at / step) % 8 == 0) {  // a chord every two seconds
            for (int k = 0; k < 3; ++k) voices.push_back({scale[rng() % 9] / 2, 0.12, 0.5, 1.5, at});
        }
        // The last block may be short: with a total of 30000, steps begin at 0, 11025 and 22050,
        // and the last n is 7950.
        const long n = total - at < step ? total - at : step;
        for (long i = 0; i < n; ++i) {
            const long t = at + i;
            double l = 0.0;
            double r = 0.0;
            for (const voice& v : voices) {
                const double s = static_cast<double>(t - v.start) / RATE;
                const double x = v.amp * std::exp(-v.decay * s) *
                                 (std::sin(2 * M_PI * v.pitch * s) + 0.5 * std::sin(4 * M_PI * v.pitch * s) +
                                  0.25 * std::sin(6 * M_PI * v.pitch * s));
                l += x * v.pan;
                r += x * (1.0 - v.pan);
            }
            // beat restarts at 0 every 22050 frames; by then the envelope is down to about
            // exp(-12.5) and the sine starts again from 0, so the restart makes no click.
            const double beat = static_cast<double>(t % (RATE / 2)) / RATE;  // kick twice a second
            const double kick = 0.5 * std::exp(-25.0 * beat) * std::sin(2 * M_PI * (50.0 + 80.0 * std::exp(-30.0 * beat)) * beat);
            // The gate opens for 2000 frames from t = 11025, halfway between two kicks. Noise is
            // drawn only while it is open.
            const double hat = ((t + RATE / 4) % (RATE / 2) < 2000) ? 0.05 * (unit(rng) - 0.5) : 0.0;
            l += kick + hat;
            r += kick + hat;
            // Limiting before scaling keeps the product within 32767 either way, so the cast to
            // short cannot overflow.
            const auto clip = [](double v) { return static_cast<short>(std::lround(std::fmax(-1.0, std::fmin(1.0, v)) * 32767.0)); };
            if (channels == 2) {
                block[static_cast<std::size_t>(2 * i)] = clip(l * 0.7);
                block[static_cast<std::size_t>(2 * i + 1)] = clip(r * 0.7);
            } else {
                block[static_cast<std::size_t>(i)] = clip((l + r) * 0.35);
            }
        }
        ok = sf_writef_short(f, block.data(), n) == n;
        // Voices die away after about three seconds.
        std::erase_if(voices, [&](const voice& v) { return at + step - v.start > 3 * RATE; });
    }
    // sf_close comes first in the test so that the file is closed even after a failed write.
    if (sf_close(f) != 0 || !ok) {
        std::fprintf(stderr, "makeinput: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
