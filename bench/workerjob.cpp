// workerjob: drives vaultrine-worker directly, for bench/compare.
//
//   workerjob prepare DIR IN.aiff OUT.aiff [feedback=N] [damp=X] [cross=N] MS:GAIN...
//       writes the job and the shared file of DIR (made, mode 0700): IN's
//       16-bit samples read in place, ring-out on (ringout=0: off), dry 100, every tap on
//       both channels, dcdiv a tenth of the rate (as the command has them)
//   workerjob run DIR WORKER
//       sets the shared file's flags to START and becomes WORKER with
//       TMPDIR=DIR (exec: the runner times the worker itself)
//   workerjob pipes DIR WORKER IN.aiff
//       the job of DIR prepared with pipes=1 (source on standard input from
//       its start, destination on standard output), run as a streaming
//       controller at its best would: IN's samples lent to the source pipe
//       from the page cache (vmsplice, no copy), the destination read and
//       dropped. What the worker costs between two pipes, at the least.
//       Prepared with pipein=1 instead, only the source is the pipe and
//       the worker writes OUT.aiff itself: the least a controller costs
//       that streams the input only (its samples need a swap, say).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/aiff.h"
#include "controller/controller.h"

namespace {

using namespace vaultrine;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "workerjob: %s\n", what.c_str());
    std::exit(2);
}

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The 80-bit extended sample rate of COMM.
double extended(const unsigned char* p) {
    const int exponent = ((p[0] & 0x7F) << 8 | p[1]) - 16383;
    std::uint64_t mantissa = 0;
    for (int i = 0; i < 8; ++i) mantissa = mantissa << 8 | p[2 + i];
    return std::ldexp(static_cast<double>(mantissa), exponent - 63);
}

struct aiff {
    int channels = 0;
    double rate = 0;
    std::int64_t dataoffset = 0, datalen = 0;
};

aiff readaiff(const char* path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[12];
    if (!in.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "FORM", 4) != 0 ||
        std::memcmp(head + 8, "AIFF", 4) != 0) {
        fail(std::string(path) + " is no AIFF file");
    }
    aiff a;
    std::int64_t at = 12;
    unsigned char chunk[8];
    while (in.read(reinterpret_cast<char*>(chunk), 8)) {
        const std::uint32_t size = be32(chunk + 4);
        std::vector<unsigned char> body(size < 26 ? size : 26);
        if (!in.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(body.size()))) break;
        if (std::memcmp(chunk, "COMM", 4) == 0 && size >= 18) {
            a.channels = body[0] << 8 | body[1];
            if ((body[6] << 8 | body[7]) != 16) fail("not 16-bit samples");
            a.rate = extended(body.data() + 8);
        } else if (std::memcmp(chunk, "SSND", 4) == 0 && size >= 8) {
            a.dataoffset = at + 16 + be32(body.data());
            a.datalen = size - 8 - be32(body.data());
        }
        at += 8 + size + (size & 1);
        in.seekg(at);
    }
    if (a.channels < 1 || a.channels > 2 || a.datalen <= 0) fail(std::string(path) + ": no mono or stereo samples");
    return a;
}

