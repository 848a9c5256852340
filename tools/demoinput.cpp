// vaultrine-demo-input FILE.wav: a short stereo demo input for the echo, three
// plucked notes with silence between them so the repeats stand out.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int RATE = 44100;
constexpr int SECONDS = 4;

std::vector<short> plucks() {
    const int frames = SECONDS * RATE;
    // Mixing in double means each sample is rounded just once, in the final loop.
    std::vector<double> mix(static_cast<std::size_t>(2 * frames), 0.0);
    const struct {
        double start, pitch, pan;  // pan: share on the left
    } notes[] = {{0.0, 220.0, 0.8}, {1.4, 329.63, 0.2}, {2.8, 440.0, 0.5}};
    // A note peaks below 14000 * 1.4 * 0.8 = 15680, which fits a short. At 9 per second it decays
    // to under half a step after about 1.15 s, so it rounds to zero before the next note at 1.4 s.
    for (const auto& n : notes) {
        for (int i = static_cast<int>(n.start * RATE); i < frames; ++i) {
            const double t = i / static_cast<double>(RATE) - n.start;
            const double v = std::exp(-9.0 * t) * (std::sin(2 * M_PI * n.pitch * t) + 0.4 * std::sin(4 * M_PI * n.pitch * t));
            mix[static_cast<std::size_t>(2 * i)] += 14000.0 * v * n.pan;
            mix[static_cast<std::size_t>(2 * i + 1)] += 14000.0 * v * (1.0 - n.pan);
        }
    }
    std::vector<short> out(mix.size());
    for (std::size_t i = 0; i < mix.size(); ++i) out[i] = static_cast<short>(std::lround(mix[i]));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vaultrine-demo-input FILE.wav\n");
        return 1;
    }
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = RATE;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(argv[1], SFM_WRITE, &info);
    if (f == nullptr) {
        // A failed open leaves no handle, so the error is asked for with a null one.
        std::fprintf(stderr, "vaultrine-demo-input: cannot write %s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    const std::vector<short> samples = plucks();
    const sf_count_t frames = static_cast<sf_count_t>(samples.size() / 2);
    // The call counts frames, not single values: 352800 shorts are 176400 frames.
    const bool ok = sf_writef_short(f, samples.data(), frames) == frames;
    // Closing comes first in the test so the handle is released even after a short write, and a
    // failed close also counts as an error.
    if (sf_close(f) != 0 || !ok) {
        std::fprintf(stderr, "vaultrine-demo-input: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
