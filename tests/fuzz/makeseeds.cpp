// makeseeds DIR: writes the fuzzer's seed corpus, one valid job file for
// every layout, both kernels and each input shape (short with ring-out,
// a partial last block, whole blocks with ring-out, test mode, delays long
// enough for every fast kernel), spread over the kernel paths and both
// drivers, and a few that set the harness to fail host calls or to ABORT.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "controller/controller.h"
#include "support/halfrig.h"

namespace fs = std::filesystem;
using namespace vaultrine;
using testing::layoutname;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: makeseeds DIR\n");
        return 2;
    }
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    const layoutname layouts[] = {layoutname::mono, layoutname::monodownmix, layoutname::monotostereo,
                                  layoutname::crossed, layoutname::separate};
    const char* const layoutnames[] = {"mono", "downmix", "monotostereo", "crossed", "separate"};
    struct shape {
        const char* name;
        std::int32_t m;       // largest delay
        std::int32_t frames;  // input frames
        int tail;
        int testmode;
    };
    const shape shapes[] = {
        {"short-ringout", 40, 21, 1, 0},
        {"partial", 12, 3 * 16 + 5, 0, 0},
        {"whole-ringout", 7, 4 * 8, 1, 0},
        {"testmode", 20, 5 * 32 + 9, 1, 1},
        {"long-delays", 100, 3 * 128 + 17, 1, 0},  // every tap 8 frames or more away: the fast feedback kernel
    };
    int written = 0;
    const auto save = [&](const std::string& name, const controller::job& j) {
        const auto bytes = j.bytes();
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "makeseeds: cannot write %s\n", (dir / name).c_str());
            return false;
        }
        ++written;
        return true;
    };
    for (int l = 0; l < 5; ++l) {
        for (int fb = 0; fb < 2; ++fb) {
            for (const shape& s : shapes) {
                controller::job j;
                testing::setlayout(j.p, layouts[l]);
                j.p.feedback = fb != 0 ? 45 : 0;
                j.p.dry = written % 3 == 0 ? 100 : written % 3 == 1 ? 70 : 0;  // 100 and 0 have shortcuts
                j.p.cross = 25;
                j.p.damp = 0.2F;
                j.p.dcdiv = 250.0F;
                j.p.tail = s.tail;
                j.p.testmode = s.testmode;
                j.source("src", 4 * (l + 1), s.frames * 2 * (j.p.stereoin + 1));
                j.destination("dst");
                for (int i = 0; i < 54; ++i) j.header[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);
                j.taps = {{s.m / 3, 0.5F, s.m / 2, -0.4F}, {s.m / 2 + 1, -0.3F, s.m / 4, 0.6F}, {s.m, 0.35F, s.m - 1, 0.3F}};
                j.p.reserved[11] = static_cast<std::uint8_t>(written % 5);  // the kernel paths in turn
                j.p.reserved[12] = static_cast<std::uint8_t>(written % 3);  // serial, threaded on 1 and 2 threads
                if (!save(std::string(layoutnames[l]) + (fb != 0 ? "-feedback-" : "-plain-") + s.name, j)) return 1;
            }
        }
    }
    // The same kind of job with the harness's settings in the reserved bytes:
    // each kind of host call failing at its first few calls, and an ABORT.
    controller::job j;
    j.source("src", 2, 2 * (6 * 8 + 3));  // bl 8: six blocks and a partial one
    j.destination("dst");
    j.taps = {{2, 0.5F, 0, 0.0F}, {5, -0.25F, 3, 0.0F}};
    for (int kind = 1; kind <= 8; ++kind) {
        for (int k : {1, 2, 3, 5}) {
            j.p.reserved[6] = static_cast<std::uint8_t>(kind);
            j.p.reserved[8] = static_cast<std::uint8_t>(k);
            if (!save("fault-" + std::to_string(kind) + "-" + std::to_string(k), j)) return 1;
        }
    }
    // The same faults in the threaded driver, on three threads.
    j.p.reserved[12] = 3;
    for (int kind = 1; kind <= 8; ++kind) {
        for (int k : {1, 2, 3}) {
            j.p.reserved[6] = static_cast<std::uint8_t>(kind);
            j.p.reserved[8] = static_cast<std::uint8_t>(k);
            if (!save("threaded-fault-" + std::to_string(kind) + "-" + std::to_string(k), j)) return 1;
        }
    }
    j.p.reserved[6] = j.p.reserved[8] = 0;
    j.p.reserved[5] = 2;  // ABORT at the second block boundary
    if (!save("threaded-abort-2", j)) return 1;
    j.p.reserved[12] = 0;
    if (!save("abort-2", j)) return 1;
    std::printf("%d seeds in %s\n", written, dir.c_str());
    return 0;
}
