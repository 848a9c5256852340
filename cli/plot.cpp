/*
 * Reduces streamed 16-bit samples to the extremes of each pixel column and draws them as one SVG
 * text. An envelopebuilder takes interleaved blocks through add and sorts their frames into fine
 * bins; take then merges the bins into columns over a chosen length. plotsvg receives such
 * envelopes in groups, stacks their channels as lanes over one shared time axis and puts the
 * markers on top. It reads PLOTCOLUMNS columns from an envelope that has channels, and the
 * waveforms line up with the axis when they cover the same spanframes.
 */
#include "cli/plot.h"
#include "cli/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>


namespace vaultrine::cli {

namespace {

constexpr int LEFT = 80;    // x of the first column
constexpr int LANE = 110;   // height of a channel's lane
constexpr int GAP = 34;     // between groups, for the group label
constexpr int TOP = 40;     // below the title
constexpr int AXIS = 40;    // below the last lane, for the time labels

// Works character by character on the source, so the ampersands it writes are not escaped again,
// while one already in the text is.
std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// The span is at least 1 because add and take divide by it. Both extremes start at 0, so lo stays
// at or below 0 and hi at or above it, and an untouched bin looks like silence.
envelopebuilder::envelopebuilder(int channels, std::int64_t spanframes, int columns)
    : span_(std::max<std::int64_t>(spanframes, 1)), columns_(columns) {
    e_.channels = channels;
    e_.lo.assign(static_cast<std::size_t>(channels),
                 std::vector<std::int16_t>(static_cast<std::size_t>(columns) * FINER, 0));
    e_.hi = e_.lo;
}

void envelopebuilder::add(const std::int16_t* s, std::int64_t frames) {
    const int channels = e_.channels;
    for (std::int64_t f = 0; f < frames; ++f, ++at_) {
        // Skips the frame but keeps counting: at_ ends as the number of all frames fed in, which
        // take reports as frames.
        if (at_ >= span_) continue;
        // Rounds down, so a frame below span_ lands below the last bin's end. With 900 columns
        // (14400 bins) and a span of 48000, frame 24000 falls in bin 7200.
        const auto col = static_cast<std::size_t>(at_ * (columns_ * FINER) / span_);
        for (int c = 0; c < channels; ++c) {
            const std::int16_t v = s[f * channels + c];
            auto& lo = e_.lo[static_cast<std::size_t>(c)][col];
            auto& hi = e_.hi[static_cast<std::size_t>(c)][col];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
}

envelope envelopebuilder::take() { return take(span_); }

// Leaves the bins as they are, so it can be called again with another length. A shown of 0 gives
// columns that are all zero.
envelope envelopebuilder::take(std::int64_t shown) {
    envelope out;
    out.frames = at_;
    out.channels = e_.channels;
    const auto columns = static_cast<std::size_t>(columns_);
    out.lo.assign(e_.lo.size(), std::vector<std::int16_t>(columns, 0));
    out.hi = out.lo;
    const std::int64_t bins = std::int64_t{columns_} * FINER;
    shown = std::clamp<std::int64_t>(shown, 0, span_);
    for (std::size_t j = 0; j < columns; ++j) {
        // Frame f falls in column f x columns / shown, rounded down.
        const auto firstof = [&](std::int64_t col) { return (col * shown + columns_ - 1) / columns_; };
        const std::int64_t from = firstof(static_cast<std::int64_t>(j));
        const std::int64_t to = std::min(firstof(static_cast<std::int64_t>(j) + 1), at_);
        // Empty when there are fewer frames than columns, or when the column lies past the last
        // frame received; it then stays at zero.
        if (to <= from) continue;
        // The bins that hold frames from..to-1.
        const std::int64_t first = from * bins / span_, last = (to - 1) * bins / span_;
        for (std::size_t c = 0; c < e_.lo.size(); ++c) {
            for (std::int64_t b = first; b <= last; ++b) {
                out.lo[c][j] = std::min(out.lo[c][j], e_.lo[c][static_cast<std::size_t>(b)]);
                out.hi[c][j] = std::max(out.hi[c][j], e_.hi[c][static_cast<std::size_t>(b)]);
            }
        }
    }
    return out;
}

double tickstep(double seconds) {
    if (!(seconds > 0)) return 1.0;
    const double raw = seconds / 8.0;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * p >= raw) return m * p;
    }
    return 10.0 * p;
}

// The step, not the time, picks unit and decimals, so that all labels of one axis look alike: a
// step of 0.5 gives "1.5 s", a step of 0.05 gives "150 ms".
std::string timelabel(double seconds, double step) {
    if (step >= 1.0) return fmt("%.0f s", seconds);
    if (step >= 0.1) return fmt("%.1f s", seconds);
    if (step >= 0.001) return fmt("%.0f ms", seconds * 1000.0);
    return fmt("%.2f ms", seconds * 1000.0);
}

std::string plotsvg(const std::string& title, double rate, std::int64_t spanframes,
                    const std::vector<lanegroup>& groups, const std::vector<marker>& markers) {
    const int columns = PLOTCOLUMNS;
    const int width = LEFT + columns + 30;
    int lanes = 0;
    // A group without channels still takes one empty lane. The drawing loop below has to count the
    // same way, or plotbottom and the height no longer match the lanes.
    for (const auto& g : groups) lanes += std::max(g.env.channels, 1);
    const int plotbottom = TOP + static_cast<int>(groups.size()) * GAP + lanes * LANE;
    const int height = plotbottom + AXIS;
    const double seconds = static_cast<double>(spanframes) / rate;
    // Seconds to x: over a length of 3 seconds, 1.5 lands at 80 + 450 = 530.
    const auto xof = [&](double s) { return LEFT + s / seconds * columns; };

    std::string svg;
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
           std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"" + std::to_string(LEFT) + "\" y=\"24\" font-size=\"15\" font-weight=\"bold\">" + escaped(title) +
           "</text>\n";

    // Time grid over every lane, labels below.
    const double step = tickstep(seconds);
    // Multiplying instead of adding up keeps rounding errors from growing, and the small allowance
    // keeps a last tick that rounding puts just past the end.
    for (int i = 0; i * step <= seconds + 1e-9; ++i) {
        const double t = i * step;
        const std::string x = fmt("%.1f", xof(t));
        svg += "<line x1=\"" + x + "\" y1=\"" + std::to_string(TOP) + "\" x2=\"" + x + "\" y2=\"" +
               std::to_string(plotbottom) + "\" stroke=\"#ddd\"/>\n";
        svg += "<text x=\"" + x + "\" y=\"" + std::to_string(plotbottom + 16) + "\" text-anchor=\"middle\">" +
               timelabel(t, step) + "</text>\n";
    }
    svg += "<text x=\"" + std::to_string(LEFT + columns / 2) + "\" y=\"" + std::to_string(plotbottom + 34) +
           "\" text-anchor=\"middle\">time</text>\n";

    const char* colours[] = {"#1f5fa8", "#c2571a"};
    // The top of each lane in drawing order, across the groups; a marker's lane is an index into
    // it. After a mono group, lane 2 is the second channel of the next one.
    std::vector<int> lanetop;
    int y = TOP;
    for (const auto& g : groups) {
        y += GAP;
        svg += "<text x=\"" + std::to_string(LEFT) + "\" y=\"" + std::to_string(y - 8) +
               "\" font-weight=\"bold\">" + escaped(g.label) + "</text>\n";
        for (int c = 0; c < std::max(g.env.channels, 1); ++c) {
            const double mid = y + LANE / 2.0;
            // Full scale reaches 51 pixels from the middle line, which leaves 4 of the lane's half
            // height of 55.
            const double scale = (LANE / 2.0 - 4) / 32768.0;
            const std::string name = g.env.channels == 2 ? (c == 0 ? "left" : "right") : "mono";
            svg += "<rect x=\"" + std::to_string(LEFT) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
                   std::to_string(columns) + "\" height=\"" + std::to_string(LANE - 6) +
                   "\" fill=\"none\" stroke=\"#999\"/>\n";
            svg += "<text x=\"" + std::to_string(LEFT - 8) + "\" y=\"" + fmt("%.1f", mid + 4) +
                   "\" text-anchor=\"end\">" + name + "</text>\n";
            svg += "<line x1=\"" + std::to_string(LEFT) + "\" y1=\"" + fmt("%.1f", mid) + "\" x2=\"" +
                   std::to_string(LEFT + columns) + "\" y2=\"" + fmt("%.1f", mid) + "\" stroke=\"#bbb\"/>\n";
            lanetop.push_back(y);
            if (g.env.channels > 0) {
                std::string d;
                const auto& lo = g.env.lo[static_cast<std::size_t>(c)];
                const auto& hi = g.env.hi[static_cast<std::size_t>(c)];
                for (int col = 0; col < columns; ++col) {
                    const auto i = static_cast<std::size_t>(col);
                    // Silent columns add nothing to the path; the middle line already shows them.
                    if (lo[i] == 0 && hi[i] == 0) continue;
                    const double top = mid - hi[i] * scale;
                    // At least 0.8 pixels tall, so that a faint sound stays visible: a peak of 100
                    // alone would be about 0.16 pixels.
                    const double bottom = std::max(mid - lo[i] * scale, top + 0.8);
                    // The half pixel puts the one-pixel stroke in the centre of its column.
                    d += "M" + fmt("%.1f", LEFT + col + 0.5) + " " + fmt("%.1f", top) + "V" + fmt("%.1f", bottom);
                }
                svg += "<path d=\"" + d + "\" stroke=\"" + colours[c % 2] + "\" stroke-width=\"1\" fill=\"none\"/>\n";
            }
            y += LANE;
        }
    }
    // Comes after the lanes because it needs lanetop filled, and because later SVG elements are
    // painted over earlier ones. Markers past the end or on a lane that does not exist are
    // dropped.
    for (const marker& m : markers) {
        if (m.seconds > seconds || m.lane < 0 || m.lane >= static_cast<int>(lanetop.size())) continue;
        const int top = lanetop[static_cast<std::size_t>(m.lane)];
        const std::string x = fmt("%.1f", xof(m.seconds) + 0.5);
        svg += "<line x1=\"" + x + "\" y1=\"" + std::to_string(top) + "\" x2=\"" + x + "\" y2=\"" +
               std::to_string(top + LANE - 6) + "\" stroke=\"#d22\" stroke-dasharray=\"4 3\" opacity=\"0.7\"/>\n";
        svg += "<text x=\"" + fmt("%.1f", xof(m.seconds) + 3) + "\" y=\"" + std::to_string(top + 12) +
               "\" fill=\"#d22\" font-size=\"10\">" + escaped(m.label) + "</text>\n";
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace vaultrine::cli
