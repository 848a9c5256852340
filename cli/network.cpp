/*
 * Turns the user's texts for numbers, times and taps into values, and a network into the echo list
 * the worker runs. A tap is split into sides whose delays stay in the unit they were written in,
 * because rate and tempo come later. toworker then resolves them to frames, converts those to
 * samples of the output ring, puts the longest delay last and derives the block length from it.
 * Unusable input is refused with a usage failure that quotes what was typed.
 */
#include "cli/network.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "cli/failure.h"
#include "controller/controller.h"

namespace vaultrine::cli {

namespace {

[[noreturn]] void bad(const std::string& what) { throw failure(EXIT_USAGE, what); }

std::string shortnumber(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

std::optional<long long> whole(std::string_view s) {
    long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use, so "12a" is caught by `end` falling
    // short of the text; an overflow is reported in `ec`.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool endswith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }

// The first part is the delay; a gain and 'x' may follow in either order, at most one of each. For
// "250ms:0.5:x" `start` goes 0, 6, 10. `whole_tap` serves the messages, so that a fault in one
// half quotes the complete tap.
tapside parseside(std::string_view text, std::string_view whole_tap) {
    tapside side;
    std::size_t start = 0;
    bool first = true;
    // Needed because `side.gain` starts at a default, which cannot be told from a gain that was
    // given.
    bool gotgain = false;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        const std::string_view part = text.substr(start, colon == std::string_view::npos ? text.npos : colon - start);
        if (first) {
            side.delay = parseduration(part);
            first = false;
        } else if (part == "x") {
            if (side.cross) bad("tap " + q(whole_tap) + ": 'x' given twice");
            side.cross = true;
        } else {
            const auto g = readnumber(part);
            if (!g || gotgain) {
                bad("tap " + q(whole_tap) + ": " + q(part) + " is neither a gain nor 'x'");
            }
            if (const auto broken = breaksrule(*g, GAINRULE)) bad("tap " + q(whole_tap) + " " + *broken);
            side.gain = static_cast<float>(*g);
            gotgain = true;
        }
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return side;
}

}  // namespace

std::string ruletext(const numberrule& rule) {
    return std::string(rule.what) + " from " + shortnumber(rule.lo) + " to " + shortnumber(rule.hi);
}

std::optional<double> readnumber(std::string_view s) {
    if (s.empty() || s.front() == '+') return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // from_chars accepts "inf" and "nan", hence the test for finite values. It also ignores the
    // locale, so the decimal separator is a point everywhere.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<std::string> breaksrule(double v, const numberrule& rule) {
    // Both bounds are inclusive, and a NaN fails the comparisons and so breaks the rule.
    const bool fits = v >= rule.lo && v <= rule.hi && (!rule.whole || v == std::trunc(v)) && (!rule.nonzero || v != 0);
    if (fits) return std::nullopt;
    return "takes " + ruletext(rule) + ", not " + shortnumber(v);
}

double parsenumber(std::string_view name, std::string_view text, const numberrule& rule) {
    const auto v = readnumber(text);
    if (!v) bad(std::string(name) + " takes " + ruletext(rule) + ", not " + q(text));
    // Quotes the text as typed where breaksrule would print the number, so 1e9 is not retold as
    // 1000000000.
    if (breaksrule(*v, rule)) bad(std::string(name) + " takes " + ruletext(rule) + ", not " + std::string(text));
    return *v;
}

duration parseduration(std::string_view text) {
    duration d;
    d.text = std::string(text);
    const std::string help = ": a time is a number with ms, s or f (frames), or a note value such as 1/8, 1/4. or 1/8t";
    if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
        std::string_view den = text.substr(slash + 1);
        double factor = 1.0;
        if (endswith(den, ".")) {
            factor = 1.5;
            den.remove_suffix(1);
        } else if (endswith(den, "t")) {
            factor = 2.0 / 3.0;
            den.remove_suffix(1);
        }
        const auto n = whole(text.substr(0, slash));
        const auto m = whole(den);
        // The denominator must be at least 1, which rules out a division by zero; the numerator
        // may be 0. "1/4." gives 1 / 4 * 1.5 = 0.375 of a whole note, "1/8t" gives 1 / 8 * 2 / 3,
        // about 0.083.
        if (!n || !m || *n < 0 || *m < 1 || *n > 1000 || *m > 1000) bad(q(text) + help);
        d.u = duration::unit::note;
        d.value = static_cast<double>(*n) / static_cast<double>(*m) * factor;
        return d;
    }
    std::string_view digits = text;
    // Must be tested before "s", which also matches: "250ms" would otherwise leave "250m" as its
    // digits.
    if (endswith(text, "ms")) {
        d.u = duration::unit::ms;
        digits.remove_suffix(2);
    } else if (endswith(text, "s")) {
        d.u = duration::unit::s;
        digits.remove_suffix(1);
    } else if (endswith(text, "f")) {
        d.u = duration::unit::frames;
        digits.remove_suffix(1);
        const auto f = readnumber(digits);
        if (!f || *f < 0 || *f != std::trunc(*f)) bad(q(text) + ": frames are a whole number");
        d.value = *f;
        return d;
    } else {
        // Both calls throw, so the code after this chain runs with the unit ms or s.
        if (readnumber(text)) bad(q(text) + " is a time without a unit: did you mean " + std::string(text) + "ms?");
        bad(q(text) + help);
    }
    // Read as every other number is, exponents included.
    const auto v = readnumber(digits);
    if (!v || *v < 0) bad(q(text) + help);
    d.value = *v;
    return d;
}

std::int64_t durationframes(const duration& d, double rate, std::optional<double> bpm, std::int64_t limit) {
    double frames = 0;
    switch (d.u) {
        case duration::unit::ms: frames = d.value / 1000.0 * rate; break;
        case duration::unit::s: frames = d.value * rate; break;
        case duration::unit::frames: frames = d.value; break;
        case duration::unit::note:
            if (!bpm) bad("the note value " + q(d.text) + " needs a tempo: give --bpm");
            // 1/8 at 120 bpm and 48000 Hz: 0.125 * 4 = 0.5 beats, times 60 / 120 is 0.25 s, which
            // is 12000 frames.
            frames = d.value * 4.0 * 60.0 / *bpm * rate;  // a whole note is four beats
            break;
    }
    frames = std::round(frames);
    // The negated comparison refuses a NaN as well. It is made before the cast, because converting
    // a double outside the range of int64 is undefined.
    if (!(frames <= static_cast<double>(limit))) {
        char at[64];
        std::snprintf(at, sizeof at, "%.3f s", static_cast<double>(limit) / rate);
        bad(q(d.text) + " is too long: at most " + at + " here");
    }
    return static_cast<std::int64_t>(frames);
}

tap parsetap(std::string_view text) {
    tap t;
    t.text = std::string(text);
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
        // One part serves both channels, 'x' included, so "250ms:x" sends left to right and right
        // to left.
        t.left = t.right = parseside(text, text);
    } else {
        t.left = parseside(text.substr(0, comma), text);
        t.right = parseside(text.substr(comma + 1), text);
        if (t.right.delay.text.empty()) bad("tap " + q(text) + ": the right part is empty");
    }
    return t;
}

float defaultdcdiv(double rate) { return static_cast<float>(std::round(rate / 10.0)); }

std::vector<std::size_t> largestlast(const std::vector<echotap>& taps) {
    std::vector<std::size_t> order(taps.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (taps.empty()) return order;
    std::size_t at = 0;
    std::int32_t most = -1;
    for (std::size_t i = 0; i < taps.size(); ++i) {
        const std::int32_t m = std::max(taps[i].ldelay, taps[i].rdelay);
        // `>=` lets the last of equal delays win, and starting from -1 lets a delay of 0 win.
        // Delays 5, 9, 9, 2 give the order 0, 1, 3, 2.
        if (m >= most) {
            most = m;
            at = i;
        }
    }
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(at));
    order.push_back(at);
    return order;
}

workerlist toworker(const network& n, double rate, bool stereoout) {
    if (n.taps.empty()) bad("no taps: give --tap DELAY[:GAIN] or --preset NAME (see --list-presets)");
    // Frames such that every delay stays within the worker's limit in samples.
    const std::int64_t framelimit = stereoout ? (MAXDELAY - 1) / 2 : MAXDELAY;
    std::vector<echotap> given;
    for (std::size_t i = 0; i < n.taps.size(); ++i) {
        const tap& t = n.taps[i];
        // With stereo output the limit leaves room for a crossing's extra sample: 2 * framelimit +
        // 1 is at most MAXDELAY, so the casts to 32 bits below lose nothing.
        const auto l = durationframes(t.left.delay, rate, n.bpm, framelimit);
        const auto r = durationframes(t.right.delay, rate, n.bpm, framelimit);
        echotap e{};
        if (!stereoout) {
            if (t.left.cross) bad("tap " + q(t.text) + " crosses channels, which needs stereo output (--stereo)");
            e.ldelay = static_cast<std::int32_t>(l);
            e.lgain = t.left.gain;
        } else {
            // Left lands on the right sample of frame n + l; right on the left
            // sample of frame n + r (one frame later when r is 0).
            e.ldelay = static_cast<std::int32_t>(2 * l + (t.left.cross ? 1 : 0));
            e.lgain = t.left.gain;
            // Samples alternate left, right, so crossing from the right goes one sample back: r =
            // 100 gives 199, where the left side's crossing gives 201. For r = 0 the result would
            // be -1, a sample already past, and the maximum makes it 1.
            e.rdelay = static_cast<std::int32_t>(t.right.cross ? std::max<std::int64_t>(2 * r - 1, 1) : 2 * r);
            e.rgain = t.right.gain;
        }
        given.push_back(e);
    }
    workerlist out;
    out.order = largestlast(given);
    for (std::size_t i : out.order) out.taps.push_back(given[i]);
    const echotap& last = out.taps.back();
    const std::int32_t m = std::max(last.ldelay, last.rdelay);
    // The last entry holds the largest delay, so testing it covers the whole list. A crossing tap
    // of 0 frames passes with m = 1.
    if (m < 1) bad("every tap has a delay of 0: at least one must be longer");
    out.bl = controller::blocklength(m);
    return out;
}

}  // namespace vaultrine::cli
