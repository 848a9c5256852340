// Which kernel runs: the fast one of the best instruction set the machine
// has, wherever its preconditions hold; the reference everywhere else.
#include <atomic>

#include "kernel/fast.h"
#include "kernel/kernel.h"
#include "kernel/layouts.h"

namespace vaultrine::kernel {

namespace {

using kernelfn = void (*)(const jobparams&, const echotap*, std::int32_t, const rings&, state&, scratch&);
using feedbackfn = bool (*)(const jobparams&, const echotap*, std::int32_t, const rings&, state&, scratch&);

// The vector paths are asked of the processor at run time; on another architecture both fall to
// the default and are refused.
bool supports(path p) {
    switch (p) {
        case path::reference:
        case path::baseline:
            return true;
#if defined(__x86_64__)
        case path::avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        // All five are required: fastcore.h adds 16-bit lanes in 512-bit registers (avx512bw) and
        // narrows 256-bit ones (avx512vl), so avx512f alone could meet an illegal instruction.
        case path::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("fma");
#else
        default:
            return false;
#endif
    }
    return false;
}

// Widest first. Baseline is always supported, so the reference becomes the choice only through
// usepath.
path best() {
    for (path p : {path::avx512, path::avx2, path::baseline}) {
        if (supports(p)) return p;
    }
    return path::reference;
}

// Relaxed order is enough for this shared choice: no other data is published with the value.
std::atomic<path> chosen{best()};

using scatterfn = void (*)(const jobparams&, const echotap*, std::int32_t, const stretch&, state&, scratch&);
using finishfn = void (*)(const jobparams&, const stretch&, const std::int16_t*, std::int32_t);
using dcstepfn = bool (*)(float);

bool dividesalways(float) { return false; }

void scatterreference(const jobparams& p, const echotap* e, std::int32_t noe, const stretch& t, state& s, scratch&) {
    scatterplain(p, e, noe, t, s);
}

// The kernels of a path; the readable ones for the reference.
struct fastkernels {
    kernelfn plain;
    feedbackfn feedback;
    scatterfn scatter;
    finishfn finish;
    dcstepfn reciprocaldcstep;
};

fastkernels kernelsfor(path p) {
    switch (p) {
        case path::baseline:
            return {baseline::plain, baseline::feedback, baseline::scatter, baseline::finish, baseline::reciprocaldcstep};
#if defined(__x86_64__)
        case path::avx2:
            return {avx2::plain, avx2::feedback, avx2::scatter, avx2::finish, avx2::reciprocaldcstep};
        case path::avx512:
            return {avx512::plain, avx512::feedback, avx512::scatter, avx512::finish, avx512::reciprocaldcstep};
#endif
        // Null for plain and feedback: run must turn the reference away before it calls through
        // them.
        default:
            return {nullptr, nullptr, scatterreference, finishplain, dividesalways};
    }
}

// The fast kernels rely on every tap landing within the next block.
bool delaysinblock(const echotap* e, std::int32_t noe, std::int32_t bl) {
    if (noe <= 0) return false;
    for (std::int32_t j = 0; j < noe; ++j) {
        // With bl 1024 a delay of 1023 passes and 1024 fails.
        if (e[j].ldelay < 0 || e[j].ldelay >= bl || e[j].rdelay < 0 || e[j].rdelay >= bl) return false;
    }
    return true;
}

}  // namespace

const char* nameof(path p) {
    switch (p) {
        case path::reference:
            return "reference";
        case path::baseline:
            return "baseline";
        case path::avx2:
            return "avx2";
        case path::avx512:
            return "avx512";
    }
    return "?";
}

std::vector<path> availablepaths() {
    std::vector<path> out;
    for (path p : {path::reference, path::baseline, path::avx2, path::avx512}) {
        if (supports(p)) out.push_back(p);
    }
    return out;
}

// A refused path leaves the earlier choice in force.
bool usepath(path p) {
    if (!supports(p)) return false;
    chosen.store(p, std::memory_order_relaxed);
    return true;
}

path currentpath() { return chosen.load(std::memory_order_relaxed); }

// Depends on the job alone, not on the chosen path, so a buffer sized here still fits after
// usepath switches.
std::size_t scratchbytes(const jobparams& p) { return p.feedback == 0 ? PLAINSCRATCH : FEEDBACKSCRATCH; }

void run(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s, scratch& x) {
    // Read once, so that the test and the table agree even if usepath runs on another thread
    // meanwhile.
    const path use = currentpath();
    if (use != path::reference && r.bl >= 2 && delaysinblock(e, noe, r.bl)) {
        const fastkernels fast = kernelsfor(use);
        if (p.feedback == 0) {
            fast.plain(p, e, noe, r, s, x);
            return;
        }
        // A refusal comes before any output or state is touched, so the reference can start from
        // the same input. With 300 taps, over the 256 that sortedentries takes, chunkplan gives 0
        // and this returns false.
        if (fast.feedback(p, e, noe, r, s, x)) return;
    }
    reference(p, e, noe, r, s);
}

bool reciprocaldcstep(float dcdiv) { return kernelsfor(currentpath()).reciprocaldcstep(dcdiv); }

// Unlike run, this tests neither delays nor block length and has no fallback: the caller must keep
// the preconditions.
void scatter(const jobparams& p, const echotap* e, std::int32_t noe, const stretch& t, state& s, scratch& x) {
    kernelsfor(currentpath()).scatter(p, e, noe, t, s, x);
}

// In the fast kernels the carry is added before the dry mix and the late taps after it.
void finish(const jobparams& p, const stretch& t, const std::int16_t* carry, std::int32_t carryframes) {
    kernelsfor(currentpath()).finish(p, t, carry, carryframes);
}

}  // namespace vaultrine::kernel
