#include "cli/tail.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "controller/controller.h"

namespace vaultrine::cli {

namespace {

enum class layout { mono, monotostereo, crossed, separate };

// The kernels' choice, in their order.
layout layoutof(const jobparams& p) {
    if (p.stereoout == 0) return layout::mono;
    if (p.stereoin == 0) return layout::monotostereo;
    if (p.separate == 0) return layout::crossed;
    return layout::separate;
}

}  // namespace

// With stereo output a delay counts samples: the left side lands at sample
// 2n + ldelay, the right one at 2n + 1 + rdelay, an odd count on the other
// channel. Mono output takes the left side alone.
std::vector<taproute> taproutes(const jobparams& p, const std::vector<echotap>& taps) {
    const layout l = layoutof(p);
    std::vector<taproute> r;
    for (const echotap& t : taps) {
        if (l == layout::mono) {
            r.push_back({t.ldelay, t.lgain, 0, 0});
            continue;
        }
        const int right = l == layout::monotostereo ? 0 : 1;  // one filter feeds both sides
        r.push_back({t.ldelay / 2, t.lgain, 0, (t.ldelay & 1) != 0 ? 1 : 0});
        r.push_back({(t.rdelay + 1) / 2, t.rgain, right, (t.rdelay & 1) != 0 ? 0 : 1});
    }
    return r;
}

namespace {

// The damping filter y = (1 - d) x + d y': its largest gain (DC for d in
// [0, 1), Nyquist below 0) and the sum of its |impulse response|. d = 1
// holds the state at 0: nothing passes. Beyond [-1, 1] it grows.
double filterpeak(double d) {
    if (d == 1.0) return 0.0;
    if (!(std::fabs(d) < 1.0)) return std::numeric_limits<double>::infinity();
    return std::max(1.0, std::fabs(1.0 - d) / (1.0 + d));
}
double filtersum(double d) {
    if (d == 1.0) return 0.0;
    if (!(std::fabs(d) < 1.0)) return std::numeric_limits<double>::infinity();
    return std::fabs(1.0 - d) / (1.0 - std::fabs(d));
}

// Summed |gains| from each filter (column) to each channel's wet (row).
struct gainmatrix {
    double m[2][2] = {{0, 0}, {0, 0}};
    bool onesign = true;   // every gain >= 0, or every gain <= 0
    bool positive = true;  // every gain >= 0
};

gainmatrix matrixof(const jobparams& p, const std::vector<taproute>& routes) {
    gainmatrix g;
    bool pos = false, neg = false;
    for (const taproute& r : routes) {
        g.m[r.to][r.from] += std::fabs(r.gain);
        pos = pos || r.gain > 0;
        neg = neg || r.gain < 0;
    }
    g.onesign = !(pos && neg);
    g.positive = !neg;
    if (layoutof(p) == layout::monotostereo) {
        // Both wet channels feed back into the one network input.
        g.m[0][0] = g.m[0][0] + g.m[1][0];
        g.m[1][0] = 0;
    }
    return g;
}

double spectralradius(const double (&m)[2][2]) {
    const double half = (m[0][0] + m[1][1]) / 2;
    const double diff = (m[0][0] - m[1][1]) / 2;
    return half + std::sqrt(diff * diff + m[0][1] * m[1][0]);
}

// The linear network, simulated for a unit impulse on each input channel at
// once: one lane per input channel, the stereo layouts two.
template <layout L>
class model {
public:
    static constexpr int lanes = L == layout::crossed || L == layout::separate ? 2 : 1;
    static constexpr int outs = L == layout::mono ? 1 : 2;
    static constexpr int stride = lanes * outs;  // ring doubles per frame: [output][lane]

