/*
 * Finds the bytes that libsndfile puts before and after the 16-bit samples of a file, and the
 * samples' byte order, by letting it write to memory. layoutfor first writes a few known samples
 * in full and checks that a dry run of the same length, with the samples put in by hand, gives an
 * identical file. Only then does a second dry run produce the layout for the real length. Whatever
 * does not fit this model ends in nullopt.
 */
#include "cli/streamlayout.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>

#include "cli/formats.h"

namespace vaultrine::cli {

namespace {

// A file in memory that keeps everything but the samples: writes that come
// from `zeros` stand for samples and only move the position.
struct dryfile {
    // Indexed by file offset. `end` is the file's length with the samples counted in, so it can
    // exceed bytes.size().
    std::vector<std::uint8_t> bytes;
    sf_count_t at = 0;
    sf_count_t end = 0;
    // Null means that every write is stored, as the probe in layoutfor needs.
    const std::uint8_t* zeros = nullptr;
    std::size_t zerosize = 0;
    sf_count_t samplesfrom = -1;
    sf_count_t samplesto = -1;
    bool mixed = false;  // samples out of order, or other bytes among them
};

sf_count_t drylength(void* u) { return static_cast<dryfile*>(u)->end; }

// A seek past the end is allowed and leaves the length alone; only a write moves `end`. A negative
// target fails and keeps the position.
sf_count_t dryseek(sf_count_t offset, int whence, void* u) {
    auto* f = static_cast<dryfile*>(u);
    sf_count_t to = offset;
    if (whence == SEEK_CUR) to = f->at + offset;
    if (whence == SEEK_END) to = f->end + offset;
    if (to < 0) return -1;
    f->at = to;
    return to;
}

// Offsets that were never stored, such as the skipped samples, read as zeros; at or past the end
// the count is 0.
sf_count_t dryread(void* ptr, sf_count_t count, void* u) {
    auto* f = static_cast<dryfile*>(u);
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, f->end - f->at));
    auto* out = static_cast<std::uint8_t*>(ptr);
    for (sf_count_t i = 0; i < n; ++i) {
        const auto p = static_cast<std::size_t>(f->at + i);
        out[i] = p < f->bytes.size() ? f->bytes[p] : 0;
    }
    f->at += n;
    return n;
}

sf_count_t drywrite(const void* ptr, sf_count_t count, void* u) {
    auto* f = static_cast<dryfile*>(u);
    const auto* from = static_cast<const std::uint8_t*>(ptr);
    // Samples are known by their address, not their value, so a header full of zeros is still
    // stored. This relies on raw writes arriving with the caller's own pointer; a copy would be
    // stored as other bytes, and dryrun would then find no samples and give up.
    if (f->zeros != nullptr && from >= f->zeros && from < f->zeros + f->zerosize) {
        if (f->samplesfrom < 0) {
            f->samplesfrom = f->at;
        } else if (f->at != f->samplesto) {
            f->mixed = true;
        }
        f->samplesto = f->at + count;
    } else {
        // Only a real overlap counts. With samples at 44 to 56, rewriting bytes 0 to 44 passes,
        // while 8 bytes written at 40 set `mixed`.
        if (f->samplesfrom >= 0 && f->at < f->samplesto && f->at + count > f->samplesfrom) f->mixed = true;
        const auto upto = static_cast<std::size_t>(f->at + count);
        if (f->bytes.size() < upto) f->bytes.resize(upto);
        std::memcpy(f->bytes.data() + f->at, from, static_cast<std::size_t>(count));
    }
    f->at += count;
    // A header rewritten at the start moves the position back, so the length must not follow it
    // down.
    f->end = std::max(f->end, f->at);
    return count;
}

sf_count_t drytell(void* u) { return static_cast<dryfile*>(u)->at; }

SF_VIRTUAL_IO dryio = {drylength, dryseek, dryread, drywrite, drytell};

// `f` must outlive the handle, which calls back into it until sf_close. Tags are set before any
// sample is written, so that they can still go into the header; one that is refused is passed
// over.
SNDFILE* openfor(dryfile& f, int format, int channels, int rate, const std::vector<tag>& tags) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    const std::lock_guard<std::mutex> held(sfopening());
    SNDFILE* s = sf_open_virtual(&dryio, SFM_WRITE, &info, &f);
    if (s != nullptr) {
        for (const tag& t : tags) sf_set_string(s, t.id, t.text.c_str());
    }
    return s;
}

