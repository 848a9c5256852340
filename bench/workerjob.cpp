// workerjob [vaultrine options] IN.aiff OUT.aiff: the worker alone, on the
// job the command would run, reading a 16-bit AIFF in place and writing an
// AIFF. bench/compare sets the command end to end beside it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>

#include "cli/command.h"
#include "cli/failure.h"
#include "cli/network.h"
#include "controller/aiff.h"
#include "controller/controller.h"

using namespace vaultrine;

namespace {

std::uint32_t be32(const unsigned char* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

// The sample data of a plain 16-bit AIFF, as bench/makeinput writes it.
struct aiffdata {
    int channels = 0;
    std::int64_t frames = 0;
    std::int64_t offset = 0;
};

aiffdata locate(const char* file) {
    std::ifstream in(file, std::ios::binary);
    aiffdata d;
    unsigned char head[12];
    if (!in.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "FORM", 4) != 0) return d;
    std::int64_t at = 12;
    unsigned char chunk[8];
    while (in.seekg(at) && in.read(reinterpret_cast<char*>(chunk), 8)) {
        const std::int64_t size = be32(chunk + 4);
        if (std::memcmp(chunk, "COMM", 4) == 0) {
            unsigned char c[8];
            in.read(reinterpret_cast<char*>(c), 8);
            d.channels = (c[0] << 8) | c[1];
            d.frames = be32(c + 2);
        } else if (std::memcmp(chunk, "SSND", 4) == 0) {
            unsigned char s[4];
            in.read(reinterpret_cast<char*>(s), 4);
            d.offset = at + 16 + be32(s);
        }
        at += 8 + size + (size & 1);
    }
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const cli::parsed parsed = cli::parsecommand(argc, argv);
        if (!parsed.req || parsed.req->files.size() != 2) {
            std::fprintf(stderr, "usage: workerjob [vaultrine options] IN.aiff OUT.aiff\n");
            return 1;
        }
        const cli::request& r = *parsed.req;
        const aiffdata d = locate(r.files[0].c_str());
        if (d.channels < 1 || d.channels > 2 || d.offset == 0) {
            std::fprintf(stderr, "workerjob: %s is no plain 16-bit AIFF\n", r.files[0].c_str());
            return 1;
        }
        const int rate = 44100;
        const bool stereo = d.channels == 2;
        const cli::workerlist wl = cli::toworker(r.net, rate, stereo);
        controller::exchange x;
        controller::job job;
        job.p.feedback = r.net.feedback;
        job.p.dry = r.net.dry;
        job.p.stereoin = job.p.stereoout = stereo ? 1 : 0;
        job.p.cross = r.net.cross;
        job.p.separate = r.net.separate ? 1 : 0;
        job.p.damp = r.net.damp;
        job.p.dcdiv = r.net.dcdiv.value_or(cli::defaultdcdiv(rate));
        job.taps = wl.taps;
        job.header = controller::aiffheader(d.channels, d.frames, rate);
        job.source(r.files[0], static_cast<std::int32_t>(d.offset), static_cast<std::int32_t>(d.frames * 2 * d.channels));
        job.destination(r.files[1]);
        x.writejob(job.bytes());
        controller::statusfile status = x.createstatus(START);
        controller::workerprocess w(controller::findworker(argv[0]), x.dir());
        const int rc = w.wait();
        if (rc != 0 || status.text() != "Finished") {
            std::fprintf(stderr, "workerjob: the worker ended with %d, '%s'\n", rc, status.text().c_str());
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "workerjob: %s\n", e.what());
        return 1;
    }
}
