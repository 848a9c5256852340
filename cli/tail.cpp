#include "cli/tail.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

// One side of a tap as it lands: `offset` frames after the frame that drives
// it, on output channel `to`, driven by the filter of channel `from`.
struct route {
    std::int64_t offset;
    double gain;
    int from;
    int to;
};

// With stereo output a delay counts samples: the left side lands at sample
// 2n + ldelay, the right one at 2n + 1 + rdelay, an odd count on the other
// channel. Mono output takes the left side alone.
std::vector<route> routesof(const jobparams& p, const std::vector<echotap>& taps) {
    const layout l = layoutof(p);
    std::vector<route> r;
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

gainmatrix matrixof(const jobparams& p, const std::vector<route>& routes) {
    gainmatrix g;
    bool pos = false, neg = false;
    for (const route& r : routes) {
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

    model(const jobparams& p, const std::vector<route>& routes, bool dcright)
        : fb_(static_cast<double>(p.feedback) / 100.0),
          dry_(static_cast<double>(p.dry) / 100.0),
          damp_(static_cast<double>(p.damp)),
          wd_((100.0 - static_cast<double>(p.cross)) / 100.0),
          wc_(static_cast<double>(p.cross) / 100.0),
          dc_(std::isfinite(1.0 / static_cast<double>(p.dcdiv)) ? 1.0 / static_cast<double>(p.dcdiv) : 0.0),
          dcright_(dcright) {
        std::int64_t most = 0;
        for (const route& r : routes) most = std::max(most, r.offset);
        std::int64_t len = 1;
        while (len <= most) len *= 2;
        frames_ = len;
        mask_ = len * stride - 1;
        ring_.assign(static_cast<std::size_t>(len * stride), 0.0);
        for (const route& r : routes) {
            if (r.offset == 0) {
                now_.push_back(r);
            } else {
                later_.push_back({r.offset * stride + r.to * lanes, r.gain, r.from});
            }
        }
    }

    std::int64_t ringframes() const { return frames_; }

    // Frame n: |h| summed over the input channels, per output channel.
    void step(std::int64_t n, double (&mag)[2]) {
        const std::int64_t base = n * stride;
        double* slot = &ring_[static_cast<std::size_t>(base & mask_)];
        const double x = n == 0 ? 1.0 : 0.0;
        double y[outs][lanes];
        double q[2][lanes];  // tap drive per filter and lane
        for (int ln = 0; ln < lanes; ++ln) {
            const double wl = slot[ln];
            const double wr = outs == 2 ? slot[lanes + ln] : 0.0;
            state& s = st_[ln];
            if constexpr (L == layout::mono) {
                const double a = x - s.divl;
                s.al = lowpass(wl * fb_ + a, s.al);
                y[0][ln] = a * dry_ + wl;
                s.divl += y[0][ln] * dc_;
                q[0][ln] = s.al;
                q[1][ln] = 0;
            } else if constexpr (L == layout::monotostereo) {
                const double a = x - s.divl;
                s.al = lowpass((wl + wr) * fb_ + a, s.al);
                y[0][ln] = wl + a * dry_;
                y[1][ln] = wr + a * dry_;
                s.divl += y[dcright_ ? 1 : 0][ln] * dc_;
                q[0][ln] = s.al;
                q[1][ln] = 0;
            } else {
                const double al = (ln == 0 ? x : 0.0) - s.divl;
                const double ar = (ln == 1 ? x : 0.0) - s.divr;
                constexpr bool crossed = L == layout::crossed;
                const double xl = (crossed ? al * wd_ + ar * wc_ : al) + wl * fb_;
                const double xr = (crossed ? ar * wd_ + al * wc_ : ar) + wr * fb_;
                s.al = lowpass(xl, s.al);
                s.ar = lowpass(xr, s.ar);
                y[0][ln] = al * dry_ + wl;
                y[1][ln] = ar * dry_ + wr;
                s.divl += y[0][ln] * dc_;
                s.divr += y[1][ln] * dc_;
                q[0][ln] = s.al;
                q[1][ln] = s.ar;
            }
        }
        for (int i = 0; i < stride; ++i) slot[i] = 0;
        // A tap of no delay adds onto the output already made: it is heard
        // but neither fed back nor seen by the DC estimate.
        for (const route& r : now_) {
            for (int ln = 0; ln < lanes; ++ln) y[r.to][ln] += r.gain * q[r.from][ln];
        }
        for (const scatter& r : later_) {
            double* at = &ring_[static_cast<std::size_t>((base + r.at) & mask_)];
            for (int ln = 0; ln < lanes; ++ln) at[ln] += r.gain * q[r.from][ln];
        }
        for (int o = 0; o < outs; ++o) {
            mag[o] = 0;
            for (int ln = 0; ln < lanes; ++ln) mag[o] += std::fabs(y[o][ln]);
        }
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

    double lowpass(double x, double s) const { return x - (x - s) * damp_; }

    double fb_, dry_, damp_, wd_, wc_, dc_;
    // Mono-to-stereo: the DC estimate follows the left output in one half of
    // the ring and the right in the other; modelled as either throughout.
    bool dcright_;
    std::int64_t frames_ = 0, mask_ = 0;
    std::vector<route> now_;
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

// The tail from |h| of frames first, first + 1, ... (per output channel,
// summed over the input channels) and a bound on everything after them: the
// first t from which 32768 x the rest stays below one LSB; -1 when the bound
// itself reaches it.
std::int64_t lastaudible(const std::vector<float>& mags, int outs, std::int64_t first, double unseen) {
    if (!(FULLSCALE * unseen < LSB)) return -1;
    std::vector<double> rest(static_cast<std::size_t>(outs), unseen);
    const auto frames = static_cast<std::int64_t>(mags.size()) / outs;
    for (std::int64_t j = frames - 1; j >= 0; --j) {
        for (int o = 0; o < outs; ++o) {
            rest[static_cast<std::size_t>(o)] += mags[static_cast<std::size_t>(j * outs + o)];
            // Output frame first + j - 1 after the end can still reach one LSB.
            if (FULLSCALE * rest[static_cast<std::size_t>(o)] >= LSB) return first + j;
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
std::int64_t plaintail(const jobparams& p, const std::vector<route>& routes, std::int64_t longest, std::int64_t limit) {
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
    for (const route& r : routes) {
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
    return lastaudible(mags, outs, longest, unseen);
}

// With feedback: the linear model run for a unit impulse until what is
// still to come is bounded. That is the wet waiting in the ring and what
// the filter states will drive into it, each returning at most g1 of itself
// through the loop; and the DC estimates' share, from how fast they fall.
template <layout L>
std::int64_t feedbacktail(const jobparams& p, const std::vector<route>& routes, std::int64_t longest,
                          std::int64_t limit, bool dcright) {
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

    constexpr int outs = model<L>::outs;
    std::vector<float> mags;
    mags.reserve(static_cast<std::size_t>((limit - longest + 1) * outs));  // pages are touched only as used
    double unseen = std::numeric_limits<double>::infinity();
    double lastdc = -1;
    double interval = 0, lastinterval = -1;  // output of the last `every` frames
    double mag[2];
    std::int64_t untilcheck = every;
    for (std::int64_t n = 0; n <= limit; ++n) {
        m.step(n, mag);
        for (int o = 0; o < outs; ++o) {
            if (n >= longest) mags.push_back(static_cast<float>(mag[o]));
            interval += mag[o];
        }
        if (--untilcheck != 0) continue;
        untilcheck = every;
        const double was = lastinterval;
        lastinterval = interval;
        interval = 0;
        if (n < longest) continue;
        const double dc = m.estimates();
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
        double dcshare = 0;
        if (dc > 0) {
            if (!(wasdc > dc)) continue;
            const double perframe = std::pow(dc / wasdc, 1.0 / static_cast<double>(every));
            dcshare = dc / (1.0 - perframe) * (std::fabs(static_cast<double>(p.dry)) / 100.0 + gsum / (1.0 - g1));
        }
        unseen = echoes + dcshare;
        if (FULLSCALE * unseen < UNSEEN) break;
    }
    return lastaudible(mags, outs, longest, unseen);
}

}  // namespace

double loopgain(const jobparams& p, const std::vector<echotap>& taps) {
    if (p.feedback == 0) return 0.0;
    const gainmatrix g = matrixof(p, routesof(p, taps));
    const double peak = filterpeak(p.damp);
    const double rho = spectralradius(g.m);
    if (rho == 0.0 || peak == 0.0) return 0.0;
    return std::fabs(static_cast<double>(p.feedback)) / 100.0 * peak * rho;
}

std::int64_t longestdelay(const jobparams& p, const std::vector<echotap>& taps) {
    std::int64_t most = 0;
    for (const route& r : routesof(p, taps)) most = std::max(most, r.offset);
    return most;
}

ringout tail(const jobparams& p, const std::vector<echotap>& taps, double rate, double capseconds) {
    ringout r;
    r.longest = longestdelay(p, taps);
    r.loopgain = loopgain(p, taps);
    const std::int64_t limit = r.longest + static_cast<std::int64_t>(std::llround(std::max(0.0, capseconds) * rate));
    // Gains of one sign with feedback of that sign: the loop gain is exact.
    const gainmatrix g = matrixof(p, routesof(p, taps));
    const bool exact =
        p.feedback != 0 && g.onesign && (p.feedback > 0) == g.positive && p.damp >= 0.0F && p.damp < 1.0F;
    if (exact && r.loopgain >= 1.0) {
        r.frames = limit;
        r.end = tailend::loopgain;
        return r;
    }
    const std::vector<route> routes = routesof(p, taps);
    std::int64_t t = 0;
    if (p.feedback == 0) {
        t = plaintail(p, routes, r.longest, limit);
    } else {
        switch (layoutof(p)) {
            case layout::mono: t = feedbacktail<layout::mono>(p, routes, r.longest, limit, false); break;
            case layout::crossed: t = feedbacktail<layout::crossed>(p, routes, r.longest, limit, false); break;
            case layout::separate: t = feedbacktail<layout::separate>(p, routes, r.longest, limit, false); break;
            case layout::monotostereo: {
                t = feedbacktail<layout::monotostereo>(p, routes, r.longest, limit, false);
                const std::int64_t other =
                    t < 0 ? -1 : feedbacktail<layout::monotostereo>(p, routes, r.longest, limit, true);
                t = other < 0 ? -1 : std::max(t, other);
                break;
            }
        }
    }
    if (t < 0) {
        r.frames = limit;
        r.end = r.loopgain >= 1.0 ? tailend::loopgain : tailend::capped;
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
    return std::max(bl, burst + tail(p, taps, rate, capseconds).frames);
}

}  // namespace vaultrine::cli
