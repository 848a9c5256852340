// libFuzzer target: arbitrary bytes as the job file, run through the whole
// worker in-process against the in-memory host (no pause), on a small
// machine. Every run is checked against what must hold whatever the job
// says; a violation aborts, which the fuzzer reports as a crash.
//
// The worker reads nothing of the 16 reserved bytes of the parameter block,
// so this harness takes its own settings from them (all zero: START, a
// 128-byte shared file, no ABORT, no injected fault, a 16 KiB source):
//   0-1   XORed into START as the flags the worker finds
//   2-3   size of the shared file in bytes (0: 128)
//   4-5   ABORT is set at this "Reading" CLOCK posting (0: never)
//   6     1 to 8: the kind of host call to fail (call + 1); else none
//   7-8   which call of that kind fails (0: none)
//   9-10  bytes of the source (0: 16384)
//   11    the kernel path: 0 the best this machine has, else the n-th it can
//         run, counting from 1 and round again (reference, baseline, ...)
//   12    the driver: 0 the serial one, else the threaded one on
//         1 + (n - 1) % 4 threads
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/entry.h"
#include "control/jobfile.h"
#include "control/status.h"
#include "kernel/kernel.h"
#include "support/memhost.h"
#include "support/model.h"

namespace vaultrine::testing {
namespace {

constexpr std::size_t MEMORYLIMIT = std::size_t{32} << 20;  // the small machine's memory
constexpr std::size_t DISCLIMIT = std::size_t{2} << 20;     // the destination fills up past this
constexpr std::size_t MODELWORK = std::size_t{1} << 18;     // frames x taps the model is run for

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

void require(bool ok, const char* what) {
    if (!ok) violated(what);
}

std::uint32_t be16(const std::uint8_t* at) { return (std::uint32_t{at[0]} << 8) | at[1]; }

const char* const endtexts[] = {"Finished",         "Interrupted",
                                "Sub: Out of mem!", "Could not open source file!",
                                "Could not open destination file!", "Read error!",
                                "Write error!",     "Not a Vaultrine echo-list v1!",
                                "Out of memory!",   "Bad echo-list!",
                                "Bad job parameters!"};
const char* const stagetexts[] = {"Reading", "Processing", "Writing"};

// Plain loops: the fuzzer's hooks on strcmp would cost more than the run.
bool same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

bool oneof(const char* text, const char* const* list, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (same(text, list[i])) return true;
    }
    return false;
}
bool isend(const char* text) { return oneof(text, endtexts, std::size(endtexts)); }
bool isstage(const char* text) { return oneof(text, stagetexts, std::size(stagetexts)); }
bool isfinished(const char* text) { return same(text, "Finished"); }
bool isinterrupted(const char* text) { return same(text, "Interrupted"); }

// What this process's runs came to, printed when it exits.
struct tally {
    std::uint64_t runs = 0, faults = 0, unreachable = 0, refused = 0, finished = 0, interrupted = 0, joberrors = 0,
                  modelled = 0;
    ~tally() {
        std::fprintf(stderr,
                     "harness: %llu runs, %llu with an injected fault; %llu out of reach, %llu refused at intake, "
                     "%llu finished, %llu interrupted, %llu job errors; %llu destinations checked against the model\n",
                     u(runs), u(faults), u(unreachable), u(refused), u(finished), u(interrupted), u(joberrors),
                     u(modelled));
    }
    static unsigned long long u(std::uint64_t v) { return static_cast<unsigned long long>(v); }
};
tally counts;

struct settings {
    std::uint32_t flags = START;
    std::size_t sharedbytes = 128;
    std::uint32_t abortat = 0;
    int faultkind = -1;
    std::uint64_t faultat = 0;
    std::size_t sourcebytes = 16384;
    std::uint32_t kernelpath = 0;
    std::int32_t threads = 0;