    model(const jobparams& p, const std::vector<taproute>& routes, bool dcright)
        : fb_(static_cast<double>(p.feedback) / 100.0),
          dry_(static_cast<double>(p.dry) / 100.0),
          damp_(static_cast<double>(p.damp)),
          wd_((100.0 - static_cast<double>(p.cross)) / 100.0),
          wc_(static_cast<double>(p.cross) / 100.0),
          dc_(std::isfinite(1.0 / static_cast<double>(p.dcdiv)) ? 1.0 / static_cast<double>(p.dcdiv) : 0.0),
          pass_(1.0 - damp_),
          keep_(1.0 - dry_ * dc_),
          dcright_(dcright) {
        std::int64_t most = 0;
        for (const taproute& r : routes) most = std::max(most, r.offset);
        std::int64_t len = 1;
        while (len <= most) len *= 2;
        frames_ = len;
        mask_ = len * stride - 1;
        ring_.assign(static_cast<std::size_t>(len * stride), 0.0);
        for (const taproute& r : routes) {
            if (r.offset == 0) {
                now_.push_back(r);
            } else {
                later_.push_back({r.offset * stride + r.to * lanes, r.gain, r.from});
            }
        }
    }

    std::int64_t ringframes() const { return frames_; }

    // Frames from .. to - 1 for a unit impulse at frame 0. Each frame's |h|,
    // summed over the input channels, goes per output channel to `mag` (when
    // given) and into `sum`.
    void run(std::int64_t from, std::int64_t to, float* mag, double& sum) {
        if constexpr (lanes == 2) {
            runpairs(from, to, mag, sum);
        } else {
            runone(from, to, mag, sum);
        }
    }

    // One lane: mono input, to mono or stereo output. Everything the
    // frame-to-frame chains touch is local: held in registers, not reloaded
    // after every store into the ring.
    void runone(std::int64_t from, std::int64_t to, float* mag, double& sum) {
        double al = st_[0].al, divl = st_[0].divl;
        double* const ring = ring_.data();
        const scatter* const later = later_.data();
        const std::size_t nlater = later_.size();
        const std::int64_t mask = mask_;
        const double fb = fb_, dry = dry_, damp = damp_, pass = pass_, dc = dc_, keep = keep_;
        const bool dcright = dcright_;
        double total[outs] = {};
        for (std::int64_t n = from; n < to; ++n) {
            const std::int64_t base = n * stride;
            double* slot = &ring[base & mask];
            const double x = n == 0 ? 1.0 : 0.0;
            const double wl = slot[0];
            const double wr = outs == 2 ? slot[1] : 0.0;
            const double a = x - divl;
            double y[2] = {a * dry + wl, a * dry + wr};
            // Each state is carried as s' = s k + u, u worked out beside it:
            // one product and one sum on the chain from frame to frame.
            if constexpr (L == layout::mono) {
                divl = divl * keep + (x * dry + wl) * dc;
                al = al * damp + (wl * fb + a) * pass;
            } else {
                divl = divl * keep + (x * dry + (dcright ? wr : wl)) * dc;
                al = al * damp + ((wl + wr) * fb + a) * pass;
            }
            for (int i = 0; i < stride; ++i) slot[i] = 0;
            // A tap of no delay adds onto the output already made: it is
            // heard but neither fed back nor seen by the DC estimate.
            for (const taproute& r : now_) y[r.to] += r.gain * al;
            for (std::size_t j = 0; j < nlater; ++j) ring[(base + later[j].at) & mask] += later[j].gain * al;
            for (int o = 0; o < outs; ++o) {
                const double m = std::fabs(y[o]);
                if (mag != nullptr) *mag++ = static_cast<float>(m);
                total[o] += m;
            }
        }
        st_[0].al = al;
        st_[0].divl = divl;
        for (int o = 0; o < outs; ++o) sum += total[o];
    }

