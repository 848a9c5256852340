/*
 * Turns a job's settings, its predicted ring-out and a render's sample counts into messages for
 * the user. No state is kept between calls: an empty optional or list means there is nothing to
 * say, while preflight refuses a job by throwing. loopwarning and dcwarning split between them the
 * end states that tail() reports. The overflow messages rest on wrapcheck, which tries the taps at
 * the sample extremes and searches for a gain scale that fits; remedy words the result.
 */
#include "cli/warnings.h"
#include "cli/text.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "cli/failure.h"
#include "controller/controller.h"

namespace vaultrine::cli {

namespace {

std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }

// The extremes of trunc(g x Q) over Q in -32768..32767, as the kernels
// compute it: the gain widened from single precision, a double product.
std::int64_t highest(float g) {
    // The gain's sign decides which end of the 16-bit range makes the peak. That range is
    // lopsided: a gain of -1.0 gives 32768, one more than a sample holds, while 1.0 gives 32767
    // and fits.
    const double d = g;
    return static_cast<std::int64_t>(d > 0 ? std::trunc(d * 32767.0) : std::trunc(d * -32768.0));
}
std::int64_t lowest(float g) {
    const double d = g;
    return static_cast<std::int64_t>(d > 0 ? std::trunc(d * -32768.0) : std::trunc(d * 32767.0));
}

// Whether the taps, each gain scaled by `k` (and rounded to single
// precision, as the echo list holds it), can wrap channel `o`.
bool wrapsat(const jobparams& p, const std::vector<taproute>& routes, double k, int o) {
    // Taps with a delay (hi, lo) are summed apart from those without (nowhi, nowlo), because the
    // two join the output at different stages.
    std::int64_t hi = 0, lo = 0, nowhi = 0, nowlo = 0;
    bool now = false;
    for (const taproute& r : routes) {
        if (r.to != o) continue;
        const float g = static_cast<float>(r.gain * k);
        if (r.offset == 0) {
            // A tap scaled to 0 does not count, so a scale of 0 never wraps and wrapcheck's search
            // can start there.
            now = now || g != 0.0F;
            nowhi += highest(g);
            nowlo += lowest(g);
        } else {
            hi += highest(g);
            lo += lowest(g);
        }
    }
    if (hi > 32767 || lo < -32768) return true;
    if (!now) return false;
    // A tap of no delay adds onto the finished output: the dry mix and the
    // wet part, saturated.
    const double dry = static_cast<double>(p.dry) / 100.0;
    const std::int64_t dryhi =
        static_cast<std::int64_t>(dry > 0 ? std::trunc(dry * 32767.0) : std::trunc(dry * -32768.0));
    const std::int64_t drylo =
        static_cast<std::int64_t>(dry > 0 ? std::trunc(dry * -32768.0) : std::trunc(dry * 32767.0));
    // The clamp comes before the undelayed taps, whose addition is the one that can still wrap.
    // With --dry 100 and one undelayed tap of 0.5, yhi is 32767 and nowhi 16383: 49150 wraps.
    const std::int64_t yhi = std::clamp<std::int64_t>(dryhi + hi, -32768, 32767);
    const std::int64_t ylo = std::clamp<std::int64_t>(drylo + lo, -32768, 32767);
    return yhi + nowhi > 32767 || ylo + nowlo < -32768;
}

bool wrapsanywhere(const jobparams& p, const std::vector<taproute>& routes, double k) {
    return wrapsat(p, routes, k, 0) || (p.stereoout != 0 && wrapsat(p, routes, k, 1));
}

}  // namespace


std::vector<std::string> beyondend(const network& n, double rate, bool stereoout, std::int64_t inframes,
                                   std::int64_t after, std::string_view why) {
    std::vector<std::string> lines;
    const std::int64_t end = inframes + after;
    const std::string endtext = durationtext(static_cast<double>(end) / rate);
    for (const tap& t : n.taps) {
        const std::int64_t l = durationframes(t.left.delay, rate, n.bpm, INT64_MAX / 4);
        const std::int64_t r = durationframes(t.right.delay, rate, n.bpm, INT64_MAX / 4);
        // Output frames run from 0 to end - 1, so a delay equal to end is already too late: with
        // 48000 frames of input and none after, 48000 is reported and 47999 is not.
        const bool lout = l >= end;
        const bool rout = stereoout && r >= end;
        if (!lout && !rout) continue;
        std::string who = "tap " + q(t.text);
        std::int64_t at = l;
        // A single side out of reach is named with its own delay; with both out, one line gives
        // the earlier.
        if (stereoout && lout != rout) {
            who = std::string(lout ? "the left side of tap " : "the right side of tap ") + q(t.text);
            at = lout ? l : r;
        } else if (stereoout) {
            at = std::min(l, r);
        }
        lines.push_back(who + " echoes " + durationtext(static_cast<double>(at) / rate) +
                        " after the sound, beyond the output's end at " + endtext + ": it is never heard (" +
                        std::string(why) + ")");
    }
    return lines;
}