    explicit settings(const std::uint8_t* reserved) {
        if (reserved == nullptr) return;
        flags = START ^ be16(reserved);
        if (const std::uint32_t n = be16(reserved + 2); n != 0) sharedbytes = n;
        abortat = be16(reserved + 4);
        if (reserved[6] >= 1 && reserved[6] <= callkinds) faultkind = reserved[6] - 1;
        faultat = be16(reserved + 7);
        if (const std::uint32_t n = be16(reserved + 9); n != 0) sourcebytes = n;
        kernelpath = reserved[11];
        threads = reserved[12] == 0 ? 0 : 1 + (reserved[12] - 1) % 4;
    }
};

// What the worker posted, checked as it goes.
struct watch {
    std::uint32_t* flagword = nullptr;  // the status record's flags, when it lies in the shared file
    std::uint32_t abortat = 0;
    std::uint32_t clocks = 0;
    std::uint32_t inits = 0;
    std::uint32_t posts = 0;
    std::uint32_t firstinit = 0;  // number of the INIT posting
    const char* last = nullptr;
    std::uint32_t lastflag = 0;
    std::int32_t lastprogress = 0;
    bool ended = false;  // the end message is posted
    const char* checked[8] = {};
    std::uint32_t checkedflag[8] = {};
    bool checkedends[8] = {};
    std::size_t checkedtexts = 0;
};

void observe(void* context, const char* text, std::uint32_t flag, std::int32_t progress) {
    auto& w = *static_cast<watch*>(context);
    require(w.flagword != nullptr, "a posting while the status record is out of reach");
    const std::uint32_t flags = std::atomic_ref<std::uint32_t>(*w.flagword).load(std::memory_order_acquire);
    require((flags & FIN) == 0, "a posting after FIN");
    require(!w.ended, "a posting after the end message");
    // The worker posts string literals: each pointer is checked once.
    std::size_t known = 0;
    while (known < w.checkedtexts && (w.checked[known] != text || w.checkedflag[known] != flag)) ++known;
    bool ends = known < w.checkedtexts && w.checkedends[known];
    if (known == w.checkedtexts) {
        ends = isend(text);
        require(strnlen(text, 33) <= 32, "a text longer than 32 characters");
        if (flag == ERROR) {
            require(isend(text) && !isfinished(text) && !isinterrupted(text), "ERROR with a text that is no error");
        } else {
            require(flag == MSG || flag == INIT || flag == CLOCK, "a posting with an unknown flag");
            require(isstage(text) || isfinished(text) || isinterrupted(text), "a text that is not the worker's");
        }
        if (w.checkedtexts < std::size(w.checked)) {
            w.checked[w.checkedtexts] = text;
            w.checkedends[w.checkedtexts] = ends;
            w.checkedflag[w.checkedtexts++] = flag;
        }
    }
    w.ended = ends;
    require((flags & flag) == flag, "a posting whose flags were not set");
    ++w.posts;
    if (flag == INIT) {
        require(w.posts == 1, "INIT not the first posting");
        ++w.inits;
    }
    if (flag == CLOCK) {
        ++w.clocks;
        if (w.clocks == w.abortat) std::atomic_ref<std::uint32_t>(*w.flagword).fetch_or(ABORT, std::memory_order_acq_rel);
    }
    w.last = text;
    w.lastflag = flag;
    w.lastprogress = progress;
}

// Where the statuschannel would bind: the same rules, stated again.
bool reachable(std::uint32_t status, std::uint32_t msgbuf, std::size_t size) {
    if (status % 4 != 0 || std::uint64_t{status} + STATUSREC > size || std::uint64_t{msgbuf} + MSGBUF > size) {
        return false;
    }
    return std::uint64_t{status} + STATUSREC <= msgbuf || std::uint64_t{msgbuf} + MSGBUF <= status;
}

const std::vector<std::uint8_t>& sourcebytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(65536);
        std::uint32_t seed = 20260;
        for (auto& v : b) {
            seed = seed * 1664525U + 1013904223U;
            v = static_cast<std::uint8_t>(seed >> 24);
        }
        return b;
    }();
    return bytes;
}

std::string cstring(const char* field, std::size_t n) { return std::string(field, strnlen(field, n)); }

