// The job file: one parameter block, the destination header, the echo list.
//
//   offset 0    676 bytes       parameter block (jobparams)
//   offset 676  54 bytes        destination header, written to the output as is
//   offset 730  8 + 16 x count  "VEL1", count, count echo taps
//
// Everything in the file is big-endian. This header is the one place the
// layout lives: the worker decodes with it and controllers encode with it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vaultrine {

inline constexpr char jobfilename[] = "Vaultrine.temp";
inline constexpr char sharedfilename[] = "Vaultrine.shm";

inline constexpr std::int32_t JOBPARAMS = 676;  // bytes of the parameter block
inline constexpr std::int32_t AIFFZ = 54;       // bytes of the destination header
inline constexpr std::int32_t ECHOTAP = 16;     // bytes of one echo list entry
inline constexpr std::int32_t NAMELEN = 300;    // bytes of srcname and dstname, NUL included
inline constexpr char jobmagic[4] = {'V', 'T', 'F', '1'};
inline constexpr char listmagic[4] = {'V', 'E', 'L', '1'};

// The parameter block, decoded to native values.
struct jobparams {
    char magic[4];
    std::int32_t testmode;    // not 0: no source; the input is silence with a test burst
    std::int32_t tail;        // 1: ring-out after the input
    std::int32_t feedback;    // percent; 0 selects the plain kernel
    std::int32_t dry;         // percent of the input in the output
    std::int32_t stereoout;   // 0 or 1
    std::int32_t stereoin;    // 0 or 1
    std::int32_t cross;       // percent of the other channel in each network input
    std::int32_t separate;    // not 0: stereo channels kept apart
    std::int32_t datalen;     // bytes of source sample data
    std::int32_t dataoffset;  // where the sample data starts in the source
    float damp;               // low-pass coefficient in front of the taps
    float dcdiv;              // divisor of the DC estimate (feedback kernel)
    std::uint8_t reserved[16];
    char srcname[NAMELEN];
    char dstname[NAMELEN];
    std::uint32_t msgbuf;  // byte offset of the message buffer in the shared file
    std::uint32_t status;  // byte offset of the status record in the shared file
};

// One echo list entry. Delays count samples of the output ring.
struct echotap {
    std::int32_t ldelay;
    float lgain;
    std::int32_t rdelay;
    float rgain;
};

// Big-endian fields.
inline std::uint32_t getbe32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
           std::uint32_t{at[3]};
}
inline void putbe32(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 24);
    at[1] = static_cast<std::uint8_t>(v >> 16);
    at[2] = static_cast<std::uint8_t>(v >> 8);
    at[3] = static_cast<std::uint8_t>(v);
}
inline std::int32_t getbeint(const std::uint8_t* at) { return static_cast<std::int32_t>(getbe32(at)); }
inline float getbefloat(const std::uint8_t* at) {
    const std::uint32_t bits = getbe32(at);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
inline void putbefloat(std::uint8_t* at, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    putbe32(at, bits);
}

jobparams decodeparams(const std::uint8_t (&raw)[JOBPARAMS]);
void encodeparams(const jobparams& p, std::uint8_t (&raw)[JOBPARAMS]);

echotap decodetap(const std::uint8_t* raw);
void encodetap(const echotap& t, std::uint8_t* raw);

// A whole job file, for controllers.
std::vector<std::uint8_t> encodejob(const jobparams& p, const std::array<std::uint8_t, AIFFZ>& header,
                                    const std::vector<echotap>& taps);

}  // namespace vaultrine
