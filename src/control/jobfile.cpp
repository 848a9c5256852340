/*
 * Converts a job between native structs and the big-endian bytes of the job file, in both
 * directions. One offset table serves decodeparams and encodeparams, so reader and writer cannot
 * drift apart. encodejob builds on encodeparams and encodetap to lay out a complete file in
 * memory. Nothing here checks values; runworker does that after decoding.
 */
#include "control/jobfile.h"

namespace vaultrine {

namespace {

// Field offsets of the parameter block.
enum : int {
    // Offset 0 holds the magic, which is copied without an entry here. Each offset is the previous
    // one plus that field's size: the names start at 68 and 368, each 300 bytes long, so the
    // message buffer offset stands at 668.
    OFF_TESTMODE = 4,
    OFF_TAIL = 8,
    OFF_FEEDBACK = 12,
    OFF_DRY = 16,
    OFF_STEREOOUT = 20,
    OFF_STEREOIN = 24,
    OFF_CROSS = 28,
    OFF_SEPARATE = 32,
    OFF_DATALEN = 36,
    OFF_DATAOFFSET = 40,
    OFF_DAMP = 44,
    OFF_DCDIV = 48,
    OFF_RESERVED = 52,
    OFF_SRCNAME = 68,
    OFF_DSTNAME = 368,
    OFF_MSGBUF = 668,
    OFF_STATUS = 672,
};
// Ties the table's end to the block size: 672 + 4 = 676. It does not notice a wrong offset in the
// middle.
static_assert(OFF_STATUS + 4 == JOBPARAMS);

}  // namespace

// Expects the magic to have been compared already. The name fields are copied whole and may lack a
// NUL, so they must be checked before use as strings.
jobparams decodeparams(const std::uint8_t (&raw)[JOBPARAMS]) {
    jobparams p{};
    std::memcpy(p.magic, raw, 4);
    p.testmode = getbeint(raw + OFF_TESTMODE);
    p.tail = getbeint(raw + OFF_TAIL);
    p.feedback = getbeint(raw + OFF_FEEDBACK);
    p.dry = getbeint(raw + OFF_DRY);
    p.stereoout = getbeint(raw + OFF_STEREOOUT);
    p.stereoin = getbeint(raw + OFF_STEREOIN);
    p.cross = getbeint(raw + OFF_CROSS);
    p.separate = getbeint(raw + OFF_SEPARATE);
    p.datalen = getbeint(raw + OFF_DATALEN);
    p.dataoffset = getbeint(raw + OFF_DATAOFFSET);
    p.damp = getbefloat(raw + OFF_DAMP);
    p.dcdiv = getbefloat(raw + OFF_DCDIV);
    std::memcpy(p.reserved, raw + OFF_RESERVED, sizeof p.reserved);
    std::memcpy(p.srcname, raw + OFF_SRCNAME, NAMELEN);
    std::memcpy(p.dstname, raw + OFF_DSTNAME, NAMELEN);
    p.msgbuf = getbe32(raw + OFF_MSGBUF);
    p.status = getbe32(raw + OFF_STATUS);
    return p;
}

// Must stay the mirror of decodeparams: a field added to one needs the same offset and type in the
// other. The casts to unsigned keep the bit pattern, so -1 is written as FF FF FF FF and decodes
// to -1 again.
void encodeparams(const jobparams& p, std::uint8_t (&raw)[JOBPARAMS]) {
    std::memcpy(raw, p.magic, 4);
    putbe32(raw + OFF_TESTMODE, static_cast<std::uint32_t>(p.testmode));
    putbe32(raw + OFF_TAIL, static_cast<std::uint32_t>(p.tail));
    putbe32(raw + OFF_FEEDBACK, static_cast<std::uint32_t>(p.feedback));
    putbe32(raw + OFF_DRY, static_cast<std::uint32_t>(p.dry));
    putbe32(raw + OFF_STEREOOUT, static_cast<std::uint32_t>(p.stereoout));
    putbe32(raw + OFF_STEREOIN, static_cast<std::uint32_t>(p.stereoin));
    putbe32(raw + OFF_CROSS, static_cast<std::uint32_t>(p.cross));
    putbe32(raw + OFF_SEPARATE, static_cast<std::uint32_t>(p.separate));
    putbe32(raw + OFF_DATALEN, static_cast<std::uint32_t>(p.datalen));
    putbe32(raw + OFF_DATAOFFSET, static_cast<std::uint32_t>(p.dataoffset));
    putbefloat(raw + OFF_DAMP, p.damp);
    putbefloat(raw + OFF_DCDIV, p.dcdiv);
    std::memcpy(raw + OFF_RESERVED, p.reserved, sizeof p.reserved);
    std::memcpy(raw + OFF_SRCNAME, p.srcname, NAMELEN);
    std::memcpy(raw + OFF_DSTNAME, p.dstname, NAMELEN);
    putbe32(raw + OFF_MSGBUF, p.msgbuf);
    putbe32(raw + OFF_STATUS, p.status);
}

// Reads ECHOTAP bytes; the initializers are positional, so they must follow the member order of
// echotap.
echotap decodetap(const std::uint8_t* raw) {
    return {getbeint(raw), getbefloat(raw + 4), getbeint(raw + 8), getbefloat(raw + 12)};
}

void encodetap(const echotap& t, std::uint8_t* raw) {
    putbe32(raw, static_cast<std::uint32_t>(t.ldelay));
    putbefloat(raw + 4, t.lgain);
    putbe32(raw + 8, static_cast<std::uint32_t>(t.rdelay));
    putbefloat(raw + 12, t.rgain);
}

std::vector<std::uint8_t> encodejob(const jobparams& p, const std::array<std::uint8_t, AIFFZ>& header,
                                    const std::vector<echotap>& taps) {
    // The 8 is the list magic plus the count. Two taps give 676 + 54 + 8 + 32 = 770 bytes, the
    // second tap starting at 754.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(JOBPARAMS + AIFFZ + 8) + taps.size() * ECHOTAP);
    std::uint8_t block[JOBPARAMS];
    encodeparams(p, block);
    std::memcpy(out.data(), block, JOBPARAMS);
    std::memcpy(out.data() + JOBPARAMS, header.data(), AIFFZ);
    std::uint8_t* list = out.data() + JOBPARAMS + AIFFZ;
    std::memcpy(list, listmagic, 4);
    putbe32(list + 4, static_cast<std::uint32_t>(taps.size()));
    for (std::size_t j = 0; j < taps.size(); ++j) encodetap(taps[j], list + 8 + j * ECHOTAP);
    return out;
}

}  // namespace vaultrine