    // Two lanes, the stereo layouts: each value is a pair, the response to
    // the left input beside the one to the right, in one vector.
    void runpairs(std::int64_t from, std::int64_t to, float* mag, double& sum) {
        using pair = double __attribute__((vector_size(16)));
        auto load = [](const double* at) {
            pair v;
            std::memcpy(&v, at, sizeof v);
            return v;
        };
        auto store = [](double* at, pair v) { std::memcpy(at, &v, sizeof v); };
        pair al = {st_[0].al, st_[1].al}, ar = {st_[0].ar, st_[1].ar};
        pair divl = {st_[0].divl, st_[1].divl}, divr = {st_[0].divr, st_[1].divr};
        double* const ring = ring_.data();
        const scatter* const later = later_.data();
        const std::size_t nlater = later_.size();
        const std::int64_t mask = mask_;
        const double fb = fb_, dry = dry_, damp = damp_, pass = pass_, wd = wd_, wc = wc_, dc = dc_, keep = keep_;
        double total[2] = {0, 0};
        for (std::int64_t n = from; n < to; ++n) {
            const std::int64_t base = n * stride;
            double* slot = &ring[base & mask];
            const double x = n == 0 ? 1.0 : 0.0;
            const pair xl = {x, 0.0};  // the impulse on the left input, in the left lane
            const pair xr = {0.0, x};
            const pair wl = load(slot);
            const pair wr = load(slot + 2);
            const pair a = xl - divl;
            const pair b = xr - divr;
            constexpr bool crossed = L == layout::crossed;
            const pair nl = (crossed ? a * wd + b * wc : a) + wl * fb;
            const pair nr = (crossed ? b * wd + a * wc : b) + wr * fb;
            pair yl = a * dry + wl;
            pair yr = b * dry + wr;
            divl = divl * keep + (xl * dry + wl) * dc;
            divr = divr * keep + (xr * dry + wr) * dc;
            al = al * damp + nl * pass;
            ar = ar * damp + nr * pass;
            const pair q[2] = {al, ar};
            store(slot, pair{0, 0});
            store(slot + 2, pair{0, 0});
            for (const taproute& r : now_) (r.to == 0 ? yl : yr) += r.gain * q[r.from];
            for (std::size_t j = 0; j < nlater; ++j) {
                double* at = &ring[(base + later[j].at) & mask];
                store(at, load(at) + later[j].gain * q[later[j].from]);
            }
            const double ml = std::fabs(yl[0]) + std::fabs(yl[1]);
            const double mr = std::fabs(yr[0]) + std::fabs(yr[1]);
            if (mag != nullptr) {
                *mag++ = static_cast<float>(ml);
                *mag++ = static_cast<float>(mr);
            }
            total[0] += ml;
            total[1] += mr;
        }
        for (int ln = 0; ln < 2; ++ln) st_[ln] = {al[ln], ar[ln], divl[ln], divr[ln]};
        sum += total[0] + total[1];
    }

    // What is waiting in the ring, and the filter and DC states: the inputs
    // of everything the network will still put out.
    double pending() const {
        double sum[4] = {0, 0, 0, 0};  // four chains: the ring can be long
        std::size_t i = 0;
        for (; i + 4 <= ring_.size(); i += 4) {
            for (std::size_t k = 0; k < 4; ++k) sum[k] += std::fabs(ring_[i + k]);
        }
        for (; i < ring_.size(); ++i) sum[0] += std::fabs(ring_[i]);
        return (sum[0] + sum[1]) + (sum[2] + sum[3]);
    }
    double filters() const {
        double sum = 0;
        for (const state& s : st_) sum += std::fabs(s.al) + std::fabs(s.ar);
        return sum;
    }
    double estimates() const {
        double sum = 0;
        for (const state& s : st_) sum += std::fabs(s.divl) + std::fabs(s.divr);
        return sum;
    }

private:
    struct state {
        double al = 0, ar = 0, divl = 0, divr = 0;
    };
    struct scatter {
        std::int64_t at;  // ring doubles ahead of the frame's first
        double gain;
        int from;
    };

