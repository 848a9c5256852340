#include "cli/audio.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "cli/failure.h"

namespace vaultrine::cli {

namespace fs = std::filesystem;

namespace {

struct closer {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using sndfile = std::unique_ptr<SNDFILE, closer>;

constexpr std::int64_t CHUNK = 8192;  // frames per read or write

std::string formatname(int format) {
    SF_FORMAT_INFO major{}, sub{};
    major.format = format & SF_FORMAT_TYPEMASK;
    sub.format = format & SF_FORMAT_SUBMASK;
    std::string out;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name) out = major.name;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name) {
        out += std::string(out.empty() ? "" : ", ") + sub.name;
    }
    return out;
}

std::uint32_t be32(const unsigned char* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}
std::uint32_t be16(const unsigned char* at) { return (std::uint32_t{at[0]} << 8) | at[1]; }

std::int16_t rounded16(int v) {
    const std::int64_t r = (static_cast<std::int64_t>(v) + 32768) >> 16;
    return static_cast<std::int16_t>(std::min<std::int64_t>(r, 32767));
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

}  // namespace

inputfile probeinput(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) throw failure(EXIT_INPUT, "cannot read " + file.string() + ": no such file");
    if (fs::is_directory(file, ec)) throw failure(EXIT_INPUT, "cannot read " + file.string() + ": a directory");
    SF_INFO info{};
    sndfile f(sf_open(file.c_str(), SFM_READ, &info));
    if (!f) throw failure(EXIT_INPUT, "cannot read " + file.string() + ": " + sf_strerror(nullptr));
    inputfile in;
    in.path = file;
    in.channels = info.channels;
    in.rate = info.samplerate;
    in.frames = info.frames;
    in.formatname = formatname(info.format);
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
        case SF_FORMAT_ALAC_20:
        case SF_FORMAT_ALAC_24:
        case SF_FORMAT_ALAC_32: in.finer = true; break;
        default: break;
    }
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 &&
        in.channels >= 1 && in.channels <= 2) {
        in.sampleoffset = aiffsamples(file, in.channels, in.frames);
    }
    return in;
}

std::optional<std::int64_t> aiffsamples(const fs::path& file, int channels, std::int64_t frames) {
    std::ifstream in(file, std::ios::binary);
    unsigned char form[12];
    if (!in.read(reinterpret_cast<char*>(form), 12) || std::memcmp(form, "FORM", 4) != 0) return std::nullopt;
    const bool aifc = std::memcmp(form + 8, "AIFC", 4) == 0;
    if (!aifc && std::memcmp(form + 8, "AIFF", 4) != 0) return std::nullopt;
    const std::int64_t filesize = static_cast<std::int64_t>(fs::file_size(file));
    bool comm = false;
    std::optional<std::int64_t> samples;
    std::int64_t soundbytes = 0;
    std::int64_t at = 12;
    while (at + 8 <= filesize) {
        unsigned char head[8];
        in.seekg(at);
        if (!in.read(reinterpret_cast<char*>(head), 8)) break;
        const std::int64_t size = be32(head + 4);
        if (std::memcmp(head, "COMM", 4) == 0) {
            unsigned char c[22] = {};
            if (size < 18 || !in.read(reinterpret_cast<char*>(c), std::min<std::int64_t>(size, 22))) return std::nullopt;
            if (static_cast<int>(be16(c)) != channels || be32(c + 2) != frames || be16(c + 6) != 16) return std::nullopt;
            // AIFC: only uncompressed big-endian samples ('sowt' is little-endian).
            if (aifc && (size < 22 || (std::memcmp(c + 18, "NONE", 4) != 0 && std::memcmp(c + 18, "twos", 4) != 0))) {
                return std::nullopt;
            }
            comm = true;
        } else if (std::memcmp(head, "SSND", 4) == 0) {
            unsigned char s[8];
            if (size < 8 || !in.read(reinterpret_cast<char*>(s), 8)) return std::nullopt;
            const std::int64_t offset = be32(s);
            samples = at + 16 + offset;
            soundbytes = std::min(size, filesize - at - 8) - 8 - offset;
        }
        at += 8 + size + (size & 1);
    }
    if (!comm || !samples || soundbytes < frames * channels * 2) return std::nullopt;
    return samples;
}