// What libsndfile makes of `frames` frames it is handed as raw words.
std::optional<streamlayout> dryrun(int format, int channels, int rate, const std::vector<tag>& tags,
                                   std::int64_t frames) {
    const std::int64_t framebytes = 2 * std::int64_t{channels};
    // Whole frames only, at least one and at most 1 MiB: with 6 channels a frame is 12 bytes and
    // the limit comes to 1048572.
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(
        std::clamp<std::int64_t>(frames * framebytes, framebytes, std::int64_t{1} << 20) / framebytes * framebytes));
    dryfile f;
    f.zeros = zeros.data();
    f.zerosize = zeros.size();
    SNDFILE* s = openfor(f, format, channels, rate, tags);
    if (s == nullptr) return std::nullopt;
    bool ok = true;
    for (std::int64_t left = frames * framebytes; left > 0 && ok;) {
        const auto now = static_cast<sf_count_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(zeros.size())));
        ok = sf_write_raw(s, zeros.data(), now) == now;
        left -= now;
    }
    // sf_close stands first so that the handle is released even after a failed write. It also
    // completes the file, so `f` is not read before it.
    if (sf_close(s) != 0 || !ok || f.mixed) return std::nullopt;
    // With no frames no sample write marks the place, so everything written counts as header and
    // the trail stays empty.
    if (frames == 0) f.samplesfrom = f.samplesto = static_cast<sf_count_t>(f.bytes.size());
    if (f.samplesto - f.samplesfrom != frames * framebytes) return std::nullopt;
    // The header ends where the samples begin; it must all have been written.
    if (static_cast<sf_count_t>(f.bytes.size()) < f.samplesfrom) return std::nullopt;
    streamlayout out;
    out.head.assign(f.bytes.begin(), f.bytes.begin() + f.samplesfrom);
    if (static_cast<sf_count_t>(f.bytes.size()) > f.samplesto) out.trail.assign(f.bytes.begin() + f.samplesto, f.bytes.end());
    if (f.end != f.samplesto + static_cast<sf_count_t>(out.trail.size())) return std::nullopt;
    return out;
}

// Shifts give the same bytes on any host: 0x8123 becomes 81 23 big-endian and 23 81 little-endian.
void putwords(const std::int16_t* samples, std::size_t count, bool bigendian, std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto w = static_cast<std::uint16_t>(samples[i]);
        const auto hi = static_cast<std::uint8_t>(w >> 8);
        const auto lo = static_cast<std::uint8_t>(w & 0xFF);
        out.push_back(bigendian ? hi : lo);
        out.push_back(bigendian ? lo : hi);
    }
}

}  // namespace

std::optional<streamlayout> layoutfor(int format, int channels, int rate, const std::vector<tag>& tags,
                                      std::int64_t frames) {
    // A header kept beside the file is made by name, never in memory.
    const audioformat* row = formatof(format);
    if ((format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16 || (row != nullptr && row->resourcefork) || channels < 1 ||
        frames < 0) {
        return std::nullopt;
    }
    // A probe through libsndfile's own writer, against the same laid out:
    // words of distinct bytes, so that either byte order shows.
    constexpr std::int64_t PROBE = 3;
    std::vector<std::int16_t> probe(static_cast<std::size_t>(PROBE * channels));
    for (std::size_t i = 0; i < probe.size(); ++i) probe[i] = static_cast<std::int16_t>(0x8123 + 0x1F37 * i);
    dryfile written;
    SNDFILE* s = openfor(written, format, channels, rate, tags);
    if (s == nullptr) return std::nullopt;
    const bool wrote = sf_writef_short(s, probe.data(), PROBE) == PROBE;
    if (sf_close(s) != 0 || !wrote) return std::nullopt;
    std::optional<streamlayout> small = dryrun(format, channels, rate, tags, PROBE);
    if (!small) return std::nullopt;
    std::optional<bool> order;
    // The whole file must match, not just the samples, so padding or a header that depends on the
    // sample values leaves `order` empty.
    for (const bool bigendian : {false, true}) {
        std::vector<std::uint8_t> laid = small->head;
        putwords(probe.data(), probe.size(), bigendian, laid);
        laid.insert(laid.end(), small->trail.begin(), small->trail.end());
        if (laid == written.bytes) order = bigendian;
    }
    if (!order) return std::nullopt;
    // The header can hold lengths, so it is made anew for the real frame count. A run on zeros
    // cannot show the byte order, which is carried over from the probe.
    std::optional<streamlayout> out = dryrun(format, channels, rate, tags, frames);
    if (out) out->bigendian = *order;
    return out;
}

}  // namespace vaultrine::cli