void run(const std::uint8_t* data, std::size_t size) {
    const bool wholeblock = size >= static_cast<std::size_t>(JOBPARAMS);
    const settings set(wholeblock ? data + 52 : nullptr);
    jobparams p{};
    if (wholeblock) {
        std::uint8_t raw[JOBPARAMS];
        std::memcpy(raw, data, JOBPARAMS);
        p = decodeparams(raw);
    }

    static const kernel::path best = kernel::currentpath();
    static const std::vector<kernel::path> paths = kernel::availablepaths();
    kernel::usepath(set.kernelpath == 0 ? best : paths[(set.kernelpath - 1) % paths.size()]);

    memhost host;
    host.logwrites = false;
    host.memorylimit = MEMORYLIMIT;
    host.filelimit = DISCLIMIT;
    host.privates[jobfilename].assign(data, data + size);
    const std::vector<std::uint8_t> source(sourcebytes().begin(),
                                           sourcebytes().begin() + static_cast<std::ptrdiff_t>(set.sourcebytes));
    host.anysource = &source;
    host.cores = set.threads;
    if (set.faultkind >= 0) host.failat[set.faultkind] = set.faultat;

    // The shared file: a pattern, so a text without its NUL shows, and the flags.
    host.makeshared(0, set.sharedbytes);
    auto* sharedbase = reinterpret_cast<std::uint8_t*>(host.shared.data());
    std::memset(sharedbase, 0xEE, host.shared.size() * 4);
    const bool recordinside = p.status % 4 == 0 && std::uint64_t{p.status} + STATUSREC <= set.sharedbytes;
    watch w;
    w.abortat = set.abortat;
    if (recordinside) {
        w.flagword = reinterpret_cast<std::uint32_t*>(sharedbase + p.status);
        *w.flagword = set.flags;
    }
    const std::vector<std::uint32_t> before = host.shared;

    const int rc = runworker(host, observe, &w);
    ++counts.runs;
    if (set.faultkind >= 0 && set.faultat != 0 && host.reached[set.faultkind] >= set.faultat) ++counts.faults;

    // Ends: one of the two codes, nothing left behind.
    require(rc == 0 || rc == 20, "an exit code other than 0 and 20");
    require(host.openfiles() == 0, "a file left open");
    require(host.liveblocks() == 0, "a block left allocated");
    require(!host.mapped(), "the shared file left mapped");
    require(host.badcloses == 0 && host.badfrees == 0 && host.badcalls == 0, "a call on something not held");

    // The console and the pause.
    const std::vector<std::string>& out = host.printed;
    const std::string cannotopen = "Could not open the tempfile!\n";
    const std::string cannotread = "Error while reading tempfile!\n";
    const std::string invalid = "Invalid temp file!\n";
    if (rc == 0) {
        require(out.empty() && host.delayed == 0, "console text or a pause after a run job");
    } else {
        require(host.delayed == 200, "an intake failure without its pause");
        require((out.size() == 1 && (out[0] == cannotopen || out[0] == cannotread)) ||
                    (out.size() == 2 && out[0] == invalid && out[1] == cannotread),
                "console lines of no intake failure");
    }

    // The status record: untouched when out of reach, FIN last otherwise.
    const bool reached = wholeblock && host.maps > 0 && reachable(p.status, p.msgbuf, set.sharedbytes);
    if (!reached) {
        require(host.shared == before, "the shared file touched while out of reach");
        require(rc == 20, "a job run without its status record");
        ++counts.unreachable;
        return;
    }
    const std::uint32_t flags = *w.flagword;
    require((flags & FIN) != 0, "FIN not set");
    const char* text = reinterpret_cast<const char*>(sharedbase) + p.msgbuf;
    const std::string posted = cstring(text, set.sharedbytes - p.msgbuf);
    if (w.last == nullptr) {
        require(std::memcmp(text, reinterpret_cast<const std::uint8_t*>(before.data()) + p.msgbuf, MSGBUF) == 0,
                "the message buffer changed without a posting");
    } else {
        require(posted == w.last, "the message buffer does not hold the last posting");
    }

    if (rc == 20) {
        require((flags & set.flags) == set.flags, "a refused job cleared a flag");
        require((flags & ~set.flags & ~(FIN | ERROR)) == 0, "a refused job set more than FIN and ERROR");
        require(w.posts <= 1 && (w.last == nullptr || w.lastflag == ERROR), "a refused job posted a stage");
        ++counts.refused;
        return;
    }
    require((flags & STARTED) != 0, "a run job without STARTED");
    require(w.ended, "a run job without its end message");
    require(((flags & ERROR) != 0) == (w.lastflag == ERROR), "ERROR and the end message disagree");
    ++(isfinished(w.last) ? counts.finished : isinterrupted(w.last) ? counts.interrupted : counts.joberrors);

    // The job was taken in, so its values obey the rules: the output follows.
    const std::size_t listat = static_cast<std::size_t>(JOBPARAMS + AIFFZ);
    const auto noe = static_cast<std::int32_t>(getbe32(data + listat + 4));
    std::vector<echotap> taps;
    for (std::int32_t j = 0; j < noe; ++j) taps.push_back(decodetap(data + listat + 8 + 16 * static_cast<std::size_t>(j)));
    const std::int32_t bl = blocklength(taps);
    const int chin = p.stereoin + 1;
    const int chout = p.stereoout + 1;
    const std::int64_t frames = p.datalen / (2 * chin);
    const std::int64_t blocks = p.datalen / (static_cast<std::int64_t>(bl) * 2 * chin);
    const std::int64_t outframes = outputframes(frames, bl, p.tail != 0);
    const std::string finished = "Finished";
    const std::string dstname = cstring(p.dstname, NAMELEN);

    if (w.inits == 1) {
        require(static_cast<std::int32_t>(host.shared[p.status / 4 + 2]) == blocks + 1 + p.tail, "a wrong total");
    }
    if (posted == finished) {
        require(w.lastprogress == 0 && static_cast<std::int32_t>(host.shared[p.status / 4 + 1]) == 0,
                "Finished with blocks to go");
        require((flags & ERROR) == 0, "Finished with ERROR set");
    }
    // Only these end a job before its destination is created.
    const bool nodst = posted == "Sub: Out of mem!" || posted == "Could not open source file!" ||
                       posted == "Could not open destination file!";
    const auto it = host.files.find(dstname);
    require((it == host.files.end()) == nodst, "a destination where none belongs, or none where one does");
    if (nodst) return;
    const std::vector<std::uint8_t>& dst = it->second;
    if (posted == finished) {
        require(dst.size() == 56 + static_cast<std::size_t>(outframes) * 2 * static_cast<std::size_t>(chout),
                "Finished with a destination of the wrong length");
    }
    if (posted == "Interrupted") {
        const std::size_t outblock = static_cast<std::size_t>(bl) * 2 * static_cast<std::size_t>(chout);
        // The threaded driver tests ABORT where a piece of the destination
        // ends, at or after the boundary it was set at; the serial one there.
        require(w.abortat != 0 && w.clocks >= w.abortat && (host.cores != 0 || w.clocks == w.abortat) &&
                    dst.size() == 56 + w.clocks * outblock,
                "Interrupted without exactly the blocks written before ABORT");
    }
    if (dst.empty()) return;  // the header write failed
    require(dst.size() >= 56 && std::memcmp(dst.data(), data + JOBPARAMS, AIFFZ) == 0 && dst[54] == 0 && dst[55] == 0,
            "a destination that does not start with the header");

    // What was written is the model's output, as far as it goes.
    if (static_cast<std::size_t>(outframes) * (taps.size() + 1) > MODELWORK || bl > (1 << 16)) return;
    std::vector<std::int16_t> input;
    if (p.testmode == 0 && static_cast<std::size_t>(p.dataoffset) < source.size()) {
        const std::size_t from = static_cast<std::size_t>(p.dataoffset);
        const std::size_t n = std::min(source.size() - from, static_cast<std::size_t>(p.datalen)) / 2;
        for (std::size_t i = 0; i < n; ++i) {
            input.push_back(static_cast<std::int16_t>((source[from + 2 * i] << 8) | source[from + 2 * i + 1]));
        }
    }
    const std::vector<std::int16_t> model = modeloutput(p, taps, input);
    const std::size_t samples = (dst.size() - 56) / 2;
    require(samples <= model.size(), "a destination longer than the output");
    for (std::size_t i = 0; i < samples; ++i) {
        const auto s = static_cast<std::int16_t>((dst[56 + 2 * i] << 8) | dst[57 + 2 * i]);
        if (s != model[i]) violated("a destination sample that differs from the model");
    }
    ++counts.modelled;
}

}  // namespace
}  // namespace vaultrine::testing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vaultrine::testing::run(data, size);
    return 0;
}