    double fb_, dry_, damp_, wd_, wc_, dc_;
    double pass_;  // 1 - damp: the filter x - (x - s) d as s d + x (1 - d)
    double keep_;  // what the DC estimate keeps of itself: the dry part of the output it follows
    // Mono-to-stereo: the DC estimate follows the left output in one half of
    // the ring and the right in the other; modelled as either throughout.
    bool dcright_;
    std::int64_t frames_ = 0, mask_ = 0;
    std::vector<taproute> now_;
    std::vector<scatter> later_;
    std::vector<double> ring_;  // the wet samples to come
    state st_[lanes];
};

constexpr double FULLSCALE = 32768.0;
constexpr double LSB = 1.0;
// A response is followed until what it has not shown yet is bounded below
// this many LSB (or to the limit). The bound then counts in full, so the
// tail ends, at the latest, where the true rest falls below 0.9 LSB.
constexpr double UNSEEN = 0.1;

constexpr std::int64_t RUNAWAY = -2;  // from feedbacktail: the DC guard grows

// The tail from |h| of frames first, first + 1, ... (per output channel,
// summed over the input channels) and a bound on everything after them.
// An input of `window` frames reaches output frame t after its end through
// h[t + 1] .. h[t + window]: the tail is the first t from which 32768 x
// that sum stays below one LSB. -1 when the bound itself reaches it.
std::int64_t lastaudible(const float* mags, std::int64_t frames, int outs, std::int64_t first, double unseen,
                         std::int64_t window) {
    if (!(FULLSCALE * unseen < LSB)) return -1;
    std::vector<double> inside(static_cast<std::size_t>(outs), 0.0);  // of the window starting at j
    for (std::int64_t j = frames - 1; j >= 0; --j) {
        // Whether the window reaches past what was followed, where the bound stands.
        const double beyond = j > frames - window ? unseen : 0.0;
        for (int o = 0; o < outs; ++o) {
            double& w = inside[static_cast<std::size_t>(o)];
            w += mags[j * outs + o];
            if (j + window < frames) w -= mags[(j + window) * outs + o];
            // Output frame first + j - 1 after the end can still reach one LSB.
            if (FULLSCALE * (w + beyond) >= LSB) return first + j;
        }
    }
    return first;
}

// Weight of input channel `lane` in the network input of channel `c`.
double inputweight(const jobparams& p, int c, int lane) {
    switch (layoutof(p)) {
        case layout::crossed: return c == lane ? (100.0 - p.cross) / 100.0 : static_cast<double>(p.cross) / 100.0;
        case layout::separate: return c == lane ? 1.0 : 0.0;
        default: return 1.0;
    }
}

// Without feedback the response is the filter's, d^k (1 - d), scaled and
// shifted once per tap side: from the longest delay on, where the tail is
// decided, each side's share falls by d a frame.
std::int64_t plaintail(const jobparams& p, const std::vector<taproute>& routes, std::int64_t longest,
                       std::int64_t limit, std::int64_t window) {
    const double d = static_cast<double>(p.damp);
    if (d == 1.0) return longest;          // the filter holds 0: no echo at all
    if (!(std::fabs(d) < 1.0)) return -1;  // a filter that grows never dies
    const int outs = layoutof(p) == layout::mono ? 1 : 2;
    const int lanes = layoutof(p) == layout::crossed || layoutof(p) == layout::separate ? 2 : 1;
    struct share {
        double v;
        int to;
    };
    std::vector<share> shares;
    for (const taproute& r : routes) {
        for (int lane = 0; lane < lanes; ++lane) {
            const double at = r.gain * inputweight(p, r.from, lane) * (1.0 - d) *
                              std::pow(d, static_cast<double>(longest - r.offset));
            if (at != 0.0) shares.push_back({at, r.to * lanes + lane});
        }
    }
    std::vector<float> mags;
    double h[4];
    double unseen = 0;
    for (std::int64_t n = longest; n <= limit; ++n) {
        for (double& v : h) v = 0;
        for (share& s : shares) {
            h[s.to] += s.v;
            s.v *= d;
        }
        for (int o = 0; o < outs; ++o) {
            double m = 0;
            for (int lane = 0; lane < lanes; ++lane) m += std::fabs(h[o * lanes + lane]);
            mags.push_back(static_cast<float>(m));
        }
        unseen = 0;  // each share goes on falling by d
        for (const share& s : shares) unseen += std::fabs(s.v) / (1.0 - std::fabs(d));
        if (FULLSCALE * unseen < UNSEEN) break;
    }
    return lastaudible(mags.data(), static_cast<std::int64_t>(mags.size()) / outs, outs, longest, unseen, window);
}

// With feedback: the linear model run for a unit impulse until what is
// still to come is bounded. That is the wet waiting in the ring and what
// the filter states will drive into it, each returning at most g1 of itself
// through the loop; and the DC estimates' share, from how fast they fall.
template <layout L>
std::int64_t feedbacktail(const jobparams& p, const std::vector<taproute>& routes, std::int64_t longest,
                          std::int64_t limit, std::int64_t window, bool dcright) {
    model<L> m(p, routes, dcright);
    const gainmatrix g = matrixof(p, routes);
    double colmax = 0, gsum = 0;
    for (int c = 0; c < 2; ++c) {
        colmax = std::max(colmax, g.m[0][c] + g.m[1][c]);
        gsum += g.m[0][c] + g.m[1][c];
    }
    const double g1 = std::fabs(static_cast<double>(p.feedback)) / 100.0 * colmax * filtersum(p.damp);
    const double damp = static_cast<double>(p.damp);
    const double drive = damp == 1.0 ? 0.0 : std::fabs(damp) / (1.0 - std::fabs(damp));
    const std::int64_t every = std::max<std::int64_t>(4096, m.ringframes());
    const double runaway = 1e6 * (1.0 + 1.0 / std::fabs(static_cast<double>(p.dcdiv)));

    constexpr int outs = model<L>::outs;
    // Untouched pages cost nothing: the whole span is reserved at once.
    const auto mags = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>((limit - longest + 1) * outs));
    double unseen = std::numeric_limits<double>::infinity();
    double lastdc = -1;
    double interval = 0, lastinterval = -1;  // output of the last `every` frames
    std::int64_t n = 0;                      // frames run
    while (n <= limit) {
        std::int64_t end = std::min((n / every + 1) * every, limit + 1);
        if (n < longest && end > longest) end = longest;
        m.run(n, end, n >= longest ? mags.get() + (n - longest) * outs : nullptr, interval);
        n = end;
        if (n % every != 0) continue;
        const double was = lastinterval;
        lastinterval = interval;
        interval = 0;
        const double dc = m.estimates();
        // A unit impulse moves a settling DC guard by about 1/dcdiv at most
        // (the output it sums is of that order); far beyond, it grows.
        if (!(dc < runaway)) return RUNAWAY;
        if (n <= longest) continue;
        const double wasdc = lastdc;
        lastdc = dc;
        if (!(g1 < 1.0)) {
            // No bound from the gains (both signs, or a damping that takes
            // out what they would keep): the rest is estimated from how fast
            // the output has been falling, once it falls steadily.
            const double q = lastinterval / was;
            if (was > 0 && q < 0.9) {
                unseen = lastinterval * q / (1.0 - q) + m.pending() + gsum * m.filters() * drive;
                if (FULLSCALE * unseen < UNSEEN) break;
            }
            unseen = std::numeric_limits<double>::infinity();
            continue;
        }
        const double echoes = (m.pending() + gsum * m.filters() * drive) / (1.0 - g1);
        // The estimates go on correcting the input by about their value a
        // frame until they have fallen away; an output frame sees a window
        // of them as long as the input (a guard far slower than the job
        // never charges).
        double dcshare = 0;
        if (dc > 0) {
            double frames = static_cast<double>(window);
            if (wasdc > dc) frames = std::min(frames, 1.0 / (1.0 - std::pow(dc / wasdc, 1.0 / every)));
            dcshare = dc * frames * (std::fabs(static_cast<double>(p.dry)) / 100.0 + gsum / (1.0 - g1));
        }
        unseen = echoes + dcshare;
        if (FULLSCALE * unseen < UNSEEN) break;
    }
    return lastaudible(mags.get(), std::max<std::int64_t>(0, n - longest), outs, longest, unseen, window);
}

}  // namespace

