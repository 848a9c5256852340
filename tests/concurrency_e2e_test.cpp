// A controller that will not keep still: while the real worker runs a long
// job, this side keeps setting and clearing bits of flags that the worker
// does not own, and reads the record all the while. Nothing of either side
// may be lost, and what the record shows must agree with the flags that
// announced it. VAULTRINE_CONCURRENT_RUNS sets the number of runs (20 by
// default; the long loop in the README runs 1000).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "controller/controller.h"
#include "support/model.h"

namespace vaultrine::testing {
namespace {

namespace fs = std::filesystem;
using controller::exchange;
using controller::statusfile;
using controller::workerprocess;

constexpr std::uint32_t WORKERBITS = 0xFF;  // every flag either side names lies below 256
constexpr std::uint32_t ENDFLAGS = STARTED | INIT | CLOCK | FIN;

int runs() {
    const char* n = std::getenv("VAULTRINE_CONCURRENT_RUNS");
    return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 20;
}

TEST(concurrent_controller, foreign_bits_survive_and_the_record_agrees_with_its_flags) {
    const int n = runs();
    std::uint64_t toggles = 0;
    std::uint64_t reads = 0;
    for (int run = 0; run < n; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::mt19937 rng(static_cast<unsigned>(run));
        exchange x;
        controller::job j;
        j.p.testmode = 1;
        j.p.stereoin = run % 2;
        j.p.stereoout = (run / 2) % 2;
        j.p.tail = (run / 4) % 2;
        j.p.separate = (run / 8) % 2;
        j.p.feedback = run % 3 == 0 ? 30 : 0;
        j.p.dcdiv = 500.0F;
        j.p.dry = 80;
        j.taps = {{300, 0.4F, 200, 0.3F}, {1000, 0.3F, 900, 0.2F}};
        const std::int32_t bl = blocklength(j.taps);
        const std::int32_t blockbytes = 2 * bl * (j.p.stereoin + 1);
        j.p.datalen = 4000 * blockbytes + 6 * (j.p.stereoin + 1);  // a partial block at the end
        j.destination((x.dir() / "dst.aiff").string());
        const std::int32_t total = j.p.datalen / blockbytes + 1 + j.p.tail;
        x.writejob(j.bytes());
        statusfile st = x.createstatus(START);

        workerprocess w(VAULTRINE_WORKER_PATH, x.dir());
        std::uint32_t mine = 0;  // the foreign bits as this side last left them
        std::uint32_t seen = 0;  // worker bits seen so far
        std::int32_t lastprogress = total;
        bool ended = false;
        while (!ended) {
            ended = w.poll();
            const std::uint32_t f = st.flags();
            ++reads;
            if ((f & STARTED) == 0) continue;  // before STARTED the worker stores the whole word
            ASSERT_EQ(f & ~WORKERBITS, mine) << "a foreign bit changed under this side";
            ASSERT_EQ(seen & ~f, 0U) << "a worker bit vanished";
            seen |= f & WORKERBITS;
            if ((f & INIT) == INIT) {
                ASSERT_EQ(st.total(), total) << "INIT without its total";
                const std::int32_t progress = st.progress();
                ASSERT_LE(progress, lastprogress) << "progress went back";
                ASSERT_GE(progress, 0);
                lastprogress = progress;
            }
            if ((f & FIN) != 0) {
                ASSERT_EQ(st.text(), "Finished") << "FIN before the end message";
                ASSERT_EQ(st.progress(), 0);
            }
            // Set or clear one foreign bit, as an atomic read-modify-write.
            const std::uint32_t bit = 1U << std::uniform_int_distribution<int>(8, 31)(rng);
            if ((rng() & 1) != 0) {
                st.setbits(bit);
                mine |= bit;
            } else {
                st.clearbits(bit);
                mine &= ~bit;
            }
            ++toggles;
        }
        EXPECT_EQ(w.wait(), 0);
        const std::uint32_t f = st.flags();
        EXPECT_EQ(f & WORKERBITS, ENDFLAGS) << "the worker's bits at the end";
        EXPECT_EQ(f & ~WORKERBITS, mine) << "the foreign bits at the end";
        EXPECT_EQ(st.text(), "Finished");
        EXPECT_EQ(st.progress(), 0);
        EXPECT_EQ(st.total(), total);
        const std::int64_t frames = j.p.datalen / (2 * (j.p.stereoin + 1));
        EXPECT_EQ(fs::file_size(x.dir() / "dst.aiff"),
                  static_cast<std::uintmax_t>(56 + outputframes(frames, bl, j.p.tail != 0) * 2 * (j.p.stereoout + 1)));
        if (HasFailure()) break;
    }
    std::printf("[ concurrent ] %d runs, %llu foreign bits toggled, %llu reads of the record\n", n,
                static_cast<unsigned long long>(toggles), static_cast<unsigned long long>(reads));
}

}  // namespace
}  // namespace vaultrine::testing
