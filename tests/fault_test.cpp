// Injected faults: for a set of representative jobs, the k-th host call of
// each kind fails, for every k the job reaches. Each run must end in the end
// state that failure leads to, with nothing left open or allocated, the right
// console lines, text, flags and exit code, FIN last, and a destination that
// holds exactly what was written before the fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "support/inprocess.h"

namespace vaultrine::testing {
namespace {

const char* const cannotopen = "Could not open the tempfile!\n";
const char* const cannotread = "Error while reading tempfile!\n";
const std::string jobfile = std::string("T:") + jobfilename;

std::vector<std::int16_t> noise(std::size_t n, std::uint32_t seed) {
    std::vector<std::int16_t> v(n);
    for (auto& s : v) {
        seed = seed * 1664525U + 1013904223U;
        s = static_cast<std::int16_t>(seed >> 16);
    }
    return v;
}

struct shape {
    const char* name;
    std::function<void(inprocess&)> make;
};

// Mono and stereo, plain and feedback, short inputs, partial and whole
// blocks, ring-out, test mode.
const shape shapes[] = {
    {"mono plain, partial block, data at an offset",
     [](inprocess& r) {
         r.job.taps = {{2, 0.5F, 0, 0.0F}, {5, -0.3F, 0, 0.0F}};
         r.source(noise(3 * 8 + 5, 1), 6);
     }},
    {"stereo cross-mixed feedback, partial block, ring-out",
     [](inprocess& r) {
         r.job.p.stereoin = r.job.p.stereoout = 1;
         r.job.p.feedback = 40;
         r.job.p.cross = 30;
         r.job.p.dcdiv = 300.0F;
         r.job.p.damp = 0.25F;
         r.job.p.tail = 1;
         r.job.taps = {{3, 0.4F, 6, -0.5F}, {7, 0.3F, 4, 0.3F}};
         r.source(noise(2 * (2 * 8 + 3), 2));
     }},
    {"mono to stereo feedback, whole blocks, ring-out",
     [](inprocess& r) {
         r.job.p.stereoout = 1;
         r.job.p.feedback = -60;
         r.job.p.dcdiv = 50.0F;
         r.job.p.tail = 1;
         r.job.taps = {{1, 0.6F, 3, 0.5F}, {3, 0.2F, 2, 0.4F}};
         r.source(noise(3 * 4, 3));
     }},
    {"stereo to mono plain, whole blocks",
     [](inprocess& r) {
         r.job.p.stereoin = 1;
         r.job.taps = {{3, 0.7F, 1, 0.0F}};
         r.source(noise(2 * 4 * 4, 4), 2);
     }},
    {"separate stereo feedback, partial block",
     [](inprocess& r) {
         r.job.p.stereoin = r.job.p.stereoout = r.job.p.separate = 1;
         r.job.p.feedback = 90;
         r.job.p.dcdiv = -7.0F;
         r.job.taps = {{2, 0.5F, 5, 0.5F}, {7, -0.8F, 6, 0.1F}};
         r.source(noise(2 * (8 + 1), 5));
     }},
    {"short input, ring-out in one write",
     [](inprocess& r) {
         r.job.p.tail = 1;
         r.job.taps = {{5, 0.5F, 0, 0.0F}};
         r.source(noise(3, 6));
     }},
    {"short input, ring-out in two writes",
     [](inprocess& r) {
         r.job.p.tail = 1;
         r.job.taps = {{5, 0.5F, 0, 0.0F}};
         r.source(noise(6, 7));
     }},
    {"empty input, ring-out",
     [](inprocess& r) {
         r.job.p.tail = 1;
         r.job.taps = {{5, 0.5F, 0, 0.0F}};
         r.source({});
     }},
    {"test mode, ring-out",
     [](inprocess& r) {
         r.job.p.testmode = 1;
         r.job.p.tail = 1;
         r.job.p.feedback = 25;
         r.job.p.dcdiv = 100.0F;
         r.job.taps = {{4, 0.5F, 0, 0.0F}, {9, 0.5F, 0, 0.0F}};
         r.job.p.datalen = 2 * (3 * 16 + 7);
         r.host.files.erase("src");
     }},
};

// What a run ends in.
struct ending {
    int rc;
    std::vector<std::string> console;
    bool touched;      // the status record is written at all
    std::string text;  // the final message, "" for none
    bool error;
    bool started;
    bool dst;               // a destination exists
    std::size_t dstbytes;   // and holds this many bytes of the clean run's
};

struct reference {
    inprocess run;
    std::vector<std::int32_t> dstwrites;  // byte counts of the destination's writes
};

// The end state a failing call leads to, from what the call was made on.
ending expected(call kind, const std::string& on, int ordinal, const reference& ref) {
    const std::string src = "src";
    const auto intake = [](std::vector<std::string> console, bool touched, std::string text = "", bool error = false) {
        return ending{20, std::move(console), touched, std::move(text), error, false, false, 0};
    };
    const auto job = [](std::string text, bool dst = false, std::size_t bytes = 0) {
        return ending{0, {}, true, std::move(text), true, true, dst, bytes};
    };
    switch (kind) {
        case call::open:
            return on == jobfile ? intake({cannotopen}, false) : job("Could not open source file!");
        case call::map:
            return intake({cannotread}, false);
        case call::create:
            return job("Could not open destination file!");
        case call::alloc:
            return on == "uncleared" ? intake({cannotread}, true, "Out of memory!", true) : job("Sub: Out of mem!");
        case call::seek:
            if (on == jobfile) return intake({cannotread}, true, "Bad echo-list!", true);
            // A source that cannot be positioned is refused only when its data
            // does not start where it is already, at its start.
            if (ref.run.job.p.dataoffset == 0) return {0, {}, true, "Finished", false, true, true, ref.run.dst().size()};
            return job("Could not open source file!");
        case call::readshort:
        case call::readerror:
            if (on == jobfile) {
                // The parameter block, the header, the list's magic, its count, its entries.
                switch (ordinal) {
                    case 1: return intake({cannotread}, false);
                    case 2: return intake({cannotread}, true);
                    case 3: return intake({cannotread}, true, "Not a Vaultrine echo-list v1!", true);
                    default: return intake({cannotread}, true, "Bad echo-list!", true);
                }
            }
            // Read j of the source fails: block j - 1 was never complete, and
            // the pending block before it never processed.
            {
                const std::size_t outblock = ref.dstwrites.size() > 1 ? static_cast<std::size_t>(ref.dstwrites[1]) : 0;
                const std::size_t blocks = ordinal >= 2 ? static_cast<std::size_t>(ordinal - 2) : 0;
                return job("Read error!", true, 56 + blocks * outblock);
            }
        case call::writeerror: {
            std::size_t bytes = 0;
            for (int i = 0; i < ordinal - 1; ++i) bytes += static_cast<std::size_t>(ref.dstwrites[static_cast<std::size_t>(i)]);
            return job("Write error!", true, bytes);
        }
        case call::count:
            break;
    }
    ADD_FAILURE() << "no end state for " << nameof(kind);
    return {};
}

// Checks one faulted run against its expected end state.
void check(const inprocess& run, const ending& want, const reference& ref, const std::vector<std::uint32_t>& before,
           bool finseen) {
    const memhost& h = run.host;
    EXPECT_EQ(run.rc, want.rc);
    EXPECT_EQ(h.printed, want.console);
    EXPECT_EQ(h.delayed, want.rc == 20 ? 200 : 0);
    EXPECT_TRUE(run.clean()) << "open " << h.openfiles() << ", blocks " << h.liveblocks() << ", mapped "
                             << h.mapped() << ", bad calls " << h.badcalls + h.badcloses + h.badfrees;
    EXPECT_FALSE(finseen) << "a posting after FIN";
    if (!want.touched) {
        EXPECT_EQ(h.shared, before);
    } else {
        const std::uint32_t f = h.flags();
        EXPECT_EQ(f & FIN, FIN);
        EXPECT_EQ((f & ERROR) != 0, want.error);
        EXPECT_EQ((f & STARTED) != 0, want.started);
        EXPECT_EQ(h.text(), want.text);
        if (want.started) {
            // One end message, the last posting; everything before it as in the clean run.
            ASSERT_FALSE(run.posts.empty());
            EXPECT_EQ(run.posts.back().text, want.text);
            EXPECT_EQ(run.posts.back().flag, want.error ? ERROR : MSG);
            EXPECT_EQ(run.count("Finished", MSG), want.text == "Finished" ? 1 : 0);
            const std::size_t n = run.posts.size() - 1;
            ASSERT_LE(n, ref.run.posts.size());
            EXPECT_TRUE(std::equal(run.posts.begin(), run.posts.begin() + static_cast<std::ptrdiff_t>(n),
                                   ref.run.posts.begin()));
            // error() leaves the count of the last stage posting.
            if (want.error) {
                EXPECT_EQ(h.progress(), n == 0 ? 0 : run.posts[n - 1].progress);
            }
        } else {
            EXPECT_EQ(f & ~(START | ERROR | FIN), 0U);
        }
    }
    EXPECT_EQ(run.hasdst(), want.dst);
    if (want.dst && run.hasdst()) {
        const auto& d = run.dst();
        const auto& full = ref.run.dst();
        ASSERT_EQ(d.size(), want.dstbytes);
        EXPECT_TRUE(std::equal(d.begin(), d.end(), full.begin())) << "the destination differs from the clean run";
    }
}

TEST(faults, every_call_of_every_kind_fails_in_turn) {
    std::uint64_t injected = 0;
    std::uint64_t perkind[callkinds] = {};
    for (const shape& s : shapes) {
        SCOPED_TRACE(s.name);
        reference ref;
        s.make(ref.run);
        ref.run.host.tracing = true;
        ref.run.run();
        ASSERT_EQ(ref.run.host.text(), "Finished");
        ASSERT_TRUE(ref.run.clean());
        for (const auto& [name, bytes] : ref.run.host.writes) {
            if (name == "dst") ref.dstwrites.push_back(bytes);
        }

        for (int c = 0; c < callkinds; ++c) {
            const auto kind = static_cast<call>(c);
            const auto& calls = ref.run.host.trace[c];
            ASSERT_EQ(calls.size(), ref.run.host.reached[c]);
            for (std::size_t k = 1; k <= calls.size(); ++k) {
                const std::string& on = calls[k - 1];
                const int ordinal =
                    static_cast<int>(std::count(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(k), on));
                SCOPED_TRACE(std::string(nameof(kind)) + " " + std::to_string(k) + " (" + on + " #" +
                             std::to_string(ordinal) + ")");
                inprocess run;
                s.make(run);
                run.host.failat[c] = k;
                run.host.privates[jobfilename] = run.job.bytes();
                const auto before = run.host.shared;
                bool finseen = false;
                run.onpost = [&finseen](inprocess& r, const posting&) {
                    if ((r.host.flags() & FIN) != 0) finseen = true;
                };
                run.run();
                check(run, expected(kind, on, ordinal, ref), ref, before, finseen);
                ++injected;
                ++perkind[c];
            }
        }
    }
    std::printf("[ faults   ] %llu faults injected over %zu jobs:", static_cast<unsigned long long>(injected),
                std::size(shapes));
    for (int c = 0; c < callkinds; ++c) {
        std::printf(" %s %llu%s", nameof(static_cast<call>(c)), static_cast<unsigned long long>(perkind[c]),
                    c + 1 < callkinds ? "," : "\n");
    }
}

}  // namespace
}  // namespace vaultrine::testing