std::vector<std::string> idleoptions(const network& n, bool stereoout, const std::vector<duration>& times) {
    std::vector<std::string> lines;
    const auto note = [](const duration& d) { return d.u == duration::unit::note; };
    // Note values among the caller's other times also give --bpm a use; a right delay counts only
    // with stereo output.
    bool notes = std::any_of(times.begin(), times.end(), note);
    for (const tap& t : n.taps) notes = notes || note(t.left.delay) || (stereoout && note(t.right.delay));
    if (n.bpm && !notes) lines.push_back("--bpm does nothing: no tap is a note value");
    if (n.cross != 0 && !stereoout) lines.push_back("--cross does nothing: the output is mono");
    return lines;
}

// Without `automatic` the cap goes unmentioned and a tail that merely reached it draws no warning;
// a loop that never dies is reported either way.
std::optional<std::string> loopwarning(const ringout& r, bool automatic, double capseconds) {
    const std::string cap =
        automatic ? "; the ring-out stops " + durationtext(capseconds) + " after the longest delay" : "";
    switch (r.end) {
        case tailend::loopgain:
            // tail() gives this end only with a loop gain of 1 or more, so what fails the test is
            // exactly 1.
            if (r.loopgain > 1.0) {
                return "the feedback loop keeps " + fmt("%.2f", r.loopgain) +
                       " of each round trip: the echoes grow until they clip" + cap;
            }
            return "the feedback loop keeps all of each round trip: the echoes never die away" + cap;
        case tailend::capped:
            if (!automatic) return std::nullopt;
            return "the echoes still sound " + durationtext(capseconds) +
                   " after the longest delay: the ring-out stops there";
        case tailend::died:
        case tailend::runaway:  // dcwarning's to say
            break;
    }
    return std::nullopt;
}

// Reports the wrapping channel with the largest sum of |gains|, the left one on a tie, and one
// scale that suits both channels.
overflow wrapcheck(const jobparams& p, const std::vector<echotap>& taps) {
    overflow o;
    // The taps wrap in the plain kernel, and in the feedback kernel's
    // mono-to-stereo layout; elsewhere they saturate.
    if (p.feedback != 0 && !(p.stereoout != 0 && p.stereoin == 0)) return o;
    const std::vector<taproute> routes = taproutes(p, taps);
    for (int c = 0; c < (p.stereoout != 0 ? 2 : 1); ++c) {
        double sum = 0;
        for (const taproute& r : routes) sum += r.to == c ? std::fabs(r.gain) : 0.0;
        if (wrapsat(p, routes, 1.0, c) && (!o.wraps || sum > o.sum)) {
            o.wraps = true;
            o.sum = sum;
            o.channel = c;
        }
    }
    if (!o.wraps) return o;
    // The largest safe scale, then down to hundredths (safe as well: a
    // smaller scale never makes a contribution larger).
    double lo = 0.0, hi = 1.0;
    // Bisection: lo stays a scale that does not wrap (0 at first), hi one that does (1.0, as just
    // found).
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        (wrapsanywhere(p, routes, mid) ? hi : lo) = mid;
    }
    // Delayed taps of 1.5 and 0.9 on one channel give lo near 0.4167 and a factor of 0.41. The
    // loop after it steps down if floating-point rounding left the hundredth too large.
    o.factor = std::floor(lo * 100.0) / 100.0;
    while (o.factor > 0 && wrapsanywhere(p, routes, o.factor)) o.factor -= 0.01;
    // The last step of 0.01 can land just below 0. A factor of 0 tells remedy that no scale of a
    // hundredth or more helps, as when --dry 100 fills the range and an undelayed tap of 0.5 adds
    // to it.
    o.factor = std::max(0.0, o.factor);
    return o;
}

std::optional<std::string> dcwarning(const ringout& r, const jobparams& p, const std::vector<echotap>& taps,
                                     double rate) {
    if (r.end != tailend::runaway) return std::nullopt;
    jobparams other = p;
    other.dcdiv = -p.dcdiv;
    // The opposite sign is tried before it is recommended: only a tail that then dies away earns
    // that advice. Input length and cap are left at tail()'s defaults, so the verdict does not
    // depend on this job's length.
    const tailend flipped = tail(other, taps, rate).end;
    return "with --dry " + std::to_string(p.dry) +
           " and these tap gains the DC guard of the feedback network runs away: any offset grows until the output "
           "is pinned at its limit; " +
           (flipped == tailend::died ? "give --dcdiv " + fmt("%g", -static_cast<double>(p.dcdiv)) + " (the other sign)"
                                     : std::string("raise --dry"));
}

namespace {

// What keeps the echoes inside: "scale every gain by 0.41 or less (-7.7 dB)".
std::string remedy(const overflow& o) {
    if (o.factor > 0) {
        return "scale every gain by " + fmt("%.2f", o.factor) + " or less (" + fmt("%.1f", 20 * std::log10(o.factor)) +
               " dB)";
    }
    return "a tap of no delay adds onto the dry signal: lower --dry as well";
}

}  // namespace

