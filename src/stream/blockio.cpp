// Block input and output: one file call per block, samples big-endian in the
// files and native in the rings.
#include <bit>
#include <cstring>

#include "kernel/entry.h"
#include "stream/state.h"

namespace vaultrine {

// Every sample of the job passes here twice: built for AVX2 too, chosen
// when the program loads.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void swapsamples(std::int16_t* at, std::int32_t count) {
    if constexpr (std::endian::native == std::endian::little) {
        auto* u = reinterpret_cast<std::uint16_t*>(at);
        for (std::int32_t i = 0; i < count; ++i) u[i] = static_cast<std::uint16_t>((u[i] << 8) | (u[i] >> 8));
    }
}

namespace {

void clearsamples(std::int16_t* at, std::int32_t count) {
    std::memset(at, 0, static_cast<std::size_t>(count) * sizeof(std::int16_t));
}

}  // namespace

std::int32_t read(worker& w, std::int32_t n) {
    std::int16_t* half = w.readhalf();
    if (w.p.testmode != 0) {
        clearsamples(half, n >> 1);
        return 0;
    }
    if (w.os.Read(w.fh, half, n) < n) return 1;
    swapsamples(half, n >> 1);
    return 0;
}

std::int32_t write(worker& w, std::int32_t n) {
    w.writestat("Writing", MSG);
    std::int16_t* half = w.outbuf + (w.bc != 0 ? 0 : w.outhalf());
    const std::int32_t bytes = w.p.stereoout != 0 ? 2 * n : n;
    // The half is cleared right after, so it can be turned to file order in place.
    swapsamples(half, bytes >> 1);
    const std::int32_t put = w.os.Write(w.f, half, bytes);
    clearsamples(half, w.outhalf());
    return put == -1 ? 1 : 0;
}

void dozeroinbuf(worker& w) {
    w.bc = w.bc == 0 ? 1 : 0;
    w.writestat("Reading", CLOCK);
    clearsamples(w.readhalf(), w.inhalf());
    process(w);
    w.x = w.p.stereoin != 0 ? (w.y >> 1) : w.y;
}

}  // namespace vaultrine
