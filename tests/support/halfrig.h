// A pair of small rings for driving the kernel directly: frames are counted
// from the start of the half a pass covers, so one example reads the same in
// the first-half and the second-half pass (and in every layout).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/jobfile.h"
#include "kernel/kernel.h"

namespace vaultrine::testing {

enum class layoutname { mono, monodownmix, monotostereo, crossed, separate };

inline const char* nameof(layoutname l) {
    switch (l) {
        case layoutname::mono: return "mono";
        case layoutname::monodownmix: return "mono from stereo input";
        case layoutname::monotostereo: return "mono-to-stereo";
        case layoutname::crossed: return "cross-mixed stereo";
        case layoutname::separate: return "separate stereo";
    }
    return "?";
}

inline void setlayout(jobparams& p, layoutname l) {
    p.stereoin = (l == layoutname::monodownmix || l == layoutname::crossed || l == layoutname::separate) ? 1 : 0;
    p.stereoout = (l == layoutname::monotostereo || l == layoutname::crossed || l == layoutname::separate) ? 1 : 0;
    p.separate = l == layoutname::separate ? 1 : 0;
}

struct halfrig {
    layoutname l;
    bool first;  // first-half pass
    std::int32_t bl;
    jobparams p{};
    std::vector<echotap> taps;
    std::vector<std::int16_t> inbuf;
    std::vector<std::int16_t> outbuf;
    kernel::state s;

    halfrig(layoutname layout, bool firsthalf, std::int32_t blocklength = 4)
        : l(layout), first(firsthalf), bl(blocklength) {
        setlayout(p, l);
        p.dcdiv = 1.0F;
        inbuf.assign(static_cast<std::size_t>(2 * bl) << p.stereoin, 0);
        outbuf.assign(static_cast<std::size_t>(2 * bl) << p.stereoout, 0);
    }

    bool stereoout() const { return p.stereoout != 0; }
    bool stereoin() const { return p.stereoin != 0; }
    // Sample positions per output frame: what a delay of one frame is.
    std::int32_t frame() const { return stereoout() ? 2 : 1; }

    // Sample index of channel c (0 left, 1 right) of frame f of the pass;
    // frames past the ring's end wrap.
    std::size_t inindex(std::int32_t f, int c) const {
        const std::int32_t base = first ? 0 : bl;
        const std::int32_t fr = (base + f) % (2 * bl);
        return static_cast<std::size_t>(stereoin() ? 2 * fr + c : fr);
    }
    std::size_t outindex(std::int32_t f, int c) const {
        const std::int32_t base = first ? 0 : bl;
        const std::int32_t fr = (base + f) % (2 * bl);
        return static_cast<std::size_t>(stereoout() ? 2 * fr + c : fr);
    }

    // Input of frame f: both channels alike, or left and right apart.
    void input(std::int32_t f, std::int16_t v) { input(f, v, v); }
    void input(std::int32_t f, std::int16_t left, std::int16_t right) {
        inbuf[inindex(f, 0)] = left;
        if (stereoin()) inbuf[inindex(f, 1)] = right;
    }
    // The wet sample waiting at output frame f.
    void wet(std::int32_t f, std::int16_t v) { wet(f, v, v); }
    void wet(std::int32_t f, std::int16_t left, std::int16_t right) {
        outbuf[outindex(f, 0)] = left;
        if (stereoout()) outbuf[outindex(f, 1)] = right;
    }
    std::int16_t out(std::int32_t f, int c = 0) const { return outbuf[outindex(f, c)]; }

    // A tap of `frames` output frames, on its own channel, on both channels.
    void tap(std::int32_t frames, float gain) { taps.push_back({frames * frame(), gain, frames * frame(), gain}); }

    void run() {
        kernel::reference(p, taps.data(), static_cast<std::int32_t>(taps.size()),
                          kernel::rings{inbuf.data(), outbuf.data(), bl, 2 * bl, first ? 1 : 0}, s);
    }
};

}  // namespace vaultrine::testing