// A forecast from the settings alone, for the loudest input; outputwrapping reports counted
// samples instead. The sum belongs to the named channel.
std::optional<std::string> overflowwarning(const jobparams& p, const std::vector<echotap>& taps) {
    const overflow o = wrapcheck(p, taps);
    if (!o.wraps) return std::nullopt;
    const std::string where =
        p.stereoout != 0 ? (o.channel == 0 ? " on the left channel" : " on the right channel") : "";
    return "the tap gains add up to " + fmt("%.2f", o.sum) + where +
           ": on a loud input the echoes overflow 16 bits and wrap around, full-scale clicks; " + remedy(o);
}

namespace {

std::string share(std::int64_t count, std::int64_t samples) {
    // An empty output gives 0 % instead of a division by zero; 3 of 48000 read as 0.00625 %.
    const double percent = samples > 0 ? 100.0 * static_cast<double>(count) / static_cast<double>(samples) : 0.0;
    return std::to_string(count) + " of " + std::to_string(samples) + " samples (" + fmt("%.3g", percent) + " %)";
}

}  // namespace

std::optional<std::string> outputclipping(std::int64_t count, std::int64_t samples) {
    if (count <= 0) return std::nullopt;
    return "the output clips: " + share(count, samples) + " are at full scale";
}

std::optional<std::string> outputwrapping(std::int64_t count, std::int64_t samples, const jobparams& p,
                                          const std::vector<echotap>& taps) {
    if (count <= 0) return std::nullopt;
    const double percent = samples > 0 ? 100.0 * static_cast<double>(count) / static_cast<double>(samples) : 0.0;
    return std::to_string(count) + " samples wrapped around (" + fmt("%.3g", percent) +
           " % of the output): the echoes overflowed 16 bits; " + remedy(wrapcheck(p, taps));
}

std::optional<std::string> inputclipping(std::int64_t count, std::int64_t samples) {
    if (count <= 0) return std::nullopt;
    return "the input clips: " + share(count, samples) + " lie beyond full scale and were saturated";
}

std::optional<std::string> inputnans(const std::string& input, std::int64_t count, std::int64_t samples) {
    if (count <= 0) return std::nullopt;
    return input + " has NaN (not a number) in " + share(count, samples);
}

std::optional<std::string> resampleclipping(int rate, std::int64_t count, std::int64_t samples) {
    if (count <= 0) return std::nullopt;
    return "resampled to " + std::to_string(rate) + " Hz, the output clips: " + share(count, samples) +
           " lie beyond full scale and were saturated";
}

// Throws at the first rule broken. The order matters near the end: the list must be known
// non-empty before back(), and the longest delay in range before blocklength gets it.
void preflight(const jobparams& p, const std::vector<echotap>& taps, double rate, bool dcdivgiven,
               std::int64_t jobframes) {
    if (p.feedback != 0 && (p.dcdiv == 0.0F || std::isnan(p.dcdiv))) {
        if (dcdivgiven) throw failure(EXIT_USAGE, "--dcdiv must be a number other than 0 with --feedback");
        throw failure(EXIT_USAGE, "at " + fmt("%g", rate) +
                                      " Hz the DC guard's divisor (a tenth of the rate) rounds to 0, which feedback "
                                      "cannot run with: give --dcdiv X");
    }
    // The limit keeps the input's bytes, at 16 bits a sample, within a signed 32-bit count. Stereo
    // input gets 536870911 frames, about 3 h 6 min at 48000 Hz.
    const std::int64_t framebytes = p.stereoin != 0 ? 4 : 2;
    if (jobframes < 0 || jobframes > INT32_MAX / framebytes) {
        throw failure(EXIT_INPUT, "one job takes at most " +
                                      durationtext(static_cast<double>(INT32_MAX / framebytes) / rate) + " at " +
                                      fmt("%g", rate) + " Hz" + (p.stereoin != 0 ? " in stereo" : "") +
                                      ", ring-out included");
    }
    // What toworker() guarantees; a list from elsewhere is checked the same.
    if (taps.empty()) throw failure(EXIT_USAGE, "no taps: give --tap DELAY[:GAIN]");
    const echotap& last = taps.back();
    const std::int32_t most = std::max(last.ldelay, last.rdelay);
    if (most < 1 || most > MAXDELAY) throw failure(EXIT_USAGE, "the longest delay is outside what the worker takes");
    // The block is sized from the last entry alone, so both sides of each tap are held against it.
    const std::int32_t bl = controller::blocklength(most);
    for (const echotap& t : taps) {
        if (t.ldelay < 0 || t.rdelay < 0 || t.ldelay >= bl || t.rdelay >= bl) {
            throw failure(EXIT_USAGE, "the longest delay must come last in the worker's list");
        }
    }
}

}  // namespace vaultrine::cli
