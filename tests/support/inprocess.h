// One worker run in-process against the in-memory host, with every posting
// recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "control/entry.h"
#include "controller/controller.h"
#include "support/memhost.h"

namespace vaultrine::testing {

struct posting {
    std::string text;
    std::uint32_t flag;
    std::int32_t progress;
    bool operator==(const posting&) const = default;
};

inline std::vector<std::uint8_t> bigendian(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> out;
    out.reserve(samples.size() * 2);
    for (std::int16_t s : samples) {
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
        out.push_back(static_cast<std::uint8_t>(s));
    }
    return out;
}

inline std::vector<std::int16_t> frombigendian(const std::uint8_t* at, std::size_t bytes) {
    std::vector<std::int16_t> out(bytes / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>((at[2 * i] << 8) | at[2 * i + 1]);
    }
    return out;
}

struct inprocess {
    memhost host;
    controller::job job;
    std::vector<posting> posts;
    // Called after each posting is recorded: what a controller could do or
    // see right at that moment (set ABORT, look at the flags).
    std::function<void(inprocess&, const posting&)> onpost;
    int rc = -1;

    // A job reading "src" and writing "dst", START set.
    inprocess() {
        job.source("src", 0, 0);
        job.destination("dst");
        host.makeshared(START);
    }

    void source(const std::vector<std::int16_t>& samples, std::int32_t offset = 0) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(offset), 0x55);
        const auto data = bigendian(samples);
        bytes.insert(bytes.end(), data.begin(), data.end());
        host.files["src"] = bytes;
        job.p.dataoffset = offset;
        job.p.datalen = static_cast<std::int32_t>(data.size());
    }

    int run() {
        host.privates[jobfilename] = job.bytes();
        rc = runworker(
            host,
            [](void* self, const char* text, std::uint32_t flag, std::int32_t progress) {
                auto& r = *static_cast<inprocess*>(self);
                r.posts.push_back({text, flag, progress});
                if (r.onpost) r.onpost(r, r.posts.back());
            },
            this);
        return rc;
    }

    bool hasdst() const { return host.files.count("dst") != 0; }
    const std::vector<std::uint8_t>& dst() const { return host.files.at("dst"); }
    // The destination's samples after the header and its two zero bytes.
    std::vector<std::int16_t> output() const {
        const auto& d = dst();
        return d.size() <= 56 ? std::vector<std::int16_t>{} : frombigendian(d.data() + 56, d.size() - 56);
    }
    int count(const std::string& text, std::uint32_t flag) const {
        int n = 0;
        for (const posting& p : posts) n += (p.text == text && p.flag == flag) ? 1 : 0;
        return n;
    }
    // Nothing left behind: every file closed, every block freed, and no call
    // on a handle the worker did not hold.
    bool clean() const {
        return host.openfiles() == 0 && host.liveblocks() == 0 && !host.mapped() && host.badcloses == 0 &&
               host.badfrees == 0 && host.badcalls == 0;
    }
};

}  // namespace vaultrine::testing
