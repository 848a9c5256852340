/*
 * Keeps two fixed tables, one of audio formats and one of sample codes, and answers lookups in
 * them. A user's word goes through formatnamed, a libsndfile format number through formatof or
 * codecof, and a row found this way gives the subtype for a bit depth through codecfordepth. Both
 * tables are built on first use and stay unchanged after that, so the pointers and references
 * handed out remain good while the program runs. Lookups scan from the top, so where rows share an
 * extension or a container, their order decides.
 */
#include "cli/formats.h"

#include <sndfile.h>

#include <algorithm>

namespace vaultrine::cli {

namespace {

// Where RIFF's, AIFF's and AU's 32-bit sizes end, headers included.
constexpr std::int64_t FOURGIB = (std::int64_t{1} << 32) - 1024;

// One row a format, its facts named in the order audioformat has them.
std::vector<audioformat> rows() {
    // A row that leaves out codec24 or codec32 keeps 0 there, which codecfordepth hands on as "no
    // such depth": flac has no 32-bit subtype, mat5 no 24-bit one.
    constexpr int PCM16 = SF_FORMAT_PCM_16, PCM24 = SF_FORMAT_PCM_24, PCM32 = SF_FORMAT_PCM_32;
    return {
        {.name = "wav", .extensions = {"wav"}, .aliases = {"wave"}, .libraryname = "wav", .description = "WAV (Microsoft)",
         .major = SF_FORMAT_WAV, .codec = PCM16, .codec24 = PCM24, .codec32 = PCM32, .sizelimit = FOURGIB,
         .plain = true, .studio = studiouse::saved},
        {.name = "aiff", .extensions = {"aiff", "aif", "aifc"}, .libraryname = "aiff", .description = "AIFF (Apple/SGI)",
         .major = SF_FORMAT_AIFF, .codec = PCM16, .codec24 = PCM24, .codec32 = PCM32, .sizelimit = FOURGIB,
         .plain = true, .workersown = true, .studio = studiouse::saved},
        {.name = "flac", .extensions = {"flac"}, .libraryname = "flac", .description = "FLAC (Free Lossless Audio Codec)",
         .major = SF_FORMAT_FLAC, .codec = PCM16, .codec24 = PCM24, .inorder = true, .studio = studiouse::saved},
        // Files of the codecs sox names are named as sox names them.
        {.name = "ogg", .extensions = {"ogg", "oga"}, .aliases = {"vorbis"}, .libraryname = "oga",
         .description = "OGG (OGG Container format)", .major = SF_FORMAT_OGG, .codec = SF_FORMAT_VORBIS,
         .inorder = true, .studio = studiouse::saved},
        {.name = "opus", .extensions = {"opus"}, .description = "Opus (in OGG)", .major = SF_FORMAT_OGG,
         .codec = SF_FORMAT_OPUS, .codecnamed = true, .rates = {8000, 12000, 16000, 24000, 48000}, .inorder = true,
         .studio = studiouse::saved},
        {.name = "mp3", .extensions = {"mp3"}, .libraryname = "m1a", .description = "MPEG-1/2 Audio",
         .major = SF_FORMAT_MPEG, .codec = SF_FORMAT_MPEG_LAYER_III,
         .rates = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}, .inorder = true,
         .tagframe = true,  // LAME's, for the tag it finishes by seeking back
         .estimatedlength = true, .studio = studiouse::saved},
        {.name = "caf", .extensions = {"caf"}, .libraryname = "caf", .description = "CAF (Apple Core Audio File)",
         .major = SF_FORMAT_CAF, .codec = PCM16, .codec24 = PCM24, .codec32 = PCM32, .plain = true,
         .studio = studiouse::saved},
        {.name = "au", .extensions = {"au", "snd"}, .libraryname = "au", .description = "AU (Sun/NeXT)",
         .major = SF_FORMAT_AU, .codec = PCM16, .codec24 = PCM24, .codec32 = PCM32, .sizelimit = FOURGIB,
         .plain = true, .studio = studiouse::saved},
        {.name = "w64", .extensions = {"w64"}, .libraryname = "w64", .description = "W64 (SoundFoundry WAVE 64)",
         .major = SF_FORMAT_W64, .codec = PCM16, .codec24 = PCM24, .codec32 = PCM32, .plain = true,
         .studio = studiouse::listed},
        {.name = "rf64", .extensions = {"rf64"}, .libraryname = "rf64", .description = "RF64 (RIFF 64)",
         .major = SF_FORMAT_RF64, .codec = PCM16, .codec24 = PCM24, .codec32 = PCM32, .plain = true,
         .studio = studiouse::listed},
        // Not libsndfile's, so neither read nor written, but its files are
        // listed among the studio's audio all the same.
        {.extensions = {"wv"}, .description = "WavPack", .holds16 = false, .studio = studiouse::listed},
        // libsndfile names it by its extension, which WAV's is too.
        {.name = "wavex", .extensions = {"wav"}, .libraryname = "wav", .description = "WAVEX (Microsoft)",
         .major = SF_FORMAT_WAVEX, .codec = PCM16, .codec24 = PCM24, .codec32 = PCM32, .sizelimit = FOURGIB,
         .plain = true},
        {.name = "raw", .extensions = {"raw"}, .libraryname = "raw", .description = "RAW (header-less)",
         .major = SF_FORMAT_RAW, .codec = PCM16, .codec24 = PCM24, .codec32 = PCM32, .headerless = true,
         .plain = true},
        {.name = "nist", .extensions = {"wav"}, .libraryname = "wav", .description = "WAV (NIST Sphere)",
         .major = SF_FORMAT_NIST, .codec = PCM16, .codec24 = PCM24, .codec32 = PCM32},
        // MAT5 before MAT4: a .mat file is written as the newer.
        {.name = "mat5", .extensions = {"mat"}, .libraryname = "mat", .description = "MAT5 (GNU Octave 2.1 / Matlab 5.0)",
         .major = SF_FORMAT_MAT5, .codec = PCM16, .codec32 = PCM32},
        {.name = "mat4", .extensions = {"mat"}, .libraryname = "mat", .description = "MAT4 (GNU Octave 2.0 / Matlab 4.2)",
         .major = SF_FORMAT_MAT4, .codec = PCM16, .codec32 = PCM32},
        {.name = "avr", .extensions = {"avr"}, .libraryname = "avr", .description = "AVR (Audio Visual Research)",
         .major = SF_FORMAT_AVR, .codec = PCM16},
        {.name = "htk", .extensions = {"htk"}, .libraryname = "htk", .description = "HTK (HMM Tool Kit)",
         .major = SF_FORMAT_HTK, .codec = PCM16},
        {.name = "iff", .extensions = {"iff"}, .libraryname = "iff", .description = "IFF (Amiga IFF/SVX8/SV16)",
         .major = SF_FORMAT_SVX, .codec = PCM16},
        {.name = "mpc", .extensions = {"mpc"}, .libraryname = "mpc", .description = "MPC (Akai MPC 2k)",
         .major = SF_FORMAT_MPC2K, .codec = PCM16},
        {.name = "paf", .extensions = {"paf"}, .libraryname = "paf", .description = "PAF (Ensoniq PARIS)",
         .major = SF_FORMAT_PAF, .codec = PCM16, .codec24 = PCM24},
        {.name = "pvf", .extensions = {"pvf"}, .libraryname = "pvf", .description = "PVF (Portable Voice Format)",
         .major = SF_FORMAT_PVF, .codec = PCM16, .codec32 = PCM32},
        // The sample period in whole nanoseconds: 44100 Hz reads back as 44101.
        {.name = "sds", .extensions = {"sds"}, .libraryname = "sds", .description = "SDS (Midi Sample Dump Standard)",
         .major = SF_FORMAT_SDS, .codec = PCM16, .codec24 = PCM24, .roundsrate = true},
        {.name = "sf", .extensions = {"sf"}, .libraryname = "sf", .description = "SF (Berkeley/IRCAM/CARL)",
         .major = SF_FORMAT_IRCAM, .codec = PCM16, .codec32 = PCM32},
        {.name = "voc", .extensions = {"voc"}, .libraryname = "voc", .description = "VOC (Creative Labs)",
         .major = SF_FORMAT_VOC, .codec = PCM16},
        // These two take other codes only (DPCM, A-law).
        {.name = "wve", .extensions = {"wve"}, .libraryname = "wve", .description = "WVE (Psion Series 3)",
         .major = SF_FORMAT_WVE, .codec = PCM16, .holds16 = false},
        {.name = "xi", .extensions = {"xi"}, .libraryname = "xi", .description = "XI (FastTracker 2)",
         .major = SF_FORMAT_XI, .codec = PCM16, .holds16 = false},
        // libsndfile finds and makes its resource fork by name in the
        // current directory: no name of ours, never laid out.
        {.extensions = {"sd2"}, .libraryname = "sd2", .description = "SD2 (Sound Designer II)", .major = SF_FORMAT_SD2,
         .codec = PCM16, .resourcefork = true},
    };
}

// The columns are subtype, bytes, exact16 and lossy, by position, so a change to the order of
// audiocodec's fields must be made here too. Bytes is 0 where a code has no fixed size per sample.
// The exact16 column judges decoding alone: u-law takes one byte and decodes into 16 bits whole,
// so it is true, while 24-bit PCM would lose its low 8 bits, so it is false.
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

// Compares whole words and minds case, so "WAV" does not match "wav".
bool among(const std::vector<std::string_view>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

const std::vector<audioformat>& audioformats() {
    // A local static is initialised once, even with several threads calling. Callers keep pointers
    // into this vector, so it must not grow or be rebuilt.
    static const std::vector<audioformat> all = rows();
    return all;
}

// Makes up to three passes over the table: names, then aliases, then extensions. A match in an
// earlier pass wins even from a lower row. "vorbis" is found in the second pass, at ogg, and "aif"
// in the third, at aiff. "mat" is an extension of two rows and gives mat5, the upper one.
const audioformat* formatnamed(std::string_view word) {
    if (word.empty()) return nullptr;
    const auto first = [&](auto matches) -> const audioformat* {
        for (const audioformat& f : audioformats()) {
            // Rows without a name are passed over, so "wv" and "sd2" give null although the table
            // lists them as extensions.
            if (!f.name.empty() && matches(f)) return &f;
        }
        return nullptr;
    };
    // A name is never taken by an extension another format shares (wav).
    if (const audioformat* f = first([&](const audioformat& f) { return f.name == word; })) return f;
    if (const audioformat* f = first([&](const audioformat& f) { return among(f.aliases, word); })) return f;
    return first([&](const audioformat& f) { return among(f.extensions, word); });
}

// Compares only the container and subtype bits; the byte order bits are masked off. Ogg with Opus
// passes the ogg row, which is noted as a fallback, and returns the opus row for its exact match.
// WAV with float samples matches no codec and ends as the plain wav row.
const audioformat* formatof(int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    const int codec = format & SF_FORMAT_SUBMASK;
    // The WavPack row has a major of 0, so without this test a format number with no container
    // bits would find it.
    if (major == 0) return nullptr;
    const audioformat* container = nullptr;
    for (const audioformat& f : audioformats()) {
        if (f.major != major) continue;
        if (f.codec == codec) return &f;
        // Noted rather than returned, since a lower row may match the codec as well. A row named
        // for its codec is no fallback: Ogg holding some third codec must not pass for Opus.
        if (!f.codecnamed && container == nullptr) container = &f;
    }
    return container;
}

// The subtype for 16 bits need not be PCM: for ogg it is Vorbis, for mp3 Layer III. The wve and xi
// rows do carry a codec, but holds16 is false there, so they give 0. So does a depth other than
// 16, 24 or 32.
int codecfordepth(const audioformat& f, int bits) {
    if (bits == 16) return f.holds16 ? f.codec : 0;
    return bits == 24 ? f.codec24 : bits == 32 ? f.codec32 : 0;
}

const audiocodec& codecof(int format) {
    // Static because a reference to it is returned, which spares callers a null test.
    static const audiocodec none{};
    const int subtype = format & SF_FORMAT_SUBMASK;
    for (const audiocodec& c : codecs()) {
        if (c.subtype == subtype) return c;
    }
    return none;
}

}  // namespace vaultrine::cli
