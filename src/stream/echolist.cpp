// Loading the echo list and deriving the ring geometry from its last tap.
#include <cstring>

#include "stream/state.h"

namespace vaultrine {

namespace {

inline constexpr std::int32_t MAXDELAYLIMIT = 1 << 28;  // keeps every ring size within 32 bits

echotap* refuse(worker& w, const char* text) {
    if (w.e != nullptr) w.os.freevec(w.e);
    w.e = nullptr;
    if (text != nullptr) w.error(text);
    return nullptr;
}

// Bytes from the current position of fh to the end of the file, or -1.
std::int32_t bytesleft(worker& w) {
    const std::int32_t here = w.os.Seek(w.fh, 0, host::OFFSET_END);
    if (here < 0) return -1;
    const std::int32_t end = w.os.Seek(w.fh, here, host::OFFSET_BEGINNING);
    return end < here ? -1 : end - here;
}

}  // namespace

echotap* loadelist(worker& w) {
    std::uint8_t word[4];
    if (w.os.Read(w.fh, word, 4) != 4 || std::memcmp(word, listmagic, 4) != 0) {
        return refuse(w, "Not a Vaultrine echo-list v1!");
    }

    if (w.os.Read(w.fh, word, 4) != 4) return refuse(w, "Bad echo-list!");
    w.noe = getbeint(word);
    if (w.noe < 1) return refuse(w, "Bad echo-list!");
    // Checked before allocating, so a short file cannot ask for gigabytes.
    const std::int32_t left = bytesleft(w);
    if (left < 0 || left / ECHOTAP < w.noe) return refuse(w, "Bad echo-list!");

    const std::int32_t bytes = w.noe * ECHOTAP;
    w.e = static_cast<echotap*>(w.os.allocvec(static_cast<std::size_t>(bytes), host::MEMF_PUBLIC));
    if (w.e == nullptr) return refuse(w, "Out of memory!");
    if (w.os.Read(w.fh, w.e, bytes) != bytes) return refuse(w, "Bad echo-list!");
    static_assert(sizeof(echotap) == ECHOTAP);
    for (std::int32_t j = 0; j < w.noe; ++j) {
        std::uint8_t raw[ECHOTAP];
        std::memcpy(raw, &w.e[j], ECHOTAP);
        w.e[j] = decodetap(raw);
    }

    const echotap& last = w.e[w.noe - 1];
    const std::int32_t m = last.ldelay > last.rdelay ? last.ldelay : last.rdelay;
    if (m == 0) return refuse(w, nullptr);  // refused without a message
    if (m < 0 || m >= MAXDELAYLIMIT) return refuse(w, "Bad echo-list!");

    // bl is the smallest power of two above m.
    w.x = 1 << 30;
    while ((m & w.x) == 0) w.x >>= 1;
    w.bl = 2 * w.x;
    w.blb = 4 * w.x;

    for (std::int32_t j = 0; j < w.noe; ++j) {
        const echotap& t = w.e[j];
        if (t.ldelay < 0 || t.ldelay >= w.bl || t.rdelay < 0 || t.rdelay >= w.bl) {
            return refuse(w, "Bad echo-list!");
        }
    }
    return w.e;
}

}  // namespace vaultrine
