#include "cli/formats.h"

#include <sndfile.h>

#include <algorithm>

namespace vaultrine::cli {

namespace {

// Where RIFF's, AIFF's and AU's 32-bit sizes end, headers included.
constexpr std::int64_t FOURGIB = (std::int64_t{1} << 32) - 1024;

std::vector<audioformat> rows() {
    std::vector<audioformat> t;
    const auto row = [&t](std::string_view name, std::vector<std::string_view> extensions, std::string_view libraryname,
                          std::string_view description, int major, int codec = SF_FORMAT_PCM_16) -> audioformat& {
        audioformat& f = t.emplace_back();
        f.name = name;
        f.extensions = std::move(extensions);
        f.libraryname = libraryname;
        f.description = description;
        f.major = major;
        f.codec = codec;
        return f;
    };
    {
        audioformat& f = row("wav", {"wav"}, "wav", "WAV (Microsoft)", SF_FORMAT_WAV);
        f.codec24 = SF_FORMAT_PCM_24;
        f.codec32 = SF_FORMAT_PCM_32;
        f.aliases = {"wave"};
        f.sizelimit = FOURGIB;
        f.plain = true;
        f.studio = studiouse::saved;
    }
    {
        audioformat& f = row("aiff", {"aiff", "aif", "aifc"}, "aiff", "AIFF (Apple/SGI)", SF_FORMAT_AIFF);
        f.codec24 = SF_FORMAT_PCM_24;
        f.codec32 = SF_FORMAT_PCM_32;
        f.sizelimit = FOURGIB;
        f.plain = true;
        f.workersown = true;
        f.studio = studiouse::saved;
    }
    {
        audioformat& f = row("flac", {"flac"}, "flac", "FLAC (Free Lossless Audio Codec)", SF_FORMAT_FLAC);
        f.codec24 = SF_FORMAT_PCM_24;
        f.inorder = true;
        f.studio = studiouse::saved;
    }
    {
        // Files of the codecs sox names are named as sox names them.
        audioformat& f = row("ogg", {"ogg", "oga"}, "oga", "OGG (OGG Container format)", SF_FORMAT_OGG, SF_FORMAT_VORBIS);
        f.aliases = {"vorbis"};
        f.inorder = true;
        f.studio = studiouse::saved;
    }
    {
        audioformat& f = row("opus", {"opus"}, "", "Opus (in OGG)", SF_FORMAT_OGG, SF_FORMAT_OPUS);
        f.codecnamed = true;
        f.rates = {8000, 12000, 16000, 24000, 48000};
        f.inorder = true;
        f.studio = studiouse::saved;
    }
    {
        audioformat& f = row("mp3", {"mp3"}, "m1a", "MPEG-1/2 Audio", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III);
        f.inorder = true;
        f.tagframe = true;  // LAME's, for the tag it finishes by seeking back
        f.rates = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
        f.estimatedlength = true;
        f.studio = studiouse::saved;
    }
    {
        audioformat& f = row("caf", {"caf"}, "caf", "CAF (Apple Core Audio File)", SF_FORMAT_CAF);
        f.codec24 = SF_FORMAT_PCM_24;
        f.codec32 = SF_FORMAT_PCM_32;
        f.plain = true;
        f.studio = studiouse::saved;
    }
    {
        audioformat& f = row("au", {"au", "snd"}, "au", "AU (Sun/NeXT)", SF_FORMAT_AU);
        f.codec24 = SF_FORMAT_PCM_24;
        f.codec32 = SF_FORMAT_PCM_32;
        f.sizelimit = FOURGIB;
        f.plain = true;
        f.studio = studiouse::saved;
    }
    {
        audioformat& f = row("w64", {"w64"}, "w64", "W64 (SoundFoundry WAVE 64)", SF_FORMAT_W64);
        f.codec24 = SF_FORMAT_PCM_24;
        f.codec32 = SF_FORMAT_PCM_32;
        f.plain = true;
        f.studio = studiouse::listed;
    }
    {
        audioformat& f = row("rf64", {"rf64"}, "rf64", "RF64 (RIFF 64)", SF_FORMAT_RF64);
        f.codec24 = SF_FORMAT_PCM_24;
        f.codec32 = SF_FORMAT_PCM_32;
        f.plain = true;
        f.studio = studiouse::listed;
    }
    {
        // Not libsndfile's, so neither read nor written, but its files are
        // listed among the studio's audio all the same.
        audioformat& f = row("", {"wv"}, "", "WavPack", 0, 0);
        f.holds16 = false;
        f.studio = studiouse::listed;
    }
    {
        // libsndfile names it by its extension, which WAV's is too.
        audioformat& f = row("wavex", {"wav"}, "wav", "WAVEX (Microsoft)", SF_FORMAT_WAVEX);
        f.codec24 = SF_FORMAT_PCM_24;
        f.codec32 = SF_FORMAT_PCM_32;
        f.sizelimit = FOURGIB;
        f.plain = true;
    }
    {
        audioformat& f = row("raw", {"raw"}, "raw", "RAW (header-less)", SF_FORMAT_RAW);
        f.codec24 = SF_FORMAT_PCM_24;
        f.codec32 = SF_FORMAT_PCM_32;
        f.headerless = true;
        f.plain = true;
    }
    {
        audioformat& f = row("nist", {"wav"}, "wav", "WAV (NIST Sphere)", SF_FORMAT_NIST);
        f.codec24 = SF_FORMAT_PCM_24;
        f.codec32 = SF_FORMAT_PCM_32;
    }
    // MAT5 before MAT4: a .mat file is written as the newer.
    row("mat5", {"mat"}, "mat", "MAT5 (GNU Octave 2.1 / Matlab 5.0)", SF_FORMAT_MAT5).codec32 = SF_FORMAT_PCM_32;
    row("mat4", {"mat"}, "mat", "MAT4 (GNU Octave 2.0 / Matlab 4.2)", SF_FORMAT_MAT4).codec32 = SF_FORMAT_PCM_32;
    row("avr", {"avr"}, "avr", "AVR (Audio Visual Research)", SF_FORMAT_AVR);
    row("htk", {"htk"}, "htk", "HTK (HMM Tool Kit)", SF_FORMAT_HTK);
    row("iff", {"iff"}, "iff", "IFF (Amiga IFF/SVX8/SV16)", SF_FORMAT_SVX);
    row("mpc", {"mpc"}, "mpc", "MPC (Akai MPC 2k)", SF_FORMAT_MPC2K);
    row("paf", {"paf"}, "paf", "PAF (Ensoniq PARIS)", SF_FORMAT_PAF).codec24 = SF_FORMAT_PCM_24;
    row("pvf", {"pvf"}, "pvf", "PVF (Portable Voice Format)", SF_FORMAT_PVF).codec32 = SF_FORMAT_PCM_32;
    {
        // The sample period in whole nanoseconds: 44100 Hz reads back as 44101.
        audioformat& f = row("sds", {"sds"}, "sds", "SDS (Midi Sample Dump Standard)", SF_FORMAT_SDS);
        f.codec24 = SF_FORMAT_PCM_24;
        f.roundsrate = true;
    }
    row("sf", {"sf"}, "sf", "SF (Berkeley/IRCAM/CARL)", SF_FORMAT_IRCAM).codec32 = SF_FORMAT_PCM_32;
    row("voc", {"voc"}, "voc", "VOC (Creative Labs)", SF_FORMAT_VOC);
    // These two take other codes only (DPCM, A-law).
    row("wve", {"wve"}, "wve", "WVE (Psion Series 3)", SF_FORMAT_WVE).holds16 = false;
    row("xi", {"xi"}, "xi", "XI (FastTracker 2)", SF_FORMAT_XI).holds16 = false;
    {
        // libsndfile finds and makes its resource fork by name in the
        // current directory: no name of ours, never laid out.
        audioformat& f = row("", {"sd2"}, "sd2", "SD2 (Sound Designer II)", SF_FORMAT_SD2);
        f.resourcefork = true;
    }
    return t;
}

const std::vector<audiocodec>& codecs() {
    static const std::vector<audiocodec> all = {
        {SF_FORMAT_PCM_S8, 1, true, false},
        {SF_FORMAT_PCM_U8, 1, true, false},
        {SF_FORMAT_PCM_16, 2, true, false},
        {SF_FORMAT_PCM_24, 3, false, false},
        {SF_FORMAT_PCM_32, 4, false, false},
        {SF_FORMAT_FLOAT, 4, false, false},
        {SF_FORMAT_DOUBLE, 8, false, false},
        {SF_FORMAT_ULAW, 1, true, false},
        {SF_FORMAT_ALAW, 1, true, false},
        {SF_FORMAT_IMA_ADPCM, 0, true, false},
        {SF_FORMAT_MS_ADPCM, 0, true, false},
        {SF_FORMAT_GSM610, 0, true, false},
        {SF_FORMAT_VOX_ADPCM, 0, true, false},
        {SF_FORMAT_G721_32, 0, true, false},
        {SF_FORMAT_G723_24, 0, true, false},
        {SF_FORMAT_G723_40, 0, true, false},
        {SF_FORMAT_DWVW_12, 0, true, false},
        {SF_FORMAT_DWVW_16, 0, true, false},
        {SF_FORMAT_DPCM_8, 0, true, false},
        {SF_FORMAT_DPCM_16, 0, true, false},
        {SF_FORMAT_ALAC_16, 0, true, false},
        {SF_FORMAT_ALAC_20, 0, false, false},
        {SF_FORMAT_ALAC_24, 0, false, false},
        {SF_FORMAT_ALAC_32, 0, false, false},
        {SF_FORMAT_NMS_ADPCM_16, 0, true, false},
        {SF_FORMAT_NMS_ADPCM_24, 0, true, false},
        {SF_FORMAT_NMS_ADPCM_32, 0, true, false},
        {SF_FORMAT_VORBIS, 0, false, true},
        {SF_FORMAT_OPUS, 0, false, true},
        {SF_FORMAT_MPEG_LAYER_I, 0, false, true},
        {SF_FORMAT_MPEG_LAYER_II, 0, false, true},
        {SF_FORMAT_MPEG_LAYER_III, 0, false, true},
    };
    return all;
}

bool among(const std::vector<std::string_view>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

const std::vector<audioformat>& audioformats() {
    static const std::vector<audioformat> all = rows();
    return all;
}

const audioformat* formatnamed(std::string_view word) {
    if (word.empty()) return nullptr;
    const auto first = [&](auto matches) -> const audioformat* {
        for (const audioformat& f : audioformats()) {
            if (!f.name.empty() && matches(f)) return &f;
        }
        return nullptr;
    };
    // A name is never taken by an extension another format shares (wav).
    if (const audioformat* f = first([&](const audioformat& f) { return f.name == word; })) return f;
    if (const audioformat* f = first([&](const audioformat& f) { return among(f.aliases, word); })) return f;
    return first([&](const audioformat& f) { return among(f.extensions, word); });
}

const audioformat* formatof(int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    const int codec = format & SF_FORMAT_SUBMASK;
    if (major == 0) return nullptr;
    const audioformat* container = nullptr;
    for (const audioformat& f : audioformats()) {
        if (f.major != major) continue;
        if (f.codec == codec) return &f;
        if (!f.codecnamed && container == nullptr) container = &f;
    }
    return container;
}

int codecfordepth(const audioformat& f, int bits) {
    if (bits == 16) return f.holds16 ? f.codec : 0;
    return bits == 24 ? f.codec24 : bits == 32 ? f.codec32 : 0;
}

const audiocodec& codecof(int format) {
    static const audiocodec none{};
    const int subtype = format & SF_FORMAT_SUBMASK;
    for (const audiocodec& c : codecs()) {
        if (c.subtype == subtype) return c;
    }
    return none;
}

}  // namespace vaultrine::cli
