// vaultrine-demo OUTDIR: makes a short stereo demo input (plucked notes),
// runs the worker on it with a ping-pong echo and writes both as AIFF files.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "controller/aiff.h"
#include "controller/controller.h"

namespace fs = std::filesystem;
using namespace vaultrine;

namespace {

// The tap delays in main are plain sample counts worked out for this rate, so changing it alone
// would shift the echo times.
constexpr double RATE = 44100.0;

// Four seconds of decaying plucks, panned left and right.
std::vector<std::int16_t> plucks() {
    const int frames = static_cast<int>(4 * RATE);
    std::vector<std::int16_t> out(static_cast<std::size_t>(2 * frames), 0);
    const double notes[] = {220.0, 277.18, 329.63, 440.0};
    for (int n = 0; n < 4; ++n) {
        const int start = static_cast<int>(n * 0.5 * RATE);
        const double pan = n % 2 == 0 ? 0.8 : 0.2;
        for (int i = start; i < frames; ++i) {
            const double t = (i - start) / RATE;
            const double v = std::exp(-6.0 * t) * (std::sin(2 * M_PI * notes[n] * t) +
                                                   0.4 * std::sin(4 * M_PI * notes[n] * t));
            const double l = out[static_cast<std::size_t>(2 * i)] + 9000.0 * v * pan;
            const double r = out[static_cast<std::size_t>(2 * i + 1)] + 9000.0 * v * (1.0 - pan);
            out[static_cast<std::size_t>(2 * i)] = static_cast<std::int16_t>(std::lround(l));
            out[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::int16_t>(std::lround(r));
        }
    }
    return out;
}

void writeaiff(const fs::path& file, const std::vector<std::int16_t>& samples) {
    const auto header = controller::aiffheader(2, static_cast<std::uint32_t>(samples.size() / 2), RATE);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), header.size());
    out.put(0).put(0);
    // AIFF stores samples high byte first, so -2 (0xFFFE) goes out as FF, FE.
    for (std::int16_t s : samples) out.put(static_cast<char>(s >> 8)).put(static_cast<char>(s & 0xFF));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vaultrine-demo OUTDIR\n");
        return 2;
    }
    try {
        // The worker is a separate process, so it gets absolute paths that don't depend on its
        // working directory.
        const fs::path dir = fs::absolute(argv[1]);
        fs::create_directories(dir);
        const fs::path input = dir / "demo-input.aiff";
        const fs::path output = dir / "demo-echo.aiff";
        const auto samples = plucks();
        writeaiff(input, samples);

        controller::job job;
        // Ping-pong at 250 ms (odd delays cross channels), 500 ms on each side.
        job.taps = {{22051, 0.55F, 22049, 0.55F}, {44100, 0.35F, 44100, 0.35F}, {66151, 0.25F, 66149, 0.25F}};
        job.p.stereoin = job.p.stereoout = 1;
        job.p.separate = 1;
        job.p.dry = 100;
        job.p.damp = 0.4F;
        job.p.tail = 1;
        const auto frames = static_cast<std::uint32_t>(samples.size() / 2);
        const std::uint32_t bl = 131072;  // the block length for a largest delay of 66151
        // The output header is fixed before the worker runs, so the length is worked out here:
        // 176400 input frames plus 131072 make 307472.
        job.header = controller::aiffheader(2, frames + bl, RATE);
        job.source(input.string(), static_cast<std::int32_t>(controller::SAMPLESTART),
                   static_cast<std::int32_t>(samples.size() * 2));
        job.destination(output.string());

        // The job and the status file are in place before the worker starts. Locals are destroyed
        // in reverse order, so the exchange outlives the worker that was given its directory.
        controller::exchange x;
        x.writejob(job.bytes());
        controller::statusfile status = x.createstatus(START);
        controller::workerprocess worker(controller::findworker(fs::canonical("/proc/self/exe")), x.dir(), false);
        const int rc = worker.wait();
        // Exit code 0 isn't enough: the status text must also read exactly "Finished".
        if (rc != 0 || status.text() != "Finished") {
            std::fprintf(stderr, "vaultrine-demo: the worker ended with %d: %s\n", rc, status.text().c_str());
            return 1;
        }
        std::printf("input:  %s\necho:   %s\n", input.c_str(), output.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vaultrine-demo: %s\n", e.what());
        return 1;
    }
}