double loopgain(const jobparams& p, const std::vector<echotap>& taps) {
    if (p.feedback == 0) return 0.0;
    const gainmatrix g = matrixof(p, taproutes(p, taps));
    const double peak = filterpeak(p.damp);
    const double rho = spectralradius(g.m);
    if (rho == 0.0 || peak == 0.0) return 0.0;
    return std::fabs(static_cast<double>(p.feedback)) / 100.0 * peak * rho;
}

std::int64_t longestdelay(const jobparams& p, const std::vector<echotap>& taps) {
    std::int64_t most = 0;
    for (const taproute& r : taproutes(p, taps)) most = std::max(most, r.offset);
    return most;
}

ringout tail(const jobparams& p, const std::vector<echotap>& taps, double rate, std::int64_t inframes,
             double capseconds) {
    ringout r;
    const std::int64_t window = std::max<std::int64_t>(1, inframes);
    r.longest = longestdelay(p, taps);
    r.loopgain = loopgain(p, taps);
    const std::int64_t limit = r.longest + static_cast<std::int64_t>(std::llround(std::max(0.0, capseconds) * rate));
    // Gains of one sign with feedback of that sign: the loop gain is exact.
    const gainmatrix g = matrixof(p, taproutes(p, taps));
    const bool exact =
        p.feedback != 0 && g.onesign && (p.feedback > 0) == g.positive && p.damp >= 0.0F && p.damp < 1.0F;
    if (exact && r.loopgain >= 1.0) {
        r.frames = limit;
        r.end = tailend::loopgain;
        return r;
    }
    const std::vector<taproute> routes = taproutes(p, taps);
    std::int64_t t = 0;
    if (p.feedback == 0) {
        t = plaintail(p, routes, r.longest, limit, window);
    } else {
        switch (layoutof(p)) {
            case layout::mono: t = feedbacktail<layout::mono>(p, routes, r.longest, limit, window, false); break;
            case layout::crossed: t = feedbacktail<layout::crossed>(p, routes, r.longest, limit, window, false); break;
            case layout::separate:
                t = feedbacktail<layout::separate>(p, routes, r.longest, limit, window, false);
                break;
            case layout::monotostereo: {
                t = feedbacktail<layout::monotostereo>(p, routes, r.longest, limit, window, false);
                const std::int64_t other =
                    t < 0 ? t : feedbacktail<layout::monotostereo>(p, routes, r.longest, limit, window, true);
                t = other < 0 ? other : std::max(t, other);
                break;
            }
        }
    }
    if (t < 0 || t >= limit) {  // still sounding at the limit
        r.frames = limit;
        r.end = t == RUNAWAY ? tailend::runaway : r.loopgain >= 1.0 ? tailend::loopgain : tailend::capped;
        return r;
    }
    r.frames = std::max(t, r.longest);
    return r;
}

std::int64_t impulseframes(const jobparams& p, const std::vector<echotap>& taps, double rate, double capseconds) {
    if (taps.empty()) return 0;
    const echotap& last = taps.back();
    const std::int64_t bl = controller::blocklength(std::max(last.ldelay, last.rdelay));
    // With a block shorter than the burst only its first block is processed.
    const std::int64_t burst = std::min(BURSTFRAMES, bl);
    return std::max(bl, burst + tail(p, taps, rate, burst, capseconds).frames);
}

}  // namespace vaultrine::cli