bool writeraw(const inputfile& in, const fs::path& raw, const stopcheck& stop) {
    SF_INFO info{};
    sndfile f(sf_open(in.path.c_str(), SFM_READ, &info));
    if (!f) throw failure(EXIT_INPUT, "cannot read " + in.path.string() + ": " + sf_strerror(nullptr));
    sf_command(f.get(), SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_TRUE);
    sf_command(f.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    std::ofstream out(raw, std::ios::binary);
    if (!out) throw failure(EXIT_OUTPUT, "cannot write " + raw.string());
    std::vector<int> buf(static_cast<std::size_t>(CHUNK * info.channels));
    std::vector<unsigned char> bytes(buf.size() * 2);
    std::int64_t left = in.frames;
    while (left > 0) {
        if (stop()) return false;
        const sf_count_t got = sf_readf_int(f.get(), buf.data(), std::min(CHUNK, left));
        if (got <= 0) {
            throw failure(EXIT_INPUT, "cannot read " + in.path.string() + " to its end: " + sf_strerror(f.get()));
        }
        const std::size_t n = static_cast<std::size_t>(got * info.channels);
        for (std::size_t i = 0; i < n; ++i) {
            const auto s = static_cast<std::uint16_t>(rounded16(buf[i]));
            bytes[2 * i] = static_cast<unsigned char>(s >> 8);
            bytes[2 * i + 1] = static_cast<unsigned char>(s);
        }
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(2 * n));
        left -= got;
    }
    out.close();
    if (!out) throw failure(EXIT_OUTPUT, "cannot write " + raw.string() + " (is the temporary directory full?)");
    return true;
}

outputformat formatfor(const fs::path& output, int channels, int rate) {
    const std::string ext = lower(output.extension().string());
    outputformat f;
    struct known {
        const char* ext;
        int format;
    };
    static const known table[] = {
        {".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},     {".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {".ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},     {".oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {".opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},      {".mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
        {".aifc", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},   {".caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},
        {".w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},     {".rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
        {".au", SF_FORMAT_AU | SF_FORMAT_PCM_16},       {".snd", SF_FORMAT_AU | SF_FORMAT_PCM_16},
    };
    if (ext == ".aiff" || ext == ".aif") {
        f.direct = true;
        f.name = "AIFF, 16-bit PCM";
        return f;
    }
    for (const known& k : table) {
        if (ext == k.ext) f.format = k.format;
    }
    if (f.format == 0) {
        // Any other format libsndfile writes, as 16-bit PCM.
        int count = 0;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
        for (int i = 0; i < count && f.format == 0; ++i) {
            SF_FORMAT_INFO info{};
            info.format = i;
            if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 && info.extension &&
                ext == std::string(".") + info.extension) {
                f.format = info.format | SF_FORMAT_PCM_16;
            }
        }
    }
    if (f.format == 0) {
        throw failure(EXIT_OUTPUT, "cannot tell a format from the extension of " + output.string() +
                                       " (use .wav, .aiff, .flac, .ogg, ...)");
    }
    SF_INFO check{};
    check.channels = channels;
    check.samplerate = rate;
    check.format = f.format;
    f.name = formatname(f.format);
    if (!sf_format_check(&check)) {
        throw failure(EXIT_OUTPUT, f.name + " cannot hold " + std::to_string(channels) + " channel(s) at " +
                                       std::to_string(rate) + " Hz (" + output.string() + ")");
    }
    return f;
}

bool convertaiff(const fs::path& aiff, const fs::path& out, const outputformat& f, const stopcheck& stop) {
    SF_INFO info{};
    sndfile in(sf_open(aiff.c_str(), SFM_READ, &info));
    if (!in) throw failure(EXIT_WORKER, "cannot read the worker's output: " + std::string(sf_strerror(nullptr)));
    SF_INFO outinfo{};
    outinfo.channels = info.channels;
    outinfo.samplerate = info.samplerate;
    outinfo.format = f.format;
    sndfile o(sf_open(out.c_str(), SFM_WRITE, &outinfo));
    if (!o) throw failure(EXIT_OUTPUT, "cannot write " + out.string() + ": " + sf_strerror(nullptr));
    std::vector<short> buf(static_cast<std::size_t>(CHUNK * info.channels));
    for (;;) {
        if (stop()) return false;
        const sf_count_t got = sf_readf_short(in.get(), buf.data(), CHUNK);
        if (got <= 0) break;
        if (sf_writef_short(o.get(), buf.data(), got) != got) {
            throw failure(EXIT_OUTPUT, "cannot write " + out.string() + ": " + sf_strerror(o.get()));
        }
    }
    if (sf_close(o.release()) != 0) throw failure(EXIT_OUTPUT, "cannot write " + out.string());
    return true;
}

void readframes(const fs::path& file,
                const std::function<void(const std::int16_t* samples, std::int64_t frames, int channels)>& take) {
    SF_INFO info{};
    sndfile f(sf_open(file.c_str(), SFM_READ, &info));
    if (!f) throw failure(EXIT_INPUT, "cannot read " + file.string() + ": " + sf_strerror(nullptr));
    sf_command(f.get(), SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_TRUE);
    std::vector<short> buf(static_cast<std::size_t>(CHUNK * info.channels));
    for (;;) {
        const sf_count_t got = sf_readf_short(f.get(), buf.data(), CHUNK);
        if (got <= 0) break;
        take(buf.data(), got, info.channels);
    }
}

}  // namespace vaultrine::cli