int prepare(int argc, char** argv) {
    if (argc < 6) fail("usage: workerjob prepare DIR IN.aiff OUT.aiff [key=value] MS:GAIN...");
    const std::string dir = argv[2];
    ::mkdir(dir.c_str(), 0700);
    const aiff a = readaiff(argv[3]);
    controller::job job;
    job.source(argv[3], static_cast<std::int32_t>(a.dataoffset), static_cast<std::int32_t>(a.datalen));
    job.destination(argv[4]);
    const bool stereo = a.channels == 2;
    job.p.stereoin = job.p.stereoout = stereo ? 1 : 0;
    job.p.dry = 100;
    job.p.tail = 1;
    job.p.dcdiv = static_cast<float>(std::round(a.rate / 10.0));
    std::vector<echotap> taps;
    bool pipes = false;
    bool pipein = false;
    for (int i = 5; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        if (eq != std::string::npos) {
            const std::string key = arg.substr(0, eq);
            const double value = std::atof(arg.c_str() + eq + 1);
            if (key == "feedback") job.p.feedback = static_cast<std::int32_t>(value);
            else if (key == "damp") job.p.damp = static_cast<float>(value);
            else if (key == "cross") job.p.cross = static_cast<std::int32_t>(value);
            else if (key == "ringout") job.p.tail = value != 0 ? 1 : 0;
            else if (key == "pipes") pipes = value != 0;
            else if (key == "pipein") pipein = value != 0;
            else fail("unknown setting " + key);
            continue;
        }
        const auto colon = arg.find(':');
        if (colon == std::string::npos) fail("a tap is MS:GAIN");
        const auto frames = static_cast<std::int32_t>(std::lround(std::atof(arg.c_str()) * a.rate / 1000.0));
        const float gain = static_cast<float>(std::atof(arg.c_str() + colon + 1));
        const std::int32_t d = stereo ? 2 * frames : frames;
        taps.push_back({d, gain, stereo ? d : 0, stereo ? gain : 0.0F});
    }
    if (taps.empty()) fail("no taps");
    std::int32_t m = 0;
    for (const echotap& t : taps) m = std::max(m, t.ldelay);
    const std::int32_t bl = controller::blocklength(m);
    // The longest delay last, as the worker needs.
    for (std::size_t i = 0; i + 1 < taps.size(); ++i) {
        if (taps[i].ldelay == m) std::swap(taps[i], taps.back());
    }
    job.taps = taps;
    if (pipes) {
        job.source("/dev/fd/0", 0, static_cast<std::int32_t>(a.datalen));
        job.destination("/dev/fd/1");
    }
    if (pipein) job.source("/dev/fd/0", 0, static_cast<std::int32_t>(a.datalen));
    const std::int64_t frames = a.datalen / (2 * a.channels);
    const auto header = controller::aiffheader(a.channels, static_cast<std::uint32_t>(controller::outputframes(frames, bl, job.p.tail != 0)), a.rate);
    std::copy(header.begin(), header.end(), job.header.begin());
    const auto bytes = job.bytes();
    std::ofstream(dir + "/" + jobfilename, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ::chmod((dir + "/" + jobfilename).c_str(), 0600);
    controller::statusfile status(dir + "/" + sharedfilename, START);
    return 0;
}

int run(int argc, char** argv) {
    if (argc != 4) fail("usage: workerjob run DIR WORKER");
    const std::string dir = argv[2];
    { controller::statusfile status(dir + "/" + sharedfilename, START); }
    ::setenv("TMPDIR", dir.c_str(), 1);
    char* args[] = {argv[3], nullptr};
    ::execv(argv[3], args);
    fail(std::string("cannot run ") + argv[3]);
}

int pipes(int argc, char** argv) {
    if (argc != 5) fail("usage: workerjob pipes DIR WORKER IN.aiff");
    const std::string dir = argv[2];
    const aiff a = readaiff(argv[4]);
    { controller::statusfile status(dir + "/" + sharedfilename, START); }
    const int in = ::open(argv[4], O_RDONLY | O_CLOEXEC);
    if (in < 0) fail(std::string("cannot open ") + argv[4]);
    int source[2];
    int destination[2];
    if (::pipe2(source, O_CLOEXEC) != 0 || ::pipe2(destination, O_CLOEXEC) != 0) fail("cannot make pipes");
    ::fcntl(source[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(destination[1], F_SETPIPE_SZ, 1 << 20);
    const pid_t worker = ::fork();
    if (worker < 0) fail("cannot fork");
    if (worker == 0) {
        ::dup2(source[0], 0);
        ::dup2(destination[1], 1);
        ::setenv("TMPDIR", dir.c_str(), 1);
        char* args[] = {argv[3], nullptr};
        ::execv(argv[3], args);
        ::_exit(127);
    }
    ::close(source[0]);
    ::close(destination[1]);
    // The file mapped a window at a time: lent pages stay the pipe's after
    // their window is unmapped, and only a window counts as resident here.
    std::thread feed([&] {
        constexpr std::int64_t window = std::int64_t{8} << 20;
        std::int64_t at = a.dataoffset;
        const std::int64_t end = a.dataoffset + a.datalen;
        while (at < end) {
            const std::int64_t base = at / 4096 * 4096;
            const std::int64_t upto = std::min(base + window, end);
            void* mapped = ::mmap(nullptr, static_cast<std::size_t>(upto - base), PROT_READ, MAP_SHARED, in, base);
            if (mapped == MAP_FAILED) break;
            bool gone = false;
            while (at < upto && !gone) {
                iovec v{static_cast<char*>(mapped) + (at - base), static_cast<std::size_t>(std::min<std::int64_t>(upto - at, 1 << 18))};
                const ssize_t lent = ::vmsplice(source[1], &v, 1, 0);
                gone = lent <= 0;
                if (!gone) at += lent;
            }
            ::munmap(mapped, static_cast<std::size_t>(upto - base));
            if (gone) break;
        }
        ::close(source[1]);
    });
    std::vector<char> drop(1 << 18);
    while (::read(destination[0], drop.data(), drop.size()) > 0) {
    }
    feed.join();
    int rc = 0;
    ::waitpid(worker, &rc, 0);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "prepare") == 0) return prepare(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "run") == 0) return run(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "pipes") == 0) return pipes(argc, argv);
    fail("usage: workerjob prepare|run|pipes ...");
}
