/*
 * Gathers what the plot shows and hands it to plotsvg. An impulse gives one group, the output's
 * envelope, with a numbered marker for each tap side that is heard; a file gives two groups, input
 * above output, and no markers. The envelopes are moved into the groups.
 */
#include "cli/render/picture.h"

#include <algorithm>
#include <filesystem>

namespace vaultrine::cli {

namespace fs = std::filesystem;

std::string pictureof(const request& r, const plan& p, std::optional<envelope> input, envelope output,
                      std::int64_t frames) {
    const network& n = r.net;
    const int rate = p.rate;
    std::vector<lanegroup> groups;
    std::vector<marker> markers;
    const std::string inname = p.inname;
    const std::string outname = p.output;
    if (r.impulse) {
        groups.push_back({"impulse response", std::move(output)});
        // Each side of a tap marks where it lands.
        for (std::size_t i = 0; i < n.taps.size(); ++i) {
            const tap& t = n.taps[i];
            const std::string label = std::to_string(i + 1);
            // Seconds by way of frames at the engine's rate: 22050 frames at 44100 Hz are marked
            // at 0.5.
            const auto at = [&](const tapside& s) {
                return static_cast<double>(durationframes(s.delay, rate, n.bpm, MAXDELAY)) / rate;
            };
            // A mono output has one lane, so a tap gets one marker, taken from its left side
            // whatever the gain.
            if (!p.s.l.stereoout) {
                markers.push_back({at(t.left), label, 0});
                continue;
            }
            // A crossed side is marked in the opposite lane, and a side with no gain is left out.
            if (t.left.gain != 0.0F) markers.push_back({at(t.left), label, t.left.cross ? 1 : 0});
            if (t.right.gain != 0.0F) markers.push_back({at(t.right), label, t.right.cross ? 0 : 1});
        }
    } else {
        // An envelope for the input must be given here, since it is taken without a test.
        groups.push_back({"input: " + fs::path(inname).filename().string(), std::move(*input)});
        groups.push_back({"output: " + fs::path(outname).filename().string(), std::move(output)});
    }
    const std::string title = "vaultrine " + (r.preset.empty() ? std::string() : "--preset " + r.preset + ": ") +
                              (r.impulse ? "impulse response"
                                         : fs::path(inname).filename().string() + " -> " +
                                               fs::path(outname).filename().string());
    // At least one frame, so that an empty output does not give the picture a length of zero.
    return plotsvg(title, rate, std::max<std::int64_t>(frames, 1), groups, markers);
}

}  // namespace vaultrine::cli
